/* One conversion, PDF to multi-page TIFF, and the rasteriser that keeps what conversions can
 * share (rasteriser.h): the temporary output file and its clean-up on signals, the input checks,
 * the pixel work on strips, the page pipeline (worker threads rendering, testing and compressing,
 * the calling thread writing pages in order) and the TIFF file under libtiff. One file because the
 * pipeline's state (pages in flight, their buffers, the first failure) is shared by all of these
 * steps and is kept private to them; the coders (lzw.c, g4.c), the ink device (ink.c), MuPDF's
 * set-up (render.c) and the command line (args.c) are files of their own. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <tiffio.h>
#include <time.h>
#include <unistd.h>
#include <zlib.h>

#include "rasteriser.h"
#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "g4.h"
#include "lzw.h"
#include "render.h"
#include "vector.h"

/* Uncompressed bytes per strip: small enough that one page splits into dozens of strips for the
   workers and blank bands are skipped, large enough that the LZW table is warm for most of each
   strip (every strip starts with an empty table; on text pages 64 KiB strips came out 6% larger
   and 8 KiB strips 37% larger than these). */
#ifndef STRIP_TARGET_BYTES
#define STRIP_TARGET_BYTES (256 * 1024)
#endif
/* Pixel memory allowed for pages in flight; one page is always admitted, whatever its size. */
#define IN_FLIGHT_BUDGET ((size_t)384 * 1024 * 1024)
#define MAX_THREADS 32

nc_options nc_default_options(void) {
    nc_options o = {300, 0, 1, NC_MAX_SIDE, NC_MODE_AUTO, NC_COMPRESS_LZW, 50, 0, 1, NC_FAX_NONE};
    return o;
}

static void set_message(char* message, size_t size, const char* format, ...) {
    if (!message || size == 0) return;
    va_list args;
    va_start(args, format);
    vsnprintf(message, size, format, args);
    va_end(args);
    /* One line, whatever a library put into its text. */
    for (char* p = message; *p; p++)
        if (*p == '\n' || *p == '\r') *p = ' ';
}

/* ---- Temporary output files and their removal on signals ---- */

/* Each rasteriser's temporary file. The signal handler reads the registry below, so the path of
   a file in progress is also kept there, in static memory, while a slot is free. */
typedef struct {
    char path[PATH_MAX + 32];
    int slot;   /* index in g_signal_temps, or -1 */
    int active; /* the file exists and is ours to remove */
} temp_file;

#define SIGNAL_SLOTS 64
static struct {
    char path[PATH_MAX + 32];
    volatile sig_atomic_t active;
    /* The page files of a split document in progress (their `active` says which exist). */
    temp_file* volatile split;
    volatile int split_count;
} g_signal_temps[SIGNAL_SLOTS];
static int g_signal_slot_used[SIGNAL_SLOTS];

static void on_signal(int sig) {
    for (int i = 0; i < SIGNAL_SLOTS; i++) {
        if (g_signal_temps[i].active) unlink(g_signal_temps[i].path);
        temp_file* split = g_signal_temps[i].split;
        for (int j = 0; split && j < g_signal_temps[i].split_count; j++)
            if (split[j].active) unlink(split[j].path);
    }
    signal(sig, SIG_DFL);
    raise(sig);
}

void nc_install_signal_cleanup(void) {
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    const int signals[] = {SIGTERM, SIGINT, SIGHUP};
    for (size_t i = 0; i < sizeof signals / sizeof signals[0]; i++)
        sigaction(signals[i], &sa, NULL);
    /* A file size limit ends the process at the write that passes it and leaves the temporary
       file; ignored, the write fails with EFBIG, which is reported and cleaned up like a full
       disk. */
    signal(SIGXFSZ, SIG_IGN);
}

static void temp_init(temp_file* t) {
    memset(t, 0, sizeof *t);
    t->slot = -1;
    for (int i = 0; i < SIGNAL_SLOTS; i++) {
        int expected = 0;
        if (__atomic_compare_exchange_n(&g_signal_slot_used[i], &expected, 1, 0, __ATOMIC_ACQ_REL,
                                        __ATOMIC_ACQUIRE)) {
            t->slot = i;
            break;
        }
    }
}

static void temp_release(temp_file* t) {
    if (t->slot >= 0) __atomic_store_n(&g_signal_slot_used[t->slot], 0, __ATOMIC_RELEASE);
    t->slot = -1;
}

static void block_cleanup_signals(sigset_t* old) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &set, old);
}

static void temp_set_active(temp_file* t, int active) {
    t->active = active;
    if (t->slot < 0) return;
    if (active) memcpy(g_signal_temps[t->slot].path, t->path, sizeof t->path);
    __atomic_store_n(&g_signal_temps[t->slot].active, active, __ATOMIC_RELEASE);
}

/* Creates the temporary file beside `out`. Returns its descriptor or -1 with errno set. */
static int create_temp(temp_file* t, const char* out) {
    const char* slash = strrchr(out, '/');
    int n;
    if (!slash)
        n = snprintf(t->path, sizeof t->path, ".nconvert-XXXXXX");
    else
        n = snprintf(t->path, sizeof t->path, "%.*s/.nconvert-XXXXXX", (int)(slash - out), out);
    if (n < 0 || (size_t)n >= sizeof t->path) {
        errno = ENAMETOOLONG;
        return -1;
    }
    sigset_t old;
    block_cleanup_signals(&old);
    const int fd = mkostemp(t->path, O_CLOEXEC);
    if (fd >= 0) temp_set_active(t, 1);
    pthread_sigmask(SIG_SETMASK, &old, NULL);
    if (fd >= 0) {
        /* mkostemp makes the file private; the result is an ordinary user file. */
        const mode_t mask = umask(0);
        umask(mask);
        fchmod(fd, 0666 & ~mask);
    }
    return fd;
}

static void discard_temp(temp_file* t) {
    sigset_t old;
    block_cleanup_signals(&old);
    if (t->active) unlink(t->path);
    temp_set_active(t, 0);
    pthread_sigmask(SIG_SETMASK, &old, NULL);
}

/* Moves the finished temporary file to `out` unless something already exists there. */
static int publish_temp(temp_file* t, const char* out) {
    sigset_t old;
    block_cleanup_signals(&old);
    int rc = renameat2(AT_FDCWD, t->path, AT_FDCWD, out, RENAME_NOREPLACE);
    if (rc != 0 && (errno == EINVAL || errno == ENOSYS)) {
        /* File systems without the no-replace rename: a hard link fails just as safely. */
        rc = link(t->path, out);
        if (rc == 0) unlink(t->path);
    }
    const int saved = errno;
    if (rc == 0) temp_set_active(t, 0);
    pthread_sigmask(SIG_SETMASK, &old, NULL);
    errno = saved;
    return rc;
}

/* ---- Input checks that MuPDF would otherwise paper over ---- */

static int contains(const char* hay, size_t n, const char* needle) {
    const size_t m = strlen(needle);
    for (size_t i = 0; i + m <= n; i++)
        if (memcmp(hay + i, needle, m) == 0) return 1;
    return 0;
}

static const char* file_kind(mode_t mode) {
    if (S_ISDIR(mode)) return "a folder";
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISSOCK(mode)) return "a socket";
    if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
    return "not a file";
}

/* The first and last kilobyte of an input must look like a whole PDF. */
static int check_head_and_tail(const char* head, size_t head_size, const char* tail,
                               size_t tail_size, const char* in, char* message, size_t size) {
    if (!contains(head, head_size, "%PDF-")) {
        set_message(message, size, "input \"%s\" is not a PDF file", in);
        return -1;
    }
    if (!contains(tail, tail_size, "%%EOF")) {
        /* A complete PDF ends with its end-of-file marker; a file cut short by a failed or
           unfinished write does not, and MuPDF would silently render what it can salvage. */
        set_message(message, size, "input \"%s\" is a truncated PDF (no end-of-file marker)", in);
        return -1;
    }
    return 0;
}

static int check_input_file(const char* in, char* message, size_t size) {
    /* Look before opening: opening a FIFO waits for a writer and opening some devices acts on
       them. O_NONBLOCK keeps a FIFO put in its place meanwhile from blocking the open. */
    struct stat st;
    if (stat(in, &st) != 0) {
        set_message(message, size, "cannot open input \"%s\": %s", in, strerror(errno));
        return -1;
    }
    if (!S_ISREG(st.st_mode)) {
        set_message(message, size, "input \"%s\" is not a regular file (%s)", in,
                    file_kind(st.st_mode));
        return -1;
    }
    const int fd = open(in, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        set_message(message, size, "cannot open input \"%s\": %s", in, strerror(errno));
        return -1;
    }
    char head[1024], tail[1024];
    int rc = -1;
    if (fstat(fd, &st) != 0) {
        set_message(message, size, "cannot read input \"%s\": %s", in, strerror(errno));
    } else if (!S_ISREG(st.st_mode)) {
        set_message(message, size, "input \"%s\" is not a regular file (%s)", in,
                    file_kind(st.st_mode));
    } else if (st.st_size == 0) {
        set_message(message, size, "input \"%s\" is empty", in);
    } else {
        const ssize_t got = pread(fd, head, sizeof head, 0);
        const off_t tail_at = st.st_size > (off_t)sizeof tail ? st.st_size - (off_t)sizeof tail : 0;
        const ssize_t got_tail = pread(fd, tail, sizeof tail, tail_at);
        if (got < 0 || got_tail < 0) {
            set_message(message, size, "cannot read input \"%s\": %s", in, strerror(errno));
        } else {
            rc = check_head_and_tail(head, (size_t)got, tail, (size_t)got_tail, in, message, size);
        }
    }
    close(fd);
    return rc;
}

/* The same checks on a PDF in memory. */
static int check_input_bytes(const unsigned char* data, size_t n, const char* name, char* message,
                             size_t size) {
    if (!data || n == 0) {
        set_message(message, size, "input \"%s\" is empty", name);
        return -1;
    }
    const size_t head = n < 1024 ? n : 1024;
    const size_t tail = n < 1024 ? n : 1024;
    return check_head_and_tail((const char*)data, head, (const char*)data + n - tail, tail, name,
                               message, size);
}

/* ---- Pixel work on strips ---- */

/* The grey test and the packing work on groups of 16 pixels (48 bytes, three 16-byte vectors): a
   pixel has R = G = B when each of its bytes but the last equals the next byte, so the group is
   compared with itself one byte on under a mask that leaves out each pixel's last byte, and the
   first samples are gathered with two byte shuffles. No widening or per-pixel work, so the pass
   runs about as fast as the raster can be read. */
enum { kGroup = 16 };
typedef unsigned char nc_bytes16 __attribute__((vector_size(16)));

/* Copies the first sample of n RGB pixels to `grey`; the result is 0 when every pixel has
   R = G = B. Reads no byte past the n pixels. */
NC_VECTOR_CLONES static unsigned pack_block(const unsigned char* restrict rgb,
                                            unsigned char* restrict grey, size_t n) {
    const nc_bytes16 not_last0 = {0xff, 0xff, 0,    0xff, 0xff, 0,    0xff, 0xff,
                                  0,    0xff, 0xff, 0,    0xff, 0xff, 0,    0xff};
    const nc_bytes16 not_last1 = {0xff, 0,    0xff, 0xff, 0,    0xff, 0xff, 0,
                                  0xff, 0xff, 0,    0xff, 0xff, 0,    0xff, 0xff};
    const nc_bytes16 not_last2 = {0,    0xff, 0xff, 0,    0xff, 0xff, 0,    0xff,
                                  0xff, 0,    0xff, 0xff, 0,    0xff, 0xff, 0};
    nc_bytes16 diff = {0};
    size_t i = 0;
    /* The comparison one byte on reads the next group's first byte: the last group goes below. */
    for (; i + kGroup < n; i += kGroup) {
        const unsigned char* p = rgb + 3 * i;
        nc_bytes16 a, b, c, a1, b1, c1;
        memcpy(&a, p, 16);
        memcpy(&b, p + 16, 16);
        memcpy(&c, p + 32, 16);
        memcpy(&a1, p + 1, 16);
        memcpy(&b1, p + 17, 16);
        memcpy(&c1, p + 33, 16);
        diff |= ((a ^ a1) & not_last0) | ((b ^ b1) & not_last1) | ((c ^ c1) & not_last2);
        /* Bytes 0, 3, ... 30 of the first two vectors, then 33, ... 45 from the third. */
        const nc_bytes16 ab =
            __builtin_shufflevector(a, b, 0, 3, 6, 9, 12, 15, 18, 21, 24, 27, 30, 0, 0, 0, 0, 0);
        const nc_bytes16 first =
            __builtin_shufflevector(ab, c, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 17, 20, 23, 26, 29);
        memcpy(grey + i, &first, 16);
    }
    unsigned rest = 0;
    for (int k = 0; k < 16; k++) rest |= diff[k];
    for (; i < n; i++) {
        const unsigned r = rgb[3 * i], g = rgb[3 * i + 1], b = rgb[3 * i + 2];
        rest |= (r ^ g) | (r ^ b);
        grey[i] = (unsigned char)r;
    }
    return rest;
}

/* The grey test and the packing in one pass: returns 1 when all pixels are grey (and `grey`
   then holds them), 0 as soon as a block holds one that is not. */
static int pack_if_grey(const unsigned char* rgb, unsigned char* grey, size_t pixels) {
    enum { kBlock = 4096 };
    for (size_t start = 0; start < pixels; start += kBlock) {
        const size_t n = pixels - start < kBlock ? pixels - start : kBlock;
        /* Colour usually shows early: stop at the first block that has some. */
        if (pack_block(rgb + 3 * start, grey + start, n)) return 0;
    }
    return 1;
}

/* Bit order reversed within a byte: the vector path collects pixel k of 8 in bit k, the TIFF
   wants it in bit 7 - k. */
static unsigned char g_reversed[256];
static pthread_once_t g_reversed_once = PTHREAD_ONCE_INIT;
static void init_reversed(void) {
    for (int i = 0; i < 256; i++) {
        unsigned r = 0;
        for (int b = 0; b < 8; b++) r |= (unsigned)((i >> b) & 1) << (7 - b);
        g_reversed[i] = (unsigned char)r;
    }
}

/* Eight pixels to one byte, the leftmost in the high bit, 1 for a level below `level`. */
static inline unsigned char pack8(const unsigned char* p, unsigned level) {
    unsigned byte = 0;
    for (int k = 0; k < 8; k++) byte |= (unsigned)(p[k] < level) << (7 - k);
    return (unsigned char)byte;
}

/* Bilevel rows, packed 8 pixels a byte with the leftmost in the high bit, 1 for black
   (min-is-white): a pixel is black when its grey level is below `level` (1..255). Sixteen pixels
   at a time where SSE2 is there (every x86-64): compare, gather the comparison bits, reverse
   their order. */
static void threshold_rows(const unsigned char* grey, size_t width, size_t rows, unsigned level,
                           unsigned char* out) {
    pthread_once(&g_reversed_once, init_reversed);
    const size_t row_bytes = (width + 7) / 8;
    const size_t whole = width / 8;
#ifdef __SSE2__
    const __m128i top = _mm_set1_epi8((char)(level - 1));
#endif
    for (size_t y = 0; y < rows; y++) {
        const unsigned char* src = grey + y * width;
        unsigned char* dst = out + y * row_bytes;
        size_t x = 0;
#ifdef __SSE2__
        for (; x + 2 <= whole; x += 2) {
            const __m128i v = _mm_loadu_si128((const __m128i*)(src + 8 * x));
            /* v < level exactly when min(v, level - 1) == v (unsigned bytes). */
            const __m128i below = _mm_cmpeq_epi8(_mm_min_epu8(v, top), v);
            const unsigned bits = (unsigned)_mm_movemask_epi8(below);
            dst[x] = g_reversed[bits & 0xff];
            dst[x + 1] = g_reversed[bits >> 8];
        }
#endif
        for (; x < whole; x++) dst[x] = pack8(src + 8 * x, level);
        if (whole < row_bytes) {
            unsigned byte = 0;
            for (size_t k = 0; 8 * whole + k < width; k++)
                byte |= (unsigned)(src[8 * whole + k] < level) << (7 - k);
            dst[whole] = (unsigned char)byte;
        }
    }
}

/* Floyd-Steinberg error diffusion into packed min-is-white rows, left to right and right to left
   on alternate rows (which avoids the diagonal worms of one direction). `err` holds 2 * (width + 2)
   ints. The error starts at zero in each strip, so strips can be done in any order. */
static void dither_rows(const unsigned char* grey, size_t width, size_t rows, unsigned level,
                        int* err, unsigned char* out) {
    const size_t row_bytes = (width + 7) / 8;
    int* cur = err;
    int* next = err + width + 2;
    memset(cur, 0, (width + 2) * sizeof *cur);
    for (size_t y = 0; y < rows; y++) {
        const unsigned char* src = grey + y * width;
        unsigned char* dst = out + y * row_bytes;
        memset(dst, 0, row_bytes);
        memset(next, 0, (width + 2) * sizeof *next);
        const int forward = (y & 1) == 0;
        for (size_t i = 0; i < width; i++) {
            const size_t x = forward ? i : width - 1 - i;
            /* cur and next are offset by one so that x - 1 and x + 1 stay inside. */
            int value = (int)src[x] * 16 + cur[x + 1];
            int error;
            if (value < (int)level * 16) {
                dst[x >> 3] |= (unsigned char)(0x80u >> (x & 7));
                error = value;
            } else {
                error = value - 255 * 16;
            }
            const size_t ahead = forward ? x + 2 : x, behind = forward ? x : x + 2;
            cur[ahead] += error * 7 / 16;
            next[behind] += error * 3 / 16;
            next[x + 1] += error * 5 / 16;
            next[ahead] += error - error * 7 / 16 - error * 3 / 16 - error * 5 / 16;
        }
        int* t = cur;
        cur = next;
        next = t;
    }
}

/* ---- The page pipeline ---- */

typedef struct {
    unsigned char* data;
    size_t len;
} strip_out;

/* How a page's pixels are stored in the TIFF. */
typedef enum { KIND_GREY8, KIND_RGB8, KIND_BW1 } page_kind;

enum { SLOT_FREE, SLOT_RENDERING, SLOT_TESTING, SLOT_RENDERED, SLOT_DONE };

typedef struct {
    int page;
    int state;
    page_kind kind;
    /* Automatic mode: the grey test runs in bands of test_rows rows, packing each into `plane`
       (a second part of the page's buffer); any band with colour makes the page RGB. */
    int test_rows, ntests, next_test, done_tests, colour;
    unsigned char* plane;
    int rows_per_strip;
    int nstrips, next_strip, done_strips;
    size_t budget;
    fz_pixmap* pix;        /* wraps `buffer` */
    unsigned char* buffer; /* pixel memory, reused for later pages */
    size_t buffer_size;
    strip_out* strips;
} page_slot;

/* What a worker keeps between strips: its LZW table, scratch for bilevel rows, and the last blank
   strip it encoded. */
typedef struct {
    nc_lzw* lzw;
    void* bits;
    size_t bits_size;
    void* err;
    size_t err_size;
    void* diff; /* a colour strip through the predictor */
    size_t diff_size;
    page_kind kind;
    size_t width, rows;
    unsigned char* data;
    size_t len;
} worker_state;

/* A worker's MuPDF context (a clone of the rasteriser's) and coder state, kept between
   documents. */
typedef struct {
    fz_context* ctx;
    worker_state state;
} worker_slot;

/* The TIFF's file under libtiff (see out_write). */
typedef struct {
    int fd;
    int error; /* errno of the first failure, 0 while none */
} out_file;

struct nc_rasteriser {
    fz_context* base;
    worker_slot workers[MAX_THREADS];
    /* Pixel buffers of written pages, kept for the next ones, of this document and the next: a
       fresh 26 MB buffer per page means page faults and zeroing by the kernel every time. During
       a conversion, buffers in slots and spare ones together never outnumber the slots. */
    unsigned char* spare[MAX_THREADS + 1];
    size_t spare_size[MAX_THREADS + 1];
    int nspare;
    temp_file temp;
    nc_progress progress; /* told of each page written; NULL: none */
    void* progress_user;
    out_file out;
    char tiff_error[256]; /* libtiff's last error on this rasteriser's file */
};

enum { PHASE_OPEN, PHASE_RENDER, PHASE_TEST, PHASE_COMPRESS, PHASE_WRITE, PHASES };

typedef struct {
    pthread_mutex_t mutex;
    pthread_cond_t changed;
    nc_rasteriser* r;
    const nc_input* in;
    const nc_options* options;
    int npages;       /* pages to write */
    const int* order; /* the PDF page (from 0) of each page to write; NULL: page i is page i */
    int split;        /* one file a page, into files[] and then names[] */
    temp_file* files;
    char** names;
    const int* widths; /* of the PDF's pages */
    const int* heights;
    int window; /* slots, i.e. the most pages between the writer and the newest render */
    page_slot* slots;
    int next_render;
    int write_pos;
    size_t in_flight;
    int failed;
    nc_status status;
    int system_error;
    char* message;
    size_t message_size;
    nc_cancel_test cancelled;
    void* user;
    double seconds[PHASES]; /* CPU time of each step, summed over the threads */
} pipeline;

static page_slot* slot_of(pipeline* pl, int page) { return &pl->slots[page % pl->window]; }

/* The PDF page (from 0) of the `page`th page written. */
static int pdf_page(const pipeline* pl, int page) { return pl->order ? pl->order[page] : page; }

/* Lines an inch of fax pages, or 0 for pages at the options' dpi. */
static int fax_yres(const nc_options* o) {
    return o->fax == NC_FAX_FINE     ? NC_FAX_YRES_FINE
           : o->fax == NC_FAX_NORMAL ? NC_FAX_YRES_NORMAL
                                     : 0;
}

static int is_group3(nc_compress c) { return c == NC_COMPRESS_G3 || c == NC_COMPRESS_G3_2D; }

/* Samples per pixel the renderer draws: grey for grey and bilevel output, else RGB. */
static int render_components(const nc_options* o) {
    return o->mode == NC_MODE_GRAY || o->mode == NC_MODE_BW ? 1 : 3;
}

static size_t page_budget(pipeline* pl, int page) {
    const int pdf = pdf_page(pl, page);
    const size_t pixels = (size_t)pl->widths[pdf] * (size_t)pl->heights[pdf];
    /* Automatic mode keeps a grey copy beside the RGB raster. */
    const size_t per_pixel =
        pl->options->mode == NC_MODE_AUTO ? 4u : (size_t)render_components(pl->options);
    return pixels * per_pixel;
}

/* Rows per strip for a page of `width` pixels stored as `kind`: about STRIP_TARGET_BYTES of
   8-bit samples. Bilevel strips cover sixteen times the rows, a few strips a page: their coders
   are cheap per pixel, each strip starts afresh (measured on text pages: 2 % smaller files and
   6 % less time for G4 than strips of a quarter of that), and pages in flight keep the workers
   busy. */
static int strip_rows(size_t width, page_kind kind, int height) {
    size_t row_bytes = kind == KIND_RGB8 ? 3 * width : width;
    size_t rows = STRIP_TARGET_BYTES / row_bytes;
    if (kind == KIND_BW1) rows *= 16;
    if (rows < 1) rows = 1;
    if (rows > (size_t)height) rows = (size_t)height;
    return (int)rows;
}

/* Records the first failure (the one the user sees) and wakes everybody so they stop. Called
   with the mutex held; `page` is 1-based in the text, and `detail` fills a %s after it. */
static void fail_locked(pipeline* pl, nc_status status, const char* format, int page,
                        const char* detail) {
    if (!pl->failed) {
        pl->failed = 1;
        pl->status = status;
        set_message(pl->message, pl->message_size, format, page + 1, detail);
    }
    pthread_cond_broadcast(&pl->changed);
}

/* CPU time of the calling thread, in seconds. */
static double thread_seconds(void) {
    struct timespec t;
    if (clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t) != 0) return 0;
    return (double)t.tv_sec + (double)t.tv_nsec * 1e-9;
}

/* Asks the caller whether to stop, and stops everybody if so. Mutex held. */
static int cancelled_locked(pipeline* pl) {
    if (!pl->failed && pl->cancelled && pl->cancelled(pl->user))
        fail_locked(pl, NC_ERROR_CANCELLED, "cancelled before page %d%s", pl->write_pos, "");
    return pl->failed;
}

/* Hands a page to the strip coders as `kind`. Called with the mutex held. */
static void start_strips_locked(pipeline* pl, page_slot* slot, page_kind kind) {
    const fz_pixmap* pix = slot->pix;
    slot->kind = kind;
    /* A fax page is one strip, as fax readers expect. */
    slot->rows_per_strip =
        pl->options->fax != NC_FAX_NONE ? pix->h : strip_rows((size_t)pix->w, kind, pix->h);
    slot->nstrips = (pix->h + slot->rows_per_strip - 1) / slot->rows_per_strip;
    slot->next_strip = slot->done_strips = 0;
    slot->strips = calloc((size_t)slot->nstrips, sizeof *slot->strips);
    if (!slot->strips) {
        fail_locked(pl, NC_ERROR_RESOURCES, "out of memory rendering page %d%s", slot->page, "");
        return;
    }
    slot->state = SLOT_RENDERED;
    pthread_cond_broadcast(&pl->changed);
}

/* Counts grey-test bands as done; the last one decides the page's kind. Mutex held. */
static void finish_tests_locked(pipeline* pl, page_slot* slot, int bands) {
    slot->done_tests += bands;
    if (slot->done_tests == slot->ntests)
        start_strips_locked(pl, slot, slot->colour ? KIND_RGB8 : KIND_GREY8);
}

static int is_blank(const unsigned char* p, size_t n, unsigned char white) {
    return n == 0 || (p[0] == white && memcmp(p, p + 1, n - 1) == 0);
}

/* Grows a worker's scratch buffer to at least `need` bytes. Returns it, or NULL. */
static void* scratch(void** p, size_t* have, size_t need) {
    if (*have < need) {
        void* q = realloc(*p, need);
        if (!q) return NULL;
        *p = q;
        *have = need;
    }
    return *p;
}

static int use_predictor(const nc_options* o, page_kind kind) {
    return kind == KIND_RGB8 && o->predictor &&
           (o->compress == NC_COMPRESS_LZW || o->compress == NC_COMPRESS_DEFLATE);
}

/* Encodes n bytes of one strip with the run's compression into a malloc'ed buffer. */
static int encode(const nc_options* o, worker_state* w, const unsigned char* src, size_t n,
                  size_t width, size_t rows, unsigned char** data, size_t* len) {
    unsigned char* out = NULL;
    switch (o->compress) {
        case NC_COMPRESS_LZW:
            out = malloc(nc_lzw_bound(n));
            if (!out) return -1;
            *len = nc_lzw_encode(w->lzw, src, n, out);
            break;
        case NC_COMPRESS_DEFLATE: {
            uLongf size = compressBound((uLong)n);
            out = malloc(size);
            if (!out) return -1;
            if (compress2(out, &size, src, (uLong)n, Z_DEFAULT_COMPRESSION) != Z_OK) {
                free(out);
                return -1;
            }
            *len = size;
            break;
        }
        case NC_COMPRESS_NONE:
        case NC_COMPRESS_G3:
        case NC_COMPRESS_G3_2D:
            /* Group 3 strips are encoded by libtiff as they are written (write_page). */
            out = malloc(n ? n : 1);
            if (!out) return -1;
            memcpy(out, src, n);
            *len = n;
            break;
        case NC_COMPRESS_G4:
            return nc_g4_encode(src, width, rows, data, len);
    }
    unsigned char* shrunk = realloc(out, *len ? *len : 1);
    *data = shrunk ? shrunk : out;
    return 0;
}

static int compress_strip(pipeline* pl, page_slot* slot, int s, worker_state* w,
                          strip_out* result) {
    const nc_options* o = pl->options;
    fz_pixmap* pix = slot->pix;
    const size_t width = (size_t)pix->w;
    const size_t first = (size_t)s * (size_t)slot->rows_per_strip;
    size_t rows = (size_t)slot->rows_per_strip;
    if (first + rows > (size_t)pix->h) rows = (size_t)pix->h - first;

    unsigned char* src;
    size_t n;
    unsigned char white = 0xff;
    if (slot->kind == KIND_BW1) {
        const size_t row_bytes = (width + 7) / 8;
        n = rows * row_bytes;
        unsigned char* bits = scratch(&w->bits, &w->bits_size, n);
        if (!bits) return -1;
        const unsigned char* grey = pix->samples + first * width;
        /* Black below P % of white: P = 50 makes levels 0..127 black. */
        const unsigned level = (unsigned)((o->threshold * 255 + 99) / 100);
        if (o->dither) {
            int* err = scratch(&w->err, &w->err_size, 2 * (width + 2) * sizeof(int));
            if (!err) return -1;
            dither_rows(grey, width, rows, level, err, bits);
        } else {
            threshold_rows(grey, width, rows, level, bits);
        }
        src = bits;
        white = 0;
    } else if (slot->kind == KIND_GREY8) {
        src = (slot->plane ? slot->plane : pix->samples) + first * width;
        n = rows * width;
    } else {
        src = pix->samples + first * width * 3;
        n = rows * width * 3;
    }
    const size_t samples = slot->kind == KIND_RGB8 ? 3 : 1;
    const int predictor = use_predictor(o, slot->kind);

    if (is_blank(src, n, white)) {
        /* Every blank strip of one shape encodes to the same bytes: encode it once. */
        if (!w->data || w->kind != slot->kind || w->width != width || w->rows != rows) {
            free(w->data);
            w->data = NULL;
            if (predictor) nc_horizontal_diff(src, width, rows, samples);
            if (encode(o, w, src, n, width, rows, &w->data, &w->len) != 0) return -1;
            w->kind = slot->kind;
            w->width = width;
            w->rows = rows;
        }
        result->data = malloc(w->len ? w->len : 1);
        if (!result->data) return -1;
        memcpy(result->data, w->data, w->len);
        result->len = w->len;
        return 0;
    }
    if (predictor) {
        /* Into the worker's scratch, which stays in the processor's cache for the coder, rather
           than back over the page's raster in memory. */
        unsigned char* diff = scratch(&w->diff, &w->diff_size, n);
        if (!diff) return -1;
        nc_horizontal_diff_into(src, diff, width, rows, samples);
        src = diff;
    }
    return encode(o, w, src, n, width, rows, &result->data, &result->len);
}

/* Automatic mode: tests band `band` of a rendered RGB page for colour, packing it to grey. */
static int test_band(page_slot* slot, int band) {
    const fz_pixmap* pix = slot->pix;
    const size_t width = (size_t)pix->w;
    const size_t first = (size_t)band * (size_t)slot->test_rows;
    size_t rows = (size_t)slot->test_rows;
    if (first + rows > (size_t)pix->h) rows = (size_t)pix->h - first;
    return pack_if_grey(pix->samples + first * width * 3, slot->plane + first * width,
                        rows * width);
}

typedef enum { JOB_NONE, JOB_RENDER, JOB_TEST, JOB_STRIP } job_type;

/* Picks the next job, oldest page first so that pages finish in writing order: a grey-test band
   or a strip of a rendered page, else the rendering of the next page. Mutex held. Returns
   JOB_NONE when there is nothing left to do for this worker. */
static job_type take_job(pipeline* pl, page_slot** job, int* index) {
    while (!cancelled_locked(pl)) {
        for (int p = pl->write_pos; p < pl->next_render; p++) {
            page_slot* slot = slot_of(pl, p);
            if (slot->state == SLOT_TESTING && slot->next_test < slot->ntests) {
                if (slot->colour) {
                    /* Decided already: the remaining bands need no look. */
                    const int left = slot->ntests - slot->next_test;
                    slot->next_test = slot->ntests;
                    finish_tests_locked(pl, slot, left);
                    if (pl->failed) return JOB_NONE;
                    /* Its strips may be ready now: look at this page again. */
                    p--;
                    continue;
                }
                *job = slot;
                *index = slot->next_test++;
                return JOB_TEST;
            }
            if (slot->state == SLOT_RENDERED && slot->next_strip < slot->nstrips) {
                *job = slot;
                *index = slot->next_strip++;
                return JOB_STRIP;
            }
        }
        if (pl->next_render < pl->npages && pl->next_render < pl->write_pos + pl->window) {
            const size_t need = page_budget(pl, pl->next_render);
            if (pl->in_flight == 0 || pl->in_flight + need <= IN_FLIGHT_BUDGET) {
                const int page = pl->next_render++;
                page_slot* slot = slot_of(pl, page);
                slot->page = page;
                slot->state = SLOT_RENDERING;
                slot->budget = need;
                for (int k = 0; k < pl->r->nspare && !slot->buffer; k++) {
                    if (pl->r->spare_size[k] >= need) {
                        slot->buffer = pl->r->spare[k];
                        slot->buffer_size = pl->r->spare_size[k];
                        pl->r->spare[k] = pl->r->spare[pl->r->nspare - 1];
                        pl->r->spare_size[k] = pl->r->spare_size[pl->r->nspare - 1];
                        pl->r->nspare--;
                    }
                }
                /* None big enough: give one back before a new one is made, so that there are
                   never more buffers than slots. */
                if (!slot->buffer && pl->r->nspare > 0) free(pl->r->spare[--pl->r->nspare]);
                pl->in_flight += need;
                *job = slot;
                *index = page;
                return JOB_RENDER;
            }
        }
        /* Nothing to take. Done when every page is handed out and no page in progress can still
           produce jobs. */
        int more = pl->next_render < pl->npages;
        for (int p = pl->write_pos; p < pl->next_render && !more; p++) {
            const int state = slot_of(pl, p)->state;
            if (state == SLOT_RENDERING || state == SLOT_TESTING) more = 1;
        }
        if (!more) return JOB_NONE;
        pthread_cond_wait(&pl->changed, &pl->mutex);
    }
    return JOB_NONE;
}

static void do_render(pipeline* pl, fz_context* ctx, fz_document** doc, page_slot* job, int page) {
    const nc_options* o = pl->options;
    fz_pixmap* pix = NULL;
    const char* error = NULL;
    fz_var(pix);
    fz_var(error);
    const size_t need = page_budget(pl, page);
    if (!job->buffer) {
        /* Only this worker touches the slot's buffer until the page is rendered. */
        job->buffer = malloc(need);
        job->buffer_size = job->buffer ? need : 0;
    }
    fz_try(ctx) {
        if (!job->buffer) fz_throw(ctx, FZ_ERROR_GENERIC, "out of memory");
        if (!*doc)
            *doc = pl->in->path ? nc_open_pdf(ctx, pl->in->path)
                                : nc_open_pdf_memory(ctx, pl->in->data, pl->in->size);
        const int pdf = pdf_page(pl, page);
        if (o->fax != NC_FAX_NONE)
            pix = nc_render_fax_page_into(ctx, *doc, pdf, fax_yres(o), pl->widths[pdf],
                                          pl->heights[pdf], job->buffer, o->ink && !o->dither);
        else
            pix = nc_render_page_into(
                ctx, *doc, pdf, o->dpi, pl->widths[pdf], pl->heights[pdf],
                o->mode == NC_MODE_AUTO ? NC_GREY_IF_PLAIN : render_components(o), job->buffer,
                o->mode == NC_MODE_BW && o->ink && !o->dither);
    }
    fz_catch(ctx) error = fz_caught_message(ctx);

    pthread_mutex_lock(&pl->mutex);
    if (!pix) {
        fail_locked(pl, NC_ERROR_RENDER, "cannot render page %d: %s", pdf_page(pl, page),
                    error ? error : "unknown error");
        return;
    }
    job->pix = pix;
    job->plane = NULL;
    if (o->mode == NC_MODE_AUTO && pix->n == 1) {
        /* Drawn in black and white only, rendered in grey at once: nothing to test. */
        start_strips_locked(pl, job, KIND_GREY8);
    } else if (o->mode == NC_MODE_AUTO) {
        job->plane = job->buffer + (size_t)pix->w * (size_t)pix->h * 3;
        job->test_rows = strip_rows((size_t)pix->w, KIND_GREY8, pix->h);
        job->ntests = (pix->h + job->test_rows - 1) / job->test_rows;
        job->next_test = job->done_tests = job->colour = 0;
        job->state = SLOT_TESTING;
        pthread_cond_broadcast(&pl->changed);
    } else {
        start_strips_locked(pl, job,
                            o->mode == NC_MODE_COLOR  ? KIND_RGB8
                            : o->mode == NC_MODE_GRAY ? KIND_GREY8
                                                      : KIND_BW1);
    }
}

typedef struct {
    pipeline* pl;
    worker_slot* slot;
} worker_arg;

static void* worker(void* arg) {
    pipeline* pl = ((worker_arg*)arg)->pl;
    worker_slot* mine = ((worker_arg*)arg)->slot;
    fz_document* doc = NULL;
    worker_state* state = &mine->state;
    /* The blank strip kept from the last document may have other options' bytes. */
    free(state->data);
    state->data = NULL;
    if (!state->lzw) state->lzw = nc_lzw_new();

    pthread_mutex_lock(&pl->mutex);
    if (!mine->ctx) mine->ctx = fz_clone_context(pl->r->base);
    fz_context* ctx = mine->ctx;
    if (!ctx || !state->lzw)
        fail_locked(pl, NC_ERROR_RESOURCES, "out of memory before page %d%s", 0, "");
    for (;;) {
        page_slot* job = NULL;
        int index = -1;
        const job_type type = take_job(pl, &job, &index);
        if (type == JOB_NONE) break;
        pthread_mutex_unlock(&pl->mutex);

        const double start = thread_seconds();
        if (type == JOB_RENDER) {
            do_render(pl, ctx, &doc, job, index); /* returns with the mutex held */
            pl->seconds[PHASE_RENDER] += thread_seconds() - start;
        } else if (type == JOB_TEST) {
            const int grey = test_band(job, index);
            const double spent = thread_seconds() - start;
            pthread_mutex_lock(&pl->mutex);
            pl->seconds[PHASE_TEST] += spent;
            if (!grey) job->colour = 1;
            finish_tests_locked(pl, job, 1);
        } else {
            strip_out result = {NULL, 0};
            const int rc = compress_strip(pl, job, index, state, &result);
            const double spent = thread_seconds() - start;
            pthread_mutex_lock(&pl->mutex);
            pl->seconds[PHASE_COMPRESS] += spent;
            if (rc != 0) {
                fail_locked(pl, NC_ERROR_RESOURCES, "cannot compress page %d%s", job->page,
                            " (out of memory)");
            } else {
                job->strips[index] = result;
                if (++job->done_strips == job->nstrips) {
                    job->state = SLOT_DONE;
                    pthread_cond_broadcast(&pl->changed);
                }
            }
        }
    }
    pthread_mutex_unlock(&pl->mutex);
    if (ctx) fz_drop_document(ctx, doc);
    return NULL;
}

/* Frees what a page held, keeping its pixel buffer for a later page when `keep` is set. Called
   with the mutex held or after the workers have ended. */
static void release_slot(pipeline* pl, page_slot* slot, int keep) {
    if (slot->strips) {
        for (int i = 0; i < slot->nstrips; i++) free(slot->strips[i].data);
        free(slot->strips);
    }
    fz_drop_pixmap(pl->r->base, slot->pix);
    if (slot->buffer) {
        if (keep && pl->r->nspare < (int)(sizeof pl->r->spare / sizeof pl->r->spare[0])) {
            pl->r->spare[pl->r->nspare] = slot->buffer;
            pl->r->spare_size[pl->r->nspare] = slot->buffer_size;
            pl->r->nspare++;
        } else {
            free(slot->buffer);
        }
    }
    memset(slot, 0, sizeof *slot);
}

/* libtiff's errors on our file, kept for the message; its warnings are of no use to anyone. */
static int tiff_error(TIFF* tif, void* user, const char* module, const char* format, va_list args) {
    (void)tif;
    (void)module;
    nc_rasteriser* r = user;
    vsnprintf(r->tiff_error, sizeof r->tiff_error, format, args);
    return 1;
}
static int tiff_warning(TIFF* tif, void* user, const char* module, const char* format,
                        va_list args) {
    (void)tif;
    (void)user;
    (void)module;
    (void)format;
    (void)args;
    return 1;
}

/* ---- The output file under libtiff ---- */

/* libtiff says only "Write error at scanline 0" when the disk is full; its I/O goes through
   these functions instead, which keep the system's reason of the first failed write, seek or
   close for the message (ENOSPC, EFBIG, EIO, EDQUOT). Only the writing thread uses them. */

static void out_failed(out_file* f, int error) {
    if (!f->error) f->error = error ? error : EIO;
}

static tmsize_t out_read(thandle_t h, void* buf, tmsize_t n) {
    out_file* f = h;
    ssize_t got;
    do got = read(f->fd, buf, (size_t)n);
    while (got < 0 && errno == EINTR);
    return (tmsize_t)got;
}

static tmsize_t out_write(thandle_t h, void* buf, tmsize_t n) {
    out_file* f = h;
    const char* p = buf;
    size_t left = n > 0 ? (size_t)n : 0;
    while (left > 0) {
        const ssize_t put = write(f->fd, p, left);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) {
            /* A write that stores nothing without an error means the device is full. */
            out_failed(f, put == 0 ? ENOSPC : errno);
            return -1;
        }
        p += put;
        left -= (size_t)put;
    }
    return n;
}

static toff_t out_seek(thandle_t h, toff_t offset, int whence) {
    out_file* f = h;
    const off_t at = lseek(f->fd, (off_t)offset, whence);
    if (at < 0) {
        out_failed(f, errno);
        return (toff_t)-1;
    }
    return (toff_t)at;
}

static int out_close(thandle_t h) {
    out_file* f = h;
    const int rc = close(f->fd);
    if (rc != 0 && errno != EINTR) out_failed(f, errno);
    f->fd = -1;
    return rc;
}

static toff_t out_size(thandle_t h) {
    struct stat st;
    return fstat(((out_file*)h)->fd, &st) == 0 ? (toff_t)st.st_size : 0;
}

static int out_map(thandle_t h, void** base, toff_t* size) {
    (void)h;
    (void)base;
    (void)size;
    return 0;
}
static void out_unmap(thandle_t h, void* base, toff_t size) {
    (void)h;
    (void)base;
    (void)size;
}

/* Why writing the output failed: the system's reason when a write failed, else libtiff's. */
static const char* write_failure(const nc_rasteriser* r) {
    if (r->out.error) return strerror(r->out.error);
    return r->tiff_error[0] ? r->tiff_error : strerror(errno);
}

/* Writes `slot` as page `index` of `npages` of the file. */
static int write_page(TIFF* tif, const page_slot* slot, int index, int npages,
                      const nc_options* o) {
    const fz_pixmap* pix = slot->pix;
    static const int compression[] = {COMPRESSION_LZW,       COMPRESSION_ADOBE_DEFLATE,
                                      COMPRESSION_NONE,      COMPRESSION_CCITTFAX4,
                                      COMPRESSION_CCITTFAX3, COMPRESSION_CCITTFAX3};
    const int group3 = is_group3(o->compress);
    const int yres = fax_yres(o);
    int ok = 1;
    ok &= TIFFSetField(tif, TIFFTAG_SUBFILETYPE, FILETYPE_PAGE);
    ok &= TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, (uint32_t)pix->w);
    ok &= TIFFSetField(tif, TIFFTAG_IMAGELENGTH, (uint32_t)pix->h);
    ok &= TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, slot->kind == KIND_BW1 ? 1 : 8);
    ok &= TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, slot->kind == KIND_RGB8 ? 3 : 1);
    ok &= TIFFSetField(tif, TIFFTAG_PHOTOMETRIC,
                       slot->kind == KIND_RGB8    ? PHOTOMETRIC_RGB
                       : slot->kind == KIND_GREY8 ? PHOTOMETRIC_MINISBLACK
                                                  : PHOTOMETRIC_MINISWHITE);
    ok &= TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    if (slot->kind == KIND_BW1) ok &= TIFFSetField(tif, TIFFTAG_FILLORDER, FILLORDER_MSB2LSB);
    ok &= TIFFSetField(tif, TIFFTAG_COMPRESSION, compression[o->compress]);
    if (group3) {
        /* End-of-line codes padded to end on a byte boundary, as fax readers require. */
        ok &=
            TIFFSetField(tif, TIFFTAG_GROUP3OPTIONS,
                         (uint32_t)(GROUP3OPT_FILLBITS |
                                    (o->compress == NC_COMPRESS_G3_2D ? GROUP3OPT_2DENCODING : 0)));
        if (yres) ok &= TIFFSetField(tif, TIFFTAG_CLEANFAXDATA, (uint16_t)CLEANFAXDATA_CLEAN);
    }
    if (use_predictor(o, slot->kind))
        ok &= TIFFSetField(tif, TIFFTAG_PREDICTOR, PREDICTOR_HORIZONTAL);
    ok &= TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, (uint32_t)slot->rows_per_strip);
    ok &= TIFFSetField(tif, TIFFTAG_ORIENTATION, ORIENTATION_TOPLEFT);
    ok &= TIFFSetField(tif, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
    ok &= TIFFSetField(tif, TIFFTAG_XRESOLUTION, (float)(yres ? NC_FAX_XRES : o->dpi));
    ok &= TIFFSetField(tif, TIFFTAG_YRESOLUTION, (float)(yres ? yres : o->dpi));
    ok &= TIFFSetField(tif, TIFFTAG_PAGENUMBER, (uint16_t)(index < 65535 ? index : 65535),
                       (uint16_t)(npages < 65535 ? npages : 65535));
    ok &= TIFFSetField(tif, TIFFTAG_SOFTWARE, "nconvert");
    if (!ok) return -1;
    /* Group 3 strips hold the packed rows, which libtiff's coder encodes (with the two-dimensional
       K it chooses from the vertical resolution: 2 below 150 lines an inch, else 4). */
    for (int s = 0; s < slot->nstrips; s++)
        if ((group3 ? TIFFWriteEncodedStrip(tif, (uint32_t)s, slot->strips[s].data,
                                            (tmsize_t)slot->strips[s].len)
                    : TIFFWriteRawStrip(tif, (uint32_t)s, slot->strips[s].data,
                                        (tmsize_t)slot->strips[s].len)) < 0)
            return -1;
    return TIFFWriteDirectory(tif) ? 0 : -1;
}

static TIFF* open_output(nc_rasteriser* r, const char* temp_path, int fd);
static int close_output(nc_rasteriser* r, TIFF* tif, char* message, size_t size, int* system_error);

/* Writes one page of a split document into a new temporary file of its own, complete and
   synced: publishing waits for the last page. */
static int write_split_page(pipeline* pl, int p, const page_slot* slot) {
    nc_rasteriser* r = pl->r;
    temp_file* t = &pl->files[p];
    const int fd = create_temp(t, pl->names[p]);
    if (fd < 0) {
        r->out.error = errno;
        return -1;
    }
    TIFF* tif = open_output(r, t->path, fd);
    if (!tif) {
        close(fd);
        return -1;
    }
    int rc = write_page(tif, slot, 0, 1, pl->options);
    char ignored[8];
    int system_error = 0;
    if (rc == 0) {
        rc = close_output(r, tif, ignored, sizeof ignored, &system_error);
        if (rc != 0 && !r->out.error) r->out.error = system_error;
    } else {
        TIFFClose(tif);
    }
    return rc;
}

static int run_pipeline(pipeline* pl, TIFF* tif) {
    const nc_options* options = pl->options;
    int threads = options->threads;
    if (threads <= 0) {
        cpu_set_t cpus;
        threads = sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? CPU_COUNT(&cpus) : 1;
    }
    if (threads < 1) threads = 1;
    if (threads > MAX_THREADS) threads = MAX_THREADS;

    pl->window = threads + 1; /* one page waiting to be written while every worker is busy */
    pl->slots = calloc((size_t)pl->window, sizeof *pl->slots);
    pthread_t ids[MAX_THREADS];
    worker_arg args[MAX_THREADS];
    int started = 0;
    if (!pl->slots) {
        pl->status = NC_ERROR_RESOURCES;
        set_message(pl->message, pl->message_size, "out of memory");
        return -1;
    }

    /* Workers leave the cleanup signals to this thread. */
    sigset_t old;
    block_cleanup_signals(&old);
    for (; started < threads; started++) {
        args[started].pl = pl;
        args[started].slot = &pl->r->workers[started];
        if (pthread_create(&ids[started], NULL, worker, &args[started]) != 0) break;
    }
    pthread_sigmask(SIG_SETMASK, &old, NULL);

    pthread_mutex_lock(&pl->mutex);
    if (started == 0)
        fail_locked(pl, NC_ERROR_RESOURCES, "cannot start a worker thread before page %d%s", 0, "");
    for (int p = 0; p < pl->npages && !cancelled_locked(pl); p++) {
        page_slot* slot = slot_of(pl, p);
        while (!pl->failed && !(slot->state == SLOT_DONE && slot->page == p))
            pthread_cond_wait(&pl->changed, &pl->mutex);
        if (pl->failed) break;
        pthread_mutex_unlock(&pl->mutex);
        const double start = thread_seconds();
        pl->r->tiff_error[0] = '\0';
        const int rc = pl->split ? write_split_page(pl, p, slot)
                                 : write_page(tif, slot, p, pl->npages, options);
        const double spent = thread_seconds() - start;
        pthread_mutex_lock(&pl->mutex);
        pl->seconds[PHASE_WRITE] += spent;
        if (rc != 0) {
            pl->system_error = pl->r->out.error;
            fail_locked(pl, NC_ERROR_OUTPUT, "cannot write page %d to the output: %s", p,
                        write_failure(pl->r));
            break;
        }
        pl->in_flight -= slot->budget;
        release_slot(pl, slot, 1);
        pl->write_pos = p + 1;
        if (pl->r->progress) pl->r->progress(pl->r->progress_user, p + 1, pl->npages);
        pthread_cond_broadcast(&pl->changed);
    }
    const int failed = pl->failed;
    pthread_cond_broadcast(&pl->changed);
    pthread_mutex_unlock(&pl->mutex);
    for (int i = 0; i < started; i++) pthread_join(ids[i], NULL);
    /* The pages' buffers stay with the rasteriser for the next document. */
    for (int i = 0; i < pl->window; i++) release_slot(pl, &pl->slots[i], 1);
    free(pl->slots);
    pl->slots = NULL;
    return failed ? -1 : 0;
}

/* Opens the document in the base context and measures every page, so that an unreadable,
   locked, empty or oversized document fails before any work is done. */
static nc_status measure_document(fz_context* ctx, const nc_input* input, const char* in, int dpi,
                                  int fax_lines, int max_side, int* npages, int** widths,
                                  int** heights, char* message, size_t size) {
    fz_document* doc = NULL;
    nc_status rc = NC_ERROR_INPUT;
    int page = -1;
    int count = 0;
    int *w = NULL, *h = NULL;
    fz_var(doc);
    fz_var(rc);
    fz_var(count);
    fz_var(page);
    fz_var(w);
    fz_var(h);
    fz_try(ctx) {
        doc = input->path ? nc_open_pdf(ctx, input->path)
                          : nc_open_pdf_memory(ctx, input->data, input->size);
        if (fz_needs_password(ctx, doc)) {
            set_message(message, size, "input \"%s\" is encrypted and needs a password", in);
        } else {
            count = fz_count_pages(ctx, doc);
            if (count <= 0) {
                set_message(message, size, "input \"%s\" has no pages", in);
            } else if (input->expected_pages > 0 && count != input->expected_pages) {
                set_message(message, size, "input \"%s\" has %d pages, not the %d expected", in,
                            count, input->expected_pages);
                rc = NC_ERROR_PAGE_COUNT;
            } else {
                w = fz_malloc_array(ctx, count, int);
                h = fz_malloc_array(ctx, count, int);
                rc = NC_OK;
                for (page = 0; page < count && rc == NC_OK; page++) {
                    if (fax_lines)
                        nc_fax_page_size(ctx, doc, page, fax_lines, &w[page], &h[page]);
                    else
                        nc_page_size(ctx, doc, page, dpi, &w[page], &h[page]);
                    if (w[page] < 1 || h[page] < 1) {
                        set_message(message, size, "page %d of \"%s\" has no area", page + 1, in);
                        rc = NC_ERROR_INPUT;
                    } else if (w[page] > max_side || h[page] > max_side) {
                        set_message(message, size,
                                    "page %d of \"%s\" is too large to render at %d dpi "
                                    "(%d x %d pixels; at most %d a side)",
                                    page + 1, in, dpi, w[page], h[page], max_side);
                        rc = NC_ERROR_INPUT;
                    }
                }
            }
        }
    }
    fz_always(ctx) fz_drop_document(ctx, doc);
    fz_catch(ctx) {
        if (page >= 0)
            set_message(message, size, "page %d of \"%s\" is damaged: %s", page + 1, in,
                        fz_caught_message(ctx));
        else
            set_message(message, size, "input \"%s\" is a damaged PDF: %s", in,
                        fz_caught_message(ctx));
        rc = NC_ERROR_INPUT;
    }
    if (rc == NC_OK) {
        *npages = count;
        *widths = w;
        *heights = h;
    } else {
        fz_free(ctx, w);
        fz_free(ctx, h);
    }
    return rc;
}

/* ---- The rasteriser ---- */

nc_rasteriser* nc_rasteriser_new(void) {
    nc_rasteriser* r = calloc(1, sizeof *r);
    if (!r) return NULL;
    r->base = nc_new_context();
    if (!r->base) {
        free(r);
        return NULL;
    }
    temp_init(&r->temp);
    r->out.fd = -1;
    return r;
}

/* Keeps at most `count` spare buffers of at most `bytes` together. */
static void keep_spares(nc_rasteriser* r, int count, size_t bytes) {
    size_t total = 0;
    int kept = 0;
    for (int i = 0; i < r->nspare; i++) {
        if (kept < count && total + r->spare_size[i] <= bytes) {
            total += r->spare_size[i];
            r->spare[kept] = r->spare[i];
            r->spare_size[kept] = r->spare_size[i];
            kept++;
        } else {
            free(r->spare[i]);
        }
    }
    r->nspare = kept;
}

void nc_rasteriser_set_progress(nc_rasteriser* r, nc_progress progress, void* user) {
    if (!r) return;
    r->progress = progress;
    r->progress_user = user;
}

void nc_rasteriser_trim(nc_rasteriser* r) {
    if (r) keep_spares(r, 0, 0);
}

void nc_rasteriser_free(nc_rasteriser* r) {
    if (!r) return;
    keep_spares(r, 0, 0);
    for (int i = 0; i < MAX_THREADS; i++) {
        worker_state* state = &r->workers[i].state;
        free(state->data);
        free(state->bits);
        free(state->err);
        free(state->diff);
        nc_lzw_free(state->lzw);
        if (r->workers[i].ctx) fz_drop_context(r->workers[i].ctx);
    }
    temp_release(&r->temp);
    nc_drop_context(r->base);
    free(r);
}

static nc_status finish(nc_result* result, nc_status status, int system_error) {
    result->status = status;
    result->system_error = status == NC_OK ? 0 : system_error;
    return status;
}

/* libtiff on the temporary file `fd` (at `temp_path`), its I/O through r->out. */
static TIFF* open_output(nc_rasteriser* r, const char* temp_path, int fd) {
    r->tiff_error[0] = '\0';
    r->out.fd = fd;
    r->out.error = 0;
    TIFFOpenOptions* open_options = TIFFOpenOptionsAlloc();
    TIFF* tif = NULL;
    if (open_options) {
        TIFFOpenOptionsSetErrorHandlerExtR(open_options, tiff_error, r);
        TIFFOpenOptionsSetWarningHandlerExtR(open_options, tiff_warning, r);
        tif = TIFFClientOpenExt(temp_path, "w", (thandle_t)&r->out, out_read, out_write, out_seek,
                                out_close, out_size, out_map, out_unmap, open_options);
        TIFFOpenOptionsFree(open_options);
    }
    return tif;
}

/* Flushes, syncs and closes the written file. Returns 0, or -1 with the reason in `message`. */
static int close_output(nc_rasteriser* r, TIFF* tif, char* message, size_t size,
                        int* system_error) {
    int rc = 0;
    r->tiff_error[0] = '\0';
    if (!TIFFFlush(tif) || r->out.error) {
        *system_error = r->out.error;
        set_message(message, size, "cannot write the output: %s", write_failure(r));
        rc = -1;
    } else if (fsync(r->out.fd) != 0) {
        *system_error = errno;
        set_message(message, size, "cannot write the output: %s", strerror(errno));
        rc = -1;
    }
    TIFFClose(tif); /* closes fd */
    if (rc == 0 && r->out.error) {
        *system_error = r->out.error;
        set_message(message, size, "cannot write the output: %s", strerror(r->out.error));
        rc = -1;
    }
    return rc;
}

/* Writes the measured document into the temporary file and moves it to `out`. */
static nc_status write_document(pipeline* pl, const char* out, nc_result* result) {
    nc_rasteriser* r = pl->r;
    char* message = result->message;
    const size_t size = sizeof result->message;
    const int fd = create_temp(&r->temp, out);
    if (fd < 0) {
        const int error = errno;
        set_message(message, size, "cannot create a temporary file beside \"%s\": %s", out,
                    strerror(error));
        return finish(result, NC_ERROR_OUTPUT, error);
    }
    nc_status status = NC_OK;
    int system_error = 0;
    TIFF* tif = open_output(r, r->temp.path, fd);
    if (!tif) {
        close(fd);
        system_error = r->out.error;
        set_message(message, size, "cannot write the output: %s",
                    r->out.error       ? strerror(r->out.error)
                    : r->tiff_error[0] ? r->tiff_error
                                       : "libtiff failed");
        status = NC_ERROR_OUTPUT;
    } else {
        if (run_pipeline(pl, tif) != 0) {
            status = pl->status;
            system_error = pl->system_error;
        } else {
            const double start = thread_seconds();
            if (close_output(r, tif, message, size, &system_error) != 0) status = NC_ERROR_OUTPUT;
            tif = NULL;
            pl->seconds[PHASE_WRITE] += thread_seconds() - start;
        }
        if (tif) TIFFClose(tif); /* closes fd */
    }
    if (status == NC_OK && publish_temp(&r->temp, out) != 0) {
        system_error = errno;
        if (errno == EEXIST) {
            set_message(message, size, "output \"%s\" already exists; not overwriting it", out);
            status = NC_ERROR_OUTPUT_EXISTS;
        } else {
            set_message(message, size, "cannot create output \"%s\": %s", out, strerror(errno));
            status = NC_ERROR_OUTPUT;
        }
    }
    if (status != NC_OK) discard_temp(&r->temp);
    return finish(result, status, system_error);
}

/* Tells the signal handler about the page files of a split document (NULL: no more). */
static void register_split(nc_rasteriser* r, temp_file* files, int count) {
    const int slot = r->temp.slot;
    if (slot < 0) return;
    sigset_t old;
    block_cleanup_signals(&old);
    g_signal_temps[slot].split = NULL;
    g_signal_temps[slot].split_count = count;
    g_signal_temps[slot].split = files;
    pthread_sigmask(SIG_SETMASK, &old, NULL);
}

/* Writes the measured document one page a file, each into a temporary file of its own, then
   moves them all to pl->names; when one cannot be moved, the ones already moved are taken back,
   so that a document's page files appear together or not at all. */
static nc_status write_split_document(pipeline* pl, nc_result* result) {
    char* message = result->message;
    const size_t size = sizeof result->message;
    nc_status status = NC_OK;
    int system_error = 0;
    pl->files = calloc((size_t)pl->npages, sizeof *pl->files);
    if (!pl->files) {
        set_message(message, size, "out of memory");
        return finish(result, NC_ERROR_RESOURCES, 0);
    }
    /* The page files are removed on a signal through the rasteriser's own registry slot. */
    for (int p = 0; p < pl->npages; p++) pl->files[p].slot = -1;
    register_split(pl->r, pl->files, pl->npages);
    if (run_pipeline(pl, NULL) != 0) {
        status = pl->status;
        system_error = pl->system_error;
    }
    int published = 0;
    struct stat* ids = status == NC_OK ? calloc((size_t)pl->npages, sizeof *ids) : NULL;
    if (status == NC_OK && !ids) {
        set_message(message, size, "out of memory");
        status = NC_ERROR_RESOURCES;
    }
    for (; status == NC_OK && published < pl->npages; published++) {
        temp_file* t = &pl->files[published];
        const char* name = pl->names[published];
        if (lstat(t->path, &ids[published]) != 0 || publish_temp(t, name) != 0) {
            system_error = errno;
            if (errno == EEXIST) {
                set_message(message, size, "output \"%s\" already exists; not overwriting it",
                            name);
                status = NC_ERROR_OUTPUT_EXISTS;
            } else {
                set_message(message, size, "cannot create output \"%s\": %s", name,
                            strerror(errno));
                status = NC_ERROR_OUTPUT;
            }
            break;
        }
    }
    if (status != NC_OK) {
        /* Take back what was moved, as long as it is still the file moved there. */
        for (int p = 0; p < published; p++) {
            struct stat st;
            if (lstat(pl->names[p], &st) == 0 && st.st_dev == ids[p].st_dev &&
                st.st_ino == ids[p].st_ino)
                unlink(pl->names[p]);
        }
    }
    for (int p = 0; p < pl->npages; p++) discard_temp(&pl->files[p]);
    register_split(pl->r, NULL, 0);
    free(ids);
    free(pl->files);
    pl->files = NULL;
    if (status != NC_OK && !message[0]) set_message(message, size, "cannot write the output");
    return finish(result, status, system_error);
}

static int compare_ints(const void* a, const void* b) {
    const int x = *(const int*)a, y = *(const int*)b;
    return (x > y) - (x < y);
}

/* The PDF pages (from 0) `pages` selects, ascending and each once, into pl->order and
   pl->npages; checks them against the PDF's `count` pages. */
static nc_status select_pages(pipeline* pl, const nc_pages* pages, int count, int** order,
                              char* message, size_t size) {
    *order = NULL;
    if (!pages || !pages->pages) return NC_OK;
    int* o = malloc((size_t)pages->count * sizeof *o);
    if (!o) {
        set_message(message, size, "out of memory");
        return NC_ERROR_RESOURCES;
    }
    memcpy(o, pages->pages, (size_t)pages->count * sizeof *o);
    qsort(o, (size_t)pages->count, sizeof *o, compare_ints);
    int n = 0;
    for (int i = 0; i < pages->count; i++)
        if (n == 0 || o[n - 1] != o[i]) o[n++] = o[i];
    if (o[n - 1] > count) {
        set_message(message, size, "the page selection asks for page %d of %d", o[n - 1], count);
        free(o);
        return NC_ERROR_PAGE_RANGE;
    }
    for (int i = 0; i < n; i++) o[i]--;
    pl->order = o;
    pl->npages = n;
    *order = o;
    return NC_OK;
}

/* The name of each page file of a split document, checked: each given, distinct, and free. */
static nc_status name_pages(pipeline* pl, const nc_pages* pages, int count, char* message,
                            size_t size, int* system_error) {
    pl->names = calloc((size_t)pl->npages, sizeof *pl->names);
    if (!pl->names) {
        set_message(message, size, "out of memory");
        return NC_ERROR_RESOURCES;
    }
    for (int p = 0; p < pl->npages; p++) {
        char name[PATH_MAX];
        const int page = pdf_page(pl, p) + 1;
        if (pages->name_page(pages->name_user, page, count, name, sizeof name) != 0 || !name[0]) {
            set_message(message, size, "no file name for page %d", page);
            return NC_ERROR_OPTIONS;
        }
        pl->names[p] = strdup(name);
        if (!pl->names[p]) {
            set_message(message, size, "out of memory");
            return NC_ERROR_RESOURCES;
        }
        for (int q = 0; q < p; q++)
            if (strcmp(pl->names[q], name) == 0) {
                set_message(message, size, "pages %d and %d would both be written to \"%s\"",
                            pdf_page(pl, q) + 1, page, name);
                return NC_ERROR_OPTIONS;
            }
        struct stat st;
        if (lstat(name, &st) == 0) {
            set_message(message, size, "output \"%s\" already exists; not overwriting it", name);
            *system_error = EEXIST;
            return NC_ERROR_OUTPUT_EXISTS;
        }
    }
    return NC_OK;
}

static void free_names(pipeline* pl) {
    if (!pl->names) return;
    for (int p = 0; p < pl->npages; p++) free(pl->names[p]);
    free(pl->names);
    pl->names = NULL;
}

static nc_status convert_document(nc_rasteriser* r, const nc_input* input, const char* out,
                                  const nc_pages* pages, const nc_options* options,
                                  nc_cancel_test cancelled, void* user, nc_result* result) {
    char* message = result->message;
    const size_t size = sizeof result->message;
    if (options->compress == NC_COMPRESS_G4 && options->mode != NC_MODE_BW) {
        set_message(message, size, "G4 compression is for black-and-white pages only");
        return finish(result, NC_ERROR_OPTIONS, 0);
    }
    if (options->threshold < NC_MIN_THRESHOLD || options->threshold > NC_MAX_THRESHOLD) {
        set_message(message, size, "threshold %d %% is outside %d..%d", options->threshold,
                    NC_MIN_THRESHOLD, NC_MAX_THRESHOLD);
        return finish(result, NC_ERROR_OPTIONS, 0);
    }
    if (is_group3(options->compress) && options->mode != NC_MODE_BW) {
        set_message(message, size, "G3 compression is for black-and-white pages only");
        return finish(result, NC_ERROR_OPTIONS, 0);
    }
    if (options->fax != NC_FAX_NONE &&
        (options->mode != NC_MODE_BW || !is_group3(options->compress))) {
        set_message(message, size, "fax pages are black and white with G3 compression");
        return finish(result, NC_ERROR_OPTIONS, 0);
    }
    if (options->dpi < 1 || options->max_side < 1 || (unsigned)options->mode > NC_MODE_BW ||
        (unsigned)options->compress > NC_COMPRESS_G3_2D || (unsigned)options->fax > NC_FAX_FINE) {
        set_message(message, size, "options out of range (dpi %d, largest side %d)", options->dpi,
                    options->max_side);
        return finish(result, NC_ERROR_OPTIONS, 0);
    }
    const int split = pages && pages->split;
    if ((!split && (!out || !out[0])) || !input || (!input->path && !input->data) ||
        (input->path && !input->path[0])) {
        set_message(message, size, "no input or no output given");
        return finish(result, NC_ERROR_OPTIONS, 0);
    }
    if (pages && ((pages->pages && pages->count < 1) || (split && !pages->name_page))) {
        set_message(message, size, "empty page selection or no page file names");
        return finish(result, NC_ERROR_OPTIONS, 0);
    }
    for (int i = 0; pages && pages->pages && i < pages->count; i++)
        if (pages->pages[i] < 1) {
            set_message(message, size, "page %d does not exist: pages count from 1",
                        pages->pages[i]);
            return finish(result, NC_ERROR_OPTIONS, 0);
        }
    const char* in = input->name ? input->name : input->path ? input->path : "PDF in memory";

    struct stat st;
    if (!split && lstat(out, &st) == 0) {
        set_message(message, size, "output \"%s\" already exists; not overwriting it", out);
        return finish(result, NC_ERROR_OUTPUT_EXISTS, EEXIST);
    }
    if (cancelled && cancelled(user)) {
        set_message(message, size, "cancelled before page 1");
        return finish(result, NC_ERROR_CANCELLED, 0);
    }

    pipeline pl;
    memset(&pl, 0, sizeof pl);
    pl.r = r;
    pl.in = input;
    pl.options = options;
    pl.message = message;
    pl.message_size = size;
    pl.cancelled = cancelled;
    pl.user = user;

    const double start = thread_seconds();
    const int checked = input->path
                            ? check_input_file(input->path, message, size)
                            : check_input_bytes(input->data, input->size, in, message, size);
    int *widths = NULL, *heights = NULL;
    nc_status status =
        checked != 0
            ? NC_ERROR_INPUT
            : measure_document(r->base, input, in, options->dpi, fax_yres(options),
                               options->max_side, &pl.npages, &widths, &heights, message, size);
    result->open_seconds += thread_seconds() - start;
    if (status != NC_OK) return finish(result, status, 0);
    result->pages = pl.npages;
    pl.widths = widths;
    pl.heights = heights;
    int* order = NULL;
    int system_error = 0;
    status = select_pages(&pl, pages, result->pages, &order, message, size);
    pl.split = split;
    if (status == NC_OK && split)
        status = name_pages(&pl, pages, result->pages, message, size, &system_error);
    if (status != NC_OK) {
        free_names(&pl);
        free(order);
        fz_free(r->base, widths);
        fz_free(r->base, heights);
        return finish(result, status, system_error);
    }

    pthread_mutex_init(&pl.mutex, NULL);
    pthread_cond_init(&pl.changed, NULL);
    status = split ? write_split_document(&pl, result) : write_document(&pl, out, result);
    free_names(&pl);
    free(order);
    pthread_cond_destroy(&pl.changed);
    pthread_mutex_destroy(&pl.mutex);
    result->render_seconds += pl.seconds[PHASE_RENDER];
    result->test_seconds += pl.seconds[PHASE_TEST];
    result->compress_seconds += pl.seconds[PHASE_COMPRESS];
    result->write_seconds += pl.seconds[PHASE_WRITE];
    fz_free(r->base, widths);
    fz_free(r->base, heights);
    return status;
}

nc_status nc_rasteriser_convert(nc_rasteriser* r, const nc_input* input, const char* out,
                                const nc_options* options, nc_cancel_test cancelled, void* user,
                                nc_result* result) {
    return nc_rasteriser_convert_pages(r, input, out, NULL, options, cancelled, user, result);
}

nc_status nc_rasteriser_convert_pages(nc_rasteriser* r, const nc_input* input, const char* out,
                                      const nc_pages* pages, const nc_options* options,
                                      nc_cancel_test cancelled, void* user, nc_result* result) {
    nc_result ignored;
    if (!result) result = &ignored;
    memset(result, 0, sizeof *result);
    if (!r) {
        set_message(result->message, sizeof result->message, "out of memory");
        return finish(result, NC_ERROR_RESOURCES, 0);
    }
    const nc_options defaults = nc_default_options();
    if (!options) options = &defaults;
    const nc_status status =
        convert_document(r, input, out, pages, options, cancelled, user, result);
    /* Keep what the next document of this kind needs, no more than the pages in flight. */
    int threads =
        options->threads > 0 && options->threads <= MAX_THREADS ? options->threads : MAX_THREADS;
    keep_spares(r, threads + 1, IN_FLIGHT_BUDGET);
    return status;
}

int nc_convert(const char* in, const char* out, const nc_options* options, char* message,
               size_t size) {
    nc_rasteriser* r = nc_rasteriser_new();
    nc_input input = {in, NULL, 0, NULL, 0};
    nc_result result;
    const nc_status status = nc_rasteriser_convert(r, &input, out, options, NULL, NULL, &result);
    nc_rasteriser_free(r);
    if (message && size) snprintf(message, size, "%s", result.message);
    return status == NC_OK ? 0 : -1;
}
