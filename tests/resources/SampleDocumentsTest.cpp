// The sample documents and pointer files shipped beside the program: that every file in the
// samples folder is a sound RTF document, that LibreOffice lays each one out as intended, and that
// the two pointer files load with Qt's image reader.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QImage>
#include <QImageReader>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QStringDecoder>
#include <QTemporaryDir>
#include <cctype>
#include <set>

namespace {

struct Sample {
    const char* name;
    int pages;
    QList<bool> landscape;  // per page, in order
    bool picture;
    bool greek;
    bool cyrillic;
};

// The table every test walks, in this order; a file in the samples folder without an entry here
// fails the folder test, and each landscape list holds one flag per page, so it must have exactly
// `pages` entries.
const QList<Sample>& Samples() {
    static const QList<Sample> samples = {
        {"Letter to Supplier.rtf", 1, {false}, false, false, false},
        {"Quarterly Report.rtf", 4, {false, false, false, false}, false, false, false},
        {"Landscape Schedule.rtf", 2, {false, true}, false, false, false},
        {"Product Sheet with Picture.rtf", 1, {false}, true, false, false},
        {"Multilingual Notice.rtf", 1, {false}, false, true, true},
    };
    return samples;
}

// VELLUMATE_TEST_BIN_DIR and VELLUMATE_TEST_SOURCE_DIR are string literals supplied when the tests
// are built, so these paths are fixed at compile time.
QString BinFolder() { return QStringLiteral(VELLUMATE_TEST_BIN_DIR); }
QString SourceSamples() { return QStringLiteral(VELLUMATE_TEST_SOURCE_DIR "/resources/Samples"); }
QString ShippedSamples() { return BinFolder() + "/Samples"; }

// Gives an empty array when the file cannot be opened, so a missing sample shows up as an empty
// read that callers assert against.
QByteArray ReadAll(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return {};
    return file.readAll();
}

// Hidden and system entries are listed too, so a stray dot-file in the folder makes the listing
// differ from the expected names; the result is sorted by name to compare with a sorted list.
QStringList FileNames(const QString& folder) {
    return QDir(folder).entryList(QDir::Files | QDir::Hidden | QDir::System, QDir::Name);
}

// What a walk over the RTF text finds: structural faults and the pieces the tests look at.
struct RtfScan {
    QStringList faults;
    QStringList fontNames;
    QList<QPair<int, QByteArray>> unicodeWithFallback;  // \uN and the bytes of its \'xx fallback
    QByteArray pngHex;
    int picw = 0, pich = 0;
};

// Advances i past an optional minus sign and the digits after it; with no digits, as in "-" or an
// empty tail, toInt fails and 0 comes back.
int ParseNumber(const QByteArray& text, qsizetype& i) {
    qsizetype start = i;
    if (i < text.size() && text[i] == '-') ++i;
    while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) ++i;
    return text.mid(start, i - start).toInt();
}

RtfScan ScanRtf(const QByteArray& text) {
    RtfScan scan;
    if (!text.startsWith("{\\rtf1")) scan.faults << "does not start with {\\rtf1";
    for (qsizetype i = 0; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        // Only printable ASCII plus CR, LF and tab may appear; the first other byte is reported
        // and the scan of bytes stops there, so a UTF-8 "é" yields a fault for byte 195.
        if (c >= 0x80 || (c < 0x20 && c != '\r' && c != '\n' && c != '\t')) {
            scan.faults << QString("byte %1 at offset %2 is not 7-bit text").arg(c).arg(i);
            break;
        }
    }

    int depth = 0;
    qsizetype end = -1;
    // Counts braces until the one that closes the outermost group, and stops there; escaped braces
    // never reach the depth count because the escape branch skips the character after the
    // backslash.
    for (qsizetype i = 0; i < text.size() && end < 0; ++i) {
        const char c = text[i];
        if (c == '{') {
            ++depth;
        } else if (c == '}') {
            if (--depth == 0) end = i;
        } else if (c == '\\' && i + 1 < text.size()) {
            const char next = text[i + 1];
            if (next == 'u' && i + 2 < text.size() &&
                (std::isdigit(static_cast<unsigned char>(text[i + 2])) || text[i + 2] == '-')) {
                qsizetype j = i + 2;
                int code = ParseNumber(text, j);
                if (code < 0) code += 65536;
                if (j < text.size() && text[j] == ' ') ++j;
                QByteArray fallback;
                // The fallback is taken only when a \'xx escape follows at once; otherwise an
                // empty array is recorded, which the fallback test rejects.
                if (text.mid(j, 2) == "\\'") fallback = QByteArray::fromHex(text.mid(j + 2, 2));
                scan.unicodeWithFallback << qMakePair(code, fallback);
                // Resumes on the fallback itself, so the next pass sees its backslash and skips
                // the quote like any other escape.
                i = j - 1;
            } else {
                ++i;  // escaped character or the first letter of a control word
            }
        }
    }
    // Trailing whitespace after the final brace is allowed because of trimmed(); anything else
    // counts, so "{\rtf1 a}}" leaves "}" and is reported.
    if (end < 0)
        scan.faults << "the outer group is never closed";
    else if (!text.mid(end + 1).trimmed().isEmpty())
        scan.faults << "text follows the closing brace of the document";

    // Fonts the document names; each must resolve to a metric-compatible Liberation font.
    const qsizetype fonts = text.indexOf("{\\fonttbl");
    if (fonts < 0) {
        scan.faults << "no font table";
    } else {
        // Captures the name after the font number and any further control words, so "{\f0\fswiss
        // Arial;}" yields "Arial".
        static const QRegularExpression entry(R"(\{\\f\d+[^ ;{}]*\s*([^;{}]+);\})");
        // The table is cut at the first "}}" after its start, which closes the last font entry and
        // the table together.
        const QByteArray table = text.mid(fonts, text.indexOf("}}", fonts) - fonts + 2);
        auto it = entry.globalMatch(QString::fromLatin1(table));
        while (it.hasNext()) scan.fontNames << it.next().captured(1).trimmed();
        if (scan.fontNames.isEmpty()) scan.faults << "the font table names no font";
    }

    // Only the first picture group is examined.
    const qsizetype pict = text.indexOf("{\\pict");
    if (pict >= 0) {
        // Control words first, then the picture as hexadecimal text up to the closing brace.
        qsizetype k = pict + 1;
        bool png = false;
        // Walks the control words of the picture header and stops at the first character that is
        // neither a backslash nor whitespace, which is taken as the start of the data; a nested
        // group there also stops the walk and is then reported by the hex loop.
        while (k < text.size()) {
            if (text[k] == '\\') {
                qsizetype w = k + 1;
                while (w < text.size() && std::isalpha(static_cast<unsigned char>(text[w]))) ++w;
                const QByteArray word = text.mid(k + 1, w - k - 1);
                const int value = ParseNumber(text, w);
                if (w < text.size() && text[w] == ' ') ++w;
                if (word == "pngblip") png = true;
                if (word == "picw") scan.picw = value;
                if (word == "pich") scan.pich = value;
                k = w;
            } else if (std::isspace(static_cast<unsigned char>(text[k]))) {
                ++k;
            } else {
                break;
            }
        }
        if (!png) scan.faults << "the picture is not stored as PNG";
        // Collects hex digits up to the first closing brace, ignoring line breaks; one foreign
        // character ends the collection with a fault.
        for (; k < text.size() && text[k] != '}'; ++k) {
            const char h = text[k];
            if (std::isxdigit(static_cast<unsigned char>(h))) {
                scan.pngHex += h;
            } else if (!std::isspace(static_cast<unsigned char>(h))) {
                scan.faults << "the picture data holds a character that is not hexadecimal";
                break;
            }
        }
    }
    return scan;
}

// The source folder is only checked softly, but the shipped listing is asserted so the
// byte-by-byte comparison below runs only when both folders hold the same names.
TEST(SampleDocuments, SamplesFolderShipsExactlyTheDocuments) {
    // Every file in the samples folder is offered to the user, so nothing else may sit there.
    QStringList expected;
    for (const auto& s : Samples()) expected << s.name;
    expected.sort();
    EXPECT_EQ(FileNames(SourceSamples()), expected);
    ASSERT_EQ(FileNames(ShippedSamples()), expected) << "build/bin/Samples differs";
    for (const auto& s : Samples()) {
        EXPECT_EQ(ReadAll(ShippedSamples() + "/" + s.name), ReadAll(SourceSamples() + "/" + s.name))
            << s.name << " was not copied beside the program unchanged";
    }
    for (const QString& name : expected) {
        // The names go into the scrambled sample record, which keeps single bytes only.
        for (QChar ch : name) EXPECT_LT(ch.unicode(), 0x80) << name.toStdString();
    }
}

TEST(SampleDocuments, EachSampleIsWellFormedRtf) {
    // count() gives 0 or 1, so any font outside these three fails.
    static const std::set<QString> liberationTwins = {"Arial", "Times New Roman", "Courier New"};
    for (const auto& s : Samples()) {
        SCOPED_TRACE(s.name);
        const QByteArray text = ReadAll(ShippedSamples() + "/" + s.name);
        ASSERT_FALSE(text.isEmpty());
        const RtfScan scan = ScanRtf(text);
        EXPECT_TRUE(scan.faults.isEmpty()) << scan.faults.join("; ").toStdString();
        for (const QString& font : scan.fontNames)
            EXPECT_TRUE(liberationTwins.count(font))
                << "font without a Liberation twin: " << font.toStdString();
        // A sample declares a picture exactly when the scan collected picture data.
        EXPECT_EQ(!scan.pngHex.isEmpty(), s.picture);
    }
}

// Each case needs only its fault among those reported; other faults may appear too, since the
// joined text is searched for a substring.
TEST(SampleDocuments, ScannerCatchesBrokenDocuments) {
    const struct {
        const char* text;
        const char* fault;
    } cases[] = {
        {"{\\rtf1 text", "never closed"},
        {"{\\rtf1{\\fonttbl{\\f0 Arial;}} a}}", "follows the closing brace"},
        {"{\\rtf1{\\fonttbl{\\f0 Arial;}} a} b", "follows the closing brace"},
        {"{\\rtf0{\\fonttbl{\\f0 Arial;}} a}", "does not start"},
        {"{\\rtf1{\\fonttbl{\\f0 Arial;}} caf\xc3\xa9}", "not 7-bit"},
        {"{\\rtf1 a}", "no font table"},
        {"{\\rtf1{\\fonttbl{\\f0 Arial;}}{\\pict\\pngblip\\picw1\\pich1 89zz}}", "not hexadecimal"},
        {"{\\rtf1{\\fonttbl{\\f0 Arial;}}{\\pict\\jpegblip\\picw1\\pich1 ffd8}}",
         "not stored as PNG"},
    };
    for (const auto& c : cases) {
        const RtfScan scan = ScanRtf(c.text);
        EXPECT_TRUE(scan.faults.join("; ").contains(c.fault))
            << c.text << " gave: " << scan.faults.join("; ").toStdString();
    }
    // Escaped braces and backslashes are text, not groups.
    EXPECT_TRUE(ScanRtf("{\\rtf1{\\fonttbl{\\f0 Arial;}} \\{ \\} \\\\}").faults.isEmpty());
}

TEST(SampleDocuments, PictureIsAPngOfTheDeclaredSize) {
    for (const auto& s : Samples()) {
        if (!s.picture) continue;
        SCOPED_TRACE(s.name);
        const RtfScan scan = ScanRtf(ReadAll(ShippedSamples() + "/" + s.name));
        // An odd count would leave half a byte for fromHex.
        ASSERT_EQ(scan.pngHex.size() % 2, 0);
        const QImage image = QImage::fromData(QByteArray::fromHex(scan.pngHex), "PNG");
        ASSERT_FALSE(image.isNull());
        EXPECT_EQ(image.width(), scan.picw);
        EXPECT_EQ(image.height(), scan.pich);
        // A drawing, not a blank box: it uses many colours.
        std::set<QRgb> colours;
        // Samples every seventh pixel in both directions, so a 70 by 70 image gives 100 samples,
        // of which more than 20 must differ.
        for (int y = 0; y < image.height(); y += 7)
            for (int x = 0; x < image.width(); x += 7) colours.insert(image.pixel(x, y));
        EXPECT_GT(colours.size(), 20u);
    }
}

TEST(SampleDocuments, NonLatinTextHasMatchingSingleByteFallbacks) {
    for (const auto& s : Samples()) {
        SCOPED_TRACE(s.name);
        const RtfScan scan = ScanRtf(ReadAll(ShippedSamples() + "/" + s.name));
        bool greek = false, cyrillic = false;
        // A sample with no Greek or Cyrillic flag must contain no such code points at all, because
        // the flags are compared with the table after the loop.
        for (const auto& [code, fallback] : scan.unicodeWithFallback) {
            greek |= code >= 0x370 && code <= 0x3ff;
            cyrillic |= code >= 0x400 && code <= 0x4ff;
            // A reader without Unicode support shows the fallback byte in the font's code page.
            ASSERT_EQ(fallback.size(), 1) << "\\u" << code << " has no \\'xx fallback";
            QString shown;
            for (const char* codec : {"windows-1252", "windows-1253", "windows-1251"}) {
                QStringDecoder decode(codec);
                ASSERT_TRUE(decode.isValid()) << codec;
                const QString ch = decode(fallback);
                if (ch.size() == 1 && ch[0].unicode() == code) shown = ch;
            }
            EXPECT_FALSE(shown.isEmpty()) << "fallback of \\u" << code << " shows another letter";
        }
        EXPECT_EQ(greek, s.greek);
        EXPECT_EQ(cyrillic, s.cyrillic);
    }
}

// Page sizes of a PDF in page order, as LibreOffice writes them (one uncompressed object per page).
QList<QSizeF> PdfPageSizes(const QByteArray& pdf) {
    QList<QSizeF> sizes;
    // The lookahead keeps "/Type /Pages", the page tree node, from counting as a page.
    static const QRegularExpression page(R"(/Type\s*/Page(?![a-zA-Z]))");
    static const QRegularExpression box(
        R"(/MediaBox\s*\[\s*([-\d.]+)\s+([-\d.]+)\s+([-\d.]+)\s+([-\d.]+)\s*\])");
    static const QRegularExpression rotate(R"(/Rotate\s+(\d+))");
    // Latin-1 maps every byte to one character, so binary streams between objects do not break the
    // text search.
    for (const QString& object : QString::fromLatin1(pdf).split("endobj")) {
        if (!page.match(object).hasMatch()) continue;
        const auto m = box.match(object);
        if (!m.hasMatch()) {
            sizes << QSizeF();  // inherited size: compared against A4 below and fails clearly
            continue;
        }
        // The box is lower-left then upper-right corner, so [0 0 842 595] gives 842 by 595.
        QSizeF size(m.captured(3).toDouble() - m.captured(1).toDouble(),
                    m.captured(4).toDouble() - m.captured(2).toDouble());
        const auto r = rotate.match(object);
        // A 90 or 270 degree rotation swaps the sides as shown; 0 and 180 leave them.
        if (r.hasMatch() && r.captured(1).toInt() % 180 == 90) size.transpose();
        sizes << size;
    }
    return sizes;
}

TEST(SampleDocuments, LibreOfficeLaysOutEachSampleAsIntended) {
    const QString soffice = QStandardPaths::findExecutable("soffice");
    // Only a LibreOffice found on the search path is used; without it the test is skipped, not
    // failed.
    if (soffice.isEmpty()) GTEST_SKIP() << "LibreOffice (soffice) is not installed";
    QTemporaryDir work;
    ASSERT_TRUE(work.isValid());
    // A profile inside the temporary folder keeps the run from depending on or changing any
    // existing LibreOffice profile.
    QStringList args = {"-env:UserInstallation=file://" + work.path() + "/profile",
                        "--headless",
                        "--invisible",
                        "--nologo",
                        "--norestore",
                        "--nolockcheck",
                        "--convert-to",
                        "pdf",
                        "--outdir",
                        work.path() + "/out"};
    // All samples are converted by one LibreOffice run, so one start-up serves every document.
    for (const auto& s : Samples()) args << ShippedSamples() + "/" + s.name;
    QProcess office;
    // Standard output and error are merged so a single log can be shown when a PDF is missing.
    office.setProcessChannelMode(QProcess::MergedChannels);
    office.start(soffice, args);
    ASSERT_TRUE(office.waitForStarted(30000));
    // Thirty seconds to start, then 300000 ms, the five minutes named in the message; after a kill
    // the wait reaps the process.
    if (!office.waitForFinished(300000)) {
        office.kill();
        office.waitForFinished();
        FAIL() << "LibreOffice did not finish converting the samples within five minutes";
    }
    const QString log = QString::fromLocal8Bit(office.readAll());
    for (const auto& s : Samples()) {
        SCOPED_TRACE(s.name);
        // The PDF takes the document's name with .rtf replaced, so "Quarterly Report.rtf" becomes
        // "Quarterly Report.pdf".
        const QString pdf = work.path() + "/out/" + QString(s.name).replace(".rtf", ".pdf");
        const QByteArray bytes = ReadAll(pdf);
        ASSERT_FALSE(bytes.isEmpty()) << "no PDF written; LibreOffice said: " << log.toStdString();
        const QList<QSizeF> sizes = PdfPageSizes(bytes);
        // Asserted so that landscape[i] below stays within the table's per-page list.
        ASSERT_EQ(sizes.size(), s.pages);
        for (int i = 0; i < sizes.size(); ++i) {
            // A4 either way round, in points.
            const QSizeF portrait =
                sizes[i].width() < sizes[i].height() ? sizes[i] : sizes[i].transposed();
            EXPECT_NEAR(portrait.width(), 595.3, 1.0) << "page " << i + 1;
            EXPECT_NEAR(portrait.height(), 841.9, 1.0) << "page " << i + 1;
            // A page counts as landscape only when wider than tall; a square page would count as
            // portrait.
            EXPECT_EQ(sizes[i].width() > sizes[i].height(), s.landscape[i]) << "page " << i + 1;
        }
    }
}

TEST(PointerFiles, LoadWithQtsImageReader) {
    const struct {
        const char* name;
        int kind;  // 1 icon, 2 cursor, as the file header says
    } files[] = {{"HAND-M.CUR", 2}, {"drag.ico", 1}};
    for (const auto& f : files) {
        SCOPED_TRACE(f.name);
        const QString path = BinFolder() + "/" + f.name;
        const QByteArray bytes = ReadAll(path);
        // Guarantees that bytes 2, 10 and 12 read below exist.
        ASSERT_GE(bytes.size(), 22);
        EXPECT_EQ(bytes[2], f.kind);
        QImageReader reader(path);
        EXPECT_TRUE(reader.canRead()) << reader.errorString().toStdString();
        const QImage image = reader.read();
        ASSERT_FALSE(image.isNull()) << reader.errorString().toStdString();
        EXPECT_EQ(image.size(), QSize(32, 32));
        ASSERT_TRUE(image.hasAlphaChannel());
        int clear = 0, solid = 0;
        for (int y = 0; y < 32; ++y)
            for (int x = 0; x < 32; ++x) (qAlpha(image.pixel(x, y)) == 0 ? clear : solid)++;
        EXPECT_GT(clear, 200);
        EXPECT_GT(solid, 100);
        if (f.kind == 2) {
            // The hot spot (stored in the cursor's directory entry) sits on the drawn fingertip.
            const int hx = static_cast<unsigned char>(bytes[10]);
            const int hy = static_cast<unsigned char>(bytes[12]);
            // Both coordinates are checked before pixel() so an out-of-range hot spot fails
            // instead of reading outside the image.
            ASSERT_LT(hx, 32);
            ASSERT_LT(hy, 32);
            EXPECT_EQ(qAlpha(image.pixel(hx, hy)), 255);
        }
    }
}

}  // namespace
