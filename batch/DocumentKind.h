#pragma once

#include <QString>

namespace vellumate::batch {

// What a document claims to be by its extension, and whether its bytes agree before an office
// sees it. An office given a file it cannot read as the claimed kind falls back to importing it
// as plain text and "converts" junk; these checks and the office's own choice of import filter
// keep such files out.
enum class DocumentKind { kUnknown, kRtf, kDoc, kDocx, kOdt, kFlatOdt, kText, kHtml };

// The kind the path's extension claims (case does not matter); kUnknown for extensions without a
// check of their own.
DocumentKind KindOfName(const QString& path);

// "is not a DOCX document": the reason given for a file that is not what it claims.
QString NotOfKind(DocumentKind kind);

// Why the open file (a regular file of `size` bytes) is not of the kind, or empty when it is or
// the kind has no check. Reads bounded pieces with pread (a zip's central directory and two small
// parts, a compound file's directory), except for text, which is read through once in chunks.
QString CheckKind(int fd, qint64 size, DocumentKind kind);

// True when the office's import filter (its name as the office reports it) reads documents of the
// kind. An empty filter name (the office did not say) and kinds without a check pass.
bool FilterFitsKind(const QString& filterName, DocumentKind kind);

}  // namespace vellumate::batch
