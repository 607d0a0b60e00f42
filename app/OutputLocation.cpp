/*
 * Keeps the output choice in the settings store as the user changes it. Each option click stores
 * both option states and enables the folder frame only for option 1. Each edit stores the folder
 * text, and the browse button fills the text box from a folder dialog.
 */
#include "app/OutputLocation.h"

#include "app/MainWindowView.h"
#include "diag/Guard.h"
#include "filelist/FolderWalk.h"
#include "platform/SettingsStore.h"

namespace vellumate {

OutputLocation::OutputLocation(MainWindowView& window, SettingsStore& settings,
                               UserDialogs& dialogs)
    : window_(window), settings_(settings), dialogs_(dialogs) {}

void OutputLocation::OptionClicked() {
    settings_.Write(QStringLiteral("Option1"), SettingText(window_.Option1Selected()));
    settings_.Write(QStringLiteral("Option2"), SettingText(window_.Option2Selected()));
    window_.SetFrame1Enabled(window_.Option1Selected());
}

void OutputLocation::TextChanged(const QString& text) {
    settings_.Write(QStringLiteral("Output Folder"), text);
}

void OutputLocation::BrowseClicked() {
    Guard guard(dialogs_, Location::kBrowseOutput);
    QString initial;
    QString chosen;
    guard.Step(100, [&] { initial = settings_.Read(QStringLiteral("LastFolderDot"), QString()); });
    guard.Step(100, [&] {
        chosen = BrowseForFolder(dialogs_, QStringLiteral("Please select folder:"), initial);
    });
    if (chosen.isEmpty()) return;  // 102: cancelled, nothing changes
    guard.Step(104, [&] { settings_.Write(QStringLiteral("LastFolderDot"), chosen); });
    // Example: "/home/u/out" becomes "/home/u/out/", while "/" or "/home/u/out/" is used as
    // chosen. The text box then reports a change, and TextChanged stores the new text.
    if (guard.Test(106, [&] { return !chosen.endsWith(QLatin1Char('/')); })) {
        guard.Step(108, [&] { window_.SetOutputFolderText(chosen + QLatin1Char('/')); });
    } else {
        guard.Step(110, [&] { window_.SetOutputFolderText(chosen); });
    }
}

}  // namespace vellumate
