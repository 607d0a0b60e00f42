#pragma once

#include <QByteArray>

namespace vellumate {

// The rasteriser program (tools/nconvert) as built with this executable, ready to be written to a
// file and run from any folder: its library search path names this program's folder, where
// libvellumate-raster.so lies. Throws vellumate::Failure when the embedded copy is empty or this
// program's folder cannot be named there.
QByteArray LoadRasteriserResource();

}  // namespace vellumate
