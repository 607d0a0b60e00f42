// The rasteriser as a library (rasteriser.h): what nconvert and the batch converter share. One
// rasteriser converts document after document, from files and from memory, in every mode, and
// writes exactly what the program writes; failures come back as a status and the program's own
// text; a cancel test stops it without leaving anything behind; several rasterisers run at once.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <atomic>
#include <cerrno>
#include <thread>

#include "NconvertProgram.h"
#include "PdfFixtures.h"
#include "support/TempDir.h"

extern "C" {
#include "rasteriser.h"
}

namespace vellumate::testing {
namespace {

// A document with what a run meets: a text page, a blank page, a colour A4 page, and a turned page
// with a pale fill and pale yellow text (which the black-and-white ink filter keeps).
std::vector<PdfPage> LibraryFixturePages() {
    // Page sizes are in points: 612 by 792, and 595.303937 by 841.889764 for A4. The empty content
    // gives a blank page, and the last page's 90 is its /Rotate.
    return {{612, 792,
             "BT /F1 11 Tf 72 720 Td 14 TL (A text page in eleven point Helvetica, as letters "
             "have.) Tj T* (Digits 0123456789 and marks ,.;:!? on a second line.) Tj ET\n"
             "0 G 0.5 w 72 650.3 m 540 650.3 l S\n",
             0},
            {612, 792, "", 0},
            {595.303937, 841.889764,
             "1 0 0 rg 100 100 200 200 re f\nBT /F1 24 Tf 0 0 0.8 rg 72 700 Td (Colour on A4) Tj "
             "ET\n0.9 1 0.6 rg 72 500 300 40 re f\n",
             0},
            {612, 792,
             "0.85 g 100 300 200 50 re f\nBT /F1 28 Tf 1 1 0.4 rg 72 700 Td (Pale yellow text) Tj "
             "ET\n",
             90}};
}

// In a void helper, a failed ASSERT_TRUE only returns from this helper; the calling test goes on,
// and later reads of the file fail instead.
void WriteBytes(const QString& path, const std::string& bytes) {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(bytes.data(), static_cast<qint64>(bytes.size()));
}

QByteArray ReadAll(const QString& path) {
    QFile file(path);
    // An unreadable file gives an empty array, so a missing output compares as no bytes rather
    // than stopping the test here.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QString Sha256(const QString& path) {
    return QString::fromLatin1(
        QCryptographicHash::hash(ReadAll(path), QCryptographicHash::Sha256).toHex());
}

QStringList Entries(const QString& folder) {
    // Hidden entries are counted too, so leftover temporary files whose names start with a dot are
    // seen.
    return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
}

// The program's exit status and stderr.
std::pair<int, QString> RunProgram(const QStringList& args) {
    QProcess process;
    process.start(NconvertProgram(), args);
    // A run that does not end within five minutes is killed and reported as exit -1 with no text,
    // which matches no expected exit code.
    if (!process.waitForFinished(300000)) {
        process.kill();
        process.waitForFinished();
        return {-1, QString()};
    }
    // stderr is decoded in the local 8-bit encoding, because the messages carry strerror text and
    // file names.
    return {process.exitCode(), QString::fromLocal8Bit(process.readAllStandardError())};
}

// One option set: the program's switches and the same options for the library.
struct OptionSet {
    QStringList switches;
    // Filled by the library's own command-line parser from the same switches, so the program and
    // the library see the same settings.
    nc_options options;
    const char*
        sha256;  // of the fixture's TIFF, as the program wrote it before it used the library
};

std::vector<OptionSet> OptionSets() {
    std::vector<OptionSet> sets;
    auto add = [&](QStringList switches, const char* sha256) {
        // Builds argv as the program would get it: the program name, -xall, the set's switches,
        // then -multi, -out tiff, -o out and the input.
        std::vector<QByteArray> words = {"nconvert", "-xall"};
        for (const QString& s : switches) words.push_back(s.toUtf8());
        for (const char* w : {"-multi", "-out", "tiff", "-o", "out", "in"}) words.push_back(w);
        std::vector<char*> argv;
        // These char pointers point into the buffers of words, so words must outlive argv and the
        // parse; both live until the end of the lambda.
        for (QByteArray& w : words) argv.push_back(w.data());
        OptionSet set{switches, {}, sha256};
        const char *out = nullptr, *in = nullptr;
        // If the parser rejects a switch, that counts as a test failure, but the set is still
        // added; out and in come back through the two pointers and are not used.
        EXPECT_EQ(nc_parse_command_line(int(argv.size()), argv.data(), &set.options, &out, &in), 0)
            << switches.join(' ').toStdString();
        sets.push_back(set);
    };
    // Recorded with nconvert as it was before the library (same MuPDF, libtiff and zlib as the
    // build): a renderer upgrade that changes pixels changes these too.
    add({"-dpi", "300"}, "ad8557aef94123cb261e272e9be495cc0df1e57c5a64db9c7c398be910e6224f");
    add({"-dpi", "150", "-mode", "color", "-compress", "deflate"},
        "04de08e5bd5b4994a6164cedb90961a841ae37ef47c5a976640fa172aeef6b76");
    add({"-dpi", "100", "-mode", "gray", "-compress", "none"},
        "d9baa394f25c3e265eab0b21b05cf945752b51a752af32156f2842c232ab8faf");
    add({"-dpi", "300", "-mode", "bw", "-compress", "g4"},
        "abab20d06eafd90a23bffa0eee41ba23fc115dba644c4b9b16003fc0f8999891");
    add({"-dpi", "150", "-mode", "bw", "-dither"},
        "4230632f24412c7a85808688fb8eb8e3aaf1db7ec7345d9d4ee91b648b66b0cb");
    add({"-dpi", "200", "-mode", "bw", "-threshold", "30", "-compress", "deflate"},
        "160dc4c59c1690bde6d87cde4bddb9dea40c85633e20e3f52cf3f3d57d40a713");
    return sets;
}

struct Rasteriser {
    // Owns one library rasteriser for the scope of a test. The struct must not be copied, since
    // two copies would free the same pointer.
    nc_rasteriser* r = nc_rasteriser_new();
    ~Rasteriser() { nc_rasteriser_free(r); }
};

nc_status ConvertFile(nc_rasteriser* r, const QString& in, const QString& out,
                      const nc_options& options, nc_result* result, int expectedPages = 0) {
    const QByteArray path = QFile::encodeName(in);
    // File input is a path with no bytes. expectedPages defaults to 0, and with 0 a four-page
    // document still converts.
    nc_input input{path.constData(), nullptr, 0, nullptr, expectedPages};
    // The two nulls are the cancel test and its user data. The temporary from encodeName lives
    // until the call returns, because it ends with the full expression.
    return nc_rasteriser_convert(r, &input, QFile::encodeName(out).constData(), &options, nullptr,
                                 nullptr, result);
}

nc_status ConvertBytes(nc_rasteriser* r, const std::string& pdf, const QString& out,
                       const nc_options& options, nc_result* result, int expectedPages = 0) {
    // Memory input has no path, only the bytes and their size. "letter.pdf" is the name the
    // library puts in its messages, as the checks in the failures test show.
    nc_input input{nullptr, reinterpret_cast<const unsigned char*>(pdf.data()), pdf.size(),
                   "letter.pdf", expectedPages};
    return nc_rasteriser_convert(r, &input, QFile::encodeName(out).constData(), &options, nullptr,
                                 nullptr, result);
}

TEST(RasteriserLibrary, OneRasteriserWritesWhatTheProgramWroteForEveryOptionSet) {
    TempDir dir;
    const std::string pdf = MakePdf(LibraryFixturePages());
    const QString in = dir.Path("in.pdf");
    WriteBytes(in, pdf);
    // One rasteriser for everything, its buffers and coders going from one option set to the next
    // and from files to memory; one and two threads.
    Rasteriser rasteriser;
    ASSERT_NE(rasteriser.r, nullptr);
    int n = 0;
    for (const OptionSet& set : OptionSets()) {
        SCOPED_TRACE(set.switches.join(' ').toStdString());
        const QString program = dir.Path(QStringLiteral("program%1.tiff").arg(n));
        QStringList args = {"-xall"};
        // The program gets the same switches plus its own output path. It must write a TIFF with
        // the recorded hash before the library's output is compared to it byte for byte.
        args << set.switches << QStringList{"-multi", "-out", "tiff", "-o", program, in};
        const auto [code, errors] = RunProgram(args);
        ASSERT_EQ(code, 0) << errors.toStdString();
        EXPECT_EQ(Sha256(program), QString::fromLatin1(set.sha256));
        for (int threads : {1, 2}) {
            nc_options options = set.options;
            // threads is set after parsing, so each set runs with one worker thread and then two,
            // and both runs must give the same bytes.
            options.threads = threads;
            nc_result result;
            const QString fromFile = dir.Path(QStringLiteral("file%1-%2.tiff").arg(n).arg(threads));
            ASSERT_EQ(ConvertFile(rasteriser.r, in, fromFile, options, &result), NC_OK)
                << result.message;
            // The fixture has four pages, and result.pages reports how many were written.
            EXPECT_EQ(result.pages, 4);
            EXPECT_TRUE(ReadAll(fromFile) == ReadAll(program)) << "from the file, " << threads;
            const QString fromMemory =
                dir.Path(QStringLiteral("mem%1-%2.tiff").arg(n).arg(threads));
            // From memory with the correct expected count of 4, which shows that a matching count
            // lets the conversion through.
            ASSERT_EQ(ConvertBytes(rasteriser.r, pdf, fromMemory, options, &result, 4), NC_OK)
                << result.message;
            EXPECT_TRUE(ReadAll(fromMemory) == ReadAll(program)) << "from memory, " << threads;
        }
        n++;
    }
}

TEST(RasteriserLibrary, FailuresComeBackAsStatusAndTheProgramsText) {
    TempDir dir;
    const std::string pdf = MakePdf(LibraryFixturePages());
    const QString good = dir.Path("good.pdf");
    WriteBytes(good, pdf);
    const QString notPdf = dir.Path("note.pdf");
    WriteBytes(notPdf, "just some words\n");
    const QString truncated = dir.Path("cut.pdf");
    // Half the file keeps the header but loses the trailer and %%EOF, which the library reports as
    // a truncated PDF.
    WriteBytes(truncated, pdf.substr(0, pdf.size() / 2));
    const QString taken = dir.Path("taken.tiff");
    // An existing output that must survive untouched; it is checked after the loop.
    WriteBytes(taken, "someone's file");
    const QString out = dir.Path("out.tiff");

    nc_options g4grey = nc_default_options();
    // The default options with G4 added are rejected as an options error, as the last case
    // expects.
    g4grey.compress = NC_COMPRESS_G4;
    struct Case {
        QString in, out;
        nc_options options;
        nc_status status;
        QString message;  // the whole message, or its start when it ends with "..."
    };
    const nc_options defaults = nc_default_options();
    const Case cases[] = {
        {dir.Path("missing.pdf"), out, defaults, NC_ERROR_INPUT,
         "cannot open input \"" + dir.Path("missing.pdf") + "\": No such file or directory"},
        {notPdf, out, defaults, NC_ERROR_INPUT, "input \"" + notPdf + "\" is not a PDF file"},
        {truncated, out, defaults, NC_ERROR_INPUT,
         "input \"" + truncated + "\" is a truncated PDF (no end-of-file marker)"},
        {dir.path(), out, defaults, NC_ERROR_INPUT,
         "input \"" + dir.path() + "\" is not a regular file (a folder)"},
        {good, taken, defaults, NC_ERROR_OUTPUT_EXISTS,
         "output \"" + taken + "\" already exists; not overwriting it"},
        {good, dir.Path("no/such/folder.tiff"), defaults, NC_ERROR_OUTPUT,
         "cannot create a temporary file beside \"" + dir.Path("no/such/folder.tiff") +
             "\": No such file or directory"},
        {good, out, g4grey, NC_ERROR_OPTIONS, "G4 compression is for black-and-white pages only"},
    };
    Rasteriser rasteriser;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message.toStdString());
        nc_result result;
        // Every case runs on the same rasteriser, so a failure must not leave behind state that
        // breaks the next case.
        EXPECT_EQ(ConvertFile(rasteriser.r, c.in, c.out, c.options, &result), c.status);
        EXPECT_EQ(QString::fromLocal8Bit(result.message), c.message);
        // The program says the same (its options: only what a command line can say).
        if (c.status != NC_ERROR_OPTIONS) {
            const auto [code, errors] =
                RunProgram({"-xall", "-multi", "-out", "tiff", "-o", c.out, c.in});
            EXPECT_EQ(code, 1);
            EXPECT_EQ(errors, "nconvert: " + c.message + "\n");
        }
    }
    // The refused output keeps its bytes, and no failed case created out.tiff.
    EXPECT_EQ(ReadAll(taken), QByteArray("someone's file"));
    EXPECT_FALSE(QFile::exists(out));

    // From memory: the caller's name in the text; the page count the caller expects.
    nc_result result;
    // An empty byte string is reported as empty, under the caller's name "letter.pdf".
    EXPECT_EQ(ConvertBytes(rasteriser.r, "", out, defaults, &result), NC_ERROR_INPUT);
    EXPECT_STREQ(result.message, "input \"letter.pdf\" is empty");
    // The first 900 bytes lack the end-of-file marker, so they count as truncated, just as half a
    // file does.
    EXPECT_EQ(ConvertBytes(rasteriser.r, pdf.substr(0, 900), out, defaults, &result),
              NC_ERROR_INPUT);
    EXPECT_STREQ(result.message, "input \"letter.pdf\" is a truncated PDF (no end-of-file marker)");
    // Expecting 3 pages from a 4-page document fails, and the message gives both counts.
    EXPECT_EQ(ConvertBytes(rasteriser.r, pdf, out, defaults, &result, 3), NC_ERROR_PAGE_COUNT);
    EXPECT_STREQ(result.message, "input \"letter.pdf\" has 4 pages, not the 3 expected");
    // The file route checks the expected count too, and a count mismatch leaves no output file.
    EXPECT_EQ(ConvertFile(rasteriser.r, good, out, defaults, &result, 5), NC_ERROR_PAGE_COUNT);
    EXPECT_FALSE(QFile::exists(out));
    // Still good for the next document after all that.
    EXPECT_EQ(ConvertBytes(rasteriser.r, pdf, out, defaults, &result, 4), NC_OK) << result.message;
    // After the failures and the final success, no temporary file (named with ".nconvert-") is
    // left in the folder.
    EXPECT_EQ(Entries(dir.path()).filter(".nconvert-"), QStringList());
}

TEST(RasteriserLibrary, FullDiskComesBackWithTheSystemsReason) {
    if (geteuid() != 0) GTEST_SKIP() << "mounting a small file system to fill needs root";
    TempDir dir;
    const QString folder = dir.MakeDir("full");
    // A 64 KiB tmpfs: 612 by 792 points at 100 dpi is 850 by 1100 grey pixels, about 935,000 bytes
    // uncompressed, so the first page cannot be written.
    if (QProcess::execute("mount", {"-t", "tmpfs", "-o", "size=64k", "tmpfs", folder}) != 0)
        GTEST_SKIP() << "cannot mount a tmpfs here";
    nc_options options = nc_default_options();
    options.mode = NC_MODE_GRAY;
    options.compress = NC_COMPRESS_NONE;
    options.dpi = 100;
    Rasteriser rasteriser;
    nc_result result;
    const nc_status status = ConvertBytes(rasteriser.r, MakePdf(LibraryFixturePages()),
                                          folder + "/out.tiff", options, &result);
    // The listing is taken before unmounting; after the unmount, the folder would show the empty
    // directory underneath instead.
    const QStringList left = Entries(folder);
    // -l detaches lazily, so the unmount succeeds even if something still holds the mount.
    QProcess::execute("umount", {"-l", folder});
    EXPECT_EQ(status, NC_ERROR_OUTPUT);
    // system_error carries the errno behind the failure, and the message ends with that errno's
    // strerror text.
    EXPECT_EQ(result.system_error, ENOSPC);
    EXPECT_EQ(QString::fromLocal8Bit(result.message),
              "cannot write page 1 to the output: " + QString::fromLocal8Bit(strerror(ENOSPC)));
    // A failed write leaves neither the output nor its temporary file on the full disk.
    EXPECT_TRUE(left.isEmpty()) << left.join(' ').toStdString();
}

// Counts the questions and says stop at the given one.
struct StopAt {
    // Atomic, so the count stays exact if the library asks from more than one thread.
    std::atomic<int> asked{0};
    int stopAt;
    static int Test(void* self) {
        auto* s = static_cast<StopAt*>(self);
        // Returns nonzero on the stopAt-th question. With stopAt 2, the first call gives 1 >= 2,
        // false, and the second gives 2 >= 2, true.
        return s->asked.fetch_add(1) + 1 >= s->stopAt;
    }
};

TEST(RasteriserLibrary, ACancelTestStopsBetweenPagesAndLeavesNothing) {
    TempDir dir;
    std::vector<PdfPage> pages;
    // Twelve pages: the four fixture pages three times over.
    for (int i = 0; i < 12; i++) pages.push_back(LibraryFixturePages()[i % 4]);
    const std::string pdf = MakePdf(pages);
    // No name is given, because these messages are only checked by how they start.
    const nc_input input{nullptr, reinterpret_cast<const unsigned char*>(pdf.data()), pdf.size(),
                         nullptr, 0};
    Rasteriser rasteriser;
    const QByteArray out = QFile::encodeName(dir.Path("out.tiff"));
    // Even stopAt 20, more than the 12 pages, must cancel, so the library asks at least 20 times
    // over the 12 pages.
    for (int stopAt : {1, 2, 5, 20}) {
        for (int threads : {1, 2}) {
            SCOPED_TRACE(stopAt);
            SCOPED_TRACE(threads);
            nc_options options = nc_default_options();
            options.threads = threads;
            // A fresh counter for each run, so stopAt counts from the first question of that
            // conversion.
            StopAt stop;
            stop.stopAt = stopAt;
            nc_result result;
            EXPECT_EQ(nc_rasteriser_convert(rasteriser.r, &input, out.constData(), &options,
                                            StopAt::Test, &stop, &result),
                      NC_ERROR_CANCELLED);
            EXPECT_TRUE(QString::fromLatin1(result.message).startsWith("cancelled before page "))
                << result.message;
            // A cancel at any point leaves the folder empty: no out.tiff and no temporary file.
            EXPECT_EQ(Entries(dir.path()), QStringList());
        }
    }
    // Never asked to stop: the whole document.
    nc_result result;
    nc_options options = nc_default_options();
    // A test that always answers 0 lets all 12 pages through. The lambda has no captures, so it
    // converts to the C function pointer.
    EXPECT_EQ(nc_rasteriser_convert(
                  rasteriser.r, &input, out.constData(), &options, [](void*) { return 0; }, nullptr,
                  &result),
              NC_OK);
    EXPECT_EQ(result.pages, 12);
    // Render and compress times are reported, and both must be above zero after a full run.
    EXPECT_GT(result.render_seconds, 0);
    EXPECT_GT(result.compress_seconds, 0);
}

// The progress a caller shows for a long document: each page once, in order, with the total,
// whatever the threads; none once it is taken away.
TEST(RasteriserLibrary, ProgressIsToldOfEachPageWrittenInOrder) {
    TempDir dir;
    std::vector<PdfPage> pages;
    for (int i = 0; i < 12; i++) pages.push_back(LibraryFixturePages()[i % 4]);
    const std::string pdf = MakePdf(pages);
    Rasteriser rasteriser;
    std::vector<std::pair<int, int>> told;
    // Captureless, so it can be passed as a C callback; user is the told vector.
    const auto note = [](void* user, int done, int total) {
        static_cast<std::vector<std::pair<int, int>>*>(user)->emplace_back(done, total);
    };
    std::vector<std::pair<int, int>> expected;
    // Expected runs from (1,12) to (12,12): each page once, in order, with the total.
    for (int page = 1; page <= 12; page++) expected.emplace_back(page, 12);
    for (int threads : {1, 3}) {
        SCOPED_TRACE(threads);
        told.clear();
        // Progress is set on the rasteriser, not per conversion, so it stays in force for every
        // later conversion until it is cleared.
        nc_rasteriser_set_progress(rasteriser.r, note, &told);
        nc_options options = nc_default_options();
        options.threads = threads;
        nc_result result;
        const QString out = dir.Path(QString("progress-%1.tiff").arg(threads));
        ASSERT_EQ(ConvertBytes(rasteriser.r, pdf, out, options, &result), NC_OK) << result.message;
        EXPECT_EQ(told, expected);
    }
    told.clear();
    // A null callback and null data turn progress off, so the quiet run must add nothing to told.
    nc_rasteriser_set_progress(rasteriser.r, nullptr, nullptr);
    nc_options options = nc_default_options();
    nc_result result;
    ASSERT_EQ(ConvertBytes(rasteriser.r, pdf, dir.Path("quiet.tiff"), options, &result), NC_OK);
    EXPECT_TRUE(told.empty());
}

TEST(RasteriserLibrary, RasterisersOnSeveralThreadsWriteTheSameBytes) {
    TempDir dir;
    const std::string pdf = MakePdf(LibraryFixturePages());
    // Parsed once on the main thread, then only read by the workers.
    const std::vector<OptionSet> sets = OptionSets();
    // Each thread its own rasteriser, converting every option set in turn, all at once: nothing
    // of one conversion (the output file, libtiff's error, the temporary name) may leak into
    // another.
    constexpr int kThreads = 4;
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < kThreads; t++) {
        // dir, sets and failures are captured by reference and outlive the threads, since the
        // threads are joined below; t is captured by value.
        threads.emplace_back([&, t] {
            Rasteriser rasteriser;
            for (size_t k = 0; k < sets.size(); k++) {
                nc_options options = sets[k].options;
                // One worker thread inside each conversion, so the four rasterisers running at
                // once are the only concurrency.
                options.threads = 1;
                nc_result result;
                const QString out = dir.Path(QStringLiteral("t%1-%2.tiff").arg(t).arg(k));
                // failures is atomic because all four threads may increment it.
                if (ConvertBytes(rasteriser.r, pdf, out, options, &result) != NC_OK) failures++;
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(failures.load(), 0);
    // Each thread's output for set k must match the hash recorded for k, so conversions running at
    // once give the same bytes as a lone run.
    for (int t = 0; t < kThreads; t++) {
        for (size_t k = 0; k < sets.size(); k++) {
            EXPECT_EQ(Sha256(dir.Path(QStringLiteral("t%1-%2.tiff").arg(t).arg(k))),
                      QString::fromLatin1(sets[k].sha256))
                << t << " " << sets[k].switches.join(' ').toStdString();
        }
    }
}

}  // namespace
}  // namespace vellumate::testing
