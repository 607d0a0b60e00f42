#pragma once

#include "diag/UserDialogs.h"

class QWidget;

namespace vellumate {

// The real boxes and dialogs, as Qt widgets owned by a parent window.
class QtDialogs : public UserDialogs {
public:
    explicit QtDialogs(QWidget* parent) : parent_(parent) {}

    MessageAnswer ShowMessage(const QString& text, const QString& caption, MessageButtons buttons,
                              MessageIcon icon) override;
    QString AskText(const QString& prompt, const QString& caption,
                    const QString& defaultAnswer) override;
    QString OpenFiles(const QString& title, const QString& filter) override;
    QString PickFolder(const QString& title, const QString& initialFolder) override;

private:
    QWidget* parent_;
};

// Message texts are composed with CRLF and bare CR; labels want plain line feeds.
QString ForDisplay(const QString& text);

// Joins a dialog's selection the way the original dialog returned it: the one path, or the folder
// and each name separated by NUL characters. Throws Failure(kSelectionTooLarge) past the capacity.
QString JoinSelection(const QStringList& paths, int capacity);

}  // namespace vellumate
