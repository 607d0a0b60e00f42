/* libFuzzer target for nconvert's PDF input: every byte string goes through the same steps as a
 * file given to the program (header and end-marker checks are skipped so the fuzzer reaches the
 * parser), then each page is measured and rendered. Pages are rendered at 36 dpi with a small side
 * limit so that a single input cannot ask for gigabytes. */
#include <stdint.h>
#include <string.h>

#include "lzw.h"
#include "render.h"

static fz_context* g_ctx;
static nc_lzw* g_lzw;

int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (!g_ctx) {
        g_ctx = nc_new_context();
        g_lzw = nc_lzw_new();
        if (!g_ctx || !g_lzw) return 0;
    }
    fz_context* ctx = g_ctx;
    fz_document* doc = NULL;
    fz_pixmap* pix = NULL;
    fz_var(doc);
    fz_var(pix);
    fz_try(ctx) {
        doc = nc_open_pdf_memory(ctx, data, size);
        if (!fz_needs_password(ctx, doc)) {
            int pages = fz_count_pages(ctx, doc);
            if (pages > 4) pages = 4;
            for (int i = 0; i < pages; i++) {
                int w = 0, h = 0;
                fz_try(ctx) {
                    nc_page_size(ctx, doc, i, 36, &w, &h);
                    if (w >= 1 && h >= 1 && w <= 1000 && h <= 1000) {
                        pix = nc_render_page(ctx, doc, i, 36, w, h);
                        /* Through the encoder too, as the program does with every strip. */
                        const size_t n = (size_t)pix->w * (size_t)pix->h * 3u;
                        unsigned char* out = fz_malloc(ctx, nc_lzw_bound(n));
                        nc_horizontal_diff(pix->samples, (size_t)pix->w, (size_t)pix->h, 3);
                        nc_lzw_encode(g_lzw, pix->samples, n, out);
                        fz_free(ctx, out);
                    }
                }
                fz_always(ctx) {
                    fz_drop_pixmap(ctx, pix);
                    pix = NULL;
                }
                fz_catch(ctx) {}
            }
        }
    }
    fz_always(ctx) fz_drop_document(ctx, doc);
    fz_catch(ctx) {}
    return 0;
}
