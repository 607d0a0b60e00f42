#define _GNU_SOURCE
#include "convert.h"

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
#include <unistd.h>

#include "lzw.h"
#include "render.h"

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
    nc_options o = {300, 0, 0, NC_MAX_SIDE};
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

/* ---- Temporary output file and its removal on signals ---- */

static char g_temp_path[PATH_MAX + 32];
static volatile sig_atomic_t g_temp_active = 0;

static void on_signal(int sig) {
    if (g_temp_active) unlink(g_temp_path);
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
}

static void block_cleanup_signals(sigset_t* old) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &set, old);
}

/* Creates the temporary file beside `out`. Returns its descriptor or -1 with errno set. */
static int create_temp(const char* out) {
    const char* slash = strrchr(out, '/');
    int n;
    if (!slash)
        n = snprintf(g_temp_path, sizeof g_temp_path, ".nconvert-XXXXXX");
    else
        n = snprintf(g_temp_path, sizeof g_temp_path, "%.*s/.nconvert-XXXXXX", (int)(slash - out),
                     out);
    if (n < 0 || (size_t)n >= sizeof g_temp_path) {
        errno = ENAMETOOLONG;
        return -1;
    }
    sigset_t old;
    block_cleanup_signals(&old);
    const int fd = mkostemp(g_temp_path, O_CLOEXEC);
    if (fd >= 0) g_temp_active = 1;
    pthread_sigmask(SIG_SETMASK, &old, NULL);
    if (fd >= 0) {
        /* mkostemp makes the file private; the result is an ordinary user file. */
        const mode_t mask = umask(0);
        umask(mask);
        fchmod(fd, 0666 & ~mask);
    }
    return fd;
}

static void discard_temp(void) {
    sigset_t old;
    block_cleanup_signals(&old);
    if (g_temp_active) unlink(g_temp_path);
    g_temp_active = 0;
    pthread_sigmask(SIG_SETMASK, &old, NULL);
}

/* Moves the finished temporary file to `out` unless something already exists there. */
static int publish_temp(const char* out) {
    sigset_t old;
    block_cleanup_signals(&old);
    int rc = renameat2(AT_FDCWD, g_temp_path, AT_FDCWD, out, RENAME_NOREPLACE);
    if (rc != 0 && (errno == EINVAL || errno == ENOSYS)) {
        /* File systems without the no-replace rename: a hard link fails just as safely. */
        rc = link(g_temp_path, out);
        if (rc == 0) unlink(g_temp_path);
    }
    const int saved = errno;
    if (rc == 0) g_temp_active = 0;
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

static int check_input_file(const char* in, char* message, size_t size) {
    const int fd = open(in, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        set_message(message, size, "cannot open input \"%s\": %s", in, strerror(errno));
        return -1;
    }
    struct stat st;
    char head[1024], tail[1024];
    int rc = -1;
    if (fstat(fd, &st) != 0) {
        set_message(message, size, "cannot read input \"%s\": %s", in, strerror(errno));
    } else if (!S_ISREG(st.st_mode)) {
        set_message(message, size, "input \"%s\" is not a regular file", in);
    } else if (st.st_size == 0) {
        set_message(message, size, "input \"%s\" is empty", in);
    } else {
        const ssize_t got = pread(fd, head, sizeof head, 0);
        const off_t tail_at = st.st_size > (off_t)sizeof tail ? st.st_size - (off_t)sizeof tail : 0;
        const ssize_t got_tail = pread(fd, tail, sizeof tail, tail_at);
        if (got < 0 || got_tail < 0) {
            set_message(message, size, "cannot read input \"%s\": %s", in, strerror(errno));
        } else if (!contains(head, (size_t)got, "%PDF-")) {
            set_message(message, size, "input \"%s\" is not a PDF file", in);
        } else if (!contains(tail, (size_t)got_tail, "%%EOF")) {
            /* A complete PDF ends with its end-of-file marker; a file cut short by a failed or
               unfinished write does not, and MuPDF would silently render what it can salvage. */
            set_message(message, size, "input \"%s\" is a truncated PDF (no end-of-file marker)",
                        in);
        } else {
            rc = 0;
        }
    }
    close(fd);
    return rc;
}

/* ---- The page pipeline ---- */

typedef struct {
    unsigned char* data;
    size_t len;
} strip_out;

enum { SLOT_FREE, SLOT_RENDERING, SLOT_RENDERED, SLOT_DONE };

typedef struct {
    int page;
    int state;
    int grey;
    int rows_per_strip;
    int nstrips, next_strip, done_strips;
    size_t budget;
    fz_pixmap* pix;        /* wraps `buffer` */
    unsigned char* buffer; /* pixel memory, reused for later pages */
    size_t buffer_size;
    strip_out* strips;
} page_slot;

typedef struct {
    pthread_mutex_t mutex;
    pthread_cond_t changed;
    fz_context* base;
    const char* in;
    const nc_options* options;
    int npages;
    const int* widths;
    const int* heights;
    int window; /* slots, i.e. the most pages between the writer and the newest render */
    page_slot* slots;
    int next_render;
    int write_pos;
    size_t in_flight;
    /* Pixel buffers of written pages, kept for the next ones: a fresh 26 MB buffer per page
       means page faults and zeroing by the kernel every time. Buffers in slots and spare ones
       together never outnumber the slots. */
    unsigned char* spare[MAX_THREADS + 1];
    size_t spare_size[MAX_THREADS + 1];
    int nspare;
    int failed;
    char* message;
    size_t message_size;
} pipeline;

static page_slot* slot_of(pipeline* pl, int page) { return &pl->slots[page % pl->window]; }

static size_t page_budget(pipeline* pl, int page) {
    return (size_t)pl->widths[page] * (size_t)pl->heights[page] * 3u;
}

/* Records the first failure (the one the user sees) and wakes everybody so they stop. Called
   with the mutex held; `page` is 1-based in the text, and `detail` fills a %s after it. */
static void fail_locked(pipeline* pl, const char* format, int page, const char* detail) {
    if (!pl->failed) {
        pl->failed = 1;
        set_message(pl->message, pl->message_size, format, page + 1, detail);
    }
    pthread_cond_broadcast(&pl->changed);
}

/* Whether every pixel of a packed RGB buffer has R = G = B. Eight pixels at a time: comparing
   the buffer with itself shifted by one byte, the bytes that must match are those not at the
   last sample of a pixel; three masks cover the three phases of 3-byte pixels in 8-byte words. */
static int is_grey(const unsigned char* rgb, size_t pixels) {
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    static const uint64_t masks[3] = {0xFFFF00FFFF00FFFFull, 0xFF00FFFF00FFFF00ull,
                                      0x00FFFF00FFFF00FFull};
    const size_t bytes = pixels * 3;
    size_t i = 0;
    uint64_t diff = 0;
    /* The last word of a block reads one byte past it, so stop one block early. */
    for (; i + 25 <= bytes; i += 24) {
        for (int k = 0; k < 3; k++) {
            uint64_t a, b;
            memcpy(&a, rgb + i + 8 * k, 8);
            memcpy(&b, rgb + i + 8 * k + 1, 8);
            diff |= (a ^ b) & masks[k];
        }
        /* Colour pages usually show colour early: look now and then. */
        if ((i & 0xffff) == 0 && diff) return 0;
    }
    if (diff) return 0;
#else
    const size_t bytes = pixels * 3;
    size_t i = 0;
#endif
    for (; i < bytes; i += 3)
        if (rgb[i] != rgb[i + 1] || rgb[i + 1] != rgb[i + 2]) return 0;
    return 1;
}

/* Keeps one sample per pixel, in place, at the start of the buffer. */
static void pack_grey(unsigned char* rgb, size_t pixels) {
    for (size_t i = 0; i < pixels; i++) rgb[i] = rgb[3 * i];
}

static int is_blank(const unsigned char* p, size_t n) {
    return n == 0 || (p[0] == 0xff && memcmp(p, p + 1, n - 1) == 0);
}

/* What a worker keeps between strips: its LZW table and the last blank strip it encoded. */
typedef struct {
    nc_lzw* lzw;
    size_t width, samples, rows;
    unsigned char* data;
    size_t len;
} blank_cache;

static int compress_strip(pipeline* pl, page_slot* slot, int s, blank_cache* cache,
                          strip_out* result) {
    fz_pixmap* pix = slot->pix;
    const size_t width = (size_t)pix->w;
    const size_t samples = slot->grey ? 1 : 3;
    const size_t first = (size_t)s * (size_t)slot->rows_per_strip;
    size_t rows = (size_t)slot->rows_per_strip;
    if (first + rows > (size_t)pix->h) rows = (size_t)pix->h - first;
    unsigned char* src = pix->samples + first * width * samples;
    const size_t n = rows * width * samples;

    if (is_blank(src, n)) {
        /* Every all-white strip of one shape encodes to the same bytes: encode it once. */
        if (!cache->data || cache->width != width || cache->samples != samples ||
            cache->rows != rows) {
            free(cache->data);
            cache->data = NULL;
            unsigned char* tmp = malloc(nc_lzw_bound(n));
            if (!tmp) return -1;
            if (pl->options->predictor) nc_horizontal_diff(src, width, rows, samples);
            cache->len = nc_lzw_encode(cache->lzw, src, n, tmp);
            cache->data = realloc(tmp, cache->len);
            if (!cache->data) cache->data = tmp;
            cache->width = width;
            cache->samples = samples;
            cache->rows = rows;
        }
        result->data = malloc(cache->len);
        if (!result->data) return -1;
        memcpy(result->data, cache->data, cache->len);
        result->len = cache->len;
        return 0;
    }
    /* The pixmap rows of this strip belong to this job alone, so the predictor works in place. */
    if (pl->options->predictor) nc_horizontal_diff(src, width, rows, samples);
    unsigned char* out = malloc(nc_lzw_bound(n));
    if (!out) return -1;
    result->len = nc_lzw_encode(cache->lzw, src, n, out);
    result->data = realloc(out, result->len);
    if (!result->data) result->data = out;
    return 0;
}

static void* worker(void* arg) {
    pipeline* pl = arg;
    fz_context* ctx = NULL;
    fz_document* doc = NULL;
    blank_cache cache = {nc_lzw_new(), 0, 0, 0, NULL, 0};

    pthread_mutex_lock(&pl->mutex);
    ctx = fz_clone_context(pl->base);
    if (!ctx || !cache.lzw) fail_locked(pl, "out of memory before page %d%s", 0, "");
    for (;;) {
        page_slot* job = NULL;
        int strip = -1;
        int render_page = -1;
        while (!pl->failed) {
            /* Strips of the oldest rendered page first, so pages finish in writing order. */
            for (int p = pl->write_pos; p < pl->next_render && !job; p++) {
                page_slot* slot = slot_of(pl, p);
                if (slot->state == SLOT_RENDERED && slot->next_strip < slot->nstrips) {
                    job = slot;
                    strip = slot->next_strip++;
                }
            }
            if (job) break;
            if (pl->next_render < pl->npages && pl->next_render < pl->write_pos + pl->window) {
                const size_t need = page_budget(pl, pl->next_render);
                if (pl->in_flight == 0 || pl->in_flight + need <= IN_FLIGHT_BUDGET) {
                    render_page = pl->next_render++;
                    job = slot_of(pl, render_page);
                    job->page = render_page;
                    job->state = SLOT_RENDERING;
                    job->budget = need;
                    for (int k = 0; k < pl->nspare && !job->buffer; k++) {
                        if (pl->spare_size[k] >= need) {
                            job->buffer = pl->spare[k];
                            job->buffer_size = pl->spare_size[k];
                            pl->spare[k] = pl->spare[pl->nspare - 1];
                            pl->spare_size[k] = pl->spare_size[pl->nspare - 1];
                            pl->nspare--;
                        }
                    }
                    /* None big enough: give one back before a new one is made, so that there are
                       never more buffers than slots. */
                    if (!job->buffer && pl->nspare > 0) free(pl->spare[--pl->nspare]);
                    pl->in_flight += need;
                    break;
                }
            }
            /* Nothing to take. Done when every page is handed out and no render in progress
               can still produce strips. */
            int more = pl->next_render < pl->npages;
            for (int p = pl->write_pos; p < pl->next_render && !more; p++)
                if (slot_of(pl, p)->state == SLOT_RENDERING) more = 1;
            if (!more) break;
            pthread_cond_wait(&pl->changed, &pl->mutex);
        }
        if (pl->failed || !job) break;
        pthread_mutex_unlock(&pl->mutex);

        if (render_page >= 0) {
            fz_pixmap* pix = NULL;
            const char* error = NULL;
            fz_var(pix);
            fz_var(error);
            fz_var(doc);
            const size_t need = page_budget(pl, render_page);
            if (!job->buffer) {
                /* Only this worker touches the slot's buffer until the page is rendered. */
                job->buffer = malloc(need);
                job->buffer_size = job->buffer ? need : 0;
            }
            fz_try(ctx) {
                if (!job->buffer) fz_throw(ctx, FZ_ERROR_GENERIC, "out of memory");
                if (!doc) doc = nc_open_pdf(ctx, pl->in);
                pix = nc_render_page_into(ctx, doc, render_page, pl->options->dpi,
                                          pl->widths[render_page], pl->heights[render_page],
                                          job->buffer);
            }
            fz_catch(ctx) error = fz_caught_message(ctx);
            int grey = 0, rows = 1, nstrips = 0;
            strip_out* strips = NULL;
            if (pix) {
                const size_t pixels = (size_t)pix->w * (size_t)pix->h;
                grey = is_grey(pix->samples, pixels);
                if (grey) pack_grey(pix->samples, pixels);
                const size_t row_bytes = (size_t)pix->w * (grey ? 1u : 3u);
                rows = (int)(STRIP_TARGET_BYTES / row_bytes);
                if (rows < 1) rows = 1;
                if (rows > pix->h) rows = pix->h;
                nstrips = (pix->h + rows - 1) / rows;
                strips = calloc((size_t)nstrips, sizeof *strips);
            }
            pthread_mutex_lock(&pl->mutex);
            if (!pix) {
                fail_locked(pl, "cannot render page %d: %s", render_page,
                            error ? error : "unknown error");
            } else if (!strips) {
                fz_drop_pixmap(ctx, pix);
                fail_locked(pl, "out of memory rendering page %d%s", render_page, "");
            } else {
                job->pix = pix;
                job->grey = grey;
                job->rows_per_strip = rows;
                job->nstrips = nstrips;
                job->next_strip = job->done_strips = 0;
                job->strips = strips;
                job->state = SLOT_RENDERED;
                pthread_cond_broadcast(&pl->changed);
            }
        } else {
            strip_out result = {NULL, 0};
            const int rc = compress_strip(pl, job, strip, &cache, &result);
            pthread_mutex_lock(&pl->mutex);
            if (rc != 0) {
                fail_locked(pl, "out of memory compressing page %d%s", job->page, "");
            } else {
                job->strips[strip] = result;
                if (++job->done_strips == job->nstrips) {
                    job->state = SLOT_DONE;
                    pthread_cond_broadcast(&pl->changed);
                }
            }
        }
    }
    pthread_mutex_unlock(&pl->mutex);
    free(cache.data);
    nc_lzw_free(cache.lzw);
    if (ctx) {
        fz_drop_document(ctx, doc);
        fz_drop_context(ctx);
    }
    return NULL;
}

/* Frees what a page held, keeping its pixel buffer for a later page when `keep` is set. Called
   with the mutex held or after the workers have ended. */
static void release_slot(pipeline* pl, page_slot* slot, int keep) {
    if (slot->strips) {
        for (int i = 0; i < slot->nstrips; i++) free(slot->strips[i].data);
        free(slot->strips);
    }
    fz_drop_pixmap(pl->base, slot->pix);
    if (slot->buffer) {
        if (keep && pl->nspare < (int)(sizeof pl->spare / sizeof pl->spare[0])) {
            pl->spare[pl->nspare] = slot->buffer;
            pl->spare_size[pl->nspare] = slot->buffer_size;
            pl->nspare++;
        } else {
            free(slot->buffer);
        }
    }
    memset(slot, 0, sizeof *slot);
}

/* libtiff reports through a process-wide handler; only the writing thread uses libtiff. */
static char g_tiff_error[256];
static void tiff_error(const char* module, const char* format, va_list args) {
    (void)module;
    vsnprintf(g_tiff_error, sizeof g_tiff_error, format, args);
}

static int write_page(TIFF* tif, const page_slot* slot, int npages, int dpi, int predictor) {
    const fz_pixmap* pix = slot->pix;
    int ok = 1;
    ok &= TIFFSetField(tif, TIFFTAG_SUBFILETYPE, FILETYPE_PAGE);
    ok &= TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, (uint32_t)pix->w);
    ok &= TIFFSetField(tif, TIFFTAG_IMAGELENGTH, (uint32_t)pix->h);
    ok &= TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
    ok &= TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, slot->grey ? 1 : 3);
    ok &= TIFFSetField(tif, TIFFTAG_PHOTOMETRIC,
                       slot->grey ? PHOTOMETRIC_MINISBLACK : PHOTOMETRIC_RGB);
    ok &= TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    ok &= TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_LZW);
    if (predictor) ok &= TIFFSetField(tif, TIFFTAG_PREDICTOR, PREDICTOR_HORIZONTAL);
    ok &= TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, (uint32_t)slot->rows_per_strip);
    ok &= TIFFSetField(tif, TIFFTAG_ORIENTATION, ORIENTATION_TOPLEFT);
    ok &= TIFFSetField(tif, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
    ok &= TIFFSetField(tif, TIFFTAG_XRESOLUTION, (float)dpi);
    ok &= TIFFSetField(tif, TIFFTAG_YRESOLUTION, (float)dpi);
    ok &= TIFFSetField(tif, TIFFTAG_PAGENUMBER, (uint16_t)(slot->page < 65535 ? slot->page : 65535),
                       (uint16_t)(npages < 65535 ? npages : 65535));
    ok &= TIFFSetField(tif, TIFFTAG_SOFTWARE, "nconvert");
    if (!ok) return -1;
    for (int s = 0; s < slot->nstrips; s++)
        if (TIFFWriteRawStrip(tif, (uint32_t)s, slot->strips[s].data,
                              (tmsize_t)slot->strips[s].len) < 0)
            return -1;
    return TIFFWriteDirectory(tif) ? 0 : -1;
}

static int run_pipeline(fz_context* base, const char* in, TIFF* tif, const nc_options* options,
                        int npages, const int* widths, const int* heights, char* message,
                        size_t size) {
    int threads = options->threads;
    if (threads <= 0) {
        cpu_set_t cpus;
        threads = sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? CPU_COUNT(&cpus) : 1;
    }
    if (threads < 1) threads = 1;
    if (threads > MAX_THREADS) threads = MAX_THREADS;

    pipeline pl;
    memset(&pl, 0, sizeof pl);
    pthread_mutex_init(&pl.mutex, NULL);
    pthread_cond_init(&pl.changed, NULL);
    pl.base = base;
    pl.in = in;
    pl.options = options;
    pl.npages = npages;
    pl.widths = widths;
    pl.heights = heights;
    pl.window = threads + 1; /* one page waiting to be written while every worker is busy */
    pl.message = message;
    pl.message_size = size;
    pl.slots = calloc((size_t)pl.window, sizeof *pl.slots);
    pthread_t ids[MAX_THREADS];
    int started = 0;
    if (!pl.slots) {
        set_message(message, size, "out of memory");
        return -1;
    }

    /* Workers leave the cleanup signals to this thread. */
    sigset_t old;
    block_cleanup_signals(&old);
    for (; started < threads; started++)
        if (pthread_create(&ids[started], NULL, worker, &pl) != 0) break;
    pthread_sigmask(SIG_SETMASK, &old, NULL);

    pthread_mutex_lock(&pl.mutex);
    if (started == 0) fail_locked(&pl, "cannot start a worker thread before page %d%s", 0, "");
    for (int p = 0; p < npages && !pl.failed; p++) {
        page_slot* slot = slot_of(&pl, p);
        while (!pl.failed && !(slot->state == SLOT_DONE && slot->page == p))
            pthread_cond_wait(&pl.changed, &pl.mutex);
        if (pl.failed) break;
        pthread_mutex_unlock(&pl.mutex);
        g_tiff_error[0] = '\0';
        const int rc = write_page(tif, slot, npages, options->dpi, options->predictor);
        pthread_mutex_lock(&pl.mutex);
        if (rc != 0) {
            fail_locked(&pl, "cannot write page %d to the output: %s", p,
                        g_tiff_error[0] ? g_tiff_error : strerror(errno));
            break;
        }
        pl.in_flight -= slot->budget;
        release_slot(&pl, slot, 1);
        pl.write_pos = p + 1;
        pthread_cond_broadcast(&pl.changed);
    }
    const int failed = pl.failed;
    pthread_cond_broadcast(&pl.changed);
    pthread_mutex_unlock(&pl.mutex);
    for (int i = 0; i < started; i++) pthread_join(ids[i], NULL);
    for (int i = 0; i < pl.window; i++) release_slot(&pl, &pl.slots[i], 0);
    for (int i = 0; i < pl.nspare; i++) free(pl.spare[i]);
    free(pl.slots);
    pthread_cond_destroy(&pl.changed);
    pthread_mutex_destroy(&pl.mutex);
    return failed ? -1 : 0;
}

/* Opens the document in the base context and measures every page, so that an unreadable,
   locked, empty or oversized document fails before any work is done. */
static int measure_document(fz_context* ctx, const char* in, int dpi, int max_side, int* npages,
                            int** widths, int** heights, char* message, size_t size) {
    fz_document* doc = NULL;
    int rc = -1;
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
        doc = nc_open_pdf(ctx, in);
        if (fz_needs_password(ctx, doc)) {
            set_message(message, size, "input \"%s\" is encrypted and needs a password", in);
        } else {
            count = fz_count_pages(ctx, doc);
            if (count <= 0) {
                set_message(message, size, "input \"%s\" has no pages", in);
            } else {
                w = fz_malloc_array(ctx, count, int);
                h = fz_malloc_array(ctx, count, int);
                rc = 0;
                for (page = 0; page < count && rc == 0; page++) {
                    nc_page_size(ctx, doc, page, dpi, &w[page], &h[page]);
                    if (w[page] < 1 || h[page] < 1) {
                        set_message(message, size, "page %d of \"%s\" has no area", page + 1, in);
                        rc = -1;
                    } else if (w[page] > max_side || h[page] > max_side) {
                        set_message(message, size,
                                    "page %d of \"%s\" is too large to render at %d dpi "
                                    "(%d x %d pixels; at most %d a side)",
                                    page + 1, in, dpi, w[page], h[page], max_side);
                        rc = -1;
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
        rc = -1;
    }
    if (rc == 0) {
        *npages = count;
        *widths = w;
        *heights = h;
    } else {
        fz_free(ctx, w);
        fz_free(ctx, h);
    }
    return rc;
}

int nc_convert(const char* in, const char* out, const nc_options* options, char* message,
               size_t size) {
    nc_options defaults = nc_default_options();
    if (!options) options = &defaults;
    if (message && size) message[0] = '\0';

    struct stat st;
    if (lstat(out, &st) == 0) {
        set_message(message, size, "output \"%s\" already exists; not overwriting it", out);
        return -1;
    }
    if (check_input_file(in, message, size) != 0) return -1;

    fz_context* ctx = nc_new_context();
    if (!ctx) {
        set_message(message, size, "out of memory");
        return -1;
    }
    int npages = 0;
    int *widths = NULL, *heights = NULL;
    if (measure_document(ctx, in, options->dpi, options->max_side, &npages, &widths, &heights,
                         message, size) != 0) {
        nc_drop_context(ctx);
        return -1;
    }

    int rc = -1;
    const int fd = create_temp(out);
    if (fd < 0) {
        set_message(message, size, "cannot create a temporary file beside \"%s\": %s", out,
                    strerror(errno));
    } else {
        TIFFSetErrorHandler(tiff_error);
        TIFFSetWarningHandler(NULL);
        g_tiff_error[0] = '\0';
        TIFF* tif = TIFFFdOpen(fd, g_temp_path, "w");
        if (!tif) {
            close(fd);
            set_message(message, size, "cannot write the output: %s",
                        g_tiff_error[0] ? g_tiff_error : "libtiff failed");
        } else {
            rc = run_pipeline(ctx, in, tif, options, npages, widths, heights, message, size);
            if (rc == 0) {
                g_tiff_error[0] = '\0';
                if (!TIFFFlush(tif) || fsync(TIFFFileno(tif)) != 0) {
                    set_message(message, size, "cannot write the output: %s",
                                g_tiff_error[0] ? g_tiff_error : strerror(errno));
                    rc = -1;
                }
            }
            TIFFClose(tif); /* closes fd */
        }
        if (rc == 0 && publish_temp(out) != 0) {
            if (errno == EEXIST)
                set_message(message, size, "output \"%s\" already exists; not overwriting it", out);
            else
                set_message(message, size, "cannot create output \"%s\": %s", out, strerror(errno));
            rc = -1;
        }
        if (rc != 0) discard_temp();
    }
    fz_free(ctx, widths);
    fz_free(ctx, heights);
    nc_drop_context(ctx);
    return rc;
}
