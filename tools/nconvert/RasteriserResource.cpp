#include "tools/nconvert/RasteriserResource.h"

#include <QCoreApplication>
#include <QFile>

#include "diag/Failure.h"

// Bounds of the bytes linked in by tools/nconvert/RasteriserBlob.S.
extern "C" const char vellumate_nconvert_begin[];
extern "C" const char vellumate_nconvert_end[];

namespace vellumate {

namespace {

// nconvert's RUNPATH as linked (tools/nconvert/CMakeLists.txt): "$ORIGIN" padded with "/."
// pairs, the room for the folder written over it.
QByteArray LinkedSearchPath() {
    return QByteArrayLiteral("$ORIGIN") +
           QByteArrayLiteral("/.").repeated(NCONVERT_RUNPATH_PAD_PAIRS);
}

Failure Unusable(const QString& why) {
    return Failure(FailureCode::kFileNotFound,
                   QStringLiteral("The embedded rasteriser cannot be used: %1").arg(why));
}

}  // namespace

QByteArray LoadRasteriserResource() {
    const qsizetype size = vellumate_nconvert_end - vellumate_nconvert_begin;
    if (size <= 0)
        throw Failure(FailureCode::kFileNotFound,
                      QStringLiteral("The embedded rasteriser is missing from this build."));
    QByteArray bytes(vellumate_nconvert_begin, size);
    // The program runs from a temporary folder, where "$ORIGIN" would not find the library: its
    // search path becomes this program's folder.
    const QByteArray linked = LinkedSearchPath() + '\0';
    const qsizetype at = bytes.indexOf(linked);
    if (at < 0) throw Unusable(QStringLiteral("it has no library search path to set"));
    const QString folder = QCoreApplication::applicationDirPath();
    const QByteArray path = QFile::encodeName(folder);
    // ':' separates search paths and '$' starts a substitution in them.
    if (path.isEmpty() || !path.startsWith('/') || path.contains(':') || path.contains('$') ||
        path.size() >= linked.size()) {
        throw Unusable(QStringLiteral("this program's folder \"%1\" cannot be its library search "
                                      "path (at most %2 bytes, without ':' or '$')")
                           .arg(folder)
                           .arg(linked.size() - 1));
    }
    char* data = bytes.data() + at;
    memcpy(data, path.constData(), size_t(path.size()));
    memset(data + path.size(), 0, size_t(linked.size() - path.size()));
    return bytes;
}

}  // namespace vellumate
