/* Plain C: MuPDF reports errors by longjmp, which must not cross C++ frames. */
#include "batch/PdfGlyphs.h"

#include <mupdf/fitz.h>
#include <mupdf/pdf.h>
#include <stdio.h>

/* The MuPDF device is the first member, so the fz_device pointer MuPDF hands to each callback can
   be cast back to this struct to reach the callback and its user pointer. */
typedef struct {
    fz_device super;
    vellumate_glyph_fn each;
    void* user;
} glyph_device;

/* Swallows MuPDF's error and warning lines, because the caller gets the reason through message
   instead. */
static void quiet(void* user, const char* message) {
    (void)user;
    (void)message;
}

/* Spans and their items are visited in the order MuPDF holds them. A glyph is reported as the
   empty box only when its font has no Type 3 procedures and its glyph number is 0. */
static void walk(fz_context* ctx, fz_device* dev, const fz_text* text) {
    glyph_device* self = (glyph_device*)dev;
    for (const fz_text_span* span = text->head; span; span = span->next) {
        /* A Type 3 font's glyphs are drawings of the document's own: their numbers say nothing
           about an empty box. */
        const int numbered = fz_font_t3_procs(ctx, span->font) == NULL;
        for (int i = 0; i < span->len; ++i) {
            const fz_text_item* item = &span->items[i];
            self->each(self->user, item->ucs, item->gid, numbered && item->gid == 0);
        }
    }
}

/* Position, colour and alpha play no part here, only which glyphs are drawn, so each of the four
   text callbacks just hands its text to walk. */
static void fill_text(fz_context* ctx, fz_device* dev, const fz_text* text, fz_matrix ctm,
                      fz_colorspace* cs, const float* color, float alpha, fz_color_params cp) {
    (void)ctm, (void)cs, (void)color, (void)alpha, (void)cp;
    walk(ctx, dev, text);
}

static void stroke_text(fz_context* ctx, fz_device* dev, const fz_text* text,
                        const fz_stroke_state* stroke, fz_matrix ctm, fz_colorspace* cs,
                        const float* color, float alpha, fz_color_params cp) {
    (void)stroke, (void)ctm, (void)cs, (void)color, (void)alpha, (void)cp;
    walk(ctx, dev, text);
}

static void clip_text(fz_context* ctx, fz_device* dev, const fz_text* text, fz_matrix ctm,
                      fz_rect scissor) {
    (void)ctm, (void)scissor;
    walk(ctx, dev, text);
}

static void clip_stroke_text(fz_context* ctx, fz_device* dev, const fz_text* text,
                             const fz_stroke_state* stroke, fz_matrix ctm, fz_rect scissor) {
    (void)stroke, (void)ctm, (void)scissor;
    walk(ctx, dev, text);
}

int vellumate_pdf_each_glyph(const char* path, vellumate_glyph_fn each, void* user, char* message,
                             size_t size) {
    /* A context of its own for each call: no locks needed, whatever thread calls. */
    fz_context* ctx = fz_new_context(NULL, NULL, FZ_STORE_DEFAULT);
    if (!ctx) {
        snprintf(message, size, "out of memory");
        return -1;
    }
    fz_set_error_callback(ctx, quiet, NULL);
    fz_set_warning_callback(ctx, quiet, NULL);
    fz_document* doc = NULL;
    fz_page* page = NULL;
    glyph_device* dev = NULL;
    int rc = 0;
    /* fz_var keeps these values valid when an error longjmps out of fz_try into fz_always and
       fz_catch. */
    fz_var(doc);
    fz_var(page);
    fz_var(dev);
    fz_var(rc);
    fz_try(ctx) {
        doc = (fz_document*)pdf_open_document(ctx, path);
        /* Every callback not set below stays null, so paths, images and text MuPDF passes as
           invisible reach no code here. */
        dev = fz_new_derived_device(ctx, glyph_device);
        dev->super.fill_text = fill_text;
        dev->super.stroke_text = stroke_text;
        dev->super.clip_text = clip_text;
        dev->super.clip_stroke_text = clip_stroke_text;
        dev->each = each;
        dev->user = user;
        const int pages = fz_count_pages(ctx, doc);
        for (int i = 0; i < pages; ++i) {
            page = fz_load_page(ctx, doc, i);
            fz_run_page(ctx, page, &dev->super, fz_identity, NULL);
            fz_drop_page(ctx, page);
            /* Cleared after each drop so that fz_always does not drop the same page a second time
               when a later page throws. */
            page = NULL;
        }
        /* MuPDF expects a device to be closed before it is dropped. This line is reached only when
           every page ran without error. */
        fz_close_device(ctx, &dev->super);
    }
    fz_always(ctx) {
        fz_drop_page(ctx, page);
        fz_drop_device(ctx, dev ? &dev->super : NULL);
        fz_drop_document(ctx, doc);
    }
    fz_catch(ctx) {
        /* The caught message belongs to the context, so it is copied before the context is
           dropped. Glyphs of pages that ran before the error have already gone to the callback. */
        snprintf(message, size, "%s", fz_caught_message(ctx));
        rc = -1;
    }
    fz_drop_context(ctx);
    return rc;
}
