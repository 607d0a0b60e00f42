/* The rasteriser library in-process, as the batch converter uses it: one rasteriser converts the
 * given PDFs again and again (its buffers and MuPDF context kept between documents), and the CPU
 * time a page costs is split into its steps (open, render, grey test, strips, write).
 *
 *   build/bin/bench_rasteriser [--runs N] [--threads T] [--memory] [--dpi D] [--mode M]
 *                              [--compress C] PDF...
 *
 * --runs: conversions of each PDF after one warm-up (default 5); --threads: the rasteriser's
 * threads (default 1, as a batch worker); --memory: the PDF is read into memory first and
 * rendered from there. Outputs go to a temporary folder and are removed after each run. */
#define _GNU_SOURCE
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "rasteriser.h"

/* Seconds on the monotonic clock, so wall times are not disturbed by changes to the system time;
   nanoseconds are folded in as a fraction. */
static double now(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec * 1e-9;
}

/* User plus system CPU seconds of the whole process, so with --threads above one every worker
   thread's time is counted, and the total can exceed the wall time. */
static double process_cpu(void) {
    struct rusage u;
    getrusage(RUSAGE_SELF, &u);
    return (double)u.ru_utime.tv_sec + (double)u.ru_utime.tv_usec * 1e-6 +
           (double)u.ru_stime.tv_sec + (double)u.ru_stime.tv_usec * 1e-6;
}

/* Position of text in a NULL-terminated list, or -1. main casts that position straight to nc_mode
   or nc_compress, so the order of the names fixes the value each option gets. */
static int lookup(const char* text, const char* const* names) {
    for (int i = 0; names[i]; i++)
        if (strcmp(text, names[i]) == 0) return i;
    return -1;
}

/* The size comes from seeking to the end. An empty file, a failed open or a short read gives NULL
   with size 0, so under --memory an empty PDF is reported as unreadable. */
static unsigned char* read_file(const char* path, size_t* size) {
    FILE* f = fopen(path, "rb");
    if (!f) return NULL;
    fseek(f, 0, SEEK_END);
    const long n = ftell(f);
    fseek(f, 0, SEEK_SET);
    unsigned char* data = n > 0 ? malloc((size_t)n) : NULL;
    if (data && fread(data, 1, (size_t)n, f) != (size_t)n) {
        free(data);
        data = NULL;
    }
    fclose(f);
    *size = data ? (size_t)n : 0;
    return data;
}

static int usage(void) {
    fprintf(stderr,
            "usage: bench_rasteriser [--runs N] [--threads T] [--memory] [--dpi D] "
            "[--mode auto|color|gray|bw] [--compress lzw|deflate|none|g4] PDF...\n");
    return 2;
}

int main(int argc, char** argv) {
    static const char* const modes[] = {"auto", "color", "gray", "bw", NULL};
    static const char* const compressions[] = {"lzw", "deflate", "none", "g4", NULL};
    nc_options options = nc_default_options();
    options.threads = 1;
    /* first stays at argc until a PDF argument is seen, which the check after the loop turns into
       a usage error. */
    int runs = 5, memory = 0, first = argc;
    for (int i = 1; i < argc; i++) {
        /* NULL when the option is the last argument. An option that needs a value but has none, or
           a --mode or --compress name not in the list, falls through to the '-' branch and so to
           usage. */
        const char* value = i + 1 < argc ? argv[i + 1] : NULL;
        if (strcmp(argv[i], "--memory") == 0) {
            memory = 1;
        } else if (strcmp(argv[i], "--runs") == 0 && value) {
            runs = atoi(argv[++i]);
        } else if (strcmp(argv[i], "--threads") == 0 && value) {
            options.threads = atoi(argv[++i]);
        } else if (strcmp(argv[i], "--dpi") == 0 && value) {
            options.dpi = atoi(argv[++i]);
        } else if (strcmp(argv[i], "--mode") == 0 && value && lookup(value, modes) >= 0) {
            options.mode = (nc_mode)lookup(argv[++i], modes);
        } else if (strcmp(argv[i], "--compress") == 0 && value &&
                   lookup(value, compressions) >= 0) {
            options.compress = (nc_compress)lookup(argv[++i], compressions);
        } else if (argv[i][0] == '-') {
            return usage();
        } else {
            /* The first argument not starting with '-' ends the options; every argument after it
               is taken as a PDF, even one that starts with '-'. */
            first = i;
            break;
        }
    }
    /* runs must be at least one because the averages below divide by it. */
    if (first >= argc || runs < 1) return usage();

    char folder[] = "/tmp/bench-rasteriser-XXXXXX";
    if (!mkdtemp(folder)) return 1;
    /* Room for the folder name, "/out.tiff" and the terminating NUL, with some to spare. */
    char out[sizeof folder + 16];
    snprintf(out, sizeof out, "%s/out.tiff", folder);
    nc_rasteriser* rasteriser = nc_rasteriser_new();
    if (!rasteriser) return 1;
    printf("%-28s %5s %9s %8s | CPU ms a page: %6s %6s %6s %6s %6s %7s %7s\n", "pdf", "pages",
           "wall ms", "ms/page", "open", "render", "grey", "strips", "write", "steps", "process");
    int status = 0;
    for (int k = first; k < argc; k++) {
        size_t size = 0;
        unsigned char* data = memory ? read_file(argv[k], &size) : NULL;
        if (memory && !data) {
            fprintf(stderr, "cannot read %s\n", argv[k]);
            status = 1;
            continue;
        }
        /* With --memory the path is NULL and the bytes read above are given instead. */
        nc_input input = {memory ? NULL : argv[k], data, size, NULL, 0};
        nc_result sum, result;
        memset(&sum, 0, sizeof sum);
        double wall = 0, cpu = 0;
        int pages = 0, failed = 0;
        /* runs + 1 conversions: run 0 only warms up and is left out of every sum. */
        for (int run = 0; run <= runs && !failed; run++) {
            const double start = now(), start_cpu = process_cpu();
            if (nc_rasteriser_convert(rasteriser, &input, out, &options, NULL, NULL, &result) !=
                NC_OK) {
                fprintf(stderr, "%s: %s\n", argv[k], result.message);
                failed = 1;
                break;
            }
            const double spent = now() - start, spent_cpu = process_cpu() - start_cpu;
            /* Each run's TIFF is removed at once, so the next conversion never finds an earlier
               output in place. */
            unlink(out);
            if (run == 0) continue; /* warm-up */
            wall += spent;
            cpu += spent_cpu;
            pages += result.pages;
            sum.open_seconds += result.open_seconds;
            sum.render_seconds += result.render_seconds;
            sum.test_seconds += result.test_seconds;
            sum.compress_seconds += result.compress_seconds;
            sum.write_seconds += result.write_seconds;
        }
        free(data);
        if (failed) {
            status = 1;
            continue;
        }
        /* Converts summed seconds into milliseconds a page. With 5 runs of 10 pages and 2.0 s of
           wall time, pages is 50, ms is 20, and the wall column shows 40 ms/page. */
        const double ms = 1e3 / pages;
        const double steps = sum.open_seconds + sum.render_seconds + sum.test_seconds +
                             sum.compress_seconds + sum.write_seconds;
        const char* name = strrchr(argv[k], '/') ? strrchr(argv[k], '/') + 1 : argv[k];
        /* pages/runs is the page count of one conversion and wall*1e3/runs the mean ms of one
           conversion. The width of 20 moves the open column past the "| CPU ms a page:" label.
           Comparing steps with process shows CPU spent outside the five timed steps. */
        printf("%-28.28s %5d %9.1f %8.2f | %20.2f %6.2f %6.2f %6.2f %6.2f %7.2f %7.2f\n", name,
               pages / runs, wall * 1e3 / runs, wall * ms, sum.open_seconds * ms,
               sum.render_seconds * ms, sum.test_seconds * ms, sum.compress_seconds * ms,
               sum.write_seconds * ms, steps * ms, cpu * ms);
    }
    nc_rasteriser_free(rasteriser);
    /* Succeeds only on an empty folder, which it is because every output was unlinked. */
    rmdir(folder);
    return status;
}
