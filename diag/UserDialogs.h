#pragma once

#include <QString>

namespace vellumate {

inline const QString kProductName = QStringLiteral("Vellumate Software");

// The product name cut before its last blank at least once, and again while longer than 40.
QString DeriveApplicationTitle(const QString& productName);

// "Vellumate": caption of every message box that names no caption of its own.
const QString& ApplicationTitle();

enum class MessageButtons { Ok, YesNo };
enum class MessageIcon { None, Warning };
enum class MessageAnswer { Ok, Yes, No };

// Every box and dialog the program shows goes through this interface, so the logic can run
// without a screen and a test can answer the dialogs and read exactly what was shown.
// Texts are passed exactly as composed (CRLF and bare CR included); the window layer turns line
// breaks into what its widgets display.
class UserDialogs {
public:
    virtual ~UserDialogs() = default;

    // A modal message box. An empty caption is never passed: callers name theirs.
    virtual MessageAnswer ShowMessage(const QString& text, const QString& caption,
                                      MessageButtons buttons, MessageIcon icon) = 0;

    // A modal input box. Returns the answer, or the empty text when cancelled.
    virtual QString AskText(const QString& prompt, const QString& caption,
                            const QString& defaultAnswer) = 0;

    // The multi-select open dialog. Returns the empty text when cancelled, the full path when one
    // file was chosen, and otherwise the folder followed by each name, joined with NUL characters.
    // Throws Failure(FailureCode::kSelectionTooLarge) when the selection exceeds
    // kOpenFilesCapacity.
    virtual QString OpenFiles(const QString& title, const QString& filter) = 0;

    // The folder picker: the chosen folder's path as the platform gives it, or the empty text
    // when cancelled. An empty or missing initial folder leaves the dialog's own default.
    virtual QString PickFolder(const QString& title, const QString& initialFolder) = 0;
};

// Characters the open dialog's result buffer holds, as in the original dialog.
inline constexpr int kOpenFilesCapacity = 32767;

}  // namespace vellumate
