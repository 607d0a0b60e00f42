#pragma once

#include <QByteArray>

namespace vellumate {

// The rasteriser program (tools/nconvert) as built with this executable, whole. Throws
// vellumate::Failure when the embedded copy is empty.
QByteArray LoadRasteriserResource();

}  // namespace vellumate
