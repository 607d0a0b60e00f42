// The package kinds of documents and what the checks of all kinds share (see DocumentKind).
#pragma once

#include <QByteArray>
#include <QLatin1String>
#include <QString>

#include "batch/DocumentKind.h"

namespace vellumate::batch {

// The media type of OpenDocument text, in a package's mimetype part or a flat file's root.
inline const QLatin1String kOdfTextType("application/vnd.oasis.opendocument.text");

// Up to `length` bytes at `offset` (fewer at the end of the file, none when it cannot be read).
QByteArray ReadAt(int fd, qint64 offset, qint64 length);

// The little-endian 16-bit number at `at`.
quint16 U16(const QByteArray& b, qint64 at);

// Why the open file (a regular file of `size` bytes) is not of the package kind (kDoc: a compound
// file with a Word document stream; kDocx, kOdt: a zip package of that kind), or empty when it is
// or the kind is not a package kind.
QString CheckPackage(int fd, qint64 size, DocumentKind kind);

}  // namespace vellumate::batch
