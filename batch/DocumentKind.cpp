// The checks of what a document claims to be. Each reads only what it needs: a zip package's
// central directory and one or two small parts, a compound file's directory chain, the head of an
// RTF file; text (and HTML, which must be text) is read through once in fixed chunks, never held.
#include "batch/DocumentKind.h"

#include <errno.h>
#include <unistd.h>
#include <zlib.h>

#include <QByteArray>
#include <QHash>
#include <QXmlStreamReader>
#include <cstring>

#include "platform/FileUtil.h"

namespace vellumate::batch {

namespace {

// Bounds on what is read of a package: a central directory of a million parts is far beyond any
// document, and its small parts (relationships, content types, the ODF mimetype) are kilobytes.
constexpr qint64 kMaxCentralDirectory = 64 * 1024 * 1024;
constexpr qint64 kMaxSmallPart = 4 * 1024 * 1024;
constexpr qint64 kZipTailSearch = 22 + 65535;

QByteArray ReadAt(int fd, qint64 offset, qint64 length) {
    if (offset < 0 || length < 0) return {};
    QByteArray bytes(length, Qt::Uninitialized);
    qint64 done = 0;
    while (done < length) {
        const ssize_t got = ::pread(fd, bytes.data() + done, static_cast<size_t>(length - done),
                                    static_cast<off_t>(offset + done));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        done += got;
    }
    bytes.truncate(done);
    return bytes;
}

quint16 U16(const QByteArray& b, qint64 at) {
    return static_cast<quint16>(static_cast<unsigned char>(b[at]) |
                                static_cast<unsigned char>(b[at + 1]) << 8);
}

quint32 U32(const QByteArray& b, qint64 at) { return U16(b, at) | quint32(U16(b, at + 2)) << 16; }

quint64 U64(const QByteArray& b, qint64 at) { return U32(b, at) | quint64(U32(b, at + 4)) << 32; }

// A zip archive's table of parts, read from its central directory.
class ZipPackage {
public:
    struct Entry {
        quint16 method = 0;
        quint16 flags = 0;
        quint64 compressed = 0;
        quint64 size = 0;
        quint64 localHeader = 0;
    };

    // False when the file is no zip archive or a damaged one (no end record, a directory out of
    // bounds).
    bool Open(int fd, qint64 fileSize) {
        fd_ = fd;
        fileSize_ = fileSize;
        if (fileSize < 22) return false;
        const qint64 tailStart = std::max<qint64>(0, fileSize - kZipTailSearch);
        const QByteArray tail = ReadAt(fd, tailStart, fileSize - tailStart);
        qint64 end = -1;
        for (qint64 at = tail.size() - 22; at >= 0; --at) {
            if (U32(tail, at) == 0x06054b50 && at + 22 + U16(tail, at + 20) <= tail.size()) {
                end = at;
                break;
            }
        }
        if (end < 0) return false;
        quint64 count = U16(tail, end + 10);
        quint64 directorySize = U32(tail, end + 12);
        quint64 directoryOffset = U32(tail, end + 16);
        if (count == 0xffff || directorySize == 0xffffffff || directoryOffset == 0xffffffff) {
            // Zip64: the locator just before the end record points at the larger end record.
            const qint64 locator = tailStart + end - 20;
            const QByteArray l = ReadAt(fd, locator, 20);
            if (l.size() != 20 || U32(l, 0) != 0x07064b50) return false;
            const QByteArray e = ReadAt(fd, static_cast<qint64>(U64(l, 8)), 56);
            if (e.size() != 56 || U32(e, 0) != 0x06064b50) return false;
            count = U64(e, 32);
            directorySize = U64(e, 40);
            directoryOffset = U64(e, 48);
        }
        if (directorySize > quint64(kMaxCentralDirectory) ||
            directoryOffset + directorySize > quint64(fileSize)) {
            return false;
        }
        const QByteArray d =
            ReadAt(fd, static_cast<qint64>(directoryOffset), static_cast<qint64>(directorySize));
        if (quint64(d.size()) != directorySize) return false;
        qint64 at = 0;
        for (quint64 i = 0; i < count; ++i) {
            if (at + 46 > d.size() || U32(d, at) != 0x02014b50) return false;
            const quint16 nameLength = U16(d, at + 28);
            const quint16 extraLength = U16(d, at + 30);
            const quint16 commentLength = U16(d, at + 32);
            if (at + 46 + nameLength + extraLength + commentLength > d.size()) return false;
            Entry entry;
            entry.flags = U16(d, at + 8);
            entry.method = U16(d, at + 10);
            entry.compressed = U32(d, at + 20);
            entry.size = U32(d, at + 24);
            entry.localHeader = U32(d, at + 42);
            // Zip64 sizes and offset, in this order, for the fields that overflowed.
            for (qint64 x = at + 46 + nameLength; x + 4 <= at + 46 + nameLength + extraLength;) {
                const quint16 id = U16(d, x);
                const quint16 length = U16(d, x + 2);
                if (id == 0x0001) {
                    qint64 f = x + 4;
                    const qint64 stop = x + 4 + length;
                    for (quint64* field : {&entry.size, &entry.compressed, &entry.localHeader}) {
                        if (*field != 0xffffffff) continue;
                        if (f + 8 > stop || f + 8 > d.size()) break;
                        *field = U64(d, f);
                        f += 8;
                    }
                }
                x += 4 + length;
            }
            entries_.insert(QString::fromUtf8(d.mid(at + 46, nameLength)), entry);
            at += 46 + nameLength + extraLength + commentLength;
        }
        return true;
    }

    bool Has(const QString& name) const { return entries_.contains(name); }

    // A small part's bytes; empty when it is missing, too large, encrypted or damaged.
    QByteArray Read(const QString& name) const {
        const auto found = entries_.constFind(name);
        if (found == entries_.cend()) return {};
        const Entry& entry = *found;
        if ((entry.flags & 1) || entry.size > quint64(kMaxSmallPart) ||
            entry.compressed > quint64(kMaxSmallPart)) {
            return {};
        }
        const QByteArray local = ReadAt(fd_, static_cast<qint64>(entry.localHeader), 30);
        if (local.size() != 30 || U32(local, 0) != 0x04034b50) return {};
        const qint64 data =
            static_cast<qint64>(entry.localHeader) + 30 + U16(local, 26) + U16(local, 28);
        if (data + static_cast<qint64>(entry.compressed) > fileSize_) return {};
        const QByteArray raw = ReadAt(fd_, data, static_cast<qint64>(entry.compressed));
        if (quint64(raw.size()) != entry.compressed) return {};
        if (entry.method == 0) return raw;
        if (entry.method != 8) return {};
        QByteArray out(static_cast<qsizetype>(entry.size), Qt::Uninitialized);
        z_stream stream{};
        if (inflateInit2(&stream, -MAX_WBITS) != Z_OK) return {};
        stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(raw.constData()));
        stream.avail_in = static_cast<uInt>(raw.size());
        stream.next_out = reinterpret_cast<Bytef*>(out.data());
        stream.avail_out = static_cast<uInt>(out.size());
        const int result = inflate(&stream, Z_FINISH);
        const uLong produced = stream.total_out;
        inflateEnd(&stream);
        if (result != Z_STREAM_END) return {};
        out.truncate(static_cast<qsizetype>(produced));
        return out;
    }

private:
    int fd_ = -1;
    qint64 fileSize_ = 0;
    QHash<QString, Entry> entries_;
};

// A part name as a relationship or a manifest gives it: without the leading "/" or "./".
QString PartName(QString target) {
    while (target.startsWith(QLatin1String("./"))) target.remove(0, 2);
    while (target.startsWith(QLatin1Char('/'))) target.remove(0, 1);
    return target;
}

// The main part of a Word package: the target of the package's officeDocument relationship,
// present in the package and typed as a word-processing document in [Content_Types].xml.
bool IsWordPackage(const ZipPackage& zip) {
    if (!zip.Has(QStringLiteral("[Content_Types].xml"))) return false;
    QString main;
    QXmlStreamReader rels(zip.Read(QStringLiteral("_rels/.rels")));
    while (main.isEmpty() && !rels.atEnd() && !rels.hasError()) {
        if (rels.readNext() != QXmlStreamReader::StartElement ||
            rels.name() != QLatin1String("Relationship")) {
            continue;
        }
        const QXmlStreamAttributes a = rels.attributes();
        if (a.value(QLatin1String("Type")).endsWith(QLatin1String("/officeDocument"))) {
            main = PartName(a.value(QLatin1String("Target")).toString());
        }
    }
    if (main.isEmpty() || !zip.Has(main)) return false;
    const QString extension = main.mid(main.lastIndexOf(QLatin1Char('.')) + 1);
    QString type;
    QXmlStreamReader types(zip.Read(QStringLiteral("[Content_Types].xml")));
    while (!types.atEnd() && !types.hasError()) {
        if (types.readNext() != QXmlStreamReader::StartElement) continue;
        const QXmlStreamAttributes a = types.attributes();
        if (types.name() == QLatin1String("Override") &&
            PartName(a.value(QLatin1String("PartName")).toString())
                    .compare(main, Qt::CaseInsensitive) == 0) {
            type = a.value(QLatin1String("ContentType")).toString();
            break;
        }
        if (types.name() == QLatin1String("Default") && type.isEmpty() &&
            a.value(QLatin1String("Extension")).compare(extension, Qt::CaseInsensitive) == 0) {
            type = a.value(QLatin1String("ContentType")).toString();
        }
    }
    return type.contains(QLatin1String("wordprocessingml")) ||
           type.contains(QLatin1String("ms-word"));
}

const QLatin1String kOdfText("application/vnd.oasis.opendocument.text");

// An OpenDocument text package: its content part and its media type, from the "mimetype" part
// or, in packages written without one, from the manifest's entry for the package itself.
bool IsOdfTextPackage(const ZipPackage& zip) {
    if (!zip.Has(QStringLiteral("content.xml"))) return false;
    QString type;
    if (zip.Has(QStringLiteral("mimetype"))) {
        type = QString::fromLatin1(zip.Read(QStringLiteral("mimetype"))).trimmed();
    } else {
        QXmlStreamReader manifest(zip.Read(QStringLiteral("META-INF/manifest.xml")));
        while (!manifest.atEnd() && !manifest.hasError()) {
            if (manifest.readNext() != QXmlStreamReader::StartElement ||
                manifest.name() != QLatin1String("file-entry")) {
                continue;
            }
            for (const QXmlStreamAttribute& a : manifest.attributes()) {
                if (a.name() == QLatin1String("full-path") && a.value() == QLatin1String("/")) {
                    type =
                        manifest.attributes()
                            .value(manifest.namespaceUri().toString(), QLatin1String("media-type"))
                            .toString();
                }
            }
            if (!type.isEmpty()) break;
        }
    }
    return type.startsWith(kOdfText);
}

// A compound file (the container of Word 97-2003 documents) and the streams of its directory.
class CompoundFile {
public:
    bool Open(int fd, qint64 fileSize) {
        fd_ = fd;
        fileSize_ = fileSize;
        header_ = ReadAt(fd, 0, 512);
        static const char kSignature[] = "\xd0\xcf\x11\xe0\xa1\xb1\x1a\xe1";
        if (header_.size() != 512 || std::memcmp(header_.constData(), kSignature, 8) != 0 ||
            U16(header_, 0x1c) != 0xfffe) {
            return false;
        }
        const quint16 shift = U16(header_, 0x1e);
        if (shift != 9 && shift != 12) return false;
        sectorSize_ = 1 << shift;
        return true;
    }

    // True when the directory holds a stream of this name (ASCII, as the format's names are).
    bool HasStream(const char* wanted) {
        const qint64 perSector = sectorSize_ / 128;
        const qint64 maxSectors = fileSize_ / sectorSize_ + 1;
        quint32 sector = U32(header_, 0x30);
        for (qint64 walked = 0; sector < 0xfffffffa; ++walked) {
            if (walked > maxSectors) return false;  // a chain that loops
            const QByteArray s = ReadAt(fd_, Offset(sector), sectorSize_);
            if (s.size() != sectorSize_) return false;
            for (qint64 i = 0; i < perSector; ++i) {
                const qint64 at = i * 128;
                const quint16 nameBytes = U16(s, at + 64);
                if (static_cast<unsigned char>(s[at + 66]) != 2 || nameBytes < 2 || nameBytes > 64)
                    continue;
                const size_t length = nameBytes / 2 - 1;
                if (length != std::strlen(wanted)) continue;
                bool same = true;
                for (size_t c = 0; c < length && same; ++c) {
                    same = U16(s, at + static_cast<qint64>(2 * c)) ==
                           static_cast<unsigned char>(wanted[c]);
                }
                if (same) return true;
            }
            if (!Next(sector, &sector)) return false;
        }
        return false;
    }

private:
    qint64 Offset(quint32 sector) const { return (qint64(sector) + 1) * sectorSize_; }

    // The sector of the allocation table that holds entry `index` of it.
    bool TableSector(quint32 index, quint32* sector) {
        if (index < 109) {
            *sector = U32(header_, 0x4c + 4 * index);
            return true;
        }
        // Beyond the header's 109: the chain of extra table-of-table sectors.
        index -= 109;
        const quint32 perSector = static_cast<quint32>(sectorSize_ / 4 - 1);
        quint32 at = U32(header_, 0x44);
        const qint64 maxSectors = fileSize_ / sectorSize_ + 1;
        for (qint64 hops = 0; at < 0xfffffffa && hops <= maxSectors; ++hops) {
            const QByteArray s = ReadAt(fd_, Offset(at), sectorSize_);
            if (s.size() != sectorSize_) return false;
            if (index < perSector) {
                *sector = U32(s, 4 * index);
                return true;
            }
            index -= perSector;
            at = U32(s, 4 * perSector);
        }
        return false;
    }

    bool Next(quint32 sector, quint32* next) {
        const quint32 perSector = static_cast<quint32>(sectorSize_ / 4);
        quint32 table;
        if (!TableSector(sector / perSector, &table) || table >= 0xfffffffa) return false;
        const QByteArray entry = ReadAt(fd_, Offset(table) + 4 * (sector % perSector), 4);
        if (entry.size() != 4) return false;
        *next = U32(entry, 0);
        return true;
    }

    int fd_ = -1;
    qint64 fileSize_ = 0;
    qint64 sectorSize_ = 512;
    QByteArray header_;
};

// Reads the file through once and says whether it is text: no NUL, valid UTF-8 or UTF-16 with
// its byte-order mark, or else bytes of a single-byte code page; in every case with few control
// characters besides tab, line and page breaks (DOS's end-of-file mark and ESC are allowed).
class TextScan {
public:
    explicit TextScan(QByteArray head) : head_(std::move(head)) {
        if (head_.startsWith("\xff\xfe")) {
            encoding_ = kUtf16Le;
        } else if (head_.startsWith("\xfe\xff")) {
            encoding_ = kUtf16Be;
        }
    }

    bool IsUtf16() const { return encoding_ != kUtf8; }

    void Feed(const char* data, qint64 length) {
        for (qint64 i = 0; i < length; ++i) Byte(static_cast<unsigned char>(data[i]));
    }

    bool Text() const {
        if (nul_) return false;
        if (IsUtf16() && (oddByte_ || highSurrogate_)) return false;
        if (encoding_ == kUtf8 && continuation_ > 0) utf8Valid_ = false;
        return controls_ * 100 <= units_;
    }

private:
    enum Encoding { kUtf8, kUtf16Le, kUtf16Be };

    static bool Control(unsigned unit) {
        return unit < 0x20 && unit != '\t' && unit != '\n' && unit != '\v' && unit != '\f' &&
               unit != '\r' && unit != 0x1a && unit != 0x1b;
    }

    void Byte(unsigned char byte) {
        if (encoding_ != kUtf8) {
            if (!oddByte_) {
                first_ = byte;
                oddByte_ = true;
                return;
            }
            oddByte_ = false;
            const unsigned unit =
                encoding_ == kUtf16Le ? (first_ | byte << 8) : (first_ << 8 | byte);
            ++units_;
            if (unit == 0) nul_ = true;
            if (Control(unit)) ++controls_;
            if (unit >= 0xd800 && unit <= 0xdbff) {
                if (highSurrogate_) nul_ = true;  // not UTF-16: treated as binary
                highSurrogate_ = true;
            } else if (unit >= 0xdc00 && unit <= 0xdfff) {
                if (!highSurrogate_) nul_ = true;
                highSurrogate_ = false;
            } else if (highSurrogate_) {
                nul_ = true;
            }
            return;
        }
        ++units_;
        if (byte == 0) nul_ = true;
        if (Control(byte)) ++controls_;
        if (!utf8Valid_) return;
        if (continuation_ > 0) {
            if (byte < lower_ || byte > upper_) {
                utf8Valid_ = false;
                return;
            }
            --continuation_;
            lower_ = 0x80;
            upper_ = 0xbf;
            return;
        }
        if (byte < 0x80) return;
        lower_ = 0x80;
        upper_ = 0xbf;
        if (byte >= 0xc2 && byte <= 0xdf) {
            continuation_ = 1;
        } else if (byte >= 0xe0 && byte <= 0xef) {
            continuation_ = 2;
            if (byte == 0xe0) lower_ = 0xa0;
            if (byte == 0xed) upper_ = 0x9f;
        } else if (byte >= 0xf0 && byte <= 0xf4) {
            continuation_ = 3;
            if (byte == 0xf0) lower_ = 0x90;
            if (byte == 0xf4) upper_ = 0x8f;
        } else {
            utf8Valid_ = false;
        }
    }

    QByteArray head_;
    Encoding encoding_ = kUtf8;
    bool nul_ = false;
    mutable bool utf8Valid_ = true;  // informative: invalid UTF-8 is read as a code page
    int continuation_ = 0;
    unsigned lower_ = 0x80, upper_ = 0xbf;
    bool oddByte_ = false;
    unsigned first_ = 0;
    bool highSurrogate_ = false;
    qint64 units_ = 0;
    qint64 controls_ = 0;
};

// Reads the whole file through the scan; false when it is not text (or cannot be read).
bool ScanText(int fd, TextScan& scan) {
    constexpr qint64 kChunk = 256 * 1024;
    QByteArray buffer(kChunk, Qt::Uninitialized);
    for (qint64 offset = 0;;) {
        const ssize_t got = ::pread(fd, buffer.data(), kChunk, static_cast<off_t>(offset));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return false;
        if (got == 0) break;
        scan.Feed(buffer.constData(), got);
        offset += got;
    }
    return scan.Text();
}

// Markup: a tag (or a declaration, a comment, a processing instruction) among the first
// kilobytes of the text.
bool HasMarkup(const QByteArray& head, bool utf16) {
    QString text;
    if (utf16) {
        const bool little = head.startsWith("\xff\xfe");
        for (qint64 i = 2; i + 1 < head.size(); i += 2) {
            text += QChar(little ? U16(head, i) : quint16(U16(head, i) >> 8 | U16(head, i) << 8));
        }
    } else {
        text = QString::fromLatin1(head);
    }
    for (qsizetype at = text.indexOf(QLatin1Char('<')); at >= 0 && at + 1 < text.size();
         at = text.indexOf(QLatin1Char('<'), at + 1)) {
        const QChar next = text[at + 1];
        if ((next.unicode() < 0x80 && next.isLetter()) || next == QLatin1Char('!') ||
            next == QLatin1Char('?') || next == QLatin1Char('/')) {
            return true;
        }
    }
    return false;
}

// A flat OpenDocument text: XML whose root is office:document of the text media type.
bool IsFlatOdfText(const QByteArray& head) {
    QXmlStreamReader xml(head);
    while (!xml.atEnd()) {
        if (xml.readNext() == QXmlStreamReader::StartElement) {
            if (xml.name() != QLatin1String("document")) return false;
            for (const QXmlStreamAttribute& a : xml.attributes()) {
                if (a.name() == QLatin1String("mimetype")) return a.value().startsWith(kOdfText);
            }
            return false;
        }
        if (xml.hasError()) return false;
    }
    return false;
}

}  // namespace

DocumentKind KindOfName(const QString& path) {
    const qsizetype dot = path.lastIndexOf(QLatin1Char('.'));
    if (dot < 0 || path.indexOf(QLatin1Char('/'), dot) >= 0) return DocumentKind::kUnknown;
    const QString ext = path.mid(dot + 1).toLower();
    if (ext == QLatin1String("rtf")) return DocumentKind::kRtf;
    if (ext == QLatin1String("doc") || ext == QLatin1String("dot")) return DocumentKind::kDoc;
    if (ext == QLatin1String("docx") || ext == QLatin1String("docm") ||
        ext == QLatin1String("dotx") || ext == QLatin1String("dotm")) {
        return DocumentKind::kDocx;
    }
    if (ext == QLatin1String("odt") || ext == QLatin1String("ott")) return DocumentKind::kOdt;
    if (ext == QLatin1String("fodt")) return DocumentKind::kFlatOdt;
    if (ext == QLatin1String("txt")) return DocumentKind::kText;
    if (ext == QLatin1String("html") || ext == QLatin1String("htm") ||
        ext == QLatin1String("xhtml")) {
        return DocumentKind::kHtml;
    }
    return DocumentKind::kUnknown;
}

QString NotOfKind(DocumentKind kind) {
    switch (kind) {
        case DocumentKind::kRtf:
            return QStringLiteral("is not an RTF document");
        case DocumentKind::kDoc:
            return QStringLiteral("is not a DOC document");
        case DocumentKind::kDocx:
            return QStringLiteral("is not a DOCX document");
        case DocumentKind::kOdt:
            return QStringLiteral("is not an ODT document");
        case DocumentKind::kFlatOdt:
            return QStringLiteral("is not a flat ODT document");
        case DocumentKind::kText:
            return QStringLiteral("is not a TXT document");
        case DocumentKind::kHtml:
            return QStringLiteral("is not an HTML document");
        case DocumentKind::kUnknown:
            break;
    }
    return QStringLiteral("is not a document");
}

QString CheckKind(int fd, qint64 size, DocumentKind kind) {
    const QByteArray head = ReadAt(fd, 0, std::min<qint64>(size, 64 * 1024));
    bool fits = true;
    switch (kind) {
        case DocumentKind::kUnknown:
            return {};
        case DocumentKind::kRtf:
            fits = head.startsWith("{\\rtf");
            break;
        case DocumentKind::kDoc: {
            // Programs that write "Word" documents as RTF under .doc are common; the office
            // reads those as RTF.
            if (head.startsWith("{\\rtf")) return {};
            CompoundFile file;
            fits = file.Open(fd, size) && file.HasStream("WordDocument");
            break;
        }
        case DocumentKind::kDocx:
        case DocumentKind::kOdt: {
            ZipPackage zip;
            if (!zip.Open(fd, size)) {
                // A Word document protected by a password is a compound file around the package.
                CompoundFile file;
                if (kind == DocumentKind::kDocx && file.Open(fd, size) &&
                    file.HasStream("EncryptedPackage")) {
                    return QStringLiteral("is protected by a password");
                }
                fits = false;
            } else {
                fits = kind == DocumentKind::kDocx ? IsWordPackage(zip) : IsOdfTextPackage(zip);
            }
            break;
        }
        case DocumentKind::kFlatOdt:
            fits = IsFlatOdfText(head);
            break;
        case DocumentKind::kText:
        case DocumentKind::kHtml: {
            TextScan scan(head);
            fits = ScanText(fd, scan) &&
                   (kind == DocumentKind::kText || HasMarkup(head, scan.IsUtf16()));
            break;
        }
    }
    return fits ? QString() : NotOfKind(kind);
}

bool FilterFitsKind(const QString& filter, DocumentKind kind) {
    if (filter.isEmpty()) return true;
    const auto starts = [&](const char* prefix) {
        return filter.startsWith(QLatin1String(prefix));
    };
    const bool rtf = filter == QLatin1String("Rich Text Format");
    const bool html = filter.contains(QLatin1String("HTML"));
    switch (kind) {
        case DocumentKind::kUnknown:
            return true;
        case DocumentKind::kRtf:
            return rtf;
        case DocumentKind::kDoc:
            return starts("MS Word 9") || starts("MS WinWord") || starts("MS Word 6") || rtf;
        case DocumentKind::kDocx:
            return starts("MS Word 2007 XML") || starts("Office Open XML Text");
        case DocumentKind::kOdt:
            return starts("writer8") || starts("writerglobal8") ||
                   starts("StarOffice XML (Writer)");
        case DocumentKind::kFlatOdt:
            return starts("OpenDocument Text Flat XML");
        case DocumentKind::kText:
            // Text that is itself RTF or HTML source is drawn as such, as it always was.
            return starts("Text") || rtf || html;
        case DocumentKind::kHtml:
            return html;
    }
    return true;
}

}  // namespace vellumate::batch
