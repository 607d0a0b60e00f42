#ifndef NCONVERT_RENDER_H
#define NCONVERT_RENDER_H

#include <mupdf/fitz.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Largest page side we agree to render, in pixels. */
#define NC_MAX_SIDE 20000

/* Thinnest stroke the renderer draws, in device pixels. Hairline and 0.5 pt table rules then cover
   at least this many pixel rows, so antialiasing cannot spread them into a pale grey band. */
#define NC_MIN_LINE_WIDTH_PX 3.0f

/* A base context set up the way every page is rendered: lock functions installed (so it can be
   cloned for worker threads), quiet error and warning callbacks (we print our own one-line
   messages), full antialiasing and the minimum stroke width. NULL when out of memory. */
fz_context* nc_new_context(void);
void nc_drop_context(fz_context* ctx);

/* Pixel size of a page of width x height points at dpi: each side rounded to the nearest pixel,
   as Ghostscript does (an A4 page is 2480 x 3508 at 300 dpi). */
int nc_pixels(float points, int dpi);

/* Opens a PDF file as a PDF whatever its name. Throws on failure. */
fz_document* nc_open_pdf(fz_context* ctx, const char* path);
/* The same, from bytes in memory (the buffer must outlive the document). */
fz_document* nc_open_pdf_memory(fz_context* ctx, const unsigned char* data, size_t size);

/* Size in pixels of page `number` at dpi. Throws on failure. */
void nc_page_size(fz_context* ctx, fz_document* doc, int number, int dpi, int* w, int* h);

/* Renders page `number` at dpi into an RGB pixmap of exactly w x h pixels (as given by
   nc_page_size) on a white background, with the page's top left corner at pixel (0,0). Throws on
   failure; the caller drops the pixmap. */
fz_pixmap* nc_render_page(fz_context* ctx, fz_document* doc, int number, int dpi, int w, int h);

/* The same with `components` samples per pixel (1: grey, 3: RGB) into `samples`, a caller-owned
   buffer of w * h * components bytes that the pixmap uses but does not free (NULL: the pixmap
   allocates its own). With `ink` set, the page is drawn through the ink device (ink.h) for
   black-and-white output. */
fz_pixmap* nc_render_page_into(fz_context* ctx, fz_document* doc, int number, int dpi, int w, int h,
                               int components, unsigned char* samples, int ink);

#ifdef __cplusplus
}
#endif

#endif
