/*
 * Records every dialog the code under test opens and answers it from scripted queues. Each call
 * first appends a ShownDialog to shown and then takes the front of its own queue, so a test lines
 * up answers in the order the code asks for them. Only ShowMessage and AskText call onShow.
 * Messages and MessageTexts filter the record afterwards.
 */
#include "support/FakeDialogs.h"

namespace vellumate::testing {

MessageAnswer FakeDialogs::ShowMessage(const QString& text, const QString& caption,
                                       MessageButtons buttons, MessageIcon icon) {
    // The record is built and stored before any answer is chosen, so it stays in shown even when
    // the queue is empty.
    ShownDialog dialog{ShownDialog::Kind::Message, text, caption, buttons, icon, {}};
    shown.push_back(dialog);
    // onShow runs before the queue is read, so a test can push the answer to this very box from
    // inside the callback.
    if (onShow) onShow(dialog);
    if (!answers.empty()) {
        const MessageAnswer answer = answers.front();
        answers.pop_front();
        return answer;
    }
    // With nothing scripted, a YesNo box answers No and every other button set answers Ok.
    return buttons == MessageButtons::YesNo ? MessageAnswer::No : MessageAnswer::Ok;
}

QString FakeDialogs::AskText(const QString& prompt, const QString& caption,
                             const QString& defaultAnswer) {
    ShownDialog dialog{ShownDialog::Kind::Input, prompt, caption, MessageButtons::Ok,
                       MessageIcon::None, defaultAnswer};
    shown.push_back(dialog);
    if (onShow) onShow(dialog);
    // An empty queue gives an empty QString, as a cancelled input box would.
    if (textAnswers.empty()) return QString();
    const QString answer = textAnswers.front();
    textAnswers.pop_front();
    return answer;
}

QString FakeDialogs::OpenFiles(const QString& title, const QString& filter) {
    // The filter is kept in the caption field.
    shown.push_back({ShownDialog::Kind::OpenFiles, title, filter, MessageButtons::Ok,
                     MessageIcon::None, {}});
    if (openFilesAnswers.empty()) return QString();
    auto answer = openFilesAnswers.front();
    openFilesAnswers.pop_front();
    // The entry is popped before it is called, so one that throws is still used up and its Failure
    // reaches the caller.
    return answer();
}

QString FakeDialogs::PickFolder(const QString& title, const QString& initialFolder) {
    // The initial folder is kept in the caption field.
    shown.push_back({ShownDialog::Kind::PickFolder, title, initialFolder, MessageButtons::Ok,
                     MessageIcon::None, {}});
    if (folderAnswers.empty()) return QString();
    const QString answer = folderAnswers.front();
    folderAnswers.pop_front();
    return answer;
}

// Keeps only Message entries, in the order they were shown.
std::vector<ShownDialog> FakeDialogs::Messages() const {
    std::vector<ShownDialog> messages;
    for (const ShownDialog& dialog : shown) {
        if (dialog.kind == ShownDialog::Kind::Message) messages.push_back(dialog);
    }
    return messages;
}

QStringList FakeDialogs::MessageTexts() const {
    QStringList texts;
    for (const ShownDialog& dialog : Messages()) texts << dialog.text;
    return texts;
}

}  // namespace vellumate::testing
