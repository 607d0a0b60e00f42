/* Our PDF to multi-page TIFF rasteriser as a library (libvellumate-raster): the nconvert program
 * and the batch converter both render through it, so a mode or a fix lands in both.
 *
 * Plain C, usable from C++. A rasteriser (nc_rasteriser) is one worker's context: it keeps its
 * MuPDF context, its coders' tables and its page buffers from one document to the next. Use
 * each rasteriser from one thread at a time; several rasterisers may convert at once in one
 * process. */
#ifndef NCONVERT_RASTERISER_H
#define NCONVERT_RASTERISER_H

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
    NC_COMPRESS_G4,   /* CCITT Group 4, bilevel pages only */
    NC_COMPRESS_G3,   /* CCITT Group 3 one-dimensional (Modified Huffman), bilevel pages only,
                         byte-aligned end-of-line codes */
    NC_COMPRESS_G3_2D /* CCITT Group 3 two-dimensional (Modified READ, K = 2 below 150 lines an
                         inch, else 4), bilevel pages only, byte-aligned end-of-line codes */
} nc_compress;

/* Fax pages (TIFF Class F): 1728 pixels wide, bilevel, Group 3 in one strip a page, the
   resolution fixed at 204 dots an inch across and 98 (normal) or 196 (fine) down. Pages of
   about A4 or letter width and wider ones are scaled to fill the width; narrower ones keep their
   size, centred. */
typedef enum { NC_FAX_NONE, NC_FAX_NORMAL, NC_FAX_FINE } nc_fax;

#define NC_FAX_WIDTH 1728
#define NC_FAX_XRES 204
#define NC_FAX_YRES_NORMAL 98
#define NC_FAX_YRES_FINE 196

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
    nc_fax fax; /* fax pages instead of pages at dpi (mode NC_MODE_BW, compression G3 only) */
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
     -xall [-dpi N] [-mode M] [-threshold P] [-dither] [-compress C] [-fax normal|fine] -multi
     -out tiff -o OUT IN
   (the switches before "-o" in any order, each at most once) into `options`, `out` and `in`.
   "-fax" makes bilevel fax pages, Group 3 one-dimensional unless "-compress g3-2d"; it takes no
   "-dpi", a "-mode" other than bw or a compression other than g3 and g3-2d. Returns 0, or -1 for
   anything else: an unknown or repeated switch, a missing one, a value out of range,
   "-threshold", "-dither" or "-compress g4|g3|g3-2d" without "-mode bw" or "-fax", an empty
   path. */
int nc_parse_command_line(int argc, char** argv, nc_options* options, const char** out,
                          const char** in);

/* nc_parse_command_line with the page switches, which it refuses:
     -pages LIST  only the pages LIST selects (nc_parse_page_selection)
     -split       one TIFF a page; OUT is then a pattern with one "%d" or "%0Nd" (N from 1 to 9)
                  for the page number ("page-%03d.tiff"), "%%" for a percent sign
   into `pages` (its `pages` array to be freed with free(); for -split, name_page and name_user
   name each page from OUT, which must stay valid). */
struct nc_pages_s;
int nc_parse_command_line_pages(int argc, char** argv, nc_options* options, const char** out,
                                const char** in, struct nc_pages_s* pages);

/* A name_page function (see nc_pages) for a -split pattern, passed as `pattern`. */
int nc_name_page_from_pattern(void* pattern, int page, int pages, char* name, size_t size);

/* The one-line usage text (without a line end). */
extern const char nc_usage[];

/* What went wrong, for callers that act on it; the message says it in words. */
typedef enum {
    NC_OK = 0,
    NC_ERROR_OPTIONS,       /* options out of range or contradictory */
    NC_ERROR_INPUT,         /* input missing, unreadable, not a PDF, truncated, damaged, encrypted,
                               without pages, or with a page too large to render */
    NC_ERROR_PAGE_COUNT,    /* the PDF's page count is not the one the caller expected */
    NC_ERROR_OUTPUT_EXISTS, /* something is already at the output's name */
    NC_ERROR_OUTPUT,        /* the output cannot be created or written (system_error says why:
                               ENOSPC, EFBIG, EDQUOT, EIO...) */
    NC_ERROR_RENDER,        /* a page failed to render */
    NC_ERROR_RESOURCES,     /* out of memory, or no thread could be started */
    NC_ERROR_CANCELLED,     /* the caller's cancel test said stop */
    NC_ERROR_PAGE_RANGE     /* the page selection asks for a page the PDF does not have */
} nc_status;

/* The PDF to render: a file (`path`) or bytes in memory (`data`, `size`; used only while the
   call runs). */
typedef struct {
    const char* path;
    const unsigned char* data;
    size_t size;
    /* How messages name the input; NULL: the path, or "PDF in memory". */
    const char* name;
    /* The page count the caller knows the PDF must have (for example the one the office reported
       when it exported it); 0 accepts any. Checked before any page is rendered. */
    int expected_pages;
} nc_input;

/* The outcome of one conversion. The *_seconds are CPU time summed over the threads that did the
   work: opening and measuring the document, rendering, the grey test of automatic mode, turning
   rows into strips (bilevel conversion and compression) and writing the TIFF (libtiff, the
   file's writes and its sync). */
typedef struct {
    nc_status status;
    int system_error; /* errno behind an NC_ERROR_OUTPUT, else 0 */
    int pages;        /* pages in the PDF once it was measured */
    char message[1024];
    double open_seconds, render_seconds, test_seconds, compress_seconds, write_seconds;
} nc_result;

/* Asked between pages and between bands of a page, from any of the conversion's threads (one at
   a time, under the conversion's lock: keep it to reading a flag): non-zero stops the conversion
   (NC_ERROR_CANCELLED, nothing left behind). A page being rendered is finished first. */
typedef int (*nc_cancel_test)(void* user);

/* Told after each page is written to the output, with the pages written so far and the pages
   the conversion writes in all, from the writing thread under the conversion's lock: keep it to
   storing the numbers. */
typedef void (*nc_progress)(void* user, int pages_done, int pages);

typedef struct nc_rasteriser nc_rasteriser;

/* A new rasteriser, or NULL when out of memory. */
nc_rasteriser* nc_rasteriser_new(void);
void nc_rasteriser_free(nc_rasteriser* rasteriser);

/* Renders every page of `in` into one multi-page TIFF at `out` with `options` (NULL: the
   defaults; options.threads threads, 1 for a rasteriser that is one of many workers). Never
   replaces an existing `out`: the TIFF is written to a temporary file (".nconvert-XXXXXX") in
   out's folder and moved into place only when complete. Returns NC_OK, or the status of the
   failure with a one-line reason in result->message (without a program name); then neither `out`
   nor a temporary file is left behind. `cancelled` may be NULL. `result` may be NULL. */
nc_status nc_rasteriser_convert(nc_rasteriser* rasteriser, const nc_input* in, const char* out,
                                const nc_options* options, nc_cancel_test cancelled, void* user,
                                nc_result* result);

/* Which pages to write, and where. */
typedef struct nc_pages_s {
    /* Page numbers (1 = the first page) to write, in the PDF's order and each once however they
       are listed; NULL writes every page. */
    const int* pages;
    int count;
    /* Non-zero: one single-page TIFF a page instead of one multi-page TIFF. Each page's file is
       named by `name_page` (required then): it writes into `name` the path for page number
       `page` (1-based, of the PDF) of a PDF of `pages` pages, and returns 0, or -1 when the name
       does not fit. */
    int split;
    int (*name_page)(void* user, int page, int pages, char* name, size_t size);
    void* name_user;
} nc_pages;

/* As nc_rasteriser_convert, writing the pages `pages` selects (NULL: every page into `out`).
   A page number outside the PDF fails with NC_ERROR_PAGE_RANGE before anything is rendered.
   With `split`, `out` is not used; the page files are written under temporary names and
   published together once all are complete: a failure or a stop leaves none of them behind, and
   one that already exists fails the document (NC_ERROR_OUTPUT_EXISTS) before any page is
   rendered. Each page file is a one-page TIFF whose page is byte for byte the page the
   multi-page TIFF would hold. result->pages is the PDF's page count. */
nc_status nc_rasteriser_convert_pages(nc_rasteriser* rasteriser, const nc_input* in,
                                      const char* out, const nc_pages* pages,
                                      const nc_options* options, nc_cancel_test cancelled,
                                      void* user, nc_result* result);

/* Reads a page selection such as "1-3,7" (page numbers from 1, ascending ranges, separated by
   commas, no spaces) into a new array of page numbers (free it with free()). Returns 0, or -1
   for anything else ("3-1", "0", "a", an empty part) or when out of memory. The array lists the
   pages as written ("7,1-3" gives 7, 1, 2, 3); a conversion writes them in the PDF's order. */
int nc_parse_page_selection(const char* text, int** pages, int* count);

/* Sets what is told of each page this rasteriser's conversions write (NULL: nothing), until set
   again. */
void nc_rasteriser_set_progress(nc_rasteriser* rasteriser, nc_progress progress, void* user);

/* Gives back the page buffers kept for the next document (they are kept up to the size of the
   pages in flight, at most a few hundred megabytes at high resolutions). */
void nc_rasteriser_trim(nc_rasteriser* rasteriser);

/* nconvert's whole run for one command line: parses it, converts, prints the reason of a failure
   as "nconvert: REASON" on stderr, and with NCONVERT_TIMING set in the environment the time each
   step took. Returns the program's exit status: 0 done, 1 failed, 2 wrong command line. */
int nc_main(int argc, char** argv);

/* One conversion with a rasteriser of its own: nc_rasteriser_convert from the file `in`, the
   reason (if any) copied to `message`. Returns 0 on success, -1 otherwise. */
int nc_convert(const char* in, const char* out, const nc_options* options, char* message,
               size_t message_size);

/* Installs handlers so that SIGTERM, SIGINT and SIGHUP remove the temporary files of running
   conversions before the process ends, and ignores SIGXFSZ so that a file size limit fails the
   conversion ("File too large") instead of ending the process. For programs that leave these
   signals to the rasteriser (nconvert); a program with its own handlers cleans up its own way. */
void nc_install_signal_cleanup(void);

#ifdef __cplusplus
}
#endif

#endif
