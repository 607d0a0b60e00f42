/*
 * Runs the main window's load sequence through one Guard tied to the form-load location: the
 * optional skin and pointer from the program folder, a home-page draw that opens on 7, the samples
 * record on first start, the list column, then the output folder and two options restored from the
 * settings, ending with the PDF writer check. Conditions go through guard.Test and actions through
 * guard.Step under shared step numbers, so a reported number can stand for several calls.
 */
#include "app/Startup.h"

#include <QDir>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QTime>

#include "app/MainWindowView.h"
#include "diag/Failure.h"
#include "diag/Guard.h"
#include "diag/UserDialogs.h"
#include "platform/DesktopShell.h"
#include "platform/FileUtil.h"
#include "platform/SettingsStore.h"

namespace vellumate {

QString DefaultOutputFolder(const DesktopShell& shell) {
    // Many accounts have no desktop folder (new accounts, servers, desktops without one); a
    // default that does not exist would refuse the first run, so the home folder stands in.
    QString folder;
    try {
        // A Failure thrown here counts as no desktop, the same as an empty answer.
        folder = shell.DesktopFolder();
    } catch (const Failure&) {
        folder.clear();
    }
    if (folder.isEmpty() || !IsFolder(folder)) folder = QDir::homePath();
    // One trailing separator either way: "/home/user" becomes "/home/user/", while "/home/user/"
    // is kept as it is.
    return folder.endsWith(QLatin1Char('/')) ? folder : folder + QLatin1Char('/');
}

int DrawOneToHundredFromClock() {
    // Seeded from the milliseconds since midnight; bounded(100) gives 0 to 99, so adding 1 yields
    // 1 to 100.
    QRandomGenerator generator(static_cast<quint32>(QTime::currentTime().msecsSinceStartOfDay()));
    return static_cast<int>(generator.bounded(100)) + 1;
}

void RunStartup(StartupContext& context) {
    MainWindowView& window = context.window;
    Guard guard(context.dialogs, Location::kFormLoad);
    const QString& folder = context.programFolder;

    const QString skin = JoinPath(folder, QStringLiteral("x/o.cjs"));
    if (guard.Test(100, [&] { return IsExistingFile(skin); })) {
        guard.Step(100, [&] {
            window.UseButtonFaceColours();
            window.ApplySkin(skin);
        });
    }
    guard.Step(102, [&] { window.SetCaption(kProductName); });
    guard.Step(102, [&] { window.SetProgramIcon(); });
    guard.Step(102, [&] { (void)ApplicationTitle(); });

    const QString cursor = JoinPath(folder, QStringLiteral("HAND-M.CUR"));
    if (guard.Test(104, [&] { return IsExistingFile(cursor); })) {
        guard.Step(106, [&] { window.LoadCustomPointer(cursor); });
    }

    guard.Step(108, [&] {
        if (context.actions.DrawOneToHundred() == 7) {
            context.shell.Open(kHomePage);
        }
    });
    // A missing Snapshot reads as the empty default, which marks a first start.
    if (guard.Test(108, [&] {
            return context.settings.Read(QStringLiteral("Snapshot"), QString()).isEmpty();
        })) {
        guard.Step(108, [&] { context.actions.RecordSamples(); });
    }

    guard.Step(128, [&] { window.AddListColumn(kListColumnHeader); });
    guard.Step(130, [&] { window.SetListColumnWidthTwips(kListColumnTwips); });

    guard.Step(132, [&] {
        const QString fallback = DefaultOutputFolder(context.shell);
        window.SetOutputFolderText(
            context.settings.Read(QStringLiteral("Output Folder"), fallback));
    });
    guard.Step(134, [&] {
        window.SetOption1Selected(
            SettingToBool(context.settings.Read(QStringLiteral("Option1"), SettingText(1))));
    });
    guard.Step(136, [&] {
        window.SetOption2Selected(
            SettingToBool(context.settings.Read(QStringLiteral("Option2"), SettingText(0))));
    });
    // Reads the option back from the window after it was set from the settings, so the frame
    // follows what the window shows.
    if (guard.Test(138, [&] { return window.Option1Selected(); })) {
        guard.Step(140, [&] { window.SetFrame1Enabled(true); });
    } else {
        guard.Step(142, [&] { window.SetFrame1Enabled(false); });
    }

    guard.Step(144, [&] { context.actions.CheckPdfWriterInstalled(); });
}

}  // namespace vellumate
