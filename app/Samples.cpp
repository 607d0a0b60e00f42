/*
 * Records the sample files in the program's Samples folder as a scrambled settings value, and
 * later loads them back into the file list. The record is the full paths joined by '|', turned
 * into one character per UTF-8 byte, then shifted character by character against a repeating key.
 * Loading reverses each step, adds the files that still exist and are not yet listed, and then
 * offers to open the folder.
 */
#include "app/Samples.h"

#include "diag/Guard.h"
#include "diag/UserDialogs.h"
#include "filelist/FolderWalk.h"
#include "platform/Controls.h"
#include "platform/DesktopShell.h"
#include "platform/FileUtil.h"
#include "platform/Program.h"
#include "platform/SettingsStore.h"

namespace vellumate {

namespace {

template <typename Combine>
QString Walk(const QString& text, const QString& key, Combine combine) {
    if (key.isEmpty()) return text;
    QString result;
    result.reserve(text.size());
    qsizetype p = 0;
    for (const QChar ch : text) {
        // The event pump runs once per character, so the window keeps processing events during a
        // long record.
        ProcessPendingEvents();
        const int c = ch.unicode();
        const int k = key.at(p).unicode();
        // The key repeats: with a 3-character key, text characters 0, 3 and 6 all use its first
        // character.
        p = (p + 1) % key.size();
        result.append(QChar(combine(c, k)));
    }
    return result;
}

}  // namespace

QString ScrambleText(const QString& text, const QString& key) {
    return Walk(text, key, [](int c, int k) {
        int s = c + k;
        // Example: 200 with key 100 gives 300, which is stored as 45. Unscrambling gives 45 - 100
        // = -55, then adds 255 to get 200 back.
        if (s >= 256) s -= 255;
        return s;
    });
}

QString UnscrambleText(const QString& text, const QString& key) {
    return Walk(text, key, [](int c, int k) {
        int s = c - k;
        if (s <= 0) s += 255;
        return s;
    });
}

QString ScrambleRecord(const QString& record) {
    return ScrambleText(QString::fromLatin1(record.toUtf8()), kScrambleKey);
}

QString UnscrambleRecord(const QString& stored) {
    return QString::fromUtf8(UnscrambleText(stored, kScrambleKey).toLatin1());
}

bool ListContains(const FileListView& list, const QString& text) {
    bool found = false;
    // Positions run from 1 to Count().
    for (int i = 1; i <= list.Count(); ++i) {
        if (list.Text(i) == text) found = true;
    }
    return found;
}

QString SamplesFolder(const QString& programFolder) {
    return JoinPath(programFolder, QStringLiteral("Samples"));
}

void RecordSamples(SettingsStore& settings, const QString& programFolder) {
    const QString folder = SamplesFolder(programFolder);
    const FileNameArray names = ListFiles(folder, QStringLiteral("*.*"));
    QString record;
    for (int i = 1; i <= names.UpperBound(); ++i) {
        record += JoinPath(folder, names[i]) + QLatin1Char('|');
    }
    // This drops the separator after the last path; an empty folder leaves an empty record.
    if (!record.isEmpty()) record.chop(1);
    settings.Write(kSnapshotKey, ScrambleRecord(record));
}

void LoadSamples(FileListView& list, SettingsStore& settings, UserDialogs& dialogs,
                 DesktopShell& shell, const QString& programFolder) {
    Guard guard(dialogs, Location::kLoadSamples);
    guard.Step(100, [&] {
        const QString stored = settings.Read(kSnapshotKey, SettingText(false));
        const QString record = UnscrambleRecord(stored);
        // An empty record gives no paths, where split would have given one empty path.
        const QStringList paths = record.isEmpty() ? QStringList() : record.split(QLatin1Char('|'));
        for (const QString& path : paths) {
            if (FileExists(path) && !ListContains(list, path)) list.Append(path);
        }
        const MessageAnswer answer = dialogs.ShowMessage(kOpenSamplesQuestion, ApplicationTitle(),
                                                         MessageButtons::YesNo, MessageIcon::None);
        if (answer == MessageAnswer::Yes) {
            shell.Open(QLatin1Char('"') + SamplesFolder(programFolder) + QStringLiteral("/\""));
        }
    });
}

}  // namespace vellumate
