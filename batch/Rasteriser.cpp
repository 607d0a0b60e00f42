/*
 * Builds the rasteriser's command line and reads its TIFF back, checking that every page matches
 * the asked options. It also compares the page count with the PDF's and moves finished files from
 * their hidden part names to their final names. Part names keep each output in its own folder, so
 * publishing is a single rename. PublishPages moves a split document's pages as a group and
 * removes the ones already moved when a later one cannot be moved.
 */
#include "batch/Rasteriser.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <tiffio.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QFile>
#include <cmath>
#include <vector>

#include "batch/Leftovers.h"
#include "batch/PdfPages.h"
#include "convert/RasteriserCommand.h"
#include "diag/Failure.h"
#include "platform/FileUtil.h"

namespace vellumate::batch {

QStringList RasteriserArguments(const QString& program, const ImageOptions& image,
                                const QString& out, const QString& pdf) {
    // The program goes first, followed by the six image options in the order NconvertArguments
    // takes them.
    return QStringList{program} + NconvertArguments({image.dpi, image.mode, image.compress,
                                                     image.threshold, image.dither, image.fax},
                                                    out, pdf);
}

QString VerifyTiff(const QString& path, const ImageOptions& image, int* pages) {
    *pages = 0;
    // If the file cannot be opened, the function returns at once and *pages stays 0.
    TIFF* tiff = TIFFOpen(QFile::encodeName(path).constData(), "r");
    if (!tiff) return QStringLiteral("the rasteriser's output cannot be read as a TIFF");
    QString problem;
    int page = 0;
    // Each pass checks one TIFF directory, which is one page. page counts the directories reached,
    // so after a break it names the failing page.
    do {
        ++page;
        float xres = 0, yres = 0;
        // These start values are used only where TIFFGetFieldDefaulted finds neither the tag nor a
        // library default.
        uint16_t unit = RESUNIT_INCH, bits = 1, samples = 1, compression = COMPRESSION_NONE;
        TIFFGetFieldDefaulted(tiff, TIFFTAG_RESOLUTIONUNIT, &unit);
        TIFFGetFieldDefaulted(tiff, TIFFTAG_BITSPERSAMPLE, &bits);
        TIFFGetFieldDefaulted(tiff, TIFFTAG_SAMPLESPERPIXEL, &samples);
        TIFFGetFieldDefaulted(tiff, TIFFTAG_COMPRESSION, &compression);
        // Resolution has no default, so a page that lacks either tag fails rather than being taken
        // as any dpi.
        if (!TIFFGetField(tiff, TIFFTAG_XRESOLUTION, &xres) ||
            !TIFFGetField(tiff, TIFFTAG_YRESOLUTION, &yres)) {
            problem = QStringLiteral("page %1 has no resolution").arg(page);
            break;
        }
        // A centimetre unit is turned into inches: 118.11 per cm × 2.54 is about 300 dpi.
        const double perInch = unit == RESUNIT_CENTIMETER ? 2.54 : 1.0;
        // Fax pages: 204 dpi across, 98 or 196 down, 1728 pixels wide.
        const bool fax = !image.fax.isEmpty();
        const int xdpi = fax ? 204 : image.dpi;
        // "fine" gives 196 lines per inch, and any other non-empty fax value gives 98. Outside
        // fax, both directions are image.dpi.
        const int ydpi = !fax ? image.dpi : image.fax == QLatin1String("fine") ? 196 : 98;
        uint32_t width = 0;
        // If the tag is missing, width stays 0, and a fax page then fails the 1728 check.
        TIFFGetField(tiff, TIFFTAG_IMAGEWIDTH, &width);
        // The allowed difference is half a dpi: 299.6 passes for 300, and 299.4 fails.
        if (std::fabs(xres * perInch - xdpi) > 0.5 || std::fabs(yres * perInch - ydpi) > 0.5) {
            problem = fax ? QStringLiteral("page %1 has %2 x %3 dpi, not the fax's %4 x %5")
                                .arg(page)
                                .arg(xres * perInch)
                                .arg(yres * perInch)
                                .arg(xdpi)
                                .arg(ydpi)
                          : QStringLiteral("page %1 has %2 dpi, not %3")
                                .arg(page)
                                .arg(xres * perInch)
                                .arg(image.dpi);
            break;
        }
        if (fax && width != 1728) {
            problem = QStringLiteral("page %1 is %2 pixels wide, not the fax width 1728")
                          .arg(page)
                          .arg(width);
            break;
        }
        const QString& mode = image.mode;
        // An empty mode or "auto" accepts any page. "color" accepts three or more samples, so an
        // RGBA page passes.
        const bool modeOk = mode.isEmpty() || mode == QLatin1String("auto") ||
                            (mode == QLatin1String("bw") && bits == 1 && samples == 1) ||
                            (mode == QLatin1String("gray") && bits == 8 && samples == 1) ||
                            (mode == QLatin1String("color") && bits == 8 && samples >= 3);
        if (!modeOk) {
            problem = QStringLiteral("page %1 is not in %2 mode (%3 bits, %4 samples)")
                          .arg(page)
                          .arg(mode)
                          .arg(bits)
                          .arg(samples);
            break;
        }
        const QString& kind = image.compress;
        // An empty kind accepts any compression. Both deflate tag values count as deflate. Any
        // kind starting with "g3", such as the fax profiles' "g3-2d", accepts every Group 3 page.
        // A kind not listed here matches nothing, so every page fails.
        const bool compressionOk =
            kind.isEmpty() || (kind == QLatin1String("lzw") && compression == COMPRESSION_LZW) ||
            (kind == QLatin1String("deflate") &&
             (compression == COMPRESSION_ADOBE_DEFLATE || compression == COMPRESSION_DEFLATE)) ||
            (kind == QLatin1String("none") && compression == COMPRESSION_NONE) ||
            (kind == QLatin1String("g4") && compression == COMPRESSION_CCITTFAX4) ||
            (kind.startsWith(QLatin1String("g3")) && compression == COMPRESSION_CCITTFAX3);
        if (!compressionOk) {
            problem = QStringLiteral("page %1 is not %2-compressed").arg(page).arg(kind);
            break;
        }
    } while (TIFFReadDirectory(tiff));
    TIFFClose(tiff);
    // The page count is reported only when every page passed; otherwise *pages stays 0.
    if (problem.isEmpty()) *pages = page;
    return problem;
}

int PdfPageCount(const QString& pdf, QString* why) {
    // The buffer starts empty, so *why becomes empty text if the reader writes no reason.
    char message[512] = "";
    const int count =
        vellumate_pdf_page_count(QFile::encodeName(pdf).constData(), message, sizeof message);
    if (count < 0 && why) *why = QString::fromUtf8(message);
    return count;
}

QString ComparePageCount(int tiffPages, const QString& pdf) {
    QString why;
    const int pdfPages = PdfPageCount(pdf, &why);
    // A negative count means the PDF could not be read; the reader's message is added to the
    // reason.
    if (pdfPages < 0) return QStringLiteral("the office's PDF cannot be read back: ") + why;
    if (pdfPages != tiffPages) {
        return QStringLiteral("the TIFF has %1 pages but the PDF has %2")
            .arg(tiffPages)
            .arg(pdfPages);
    }
    return {};
}

// When replace is false, RenameNoReplace's result is used as an error number, with 0 meaning
// success. EEXIST from it means a file took the name during the conversion.
void PublishOutput(const QString& finished, const QString& output, bool replace) {
    // A plain rename replaces whatever is at the name, a planted link included, and never
    // writes through it.
    const int error =
        replace ? (::rename(NativePath(finished).constData(), NativePath(output).constData()) == 0
                       ? 0
                       : errno)
                : RenameNoReplace(finished, output);
    if (error != 0) {
        throw Failure(
            FileSystemFailureCode(error),
            error == EEXIST
                ? QStringLiteral("its output appeared while it was converted; left as it is")
                : QStringLiteral("cannot move the output into place: ") + ErrnoText(error));
    }
}

QString PartName(const QString& output, int position) {
    // For example, position 3 gives PartPrefix() followed by "3.tiff", in the output's own folder.
    return FolderOf(output) + PartPrefix() + QStringLiteral("%1.tiff").arg(position);
}

QString PagePartName(const QString& output, int position, int page) {
    // For example, position 3, page 12 gives PartPrefix() followed by "3-page12.tiff".
    return FolderOf(output) + PartPrefix() +
           QStringLiteral("%1-page%2.tiff").arg(position).arg(page);
}

void PublishPages(const QStringList& finished, const QStringList& outputs, bool replace) {
    // moved[j] holds the device and inode of finished[j], recorded before its move. A rename keeps
    // both, so the file can still be recognised at outputs[j]. outputs must have at least as many
    // entries as finished.
    std::vector<struct stat> moved;
    for (qsizetype i = 0; i < finished.size(); ++i) {
        struct stat info {};
        // A part that cannot be examined stops the publishing with lstat's error before anything
        // is renamed for it.
        const bool seen = ::lstat(NativePath(finished[i]).constData(), &info) == 0;
        int error = seen ? 0 : errno;
        if (error == 0) {
            error = replace ? (::rename(NativePath(finished[i]).constData(),
                                        NativePath(outputs[i]).constData()) == 0
                                   ? 0
                                   : errno)
                            : RenameNoReplace(finished[i], outputs[i]);
        }
        if (error != 0) {
            // Taken back while each is still the file moved there.
            for (size_t j = 0; j < moved.size(); ++j) {
                struct stat now {};
                if (::lstat(NativePath(outputs[j]).constData(), &now) == 0 &&
                    now.st_dev == moved[j].st_dev && now.st_ino == moved[j].st_ino) {
                    ::unlink(NativePath(outputs[j]).constData());
                }
            }
            // After the earlier pages are removed, the page that failed and any later ones stay
            // under their part names.
            throw Failure(FileSystemFailureCode(error),
                          error == EEXIST
                              ? QStringLiteral("its page file %1 appeared while it was converted "
                                               "(another document's?); left as it is, and none of "
                                               "its pages written")
                                    .arg(outputs[i])
                              : QStringLiteral("cannot move the page file %1 into place: %2")
                                    .arg(outputs[i], ErrnoText(error)));
        }
        // info is stored only after a successful move, so moved lines up index by index with
        // outputs.
        moved.push_back(info);
    }
}

}  // namespace vellumate::batch
