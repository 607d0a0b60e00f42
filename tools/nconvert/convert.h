#ifndef NCONVERT_CONVERT_H
#define NCONVERT_CONVERT_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    int dpi;       /* resolution of the raster and of the TIFF's resolution tags */
    int threads;   /* worker threads; 0 means one per available processor */
    int predictor; /* 1: apply TIFF horizontal differencing before LZW */
    int max_side;  /* largest page side accepted, in pixels */
} nc_options;

/* Default options: 300 dpi, one worker per processor, pages up to NC_MAX_SIDE, no predictor (on
   antialiased text pages the differences compress worse than the pixels themselves: about 20%
   larger files). */
nc_options nc_default_options(void);

/* Renders every page of the PDF `in` into one multi-page LZW TIFF at `out`. Never replaces an
   existing `out`: the TIFF is written to a temporary file in out's folder and moved into place
   only when complete. Returns 0 on success; otherwise writes a one-line reason to `message`
   (without the program name) and leaves neither `out` nor a temporary file behind. One conversion
   at a time per process: the temporary file's name is kept for the signal handler. */
int nc_convert(const char* in, const char* out, const nc_options* options, char* message,
               size_t message_size);

/* Installs handlers so that SIGTERM, SIGINT and SIGHUP remove the temporary file of a running
   conversion before the process ends. */
void nc_install_signal_cleanup(void);

#ifdef __cplusplus
}
#endif

#endif
