#pragma once

#include <QString>
#include <QStringList>

namespace vellumate {

class DesktopShell;
class FileListView;
class SettingsStore;
class UserDialogs;

inline const QString kSnapshotKey = QStringLiteral("Snapshot");
inline const QString kScrambleKey = QStringLiteral("tarnwick");
inline const QString kOpenSamplesQuestion = QStringLiteral(
    "Would you like this software to open the folder where these sample files are stored (so that "
    "you can view them before working with them)?");

// Character-wise sum with the key, wrapping past 255 by 255 (so no result is 0). Both texts hold
// character codes 1..255.
QString ScrambleText(const QString& text, const QString& key);
QString UnscrambleText(const QString& text, const QString& key);

// Paths go through the scrambling as their UTF-8 bytes, so every path comes back unchanged.
QString ScrambleRecord(const QString& record);
QString UnscrambleRecord(const QString& stored);

bool ListContains(const FileListView& list, const QString& text);

// The samples folder in the program's folder, without a trailing separator.
QString SamplesFolder(const QString& programFolder);

// First start: records the samples folder's files under "Snapshot", scrambled.
void RecordSamples(SettingsStore& settings, const QString& programFolder);

// "Load Sample/Example Files": adds each recorded sample that exists and is not listed, then asks
// whether to open the samples folder. Guarded as Form1.PushButton7_Click.
void LoadSamples(FileListView& list, SettingsStore& settings, UserDialogs& dialogs,
                 DesktopShell& shell, const QString& programFolder);

}  // namespace vellumate
