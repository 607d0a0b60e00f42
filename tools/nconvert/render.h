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

/* `components` for nc_render_page_into: grey when the page draws in solid black and white only
   (text, rules and fills without transparency, images or shadings), whose grey rendering is
   sample for sample what each channel of its RGB rendering would be; RGB otherwise. The
   pixmap's n says which. */
#define NC_GREY_IF_PLAIN 0

/* Where a page box of width x height points goes on a fax page of NC_FAX_WIDTH pixels at 204
   dots an inch across and `yres` down: pages at least about A4's width (A4, letter, legal and
   anything wider) are scaled to fill the width, keeping their proportions; narrower ones keep
   their size, centred. sx and sy are pixels a point, x_offset the left margin in pixels, w x h
   the page in pixels. */
typedef struct {
    float sx, sy;
    int x_offset;
    int w, h;
} nc_fax_page;
nc_fax_page nc_fax_geometry(float width, float height, int yres);

/* Size in pixels of page `number` as a fax page at `yres` lines an inch. Throws on failure. */
void nc_fax_page_size(fz_context* ctx, fz_document* doc, int number, int yres, int* w, int* h);

/* nc_render_page_into for a fax page (grey, one sample a pixel): the page drawn at
   nc_fax_geometry's place and scale into w x h pixels (as given by nc_fax_page_size). */
fz_pixmap* nc_render_fax_page_into(fz_context* ctx, fz_document* doc, int number, int yres, int w,
                                   int h, unsigned char* samples, int ink);

#ifdef __cplusplus
}
#endif

#endif
