#pragma once

#include <memory>

#include "app/Form1.h"
#include "app/QtDialogs.h"
#include "app/QtShell.h"
#include "app/SettingsStore.h"

namespace vellumate {

// Puts the program together: the main window, the real dialogs, the settings store, and the
// handlers behind each control.
class Application {
public:
    Application();
    explicit Application(SettingsStore settings);
    ~Application();

    // Runs the start-up sequence and shows the window.
    void Start();

    Form1& window() { return *form_; }
    UserDialogs& dialogs() { return *dialogs_; }
    SettingsStore& settings() { return settings_; }

    // Replaces the real dialogs (tests answer them).
    void SetDialogs(UserDialogs* dialogs) { dialogsOverride_ = dialogs; }
    void SetShell(DesktopShell* shell) { shellOverride_ = shell; }
    // The home-page draw (tests force it).
    void SetDraw(std::function<int()> draw) { draw_ = std::move(draw); }
    // What ends the program when the window closes (tests keep the process alive).
    void SetEndProgram(std::function<void()> end) { endProgram_ = std::move(end); }

    // Runs the start-up sequence without showing the window.
    void Load();

private:
    UserDialogs& Dialogs() { return dialogsOverride_ ? *dialogsOverride_ : *dialogs_; }
    DesktopShell& Shell() { return shellOverride_ ? *shellOverride_ : shell_; }
    void Connect();
    void OnClose();

    SettingsStore settings_;
    std::unique_ptr<Form1> form_;
    std::unique_ptr<QtDialogs> dialogs_;
    QtShell shell_;
    UserDialogs* dialogsOverride_ = nullptr;
    DesktopShell* shellOverride_ = nullptr;
    std::function<int()> draw_;
    std::function<void()> endProgram_;
};

}  // namespace vellumate
