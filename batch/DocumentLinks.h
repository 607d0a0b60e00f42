#pragma once

#include <QString>
#include <QStringList>

namespace vellumate::batch {

// A document's reach outside itself, as the document writes it: linked (not embedded) images,
// stylesheets, included pictures and text, linked objects and sections. Hyperlinks are not among
// them: the office loads nothing they point at.
struct DocumentLink {
    QString target;         // as written (file URL, path, web address)
    bool relative = false;  // a path relative to the document (no scheme, not absolute)
    // A relative path counts from inside the package (ODF: "../x.png" is beside the document).
    bool packageRelative = false;
};

// The links of an RTF, HTML, DOCX, ODT or flat ODT document (others: none found), each once, in
// the order they appear. Reads a bounded amount of each part.
QList<DocumentLink> FindDocumentLinks(const QString& path);

// The file a relative link names, for a document in documentFolder, when it lies below that folder
// (symbolic links resolved); empty otherwise. *below gets its path relative to documentFolder.
QString LinkedFileBelow(const DocumentLink& link, const QString& documentFolder, QString* below);

// Takes the targets out of a text document (RTF, HTML, flat ODT) where they stand as a link's
// value (quoted, in url(...), or an unquoted attribute), so that the office finds nothing to load
// there. Packages (DOCX, ODT) are left as they are. False when the file cannot be rewritten.
bool NeutraliseLinks(const QString& path, const QStringList& targets);

}  // namespace vellumate::batch
