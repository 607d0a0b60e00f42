/*
 * Turns one document's PDF into its production's staged page files. RenderPages first has
 * vm_stamp_pdf stamp each page with its number. It then has the rasteriser split the stamped PDF
 * into one black-and-white Group 4 TIFF per page. With colourJpeg it renders once more in
 * automatic mode and turns each page the rasteriser left in RGB into a JPEG, which replaces that
 * page's TIFF. RenderPlaceholder makes a one-page text PDF and passes it through RenderPages once
 * per number with colour turned off. During rasterising the Cancelled callback checks the stop
 * flag and the deadline.
 */
#include "batch/production/Render.h"

#include <tiffio.h>

#include <QFile>
#include <cstdlib>
#include <memory>

#include "batch/production/Stamp.h"

namespace vellumate::production {

namespace {

// The page-naming callback's user data: page N is named prefix + N + suffix.
struct Pattern {
    QByteArray prefix;  // "<staging>/<stem>-"
    QByteArray suffix;  // ".tif"
};

// Returns -1 when snprintf fails or the name would not fit (n >= size), so a truncated path is
// never used. RenderPages later looks for names from <stem>-1 to <stem>-<count>.
int NamePage(void* user, int page, int /*pages*/, char* name, size_t size) {
    const auto* pattern = static_cast<const Pattern*>(user);
    const int n = snprintf(name, size, "%s%d%s", pattern->prefix.constData(), page,
                           pattern->suffix.constData());
    return n > 0 && static_cast<size_t>(n) < size ? 0 : -1;
}

// Polled during conversion: nonzero on a stop or once the deadline has passed. The default
// deadline is time_point::max(), which never passes. RenderSplit later reads stop again to tell
// the two apart.
int Cancelled(void* user) {
    const auto* rendering = static_cast<const PageRendering*>(user);
    return rendering->stop->load() || std::chrono::steady_clock::now() > rendering->deadline ? 1
                                                                                             : 0;
}

// Any name not matched here, including the default "bottom-right", stamps on the right.
vm_stamp_position PositionOf(const QString& name) {
    if (name == QLatin1String("bottom-left")) return VM_STAMP_LEFT;
    if (name == QLatin1String("bottom-centre")) return VM_STAMP_CENTRE;
    return VM_STAMP_RIGHT;
}

// Only an RGB photometric counts as colour. A file that cannot be opened counts as not colour, so
// that page keeps its black-and-white TIFF.
bool IsColourTiff(const QString& path) {
    TIFF* tiff = TIFFOpen(QFile::encodeName(path).constData(), "r");
    if (!tiff) return false;
    uint16_t photometric = 0;
    TIFFGetFieldDefaulted(tiff, TIFFTAG_PHOTOMETRIC, &photometric);
    TIFFClose(tiff);
    return photometric == PHOTOMETRIC_RGB;
}

// Renders `data` split into staging/<stem>-<page><suffix>.
QString RenderSplit(const PageRendering& rendering, const QByteArray& data, int pages, nc_mode mode,
                    nc_compress compress, const QString& staging, const QString& stem,
                    const char* suffix, bool* interrupted) {
    // The pattern lives on this stack frame for the whole conversion, because selection.name_user
    // points at it.
    Pattern pattern{QFile::encodeName(staging + QLatin1Char('/') + stem + QLatin1Char('-')),
                    QByteArray(suffix)};
    nc_pages selection{};
    selection.split = 1;
    selection.name_page = NamePage;
    selection.name_user = &pattern;
    // A copy, so the caller's options keep their own mode, compression and thread count.
    nc_options options = rendering.options;
    options.mode = mode;
    options.compress = compress;
    options.threads = rendering.threads;
    // Modes other than black and white get fixed threshold and dither values in place of the
    // caller's.
    if (mode != NC_MODE_BW) {
        options.threshold = 50;
        options.dither = 0;
    }
    nc_input input{};
    input.data = reinterpret_cast<const unsigned char*>(data.constData());
    input.size = static_cast<size_t>(data.size());
    input.name = "the stamped pages";
    input.expected_pages = pages;
    nc_result result{};
    const nc_status status =
        nc_rasteriser_convert_pages(rendering.rasteriser, &input, nullptr, &selection, &options,
                                    Cancelled, const_cast<PageRendering*>(&rendering), &result);
    // On a stop, interrupted is set and the call falls through to return the rasteriser's message.
    // When only the deadline passed, it gives its own reason instead.
    if (status == NC_ERROR_CANCELLED) {
        if (rendering.stop->load()) {
            *interrupted = true;
        } else {
            return QStringLiteral("rendering its pages took too long");
        }
    }
    // An empty result means every page was written.
    return status == NC_OK ? QString() : QString::fromUtf8(result.message);
}

}  // namespace

RenderedPages RenderPages(const PageRendering& rendering, const QString& pdf,
                          const QByteArray& data, const QStringList& numbers,
                          const QString& staging, const QString& stem) {
    // texts is filled completely before pointers takes its addresses. It must outlive
    // vm_stamp_pdf, since the pointers refer to its buffers.
    RenderedPages rendered;
    std::vector<QByteArray> texts;
    std::vector<const char*> pointers;
    for (const QString& number : numbers) texts.push_back(number.toLatin1());
    for (const QByteArray& text : texts) pointers.push_back(text.constData());
    // Kept in a named array, because style holds a pointer to its bytes.
    const QByteArray font = rendering.settings->stampFont.toLatin1();
    const vm_stamp_style style{PositionOf(rendering.settings->stampPosition),
                               rendering.settings->stampPoints, font.constData()};
    unsigned char* stamped = nullptr;
    size_t size = 0;
    char message[1024] = "";
    const QByteArray path = QFile::encodeName(pdf);
    // An empty pdf path passes nullptr, so the stamper reads `data` instead of a file.
    if (vm_stamp_pdf(pdf.isEmpty() ? nullptr : path.constData(),
                     reinterpret_cast<const unsigned char*>(data.constData()),
                     static_cast<size_t>(data.size()), pointers.data(),
                     static_cast<int>(pointers.size()), &style, &stamped, &size, message,
                     sizeof message) != 0) {
        rendered.problem = QString::fromUtf8(message);
        return rendered;
    }
    // vm_stamp_pdf returns a malloc'd block, so the bytes are copied and the block released with
    // free.
    const QByteArray pages(reinterpret_cast<const char*>(stamped), static_cast<qsizetype>(size));
    free(stamped);
    const int count = static_cast<int>(numbers.size());
    // count equals the PDF's page count, which vm_stamp_pdf has already checked. Every page first
    // gets its Group 4 file.
    rendered.problem = RenderSplit(rendering, pages, count, NC_MODE_BW, NC_COMPRESS_G4, staging,
                                   stem, ".tif", &rendered.interrupted);
    if (!rendered.problem.isEmpty()) return rendered;
    if (rendering.settings->colourJpeg) {
        // The pages once more as the rasteriser sees their colours: those it keeps in colour
        // become JPEGs instead of their black-and-white pages.
        rendered.problem = RenderSplit(rendering, pages, count, NC_MODE_AUTO, NC_COMPRESS_LZW,
                                       staging, stem, ".auto.tif", &rendered.interrupted);
        if (!rendered.problem.isEmpty()) return rendered;
    }
    // For example, with stem "doc", page 3 starts as staging/doc-3.tif. If doc-3.auto.tif is RGB,
    // doc-3.jpg is made and the .tif is deleted. The .auto.tif is always removed.
    for (int page = 1; page <= count; ++page) {
        const QString base = staging + QLatin1Char('/') + stem + QStringLiteral("-%1").arg(page);
        QString file = base + QStringLiteral(".tif");
        if (rendering.settings->colourJpeg) {
            const QString automatic = base + QStringLiteral(".auto.tif");
            if (IsColourTiff(automatic)) {
                const QString jpeg = base + QStringLiteral(".jpg");
                if (vm_tiff_to_jpeg(QFile::encodeName(automatic).constData(),
                                    QFile::encodeName(jpeg).constData(), message,
                                    sizeof message) != 0) {
                    rendered.problem = QString::fromUtf8(message);
                    return rendered;
                }
                QFile::remove(file);
                file = jpeg;
            }
            QFile::remove(automatic);
        }
        // One entry per number, in page order.
        rendered.staged << file;
    }
    return rendered;
}

RenderedPages RenderPlaceholder(const PageRendering& rendering, const QString& reason,
                                const QStringList& numbers, const QString& staging) {
    RenderedPages all;
    unsigned char* pdf = nullptr;
    size_t size = 0;
    char message[1024] = "";
    // Newlines become spaces, because the placeholder page wraps its text only at spaces.
    QString text = QStringLiteral("Document could not be imaged: ") + reason;
    text.replace(QLatin1Char('\n'), QLatin1Char(' '));
    if (vm_placeholder_pdf(text.toLatin1().constData(), &pdf, &size, message, sizeof message) !=
        0) {
        all.problem = QString::fromUtf8(message);
        return all;
    }
    const QByteArray page(reinterpret_cast<const char*>(pdf), static_cast<qsizetype>(size));
    free(pdf);
    // A placeholder is black and white whatever the production's colour pages.
    ProductionSettings settings = *rendering.settings;
    settings.colourJpeg = false;
    PageRendering plain = rendering;
    plain.settings = &settings;
    // Each number gets its own render of the same one-page PDF. Stems placeholder-1, placeholder-2
    // and so on keep the files apart. A failure or stop returns that single call's result, which
    // lists only its own staged file.
    for (qsizetype i = 0; i < numbers.size(); ++i) {
        const RenderedPages one = RenderPages(plain, QString(), page, {numbers[i]}, staging,
                                              QStringLiteral("placeholder-%1").arg(i + 1));
        if (!one.problem.isEmpty() || one.interrupted) return one;
        all.staged << one.staged;
    }
    return all;
}

}  // namespace vellumate::production
