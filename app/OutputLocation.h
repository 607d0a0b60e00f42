#pragma once

#include <QString>

namespace vellumate {

class MainWindowView;
class SettingsStore;
class UserDialogs;

// The "Save Option" frame: where results go, kept consistent and stored at every change.
class OutputLocation {
public:
    OutputLocation(MainWindowView& window, SettingsStore& settings, UserDialogs& dialogs);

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
};

}  // namespace vellumate
