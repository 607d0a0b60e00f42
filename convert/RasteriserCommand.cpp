/*
 * Builds nconvert's arguments for rasterising one PDF into a multi-page TIFF. The fixed switches
 * come first, then only those optional switches whose fields are set.
 */
#include "convert/RasteriserCommand.h"

namespace vellumate {

QStringList NconvertArguments(const RasteriserImage& image, const QString& out,
                              const QString& pdf) {
    QStringList arguments{QStringLiteral("-xall"),    QStringLiteral("-dpi"),
                          QString::number(image.dpi), QStringLiteral("-multi"),
                          QStringLiteral("-out"),     QStringLiteral("tiff")};
    if (!image.mode.isEmpty()) arguments << QStringLiteral("-mode") << image.mode;
    if (image.threshold)
        arguments << QStringLiteral("-threshold") << QString::number(*image.threshold);
    if (image.dither) arguments << QStringLiteral("-dither");
    if (!image.compress.isEmpty()) arguments << QStringLiteral("-compress") << image.compress;
    // Every switch comes before "-o". Callers quote exactly the final two arguments as paths, so
    // nothing may be appended after pdf.
    arguments << QStringLiteral("-o") << out << pdf;
    return arguments;
}

}  // namespace vellumate
