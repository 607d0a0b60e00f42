// The checks of what a document claims to be, and the text kinds' own: the head of an RTF file, a
// flat OpenDocument's root; text (and HTML, which must be text) is read through once in fixed
// chunks, never held. The package kinds (zip, compound file) are DocumentPackages'.
#include "batch/DocumentKind.h"

#include <errno.h>
#include <unistd.h>

#include <QByteArray>
#include <QXmlStreamReader>
#include <cstring>

#include "batch/DocumentPackages.h"

namespace vellumate::batch {

namespace {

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
                if (a.name() == QLatin1String("mimetype"))
                    return a.value().startsWith(kOdfTextType);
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
            return CheckPackage(fd, size, kind);
        }
        case DocumentKind::kDocx:
        case DocumentKind::kOdt:
            return CheckPackage(fd, size, kind);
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
