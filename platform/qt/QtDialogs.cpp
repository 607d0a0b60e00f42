/*
 * Implements the message box, text prompt and file and folder dialogs as modal Qt dialogs parented
 * to one window. Caller texts are converted to plain line feeds first. The chosen files are joined
 * into one NUL-separated text that is checked against a capacity.
 */
#include "platform/qt/QtDialogs.h"

#include <QFileDialog>
#include <QFileInfo>
#include <QInputDialog>
#include <QMessageBox>

#include "diag/Failure.h"

namespace vellumate {

QString ForDisplay(const QString& text) {
    QString shown = text;
    // CRLF must be replaced before a lone CR, or each CRLF would become two line feeds.
    shown.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    shown.replace(QLatin1Char('\r'), QLatin1Char('\n'));
    return shown;
}

MessageAnswer QtDialogs::ShowMessage(const QString& text, const QString& caption,
                                     MessageButtons buttons, MessageIcon icon) {
    QMessageBox box(
        icon == MessageIcon::Warning ? QMessageBox::Warning : QMessageBox::NoIcon, caption,
        ForDisplay(text),
        buttons == MessageButtons::YesNo ? (QMessageBox::Yes | QMessageBox::No) : QMessageBox::Ok,
        parent_);
    const int answer = box.exec();
    // An Ok box answers Ok however it was closed; a Yes/No box closed any way other than Yes
    // counts as No.
    if (buttons == MessageButtons::Ok) return MessageAnswer::Ok;
    return answer == QMessageBox::Yes ? MessageAnswer::Yes : MessageAnswer::No;
}

QString QtDialogs::AskText(const QString& prompt, const QString& caption,
                           const QString& defaultAnswer) {
    bool accepted = false;
    const QString answer = QInputDialog::getText(parent_, caption, ForDisplay(prompt),
                                                 QLineEdit::Normal, defaultAnswer, &accepted);
    // A cancelled prompt gives the empty text, the same as an accepted empty answer.
    return accepted ? answer : QString();
}

QString JoinSelection(const QStringList& paths, int capacity) {
    if (paths.isEmpty()) return QString();
    QString joined;
    if (paths.size() == 1) {
        joined = paths.first();
    } else {
        // The folder is taken from the first path alone. Example: /a/x.txt and /a/y.txt give "/a",
        // NUL, "x.txt", NUL, "y.txt".
        joined = QFileInfo(paths.first()).absolutePath();
        for (const QString& path : paths) {
            joined += QChar(u'\0') + QFileInfo(path).fileName();
        }
    }
    // The buffer also holds the closing pair of NUL characters.
    if (joined.size() + 2 > capacity) {
        throw Failure(FailureCode::kSelectionTooLarge,
                      QStringLiteral("The file name buffer is too small"));
    }
    return joined;
}

QString QtDialogs::OpenFiles(const QString& title, const QString& filter) {
    const QStringList chosen = QFileDialog::getOpenFileNames(parent_, title, QString(), filter);
    return JoinSelection(chosen, kOpenFilesCapacity);
}

QString QtDialogs::PickFolder(const QString& title, const QString& initialFolder) {
    return QFileDialog::getExistingDirectory(parent_, title, initialFolder,
                                             QFileDialog::ShowDirsOnly);
}

}  // namespace vellumate
