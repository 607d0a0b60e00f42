// The package kinds: a zip package's central directory and one or two small parts (DOCX, ODT),
// a compound file's directory chain (DOC, and a Word document protected by a password).
#include "batch/DocumentPackages.h"

#include <errno.h>
#include <unistd.h>
#include <zlib.h>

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
    return type.startsWith(kOdfTextType);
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

}  // namespace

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

QString CheckPackage(int fd, qint64 size, DocumentKind kind) {
    bool fits = false;
    switch (kind) {
        case DocumentKind::kDoc: {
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
            } else {
                fits = kind == DocumentKind::kDocx ? IsWordPackage(zip) : IsOdfTextPackage(zip);
            }
            break;
        }
        default:
            return {};
    }
    return fits ? QString() : NotOfKind(kind);
}

}  // namespace vellumate::batch
