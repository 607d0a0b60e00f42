/*
 * Finds where a document loads something from outside itself, and can blank those places out.
 * FindDocumentLinks sniffs the first bytes of the file. A zip package goes to vellumate_zip_parts,
 * where WantedPart picks the parts to read and GotPart sends each one to the ODF, relationship or
 * field scanner; RTF, flat ODF and HTML are read up to kReadLimit. Every scanner feeds one Found,
 * which drops fragments, in-document schemes and repeats. LinkedFileBelow resolves a relative link
 * against the document's folder, and NeutraliseLinks rewrites text documents so the given targets
 * are empty.
 */
#include "batch/DocumentLinks.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSaveFile>
#include <QSet>
#include <QUrl>

#include "batch/ZipParts.h"

namespace vellumate::batch {

namespace {

// How much of a document (or of one part of a package) is read for its links.
constexpr qint64 kReadLimit = 64 * 1024 * 1024;

// Collects links in the order first met; seen holds each target as trimmed, so the same target
// reported by two scanners is kept once.
struct Found {
    QList<DocumentLink> links;
    QSet<QString> seen;

    void Add(QString target, bool packageRelative = false) {
        target = target.trimmed();
        if (target.isEmpty() || target.startsWith(QLatin1Char('#'))) return;
        static const QRegularExpression scheme(QStringLiteral("^([A-Za-z][A-Za-z0-9+.-]*):"));
        const QRegularExpressionMatch match = scheme.match(target);
        // A drive letter (C:\...) is a path, not a scheme.
        const bool hasScheme = match.hasMatch() && match.captured(1).size() > 1;
        if (hasScheme) {
            const QString name = match.captured(1).toLower();
            // Held inside the document or not loaded at all.
            if (name == QLatin1String("data") || name == QLatin1String("mailto") ||
                name == QLatin1String("javascript") || name == QLatin1String("about")) {
                return;
            }
        }
        DocumentLink link;
        link.target = target;
        link.relative = !hasScheme && !target.startsWith(QLatin1Char('/')) &&
                        !target.startsWith(QLatin1Char('\\')) && !match.hasMatch();
        link.packageRelative = packageRelative && link.relative;
        // Inside an ODF package, a relative path without "../" names one of its own parts.
        if (link.packageRelative && !target.startsWith(QLatin1String("../"))) return;
        // Duplicates are checked only after the filters above, so a skipped target is never
        // recorded in seen.
        if (seen.contains(target)) return;
        seen.insert(target);
        links << link;
    }
};

// "&amp;" is replaced last so that "&amp;lt;" becomes "&lt;" rather than "<"; numeric character
// references are left as they are.
QString XmlUnescape(QString text) {
    text.replace(QLatin1String("&quot;"), QLatin1String("\""));
    text.replace(QLatin1String("&apos;"), QLatin1String("'"));
    text.replace(QLatin1String("&lt;"), QLatin1String("<"));
    text.replace(QLatin1String("&gt;"), QLatin1String(">"));
    text.replace(QLatin1String("&amp;"), QLatin1String("&"));
    return text;
}

// Field instructions that load a file: INCLUDEPICTURE, INCLUDETEXT, IMPORT (Word fields, in RTF
// and in DOCX), with switches before or after the path. fieldText has RTF's escapes undone.
void FindFieldLinks(const QString& fieldText, Found& found) {
    // Switches such as \d or \* MERGEFORMAT between the field name and its path are skipped; group
    // 1 takes a quoted path, group 2 a bare one that stops at whitespace, a quote, a brace or a
    // backslash.
    static const QRegularExpression field(
        QStringLiteral("\\b(?:INCLUDEPICTURE|INCLUDETEXT|IMPORT)\\b(?:\\s+\\\\[A-Za-z*]\\S*)*\\s+"
                       "(?:\"([^\"]+)\"|([^\\s\"{}\\\\]+))"));
    QRegularExpressionMatchIterator it = field.globalMatch(fieldText);
    while (it.hasNext()) {
        const QRegularExpressionMatch match = it.next();
        QString target = match.captured(1).isEmpty() ? match.captured(2) : match.captured(1);
        // Inside a field a backslash in a path is written doubled, so "C:\\a.png" yields
        // "C:\a.png".
        target.replace(QLatin1String("\\\\"), QLatin1String("\\"));  // a field's own escape
        found.Add(target);
    }
}

// The escapes are undone before the field search because a path may be split by line breaks or
// hold \'hh bytes; all other control words stay in the text unchanged.
void FindRtfLinks(const QByteArray& rtf, Found& found) {
    // Undo RTF's escapes that a path may hold (\\, \'hh) and drop line breaks, which RTF ignores.
    QByteArray text;
    text.reserve(rtf.size());
    for (qsizetype i = 0; i < rtf.size(); ++i) {
        const char c = rtf[i];
        if (c == '\r' || c == '\n') continue;
        if (c == '\\' && i + 1 < rtf.size()) {
            const char next = rtf[i + 1];
            if (next == '\\' || next == '{' || next == '}') {
                text += next;
                ++i;
                continue;
            }
            // Both hex digits must exist (indices i+2 and i+3); "\'e9" becomes the single byte
            // 0xE9, which fromLatin1 below maps to one character.
            if (next == '\'' && i + 3 < rtf.size()) {
                bool ok = false;
                const int value = rtf.mid(i + 2, 2).toInt(&ok, 16);
                if (ok) {
                    text += static_cast<char>(value);
                    i += 3;
                    continue;
                }
            }
        }
        text += c;
    }
    FindFieldLinks(QString::fromLatin1(text), found);
}

// url() may be double-quoted, single-quoted or bare; @import counts only with a quoted string.
// Only one group of a match is non-empty, and @import's missing third group reads as empty.
void FindCssLinks(const QString& css, Found& found) {
    static const QRegularExpression url(
        QStringLiteral("url\\(\\s*(?:\"([^\"]*)\"|'([^']*)'|([^)\\s]*))\\s*\\)"),
        QRegularExpression::CaseInsensitiveOption);
    static const QRegularExpression import(QStringLiteral("@import\\s+(?:\"([^\"]*)\"|'([^']*)')"),
                                           QRegularExpression::CaseInsensitiveOption);
    for (const QRegularExpression* pattern : {&url, &import}) {
        QRegularExpressionMatchIterator it = pattern->globalMatch(css);
        while (it.hasNext()) {
            const QRegularExpressionMatch match = it.next();
            for (int group = 1; group <= 3; ++group) {
                if (!match.captured(group).isEmpty()) found.Add(XmlUnescape(match.captured(group)));
            }
        }
    }
}

// Each tag's attributes are parsed on their own. Of the three value groups only one is non-empty,
// so joining them gives the value whatever its quoting. An href counts only on a link element;
// style attributes and style elements go through the CSS scanner.
void FindHtmlLinks(const QString& html, Found& found) {
    static const QRegularExpression tag(QStringLiteral("<([A-Za-z][A-Za-z0-9]*)\\b([^>]*)>"));
    static const QRegularExpression attribute(QStringLiteral(
        "([A-Za-z_:][-A-Za-z0-9_:.]*)\\s*=\\s*(?:\"([^\"]*)\"|'([^']*)'|([^\\s>]+))"));
    static const QRegularExpression style(
        QStringLiteral("<style\\b[^>]*>(.*?)</style\\s*>"),
        QRegularExpression::CaseInsensitiveOption | QRegularExpression::DotMatchesEverythingOption);
    QRegularExpressionMatchIterator tags = tag.globalMatch(html);
    while (tags.hasNext()) {
        const QRegularExpressionMatch match = tags.next();
        const QString name = match.captured(1).toLower();
        // Hyperlinks are followed by nobody.
        if (name == QLatin1String("a") || name == QLatin1String("area")) continue;
        QRegularExpressionMatchIterator attributes = attribute.globalMatch(match.captured(2));
        while (attributes.hasNext()) {
            const QRegularExpressionMatch pair = attributes.next();
            const QString key = pair.captured(1).toLower();
            QString value = pair.captured(2) + pair.captured(3) + pair.captured(4);
            value = XmlUnescape(value);
            if (key == QLatin1String("style")) {
                FindCssLinks(value, found);
            } else if (key == QLatin1String("src") || key == QLatin1String("background") ||
                       key == QLatin1String("data") || key == QLatin1String("poster") ||
                       key == QLatin1String("lowsrc") || key == QLatin1String("dynsrc") ||
                       (key == QLatin1String("href") && name == QLatin1String("link"))) {
                found.Add(value);
            }
        }
    }
    QRegularExpressionMatchIterator styles = style.globalMatch(html);
    while (styles.hasNext()) FindCssLinks(styles.next().captured(1), found);
}

// ODF (a package's content.xml and styles.xml, or a flat document): every xlink:href but those of
// hyperlinks.
void FindOdfLinks(const QString& xml, bool package, Found& found) {
    // Only prefixed element names are matched, and only the first double-quoted xlink:href of each
    // element is taken. The package flag lets Add treat relative paths as counting from inside the
    // package.
    static const QRegularExpression element(
        QStringLiteral("<([A-Za-z][-A-Za-z0-9_.]*:[-A-Za-z0-9_.]+)\\b([^>]*)>"));
    static const QRegularExpression href(QStringLiteral("\\bxlink:href\\s*=\\s*\"([^\"]*)\""));
    QRegularExpressionMatchIterator it = element.globalMatch(xml);
    while (it.hasNext()) {
        const QRegularExpressionMatch match = it.next();
        const QString name = match.captured(1);
        if (name == QLatin1String("text:a") || name == QLatin1String("draw:a")) continue;
        const QRegularExpressionMatch link = href.match(match.captured(2));
        if (link.hasMatch()) found.Add(XmlUnescape(link.captured(1)), package);
    }
}

// OOXML relationships: the external targets, hyperlinks left out.
void FindRelationshipLinks(const QString& xml, Found& found) {
    // A Relationship without TargetMode="External" names a part inside the package and is skipped;
    // hyperlinks are told apart by the suffix of their Type.
    static const QRegularExpression relationship(QStringLiteral("<Relationship\\b([^>]*)>"));
    static const QRegularExpression attribute(
        QStringLiteral("([A-Za-z]+)\\s*=\\s*(?:\"([^\"]*)\"|'([^']*)')"));
    QRegularExpressionMatchIterator it = relationship.globalMatch(xml);
    while (it.hasNext()) {
        QString target, mode, type;
        QRegularExpressionMatchIterator attributes = attribute.globalMatch(it.next().captured(1));
        while (attributes.hasNext()) {
            const QRegularExpressionMatch pair = attributes.next();
            const QString value = XmlUnescape(pair.captured(2) + pair.captured(3));
            if (pair.captured(1) == QLatin1String("Target")) target = value;
            if (pair.captured(1) == QLatin1String("TargetMode")) mode = value;
            if (pair.captured(1) == QLatin1String("Type")) type = value;
        }
        if (mode.compare(QLatin1String("External"), Qt::CaseInsensitive) != 0) continue;
        if (type.endsWith(QLatin1String("/hyperlink"))) continue;
        found.Add(target);
    }
}

// Shared with the zip callbacks through the void pointer; odf and ooxml record which family of
// parts was asked for.
struct PackageScan {
    Found* found;
    bool odf = false;
    bool ooxml = false;
};

// Returns 1 for parts whose bytes are wanted: ODF's content.xml and styles.xml, any relationships
// part, and Word's XML parts.
int WantedPart(const char* name, void* data) {
    const QString part = QString::fromUtf8(name);
    auto* scan = static_cast<PackageScan*>(data);
    if (part == QLatin1String("content.xml") || part == QLatin1String("styles.xml")) {
        scan->odf = true;
        return 1;
    }
    if (part.endsWith(QLatin1String(".rels")) ||
        (part.startsWith(QLatin1String("word/")) && part.endsWith(QLatin1String(".xml")))) {
        scan->ooxml = true;
        return 1;
    }
    return 0;
}

// Dispatches on the same names as WantedPart. Stripping every tag from a Word part joins an
// instruction that is split across several runs into one string before the field search.
void GotPart(const char* name, const unsigned char* bytes, size_t size, void* data) {
    auto* scan = static_cast<PackageScan*>(data);
    const QString part = QString::fromUtf8(name);
    const QString xml =
        QString::fromUtf8(reinterpret_cast<const char*>(bytes), static_cast<qsizetype>(size));
    if (part == QLatin1String("content.xml") || part == QLatin1String("styles.xml")) {
        FindOdfLinks(xml, true, *scan->found);
    } else if (part.endsWith(QLatin1String(".rels"))) {
        FindRelationshipLinks(xml, *scan->found);
    } else {
        // Word's field instructions (w:instrText) hold INCLUDEPICTURE and its kin.
        static const QRegularExpression markup(QStringLiteral("<[^>]*>"));
        FindFieldLinks(XmlUnescape(QString(xml).replace(markup, QString())), *scan->found);
    }
}

}  // namespace

// A file that cannot be opened yields no links. The zip local-header signature marks a package,
// and the file is closed before the zip reader opens the path itself. Flat ODF is recognised by
// "<office:document" anywhere in the text. HTML is recognised by its suffix or by "<html";
// anything else yields an empty list.
QList<DocumentLink> FindDocumentLinks(const QString& path) {
    Found found;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return {};
    const QByteArray head = file.peek(8);
    if (head.startsWith("PK\x03\x04")) {
        file.close();
        PackageScan scan{&found};
        vellumate_zip_parts(QFile::encodeName(path).constData(), kReadLimit, WantedPart, GotPart,
                            &scan);
        return found.links;
    }
    const QByteArray bytes = file.read(kReadLimit);
    if (bytes.startsWith("{\\rtf")) {
        FindRtfLinks(bytes, found);
        return found.links;
    }
    const QString text = QString::fromUtf8(bytes);
    if (text.contains(QLatin1String("<office:document"))) {
        FindOdfLinks(text, false, found);
        return found.links;
    }
    const QString suffix = QFileInfo(path).suffix().toLower();
    if (suffix.startsWith(QLatin1String("htm")) || suffix == QLatin1String("xhtml") ||
        text.contains(QLatin1String("<html"), Qt::CaseInsensitive)) {
        FindHtmlLinks(text, found);
    }
    return found.links;
}

// Decodes percent escapes, turns backslashes into slashes and drops any query. For
// package-relative links, Add guaranteed a leading "../", which is cut so that "../x.png" in an
// ODT names folder/x.png.
QString LinkedFileBelow(const DocumentLink& link, const QString& documentFolder, QString* below) {
    if (!link.relative) return {};
    QString relative = QUrl::fromPercentEncoding(link.target.toUtf8());
    relative.replace(QLatin1Char('\\'), QLatin1Char('/'));
    const int query = relative.indexOf(QLatin1Char('?'));
    if (query >= 0) relative.truncate(query);
    // A package's parts sit one level below the document.
    if (link.packageRelative) relative.remove(0, 3);
    // Canonical paths resolve symbolic links, so a link through a symlink that leaves the folder
    // fails the prefix test below.
    const QString folder = QFileInfo(documentFolder).canonicalFilePath();
    if (folder.isEmpty()) return {};
    const QFileInfo file(QDir(folder).filePath(relative));
    const QString real = file.canonicalFilePath();
    if (real.isEmpty() || !QFileInfo(real).isFile()) return {};
    // The trailing slash keeps "/docs2/x" from passing for folder "/docs", and the folder itself
    // never passes.
    if (!real.startsWith(folder + QLatin1Char('/'))) return {};
    // Where the office looks for it: the link's own path, once it stays below the folder.
    const QString cleaned = QDir::cleanPath(relative);
    if (cleaned.startsWith(QLatin1String("../")) || cleaned == QLatin1String("..") ||
        cleaned.startsWith(QLatin1Char('/'))) {
        return {};
    }
    if (below) *below = cleaned;
    return real;
}

// Returns true with nothing written for an empty list, a zip package or a file over kReadLimit.
bool NeutraliseLinks(const QString& path, const QStringList& targets) {
    if (targets.isEmpty()) return true;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return false;
    if (file.peek(4).startsWith("PK\x03\x04")) return true;
    if (file.size() > kReadLimit) return true;  // beyond what was read for links
    QByteArray bytes = file.readAll();
    file.close();
    const QByteArray before = bytes;
    for (const QString& target : targets) {
        QList<QByteArray> forms{target.toUtf8()};
        // The HTML-escaped form catches targets written as markup escapes them, so "a&b.png" is
        // also looked for as "a&amp;b.png".
        const QByteArray escaped = target.toHtmlEscaped().toUtf8();
        if (escaped != forms.first()) forms << escaped;
        for (const QByteArray& form : forms) {
            // The delimiters are kept and only the target is removed: src="x.png" becomes src="",
            // url(x.png) becomes url() and src=x.png> becomes src=>.
            bytes.replace('"' + form + '"', "\"\"");
            bytes.replace('\'' + form + '\'', "''");
            bytes.replace('(' + form + ')', "()");
            bytes.replace('=' + form + ' ', "= ");
            bytes.replace('=' + form + '>', "=>");
        }
    }
    // An unchanged file is not rewritten.
    if (bytes == before) return true;
    QSaveFile out(path);
    // QSaveFile writes to a temporary file and replaces the document only on commit, so a failed
    // write leaves the original in place.
    return out.open(QIODevice::WriteOnly) && out.write(bytes) == bytes.size() && out.commit();
}

}  // namespace vellumate::batch
