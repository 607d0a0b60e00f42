#pragma once

#include <QString>
#include <QStringList>

#include "batch/BatchOptions.h"

namespace vellumate::batch {

// The rasteriser's command line for one PDF: its fixed form, with the image switches given on
// our command line placed before "-o".
QStringList RasteriserArguments(const QString& program, const ImageOptions& image,
                                const QString& out, const QString& pdf);

// Reads the TIFF back: every page must have the asked resolution, and the asked mode and
// compression when they were given. Returns why not (empty when it is right); *pages gets the
// page count.
QString VerifyTiff(const QString& path, const ImageOptions& image, int* pages);

// The number of pages of a PDF, or -1 when it cannot be read (the reason goes to *why).
int PdfPageCount(const QString& pdf, QString* why);

// Why a TIFF of tiffPages pages is not the whole PDF (empty when the counts agree).
QString ComparePageCount(int tiffPages, const QString& pdf);

// Moves a finished file to its final name in the same folder: replacing what is there when
// `replace`, otherwise only when nothing is. Throws Failure.
void PublishOutput(const QString& finished, const QString& output, bool replace);

// The hidden name a document's output is written under until it is complete and checked.
QString PartName(const QString& output, int position);

// The hidden name page `page` of a split document is written under until all are complete and
// checked.
QString PagePartName(const QString& output, int position, int page);

// Moves a split document's finished page files to their names (finished[i] to outputs[i])
// together: when one cannot be moved, the ones moved already are taken back, so that none of
// them is left. Replaces what is there when `replace`, otherwise only where nothing is. Throws
// Failure.
void PublishPages(const QStringList& finished, const QStringList& outputs, bool replace);

}  // namespace vellumate::batch
