#pragma once

#include <memory>

#include "app/Form1.h"
#include "app/OutputLocation.h"
#include "app/Startup.h"
#include "convert/ConversionRun.h"
#include "platform/CupsPrinterSystem.h"
#include "platform/SettingsStore.h"
#include "platform/qt/QtDialogs.h"
#include "platform/qt/QtShell.h"

namespace vellumate {

class FileListActions;

// The outside pieces the window program runs on. Each left empty is the real one: CUPS, Qt's
// dialogs, the desktop's handlers, the executable's folder, the account's PDF writer settings,
// the clock's draw, the end of the process, and the real pieces of a conversion run. Tests give
// their own.
struct ApplicationParts {
    SettingsStore settings;
    // The bytes of the rasteriser program the run installs.
    std::function<QByteArray()> loadRasteriser;
    PrinterSystem* printers = nullptr;
    UserDialogs* dialogs = nullptr;
    DesktopShell* shell = nullptr;
    QString programFolder;
    QString pdfWriterSettingsFile;
    // The home-page draw, 1 to 100.
    std::function<int()> draw;
    // What ends the program when the window closes.
    std::function<void()> endProgram;
    // The pieces a conversion run drives, and its waits.
    std::unique_ptr<ConversionSteps> steps;
    RunTimings timings;
};

// Puts the program together: the main window, the dialogs, the settings store, and the handlers
// behind each control.
class Application : private StartupActions {
public:
    explicit Application(ApplicationParts parts);
    ~Application();

    // Runs the start-up sequence and shows the window.
    void Start();
    // Adds the paths the program was started with (a file manager's "Open with") to the list,
    // exactly as a drop of them would; relative paths are taken from the working folder.
    void AddStartPaths(const QStringList& arguments);

    Form1& window() { return *form_; }
    UserDialogs& dialogs() { return *dialogs_; }
    SettingsStore& settings() { return settings_; }
    ConversionRun& conversion() { return *run_; }

    // Runs the start-up sequence without showing the window.
    void Load();

private:
    // Start-up's steps beyond the window.
    int DrawOneToHundred() override;
    void RecordSamples() override;
    void CheckPdfWriterInstalled() override;

    UserDialogs& Dialogs() { return *dialogs_; }
    DesktopShell& Shell() { return *shell_; }
    void Connect();
    void OnClose();

    // Runs a handler that has no guard of its own: a failure is reported, never thrown into Qt.
    template <typename F>
    void Unguarded(const QString& location, F&& handler);

    SettingsStore settings_;
    std::unique_ptr<Form1> form_;
    // The real pieces, made only when the parts named none.
    std::unique_ptr<CupsPrinterSystem> cups_;
    std::unique_ptr<QtDialogs> qtDialogs_;
    std::unique_ptr<QtShell> qtShell_;
    PrinterSystem* printers_;
    UserDialogs* dialogs_;
    DesktopShell* shell_;
    QString programFolder_;
    std::function<int()> draw_;
    std::function<void()> endProgram_;
    std::unique_ptr<OutputLocation> outputLocation_;
    std::unique_ptr<ConversionSteps> steps_;
    std::unique_ptr<ConversionRun> run_;
    std::shared_ptr<FileListActions> files_;
};

}  // namespace vellumate
