/*
 * Writes a numbered production. Each finished document's page images move from a per-slot staging
 * folder into IMAGES, its text moves into TEXT, and its lines are appended to the Opticon, IPRO
 * and Concordance load files under DATA. After that a JSON state recording each load file's byte
 * length is replaced durably. Sequencer assigns first page numbers to slots in slot order as their
 * page counts become known, so numbering need not wait for rendering. ProductionWriter::Finish
 * writes documents strictly in slot order under its mutex. A resumed run must use the same
 * numbering settings and cuts each load file back to its recorded length, which drops lines
 * written after the last saved state.
 */
#include "batch/production/Production.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <chrono>

#include "batch/production/Render.h"
#include "diag/Failure.h"
#include "platform/FileUtil.h"

namespace vellumate::production {

namespace {

// Each slot stages into its own subfolder here; the whole folder is removed when a writer is made
// and by Abandon.
constexpr const char* kStaging = ".production-staging";

QString FileProblem(const QString& what, const QString& path, int error) {
    return QStringLiteral("cannot write %1 %2: %3").arg(what, path, ErrnoText(error));
}

// Appends bytes to a file and makes them durable. Throws Failure.
void AppendDurably(const QString& path, const QByteArray& bytes) {
    const QByteArray native = NativePath(path);
    // O_APPEND puts every write at the file's current end, which CutTo set to the state's recorded
    // length on resume.
    const int fd = ::open(native.constData(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0)
        throw Failure(FileSystemFailureCode(errno), FileProblem("the load file", path, errno));
    qsizetype done = 0;
    // write may take only part of the bytes, so the loop continues from where it stopped; a call
    // interrupted by a signal (EINTR) is retried.
    while (done < bytes.size()) {
        const ssize_t n =
            ::write(fd, bytes.constData() + done, static_cast<size_t>(bytes.size() - done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int error = errno;
            ::close(fd);
            throw Failure(FileSystemFailureCode(error), FileProblem("the load file", path, error));
        }
        done += n;
    }
    const int synced = ::fsync(fd);
    // errno is copied before close, which may change it, so the Failure reports the fsync error.
    const int error = errno;
    ::close(fd);
    if (synced != 0)
        throw Failure(FileSystemFailureCode(error), FileProblem("the load file", path, error));
}

// Cuts a file back to `bytes` (lines of a document whose state was never written); a missing
// file is made empty.
void CutTo(const QString& path, qint64 bytes) {
    const QByteArray native = NativePath(path);
    // O_CREAT turns a missing file into an empty one; ftruncate beyond the end would pad with zero
    // bytes, so the constructor first checks that no file is shorter than the state says.
    const int fd = ::open(native.constData(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0 || ::ftruncate(fd, bytes) != 0) {
        const int error = errno;
        if (fd >= 0) ::close(fd);
        throw Failure(FileSystemFailureCode(error), FileProblem("the load file", path, error));
    }
    ::close(fd);
}

// A missing file counts as 0 bytes, so callers need no separate existence test.
qint64 SizeOf(const QString& path) {
    const QFileInfo info(path);
    return info.exists() ? info.size() : 0;
}

// The bytes go to "<path>.part", are flushed and fsynced, and are only then renamed over path, so
// path holds either the old or the new contents in full; on failure the .part file is removed and
// path stays as it was.
void ReplaceDurably(const QString& path, const QByteArray& bytes) {
    const QString part = path + QStringLiteral(".part");
    QFile file(part);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
        file.write(bytes) != bytes.size() || !file.flush() || ::fsync(file.handle()) != 0) {
        const int error = errno;
        file.close();
        QFile::remove(part);
        throw Failure(FileSystemFailureCode(error),
                      FileProblem("the production state", path, error));
    }
    file.close();
    if (::rename(NativePath(part).constData(), NativePath(path).constData()) != 0) {
        const int error = errno;
        QFile::remove(part);
        throw Failure(FileSystemFailureCode(error),
                      FileProblem("the production state", path, error));
    }
}

}  // namespace

// Example: prefix "ABC", digits 6 and number 42 give "ABC000042"; a number longer than digits is
// padded with nothing and not cut.
QString ProductionSettings::Number(qint64 number) const {
    return prefix + QStringLiteral("%1").arg(number, digits, 10, QLatin1Char('0'));
}

// Each folder holds perFolder numbers, counted from start and named from 0001: with start 1 and
// perFolder 1000, numbers 1 to 1000 go to "<top>/0001" and 1001 goes to "<top>/0002".
QString ProductionSettings::Folder(const QString& top, qint64 number) const {
    const qint64 index = (number - start) / perFolder + 1;
    return top + QStringLiteral("/%1").arg(index, 4, 10, QLatin1Char('0'));
}

// Without --volume the volume is named after the first number, e.g. "ABC000001".
QString ProductionSettings::Volume() const { return volume.isEmpty() ? Number(start) : volume; }

// Problem accepts only these values and lists them in its message.
const QStringList& StampPositions() {
    static const QStringList positions = {QStringLiteral("bottom-right"),
                                          QStringLiteral("bottom-centre"),
                                          QStringLiteral("bottom-left")};
    return positions;
}

const QStringList& StampFonts() {
    static const QStringList fonts = {
        QStringLiteral("Helvetica"),   QStringLiteral("Helvetica-Bold"),
        QStringLiteral("Times-Roman"), QStringLiteral("Times-Bold"),
        QStringLiteral("Courier"),     QStringLiteral("Courier-Bold")};
    return fonts;
}

QString ProductionSettings::Problem() const {
    // The prefix and the volume become parts of file names (page images, DATA/<volume>.state and
    // the load files). Only these characters are allowed, and a leading dot, which would allow
    // ".", ".." or a hidden name, is refused.
    static const QRegularExpression safe(QStringLiteral("^[A-Za-z0-9_.-]+$"));
    if (prefix.isEmpty() || !safe.match(prefix).hasMatch() || prefix.startsWith(QLatin1Char('.'))) {
        return QStringLiteral(
                   "--production takes a prefix of letters, digits, \"_\", \"-\" and "
                   "\".\" (not starting with \".\"): \"%1\"")
            .arg(prefix);
    }
    if (!volume.isEmpty() &&
        (!safe.match(volume).hasMatch() || volume.startsWith(QLatin1Char('.')))) {
        return QStringLiteral(
                   "--volume takes letters, digits, \"_\", \"-\" and \".\" (not "
                   "starting with \".\"): \"%1\"")
            .arg(volume);
    }
    if (digits < 1 || digits > 12) return QStringLiteral("--digits must be from 1 to 12");
    if (start < 0) return QStringLiteral("--start must be 0 or more");
    // The first number must fit the padding: --start 12345 with --digits 4 is refused.
    if (QString::number(start).size() > digits) {
        return QStringLiteral("--start %1 has more than %2 digits").arg(start).arg(digits);
    }
    if (perFolder < 1) return QStringLiteral("--per-folder must be 1 or more");
    if (stampPoints < 4 || stampPoints > 72) {
        return QStringLiteral("--stamp-size must be from 4 to 72 points");
    }
    if (!StampPositions().contains(stampPosition)) {
        return QStringLiteral("--stamp-position takes %1")
            .arg(StampPositions().join(QStringLiteral(", ")));
    }
    if (!StampFonts().contains(stampFont)) {
        return QStringLiteral("--stamp-font takes %1").arg(StampFonts().join(QStringLiteral(", ")));
    }
    return {};
}

// Holds all that a resume compares or continues from: the numbering options, the next free number,
// each load file's length at the last save, and the documents written so far, in order.
QByteArray ProductionState::ToJson() const {
    QJsonArray list;
    for (const DoneDocument& document : done) {
        list.append(QJsonObject{{QStringLiteral("input"), document.input},
                                {QStringLiteral("first"), document.first},
                                {QStringLiteral("pages"), document.pages}});
    }
    const QJsonObject object{
        {QStringLiteral("prefix"), prefix},          {QStringLiteral("start"), start},
        {QStringLiteral("digits"), digits},          {QStringLiteral("per_folder"), perFolder},
        {QStringLiteral("colour_jpeg"), colourJpeg}, {QStringLiteral("next"), next},
        {QStringLiteral("opt_bytes"), optBytes},     {QStringLiteral("lfp_bytes"), lfpBytes},
        {QStringLiteral("dat_bytes"), datBytes},     {QStringLiteral("done"), list}};
    return QJsonDocument(object).toJson(QJsonDocument::Indented);
}

// A missing or mistyped field reads as -1 (0 for the int fields) and then fails the checks below;
// why must point to a string and is set only on failure.
std::optional<ProductionState> ProductionState::FromJson(const QByteArray& json, QString* why) {
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(json, &error);
    if (!document.isObject()) {
        *why = QStringLiteral("not a production state (%1)").arg(error.errorString());
        return std::nullopt;
    }
    const QJsonObject object = document.object();
    ProductionState state;
    state.prefix = object.value(QStringLiteral("prefix")).toString();
    state.start = object.value(QStringLiteral("start")).toInteger(-1);
    state.digits = object.value(QStringLiteral("digits")).toInt();
    state.perFolder = object.value(QStringLiteral("per_folder")).toInt();
    state.colourJpeg = object.value(QStringLiteral("colour_jpeg")).toBool();
    state.next = object.value(QStringLiteral("next")).toInteger(-1);
    state.optBytes = object.value(QStringLiteral("opt_bytes")).toInteger(-1);
    state.lfpBytes = object.value(QStringLiteral("lfp_bytes")).toInteger(-1);
    state.datBytes = object.value(QStringLiteral("dat_bytes")).toInteger(-1);
    // Written documents must follow each other from start without gaps. With start 1, the entries
    // (first 1, pages 3) and (first 4, pages 2) pass and leave expected at 6, which next must
    // equal.
    qint64 expected = state.start;
    for (const QJsonValue& value : object.value(QStringLiteral("done")).toArray()) {
        const QJsonObject entry = value.toObject();
        DoneDocument done{entry.value(QStringLiteral("input")).toString(),
                          entry.value(QStringLiteral("first")).toInteger(-1),
                          entry.value(QStringLiteral("pages")).toInt()};
        if (done.first != expected || done.pages < 1) {
            *why = QStringLiteral("its documents' numbers are not continuous");
            return std::nullopt;
        }
        expected += done.pages;
        state.done << done;
    }
    if (state.prefix.isEmpty() || state.start < 0 || state.digits < 1 || state.perFolder < 1 ||
        state.next != expected || state.optBytes < 0 || state.lfpBytes < 0 || state.datBytes < 0) {
        *why = QStringLiteral("it is incomplete or damaged");
        return std::nullopt;
    }
    return state;
}

// pages_ holds each slot's page count, 0 while unknown; firsts_ gets a slot's first number once
// all earlier counts are known; next_ is the number after the last numbered slot.
Sequencer::Sequencer(int documents, qint64 first)
    : pages_(static_cast<size_t>(documents), 0),
      firsts_(static_cast<size_t>(documents), 0),
      next_(first) {}

// A slot out of range, or one already known, is ignored. A count below 1 is stored as 1, because 0
// means unknown. Numbering then runs on from numbered_ while counts are known: with 3 documents
// and first 1, Known(1, 2) numbers nothing, and Known(0, 3) then gives slot 0 first 1 and slot 1
// first 4, leaving next_ at 6.
void Sequencer::Known(int slot, int pages) {
    {
        std::lock_guard lock(mutex_);
        const auto at = static_cast<size_t>(slot);
        if (at >= pages_.size() || pages_[at] != 0) return;
        pages_[at] = std::max(1, pages);
        while (numbered_ < pages_.size() && pages_[numbered_] != 0) {
            firsts_[numbered_] = next_;
            next_ += pages_[numbered_];
            ++numbered_;
        }
    }
    // Waiters are woken only after the lock is released, so they can take it at once.
    changed_.notify_all();
}

// Blocks until every slot up to this one is numbered and returns true with its first number, or
// returns false when stop is set first.
bool Sequencer::WaitFirst(int slot, const std::atomic<bool>& stop, qint64* first) {
    std::unique_lock lock(mutex_);
    const auto at = static_cast<size_t>(slot);
    // The stop flag is set without this lock: it is looked at every little while.
    while (!stop && numbered_ <= at) changed_.wait_for(lock, std::chrono::milliseconds(100));
    // A slot numbered at the same moment stop was set still gets its number.
    if (numbered_ <= at) return false;
    *first = firsts_[at];
    return true;
}

// Either continues the production described by DATA/<volume>.state, which is allowed only with
// resume, or starts a new one; it throws Failure when the folder holds a production that may not
// be continued or touched.
ProductionWriter::ProductionWriter(const QString& folder, const ProductionSettings& settings,
                                   bool resume)
    : folder_(folder), settings_(settings) {
    const QString data = folder_ + QStringLiteral("/DATA");
    if (!QDir().mkpath(data)) {
        throw Failure(FailureCode::kPathNotFound, QStringLiteral("cannot make the folder ") + data);
    }
    const QString volume = settings_.Volume();
    const QString statePath = data + QLatin1Char('/') + volume + QStringLiteral(".state");
    const QString opt = data + QLatin1Char('/') + volume + QStringLiteral(".opt");
    const QString lfp = data + QLatin1Char('/') + volume + QStringLiteral(".lfp");
    const QString dat = data + QLatin1Char('/') + volume + QStringLiteral(".dat");
    QFile stateFile(statePath);
    if (stateFile.exists()) {
        if (!resume) {
            throw Failure(FailureCode::kGeneric,
                          QStringLiteral("%1 holds the production %2 already: --skip-existing "
                                         "continues it, or choose another -o or --volume")
                              .arg(folder_, volume));
        }
        if (!stateFile.open(QIODevice::ReadOnly)) {
            throw Failure(FailureCode::kPermissionDenied,
                          QStringLiteral("cannot read the production state %1").arg(statePath));
        }
        QString why;
        const std::optional<ProductionState> state =
            ProductionState::FromJson(stateFile.readAll(), &why);
        if (!state) {
            throw Failure(
                FailureCode::kGeneric,
                QStringLiteral("the production state %1 cannot be used: %2").arg(statePath, why));
        }
        // The volume is part of the state's file name; the other numbering options must match
        // exactly, or new pages would get numbers and folders that do not follow those already
        // written.
        if (state->prefix != settings_.prefix || state->start != settings_.start ||
            state->digits != settings_.digits || state->perFolder != settings_.perFolder ||
            state->colourJpeg != settings_.colourJpeg) {
            throw Failure(
                FailureCode::kGeneric,
                QStringLiteral("the production %1 in %2 was made with other numbering "
                               "options (prefix %3, --start %4, --digits %5, "
                               "--per-folder %6%7): continue it with the same ones")
                    .arg(volume, folder_, state->prefix)
                    .arg(state->start)
                    .arg(state->digits)
                    .arg(state->perFolder)
                    .arg(state->colourJpeg ? QStringLiteral(", --colour-pages jpeg") : QString()));
        }
        state_ = *state;
        const std::pair<QString, qint64> loadFiles[] = {
            {opt, state_.optBytes}, {lfp, state_.lfpBytes}, {dat, state_.datBytes}};
        // A file shorter than recorded has lost lines that the state counts as written, and these
        // cannot be rebuilt; a longer file only holds lines written after the last save.
        for (const auto& [path, bytes] : loadFiles) {
            if (SizeOf(path) < bytes) {
                throw Failure(FailureCode::kGeneric,
                              QStringLiteral("the load file %1 is shorter than the production "
                                             "state %2 says: it was changed since, so the "
                                             "production cannot be continued")
                                  .arg(path, statePath));
            }
        }
        // Lines written after the state was (a run ended between the two) are cut off.
        CutTo(opt, state_.optBytes);
        CutTo(lfp, state_.lfpBytes);
        CutTo(dat, state_.datBytes);
    } else {
        // Load files without a state cannot be continued, because the numbers their documents took
        // are not known.
        if (SizeOf(opt) > 0 || SizeOf(lfp) > 0 || SizeOf(dat) > 0) {
            throw Failure(FailureCode::kGeneric,
                          QStringLiteral("%1 holds load files of %2 without their production "
                                         "state: choose another -o or --volume")
                              .arg(folder_, volume));
        }
        state_.prefix = settings_.prefix;
        state_.start = settings_.start;
        state_.digits = settings_.digits;
        state_.perFolder = settings_.perFolder;
        state_.colourJpeg = settings_.colourJpeg;
        state_.next = settings_.start;
        // The .opt and .lfp files start empty, and the .dat file starts with the Concordance
        // header. The header's length becomes the first datBytes, so a later cut keeps it, and
        // saving at once means the files do not exist without a state.
        CutTo(opt, 0);
        CutTo(lfp, 0);
        AppendDurably(dat, ConcordanceHeader());
        state_.datBytes = SizeOf(dat);
        SaveState();
    }
    // Staged pages and texts left by an ended run are dropped.
    QDir(folder_ + QLatin1Char('/') + QLatin1String(kStaging)).removeRecursively();
}

// Matches the input string exactly as recorded; on a resumed production this includes the
// documents of earlier runs.
bool ProductionWriter::Done(const QString& input) const {
    std::lock_guard lock(mutex_);
    for (const DoneDocument& document : state_.done) {
        if (document.input == input) return true;
    }
    return false;
}

// Each slot gets its own folder, made on request, so slots can stage pages at the same time
// without sharing a folder.
QString ProductionWriter::StagingFolder(int slot) const {
    const QString path =
        folder_ + QLatin1Char('/') + QLatin1String(kStaging) + QStringLiteral("/%1").arg(slot);
    QDir().mkpath(path);
    return path;
}

int ProductionWriter::Written() const {
    std::lock_guard lock(mutex_);
    return written_;
}

// Documents may finish in any order. Each one waits in waiting_ under its slot and is written only
// when it is the next slot, so the load files follow slot order. Example: with nextSlot_ at 0,
// finishing slot 1 writes nothing, and finishing slot 0 then writes 0 and 1. Writing happens under
// the lock, so only one document is written at a time.
void ProductionWriter::Finish(int slot, const Finished& document) {
    std::lock_guard lock(mutex_);
    waiting_[slot] = document;
    while (!waiting_.empty() && waiting_.begin()->first == nextSlot_) {
        const Finished next = waiting_.begin()->second;
        waiting_.erase(waiting_.begin());
        WriteOne(next);
        ++nextSlot_;
        ++written_;
    }
}

ProductionWriter::~ProductionWriter() {
    // The rasteriser is made only when the first placeholder needs it.
    if (rasteriser_) nc_rasteriser_free(rasteriser_);
}

void ProductionWriter::WriteOne(const Finished& given) {
    Finished finished = given;
    // A document with placeholder pages takes its numbers here, from the next free number, and its
    // pages are rendered here rather than taken from staging.
    if (finished.placeholderPages > 0) {
        finished.first = state_.next;
        QStringList numbers;
        for (int i = 0; i < finished.placeholderPages; ++i)
            numbers << settings_.Number(state_.next + i);
        if (!rasteriser_) rasteriser_ = nc_rasteriser_new();
        if (!rasteriser_) throw Failure(FailureCode::kGeneric, QStringLiteral("out of memory"));
        // Placeholder rendering has no stop, so it gets a flag that is never set.
        const std::atomic<bool> never{false};
        PageRendering rendering;
        rendering.rasteriser = rasteriser_;
        rendering.options = imageOptions_;
        rendering.settings = &settings_;
        rendering.stop = &never;
        // -1 - nextSlot_ is negative for any nextSlot_ of zero or more, so this folder never
        // matches a slot numbered zero or more.
        const QString staging = StagingFolder(-1 - nextSlot_);
        const RenderedPages pages =
            RenderPlaceholder(rendering, finished.placeholder, numbers, staging);
        if (!pages.problem.isEmpty()) {
            throw Failure(FailureCode::kGeneric,
                          QStringLiteral("cannot make the placeholder page of %1: %2")
                              .arg(finished.input, pages.problem));
        }
        finished.stagedPages = pages.staged;
        // What the document had staged before it failed is not used.
        if (!finished.stagedText.isEmpty()) QFile::remove(finished.stagedText);
        finished.stagedText.clear();
    }
    // Each document must start at the number after the last one written; otherwise the load files
    // would have a gap or an overlap.
    if (finished.first != state_.next) {
        throw Failure(FailureCode::kGeneric,
                      QStringLiteral("production numbering went wrong: %1 instead of %2")
                          .arg(finished.first)
                          .arg(state_.next));
    }
    ProducedDocument document;
    document.fileName = FileNameOf(finished.input);
    document.filePath = finished.filePath;
    document.md5 = finished.md5;
    qint64 number = finished.first;
    // Pages take consecutive numbers from first and keep the staged file's suffix: with prefix
    // "ABC", 6 digits, start 1 and perFolder 1000, number 1001 becomes IMAGES/0002/ABC001001.tif.
    for (const QString& staged : finished.stagedPages) {
        ProducedPage page;
        page.number = settings_.Number(number);
        page.folder = settings_.Folder(QStringLiteral("IMAGES"), number);
        page.file = page.number + QLatin1Char('.') + QFileInfo(staged).suffix();
        const QString target = folder_ + QLatin1Char('/') + page.folder;
        QDir().mkpath(target);
        const QString path = target + QLatin1Char('/') + page.file;
        // A page of an earlier run that ended before its document was written is replaced.
        if (::rename(NativePath(staged).constData(), NativePath(path).constData()) != 0) {
            throw Failure(FileSystemFailureCode(errno), FileProblem("the image", path, errno));
        }
        document.pages << page;
        ++number;
    }
    // The text file is named and placed by the document's first number, e.g.
    // TEXT/0001/ABC000001.txt.
    const QString textFolder = settings_.Folder(QStringLiteral("TEXT"), finished.first);
    document.textPath =
        textFolder + QLatin1Char('/') + settings_.Number(finished.first) + QStringLiteral(".txt");
    QDir().mkpath(folder_ + QLatin1Char('/') + textFolder);
    const QString text = folder_ + QLatin1Char('/') + document.textPath;
    if (!finished.stagedText.isEmpty() && QFileInfo::exists(finished.stagedText)) {
        if (::rename(NativePath(finished.stagedText).constData(), NativePath(text).constData()) !=
            0) {
            throw Failure(FileSystemFailureCode(errno), FileProblem("the text", text, errno));
        }
    } else {
        // A document without text (a placeholder) still has its (empty) text file.
        ReplaceDurably(text, QByteArray());
    }
    // The load files are appended before the state is saved. If a run ends between the two, the
    // next resume cuts off the lines the state does not count and writes the document again.
    const QString data = folder_ + QStringLiteral("/DATA/") + settings_.Volume();
    AppendDurably(data + QStringLiteral(".opt"), OpticonLines(settings_.Volume(), document));
    AppendDurably(data + QStringLiteral(".lfp"), IproLines(settings_.Volume(), document));
    AppendDurably(data + QStringLiteral(".dat"), ConcordanceLine(document));
    state_.done << DoneDocument{finished.input, finished.first,
                                static_cast<int>(document.pages.size())};
    // number is now one past the document's last page, and the next document must start there.
    state_.next = number;
    state_.optBytes = SizeOf(data + QStringLiteral(".opt"));
    state_.lfpBytes = SizeOf(data + QStringLiteral(".lfp"));
    state_.datBytes = SizeOf(data + QStringLiteral(".dat"));
    SaveState();
}

void ProductionWriter::SaveState() {
    ReplaceDurably(
        folder_ + QStringLiteral("/DATA/") + settings_.Volume() + QStringLiteral(".state"),
        state_.ToJson());
}

// Documents still waiting for an earlier slot are dropped without being written, and the staged
// files are removed; documents already written and saved stay.
void ProductionWriter::Abandon() {
    std::lock_guard lock(mutex_);
    waiting_.clear();
    QDir(folder_ + QLatin1Char('/') + QLatin1String(kStaging)).removeRecursively();
}

}  // namespace vellumate::production
