/* Plain C: MuPDF reports errors by longjmp, which must not cross C++ frames. */
#include "batch/ZipParts.h"

#include <mupdf/fitz.h>
#include <stdlib.h>

static void quiet(void* user, const char* message) {
    (void)user;
    (void)message;
}

int vellumate_zip_parts(const char* path, size_t limit, int (*wanted)(const char* name, void* data),
                        void (*got)(const char* name, const unsigned char* bytes, size_t size,
                                    void* data),
                        void* data) {
    /* A context of its own for each call; if none can be made, -1 is returned before anything is
       opened. */
    fz_context* ctx = fz_new_context(NULL, NULL, FZ_STORE_UNLIMITED);
    if (!ctx) return -1;
    /* Error and warning messages are dropped; the failures themselves still reach fz_catch. */
    fz_set_error_callback(ctx, quiet, NULL);
    fz_set_warning_callback(ctx, quiet, NULL);
    fz_archive* archive = NULL;
    fz_stream* stream = NULL;
    unsigned char* buffer = NULL;
    int result = 0;
    /* fz_var keeps these values intact across the longjmp from fz_try into fz_always and fz_catch. */
    fz_var(archive);
    fz_var(stream);
    fz_var(buffer);
    fz_var(result);
    fz_try(ctx) {
        archive = fz_open_zip_archive(ctx, path);
        const int count = fz_count_archive_entries(ctx, archive);
        /* One buffer serves every part, so got() must copy whatever it keeps, because the next
           part overwrites it. With a limit of 0 it still gets 1 byte, and every part arrives with
           size 0. */
        buffer = fz_malloc(ctx, limit > 0 ? limit : 1);
        int i;
        fz_var(i);
        for (i = 0; i < count; ++i) {
            const char* name = fz_list_archive_entry(ctx, archive, i);
            if (!name || !wanted(name, data)) continue;
            /* A damaged part is left out; the others are still read. */
            fz_try(ctx) {
                stream = fz_open_archive_entry(ctx, archive, name);
                size_t size = 0;
                /* Stops at the limit or at the end: with a limit of 4096, a 10000-byte part
                   reaches got() as 4096 bytes. */
                while (size < limit) {
                    const size_t n = fz_read(ctx, stream, buffer + size, limit - size);
                    if (n == 0) break;
                    size += n;
                }
                got(name, buffer, size, data);
            }
            fz_always(ctx) {
                fz_drop_stream(ctx, stream);
                stream = NULL;
            }
            /* Swallowing the failure lets the loop go on to the next part, and result stays 0. */
            fz_catch(ctx) {}
        }
    }
    fz_always(ctx) {
        fz_free(ctx, buffer);
        fz_drop_archive(ctx, archive);
    }
    /* Only a failure to open the archive or to allocate the buffer gets this far. */
    fz_catch(ctx) { result = -1; }
    fz_drop_context(ctx);
    return result;
}
