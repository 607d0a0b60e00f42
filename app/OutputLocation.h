#pragma once

#include <QString>
#include <functional>

namespace vellumate {

class MainWindowView;
class SettingsStore;
class UserDialogs;

// The "Save Option" frame: where results go, kept consistent and stored at every change.
class OutputLocation {
public:
    // Picks a folder: title and initial folder in, the chosen folder (or empty) out.
    using FolderPicker = std::function<QString(const QString& title, const QString& initial)>;

    OutputLocation(MainWindowView& window, SettingsStore& settings, UserDialogs& dialogs,
                   FolderPicker pickFolder);

    // A click on either option button (after the button changed state).
    void OptionClicked();
    // Any change of the output-folder box's text.
    void TextChanged(const QString& text);
    // The "..." button: guarded, reported as Form1.PushButton4_Click.
    void BrowseClicked();

private:
    MainWindowView& window_;
    SettingsStore& settings_;
    UserDialogs& dialogs_;
    FolderPicker pickFolder_;
};

}  // namespace vellumate
