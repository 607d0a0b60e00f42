#include "render.h"

#include <math.h>
#include <pthread.h>
#include <string.h>

#include "ink.h"
#include "rasteriser.h"

static pthread_mutex_t g_locks[FZ_LOCK_MAX];
static pthread_once_t g_locks_once = PTHREAD_ONCE_INIT;

static void init_locks(void) {
    for (int i = 0; i < FZ_LOCK_MAX; i++) pthread_mutex_init(&g_locks[i], NULL);
}
static void lock(void* user, int n) {
    (void)user;
    pthread_mutex_lock(&g_locks[n]);
}
static void unlock(void* user, int n) {
    (void)user;
    pthread_mutex_unlock(&g_locks[n]);
}
static void quiet(void* user, const char* message) {
    (void)user;
    (void)message;
}

fz_context* nc_new_context(void) {
    pthread_once(&g_locks_once, init_locks);
    static const fz_locks_context locks = {NULL, lock, unlock};
    fz_context* ctx = fz_new_context(NULL, &locks, FZ_STORE_DEFAULT);
    if (!ctx) return NULL;
    fz_set_error_callback(ctx, quiet, NULL);
    fz_set_warning_callback(ctx, quiet, NULL);
    fz_set_aa_level(ctx, 8);
    fz_set_graphics_min_line_width(ctx, NC_MIN_LINE_WIDTH_PX);
    fz_try(ctx) fz_register_document_handlers(ctx);
    fz_catch(ctx) {
        fz_drop_context(ctx);
        return NULL;
    }
    return ctx;
}

void nc_drop_context(fz_context* ctx) { fz_drop_context(ctx); }

int nc_pixels(float points, int dpi) {
    const double px = floor((double)points * dpi / 72.0 + 0.5);
    if (!(px >= 0)) return 0; /* NaN and negatives */
    if (px > 1e9) return 1000000000;
    return (int)px;
}

fz_document* nc_open_pdf(fz_context* ctx, const char* path) {
    fz_stream* stm = fz_open_file(ctx, path);
    fz_document* doc = NULL;
    fz_try(ctx) doc = fz_open_document_with_stream(ctx, "application/pdf", stm);
    fz_always(ctx) fz_drop_stream(ctx, stm);
    fz_catch(ctx) fz_rethrow(ctx);
    return doc;
}

fz_document* nc_open_pdf_memory(fz_context* ctx, const unsigned char* data, size_t size) {
    fz_stream* stm = fz_open_memory(ctx, data, size);
    fz_document* doc = NULL;
    fz_try(ctx) doc = fz_open_document_with_stream(ctx, "application/pdf", stm);
    fz_always(ctx) fz_drop_stream(ctx, stm);
    fz_catch(ctx) fz_rethrow(ctx);
    return doc;
}

void nc_page_size(fz_context* ctx, fz_document* doc, int number, int dpi, int* w, int* h) {
    fz_page* page = fz_load_page(ctx, doc, number);
    fz_rect box;
    fz_try(ctx) box = fz_bound_page(ctx, page);
    fz_always(ctx) fz_drop_page(ctx, page);
    fz_catch(ctx) fz_rethrow(ctx);
    *w = nc_pixels(box.x1 - box.x0, dpi);
    *h = nc_pixels(box.y1 - box.y0, dpi);
}

fz_pixmap* nc_render_page(fz_context* ctx, fz_document* doc, int number, int dpi, int w, int h) {
    return nc_render_page_into(ctx, doc, number, dpi, w, h, 3, NULL, 0);
}

/* ---- Black-and-white pages ----

   A page drawn only in solid black and white (text, rules and fills, as most office pages are)
   comes out of an RGB rendering with R = G = B in every pixel, and each of those samples is the
   sample a grey rendering of the page gives: the coverage of every edge and glyph is the same
   whatever the pixel format, and the colours 0 and 1 map to 0 and 255 in any colour space. Such
   a page can be drawn in grey at once, a third of the memory to clear and paint and no RGB
   raster to test and pack afterwards. This device looks at the page's drawing calls without
   drawing anything and stops the run at the first that could make the two renderings differ:
   another colour, transparency, images, shadings, groups, masks, tiling patterns, and fonts whose
   glyphs are drawn by the page itself (Type 3). Clipping is allowed: the clip mask is the same
   for both renderings too. */
typedef struct {
    fz_device super;
    int plain;
    fz_cookie* cookie; /* the run's: told to stop at the first call that is not plain */
} plain_device;

static void not_plain(fz_device* dev) {
    plain_device* plain = (plain_device*)dev;
    plain->plain = 0;
    plain->cookie->abort = 1;
}

static int plain_colour(fz_context* ctx, fz_colorspace* cs, const float* colour, float alpha) {
    if (alpha != 1.0f || !cs) return 0;
    const enum fz_colorspace_type type = fz_colorspace_type(ctx, cs);
    const int n = type == FZ_COLORSPACE_GRAY ? 1 : type == FZ_COLORSPACE_RGB ? 3 : 0;
    if (n == 0 || fz_colorspace_n(ctx, cs) != n) return 0;
    if (colour[0] != 0.0f && colour[0] != 1.0f) return 0;
    for (int i = 1; i < n; i++)
        if (colour[i] != colour[0]) return 0;
    return 1;
}

static void plain_check(fz_context* ctx, fz_device* dev, fz_colorspace* cs, const float* colour,
                        float alpha, fz_color_params params) {
    (void)params;
    if (!plain_colour(ctx, cs, colour, alpha)) not_plain(dev);
}

static void plain_check_text(fz_context* ctx, fz_device* dev, const fz_text* text,
                             fz_colorspace* cs, const float* colour, float alpha,
                             fz_color_params params) {
    plain_check(ctx, dev, cs, colour, alpha, params);
    for (const fz_text_span* span = text->head; span; span = span->next)
        if (fz_font_t3_procs(ctx, span->font)) not_plain(dev);
}

static void plain_fill_path(fz_context* ctx, fz_device* dev, const fz_path* path, int even_odd,
                            fz_matrix ctm, fz_colorspace* cs, const float* colour, float alpha,
                            fz_color_params params) {
    (void)path;
    (void)even_odd;
    (void)ctm;
    plain_check(ctx, dev, cs, colour, alpha, params);
}

static void plain_stroke_path(fz_context* ctx, fz_device* dev, const fz_path* path,
                              const fz_stroke_state* stroke, fz_matrix ctm, fz_colorspace* cs,
                              const float* colour, float alpha, fz_color_params params) {
    (void)path;
    (void)stroke;
    (void)ctm;
    plain_check(ctx, dev, cs, colour, alpha, params);
}

static void plain_fill_text(fz_context* ctx, fz_device* dev, const fz_text* text, fz_matrix ctm,
                            fz_colorspace* cs, const float* colour, float alpha,
                            fz_color_params params) {
    (void)ctm;
    plain_check_text(ctx, dev, text, cs, colour, alpha, params);
}

static void plain_stroke_text(fz_context* ctx, fz_device* dev, const fz_text* text,
                              const fz_stroke_state* stroke, fz_matrix ctm, fz_colorspace* cs,
                              const float* colour, float alpha, fz_color_params params) {
    (void)stroke;
    (void)ctm;
    plain_check_text(ctx, dev, text, cs, colour, alpha, params);
}

static void plain_clip_text(fz_context* ctx, fz_device* dev, const fz_text* text, fz_matrix ctm,
                            fz_rect scissor) {
    (void)ctm;
    (void)scissor;
    for (const fz_text_span* span = text->head; span; span = span->next)
        if (fz_font_t3_procs(ctx, span->font)) not_plain(dev);
}

static void plain_clip_stroke_text(fz_context* ctx, fz_device* dev, const fz_text* text,
                                   const fz_stroke_state* stroke, fz_matrix ctm, fz_rect scissor) {
    (void)stroke;
    plain_clip_text(ctx, dev, text, ctm, scissor);
}

static void plain_fill_shade(fz_context* ctx, fz_device* dev, fz_shade* shade, fz_matrix ctm,
                             float alpha, fz_color_params params) {
    (void)ctx;
    (void)shade;
    (void)ctm;
    (void)alpha;
    (void)params;
    not_plain(dev);
}

static void plain_fill_image(fz_context* ctx, fz_device* dev, fz_image* image, fz_matrix ctm,
                             float alpha, fz_color_params params) {
    (void)ctx;
    (void)image;
    (void)ctm;
    (void)alpha;
    (void)params;
    not_plain(dev);
}

static void plain_fill_image_mask(fz_context* ctx, fz_device* dev, fz_image* image, fz_matrix ctm,
                                  fz_colorspace* cs, const float* colour, float alpha,
                                  fz_color_params params) {
    (void)ctx;
    (void)image;
    (void)ctm;
    (void)cs;
    (void)colour;
    (void)alpha;
    (void)params;
    not_plain(dev);
}

static void plain_clip_image_mask(fz_context* ctx, fz_device* dev, fz_image* image, fz_matrix ctm,
                                  fz_rect scissor) {
    (void)ctx;
    (void)image;
    (void)ctm;
    (void)scissor;
    not_plain(dev);
}

static void plain_begin_mask(fz_context* ctx, fz_device* dev, fz_rect area, int luminosity,
                             fz_colorspace* cs, const float* bc, fz_color_params params) {
    (void)ctx;
    (void)area;
    (void)luminosity;
    (void)cs;
    (void)bc;
    (void)params;
    not_plain(dev);
}

static void plain_begin_group(fz_context* ctx, fz_device* dev, fz_rect area, fz_colorspace* cs,
                              int isolated, int knockout, int blendmode, float alpha) {
    (void)ctx;
    (void)area;
    (void)cs;
    (void)isolated;
    (void)knockout;
    (void)blendmode;
    (void)alpha;
    not_plain(dev);
}

static int plain_begin_tile(fz_context* ctx, fz_device* dev, fz_rect area, fz_rect view,
                            float xstep, float ystep, fz_matrix ctm, int id) {
    (void)ctx;
    (void)area;
    (void)view;
    (void)xstep;
    (void)ystep;
    (void)ctm;
    (void)id;
    not_plain(dev);
    return 0;
}

static void plain_set_default_colorspaces(fz_context* ctx, fz_device* dev,
                                          fz_default_colorspaces* defaults) {
    /* An output intent or default colour spaces of the page's own change how colours convert. */
    if (fz_default_gray(ctx, defaults) != fz_device_gray(ctx) ||
        fz_default_rgb(ctx, defaults) != fz_device_rgb(ctx) ||
        fz_default_cmyk(ctx, defaults) != fz_device_cmyk(ctx) ||
        fz_default_output_intent(ctx, defaults))
        not_plain(dev);
}

/* Whether `page` drawn through `ctm` is black and white only in the sense above. */
static int page_is_plain(fz_context* ctx, fz_page* page, fz_matrix ctm) {
    plain_device* dev = fz_new_derived_device(ctx, plain_device);
    fz_cookie cookie;
    memset(&cookie, 0, sizeof cookie);
    dev->plain = 1;
    dev->cookie = &cookie;
    dev->super.fill_path = plain_fill_path;
    dev->super.stroke_path = plain_stroke_path;
    dev->super.fill_text = plain_fill_text;
    dev->super.stroke_text = plain_stroke_text;
    dev->super.clip_text = plain_clip_text;
    dev->super.clip_stroke_text = plain_clip_stroke_text;
    dev->super.fill_shade = plain_fill_shade;
    dev->super.fill_image = plain_fill_image;
    dev->super.fill_image_mask = plain_fill_image_mask;
    dev->super.clip_image_mask = plain_clip_image_mask;
    dev->super.begin_mask = plain_begin_mask;
    dev->super.begin_group = plain_begin_group;
    dev->super.begin_tile = plain_begin_tile;
    dev->super.set_default_colorspaces = plain_set_default_colorspaces;
    int plain = 0;
    fz_try(ctx) {
        fz_run_page(ctx, page, &dev->super, ctm, &cookie);
        fz_close_device(ctx, &dev->super);
        plain = dev->plain;
    }
    fz_always(ctx) fz_drop_device(ctx, &dev->super);
    fz_catch(ctx) plain = 0; /* the drawing reports the page's error */
    return plain;
}

/* Draws the page through `ctm` (page space to pixels) into a w x h pixmap. */
static fz_pixmap* render_with(fz_context* ctx, fz_document* doc, int number, int ink_dpi,
                              fz_matrix (*place)(fz_rect box, const void* how), const void* how,
                              int w, int h, int components, unsigned char* samples, int ink) {
    fz_page* page = NULL;
    fz_pixmap* pix = NULL;
    fz_device* dev = NULL;
    fz_device* ink_dev = NULL;
    fz_var(page);
    fz_var(pix);
    fz_var(dev);
    fz_var(ink_dev);
    fz_try(ctx) {
        page = fz_load_page(ctx, doc, number);
        const fz_matrix ctm = place(fz_bound_page(ctx, page), how);
        if (components == NC_GREY_IF_PLAIN) components = page_is_plain(ctx, page, ctm) ? 1 : 3;
        pix = fz_new_pixmap_with_bbox_and_data(
            ctx, components == 1 ? fz_device_gray(ctx) : fz_device_rgb(ctx),
            fz_make_irect(0, 0, w, h), NULL, 0, samples);
        fz_clear_pixmap_with_value(ctx, pix, 0xff);
        dev = fz_new_draw_device(ctx, fz_identity, pix);
        if (ink) {
            ink_dev = nc_new_ink_device(ctx, dev, ink_dpi);
            fz_run_page(ctx, page, ink_dev, ctm, NULL);
            fz_close_device(ctx, ink_dev);
        } else {
            fz_run_page(ctx, page, dev, ctm, NULL);
        }
        fz_close_device(ctx, dev);
    }
    fz_always(ctx) {
        fz_drop_device(ctx, ink_dev);
        fz_drop_device(ctx, dev);
        fz_drop_page(ctx, page);
    }
    fz_catch(ctx) {
        fz_drop_pixmap(ctx, pix);
        fz_rethrow(ctx);
    }
    return pix;
}

/* Maps the page box's top left corner to pixel (0,0); the pixmap's size is ours, not MuPDF's
   outward-rounded box. */
static fz_matrix place_at_dpi(fz_rect box, const void* how) {
    const float scale = (float)*(const int*)how / 72.0f;
    return fz_concat(fz_translate(-box.x0, -box.y0), fz_scale(scale, scale));
}

fz_pixmap* nc_render_page_into(fz_context* ctx, fz_document* doc, int number, int dpi, int w, int h,
                               int components, unsigned char* samples, int ink) {
    return render_with(ctx, doc, number, dpi, place_at_dpi, &dpi, w, h, components, samples, ink);
}

nc_fax_page nc_fax_geometry(float width, float height, int yres) {
    nc_fax_page g;
    const float natural = width * (float)NC_FAX_XRES / 72.0f;
    /* A4 is 1687 pixels wide at 204 dpi, letter 1734: both fill the line. Narrower pages (A5,
       cards) would grow by half or more: they keep their size. */
    if (natural >= 0.95f * NC_FAX_WIDTH || !(width > 0)) {
        g.sx = width > 0 ? (float)NC_FAX_WIDTH / width : (float)NC_FAX_XRES / 72.0f;
        g.x_offset = 0;
    } else {
        g.sx = (float)NC_FAX_XRES / 72.0f;
        g.x_offset = (NC_FAX_WIDTH - nc_pixels(width, NC_FAX_XRES)) / 2;
    }
    g.sy = g.sx * (float)yres / (float)NC_FAX_XRES;
    g.w = width > 0 ? NC_FAX_WIDTH : 0; /* a page without width fails as one without area */
    const double rows = floor((double)height * g.sy + 0.5);
    g.h = !(rows >= 0) ? 0 : rows > 1e9 ? 1000000000 : (int)rows;
    return g;
}

void nc_fax_page_size(fz_context* ctx, fz_document* doc, int number, int yres, int* w, int* h) {
    fz_page* page = fz_load_page(ctx, doc, number);
    fz_rect box;
    fz_try(ctx) box = fz_bound_page(ctx, page);
    fz_always(ctx) fz_drop_page(ctx, page);
    fz_catch(ctx) fz_rethrow(ctx);
    const nc_fax_page g = nc_fax_geometry(box.x1 - box.x0, box.y1 - box.y0, yres);
    *w = g.w;
    *h = g.h;
}

static fz_matrix place_on_fax(fz_rect box, const void* how) {
    const nc_fax_page g = nc_fax_geometry(box.x1 - box.x0, box.y1 - box.y0, *(const int*)how);
    return fz_concat(fz_concat(fz_translate(-box.x0, -box.y0), fz_scale(g.sx, g.sy)),
                     fz_translate((float)g.x_offset, 0));
}

fz_pixmap* nc_render_fax_page_into(fz_context* ctx, fz_document* doc, int number, int yres, int w,
                                   int h, unsigned char* samples, int ink) {
    return render_with(ctx, doc, number, NC_FAX_XRES, place_on_fax, &yres, w, h, 1, samples, ink);
}
