/* Plain C: MuPDF reports errors by longjmp, which must not cross C++ frames. */
#include "batch/PdfPages.h"

#include <mupdf/fitz.h>
#include <mupdf/pdf.h>
#include <stdio.h>

static void quiet(void* user, const char* message) {
    (void)user;
    (void)message;
}

int vellumate_pdf_page_count(const char* path, char* message, size_t size) {
    /* A context of its own for each call: no locks needed, whatever thread calls. */
    fz_context* ctx = fz_new_context(NULL, NULL, FZ_STORE_UNLIMITED);
    if (!ctx) {
        snprintf(message, size, "out of memory");
        return -1;
    }
    /* The reason travels back in message; MuPDF's own lines on stderr would only repeat it. */
    fz_set_error_callback(ctx, quiet, NULL);
    fz_set_warning_callback(ctx, quiet, NULL);
    pdf_document* doc = NULL;
    int count = -1;
    fz_var(doc);
    fz_var(count);
    fz_try(ctx) {
        doc = pdf_open_document(ctx, path);
        count = pdf_count_pages(ctx, doc);
    }
    fz_always(ctx) pdf_drop_document(ctx, doc);
    fz_catch(ctx) {
        snprintf(message, size, "%s", fz_caught_message(ctx));
        count = -1;
    }
    fz_drop_context(ctx);
    return count;
}
