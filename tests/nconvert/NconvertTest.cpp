// The rasteriser program: what it writes, what it refuses, and that it never leaves a partial
// or replaced output behind. Fixtures are small PDFs written by the test itself.
#include <gtest/gtest.h>
#include <signal.h>
#include <tiffio.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QThread>
#include <cstring>
#include <random>

#include "PdfFixtures.h"
#include "convert/RasteriserResource.h"
#include "support/TempDir.h"

extern "C" {
#include "convert.h"
#include "lzw.h"
#include "render.h"
}

namespace vellumate::testing {
namespace {

// The exact standard-error text expected for every rejected command line.
const QString kUsage = "usage: nconvert -xall -dpi 300 -multi -out tiff -o OUT IN\n";

// VELLUMATE_BIN, when set, names the folder holding the program. Otherwise the build-time
// NCONVERT_PROGRAM path is used.
QString Program() {
    const QString bin = qEnvironmentVariable("VELLUMATE_BIN");
    return bin.isEmpty() ? QFile::decodeName(NCONVERT_PROGRAM) : bin + "/nconvert";
}

struct RunResult {
    int exitCode = -1;
    QString errors;
};

// Waits up to 10 s for the process to start and 5 minutes for it to finish. A run that does not
// exit normally, such as one ended by a signal, reports -1 so it cannot pass for a real exit code.
RunResult RunNconvert(const QStringList& args) {
    QProcess process;
    process.start(Program(), args);
    EXPECT_TRUE(process.waitForStarted(10000)) << "cannot start " << Program().toStdString();
    EXPECT_TRUE(process.waitForFinished(300000));
    RunResult run;
    run.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    run.errors = QString::fromLocal8Bit(process.readAllStandardError());
    return run;
}

// The one command line form the program accepts. The usage test shows that reordering the flags or
// changing any value is refused.
QStringList Args(const QString& out, const QString& in) {
    return {"-xall", "-dpi", "300", "-multi", "-out", "tiff", "-o", out, in};
}

// The length is passed explicitly, so bytes after an embedded NUL are written too.
void WriteBytes(const QString& path, const std::string& bytes) {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(bytes.data(), static_cast<qint64>(bytes.size()));
}

// Hidden entries are included so that a dot-prefixed temporary file left by the program is seen.
QStringList Entries(const QString& folder) {
    return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
}

// One TIFF directory's tags plus its decoded samples, interleaved per pixel and packed row after
// row.
struct TiffPage {
    uint32_t width = 0, height = 0;
    uint16_t samples = 0, bits = 0, photometric = 0, compression = 0, unit = 0;
    float xres = 0, yres = 0;
    std::vector<unsigned char> pixels;
};

// Reads every directory in turn. Samples per pixel and bits per sample fall back to libtiff's
// defaults when absent; the other fields stay 0 if missing.
std::vector<TiffPage> ReadTiff(const QString& path) {
    std::vector<TiffPage> pages;
    TIFF* tif = TIFFOpen(QFile::encodeName(path).constData(), "r");
    if (!tif) {
        ADD_FAILURE() << "cannot open " << path.toStdString();
        return pages;
    }
    do {
        TiffPage page;
        TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &page.width);
        TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &page.height);
        TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &page.samples);
        TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &page.bits);
        TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &page.photometric);
        TIFFGetField(tif, TIFFTAG_COMPRESSION, &page.compression);
        TIFFGetField(tif, TIFFTAG_RESOLUTIONUNIT, &page.unit);
        TIFFGetField(tif, TIFFTAG_XRESOLUTION, &page.xres);
        TIFFGetField(tif, TIFFTAG_YRESOLUTION, &page.yres);
        // The buffer is sized for one byte per sample. The check after the strip loop catches
        // strips that decode short.
        page.pixels.resize(size_t(page.width) * page.height * page.samples);
        size_t at = 0;
        for (uint32_t s = 0; s < TIFFNumberOfStrips(tif); s++) {
            // A size of -1 asks libtiff to read the whole strip, written after the bytes already
            // read.
            const tmsize_t got = TIFFReadEncodedStrip(tif, s, page.pixels.data() + at, -1);
            if (got < 0) {
                ADD_FAILURE() << "strip " << s << " does not decode";
                break;
            }
            at += size_t(got);
        }
        EXPECT_EQ(at, page.pixels.size());
        pages.push_back(std::move(page));
    } while (TIFFReadDirectory(tif));
    TIFFClose(tif);
    return pages;
}

// Page contents. Helvetica text, a 0.5 pt rule at a fractional position, grey fills.
const char kGreyPage[] =
    "BT /F1 28 Tf 72 700 Td (Grey page: text and rules) Tj ET\n"
    "0 G 0.5 w 72 650.3 m 540 650.3 l S 300.2 600 m 300.2 400 l S\n"
    "0.6 g 100 300 200 50 re f\n";
// Red fill and blue text, so this page cannot be stored as grey.
const char kColourPage[] =
    "1 0 0 rg 100 100 200 200 re f\n"
    "BT /F1 24 Tf 0 0 0.8 rg 72 700 Td (Colour page) Tj ET\n";

// The document most tests use: Letter grey, Letter colour, A4 turned by 90 degrees.
std::vector<PdfPage> ThreePages() {
    // Width and height are in points, followed by the content and a rotation. The third page has
    // the A4 point size turned by 90 degrees, so it renders landscape.
    return {{612, 792, kGreyPage, 0},
            {612, 792, kColourPage, 0},
            {595.303937, 841.889764, kGreyPage, 90}};
}

// MuPDF's own rendering of a page at 300 dpi, with the stroke width setting the program uses.
struct Reference {
    // Owns a MuPDF context and document. The destructor drops the document before the context that
    // created it.
    fz_context* ctx = nullptr;
    fz_document* doc = nullptr;
    explicit Reference(const QString& pdf) {
        ctx = fz_new_context(nullptr, nullptr, FZ_STORE_DEFAULT);
        fz_register_document_handlers(ctx);
        // Applies the same minimum line width as the program, so strokes are widened identically.
        fz_set_graphics_min_line_width(ctx, NC_MIN_LINE_WIDTH_PX);
        doc = fz_open_document(ctx, QFile::encodeName(pdf).constData());
    }
    ~Reference() {
        fz_drop_document(ctx, doc);
        fz_drop_context(ctx);
    }
    // The scale 300/72 turns points into 300-dpi pixels. Alpha 0 gives three RGB bytes per pixel.
    // The caller must drop the returned pixmap.
    fz_pixmap* MuPdfRender(int number) {
        fz_page* page = fz_load_page(ctx, doc, number);
        fz_pixmap* pix = fz_new_pixmap_from_page(ctx, page, fz_scale(300.0f / 72, 300.0f / 72),
                                                 fz_device_rgb(ctx), 0);
        fz_drop_page(ctx, page);
        return pix;
    }
};

void ExpectSameRgb(const TiffPage& page, fz_pixmap* pix) {
    ASSERT_EQ(page.width, uint32_t(pix->w));
    ASSERT_EQ(page.height, uint32_t(pix->h));
    ASSERT_EQ(page.samples, 3);
    // A stride of exactly width times 3 means rows carry no padding, so one memcmp over the whole
    // buffer compares the image.
    ASSERT_EQ(pix->stride, ptrdiff_t(pix->w) * 3);
    EXPECT_EQ(0, std::memcmp(page.pixels.data(), pix->samples, page.pixels.size()));
}

// Every reference pixel must be neutral (all three channels equal), and the grey TIFF sample must
// equal that value.
void ExpectSameGrey(const TiffPage& page, fz_pixmap* pix) {
    ASSERT_EQ(page.width, uint32_t(pix->w));
    ASSERT_EQ(page.height, uint32_t(pix->h));
    ASSERT_EQ(page.samples, 1);
    size_t differing = 0;
    for (size_t i = 0; i < page.pixels.size(); i++) {
        const unsigned char* rgb = pix->samples + 3 * i;
        if (rgb[0] != rgb[1] || rgb[1] != rgb[2] || page.pixels[i] != rgb[0]) differing++;
    }
    EXPECT_EQ(differing, 0u);
}

TEST(Nconvert, ThreePagesGiveThreeTiffPagesAt300DpiPixelIdenticalToMuPdf) {
    TempDir dir;
    const QString pdf = dir.Path("three.pdf");
    const QString out = dir.Path("three.tiff");
    WriteBytes(pdf, MakePdf(ThreePages()));

    const RunResult run = RunNconvert(Args(out, pdf));
    ASSERT_EQ(run.exitCode, 0) << run.errors.toStdString();
    EXPECT_TRUE(run.errors.isEmpty());
    EXPECT_EQ(Entries(dir.path()), QStringList({"three.pdf", "three.tiff"}));

    const std::vector<TiffPage> pages = ReadTiff(out);
    ASSERT_EQ(pages.size(), 3u);
    // At 300 dpi, 612 x 792 pt gives 2550 x 3300. The turned A4 page gives 3508 wide by 2480 high.
    const uint32_t sizes[3][2] = {{2550, 3300}, {2550, 3300}, {3508, 2480}};
    for (int i = 0; i < 3; i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(pages[i].width, sizes[i][0]);
        EXPECT_EQ(pages[i].height, sizes[i][1]);
        EXPECT_EQ(pages[i].bits, 8);
        EXPECT_EQ(pages[i].compression, COMPRESSION_LZW);
        EXPECT_EQ(pages[i].unit, RESUNIT_INCH);
        EXPECT_FLOAT_EQ(pages[i].xres, 300);
        EXPECT_FLOAT_EQ(pages[i].yres, 300);
    }
    // Grey pages are stored as one channel and the colour page as RGB.
    EXPECT_EQ(pages[0].photometric, PHOTOMETRIC_MINISBLACK);
    EXPECT_EQ(pages[1].photometric, PHOTOMETRIC_RGB);
    EXPECT_EQ(pages[2].photometric, PHOTOMETRIC_MINISBLACK);

    // Letter pages are a whole number of pixels, so MuPDF's own page raster has our size.
    Reference reference(pdf);
    fz_pixmap* grey = reference.MuPdfRender(0);
    ExpectSameGrey(pages[0], grey);
    fz_drop_pixmap(reference.ctx, grey);
    fz_pixmap* colour = reference.MuPdfRender(1);
    ExpectSameRgb(pages[1], colour);
    fz_drop_pixmap(reference.ctx, colour);
    // A4 is not: MuPDF rounds outward to 2481 x 3509, we round to the nearest pixel as other
    // renderers do; compare with the program's render function.
    fz_pixmap* a4 = nc_render_page(reference.ctx, reference.doc, 2, 300, 3508, 2480);
    ExpectSameGrey(pages[2], a4);
    fz_drop_pixmap(reference.ctx, a4);
}

TEST(Nconvert, PageSizesRoundToTheNearestPixel) {
    // Pixels are points times 300/72, rounded to the nearest whole pixel. For example 595.303937
    // gives 2480.43, so 2480, and 841.889764 gives 3507.87, so 3508. 0.1 gives 0.42, so 0, and
    // negative sizes give 0.
    EXPECT_EQ(nc_pixels(595.303937f, 300), 2480);  // LibreOffice's A4
    EXPECT_EQ(nc_pixels(841.889764f, 300), 3508);
    EXPECT_EQ(nc_pixels(612, 300), 2550);
    EXPECT_EQ(nc_pixels(0.1f, 300), 0);
    EXPECT_EQ(nc_pixels(-5, 300), 0);
}

TEST(Nconvert, HalfPointRulesHaveSolidCore) {
    // MuPDF alone draws a 0.5 pt rule at 300 dpi as one black row between two grey ones; the
    // program widens strokes so that at least two rows are black, like other renderers' output.
    TempDir dir;
    const QString pdf = dir.Path("rules.pdf");
    WriteBytes(pdf, MakePdf({{612, 792, "0 G 0.5 w 72 650.3 m 540 650.3 l S", 0},
                             {612, 792, "0 G 0.5 w 300.2 700 m 300.2 100 l S", 0}}));
    // Uses the program's own context rather than a plain MuPDF one, so its stroke setting applies.
    fz_context* ctx = nc_new_context();
    fz_document* doc = nc_open_pdf(ctx, QFile::encodeName(pdf).constData());
    for (int number = 0; number < 2; number++) {
        fz_pixmap* pix = nc_render_page(ctx, doc, number, 300, 2550, 3300);
        int black = 0;
        // Page 0 scans down the column x = 1000 across the horizontal rule. Page 1 scans along the
        // row y = 1500 across the vertical rule, skipping x beyond the 2550-pixel width. A red
        // channel of 16 or less counts as black.
        for (int i = 0; i < 3300; i++) {
            // across the horizontal rule at x = 1000, across the vertical one at y = 1500
            const int x = number == 0 ? 1000 : i, y = number == 0 ? i : 1500;
            if (x < pix->w && pix->samples[(size_t(y) * pix->w + x) * 3] <= 16) black++;
        }
        EXPECT_GE(black, 2) << "page " << number + 1;
        fz_drop_pixmap(ctx, pix);
    }
    fz_drop_document(ctx, doc);
    nc_drop_context(ctx);
}

TEST(Nconvert, ExistingOutputIsLeftUntouched) {
    TempDir dir;
    const QString pdf = dir.Path("in.pdf");
    const QString out = dir.Path("out.tiff");
    WriteBytes(pdf, MakePdf(ThreePages()));
    WriteBytes(out, "earlier result");

    const RunResult run = RunNconvert(Args(out, pdf));
    // An existing output makes the run fail with code 1 and an "already exists" message. The
    // earlier bytes stay and no other file appears.
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_TRUE(run.errors.startsWith("nconvert: ")) << run.errors.toStdString();
    EXPECT_TRUE(run.errors.contains("already exists"));
    QFile file(out);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), QByteArray("earlier result"));
    EXPECT_EQ(Entries(dir.path()), QStringList({"in.pdf", "out.tiff"}));
}

TEST(Nconvert, BadInputFailsWithOneLineAndLeavesNothing) {
    const std::string good = MakePdf(ThreePages());
    struct Case {
        const char* name;
        std::string bytes;  // empty name of bytes: see `kind`
        const char* expected;
        int kind;  // 0 write bytes, 1 no file, 2 a folder
    };
    // The "missing" case creates no file and the "folder" case creates a directory named
    // input.pdf. The PNG bytes are given a length of 16 so the embedded NULs are kept. The
    // "truncated" case is the first half of a valid three-page PDF.
    const std::vector<Case> cases = {
        {"missing", "", "No such file", 1},
        {"folder", "", "not a regular file", 2},
        {"empty", "", "is empty", 0},
        {"text", "just some words, no PDF here\n", "not a PDF", 0},
        {"png", std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16), "not a PDF", 0},
        {"truncated", good.substr(0, good.size() / 2), "truncated", 0},
        {"encrypted", MakePdf(ThreePages(), PasswordProtection()), "password", 0},
        {"no pages", MakePdf({}), "no pages", 0},
        {"oversized", MakePdf({{5000, 700, "", 0}}), "too large", 0},
        {"garbage body", "%PDF-1.4\n\x01\x02 garbage ( << [ \n%%EOF\n", "damaged", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const QString in = dir.Path("input.pdf");
        if (c.kind == 0) WriteBytes(in, c.bytes);
        if (c.kind == 2) dir.MakeDir("input.pdf");
        // The folder listing before the run must match the one after it, so neither out.tiff nor a
        // temporary file may remain.
        const QStringList before = Entries(dir.path());

        const RunResult run = RunNconvert(Args(dir.Path("out.tiff"), in));
        EXPECT_EQ(run.exitCode, 1);
        EXPECT_TRUE(run.errors.startsWith("nconvert: ")) << run.errors.toStdString();
        // Exactly one newline, so the error is a single line.
        EXPECT_EQ(run.errors.count('\n'), 1) << run.errors.toStdString();
        EXPECT_TRUE(run.errors.contains(c.expected)) << run.errors.toStdString();
        EXPECT_EQ(Entries(dir.path()), before);
    }
}

TEST(Nconvert, PathsWithSpacesAndQuotesSurvive) {
    TempDir dir;
    const QString folder = dir.MakeDir("my docs/it's \"quoted\" here");
    const QString pdf = folder + "/in put's \"x\".pdf";
    const QString out = folder + "/out \"1\" it's.tiff";
    WriteBytes(pdf, MakePdf({{200, 100, kColourPage, 0}}));

    const RunResult run = RunNconvert(Args(out, pdf));
    ASSERT_EQ(run.exitCode, 0) << run.errors.toStdString();
    const std::vector<TiffPage> pages = ReadTiff(out);
    ASSERT_EQ(pages.size(), 1u);
    // 200 pt is 833.33 pixels, so 833. 100 pt is 416.67 pixels, so 417, which shows rounding to
    // the nearest pixel rather than down.
    EXPECT_EQ(pages[0].width, 833u);
    EXPECT_EQ(pages[0].height, 417u);
}

TEST(Nconvert, WrongCommandLinesGetTheUsageLine) {
    TempDir dir;
    const QString pdf = dir.Path("in.pdf");
    const QString out = dir.Path("out.tiff");
    WriteBytes(pdf, MakePdf(ThreePages()));
    // The cases are a missing input, a missing output, a different dpi or format, an extra flag,
    // reordered flags, a second input, an empty path and an upper-case flag. Each must give exit 2
    // and the usage line, and create no file.
    const std::vector<QStringList> cases = {
        {},
        {pdf},
        {"-o", out, pdf},
        {"-xall", "-dpi", "300", "-multi", "-out", "tiff", "-o", out},
        {"-xall", "-dpi", "200", "-multi", "-out", "tiff", "-o", out, pdf},
        {"-xall", "-dpi", "300", "-multi", "-out", "png", "-o", out, pdf},
        {"-xall", "-dpi", "300", "-multi", "-out", "tiff", "-overwrite", "-o", out, pdf},
        {"-dpi", "300", "-xall", "-multi", "-out", "tiff", "-o", out, pdf},
        {"-xall", "-dpi", "300", "-multi", "-out", "tiff", "-o", out, pdf, pdf},
        {"-xall", "-dpi", "300", "-multi", "-out", "tiff", "-o", "", pdf},
        {"-xall", "-dpi", "300", "-multi", "-out", "tiff", "-o", out, ""},
        {"-XALL", "-dpi", "300", "-multi", "-out", "tiff", "-o", out, pdf},
    };
    for (const QStringList& args : cases) {
        SCOPED_TRACE(args.join(' ').toStdString());
        const RunResult run = RunNconvert(args);
        EXPECT_EQ(run.exitCode, 2);
        EXPECT_EQ(run.errors, kUsage);
        EXPECT_EQ(Entries(dir.path()), QStringList({"in.pdf"}));
    }
}

TEST(Nconvert, TerminationLeavesNoOutputAndNoTemporaryFile) {
    // Enough full-colour pages that the run is still going when the signal arrives.
    TempDir dir;
    const QString pdf = dir.Path("long.pdf");
    std::string shaded;
    // Sixty 13-pt horizontal bands, each in a different colour, repeated on 400 pages so the run
    // lasts long enough.
    for (int i = 0; i < 60; i++)
        shaded += std::to_string(i / 60.0) + " 0.3 " + std::to_string(1 - i / 60.0) + " rg 0 " +
                  std::to_string(i * 13) + " 612 13 re f\n";
    WriteBytes(pdf, MakePdf(std::vector<PdfPage>(400, PdfPage{612, 792, shaded, 0})));
    const QString out = dir.Path("long.tiff");

    QProcess process;
    process.start(Program(), Args(out, pdf));
    ASSERT_TRUE(process.waitForStarted(10000));
    bool sawTemporary = false;
    // Polls every 5 ms, up to 6000 times, until a ".nconvert-" temporary file shows that output
    // has begun.
    for (int i = 0; i < 6000 && !sawTemporary && process.state() == QProcess::Running; i++) {
        for (const QString& name : Entries(dir.path()))
            if (name.startsWith(".nconvert-")) sawTemporary = true;
        if (!sawTemporary) QThread::msleep(5);
    }
    ASSERT_TRUE(sawTemporary) << "the run ended before it could be interrupted";
    // The extra pause lets the run get further into writing before the signal is sent.
    QThread::msleep(100);
    process.terminate();  // SIGTERM
    ASSERT_TRUE(process.waitForFinished(60000));
    // The run must end by the signal, not by a normal exit, and still leave only the input behind.
    EXPECT_EQ(process.exitStatus(), QProcess::CrashExit);
    EXPECT_EQ(Entries(dir.path()), QStringList({"long.pdf"}));
}

TEST(Nconvert, OutputDoesNotDependOnTheNumberOfThreads) {
    // Pages and strips are done in any order by the workers but written in order.
    TempDir dir;
    const QString pdf = dir.Path("in.pdf");
    WriteBytes(pdf, MakePdf(ThreePages()));
    QByteArray results[3];
    const int threads[3] = {1, 2, 5};
    for (int i = 0; i < 3; i++) {
        // Only the thread count differs from the defaults, so the three outputs must match byte
        // for byte.
        nc_options options = nc_default_options();
        options.threads = threads[i];
        const QString out = dir.Path(QString("out%1.tiff").arg(i));
        // Receives the error text, which is printed if the conversion fails.
        char message[512];
        ASSERT_EQ(nc_convert(QFile::encodeName(pdf).constData(), QFile::encodeName(out).constData(),
                             &options, message, sizeof message),
                  0)
            << message;
        QFile file(out);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        results[i] = file.readAll();
    }
    EXPECT_EQ(results[0], results[1]);
    EXPECT_EQ(results[0], results[2]);
}

// Writes `data` as one LZW strip of a width x height image through our encoder and reads it back
// with libtiff's decoder.
std::vector<unsigned char> RoundTrip(nc_lzw* lzw, const std::vector<unsigned char>& data,
                                     uint32_t width, uint32_t height, uint16_t samples,
                                     bool predictor, const QString& path) {
    // The predictor is applied to a copy, so `data` stays the expected result. The encoded buffer
    // is sized by the bound and then shrunk to the encoder's actual length.
    std::vector<unsigned char> work = data;
    if (predictor) nc_horizontal_diff(work.data(), width, height, samples);
    std::vector<unsigned char> encoded(nc_lzw_bound(work.size()));
    encoded.resize(nc_lzw_encode(lzw, work.data(), work.size(), encoded.data()));
    EXPECT_LE(encoded.size(), nc_lzw_bound(work.size()));

    // The encoded bytes are written raw as one strip covering all rows, so libtiff does not
    // re-encode them. The tags tell its decoder to undo LZW and, when set, the horizontal
    // predictor.
    TIFF* tif = TIFFOpen(QFile::encodeName(path).constData(), "w");
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, width);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, height);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, samples);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, samples == 1 ? PHOTOMETRIC_MINISBLACK : PHOTOMETRIC_RGB);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_LZW);
    if (predictor) TIFFSetField(tif, TIFFTAG_PREDICTOR, PREDICTOR_HORIZONTAL);
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, height);
    TIFFWriteRawStrip(tif, 0, encoded.data(), tmsize_t(encoded.size()));
    TIFFClose(tif);

    // The decoded buffer has exactly the original size, and the decoder must fill all of it.
    std::vector<unsigned char> decoded(data.size());
    tif = TIFFOpen(QFile::encodeName(path).constData(), "r");
    const tmsize_t got = TIFFReadEncodedStrip(tif, 0, decoded.data(), tmsize_t(decoded.size()));
    TIFFClose(tif);
    EXPECT_EQ(got, tmsize_t(data.size()));
    return decoded;
}

TEST(Nconvert, LzwStripsDecodeWithLibtiff) {
    TempDir dir;
    // A fixed seed makes the data the same on every run.
    std::mt19937 rng(7);
    // One encoder for every case, as a worker thread uses it: each strip must start afresh.
    nc_lzw* lzw = nc_lzw_new();
    struct Case {
        const char* name;
        uint32_t width, height;
        uint16_t samples;
        // 0 random bytes, 1 one value, 2 few values (long matches), 3 gradient, 4 runs of random
        // lengths and values (the encoder's shortcut along runs, also across table resets)
        int kind;
    };
    // "short runs" uses kind 5. Because the run code is taken for every kind from 4 up, kind 5
    // makes runs of 1 to 12 bytes where kind 4 makes runs of 1 to 6000.
    const Case cases[] = {
        {"one byte", 1, 1, 1, 0},
        {"white strip", 2480, 26, 1, 1},
        {"random grey", 3001, 37, 1, 0},  // many table resets, codes of every width
        {"random colour", 1000, 50, 3, 0},
        {"few values", 4096, 64, 1, 2},  // long strings, deep dictionary
        {"gradient colour", 777, 33, 3, 3},
        {"runs", 2480, 400, 1, 4},
        {"short runs", 1001, 97, 3, 5},
    };
    for (const Case& c : cases) {
        for (bool predictor : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (predictor ? " with predictor" : ""));
            std::vector<unsigned char> data(size_t(c.width) * c.height * c.samples);
            size_t run_left = 0;
            unsigned char run_value = 0;
            for (size_t i = 0; i < data.size(); i++) {
                if (c.kind >= 4 && run_left == 0) {
                    run_left = 1 + rng() % (c.kind == 4 ? 6000 : 12);
                    // One run in three is 0xff; the others take a random byte value.
                    run_value = rng() % 3 == 0 ? 0xff : static_cast<unsigned char>(rng());
                }
                switch (c.kind) {
                    case 0:
                        data[i] = static_cast<unsigned char>(rng());
                        break;
                    case 1:
                        data[i] = 0xff;
                        break;
                    case 2:
                        data[i] = (rng() % 50 == 0) ? 0 : 0xff;
                        break;
                    case 3:
                        // Every sample of a pixel holds the pixel's column, wrapped to 0 through
                        // 255 by the cast.
                        data[i] = static_cast<unsigned char>((i / c.samples) % c.width);
                        break;
                    default:
                        data[i] = run_value;
                        run_left--;
                        break;
                }
            }
            EXPECT_EQ(
                RoundTrip(lzw, data, c.width, c.height, c.samples, predictor, dir.Path("s.tif")),
                data);
        }
    }
    nc_lzw_free(lzw);
}

// The program file must equal the embedded resource byte for byte, and the resource must exceed
// 1,000,000 bytes.
TEST(Nconvert, MainProgramCarriesTheBuiltRasteriser) {
    QFile program(Program());
    ASSERT_TRUE(program.open(QIODevice::ReadOnly));
    const QByteArray bytes = LoadRasteriserResource();
    EXPECT_GT(bytes.size(), 1000000);
    EXPECT_TRUE(bytes == program.readAll()) << "embedded copy differs from bin/nconvert";
}

}  // namespace
}  // namespace vellumate::testing
