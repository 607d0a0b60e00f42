#pragma once

#include <memory>

#include "app/Form1.h"
#include "app/OutputLocation.h"
#include "app/QtDialogs.h"
#include "app/QtShell.h"
#include "app/SettingsStore.h"
#include "convert/ConversionRun.h"

namespace vellumate {

class FileListActions;

// Puts the program together: the main window, the real dialogs, the settings store, and the
// handlers behind each control.
class Application {
public:
    // loadRasteriser gives the bytes of the rasteriser program the run installs.
    explicit Application(SettingsStore settings = SettingsStore(),
                         std::function<QByteArray()> loadRasteriser = {});
    ~Application();

    // Runs the start-up sequence and shows the window.
    void Start();
    // Adds the paths the program was started with (a file manager's "Open with") to the list,
    // exactly as a drop of them would; relative paths are taken from the working folder.
    void AddStartPaths(const QStringList& arguments);

    Form1& window() { return *form_; }
    UserDialogs& dialogs() { return dialogs_; }
    SettingsStore& settings() { return settings_; }

    // Replaces the real dialogs (tests answer them).
    void SetDialogs(UserDialogs* dialogs) { dialogs_.target = dialogs; }
    void SetShell(DesktopShell* shell) { shell_.target = shell; }
    // The home-page draw (tests force it).
    void SetDraw(std::function<int()> draw) { draw_ = std::move(draw); }
    // What ends the program when the window closes (tests keep the process alive).
    void SetEndProgram(std::function<void()> end) { endProgram_ = std::move(end); }

    // Replaces the pieces a conversion run drives and its waits (tests).
    void UseConversionSteps(std::unique_ptr<ConversionSteps> steps, RunTimings timings = {});
    void SetRunTimings(RunTimings timings);
    ConversionRun& conversion() { return *run_; }

    // Runs the start-up sequence without showing the window.
    void Load();

private:
    // Stable references for the logic, forwarding to the real pieces or a test's stand-ins.
    struct ForwardingDialogs : UserDialogs {
        UserDialogs* target = nullptr;
        MessageAnswer ShowMessage(const QString& text, const QString& caption, MessageButtons b,
                                  MessageIcon i) override {
            return target->ShowMessage(text, caption, b, i);
        }
        QString AskText(const QString& p, const QString& c, const QString& d) override {
            return target->AskText(p, c, d);
        }
        QString OpenFiles(const QString& t, const QString& f) override {
            return target->OpenFiles(t, f);
        }
        QString PickFolder(const QString& t, const QString& i) override {
            return target->PickFolder(t, i);
        }
    };
    struct ForwardingShell : DesktopShell {
        DesktopShell* target = nullptr;
        bool Open(const QString& p) override { return target->Open(p); }
        QString DesktopFolder() const override { return target->DesktopFolder(); }
    };
    UserDialogs& Dialogs() { return dialogs_; }
    DesktopShell& Shell() { return shell_; }
    void Connect();
    void OnClose();

    // Runs a handler that has no guard of its own: a failure is reported, never thrown into Qt.
    template <typename F>
    void Unguarded(const QString& location, F&& handler);

    SettingsStore settings_;
    std::unique_ptr<Form1> form_;
    std::unique_ptr<OutputLocation> outputLocation_;
    std::unique_ptr<ConversionSteps> steps_;
    std::unique_ptr<ConversionRun> run_;
    std::shared_ptr<FileListActions> files_;
    std::unique_ptr<QtDialogs> qtDialogs_;
    QtShell qtShell_;
    ForwardingDialogs dialogs_;
    ForwardingShell shell_;
    std::function<int()> draw_;
    std::function<void()> endProgram_;
};

}  // namespace vellumate
