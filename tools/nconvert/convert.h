#ifndef NCONVERT_CONVERT_H
#define NCONVERT_CONVERT_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* How pages are stored. */
typedef enum {
    NC_MODE_AUTO,  /* 8-bit grey for pages whose pixels are all grey, 8-bit RGB for the others */
    NC_MODE_COLOR, /* 8-bit RGB for every page */
    NC_MODE_GRAY,  /* 8-bit grey for every page */
    NC_MODE_BW /* 1 bit per pixel, 0 is white (min-is-white, as fax and imaging readers expect) */
} nc_mode;

typedef enum {
    NC_COMPRESS_LZW,
    NC_COMPRESS_DEFLATE,
    NC_COMPRESS_NONE,
    NC_COMPRESS_G4 /* CCITT Group 4, bilevel pages only */
} nc_compress;

typedef struct {
    int dpi;       /* resolution of the raster and of the TIFF's resolution tags */
    int threads;   /* worker threads; 0 means one per available processor */
    int predictor; /* 1: TIFF horizontal differencing on RGB pages compressed with LZW or deflate */
    int max_side;  /* largest page side accepted, in pixels */
    nc_mode mode;
    nc_compress compress;
    int threshold; /* bilevel: a pixel whose grey level is below this percentage of white is black
                    */
    int dither;    /* bilevel: error diffusion instead of a plain threshold */
    int ink; /* bilevel: recolour the page so that marks of every colour stay visible (ink.h), then
                threshold; set by default, cleared by an explicit -threshold or -dither */
} nc_options;

/* Limits of the values the command line accepts. */
#define NC_MIN_DPI 50
#define NC_MAX_DPI 1200
#define NC_MIN_THRESHOLD 1
#define NC_MAX_THRESHOLD 99

/* Default options: 300 dpi, one worker per processor, pages up to NC_MAX_SIDE, automatic grey or
   colour pages, LZW, threshold 50 %, no dithering, bilevel pages drawn as ink. The predictor is
   used on RGB pages only: on colour and photographic content it makes LZW files several times
   smaller, while on antialiased grey text the differences compress worse than the pixels
   themselves. */
nc_options nc_default_options(void);

/* Reads the command line
     -xall [-dpi N] [-mode M] [-threshold P] [-dither] [-compress C] -multi -out tiff -o OUT IN
   (the switches before "-o" in any order, each at most once) into `options`, `out` and `in`.
   Returns 0, or -1 for anything else: an unknown or repeated switch, a missing one, a value out of
   range, "-threshold", "-dither" or "-compress g4" without "-mode bw", an empty path. */
int nc_parse_command_line(int argc, char** argv, nc_options* options, const char** out,
                          const char** in);

/* The one-line usage text (without a line end). */
extern const char nc_usage[];

/* Renders every page of the PDF `in` into one multi-page TIFF at `out`. Never replaces an
   existing `out`: the TIFF is written to a temporary file in out's folder and moved into place
   only when complete. Returns 0 on success; otherwise writes a one-line reason to `message`
   (without the program name) and leaves neither `out` nor a temporary file behind. One conversion
   at a time per process: the temporary file's name is kept for the signal handler. */
int nc_convert(const char* in, const char* out, const nc_options* options, char* message,
               size_t message_size);

/* Installs handlers so that SIGTERM, SIGINT and SIGHUP remove the temporary file of a running
   conversion before the process ends, and ignores SIGXFSZ so that a file size limit fails the
   conversion ("File too large") instead of ending the process. */
void nc_install_signal_cleanup(void);

#ifdef __cplusplus
}
#endif

#endif
