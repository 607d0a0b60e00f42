#include "render.h"

#include <math.h>
#include <pthread.h>
#include <string.h>

#include "ink.h"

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

fz_pixmap* nc_render_page_into(fz_context* ctx, fz_document* doc, int number, int dpi, int w, int h,
                               int components, unsigned char* samples, int ink) {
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
        const fz_rect box = fz_bound_page(ctx, page);
        const float scale = (float)dpi / 72.0f;
        /* Map the page box's top left corner to pixel (0,0); the pixmap's size is ours, not
           MuPDF's outward-rounded box. */
        const fz_matrix ctm = fz_concat(fz_translate(-box.x0, -box.y0), fz_scale(scale, scale));
        pix = fz_new_pixmap_with_bbox_and_data(
            ctx, components == 1 ? fz_device_gray(ctx) : fz_device_rgb(ctx),
            fz_make_irect(0, 0, w, h), NULL, 0, samples);
        fz_clear_pixmap_with_value(ctx, pix, 0xff);
        dev = fz_new_draw_device(ctx, fz_identity, pix);
        if (ink) {
            ink_dev = nc_new_ink_device(ctx, dev, dpi);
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
