/*
 * Turns an nconvert-style command line into rasterising options, an optional page list and a
 * split-output pattern, then runs one conversion. nc_parse_command_line_pages accepts each switch
 * at most once, takes the last three words as "-o OUT IN", and then checks the fax and bilevel
 * combinations. The page list it builds is heap memory that the caller owns through
 * nc_pages.pages, and split naming calls nc_name_page_from_pattern with OUT as its user data.
 * nc_parse_command_line refuses page switches for callers that cannot act on them. nc_main exits 2
 * on a bad command line, 1 on a failed conversion and 0 otherwise.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "convert.h"

const char nc_usage[] =
    "usage: nconvert -xall [-dpi 50..1200] [-mode auto|color|gray|bw] [-threshold 1..99] "
    "[-dither] [-compress lzw|deflate|none|g4|g3|g3-2d] [-fax normal|fine] [-pages LIST] [-split] "
    "-multi -out tiff -o OUT IN";

/* A whole number in [low, high] written as plain decimal digits (no sign, no spaces). */
static int parse_number(const char* text, int low, int high, int* value) {
    long v = 0;
    if (!*text) return -1;
    for (const char* p = text; *p; p++) {
        if (*p < '0' || *p > '9') return -1;
        v = v * 10 + (*p - '0');
        /* Checking against high after every digit keeps v from overflowing. Leading zeros pass, so
           "0050" with a range of 50..1200 yields 50. */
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

/* "1-3,5" gives [1,2,3,5]. Parts are neither sorted nor merged, so "2,2" gives [2,2]. An empty
   part, as in "1,,2" or a trailing comma, fails because the next part has no digits. */
int nc_parse_page_selection(const char* text, int** pages, int* count) {
    int* list = NULL;
    int n = 0, have = 0;
    const char* p = text;
    if (!text || !*text) return -1;
    for (;;) {
        /* One part: N or N-M, with 1 <= N <= M. */
        int first = 0, last;
        const char* start = p;
        while (*p >= '0' && *p <= '9' && first <= 1000000) first = first * 10 + (*p++ - '0');
        if (p == start || first < 1 || first > 1000000) goto bad;
        last = first;
        if (*p == '-') {
            start = ++p;
            last = 0;
            while (*p >= '0' && *p <= '9' && last <= 1000000) last = last * 10 + (*p++ - '0');
            if (p == start || last < first || last > 1000000) goto bad;
        }
        if (*p != ',' && *p != '\0') goto bad;
        for (int page = first; page <= last; page++) {
            if (n == have) {
                /* Capacity grows 16, 32, 64 and so on, doubling each time it fills. */
                have = have ? 2 * have : 16;
                int* grown = realloc(list, (size_t)have * sizeof *grown);
                if (!grown) goto bad;
                list = grown;
            }
            list[n++] = page;
        }
        if (*p == '\0') break;
        p++;
    }
    *pages = list;
    *count = n;
    return 0;
bad:
    /* On any failure the partial list is freed and *pages and *count are left untouched. */
    free(list);
    return -1;
}

/* Checks a -split output pattern: exactly one page number, "%d" or "%0Nd" (N from 1 to 9),
   and "%%" for a percent sign. Sets the width (0 for "%d"). */
static int check_split_pattern(const char* pattern, int* width) {
    int numbers = 0;
    for (const char* p = pattern; *p; p++) {
        if (*p != '%') continue;
        /* A lone '%' at the end leaves p on the terminator, which then fails the 'd' test below,
           so nothing past the string is read. */
        p++;
        if (*p == '%') continue;
        int w = 0;
        /* "%05d" gives width 5, while "%0d" and "%00d" are rejected. */
        if (*p == '0' && p[1] >= '1' && p[1] <= '9' && p[2] == 'd') {
            w = p[1] - '0';
            p += 2;
        } else if (*p != 'd') {
            return -1;
        }
        *width = w;
        numbers++;
    }
    /* A pattern with no page number, or with two, is refused. */
    return numbers == 1 ? 0 : -1;
}

/* "scan-%03d.tif" with page 7 gives "scan-007.tif". A page wider than the width is not cut: width
   2 and page 123 give "123". */
int nc_name_page_from_pattern(void* pattern, int page, int pages, char* name, size_t size) {
    (void)pages;
    const char* p = pattern;
    size_t n = 0;
    int width = 0;
    /* The pattern is checked again on each call, which also yields its width. */
    if (check_split_pattern(p, &width) != 0) return -1;
    for (; *p; p++) {
        char digits[24];
        const char* piece = digits;
        size_t len;
        if (*p == '%' && p[1] == '%') {
            piece = "%";
            len = 1;
            p++;
        } else if (*p == '%') {
            len = (size_t)snprintf(digits, sizeof digits, "%0*d", width, page);
            /* p moves onto the final 'd' of "%0Nd" or "%d", and the loop's increment then steps
               past it. */
            p += width ? 3 : 1;
        } else {
            piece = p;
            len = 1;
        }
        /* One byte is kept for the terminator. When the name does not fit, -1 is returned and name
           may be partly written. */
        if (n + len >= size) return -1;
        memcpy(name + n, piece, len);
        n += len;
    }
    name[n] = '\0';
    return 0;
}

int nc_parse_command_line(int argc, char** argv, nc_options* options, const char** out,
                          const char** in) {
    nc_pages pages;
    if (nc_parse_command_line_pages(argc, argv, options, out, in, &pages) != 0) return -1;
    /* Page switches need a caller that acts on them. */
    if (pages.pages || pages.split) {
        free((void*)pages.pages);
        return -1;
    }
    return 0;
}

int nc_parse_command_line_pages(int argc, char** argv, nc_options* options, const char** out,
                                const char** in, nc_pages* pages) {
    static const char* const modes[] = {"auto", "color", "gray", "bw", NULL};
    static const nc_mode mode_values[] = {NC_MODE_AUTO, NC_MODE_COLOR, NC_MODE_GRAY, NC_MODE_BW};
    static const char* const compressions[] = {"lzw", "deflate", "none", "g4", "g3", "g3-2d", NULL};
    static const nc_compress compress_values[] = {NC_COMPRESS_LZW,  NC_COMPRESS_DEFLATE,
                                                  NC_COMPRESS_NONE, NC_COMPRESS_G4,
                                                  NC_COMPRESS_G3,   NC_COMPRESS_G3_2D};
    static const char* const faxes[] = {"normal", "fine", NULL};
    static const nc_fax fax_values[] = {NC_FAX_NORMAL, NC_FAX_FINE};
    nc_options o = nc_default_options();
    int seen_xall = 0, seen_multi = 0, seen_out = 0, seen_dpi = 0, seen_mode = 0;
    int seen_threshold = 0, seen_dither = 0, seen_compress = 0, seen_fax = 0;
    int seen_split = 0;
    int* selection = NULL;
    int selected = 0;
    /* Zeroing pages first lets a caller free pages.pages even after a failed parse. */
    memset(pages, 0, sizeof *pages);

    /* Everything before the last three words is a switch; the last three are "-o OUT IN". */
    if (argc < 4) return -1;
    const int end = argc - 3;
    int rc = -1;
    for (int i = 1; i < end; i++) {
        const char* arg = argv[i];
        /* value is NULL when the next word belongs to the final "-o OUT IN", so a switch can never
           take those words as its value. */
        const char* value = i + 1 < end ? argv[i + 1] : NULL;
        int index;
        /* A repeated switch fails every test and falls through to the refusal at the end. */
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
        } else if (strcmp(arg, "-fax") == 0 && !seen_fax && value &&
                   (index = lookup(value, faxes)) >= 0) {
            seen_fax = 1;
            o.fax = fax_values[index];
            i++;
        } else if (strcmp(arg, "-split") == 0 && !seen_split) {
            seen_split = 1;
        } else if (strcmp(arg, "-pages") == 0 && !selection && value &&
                   nc_parse_page_selection(value, &selection, &selected) == 0) {
            i++;
        } else {
            goto done;
        }
    }
    if (!seen_xall || !seen_multi || !seen_out) goto done;
    /* argc >= 4 guarantees that these three words exist. OUT and IN must not be empty. */
    if (strcmp(argv[end], "-o") != 0 || !argv[end + 1][0] || !argv[end + 2][0]) goto done;
    int width = 0;
    /* Only the validity of the pattern matters here; nc_name_page_from_pattern works out the width
       again. */
    if (seen_split && check_split_pattern(argv[end + 1], &width) != 0) goto done;
    const int group3 = o.compress == NC_COMPRESS_G3 || o.compress == NC_COMPRESS_G3_2D;
    /* "-fax fine -compress g3-2d" yields bw, g3-2d and NC_FAX_XRES, while "-fax normal -dpi 300"
       is refused. This runs before the bilevel check so that the forced bw mode passes it. */
    if (seen_fax) {
        /* A fax page's resolution, pixels and compression are fixed (TIFF Class F). */
        if (seen_dpi || (seen_mode && o.mode != NC_MODE_BW) || (seen_compress && !group3))
            goto done;
        o.mode = NC_MODE_BW;
        if (!seen_compress) o.compress = NC_COMPRESS_G3;
        o.dpi = NC_FAX_XRES;
    }
    /* The bilevel settings mean nothing for grey or colour pages: refuse rather than ignore. */
    if (o.mode != NC_MODE_BW &&
        (seen_threshold || seen_dither || o.compress == NC_COMPRESS_G4 || group3))
        goto done;
    /* An explicit threshold or dither asks for the page's own greys. */
    if (seen_threshold || seen_dither) o.ink = 0;
    *options = o;
    *out = argv[end + 1];
    *in = argv[end + 2];
    pages->pages = selection;
    pages->count = selected;
    pages->split = seen_split;
    if (seen_split) {
        /* name_user points at OUT, the argv string itself, which must outlive the conversion. */
        pages->name_page = nc_name_page_from_pattern;
        pages->name_user = (void*)*out;
    }
    /* Ownership has moved to pages, so the free at done must not release the list. */
    selection = NULL;
    rc = 0;
done:
    free(selection);
    return rc;
}

/* Wall-clock time in seconds. */
static double now_seconds(void) {
    struct timespec t;
    /* A monotonic clock keeps the measured span unaffected by changes to the system time. */
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec * 1e-9;
}

/* Where the time went, for NCONVERT_TIMING: CPU milliseconds of each step, in all and a page. */
static void print_timing(const nc_result* r, double wall) {
    /* A floor of one page avoids dividing by zero when nothing was converted; the header still
       shows the real count. */
    const int pages = r->pages > 0 ? r->pages : 1;
    const double steps[] = {r->open_seconds, r->render_seconds, r->test_seconds,
                            r->compress_seconds, r->write_seconds};
    const char* const names[] = {"open", "render", "grey test", "strips", "write"};
    double total = 0;
    fprintf(stderr, "nconvert: timing: %d pages, %.1f ms wall;", r->pages, wall * 1e3);
    for (size_t i = 0; i < sizeof steps / sizeof steps[0]; i++) {
        /* Each step is printed in milliseconds a page: 0.5 s of rendering over 10 pages prints
           50.00. */
        fprintf(stderr, " %s %.2f", names[i], steps[i] * 1e3 / pages);
        total += steps[i];
    }
    fprintf(stderr, "; CPU %.2f ms a page\n", total * 1e3 / pages);
}

int nc_main(int argc, char** argv) {
    nc_options options;
    nc_pages pages;
    const char* out = NULL;
    const char* in = NULL;
    /* A bad command line prints the usage and exits 2, kept apart from a failed conversion, which
       exits 1. */
    if (nc_parse_command_line_pages(argc, argv, &options, &out, &in, &pages) != 0) {
        fprintf(stderr, "%s\n", nc_usage);
        return 2;
    }
    nc_install_signal_cleanup();
    const double start = now_seconds();
    nc_rasteriser* rasteriser = nc_rasteriser_new();
    nc_input input = {in, NULL, 0, NULL, 0};
    nc_result result;
    const nc_status status =
        nc_rasteriser_convert_pages(rasteriser, &input, out, &pages, &options, NULL, NULL, &result);
    nc_rasteriser_free(rasteriser);
    /* The page list belongs to nc_main once parsing succeeds. */
    free((void*)pages.pages);
    const char* timing = getenv("NCONVERT_TIMING");
    /* The timing is printed whenever NCONVERT_TIMING is set and not empty, even when the
       conversion failed. */
    if (timing && *timing) print_timing(&result, now_seconds() - start);
    if (status != NC_OK) {
        fprintf(stderr, "nconvert: %s\n", result.message);
        return 1;
    }
    return 0;
}
