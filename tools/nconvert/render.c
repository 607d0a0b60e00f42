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
