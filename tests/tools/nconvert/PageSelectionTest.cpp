// Page selections and one file a page (nc_rasteriser_convert_pages, nconvert's -pages and
// -split): the pages kept are the pages the whole document's TIFF holds, strip for strip; the page
// files of a document appear together or not at all; bad selections are refused before any work.
#include <gtest/gtest.h>
#include <tiffio.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QThread>
#include <atomic>
#include <cstdlib>
#include <cstring>

#include "NconvertProgram.h"
#include "PdfFixtures.h"
#include "support/TempDir.h"

extern "C" {
#include "rasteriser.h"
}

namespace vellumate::testing {
namespace {

// Four pages that differ from each other: a text page, a blank page, a colour A4 page, a turned
// page.
std::vector<PdfPage> FourPages() {
    return {{612, 792, "BT /F1 11 Tf 72 720 Td (Page one of four.) Tj ET\n", 0},
            {612, 792, "", 0},
            {595.303937, 841.889764,
             "1 0 0 rg 100 100 200 200 re f\nBT /F1 24 Tf 0 0 0.8 rg 72 700 Td (Three) Tj ET\n", 0},
            {612, 792, "0.85 g 100 300 200 50 re f\nBT /F1 28 Tf 72 700 Td (Four) Tj ET\n", 90}};
}

// The ASSERT_TRUE here returns only from this helper, so a failed open is reported but the calling
// test keeps running.
void WriteBytes(const QString& path, const std::string& bytes) {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(bytes.data(), static_cast<qint64>(bytes.size()));
}

// Hidden files are listed too, so a leftover temporary file with a dot name still shows up. The
// sort by name lets results be compared with sorted lists; note that "page-12.tiff" sorts before
// "page-7.tiff".
QStringList Entries(const QString& folder) {
    return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot,
                                  QDir::Name);
}

// One page of a TIFF as stored: its size, kind, compression and every strip's bytes.
struct StoredPage {
    uint32_t width = 0, height = 0;
    uint16_t bits = 0, samples = 0, photometric = 0, compression = 0;
    // The page number and page count are read but left out of operator==. A page from a split file
    // can then equal the same page of the whole document even though their numbering differs.
    uint16_t number = 0, of = 0;
    std::vector<std::string> strips;
    // Equality compares the raw, still-compressed strip bytes, so two pages match only if the
    // stored data is identical, not merely the decoded pixels.
    bool operator==(const StoredPage& o) const {
        return width == o.width && height == o.height && bits == o.bits && samples == o.samples &&
               photometric == o.photometric && compression == o.compression && strips == o.strips;
    }
};

// Returns an empty vector when the file cannot be opened, so a missing file fails the callers'
// size checks. Otherwise it walks every directory of the TIFF in order, one StoredPage for each.
std::vector<StoredPage> ReadPages(const QString& path) {
    std::vector<StoredPage> pages;
    TIFF* tif = TIFFOpen(QFile::encodeName(path).constData(), "r");
    if (!tif) return pages;
    do {
        StoredPage p;
        TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &p.width);
        TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &p.height);
        // The defaulted getters supply the TIFF default when bits or samples are absent. Fields
        // read with plain TIFFGetField stay 0 if the tag is missing.
        TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &p.bits);
        TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &p.samples);
        TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &p.photometric);
        TIFFGetField(tif, TIFFTAG_COMPRESSION, &p.compression);
        // The page-number tag holds two values, this page's index and the total, so it takes two
        // output pointers.
        TIFFGetField(tif, TIFFTAG_PAGENUMBER, &p.number, &p.of);
        for (uint32_t s = 0; s < TIFFNumberOfStrips(tif); s++) {
            // The raw strip size is the stored, compressed length, so the buffer holds exactly the
            // bytes read by TIFFReadRawStrip.
            std::string bytes(static_cast<size_t>(TIFFRawStripSize(tif, s)), '\0');
            TIFFReadRawStrip(tif, s, bytes.data(), static_cast<tmsize_t>(bytes.size()));
            p.strips.push_back(bytes);
        }
        pages.push_back(p);
    } while (TIFFReadDirectory(tif));
    TIFFClose(tif);
    return pages;
}

// Frees the rasteriser when the test scope ends, including when an ASSERT returns early.
struct Rasteriser {
    nc_rasteriser* r = nc_rasteriser_new();
    ~Rasteriser() { nc_rasteriser_free(r); }
};

// Names page files "DIR/page-N.tiff".
struct Namer {
    QByteArray dir;
    // Writes the page's path into the caller's buffer; the third argument is ignored. It returns 0
    // on success and -1 when snprintf fails or the name would be cut short. For example, dir "/t"
    // and page 3 give "/t/page-3.tiff" (14 characters), which needs a size of at least 15.
    static int Name(void* self, int page, int, char* name, size_t size) {
        const int n = snprintf(name, size, "%s/page-%d.tiff",
                               static_cast<Namer*>(self)->dir.constData(), page);
        return n > 0 && size_t(n) < size ? 0 : -1;
    }
};

// Returns the parsed pages only when the parser reports 0; on refusal the list is empty whatever
// count holds. free is called either way, and free on a null pointer does nothing.
std::vector<int> Parse(const char* text, int* rc) {
    int* pages = nullptr;
    int count = 0;
    *rc = nc_parse_page_selection(text, &pages, &count);
    std::vector<int> list(pages, pages + (*rc == 0 ? count : 0));
    free(pages);
    return list;
}

// The cases show that order is kept as written ("7,1-3" gives 7,1,2,3) and ranges are inclusive.
// Descending ranges, page 0, empty items, stray spaces, double dashes and a number too large for
// an int are refused with -1.
TEST(PageSelection, SelectionsAreReadOrRefused) {
    struct Case {
        const char* text;
        std::vector<int> pages;  // empty: refused
    } cases[] = {
        {"1", {1}},
        {"1-3,7", {1, 2, 3, 7}},
        {"7,1-3", {7, 1, 2, 3}},
        {"2-2", {2}},
        {"12", {12}},
        {"3-1", {}},
        {"0", {}},
        {"0-2", {}},
        {"a", {}},
        {"", {}},
        {"1,", {}},
        {",1", {}},
        {"1,,2", {}},
        {"1-", {}},
        {"-3", {}},
        {"1 -3", {}},
        {"1-3-5", {}},
        {"99999999999", {}},
    };
    for (const Case& c : cases) {
        int rc = 0;
        const std::vector<int> got = Parse(c.text, &rc);
        EXPECT_EQ(rc, c.pages.empty() ? -1 : 0) << '"' << c.text << '"';
        EXPECT_EQ(got, c.pages) << '"' << c.text << '"';
    }
}

// Converts the whole document once for each of two modes: the defaults, and black-and-white with
// G4 compression. Every selection, split and unsplit, must then reproduce that document's stored
// pages exactly.
TEST(PageSelection, SelectedAndSplitPagesAreThePagesOfTheWholeDocument) {
    TempDir dir;
    const std::string pdf = MakePdf(FourPages());
    const nc_input input{nullptr, reinterpret_cast<const unsigned char*>(pdf.data()), pdf.size(),
                         "four.pdf", 0};
    Rasteriser rasteriser;
    nc_options bw = nc_default_options();
    bw.mode = NC_MODE_BW;
    bw.compress = NC_COMPRESS_G4;
    for (const nc_options& base : {nc_default_options(), bw}) {
        nc_options options = base;
        options.threads = 2;
        // The tag is the mode's numeric value and keeps each mode's whole file and case folders
        // apart.
        const QString tag = QString::number(base.mode);
        const QString whole = dir.Path("whole" + tag + ".tiff");
        nc_result result;
        ASSERT_EQ(nc_rasteriser_convert(rasteriser.r, &input, QFile::encodeName(whole).constData(),
                                        &options, nullptr, nullptr, &result),
                  NC_OK)
            << result.message;
        const std::vector<StoredPage> all = ReadPages(whole);
        ASSERT_EQ(all.size(), 4u);

        struct Case {
            std::vector<int> selection;  // empty: every page
            std::vector<int> expected;
        } cases[] = {{{}, {1, 2, 3, 4}}, {{2}, {2}}, {{1, 3}, {1, 3}}, {{4, 1, 4}, {1, 4}}};
        int n = 0;
        for (const Case& c : cases) {
            for (int split : {0, 1}) {
                SCOPED_TRACE(::testing::Message()
                             << "mode " << base.mode << " case " << n << " split " << split);
                const QString folder =
                    dir.Path(QStringLiteral("%1-%2-%3").arg(tag).arg(n).arg(split));
                ASSERT_TRUE(QDir().mkpath(folder));
                Namer namer{QFile::encodeName(folder)};
                // A null list with count 0 means every page. The split flag chooses one file for
                // each page, named through Namer::Name with the namer as context.
                nc_pages pages{c.selection.empty() ? nullptr : c.selection.data(),
                               int(c.selection.size()), split, Namer::Name, &namer};
                // An output path is passed even when splitting; the split checks below expect only
                // page files in the folder, so this file must not appear then.
                const QString out = folder + "/selected.tiff";
                ASSERT_EQ(nc_rasteriser_convert_pages(rasteriser.r, &input,
                                                      QFile::encodeName(out).constData(), &pages,
                                                      &options, nullptr, nullptr, &result),
                          NC_OK)
                    << result.message;
                // result.pages counts the document's pages, so it is 4 whatever the selection
                // keeps.
                EXPECT_EQ(result.pages, 4);
                if (split) {
                    QStringList names;
                    for (int page : c.expected) names << QStringLiteral("page-%1.tiff").arg(page);
                    names.sort();
                    EXPECT_EQ(Entries(folder), names);
                    for (int page : c.expected) {
                        const auto got =
                            ReadPages(folder + QStringLiteral("/page-%1.tiff").arg(page));
                        ASSERT_EQ(got.size(), 1u) << page;
                        // Pages are numbered from 1, so page N is compared with all[N-1].
                        EXPECT_TRUE(got[0] == all[size_t(page - 1)]) << page;
                        // Each split file is a single-page TIFF, numbered 0 of 1.
                        EXPECT_EQ(got[0].number, 0);
                        EXPECT_EQ(got[0].of, 1);
                    }
                } else {
                    EXPECT_EQ(Entries(folder), QStringList{"selected.tiff"});
                    const auto got = ReadPages(out);
                    ASSERT_EQ(got.size(), c.expected.size());
                    for (size_t i = 0; i < got.size(); i++) {
                        EXPECT_TRUE(got[i] == all[size_t(c.expected[i] - 1)]) << i;
                        // Kept pages are renumbered from 0, with the total set to the count kept.
                        // For example, selection {1,3} gives got[1] equal to all[2], numbered 1 of
                        // 2.
                        EXPECT_EQ(got[i].number, i);
                        EXPECT_EQ(got[i].of, got.size());
                    }
                    // Selecting every page must give a file byte for byte equal to a plain
                    // convert.
                    if (c.selection.empty()) {
                        QFile a(whole), b(out);
                        ASSERT_TRUE(a.open(QIODevice::ReadOnly) && b.open(QIODevice::ReadOnly));
                        EXPECT_TRUE(a.readAll() == b.readAll());
                    }
                }
            }
            n++;
        }
    }
}

// A cancel callback that answers yes from its stopAt-th call on. The counter is atomic because
// with two threads it may be asked concurrently. With stopAt 3, fetch_add returns 0, 1, 2, so
// calls one and two return 0 and the third returns 1.
struct StopAfter {
    std::atomic<int> asked{0};
    int stopAt;
    static int Test(void* self) {
        auto* s = static_cast<StopAfter*>(self);
        return s->asked.fetch_add(1) + 1 >= s->stopAt;
    }
};

TEST(PageSelection, SplitDocumentsAppearWholeOrNotAtAll) {
    TempDir dir;
    std::vector<PdfPage> twelve;
    // Twelve pages: the four fixture pages repeated three times.
    for (int i = 0; i < 12; i++) twelve.push_back(FourPages()[size_t(i % 4)]);
    const std::string pdf = MakePdf(twelve);
    const nc_input input{nullptr, reinterpret_cast<const unsigned char*>(pdf.data()), pdf.size(),
                         "twelve.pdf", 0};
    Rasteriser rasteriser;
    nc_options options = nc_default_options();
    options.dpi = 100;
    Namer namer{QFile::encodeName(dir.path())};
    // Split with no list: all twelve pages go to page-N.tiff directly in the temp folder, with no
    // combined output path.
    nc_pages split{nullptr, 0, 1, Namer::Name, &namer};
    nc_result result;

    // Stopped after a few pages were written: none of them is left, nor a temporary file.
    for (int stopAt : {1, 3, 8, 30}) {
        for (int threads : {1, 2}) {
            SCOPED_TRACE(::testing::Message() << "stop at " << stopAt << ", threads " << threads);
            options.threads = threads;
            StopAfter stop;
            stop.stopAt = stopAt;
            EXPECT_EQ(nc_rasteriser_convert_pages(rasteriser.r, &input, nullptr, &split, &options,
                                                  StopAfter::Test, &stop, &result),
                      NC_ERROR_CANCELLED);
            // Each cancellation must leave the folder empty: no finished page file and no
            // temporary file.
            EXPECT_EQ(Entries(dir.path()), QStringList());
        }
    }

    // One page file there already: refused before anything is written, that file untouched.
    WriteBytes(dir.Path("page-7.tiff"), "mine");
    EXPECT_EQ(nc_rasteriser_convert_pages(rasteriser.r, &input, nullptr, &split, &options, nullptr,
                                          nullptr, &result),
              NC_ERROR_OUTPUT_EXISTS);
    EXPECT_NE(QString::fromUtf8(result.message).indexOf("page-7.tiff"), -1) << result.message;
    EXPECT_EQ(Entries(dir.path()), QStringList{"page-7.tiff"});
    // Not among the selected pages: no obstacle.
    const int others[] = {1, 12};
    nc_pages some{others, 2, 1, Namer::Name, &namer};
    ASSERT_EQ(nc_rasteriser_convert_pages(rasteriser.r, &input, nullptr, &some, &options, nullptr,
                                          nullptr, &result),
              NC_OK)
        << result.message;
    EXPECT_EQ(Entries(dir.path()), (QStringList{"page-1.tiff", "page-12.tiff", "page-7.tiff"}));

    // Every page to one name.
    auto same = [](void*, int, int, char* name, size_t size) {
        snprintf(name, size, "/nonexistent-folder/same.tiff");
        return 0;
    };
    nc_pages clash{nullptr, 0, 1, same, nullptr};
    EXPECT_EQ(nc_rasteriser_convert_pages(rasteriser.r, &input, nullptr, &clash, &options, nullptr,
                                          nullptr, &result),
              NC_ERROR_OPTIONS);
    EXPECT_STREQ(result.message,
                 "pages 1 and 2 would both be written to \"/nonexistent-folder/same.tiff\"");
}

// Page 9 of a four-page document is refused with NC_ERROR_PAGE_RANGE in both split modes. The
// message names the page that is out of range, result.pages still reports 4, and nothing is
// written.
TEST(PageSelection, PagesBeyondTheDocumentFailBeforeAnyWork) {
    TempDir dir;
    const std::string pdf = MakePdf(FourPages());
    const nc_input input{nullptr, reinterpret_cast<const unsigned char*>(pdf.data()), pdf.size(),
                         "four.pdf", 0};
    Rasteriser rasteriser;
    nc_options options = nc_default_options();
    const QByteArray out = QFile::encodeName(dir.Path("out.tiff"));
    Namer namer{QFile::encodeName(dir.path())};
    for (int split : {0, 1}) {
        const int pages[] = {2, 9, 3};
        nc_pages selection{pages, 3, split, Namer::Name, &namer};
        nc_result result;
        EXPECT_EQ(nc_rasteriser_convert_pages(rasteriser.r, &input, out.constData(), &selection,
                                              &options, nullptr, nullptr, &result),
                  NC_ERROR_PAGE_RANGE);
        EXPECT_STREQ(result.message, "the page selection asks for page 9 of 4");
        EXPECT_EQ(result.pages, 4);
        EXPECT_EQ(Entries(dir.path()), QStringList());
    }
    const int zero[] = {0};
    // Page 0 in an explicit list is an options error, and so is splitting with no naming callback.
    nc_pages bad{zero, 1, 0, nullptr, nullptr};
    nc_result result;
    EXPECT_EQ(nc_rasteriser_convert_pages(rasteriser.r, &input, out.constData(), &bad, &options,
                                          nullptr, nullptr, &result),
              NC_ERROR_OPTIONS);
    nc_pages unnamed{nullptr, 0, 1, nullptr, nullptr};
    EXPECT_EQ(nc_rasteriser_convert_pages(rasteriser.r, &input, out.constData(), &unnamed, &options,
                                          nullptr, nullptr, &result),
              NC_ERROR_OPTIONS);
    EXPECT_EQ(Entries(dir.path()), QStringList());
}

// Runs the nconvert program. A page beyond the document exits with 1, and malformed or repeated
// switches exit with 2 and a usage message. In the cases shown, a split output name passes only
// with a single %d, optionally written %03d, plus literal %%. The names "out.tiff" (no
// conversion), "p%d-%d.tiff", "p%s.tiff" and "p%10d.tiff" are refused.
TEST(PageSelection, NconvertPagesAndSplitSwitches) {
    TempDir dir;
    const QString in = dir.Path("four.pdf");
    WriteBytes(in, MakePdf(FourPages()));
    struct Case {
        QStringList switches;
        QString out;  // relative to the case's folder
        int code;
        QStringList files;  // what the case's folder holds afterwards
        QString error;      // part of stderr
    } cases[] = {
        {{"-pages", "2-3"}, "out.tiff", 0, {"out.tiff"}, ""},
        {{"-split"}, "p%d.tiff", 0, {"p1.tiff", "p2.tiff", "p3.tiff", "p4.tiff"}, ""},
        {{"-split", "-pages", "1,4"}, "p-%03d.tif", 0, {"p-001.tif", "p-004.tif"}, ""},
        {{"-pages", "4", "-split"}, "100%%-%d.tiff", 0, {"100%-4.tiff"}, ""},
        {{"-pages", "2,9"}, "out.tiff", 1, {}, "nconvert: the page selection asks for page 9 of 4"},
        {{"-pages", "3-1"}, "out.tiff", 2, {}, "usage: nconvert"},
        {{"-pages", "0"}, "out.tiff", 2, {}, "usage: nconvert"},
        {{"-pages", "a"}, "out.tiff", 2, {}, "usage: nconvert"},
        {{"-pages", "1", "-pages", "2"}, "out.tiff", 2, {}, "usage: nconvert"},
        {{"-split", "-split"}, "p%d.tiff", 2, {}, "usage: nconvert"},
        {{"-split"}, "out.tiff", 2, {}, "usage: nconvert"},
        {{"-split"}, "p%d-%d.tiff", 2, {}, "usage: nconvert"},
        {{"-split"}, "p%s.tiff", 2, {}, "usage: nconvert"},
        {{"-split"}, "p%10d.tiff", 2, {}, "usage: nconvert"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.switches.join(' ').toStdString() + " -o " + c.out.toStdString());
        const QString folder = dir.Path(QString::number(n++));
        ASSERT_TRUE(QDir().mkpath(folder));
        QStringList args = {"-xall"};
        // The input file comes last, after the output pattern passed with -o.
        args << c.switches << QStringList{"-multi", "-out", "tiff", "-o", folder + "/" + c.out, in};
        QProcess process;
        process.start(NconvertProgram(), args);
        ASSERT_TRUE(process.waitForFinished(300000));
        const QString errors = QString::fromLocal8Bit(process.readAllStandardError());
        EXPECT_EQ(process.exitCode(), c.code) << errors.toStdString();
        EXPECT_EQ(Entries(folder), c.files);
        if (!c.error.isEmpty()) {
            EXPECT_TRUE(errors.contains(c.error)) << errors.toStdString();
        }
        // Only the "-pages 2-3" case meets this condition, so the combined file must hold two
        // pages.
        if (c.code == 0 && c.switches.contains("-pages") && !c.switches.contains("-split")) {
            EXPECT_EQ(ReadPages(folder + "/" + c.out).size(), 2u);
        }
    }
}

TEST(PageSelection, TerminationLeavesNoPageFiles) {
    // Long enough to be stopped with more finished pages waiting than one signal slot a file
    // would have covered.
    TempDir dir;
    const QString pdf = dir.Path("long.pdf");
    std::string shaded;
    // Sixty stripes 13 points tall, 780 points in all, fill most of the 792-point page. Red rises
    // and blue falls with i, giving a gradient that dithering must work on.
    for (int i = 0; i < 60; i++)
        shaded += std::to_string(i / 60.0) + " 0.3 " + std::to_string(1 - i / 60.0) + " rg 0 " +
                  std::to_string(i * 13) + " 612 13 re f\n";
    WriteBytes(pdf, MakePdf(std::vector<PdfPage>(600, PdfPage{612, 792, shaded, 0})));
    const QString folder = dir.Path("pages");
    ASSERT_TRUE(QDir().mkpath(folder));
    QProcess process;
    process.start(NconvertProgram(),
                  {"-xall", "-dpi", "100", "-mode", "bw", "-dither", "-compress", "g4", "-split",
                   "-multi", "-out", "tiff", "-o", folder + "/p%03d.tiff", pdf});
    ASSERT_TRUE(process.waitForStarted(10000));
    qsizetype waiting = 0;
    // Polls every 5 ms, up to 60000 times, until the folder holds 80 entries or the process stops.
    for (int i = 0; i < 60000 && waiting < 80 && process.state() == QProcess::Running; i++) {
        waiting = Entries(folder).size();
        if (waiting < 80) QThread::msleep(5);
    }
    ASSERT_GE(waiting, 80) << "the run ended before it could be interrupted";
    // None of the waiting entries may already carry a final page name ("p" followed by a digit),
    // so finished pages must be held under other names until the run completes.
    EXPECT_TRUE(Entries(folder).filter(QRegularExpression("^p\\d")).isEmpty());
    process.terminate();  // SIGTERM
    ASSERT_TRUE(process.waitForFinished(60000));
    // A process ended by the signal counts as a crash exit rather than a normal exit with a code.
    EXPECT_EQ(process.exitStatus(), QProcess::CrashExit);
    // After termination the folder must be empty, so the waiting files are removed as well.
    EXPECT_EQ(Entries(folder), QStringList());
}

}  // namespace
}  // namespace vellumate::testing
