/* A colour page of a production as a JPEG: the RGB TIFF page the rasteriser wrote, read with
 * libtiff and compressed with libjpeg (whose errors unwind by longjmp, hence plain C). */
/* jpeglib.h needs size_t and FILE declared before it. */
#include <stddef.h>
#include <stdio.h>
/* clang-format off */
#include <jpeglib.h>
/* clang-format on */
#include <setjmp.h>
#include <stdlib.h>
#include <tiffio.h>

#include "batch/production/Stamp.h"

/* Good enough for review, about a tenth of the LZW page's size. */
#define VM_JPEG_QUALITY 85

/* manager must stay the first member: jpeg_failed casts the library's error pointer back to the
   whole struct. */
struct jpeg_failure {
    struct jpeg_error_mgr manager;
    jmp_buf back;
    char text[JMSG_LENGTH_MAX];
};

/* Installed in place of libjpeg's default error_exit, which ends the process; it keeps the
   library's message and jumps back into vm_tiff_to_jpeg. */
static void jpeg_failed(j_common_ptr info) {
    struct jpeg_failure* failure = (struct jpeg_failure*)info->err;
    info->err->format_message(info, failure->text);
    longjmp(failure->back, 1);
}

/* Returns 0 on success, or -1 with a reason in message; after a failure no partly written JPEG is
   left at jpeg_path. */
int vm_tiff_to_jpeg(const char* tiff_path, const char* jpeg_path, char* message,
                    size_t message_size) {
    TIFF* tiff = TIFFOpen(tiff_path, "r");
    if (!tiff) {
        snprintf(message, message_size, "cannot read the colour page %s", tiff_path);
        return -1;
    }
    uint32_t width = 0, height = 0;
    uint16_t samples = 0, bits = 0, unit = RESUNIT_INCH;
    /* Kept at 300 per inch when the TIFF has no resolution tags. */
    float xres = 300, yres = 300;
    TIFFGetField(tiff, TIFFTAG_IMAGEWIDTH, &width);
    TIFFGetField(tiff, TIFFTAG_IMAGELENGTH, &height);
    TIFFGetFieldDefaulted(tiff, TIFFTAG_SAMPLESPERPIXEL, &samples);
    TIFFGetFieldDefaulted(tiff, TIFFTAG_BITSPERSAMPLE, &bits);
    TIFFGetField(tiff, TIFFTAG_XRESOLUTION, &xres);
    TIFFGetField(tiff, TIFFTAG_YRESOLUTION, &yres);
    TIFFGetFieldDefaulted(tiff, TIFFTAG_RESOLUTIONUNIT, &unit);
    /* Only 3 samples of 8 bits are accepted, so each TIFF scanline can be handed to libjpeg
       unchanged as JCS_RGB. */
    if (samples != 3 || bits != 8 || width == 0 || height == 0) {
        TIFFClose(tiff);
        snprintf(message, message_size, "the colour page %s is not 8-bit RGB", tiff_path);
        return -1;
    }
    unsigned char* row = malloc((size_t)TIFFScanlineSize(tiff));
    FILE* out = fopen(jpeg_path, "wb");
    if (!row || !out) {
        snprintf(message, message_size, "cannot write %s", jpeg_path);
        free(row);
        if (out) fclose(out);
        TIFFClose(tiff);
        return -1;
    }
    struct jpeg_compress_struct info;
    struct jpeg_failure failure;
    info.err = jpeg_std_error(&failure.manager);
    failure.manager.error_exit = jpeg_failed;
    int status = 0;
    /* setjmp returns non-zero when jpeg_failed or a failed scanline read jumps back; both then
       share the cleanup below. */
    if (setjmp(failure.back)) {
        snprintf(message, message_size, "cannot write %s: %s", jpeg_path, failure.text);
        status = -1;
    } else {
        jpeg_create_compress(&info);
        jpeg_stdio_dest(&info, out);
        info.image_width = width;
        info.image_height = height;
        info.input_components = 3;
        info.in_color_space = JCS_RGB;
        jpeg_set_defaults(&info);
        jpeg_set_quality(&info, VM_JPEG_QUALITY, TRUE);
        /* JFIF density unit 2 is dots per centimetre and 1 dots per inch. */
        info.density_unit = unit == RESUNIT_CENTIMETER ? 2 : 1;
        /* Rounded to the nearest whole number, e.g. 299.6 becomes 300. */
        info.X_density = (UINT16)(xres + 0.5f);
        info.Y_density = (UINT16)(yres + 0.5f);
        jpeg_start_compress(&info, TRUE);
        for (uint32_t y = 0; y < height; ++y) {
            if (TIFFReadScanline(tiff, row, y, 0) < 0) {
                /* A read failure takes the same jump as a libjpeg error, so it is reported and
                   cleaned up in one place. */
                snprintf(failure.text, sizeof failure.text, "the colour page cannot be read");
                longjmp(failure.back, 1);
            }
            JSAMPROW rows[1] = {row};
            jpeg_write_scanlines(&info, rows, 1);
        }
        jpeg_finish_compress(&info);
    }
    jpeg_destroy_compress(&info);
    free(row);
    TIFFClose(tiff);
    /* An fclose failure is reported only when nothing failed earlier, so the first reason is the
       one kept. */
    if (fclose(out) != 0 && status == 0) {
        snprintf(message, message_size, "cannot write %s", jpeg_path);
        status = -1;
    }
    if (status != 0) remove(jpeg_path);
    return status;
}
