// A production's parts without the office: the load-file lines, the numbering in the batch's
// order whatever order documents finish in, the state that lets a later run continue, and the
// stamp and placeholder PDFs.
#include <gtest/gtest.h>
#include <tiffio.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <atomic>
#include <thread>

#include "batch/production/LoadFiles.h"
#include "batch/production/Production.h"
#include "batch/production/Stamp.h"
#include "diag/Failure.h"
#include "support/TempDir.h"

// The declaration is written here with C linkage. The test uses it to read back how many pages a
// PDF file has, and `message` receives the reason for a failure.
extern "C" int vellumate_pdf_page_count(const char* path, char* message, size_t size);

namespace vellumate::production {
namespace {

using testing::TempDir;

// One page is built for each number, all in IMAGES/0001 and named number.extension. The text path
// comes from the first number, and the MD5 is a fixed 32-character hex value.
ProducedDocument Document(const QStringList& numbers, const QString& extension = "tif") {
    ProducedDocument document;
    for (const QString& number : numbers) {
        document.pages << ProducedPage{number, QStringLiteral("IMAGES/0001"),
                                       number + QLatin1Char('.') + extension};
    }
    document.fileName = QStringLiteral("letter.rtf");
    document.filePath = QStringLiteral("in/letter.rtf");
    document.textPath = QStringLiteral("TEXT/0001/") + numbers.first() + QStringLiteral(".txt");
    document.md5 = QStringLiteral("0123456789abcdef0123456789abcdef");
    return document;
}

// Opticon fields are number, volume, backslash path, Y on a document's first page, two blanks, and
// the page count on the first page only. IPRO lines are IM, number, D on the first page, 0, then
// @volume;folder;file;image type, then 0.
TEST(LoadFiles, OpticonAndIproLinesMarkTheDocumentBreakWithWindowsPaths) {
    struct Case {
        QStringList numbers;
        QString extension;
        QByteArray opt;
        QByteArray lfp;
    };
    const Case cases[] = {
        {{"ABC000001"},
         "tif",
         "ABC000001,VOL1,IMAGES\\0001\\ABC000001.tif,Y,,,1\r\n",
         "IM,ABC000001,D,0,@VOL1;IMAGES\\0001;ABC000001.tif;2,0\r\n"},
        {{"ABC000002", "ABC000003", "ABC000004"},
         "tif",
         "ABC000002,VOL1,IMAGES\\0001\\ABC000002.tif,Y,,,3\r\n"
         "ABC000003,VOL1,IMAGES\\0001\\ABC000003.tif,,,,\r\n"
         "ABC000004,VOL1,IMAGES\\0001\\ABC000004.tif,,,,\r\n",
         "IM,ABC000002,D,0,@VOL1;IMAGES\\0001;ABC000002.tif;2,0\r\n"
         "IM,ABC000003,,0,@VOL1;IMAGES\\0001;ABC000003.tif;2,0\r\n"
         "IM,ABC000004,,0,@VOL1;IMAGES\\0001;ABC000004.tif;2,0\r\n"},
        // A colour page is a JPEG: IPRO's image type 4.
        {{"X01"},
         "jpg",
         "X01,VOL1,IMAGES\\0001\\X01.jpg,Y,,,1\r\n",
         "IM,X01,D,0,@VOL1;IMAGES\\0001;X01.jpg;4,0\r\n"},
    };
    for (const Case& c : cases) {
        const ProducedDocument document = Document(c.numbers, c.extension);
        EXPECT_EQ(OpticonLines("VOL1", document), c.opt) << c.numbers.first().toStdString();
        EXPECT_EQ(IproLines("VOL1", document), c.lfp) << c.numbers.first().toStdString();
    }
}

TEST(LoadFiles, ConcordanceFieldsAreQuotedSeparatedAndTheirLineEndsReplaced) {
    // s is the field separator, q is the field quote, and n is what line ends inside a value
    // become.
    const QString s(QChar(0x14)), q(QChar(0xFE)), n(QChar(0xAE));
    struct Case {
        QString value;
        QString written;
    };
    // Each CRLF, LF or lone CR becomes a single n. Quote and separator characters inside a value
    // become spaces. Ordinary quotes, commas and non-ASCII letters pass through unchanged, and an
    // empty value stays empty.
    const Case cases[] = {
        {"plain", "plain"},
        {"two\nlines", "two" + n + "lines"},
        {"dos\r\nlines\rold mac", "dos" + n + "lines" + n + "old mac"},
        {"a" + q + "quote", "a quote"},
        {"a" + s + "separator", "a separator"},
        {QString::fromUtf8("Grüße \"quoted\", comma"),
         QString::fromUtf8("Grüße \"quoted\", comma")},
        {"", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ConcordanceValue(c.value), c.written) << c.value.toStdString();

    // The header starts with the UTF-8 BOM and names the seven fields in order, each quoted,
    // separated and ended with CRLF.
    const QByteArray header = ConcordanceHeader();
    ASSERT_TRUE(header.startsWith("\xEF\xBB\xBF"));
    EXPECT_EQ(QString::fromUtf8(header.mid(3)), q + "BEGBATES" + q + s + q + "ENDBATES" + q + s +
                                                    q + "PGCOUNT" + q + s + q + "FILENAME" + q + s +
                                                    q + "FILEPATH" + q + s + q + "TEXTPATH" + q +
                                                    s + q + "MD5HASH" + q + "\r\n");

    // Here PGCOUNT is 2 from the two pages. The line end in the file path is replaced, and the
    // text path's slashes become backslashes.
    ProducedDocument document = Document({"ABC000002", "ABC000003"});
    document.filePath = QStringLiteral("in/odd\nname.rtf");
    EXPECT_EQ(QString::fromUtf8(ConcordanceLine(document)),
              q + "ABC000002" + q + s + q + "ABC000003" + q + s + q + "2" + q + s + q +
                  "letter.rtf" + q + s + q + "in/odd" + n + "name.rtf" + q + s + q +
                  "TEXT\\0001\\ABC000002.txt" + q + s + q + "0123456789abcdef0123456789abcdef" + q +
                  "\r\n");
}

// The default digit count is six. Folders are counted from the start number: 998 and 999 are the
// first two and go in 0001, and 1000 starts 0002. The volume defaults to the first number.
TEST(Numbering, NumbersFoldersAndSettingsProblems) {
    ProductionSettings settings;
    settings.prefix = QStringLiteral("ABC");
    settings.start = 998;
    settings.perFolder = 2;
    EXPECT_EQ(settings.Number(998), "ABC000998");
    EXPECT_EQ(settings.Number(1000), "ABC001000");
    EXPECT_EQ(settings.Folder("IMAGES", 998), "IMAGES/0001");
    EXPECT_EQ(settings.Folder("IMAGES", 999), "IMAGES/0001");
    EXPECT_EQ(settings.Folder("IMAGES", 1000), "IMAGES/0002");
    EXPECT_EQ(settings.Volume(), "ABC000998");
    EXPECT_TRUE(settings.Problem().isEmpty()) << settings.Problem().toStdString();

    struct Case {
        void (*change)(ProductionSettings&);
        const char* says;
    };
    // Each case changes one setting from a valid base, and Problem must name the option at fault.
    // A start of 1000000 needs seven digits but only six are allowed.
    const Case cases[] = {
        {[](ProductionSettings& s) { s.prefix = "A/B"; }, "--production"},
        {[](ProductionSettings& s) { s.prefix = "..x"; }, "--production"},
        {[](ProductionSettings& s) { s.prefix = ""; }, "--production"},
        {[](ProductionSettings& s) { s.volume = "V 1"; }, "--volume"},
        {[](ProductionSettings& s) { s.digits = 0; }, "--digits"},
        {[](ProductionSettings& s) { s.start = 1000000; }, "--start"},
        {[](ProductionSettings& s) { s.perFolder = 0; }, "--per-folder"},
        {[](ProductionSettings& s) { s.stampPoints = 200; }, "--stamp-size"},
        {[](ProductionSettings& s) { s.stampPosition = "top"; }, "--stamp-position"},
        {[](ProductionSettings& s) { s.stampFont = "Comic"; }, "--stamp-font"},
    };
    for (const Case& c : cases) {
        // The base has a valid prefix, so the single change is the only thing wrong.
        ProductionSettings bad;
        bad.prefix = QStringLiteral("ABC");
        c.change(bad);
        EXPECT_TRUE(bad.Problem().contains(QLatin1String(c.says))) << c.says;
    }
}

TEST(Numbering, DocumentsAreNumberedInTheirOrderWhateverOrderTheyFinishIn) {
    // There are four documents, numbered from 10. Known(i, pages) gives document i's page count.
    // Document 2's first number is 10 + 2 + 3 = 15, once documents 0 and 1 are known.
    Sequencer sequencer(4, 10);
    std::atomic<bool> stop{false};
    qint64 first = 0;
    std::atomic<qint64> third{-1};
    // This thread blocks in WaitFirst(2) until document 0's count arrives, even though document
    // 2's own count is already known.
    std::thread waiter([&] {
        qint64 got = 0;
        if (sequencer.WaitFirst(2, stop, &got)) third = got;
    });
    sequencer.Known(2, 5);
    sequencer.Known(1, 3);
    EXPECT_EQ(third.load(), -1);  // the first document's pages are not known yet
    sequencer.Known(0, 2);
    waiter.join();
    EXPECT_EQ(third.load(), 15);
    ASSERT_TRUE(sequencer.WaitFirst(0, stop, &first));
    EXPECT_EQ(first, 10);
    ASSERT_TRUE(sequencer.WaitFirst(1, stop, &first));
    EXPECT_EQ(first, 12);
    // The last is never known: a stop ends the wait.
    stop = true;
    // With stop set and document 3's count never given, WaitFirst returns false instead of a
    // number.
    EXPECT_FALSE(sequencer.WaitFirst(3, stop, &first));
}

// Unlike the end-to-end test's Read, a missing file reads as "<missing>". So comparing with an
// empty string proves that the file exists and is empty.
QByteArray Read(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

// This builds a finished record whose file path and MD5 are derived from the input name. It also
// carries the first number, the staged page files and an optional staged text file.
ProductionWriter::Finished Staged(const QString& input, qint64 first, const QStringList& pages,
                                  const QString& text = QString()) {
    ProductionWriter::Finished finished;
    finished.input = input;
    finished.filePath = "in/" + input;
    finished.md5 = "md5" + input;
    finished.first = first;
    finished.stagedPages = pages;
    finished.stagedText = text;
    return finished;
}

void Touch(const QString& path, const QByteArray& bytes = "image") {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(bytes);
}

// The start keeps its default of 1, as Next shows. Three digits and two pages per folder give
// P001–P002 in 0001 and P003 in 0002.
TEST(ProductionWriter, WritesInOrderAndALaterRunContinuesWhereTheStateSays) {
    TempDir dir;
    ProductionSettings settings;
    settings.prefix = QStringLiteral("P");
    settings.digits = 3;
    settings.perFolder = 2;
    const QString out = dir.path() + "/prod";
    {
        // The third argument is false here, so this is a new production that must not continue an
        // existing one.
        ProductionWriter writer(out, settings, false);
        EXPECT_EQ(writer.Next(), 1);
        // The second document finishes first: nothing of it is written until the first is.
        const QString second = writer.StagingFolder(1);
        Touch(second + "/page-1.tif");
        writer.Finish(1, Staged("b.rtf", 3, {second + "/page-1.tif"}));
        // Written counts documents written. It stays at 0 here, because document 1 waits for
        // document 0.
        EXPECT_EQ(writer.Written(), 0);
        EXPECT_FALSE(QFileInfo::exists(out + "/IMAGES/0002/P003.tif"));
        const QString first = writer.StagingFolder(0);
        Touch(first + "/page-1.tif");
        Touch(first + "/page-2.jpg");
        Touch(first + "/text.txt", "words");
        writer.Finish(0, Staged("a.rtf", 1, {first + "/page-1.tif", first + "/page-2.jpg"},
                                first + "/text.txt"));
        // Finishing document 0 writes it and then the waiting document 1, so both count.
        EXPECT_EQ(writer.Written(), 2);
        // Three pages have been used, so the next free number is 4.
        EXPECT_EQ(writer.Next(), 4);
    }
    EXPECT_TRUE(QFileInfo::exists(out + "/IMAGES/0001/P001.tif"));
    EXPECT_TRUE(QFileInfo::exists(out + "/IMAGES/0001/P002.jpg"));
    EXPECT_TRUE(QFileInfo::exists(out + "/IMAGES/0002/P003.tif"));
    EXPECT_EQ(Read(out + "/TEXT/0001/P001.txt"), "words");
    // b had no staged text, yet an empty text file is still written for it.
    EXPECT_EQ(Read(out + "/TEXT/0002/P003.txt"), "");
    // The volume defaults to the first number, P001.
    EXPECT_EQ(Read(out + "/DATA/P001.opt"),
              "P001,P001,IMAGES\\0001\\P001.tif,Y,,,2\r\n"
              "P002,P001,IMAGES\\0001\\P002.jpg,,,,\r\n"
              "P003,P001,IMAGES\\0002\\P003.tif,Y,,,1\r\n");

    // Without --skip-existing a second production over the first is refused.
    EXPECT_THROW(ProductionWriter(out, settings, false), Failure);
    // Other numbering options cannot continue it.
    ProductionSettings other = settings;
    other.digits = 4;
    other.volume = QStringLiteral("P001");
    // Setting the volume to P001 matches the earlier default, so only the changed digit count
    // differs.
    EXPECT_THROW(ProductionWriter(out, other, true), Failure);

    // A run that ended between a document's lines and its state: the lines are cut off.
    const QByteArray optBefore = Read(out + "/DATA/P001.opt");
    {
        QFile opt(out + "/DATA/P001.opt");
        ASSERT_TRUE(opt.open(QIODevice::Append));
        // This appends a line as if a run had written P004's line but not its state.
        opt.write("P004,P001,IMAGES\\0002\\P004.tif,Y,,,1\r\n");
    }
    ProductionWriter again(out, settings, true);
    // Reopening with skip-existing cuts the load file back to what the state records.
    EXPECT_EQ(Read(out + "/DATA/P001.opt"), optBefore);
    EXPECT_EQ(again.Next(), 4);
    EXPECT_TRUE(again.Done("a.rtf"));
    EXPECT_TRUE(again.Done("b.rtf"));
    EXPECT_FALSE(again.Done("c.rtf"));
    const QString staged = again.StagingFolder(0);
    Touch(staged + "/page-1.tif");
    // c takes P004, which is the second number in folder 0002 with two per folder.
    again.Finish(0, Staged("c.rtf", 4, {staged + "/page-1.tif"}));
    EXPECT_TRUE(
        Read(out + "/DATA/P001.opt").endsWith("P004,P001,IMAGES\\0002\\P004.tif,Y,,,1\r\n"));
    const QByteArray dat = Read(out + "/DATA/P001.dat");
    EXPECT_TRUE(dat.startsWith("\xEF\xBB\xBF"));
    // The DAT file holds the header once and one line each for a, b and c.
    EXPECT_EQ(dat.count("\r\n"), 4);  // the header once, three documents

    // A load file cut short since (by hand, or a copy that stopped) is not padded out.
    ASSERT_TRUE(QFile::resize(out + "/DATA/P001.lfp", 10));
    EXPECT_THROW(ProductionWriter(out, settings, true), Failure);
    EXPECT_EQ(QFileInfo(out + "/DATA/P001.lfp").size(), 10);
}

// Failed documents: a placeholder page each, numbered in turn (one that failed after it was given
// two numbers fills both), black-and-white Group 4 whatever the colour setting.
TEST(ProductionWriter, FailedDocumentsGetStampedPlaceholderPagesInTheirTurn) {
    TempDir dir;
    ProductionSettings settings;
    settings.prefix = QStringLiteral("F");
    // Colour pages are set to JPEG, yet the placeholders below still come out as TIFFs.
    settings.colourJpeg = true;
    const QString out = dir.path() + "/prod";
    ProductionWriter writer(out, settings, false);
    nc_options options = nc_default_options();
    // At 100 dpi an 11-inch letter page is 1100 pixels tall, which the height check relies on.
    options.dpi = 100;
    writer.SetImageOptions(options);
    ProductionWriter::Finished twice;
    twice.input = "two.rtf";
    twice.placeholder = "rendering its pages took too long";
    twice.placeholderPages = 2;
    ProductionWriter::Finished once = twice;
    once.input = "one.rtf";
    once.placeholder = "is not an RTF document";
    once.placeholderPages = 1;
    // The two-page failure finishes first as index 1, and the one-page failure follows as index 0.
    // Written counts both documents.
    writer.Finish(1, twice);
    writer.Finish(0, once);
    EXPECT_EQ(writer.Written(), 2);
    // one.rtf takes F000001. two.rtf takes F000002 and F000003, with one placeholder page for each
    // number.
    EXPECT_EQ(Read(out + "/DATA/F000001.opt"),
              "F000001,F000001,IMAGES\\0001\\F000001.tif,Y,,,1\r\n"
              "F000002,F000001,IMAGES\\0001\\F000002.tif,Y,,,2\r\n"
              "F000003,F000001,IMAGES\\0001\\F000003.tif,,,,\r\n");
    for (const char* name : {"F000001", "F000002", "F000003"}) {
        const QString image = out + "/IMAGES/0001/" + name + ".tif";
        TIFF* tiff = TIFFOpen(QFile::encodeName(image).constData(), "r");
        ASSERT_NE(tiff, nullptr) << name;
        uint16_t compression = 0;
        uint32_t height = 0;
        TIFFGetFieldDefaulted(tiff, TIFFTAG_COMPRESSION, &compression);
        TIFFGetField(tiff, TIFFTAG_IMAGELENGTH, &height);
        EXPECT_EQ(compression, COMPRESSION_CCITTFAX4) << name;
        // A letter page at 100 dpi and the stamp's band below it.
        EXPECT_EQ(height, 1100u + 33u) << name;
        TIFFClose(tiff);
    }
    // A placeholder gets an empty text file.
    EXPECT_EQ(Read(out + "/TEXT/0001/F000002.txt"), "");
}

TEST(ProductionState, DamagedOrDiscontinuousStatesAreRefused) {
    // Numbers start at 5: a takes 5–6 and b takes 7, so next must be 7 + 1 = 8. The state survives
    // a round trip through JSON.
    ProductionState state;
    state.prefix = "P";
    state.start = 5;
    state.digits = 3;
    state.perFolder = 10;
    state.next = 8;
    state.done = {{"a", 5, 2}, {"b", 7, 1}};
    QString why;
    const auto back = ProductionState::FromJson(state.ToJson(), &why);
    ASSERT_TRUE(back) << why.toStdString();
    EXPECT_EQ(back->next, 8);
    EXPECT_EQ(back->done.size(), 2);

    ProductionState gap = state;
    // Moving b to 8 leaves 7 unused. The state is refused even though next is moved to match.
    gap.done[1].first = 8;
    gap.next = 9;
    EXPECT_FALSE(ProductionState::FromJson(gap.ToJson(), &why));
    ProductionState wrongNext = state;
    // A next of 9 does not follow b's single page at 7, so the state is refused.
    wrongNext.next = 9;
    EXPECT_FALSE(ProductionState::FromJson(wrongNext.ToJson(), &why));
    // Truncated JSON is refused as well.
    EXPECT_FALSE(ProductionState::FromJson("{", &why));
}

TEST(Stamp, StampedAndPlaceholderPdfsHaveTheirPagesAndTheBand) {
    // The PDF buffers are allocated by the callee and released here with free. A zero return means
    // success, and `message` receives the reason for any failure.
    unsigned char* placeholder = nullptr;
    size_t size = 0;
    char message[256] = "";
    // A reason with a word longer than the line buffers is wrapped, not overrun.
    const std::string endless = "Document could not be imaged: " + std::string(10000, 'x');
    ASSERT_EQ(vm_placeholder_pdf(endless.c_str(), &placeholder, &size, message, sizeof message), 0)
        << message;
    free(placeholder);
    ASSERT_EQ(vm_placeholder_pdf("Document could not be imaged: a (very) odd \\ reason with a "
                                 "longwordthatgoesonandonandonandonandonandonandonandonandonandon "
                                 "and more words to wrap over lines",
                                 &placeholder, &size, message, sizeof message),
              0)
        << message;
    const char* numbers[] = {"ABC000007"};
    // The stamp goes on the right at size 10 in Helvetica.
    const vm_stamp_style style{VM_STAMP_RIGHT, 10, "Helvetica"};
    unsigned char* stamped = nullptr;
    size_t stampedSize = 0;
    // A null path means the PDF is taken from the memory buffer. There is one number for the
    // placeholder's single page.
    ASSERT_EQ(vm_stamp_pdf(nullptr, placeholder, size, numbers, 1, &style, &stamped, &stampedSize,
                           message, sizeof message),
              0)
        << message;
    const QByteArray pdf(reinterpret_cast<const char*>(stamped),
                         static_cast<qsizetype>(stampedSize));
    free(placeholder);
    free(stamped);
    // The stamp text shows up as a literal string in the content stream. The font name is accepted
    // with or without a space after /BaseFont.
    EXPECT_TRUE(pdf.contains("(ABC000007) Tj"));
    EXPECT_TRUE(pdf.contains("/BaseFont /Helvetica") || pdf.contains("/BaseFont/Helvetica"));
    TempDir dir;
    const QString path = dir.path() + "/stamped.pdf";
    Touch(path, pdf);
    EXPECT_EQ(
        vellumate_pdf_page_count(QFile::encodeName(path).constData(), message, sizeof message), 1);
    // A page count other than the numbers given is refused.
    const char* two[] = {"A1", "A2"};
    // This time the PDF is read from the file path, which holds one page, while two numbers are
    // given, so -1 is returned.
    EXPECT_EQ(vm_stamp_pdf(QFile::encodeName(path).constData(), nullptr, 0, two, 2, &style,
                           &stamped, &stampedSize, message, sizeof message),
              -1);
    // The message must say that the file has 1 pages.
    EXPECT_NE(QString::fromUtf8(message).indexOf("1 pages"), -1) << message;
}

}  // namespace
}  // namespace vellumate::production
