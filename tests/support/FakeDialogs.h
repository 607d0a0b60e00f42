#pragma once

#include <QString>
#include <QStringList>
#include <deque>
#include <functional>
#include <vector>

#include "diag/UserDialogs.h"

namespace vellumate::testing {

// One box or dialog as it was shown.
struct ShownDialog {
    enum class Kind { Message, Input, OpenFiles, PickFolder } kind;
    QString text;     // message text or prompt; for dialogs, the title
    QString caption;  // caption of boxes; for PickFolder, the initial folder
    MessageButtons buttons = MessageButtons::Ok;
    MessageIcon icon = MessageIcon::None;
    QString defaultAnswer;
};

// Records every box and dialog and answers from scripted queues. A dialog without a scripted
// answer is cancelled (message boxes answer OK, or No for questions).
class FakeDialogs : public UserDialogs {
public:
    MessageAnswer ShowMessage(const QString& text, const QString& caption, MessageButtons buttons,
                              MessageIcon icon) override;
    QString AskText(const QString& prompt, const QString& caption,
                    const QString& defaultAnswer) override;
    QString OpenFiles(const QString& title, const QString& filter) override;
    QString PickFolder(const QString& title, const QString& initialFolder) override;

    std::vector<ShownDialog> shown;
    std::deque<MessageAnswer> answers;
    std::deque<QString> textAnswers;
    // Each entry either returns a selection or throws (for example the 20476 failure).
    std::deque<std::function<QString()>> openFilesAnswers;
    std::deque<QString> folderAnswers;
    // Runs while a message box is "open" (lets a test act while the run is held by a box).
    std::function<void(const ShownDialog&)> onShow;

    std::vector<ShownDialog> Messages() const;
    QStringList MessageTexts() const;
};

}  // namespace vellumate::testing
