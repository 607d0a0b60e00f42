/*
 * Turns the production options into settings and then drives one production across the run's
 * threads. ParseProductionOptions must run after the general options are in BatchOptions, since it
 * reads the output folder, fax profile, mode and compression from there. The constructor gives
 * each plan document that still needs work a slot. Exported records that slot's page count for the
 * sequencer. Render waits for the slot's first number, then renders the pages and checks glyphs
 * side by side, while Failed stands placeholder pages in for the document. Both hand their result
 * to the writer through Finish. The mutex guards the page counts and the first writer failure.
 */
#include "batch/ProductionRun.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <thread>

#include "batch/ErrorCodes.h"
#include "batch/GlyphCheck.h"
#include "batch/Rasteriser.h"
#include "batch/production/Render.h"
#include "diag/Failure.h"
#include "platform/FileUtil.h"

namespace vellumate::batch {

namespace {

// Trims the text and reads it as a 64-bit integer. It is false for a non-number or a value outside
// low..high: " 12 " passes for 1..12, "13" does not. The value is written even when the result is
// false.
bool ReadInt(const QString& text, qint64 low, qint64 high, qint64* value) {
    bool ok = false;
    *value = text.trimmed().toLongLong(&ok);
    return ok && *value >= low && *value <= high;
}

// The MD5 of the file's bytes as hex, or empty when the file cannot be opened or read.
QString Md5Of(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return {};
    QCryptographicHash hash(QCryptographicHash::Md5);
    if (!hash.addData(&file)) return {};
    return QString::fromLatin1(hash.result().toHex());
}

}  // namespace

QString ParseProductionOptions(const QCommandLineParser& parser, const OptionTable& o,
                               BatchOptions& options) {
    // The options that mean something only inside a production.
    const QList<const QCommandLineOption*> belonging = {
        &o.start,       &o.digits,        &o.volume,    &o.perFolder,
        &o.colourPages, &o.stampPosition, &o.stampSize, &o.stampFont};
    // Without --production, the first of these that is set is refused by its first name, so
    // "--digits 8" alone gives "--digits goes with --production".
    if (!parser.isSet(o.production)) {
        for (const QCommandLineOption* option : belonging) {
            if (parser.isSet(*option)) {
                return QStringLiteral("--%1 goes with --production").arg(option->names().first());
            }
        }
        return {};
    }
    // What a production decides itself, or cannot do.
    const QStringList names = parser.optionNames();
    // optionNames holds the names as they were typed, without dashes. A production chooses its own
    // file names and numbering, so these options are refused outright.
    for (const char* name : {"name", "keep-tree", "split-pages", "pages", "watch", "serve", "shard",
                             "fax", "overwrite"}) {
        if (names.contains(QLatin1String(name))) {
            return QStringLiteral(
                       "--production names and numbers every page itself: --%1 cannot "
                       "go with it")
                .arg(QLatin1String(name));
        }
    }
    if (options.outputDir.isEmpty()) return QStringLiteral("--production needs -o (its folder)");
    if (!options.image.fax.isEmpty()) {
        return QStringLiteral(
            "--production makes Group 4 pages, not fax pages: leave out the "
            "fax profile");
    }
    production::ProductionSettings settings;
    settings.prefix = parser.value(o.production);
    qint64 value = 0;
    if (parser.isSet(o.start)) {
        // The upper bound of 999999999999 has twelve digits, the most --digits allows.
        if (!ReadInt(parser.value(o.start), 0, 999999999999LL, &value)) {
            return QStringLiteral("--start takes a number from 0");
        }
        settings.start = value;
    }
    if (parser.isSet(o.digits)) {
        if (!ReadInt(parser.value(o.digits), 1, 12, &value)) {
            return QStringLiteral("--digits must be from 1 to 12");
        }
        settings.digits = static_cast<int>(value);
    }
    if (parser.isSet(o.perFolder)) {
        if (!ReadInt(parser.value(o.perFolder), 1, 1000000, &value)) {
            return QStringLiteral("--per-folder takes a number from 1 to 1000000");
        }
        settings.perFolder = static_cast<int>(value);
    }
    // value() is empty when --volume is absent, so only a --volume given with an empty name is
    // refused.
    settings.volume = parser.value(o.volume);
    if (parser.isSet(o.volume) && settings.volume.isEmpty()) {
        return QStringLiteral("--volume needs a name");
    }
    if (parser.isSet(o.colourPages)) {
        const QString pages = parser.value(o.colourPages);
        if (pages == QLatin1String("jpeg")) {
            settings.colourJpeg = true;
        } else if (pages != QLatin1String("bw")) {
            return QStringLiteral("--colour-pages takes jpeg or bw");
        }
    }
    if (parser.isSet(o.stampPosition)) settings.stampPosition = parser.value(o.stampPosition);
    if (parser.isSet(o.stampFont)) settings.stampFont = parser.value(o.stampFont);
    if (parser.isSet(o.stampSize)) {
        bool ok = false;
        // Only whether this is a number is checked here; any further check of the value is left to
        // settings.Problem().
        settings.stampPoints = parser.value(o.stampSize).trimmed().toDouble(&ok);
        if (!ok) return QStringLiteral("--stamp-size must be from 4 to 72 points");
    }
    if (const QString why = settings.Problem(); !why.isEmpty()) return why;
    // Black-and-white Group 4 pages; colour only as --colour-pages allows.
    ImageOptions& image = options.image;
    // An empty mode or compression means the user gave none. Any other value than bw or g4
    // contradicts the production and is refused before both are forced below.
    if (!image.mode.isEmpty() && image.mode != QLatin1String("bw")) {
        return QStringLiteral(
                   "--production makes black-and-white pages (colour ones as JPEG "
                   "with --colour-pages jpeg): --mode %1 cannot go with it")
            .arg(image.mode);
    }
    if (!image.compress.isEmpty() && image.compress != QLatin1String("g4")) {
        return QStringLiteral("--production writes Group 4 pages: --compress %1 cannot go with it")
            .arg(image.compress);
    }
    image.mode = QStringLiteral("bw");
    image.compress = QStringLiteral("g4");
    // The outputs the plan names are not written; each document's own name keeps them apart.
    options.nameTemplate = QStringLiteral("{n}.tiff");
    options.production = settings;
    return {};
}

// Skip-existing makes the writer continue the production already in the folder instead of starting
// a new one.
ProductionRun::ProductionRun(const BatchOptions& options, BatchPlan& plan) : options_(options) {
    writer_ = std::make_unique<production::ProductionWriter>(
        options.outputDir, *options.production, options.existing == ExistingOutput::Skip);
    // The image options exactly as the rasteriser reads them from its command line.
    QList<QByteArray> arguments;
    // The file names are placeholders, since only the image switches matter. The QByteArrays own
    // the bytes that argv points into, so they must outlive the parse.
    for (const QString& argument :
         RasteriserArguments(QStringLiteral("nconvert"), options.image, QStringLiteral("out.tif"),
                             QStringLiteral("in.pdf"))) {
        arguments << QFile::encodeName(argument);
    }
    std::vector<char*> argv;
    for (QByteArray& argument : arguments) argv.push_back(argument.data());
    // argv ends with a null pointer, and the count passed leaves that pointer out.
    argv.push_back(nullptr);
    nc_options image;
    const char* out = nullptr;
    const char* in = nullptr;
    // A non-zero result means the rasteriser refuses the switches. The throw comes before any slot
    // is handed out.
    if (nc_parse_command_line(static_cast<int>(arguments.size()), argv.data(), &image, &out, &in) !=
        0) {
        throw Failure(FailureCode::kGeneric,
                      QStringLiteral("the rasteriser does not take these image options"));
    }
    writer_->SetImageOptions(image);
    int count = 0;
    // Slots are numbered in plan order, but only for documents that are pending or failed and not
    // yet done in the production. For example, [Pending, already done, Failed, Skipped] gives
    // slots [0, -1, 1, -1].
    for (Document& document : plan.documents) {
        int slot = -1;
        if (writer_->Done(document.input)) {
            document.status = Status::Skipped;
            document.reason = QStringLiteral("in the production already");
        } else if (document.status == Status::Pending || document.status == Status::Failed) {
            slot = count++;
        }
        slots_.push_back(slot);
    }
    pagesOfSlot_.assign(static_cast<size_t>(count), 0);
    // The sequencer numbers count slots in order, starting from the writer's next number.
    sequencer_ = std::make_unique<production::Sequencer>(count, writer_->Next());
}

ProductionRun::~ProductionRun() = default;

// An index past the plan counts as outside the production, the same as -1.
int ProductionRun::SlotOf(size_t index) const { return index < slots_.size() ? slots_[index] : -1; }

QString ProductionRun::TextFile(size_t index) const {
    const int slot = SlotOf(index);
    return slot < 0 ? QString() : writer_->StagingFolder(slot) + QStringLiteral("/text.txt");
}

// A page count below 1 is taken from the PDF itself. An unreadable PDF returns its reason without
// numbering the slot.
QString ProductionRun::Exported(size_t index, int pages, const QString& pdf) {
    const int slot = SlotOf(index);
    if (slot < 0) return {};
    if (pages < 1) {
        QString why;
        pages = PdfPageCount(pdf, &why);
        if (pages < 1) return QStringLiteral("the PDF cannot be read: ") + why;
    }
    // The office wrote the text beside the PDF (in the run's folder, which it may write to).
    const QString text = pdf + QStringLiteral(".txt");
    // The staged text is removed first because QFile::rename does not replace an existing file.
    if (QFile::exists(text)) {
        QFile::remove(TextFile(index));
        QFile::rename(text, TextFile(index));
    }
    {
        // Stored under the lock because Render and Failed read it from other threads. It is stored
        // before the sequencer hears of it, so the count is in place once this slot can be
        // numbered.
        std::lock_guard lock(mutex_);
        pagesOfSlot_[static_cast<size_t>(slot)] = pages;
    }
    sequencer_->Known(slot, pages);
    return {};
}

RasterOutcome ProductionRun::Render(size_t index, const Document& document, const QString& pdf,
                                    nc_rasteriser* rasteriser, int threads,
                                    const std::atomic<bool>& stop) {
    RasterOutcome outcome;
    const int slot = SlotOf(index);
    qint64 first = 0;
    // A document with no slot, or a wait cut short by stop, comes back as interrupted and not as a
    // failure.
    if (slot < 0 || !sequencer_->WaitFirst(slot, stop, &first)) {
        outcome.interrupted = true;
        return outcome;
    }
    int pages;
    {
        std::lock_guard lock(mutex_);
        pages = pagesOfSlot_[static_cast<size_t>(slot)];
    }
    const production::ProductionSettings& settings = *options_.production;
    QStringList numbers;
    // One number per page, in order: with first 41 and 3 pages, the numbers are Number(41),
    // Number(42) and Number(43).
    for (int i = 0; i < pages; ++i) numbers << settings.Number(first + i);
    production::PageRendering rendering;
    rendering.rasteriser = rasteriser;
    rendering.threads = threads;
    rendering.settings = &settings;
    rendering.stop = &stop;
    rendering.deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(options_.timeoutSeconds);
    // Resolution and bilevel switches as the run's; mode and compression are the production's.
    {
        // Built from the run's image options, whose mode and compression ParseProductionOptions
        // has set to bw and g4, with this document's PDF as the input.
        QList<QByteArray> arguments;
        for (const QString& argument : RasteriserArguments(
                 QStringLiteral("nconvert"), options_.image, QStringLiteral("o"), pdf)) {
            arguments << QFile::encodeName(argument);
        }
        std::vector<char*> argv;
        for (QByteArray& argument : arguments) argv.push_back(argument.data());
        const char* out = nullptr;
        const char* in = nullptr;
        nc_parse_command_line(static_cast<int>(argv.size()), argv.data(), &rendering.options, &out,
                              &in);
    }
    const QString staging = writer_->StagingFolder(slot);
    // Looked for while the pages render, as for any document: characters that come out as
    // empty boxes (--strict fails the document, which then gets placeholder pages).
    QString glyphsUnknown;
    std::optional<MissingGlyphs> glyphs;
    // The glyph check runs while the pages render. The thread captures locals by reference, so it
    // is joined before any of them is read or goes out of scope.
    std::thread glyphLook([&] {
        glyphs = FindMissingGlyphsApart(pdf, options_.timeoutSeconds, &stop, &glyphsUnknown);
    });
    production::RenderedPages rendered = production::RenderPages(
        rendering, pdf, QByteArray(), numbers, staging, QStringLiteral("page"));
    glyphLook.join();
    outcome.glyphs = glyphs;
    // The glyph check can fail a document only under --strict and only after a clean render. No
    // result means it could not be checked, and a count above 0 means characters came out as empty
    // boxes.
    if (rendered.problem.isEmpty() && !rendered.interrupted && options_.strict) {
        if (!glyphs) {
            outcome.code = errors::kGlyphsUnchecked;
            rendered.problem =
                QStringLiteral(
                    "its characters could not be checked against the installed fonts: ") +
                glyphsUnknown;
        } else if (glyphs->count > 0) {
            outcome.code = errors::kMissingGlyphs;
            rendered.problem = MissingGlyphsReason(*glyphs);
        }
        if (!rendered.problem.isEmpty()) {
            // The rendered pages are removed so that the placeholder pages from Failed take their
            // place.
            for (const QString& page : rendered.staged) QFile::remove(page);
        }
    }
    // A problem seen while stop is set is treated as part of stopping, not as the document's
    // failure.
    if (rendered.interrupted || (stop && !rendered.problem.isEmpty())) {
        outcome.interrupted = true;
        return outcome;
    }
    if (!rendered.problem.isEmpty()) {
        // Numbered already: its placeholder pages take its numbers (Failed, from Settle).
        if (!*outcome.code) {
            outcome.code = std::chrono::steady_clock::now() > rendering.deadline
                               ? errors::kTimeout
                               : errors::kRasteriserFailed;
        }
        outcome.problem = rendered.problem;
        return outcome;
    }
    production::ProductionWriter::Finished finished;
    finished.input = document.input;
    finished.filePath = document.input;
    finished.md5 = Md5Of(document.input);
    finished.first = first;
    finished.stagedPages = rendered.staged;
    finished.stagedText = TextFile(index);
    // The writer receives the staged pages, the text and the file's MD5 under the first number
    // this document was given.
    Finish(slot, finished);
    outcome.pages = pages;
    return outcome;
}

// A document already numbered keeps every number it got: exported with 5 pages and then failed
// while rendering, it gets 5 placeholders. A document never numbered gets 1.
int ProductionRun::Failed(size_t index, const Document& document, const QString& reason) {
    const int slot = SlotOf(index);
    if (slot < 0) return 0;
    int pages;
    {
        std::lock_guard lock(mutex_);
        int& known = pagesOfSlot_[static_cast<size_t>(slot)];
        // Numbered before it failed: its placeholders fill every number it was given.
        if (known == 0) known = 1;
        pages = known;
    }
    // The sequencer learns the count even for a failure, so the documents after this one can still
    // be numbered.
    sequencer_->Known(slot, pages);
    production::ProductionWriter::Finished finished;
    finished.input = document.input;
    finished.filePath = document.input;
    finished.md5 = Md5Of(document.input);
    finished.placeholder = reason;
    finished.placeholderPages = pages;
    finished.stagedText = TextFile(index);
    Finish(slot, finished);
    return pages;
}

// A writer failure does not escape to the calling thread. Only the first description is kept, and
// Broken reports it.
void ProductionRun::Finish(int slot, production::ProductionWriter::Finished finished) {
    try {
        writer_->Finish(slot, finished);
    } catch (const Failure& failure) {
        std::lock_guard lock(mutex_);
        if (broken_.isEmpty()) broken_ = failure.description();
    }
}

QString ProductionRun::Broken() const {
    std::lock_guard lock(mutex_);
    return broken_;
}

// Hands the cleanup of staged files to the writer.
void ProductionRun::End() { writer_->Abandon(); }

}  // namespace vellumate::batch
