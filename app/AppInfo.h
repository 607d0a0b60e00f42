#pragma once

#include <QString>

namespace vellumate {

inline const QString kProductName = QStringLiteral("Vellumate Software");
inline const QString kSettingsApplication = QStringLiteral("Tallowmere");
inline const QString kSettingsSection = QStringLiteral("Vellumate Software");
inline const QString kHomePage = QStringLiteral("https://vellumate.org/");

// The product name cut before its last blank at least once, and again while longer than 40.
QString DeriveApplicationTitle(const QString& productName);

// "Vellumate": caption of every message box that names no caption of its own.
const QString& ApplicationTitle();

// The folder the executable runs from, without a trailing separator. Tests may point it
// elsewhere.
QString ProgramFolder();
void SetProgramFolderForTesting(const QString& folder);

// Lets the window process its pending events (a no-op without an application object).
void ProcessPendingEvents();

}  // namespace vellumate
