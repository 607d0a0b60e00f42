/*
 * Builds every name an office or a converter run goes by and parses those names back. The writers
 * stamp the current process id into pipe names, run folders and hidden parts. The RunOf readers
 * share RunAfter, which pulls that id out of "<prefix><digits>-<rest>" and gives 0 for anything
 * else, so a later run can tell whose leftovers it finds. Socket paths come from pipe names alone,
 * and for the single-instance pipe from the profile's URL, so they can be worked out without the
 * office running.
 */
#include "platform/OfficeNames.h"

#include <unistd.h>

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QUrl>
#include <atomic>

namespace vellumate {

namespace {

// ReadOfficeCommandLine and the path readers match these constants exactly as written here, which
// keeps writing and reading in step.
const QString kPipeOption = QStringLiteral("--accept=pipe,name=");
const QString kProfileOption = QStringLiteral("-env:UserInstallation=");
const QString kOfficeFolderPrefix = QStringLiteral("office-");
const QString kProfileName = QStringLiteral("profile");

// "vellumate-convert-": what every name of a run starts with, before its process id.
QString RunPrefix() { return QLatin1String(kConverterName) + QLatin1Char('-'); }

// The socket names of this account's offices start with this.
QString SocketPrefix() { return QStringLiteral("OSL_PIPE_%1_").arg(::geteuid()); }

// The process id of "<prefix><digits>-<rest>", or 0; *rest gets what follows the dash.
qint64 RunAfter(const QString& name, const QString& prefix, QStringView* rest = nullptr) {
    if (!name.startsWith(prefix)) return 0;
    qsizetype end = prefix.size();
    while (end < name.size() && name[end] >= QLatin1Char('0') && name[end] <= QLatin1Char('9')) {
        ++end;
    }
    // With prefix "vellumate-convert-", the name "vellumate-convert-4711-x" gives 4711 and rest
    // "x". Both "vellumate-convert--x" (no digits) and "vellumate-convert-4711" (nothing after the
    // digits) give 0.
    if (end == prefix.size() || end >= name.size() || name[end] != QLatin1Char('-')) return 0;
    bool ok = false;
    // toLongLong fails on more digits than qint64 holds, and a pid of 0 is refused because 0 is
    // the answer for "not a run's".
    const qint64 pid = QStringView(name).mid(prefix.size(), end - prefix.size()).toLongLong(&ok);
    if (!ok || pid <= 0) return 0;
    if (rest) *rest = QStringView(name).mid(end + 1);
    return pid;
}

bool IsDigits(QStringView text) {
    if (text.isEmpty()) return false;
    for (const QChar c : text) {
        if (c < QLatin1Char('0') || c > QLatin1Char('9')) return false;
    }
    return true;
}

}  // namespace

QString WindowPipePrefix() { return QStringLiteral("vellumate"); }

QString ConverterPipePrefix() { return QLatin1String(kConverterName); }

QString UniquePipeName(const QString& prefix) {
    // The counter is shared by all threads and only goes up, so two names made by one process
    // within the same millisecond still differ.
    static std::atomic<unsigned> counter{0};
    return QStringLiteral("%1-%2-%3-%4")
        .arg(prefix)
        .arg(::getpid())
        .arg(++counter)
        .arg(QDateTime::currentMSecsSinceEpoch());
}

QString ProfileUrl(const QString& profileFolder) {
    // The URL given on the command line and the one hashed for the single-instance pipe are this
    // same fully encoded string, so the two always agree.
    return QUrl::fromLocalFile(profileFolder).toString(QUrl::FullyEncoded);
}

QString OfficeTemporaryFolder(const QString& profileFolder) {
    return profileFolder + QStringLiteral("/tmp");
}

// The office names its single-instance pipe after the MD5 of its profile's URL, taken over the
// URL's UTF-16 (little-endian) code units and written as hex bytes without their leading zeros.
QString SingleInstancePipe(const QString& profileFolder) {
    const QString url = ProfileUrl(profileFolder);
    QByteArray units;
    units.reserve(url.size() * 2);
    // Each UTF-16 unit is written low byte first whatever the host's byte order; for example 'f'
    // (0x0066) becomes the bytes 0x66 0x00.
    for (const QChar c : url) {
        units += static_cast<char>(c.unicode() & 0xff);
        units += static_cast<char>(c.unicode() >> 8);
    }
    QString hash;
    for (const char byte : QCryptographicHash::hash(units, QCryptographicHash::Md5)) {
        // Because of the unpadded base 16, the 16 bytes of the hash give between 16 and 32 hex
        // characters.
        hash += QString::number(static_cast<unsigned char>(byte), 16);
    }
    return QStringLiteral("SingleOfficeIPC_") + hash;
}

QString OfficeSocketName(const QString& pipeName) { return SocketPrefix() + pipeName; }

QStringList OfficeSocketFolders() { return {QStringLiteral("/tmp"), QStringLiteral("/var/tmp")}; }

QStringList OfficePipeFiles(const QString& profileFolder, const QString& pipeName) {
    QStringList names;
    // The single-instance name is put first. With a profile and a pipe given, the result is four
    // paths, in this order: /tmp/<single>, /tmp/<pipe>, /var/tmp/<single>, /var/tmp/<pipe>. With
    // both empty, the result is empty.
    if (!pipeName.isEmpty()) names << OfficeSocketName(pipeName);
    if (!profileFolder.isEmpty())
        names.prepend(OfficeSocketName(SingleInstancePipe(profileFolder)));
    QStringList files;
    for (const QString& folder : OfficeSocketFolders()) {
        for (const QString& name : names) files << folder + QLatin1Char('/') + name;
    }
    return files;
}

QString ProfileArgument(const QString& profileFolder) {
    return kProfileOption + ProfileUrl(profileFolder);
}

QString PipeArgument(const QString& pipeName) {
    // Semicolons separate the pipe name from the protocol and the object the plug-in connects to;
    // ReadOfficeCommandLine keeps only the part before the first semicolon.
    return kPipeOption + pipeName + QStringLiteral(";urp;StarOffice.ComponentContext");
}

OfficeCommandLine ReadOfficeCommandLine(const QStringList& arguments) {
    OfficeCommandLine found;
    for (const QString& argument : arguments) {
        if (argument.startsWith(kPipeOption)) {
            // Section 0 is the text before the first ';', so "--accept=pipe,name=p1;urp;..." gives
            // "p1". A later matching argument overwrites an earlier one.
            found.pipeName = argument.mid(kPipeOption.size()).section(QLatin1Char(';'), 0, 0);
        } else if (argument.startsWith(kProfileOption)) {
            const QUrl url(argument.mid(kProfileOption.size()));
            // A profile option that is not a local file URL leaves profileFolder empty.
            if (url.isLocalFile()) found.profileFolder = url.toLocalFile();
        }
    }
    return found;
}

QString RunFolderTemplate() {
    // RunOfFolderName later reads the pid back from the name QTemporaryDir makes from this
    // template.
    return QDir::tempPath() + QLatin1Char('/') + RunPrefix() + QString::number(::getpid()) +
           QStringLiteral("-XXXXXX");
}

QString InboxCopiesTemplate() {
    return QDir::tempPath() + QLatin1Char('/') + RunPrefix() + QString::number(::getpid()) +
           QStringLiteral("-inbox-XXXXXX");
}

QString PartPrefix() {
    // The leading dot hides the part in listings; RunOfPart and RunOfPartPrefix look for this same
    // dotted prefix.
    return QLatin1Char('.') + RunPrefix() + QString::number(::getpid()) + QLatin1Char('-');
}

QString RunOfficeFolder(const QString& runFolder, int index) {
    return runFolder + QLatin1Char('/') + kOfficeFolderPrefix + QString::number(index);
}

QString OfficeProfileIn(const QString& officeFolder) {
    return officeFolder + QLatin1Char('/') + kProfileName;
}

QStringList RunOfficeProfiles(const QString& runFolder) {
    QStringList profiles;
    for (const QString& office :
         QDir(runFolder).entryList({kOfficeFolderPrefix + QLatin1Char('*')}, QDir::Dirs)) {
        profiles << OfficeProfileIn(runFolder + QLatin1Char('/') + office);
    }
    return profiles;
}

qint64 RunOfPipe(const QString& pipeName) { return RunAfter(pipeName, RunPrefix()); }

qint64 RunOfFolderName(const QString& name) { return RunAfter(name, RunPrefix()); }

// A socket name carries the account's prefix before the pipe name, so only this account's
// converter sockets parse.
qint64 RunOfSocketName(const QString& name) { return RunAfter(name, SocketPrefix() + RunPrefix()); }

qint64 RunOfPart(const QString& name) {
    QStringView rest;
    const qint64 pid = RunAfter(name, QLatin1Char('.') + RunPrefix(), &rest);
    if (pid == 0) return 0;
    // An output in the making: "<n>.tiff".
    if (rest.endsWith(QLatin1String(".tiff")) && IsDigits(rest.chopped(5))) return pid;
    // A private name: lowercase letters, digits and dashes.
    if (rest.isEmpty()) return 0;
    // Any other rest must be lowercase letters, digits and dashes only: "tmp-a1" passes, while
    // "Out.pdf" gives 0.
    for (const QChar c : rest) {
        const bool allowed = (c >= QLatin1Char('a') && c <= QLatin1Char('z')) ||
                             (c >= QLatin1Char('0') && c <= QLatin1Char('9')) ||
                             c == QLatin1Char('-');
        if (!allowed) return 0;
    }
    return pid;
}

qint64 RunOfPartPrefix(const QString& name) {
    // Unlike RunOfPart, this does not check what follows the dash, but RunAfter still requires the
    // digits and the dash.
    return RunAfter(name, QLatin1Char('.') + RunPrefix());
}

QString RunFolderOfProfile(const QString& profileFolder) {
    // "<run folder>/office-<n>/profile", the run folder's name being a run's.
    const QString tail = QLatin1Char('/') + kProfileName;
    // Traced on "/tmp/vellumate-convert-42-ab12/office-3/profile": removing the tail leaves
    // ".../office-3", whose last part is the office prefix followed by digits. The run folder is
    // then "/tmp/vellumate-convert-42-ab12".
    if (!profileFolder.endsWith(tail)) return {};
    const QString officeFolder = profileFolder.chopped(tail.size());
    const qsizetype slash = officeFolder.lastIndexOf(QLatin1Char('/'));
    if (slash < 0) return {};
    const QStringView office = QStringView(officeFolder).mid(slash + 1);
    if (!office.startsWith(kOfficeFolderPrefix) ||
        !IsDigits(office.mid(kOfficeFolderPrefix.size()))) {
        return {};
    }
    const QString runFolder = officeFolder.left(slash);
    const QString runName = runFolder.mid(runFolder.lastIndexOf(QLatin1Char('/')) + 1);
    // The run name must start with the run prefix and have more after it, but its pid is not
    // parsed here. A run folder path with no slash is refused.
    if (runFolder.lastIndexOf(QLatin1Char('/')) < 0 || !runName.startsWith(RunPrefix()) ||
        runName.size() == RunPrefix().size()) {
        return {};
    }
    return runFolder;
}

}  // namespace vellumate
