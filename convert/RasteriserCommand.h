#pragma once

#include <QString>
#include <QStringList>
#include <optional>

namespace vellumate {

// The image switches of the rasteriser's command line, spelled as nconvert takes them; an empty
// mode or compression and no threshold leave the rasteriser's own default.
struct RasteriserImage {
    int dpi = 300;
    QString mode;      // auto, color, gray, bw
    QString compress;  // lzw, deflate, none, g4
    std::optional<int> threshold;
    bool dither = false;
};

// The rasteriser's arguments (after the program) for one PDF: its fixed form
// "-xall -dpi N -multi -out tiff -o OUT PDF", with the other image switches given placed before
// "-o". The two paths are the last two arguments. Built here for every caller: the window's run
// and the batch converter.
QStringList NconvertArguments(const RasteriserImage& image, const QString& out, const QString& pdf);

}  // namespace vellumate
