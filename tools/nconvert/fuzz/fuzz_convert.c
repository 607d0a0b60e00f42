/* libFuzzer target for nconvert's whole input path: each byte string is written to a file and
 * converted exactly as the program does it (input checks, MuPDF, the worker threads, LZW, the
 * TIFF writer, the temporary file), only at 36 dpi with pages of at most 1500 pixels a side so that
 * one input stays cheap, in every output mode and compression. A failed conversion must leave no
 * file behind; a successful one is removed before the next input. */
#define _GNU_SOURCE
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "convert.h"

static char g_dir[64];
static char g_in[96];
static char g_out[96];

int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (!g_dir[0]) {
        snprintf(g_dir, sizeof g_dir, "/tmp/nconvert-fuzz-XXXXXX");
        if (!mkdtemp(g_dir)) abort();
        snprintf(g_in, sizeof g_in, "%s/in.pdf", g_dir);
        snprintf(g_out, sizeof g_out, "%s/out.tiff", g_dir);
    }
    FILE* f = fopen(g_in, "wb");
    if (!f) abort();
    if (size && fwrite(data, 1, size, f) != size) abort();
    fclose(f);

    nc_options options = nc_default_options();
    options.dpi = 36;
    options.threads = 2;
    options.max_side = 1500;
    /* Every output mode and compression in turn, chosen by the input's length. */
    options.mode = (nc_mode)(size % 4);
    options.compress = (nc_compress)((size / 4) % (options.mode == NC_MODE_BW ? 6 : 3));
    options.dither = options.mode == NC_MODE_BW && (size / 16) % 2;
    /* Group 3 pages as fax pages too, at both resolutions. */
    if (options.compress == NC_COMPRESS_G3 || options.compress == NC_COMPRESS_G3_2D)
        options.fax = (nc_fax)((size / 32) % 3);
    char message[1024];
    const int rc = nc_convert(g_in, g_out, &options, message, sizeof message);
    const int out_exists = access(g_out, F_OK) == 0;
    /* The program's promise: output exactly when it reports success. */
    if ((rc == 0) != out_exists) abort();
    unlink(g_out);
    return 0;
}
