// The converter's in-process rendering: the TIFF it publishes is byte for byte the one nconvert
// writes from the same PDF with the same options, and the page check and a stop leave nothing.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <atomic>
#include <memory>

#include "../tools/nconvert/PdfFixtures.h"
#include "batch/DocumentJob.h"
#include "batch/Rasteriser.h"
#include "support/TempDir.h"

namespace vellumate::batch {
namespace {

using testing::TempDir;

// Returns an empty array when the file cannot be opened, so a reference nconvert failed to write
// shows up as an empty `expected` below.
QByteArray ReadAll(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Two pages: text, and a coloured and a grey area (so that automatic mode picks both kinds).
QString WritePdf(const TempDir& dir) {
    using vellumate::testing::PdfPage;
    PdfPage text;
    text.content = "BT /F1 24 Tf 72 700 Td (Two pages of a document) Tj ET";
    PdfPage colour;
    // The first fill is red and the second is grey, so this page has colour while the text page
    // has none.
    colour.content = "1 0 0 rg 72 72 200 300 re f 0.5 g 300 400 100 100 re f";
    // The rotation lets the comparison cover rotated pages as well.
    colour.rotate = 90;
    const std::string pdf = vellumate::testing::MakePdf({text, colour});
    return dir.Write("doc.pdf", QByteArray(pdf.data(), static_cast<qsizetype>(pdf.size())));
}

// Owns one native rasteriser and frees it with `nc_rasteriser_free` when it goes out of scope; the
// handle is null if `nc_rasteriser_new` fails, which the ASSERT_TRUE below checks.
struct Rasteriser {
    std::unique_ptr<nc_rasteriser, void (*)(nc_rasteriser*)> handle{nc_rasteriser_new(),
                                                                    nc_rasteriser_free};
};

TEST(RasteriseDocument, WritesTheTiffNconvertWritesForEveryImageOption) {
    TempDir dir;
    const QString pdf = WritePdf(dir);
    struct Case {
        const char* what;
        ImageOptions image;
    };
    // Each case sets only the options it names, and every other field keeps its ImageOptions
    // default; case 0 is all defaults.
    std::vector<Case> cases(7);
    cases[0] = {"default", {}};
    cases[1].what = "colour, 150 dpi";
    cases[1].image.mode = "color";
    cases[1].image.dpi = 150;
    cases[2].what = "grey, deflate";
    cases[2].image.mode = "gray";
    cases[2].image.compress = "deflate";
    cases[3].what = "black and white, G4";
    cases[3].image.mode = "bw";
    cases[3].image.compress = "g4";
    cases[4].what = "black and white, dithered";
    cases[4].image.mode = "bw";
    cases[4].image.dither = true;
    cases[5].what = "black and white, threshold";
    cases[5].image.mode = "bw";
    cases[5].image.threshold = 30;
    cases[6].what = "automatic, uncompressed, 200 dpi";
    cases[6].image.mode = "auto";
    cases[6].image.compress = "none";
    cases[6].image.dpi = 200;
    Rasteriser rasteriser;  // one for every case: its buffers serve one document after another
    ASSERT_TRUE(rasteriser.handle);
    const std::atomic<bool> stop{false};
    // Every case runs once with one thread and once with two, 14 runs in all, and each must give
    // the same bytes as nconvert.
    for (int threads : {1, 2}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.what) + ", threads " + std::to_string(threads));
            // A fresh output folder for each run, removed at the end of the loop, so one run's
            // TIFF cannot be read as another's.
            const QString out = dir.MakeDir("out");
            Document document;
            document.position = 1;
            document.output = out + "/doc.tiff";
            BatchOptions options;
            options.image = c.image;
            // The office page count passed here is 2, the number of pages in the PDF; any other
            // count is a problem, as the next test shows.
            const RasterOutcome outcome = RasteriseDocument(document, pdf, 2, options,
                                                            rasteriser.handle.get(), threads, stop);
            EXPECT_EQ(outcome.problem, "");
            EXPECT_EQ(outcome.pages, 2);
            const QString reference = dir.Path("reference.tiff");
            // The first element is the program, which is taken off so that the rest can be passed
            // to QProcess as its arguments.
            QStringList arguments =
                RasteriserArguments(QStringLiteral(NCONVERT_PROGRAM), c.image, reference, pdf);
            const QString program = arguments.takeFirst();
            EXPECT_EQ(QProcess::execute(program, arguments), 0);
            const QByteArray expected = ReadAll(reference);
            EXPECT_FALSE(expected.isEmpty());
            // Compared with == inside EXPECT_TRUE, so a mismatch reports only false and does not
            // print both images.
            EXPECT_TRUE(ReadAll(document.output) == expected);
            // Removed so that, if nconvert fails in a later run, this run's reference cannot be
            // read in its place.
            QFile::remove(reference);
            QDir(out).removeRecursively();
        }
    }
}

TEST(RasteriseDocument, APageCountOtherThanTheOfficesOrAStopLeavesNothing) {
    TempDir dir;
    const QString pdf = WritePdf(dir);
    Rasteriser rasteriser;
    struct Case {
        const char* what;
        int officePages;
        bool stop;
        QString problem;
        bool interrupted;
    };
    // Case one: the office reports 3 pages for a 2-page PDF, which is a problem but not an
    // interruption; case two: the stop flag is already set, which is reported as "stopped" and as
    // interrupted.
    for (const Case& c : std::vector<Case>{
             {"the office laid out more", 3, false, "the office laid out 3 pages but its PDF has 2",
              false},
             {"stopped", 2, true, "stopped", true},
         }) {
        SCOPED_TRACE(c.what);
        const QString out = dir.MakeDir("out");
        Document document;
        document.position = 1;
        document.output = out + "/doc.tiff";
        const std::atomic<bool> stop{c.stop};
        const RasterOutcome outcome = RasteriseDocument(
            document, pdf, c.officePages, BatchOptions(), rasteriser.handle.get(), 1, stop);
        EXPECT_EQ(outcome.problem.toStdString(), c.problem.toStdString());
        EXPECT_EQ(outcome.interrupted, c.interrupted);
        // QDir::Hidden makes hidden files count too, so a leftover hidden part file would fail the
        // check.
        EXPECT_EQ(QDir(out).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
                  QStringList());
        QDir(out).removeRecursively();
    }
}

}  // namespace
}  // namespace vellumate::batch
