#include "tools/nconvert/RasteriserResource.h"

#include "diag/Failure.h"

// Bounds of the bytes linked in by tools/nconvert/RasteriserBlob.S.
extern "C" const char vellumate_nconvert_begin[];
extern "C" const char vellumate_nconvert_end[];

namespace vellumate {

QByteArray LoadRasteriserResource() {
    const qsizetype size = vellumate_nconvert_end - vellumate_nconvert_begin;
    if (size <= 0)
        throw Failure(FailureCode::kFileNotFound,
                      QStringLiteral("The embedded rasteriser is missing from this build."));
    // The bytes live in the executable's read-only data for the whole run: no copy needed.
    return QByteArray::fromRawData(vellumate_nconvert_begin, size);
}

}  // namespace vellumate
