/*
 * Keeps one JSON record per output in a private folder inside the outbox, so a watch can tell
 * which version of each input an output already holds. Open must run first: it sets the folder
 * that Read and Write join names to, makes that folder or checks the one already there, and
 * removes part files left by runs that died. Write builds each record under a part name and
 * renames it over the older one, so Read sees either the old record or the new one whole. Holds
 * then decides, from a record and the output's file time, whether a given input version is done.
 */
#include "batch/DoneRecords.h"

#include <errno.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>

#include "batch/Leftovers.h"
#include "diag/Failure.h"
#include "platform/FileUtil.h"
#include "platform/ProcFs.h"

namespace vellumate::batch {

namespace {

// The record's file name: the output's name folded to one case, hashed so that any name makes
// a plain file name.
QString RecordName(const QString& outputName) {
    // SHA-256 gives 64 hex digits and the first 32 are kept, so every record is named by 32 hex
    // digits plus ".json", whatever characters or length the output's name has. Folding the case
    // first makes "A.tiff" and "a.tiff" share one record.
    return QString::fromLatin1(QCryptographicHash::hash(outputName.toCaseFolded().toUtf8(),
                                                        QCryptographicHash::Sha256)
                                   .toHex()
                                   .left(32)) +
           QStringLiteral(".json");
}

}  // namespace

void DoneRecords::Open(const QString& outbox) {
    folder_ = JoinPath(outbox, QStringLiteral(".vellumate-watch"));
    const QByteArray native = NativePath(folder_);
    // Mode 0700 keeps the records to this account. fresh_ is true only when this call made the
    // folder; an existing folder (EEXIST) is accepted but checked below.
    fresh_ = ::mkdir(native.constData(), 0700) == 0;
    if (!fresh_ && errno != EEXIST) {
        throw Failure(FileSystemFailureCode(errno),
                      QStringLiteral("cannot make %1: %2").arg(folder_, ErrnoText(errno)));
    }
    struct stat info;
    // lstat does not follow a link, so a link with the folder's name is refused rather than
    // written through, and so is a folder owned by another account.
    if (::lstat(native.constData(), &info) != 0 || !S_ISDIR(info.st_mode) ||
        info.st_uid != ::geteuid()) {
        throw Failure(
            FailureCode::kGeneric,
            QStringLiteral("%1 is not a folder of this account's own: remove it").arg(folder_));
    }
    // Parts of records a killed run was writing.
    for (const QString& name : QDir(folder_).entryList(QDir::Files | QDir::Hidden | QDir::System)) {
        const qint64 run = RunOfPartPrefix(name);
        // A part file is removed only when its prefix names another run whose process is no longer
        // alive. Names whose prefix gives no run (0), and this process's own parts, are left.
        if (run != 0 && run != ::getpid() && !platform::PidAlive(run)) {
            ::unlink(NativePath(JoinPath(folder_, name)).constData());
        }
    }
}

std::optional<DoneRecord> DoneRecords::Read(const QString& outputName) const {
    QFile file(JoinPath(folder_, RecordName(outputName)));
    // A record that is absent or cannot be opened reads as no record. So does content that is not
    // a non-empty JSON object; reading stops at 64 KiB, so a longer file fails to parse and also
    // gives no record.
    if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
    const QJsonObject object = QJsonDocument::fromJson(file.read(64 * 1024)).object();
    if (object.isEmpty()) return std::nullopt;
    DoneRecord record;
    // Fields the object lacks read as empty strings, 0 and false.
    record.input = object.value(QStringLiteral("input")).toString();
    record.doneHash = object.value(QStringLiteral("sha256")).toString().toLatin1();
    record.takenHash = object.value(QStringLiteral("taken_sha256")).toString().toLatin1();
    record.takenAtNs = static_cast<qint64>(object.value(QStringLiteral("taken_at_ns")).toDouble());
    record.kept = object.value(QStringLiteral("kept")).toBool();
    return record;
}

void DoneRecords::Write(const QString& outputName, const DoneRecord& record) const {
    QJsonObject object;
    object.insert(QStringLiteral("output"), outputName);
    object.insert(QStringLiteral("input"), record.input);
    object.insert(QStringLiteral("sha256"), QString::fromLatin1(record.doneHash));
    object.insert(QStringLiteral("taken_sha256"), QString::fromLatin1(record.takenHash));
    object.insert(QStringLiteral("taken_at_ns"), static_cast<double>(record.takenAtNs));
    // kept is written only when true, and Read takes its absence as false.
    if (record.kept) object.insert(QStringLiteral("kept"), true);
    const QString path = JoinPath(folder_, RecordName(outputName));
    // Written whole beside it, then put in place of the older record (the folder is private).
    const QString fresh =
        JoinPath(folder_, PartPrefix() + QStringLiteral("record-") + RecordName(outputName));
    ::unlink(NativePath(fresh).constData());
    WriteNewFile(QJsonDocument(object).toJson(QJsonDocument::Compact), fresh, PartPrefix());
    // rename replaces the old record in one step. errno is saved first because the unlink of the
    // part file may change it.
    if (::rename(NativePath(fresh).constData(), NativePath(path).constData()) != 0) {
        const int error = errno;
        ::unlink(NativePath(fresh).constData());
        throw Failure(
            FileSystemFailureCode(error),
            QStringLiteral("cannot record %1 as done: %2").arg(outputName, ErrnoText(error)));
    }
}

bool DoneRecords::Holds(const DoneRecord& record, const QByteArray& hash,
                        const QString& outputPath) {
    // An empty hash never matches, so an input whose content hash is unknown is never taken as
    // done.
    if (hash.isEmpty()) return false;
    if (record.doneHash == hash) return true;
    // Otherwise the record must name this version as the one last taken, with a positive time.
    if (record.takenHash != hash || record.takenAtNs <= 0) return false;
    struct stat info;
    // The output must itself be a regular file; lstat does not look through a link.
    if (::lstat(NativePath(outputPath).constData(), &info) != 0 || !S_ISREG(info.st_mode))
        return false;
    const qint64 writtenNs =
        static_cast<qint64>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec;
    // Example: a version taken at 1000 ns and an output modified at 1500 ns means the output was
    // written after the take, so it is held. An output modified at 900 ns is older and is not
    // held.
    return writtenNs >= record.takenAtNs;
}

}  // namespace vellumate::batch
