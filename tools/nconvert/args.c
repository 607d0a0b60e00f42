#include <string.h>

#include "convert.h"

const char nc_usage[] =
    "usage: nconvert -xall [-dpi 50..1200] [-mode auto|color|gray|bw] [-threshold 1..99] "
    "[-dither] [-compress lzw|deflate|none|g4] -multi -out tiff -o OUT IN";

/* A whole number in [low, high] written as plain decimal digits (no sign, no spaces). */
static int parse_number(const char* text, int low, int high, int* value) {
    long v = 0;
    if (!*text) return -1;
    for (const char* p = text; *p; p++) {
        if (*p < '0' || *p > '9') return -1;
        v = v * 10 + (*p - '0');
        if (v > high) return -1;
    }
    if (v < low) return -1;
    *value = (int)v;
    return 0;
}

/* Index of `text` in the NULL-terminated list `names`, or -1. */
static int lookup(const char* text, const char* const* names) {
    for (int i = 0; names[i]; i++)
        if (strcmp(text, names[i]) == 0) return i;
    return -1;
}

int nc_parse_command_line(int argc, char** argv, nc_options* options, const char** out,
                          const char** in) {
    static const char* const modes[] = {"auto", "color", "gray", "bw", NULL};
    static const nc_mode mode_values[] = {NC_MODE_AUTO, NC_MODE_COLOR, NC_MODE_GRAY, NC_MODE_BW};
    static const char* const compressions[] = {"lzw", "deflate", "none", "g4", NULL};
    static const nc_compress compress_values[] = {NC_COMPRESS_LZW, NC_COMPRESS_DEFLATE,
                                                  NC_COMPRESS_NONE, NC_COMPRESS_G4};
    nc_options o = nc_default_options();
    int seen_xall = 0, seen_multi = 0, seen_out = 0, seen_dpi = 0, seen_mode = 0;
    int seen_threshold = 0, seen_dither = 0, seen_compress = 0;

    /* Everything before the last three words is a switch; the last three are "-o OUT IN". */
    if (argc < 4) return -1;
    const int end = argc - 3;
    for (int i = 1; i < end; i++) {
        const char* arg = argv[i];
        const char* value = i + 1 < end ? argv[i + 1] : NULL;
        int index;
        if (strcmp(arg, "-xall") == 0 && !seen_xall) {
            seen_xall = 1;
        } else if (strcmp(arg, "-multi") == 0 && !seen_multi) {
            seen_multi = 1;
        } else if (strcmp(arg, "-dither") == 0 && !seen_dither) {
            seen_dither = 1;
            o.dither = 1;
        } else if (strcmp(arg, "-out") == 0 && !seen_out && value && strcmp(value, "tiff") == 0) {
            seen_out = 1;
            i++;
        } else if (strcmp(arg, "-dpi") == 0 && !seen_dpi && value &&
                   parse_number(value, NC_MIN_DPI, NC_MAX_DPI, &o.dpi) == 0) {
            seen_dpi = 1;
            i++;
        } else if (strcmp(arg, "-threshold") == 0 && !seen_threshold && value &&
                   parse_number(value, NC_MIN_THRESHOLD, NC_MAX_THRESHOLD, &o.threshold) == 0) {
            seen_threshold = 1;
            i++;
        } else if (strcmp(arg, "-mode") == 0 && !seen_mode && value &&
                   (index = lookup(value, modes)) >= 0) {
            seen_mode = 1;
            o.mode = mode_values[index];
            i++;
        } else if (strcmp(arg, "-compress") == 0 && !seen_compress && value &&
                   (index = lookup(value, compressions)) >= 0) {
            seen_compress = 1;
            o.compress = compress_values[index];
            i++;
        } else {
            return -1;
        }
    }
    if (!seen_xall || !seen_multi || !seen_out) return -1;
    if (strcmp(argv[end], "-o") != 0 || !argv[end + 1][0] || !argv[end + 2][0]) return -1;
    /* The bilevel settings mean nothing for grey or colour pages: refuse rather than ignore. */
    if (o.mode != NC_MODE_BW && (seen_threshold || seen_dither || o.compress == NC_COMPRESS_G4))
        return -1;
    /* An explicit threshold or dither asks for the page's own greys. */
    if (seen_threshold || seen_dither) o.ink = 0;
    *options = o;
    *out = argv[end + 1];
    *in = argv[end + 2];
    return 0;
}
