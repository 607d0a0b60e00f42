#include "app/Samples.h"

#include <QDateTime>
#include <QFileInfo>

#include "app/AppInfo.h"
#include "app/MainWindowView.h"
#include "app/SettingsStore.h"
#include "app/UserDialogs.h"
#include "diag/Guard.h"

namespace vellumate {

namespace {

// Until the shared file utilities land, a sample exists when its modification time can be read.
bool FileExistsForSamples(const QString& path) { return QFileInfo(path).lastModified().isValid(); }

template <typename Combine>
QString Walk(const QString& text, const QString& key, Combine combine) {
    if (key.isEmpty()) return text;
    QString result;
    result.reserve(text.size());
    qsizetype p = 0;
    for (const QChar ch : text) {
        ProcessPendingEvents();
        const int c = ch.unicode();
        const int k = key.at(p).unicode();
        p = (p + 1) % key.size();
        result.append(QChar(combine(c, k)));
    }
    return result;
}

}  // namespace

QString ScrambleText(const QString& text, const QString& key) {
    return Walk(text, key, [](int c, int k) {
        int s = c + k;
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
    for (int i = 1; i <= list.Count(); ++i) {
        if (list.Text(i) == text) found = true;
    }
    return found;
}

QString SamplesFolder() { return ProgramFolder() + QStringLiteral("/Samples"); }

void RecordSamples(SettingsStore& settings, const FolderLister& listFiles) {
    const QString folder = SamplesFolder();
    const QStringList names = listFiles(folder, QStringLiteral("*.*"));
    QString record;
    for (const QString& name : names) record += folder + QLatin1Char('/') + name + QLatin1Char('|');
    if (!record.isEmpty()) record.chop(1);
    settings.Write(kSnapshotKey, ScrambleRecord(record));
}

void LoadSamples(FileListView& list, SettingsStore& settings, UserDialogs& dialogs,
                 DesktopShell& shell) {
    Guard guard(dialogs, Location::kLoadSamples);
    guard.Step(100, [&] {
        const QString stored = settings.Read(kSnapshotKey, SettingText(false));
        const QString record = UnscrambleRecord(stored);
        const QStringList paths =
            record.isEmpty() ? QStringList() : record.split(QLatin1Char('|'));
        for (const QString& path : paths) {
            if (FileExistsForSamples(path) && !ListContains(list, path)) list.Append(path);
        }
        const MessageAnswer answer = dialogs.ShowMessage(kOpenSamplesQuestion, ApplicationTitle(),
                                                         MessageButtons::YesNo, MessageIcon::None);
        if (answer == MessageAnswer::Yes) {
            shell.Open(QLatin1Char('"') + SamplesFolder() + QStringLiteral("/\""));
        }
    });
}

}  // namespace vellumate
