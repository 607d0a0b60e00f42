#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <atomic>
#include <chrono>

#include "batch/production/Production.h"
#include "tools/nconvert/rasteriser.h"

namespace vellumate::production {

// What rendering a production's pages needs besides the pages' numbers.
struct PageRendering {
    nc_rasteriser* rasteriser = nullptr;
    int threads = 1;
    nc_options options;  // resolution and bilevel switches; mode and compression are set here
    const ProductionSettings* settings = nullptr;
    const std::atomic<bool>* stop = nullptr;
    // Rendering past this point fails the document ("took too long"); the default: never.
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
};

struct RenderedPages {
    QStringList staged;        // one file a page, in page order: .tif (Group 4) or .jpg (colour)
    QString problem;           // why not; empty when every page is there
    bool interrupted = false;  // a stop came
};

// Stamps numbers[i] on page i of the PDF (the file `pdf`, or `data` when pdf is empty), renders
// the pages through the rasteriser into single-page files in `staging` named "<stem>-<page>",
// black and white Group 4, or, with colour pages as JPEG, JPEG for pages in colour.
RenderedPages RenderPages(const PageRendering& rendering, const QString& pdf,
                          const QByteArray& data, const QStringList& numbers,
                          const QString& staging, const QString& stem);

// The placeholder pages of a document that could not be imaged: one a number, each saying
// "Document could not be imaged: <reason>" and stamped with its number.
RenderedPages RenderPlaceholder(const PageRendering& rendering, const QString& reason,
                                const QStringList& numbers, const QString& staging);

}  // namespace vellumate::production
