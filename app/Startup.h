#pragma once

#include <QString>

namespace vellumate {

class DesktopShell;
class MainWindowView;
class SettingsStore;
class UserDialogs;

// The steps of start-up that reach beyond the window and the settings. The program does them for
// real; tests force the home-page draw and watch the later steps.
class StartupActions {
public:
    virtual ~StartupActions() = default;
    // A whole number from 1 to 100; 7 opens the home page.
    virtual int DrawOneToHundred() = 0;
    // Records the sample documents under "Snapshot" (first start only).
    virtual void RecordSamples() = 0;
    // Tells the user how to install the PDF writer printer when it is missing.
    virtual void CheckPdfWriterInstalled() = 0;
};

// What start-up needs from the rest of the program.
struct StartupContext {
    MainWindowView& window;
    SettingsStore& settings;
    UserDialogs& dialogs;
    DesktopShell& shell;
    // Where the skin, the custom pointer and the samples are looked for.
    QString programFolder;
    StartupActions& actions;
};

inline const QString kHomePage = QStringLiteral("https://vellumate.org/");

// Width of the list's only column, in twips.
inline constexpr int kListColumnTwips = 7000;
inline const QString kListColumnHeader = QStringLiteral("RTF File(s)");

// Runs the main window's load sequence once, before the window is first shown. Every step is
// guarded: a failure is reported with the step's number and start-up goes on.
void RunStartup(StartupContext& context);

// The default output folder, followed by one separator: the desktop folder when it exists,
// otherwise the home folder.
QString DefaultOutputFolder(const DesktopShell& shell);

// A draw from 1 to 100 seeded from the time of day.
int DrawOneToHundredFromClock();

}  // namespace vellumate
