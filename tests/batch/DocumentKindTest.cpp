// What a document claims to be against what its bytes are: the checks made before an office sees
// it, on small packages, compound files and texts made here, and the office's choice of import
// filter against the claimed kind.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <QFile>
#include <QRandomGenerator>
#include <vector>

#include "batch/DocumentKind.h"
#include "support/TempDir.h"

namespace vellumate::batch {
namespace {

using testing::TempDir;

// Appends v as two bytes, low byte first, so Put16(b, 0x1234) adds 0x34 then 0x12, the
// little-endian order the zip and compound file layouts below are built in.
void Put16(QByteArray& b, quint16 v) {
    b += char(v & 0xff);
    b += char(v >> 8);
}

// Little-endian as well, low half first: Put32(b, 0x04034b50) appends 50 4b 03 04.
void Put32(QByteArray& b, quint32 v) {
    Put16(b, quint16(v & 0xffff));
    Put16(b, quint16(v >> 16));
}

// Compresses data as a bare deflate stream, the form a zip entry stores, with no zlib header or
// trailer around it.
QByteArray RawDeflate(const QByteArray& data) {
    z_stream stream{};
    // Negative window bits select raw deflate; with positive bits zlib would add a header and
    // checksum that a zip reader would take for data.
    deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    // deflateBound gives the largest output this input can need, so the single Z_FINISH call below
    // has room to write the whole stream at once.
    QByteArray out(int(deflateBound(&stream, uLong(data.size()))), '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.constData()));
    stream.avail_in = uInt(data.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = uInt(out.size());
    deflate(&stream, Z_FINISH);
    // The buffer was sized for the worst case; total_out is what was actually written.
    out.truncate(int(stream.total_out));
    deflateEnd(&stream);
    return out;
}

// One entry of a zip; deflated is true by default, and Odt turns it off for its mimetype entry so
// that part is stored as plain bytes.
struct Part {
    QString name;
    QByteArray data;
    bool deflated = true;
};

// A zip archive as packages are written: local headers, the central directory, its end record.
QByteArray Zip(const std::vector<Part>& parts) {
    // zip collects the local entries in order and directory the matching central entries, which
    // are appended only after every local entry is written.
    QByteArray zip, directory;
    for (const Part& part : parts) {
        const QByteArray name = part.name.toUtf8();
        const QByteArray stored = part.deflated ? RawDeflate(part.data) : part.data;
        // The CRC is taken over the original bytes, not the stored ones, so it matches what a
        // reader gets after inflating.
        const quint32 crc =
            crc32(0, reinterpret_cast<const Bytef*>(part.data.constData()), uInt(part.data.size()));
        // Where this local entry starts; the central entry records it so a reader can find the
        // entry from the directory.
        const quint32 offset = quint32(zip.size());
        Put32(zip, 0x04034b50);
        Put16(zip, 20);
        Put16(zip, 0);
        // Method 8 when the data went through RawDeflate, 0 when it is stored as it is; the same
        // value is repeated in the central entry.
        Put16(zip, part.deflated ? 8 : 0);
        Put32(zip, 0);
        Put32(zip, crc);
        Put32(zip, quint32(stored.size()));
        Put32(zip, quint32(part.data.size()));
        Put16(zip, quint16(name.size()));
        Put16(zip, 0);
        zip += name + stored;
        // The central entry repeats the local fields and adds a second version, empty comment,
        // disk number and attributes, then the local offset.
        Put32(directory, 0x02014b50);
        Put16(directory, 20);
        Put16(directory, 20);
        Put16(directory, 0);
        Put16(directory, part.deflated ? 8 : 0);
        Put32(directory, 0);
        Put32(directory, crc);
        Put32(directory, quint32(stored.size()));
        Put32(directory, quint32(part.data.size()));
        Put16(directory, quint16(name.size()));
        Put16(directory, 0);
        Put16(directory, 0);
        Put16(directory, 0);
        Put16(directory, 0);
        Put32(directory, 0);
        Put32(directory, offset);
        directory += name;
    }
    // The directory starts right after the last local entry; the end record points back to it.
    const quint32 directoryOffset = quint32(zip.size());
    zip += directory;
    // End record of 4 + 2 + 2 + 2 + 2 + 4 + 4 + 2 = 22 bytes with the entry count given twice and
    // no comment, so cutting 22 bytes from the end removes exactly this record, as the
    // no-end-record case does.
    Put32(zip, 0x06054b50);
    Put16(zip, 0);
    Put16(zip, 0);
    Put16(zip, quint16(parts.size()));
    Put16(zip, quint16(parts.size()));
    Put32(zip, quint32(directory.size()));
    Put32(zip, directoryOffset);
    Put16(zip, 0);
    return zip;
}

// Declares the main document part's type; the slides case swaps it for a presentation part to show
// that a package with the wrong main part is refused.
const QByteArray kContentTypes =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
    "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
    "<Default Extension=\"rels\" "
    "ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
    "<Default Extension=\"xml\" ContentType=\"application/xml\"/>"
    "<Override PartName=\"/word/document.xml\" "
    "ContentType=\"application/"
    "vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml\"/></Types>";

// Package relationships naming target as the office document, so the checker can follow them to
// the main part.
QByteArray Rels(const QString& target) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Relationships "
           "xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
           "<Relationship Id=\"rId1\" "
           "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/"
           "officeDocument\" Target=\"" +
           target.toUtf8() + "\"/></Relationships>";
}

const QByteArray kDocumentXml =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?><w:document "
    "xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\"><w:body><w:p><w:r>"
    "<w:t>Hello</w:t></w:r></w:p></w:body></w:document>";

// Word's order of parts; Google Docs writes the same parts in another order with an absolute
// target.
QByteArray WordDocx() {
    return Zip({{"[Content_Types].xml", kContentTypes},
                {"_rels/.rels", Rels("word/document.xml")},
                {"word/document.xml", kDocumentXml}});
}

// Same three parts as WordDocx in reverse order and with an absolute target; both are expected to
// pass, so neither part order nor a leading slash may matter.
QByteArray GoogleDocsDocx() {
    return Zip({{"word/document.xml", kDocumentXml},
                {"_rels/.rels", Rels("/word/document.xml")},
                {"[Content_Types].xml", kContentTypes}});
}

// withContent and withMimetype drop the content part or the mimetype entry; the test expects the
// first to be refused and the second still accepted.
QByteArray Odt(const QByteArray& mimetype, bool withContent = true, bool withMimetype = true) {
    std::vector<Part> parts;
    // The mimetype entry goes first and is stored without compression.
    if (withMimetype) parts.push_back({"mimetype", mimetype, false});
    if (withContent) {
        parts.push_back({"content.xml", "<?xml version=\"1.0\"?><office:document-content/>"});
    }
    // The manifest always lists the given media type for the root, so the sheet case claims a
    // spreadsheet both here and in the mimetype entry.
    parts.push_back({"META-INF/manifest.xml",
                     "<?xml version=\"1.0\" encoding=\"UTF-8\"?><manifest:manifest "
                     "xmlns:manifest=\"urn:oasis:names:tc:opendocument:xmlns:manifest:1.0\">"
                     "<manifest:file-entry manifest:full-path=\"/\" manifest:media-type=\"" +
                         mimetype + "\"/></manifest:manifest>"});
    return Zip(parts);
}

// A compound file of 512-byte sectors: its allocation table, then one directory sector with the
// root and one stream entry of the given name.
QByteArray CompoundFile(const QString& stream) {
    // Three 512-byte sectors: the header, the allocation table, the directory, 1536 bytes in all,
    // so truncated.doc's 700 bytes end inside the table and leave no directory.
    QByteArray header;
    header += QByteArray("\xd0\xcf\x11\xe0\xa1\xb1\x1a\xe1", 8);
    header += QByteArray(16, '\0');
    Put16(header, 0x3e);
    Put16(header, 3);
    Put16(header, 0xfffe);
    Put16(header, 9);
    Put16(header, 6);
    header += QByteArray(6, '\0');
    Put32(header, 0);           // directory sectors (version 3: 0)
    Put32(header, 1);           // allocation table sectors
    Put32(header, 1);           // first directory sector
    Put32(header, 0);           // transaction
    Put32(header, 4096);        // mini stream cut-off
    Put32(header, 0xfffffffe);  // mini table
    Put32(header, 0);
    Put32(header, 0xfffffffe);  // table-of-tables chain
    Put32(header, 0);
    Put32(header, 0);  // the allocation table is sector 0
    while (header.size() < 512) Put32(header, 0xffffffff);
    // Only the entries for sector 0 (the table itself) and sector 1 (the directory) are set; the
    // rest of the table is filled with 0xffffffff.
    QByteArray table;
    Put32(table, 0xfffffffd);
    Put32(table, 0xfffffffe);
    while (table.size() < 512) Put32(table, 0xffffffff);
    // A 128-byte directory entry: the name in UTF-16 units with a terminating zero, padded to 64
    // bytes, then the name's length in bytes including the terminator, e.g. 26 for "WordDocument",
    // then the type byte.
    const auto entry = [](const QString& name, char type) {
        QByteArray e;
        for (QChar c : name) Put16(e, c.unicode());
        Put16(e, 0);
        e += QByteArray(64 - e.size(), '\0');
        Put16(e, quint16((name.size() + 1) * 2));
        e += type;
        e += QByteArray(128 - e.size(), '\0');
        return e;
    };
    // Two entries take 256 bytes; the rest of the sector is zero.
    QByteArray directory = entry("Root Entry", 5) + entry(stream, 2);
    directory += QByteArray(512 - directory.size(), '\0');
    return header + table + directory;
}

// A fixed seed gives the same bytes on every run, so a junk case that passes or fails does so each
// time.
QByteArray RandomBytes(int size, quint32 seed) {
    QRandomGenerator random(seed);
    QByteArray bytes(size, '\0');
    for (char& c : bytes) c = char(random.bounded(256));
    return bytes;
}

// Writes the bytes under name and hands CheckKind an open descriptor, their size and the kind read
// from the name's extension; the result is the reason CheckKind gives.
QString Check(const TempDir& dir, const QString& name, const QByteArray& bytes) {
    const QString path = dir.Write(name, bytes);
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY);
    const QString why = CheckKind(fd, bytes.size(), KindOfName(path));
    ::close(fd);
    return why;
}

// The utf16 text is the two-byte mark plus 11 UTF-16 units, 22 bytes without the terminator;
// controls puts a 0x02 at every 20th of 2000 bytes, 100 controls, and expects that share to be
// refused.
TEST(DocumentKind, EachKindIsCheckedForWhatItClaims) {
    const QByteArray word = WordDocx();
    const QByteArray flatOdt =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<office:document "
        "xmlns:office=\"urn:oasis:names:tc:opendocument:xmlns:office:1.0\" office:version=\"1.3\" "
        "office:mimetype=\"application/vnd.oasis.opendocument.text\"><office:body/>"
        "</office:document>";
    const QByteArray utf16 = QByteArray("\xff\xfe", 2) +
                             QByteArray(reinterpret_cast<const char*>(u"Grüße\r\nаб\r\n"), 22);
    QByteArray controls(2000, 'a');
    for (int i = 0; i < 100; ++i) controls[i * 20] = '\x02';
    // why is the full text the check must return, compared exactly; a .doc that is really RTF
    // passes, a compound file holding EncryptedPackage is reported as password protected even
    // under a .docx name, and a .wpd has no check so junk passes.
    const struct {
        const char* name;
        QByteArray bytes;
        const char* why;  // empty: it is what it claims
    } cases[] = {
        // Junk under every name is refused, naming the kind.
        {"random.docx", RandomBytes(3000, 1), "is not a DOCX document"},
        {"random.odt", RandomBytes(2500, 2), "is not an ODT document"},
        {"random.doc", RandomBytes(4000, 3), "is not a DOC document"},
        {"random.txt", RandomBytes(2048, 4), "is not a TXT document"},
        {"random.html", RandomBytes(3000, 5), "is not an HTML document"},
        {"random.rtf", RandomBytes(3000, 6), "is not an RTF document"},
        {"random.fodt", RandomBytes(3000, 7), "is not a flat ODT document"},
        // Packages: the main part must be there, of the right type.
        {"word.docx", word, ""},
        {"google.DOCX", GoogleDocsDocx(), ""},
        {"readme.docx", Zip({{"readme.md", "# Read me\n"}}), "is not a DOCX document"},
        {"no-main-part.docx",
         Zip({{"[Content_Types].xml", kContentTypes}, {"_rels/.rels", Rels("word/document.xml")}}),
         "is not a DOCX document"},
        {"slides.docx",
         Zip({{"[Content_Types].xml",
               "<Types><Override PartName=\"/ppt/presentation.xml\" ContentType=\"application/"
               "vnd.openxmlformats-officedocument.presentationml.presentation.main+xml\"/>"
               "</Types>"},
              {"_rels/.rels", Rels("ppt/presentation.xml")},
              {"ppt/presentation.xml", "<p:presentation/>"}}),
         "is not a DOCX document"},
        {"truncated.docx", word.left(word.size() / 2), "is not a DOCX document"},
        {"no-end-record.docx", word.left(word.size() - 22), "is not a DOCX document"},
        {"stored.docx",
         Zip({{"[Content_Types].xml", kContentTypes, false},
              {"_rels/.rels", Rels("word/document.xml"), false},
              {"word/document.xml", kDocumentXml, false}}),
         ""},
        {"odt.odt", Odt("application/vnd.oasis.opendocument.text"), ""},
        {"no-mimetype.odt", Odt("application/vnd.oasis.opendocument.text", true, false), ""},
        {"sheet.odt", Odt("application/vnd.oasis.opendocument.spreadsheet"),
         "is not an ODT document"},
        {"no-content.odt", Odt("application/vnd.oasis.opendocument.text", false),
         "is not an ODT document"},
        {"docx-as.odt", word, "is not an ODT document"},
        {"flat.fodt", flatOdt, ""},
        {"other.fodt", "<?xml version=\"1.0\"?><html/>", "is not a flat ODT document"},
        // Compound files: a Word stream, or nothing.
        {"word97.doc", CompoundFile("WordDocument"), ""},
        {"workbook.doc", CompoundFile("Workbook"), "is not a DOC document"},
        {"truncated.doc", CompoundFile("WordDocument").left(700), "is not a DOC document"},
        {"rtf-saved-as.doc", "{\\rtf1\\ansi Word wrote this.\\par}", ""},
        {"locked.docx", CompoundFile("EncryptedPackage"), "is protected by a password"},
        // Text: UTF-8, UTF-16 with its mark, a single-byte code page; no NUL, few controls.
        {"utf8.txt", "Grüße, мир.\nSecond line.\n", ""},
        {"utf16.txt", utf16, ""},
        {"utf16-no-mark.txt", QByteArray(reinterpret_cast<const char*>(u"Hello"), 10),
         "is not a TXT document"},
        {"latin1.txt", "Caf\xe9 cr\xe8me, na\xefve.\r\n\x0c", ""},
        {"nul.txt", QByteArray("text\0text", 9), "is not a TXT document"},
        {"controls.txt", controls, "is not a TXT document"},
        {"page.html", "<!DOCTYPE html><html><body><p>Hi</p></body></html>", ""},
        {"fragment.htm", "Hello <b>world</b>", ""},
        {"utf16.html",
         QByteArray("\xff\xfe", 2) + QByteArray(reinterpret_cast<const char*>(u"<p>Hi</p>"), 18),
         ""},
        {"plain.html", "Just words, no markup at all.", "is not an HTML document"},
        // Kinds without a check of their own are left to the office.
        {"random.wpd", RandomBytes(1000, 8), ""},
    };
    // One folder serves every case; the names are all different, so no case overwrites another.
    TempDir dir;
    for (const auto& c : cases) {
        EXPECT_EQ(Check(dir, c.name, c.bytes).toStdString(), std::string(c.why)) << c.name;
    }
}

// Each pair is one filter name the office may choose and the kind the file claims: an empty filter
// and the unknown kind fit whatever they are paired with, and Rich Text Format fits both DOC and
// RTF.
TEST(DocumentKind, TheOfficesImportFilterMustBelongToTheClaimedKind) {
    const struct {
        const char* filter;
        DocumentKind kind;
        bool fits;
    } cases[] = {
        {"MS Word 2007 XML", DocumentKind::kDocx, true},
        {"Office Open XML Text", DocumentKind::kDocx, true},
        {"Text", DocumentKind::kDocx, false},
        {"Text (encoded)", DocumentKind::kDocx, false},
        {"MS Word 97", DocumentKind::kDocx, false},
        {"writer8", DocumentKind::kOdt, true},
        {"Text", DocumentKind::kOdt, false},
        {"OpenDocument Text Flat XML", DocumentKind::kFlatOdt, true},
        {"MS Word 97", DocumentKind::kDoc, true},
        {"MS WinWord 6.0", DocumentKind::kDoc, true},
        {"Rich Text Format", DocumentKind::kDoc, true},
        {"Text (encoded)", DocumentKind::kDoc, false},
        {"Rich Text Format", DocumentKind::kRtf, true},
        {"Text", DocumentKind::kRtf, false},
        {"Text (encoded)", DocumentKind::kText, true},
        {"Text", DocumentKind::kText, true},
        {"HTML (StarWriter)", DocumentKind::kHtml, true},
        {"Text", DocumentKind::kHtml, false},
        {"", DocumentKind::kDocx, true},
        {"Text", DocumentKind::kUnknown, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(FilterFitsKind(c.filter, c.kind), c.fits) << c.filter << " " << int(c.kind);
    }
}

// Only the extension of the last path component counts, in any case: ".tar" in a folder name gives
// nothing, and the article in the refusal follows the kind's name.
TEST(DocumentKind, TheExtensionNamesTheKindWhateverItsCase) {
    EXPECT_EQ(KindOfName("/a/b.DocX"), DocumentKind::kDocx);
    EXPECT_EQ(KindOfName("/a/b.tar/readme"), DocumentKind::kUnknown);
    EXPECT_EQ(KindOfName("/a/b.HTM"), DocumentKind::kHtml);
    EXPECT_EQ(NotOfKind(DocumentKind::kRtf), "is not an RTF document");
}

}  // namespace
}  // namespace vellumate::batch
