#ifndef NCONVERT_LZW_H
#define NCONVERT_LZW_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* An encoder's string table. Each thread uses its own; about 2 MB. */
typedef struct nc_lzw nc_lzw;
nc_lzw* nc_lzw_new(void);
void nc_lzw_free(nc_lzw* lzw);

/* Worst-case size of the TIFF LZW encoding of n input bytes (12-bit codes at most, one per byte,
   plus the leading clear code, the periodic clear codes and the end code). */
size_t nc_lzw_bound(size_t n);

/* Encodes n bytes as one self-contained TIFF LZW strip (clear code first, end-of-information
   code last, codes packed most significant bit first, code width switched one code early as
   libtiff does). out must hold nc_lzw_bound(n) bytes. Returns the number of bytes written. */
size_t nc_lzw_encode(nc_lzw* lzw, const unsigned char* in, size_t n, unsigned char* out);

/* TIFF horizontal differencing (Predictor 2) of 8-bit samples, in place: each sample becomes its
   difference to the same sample of the pixel on its left, row by row. */
void nc_horizontal_diff(unsigned char* rows, size_t width, size_t height, size_t samples);

/* The same from `rows` into `out` (n bytes, not overlapping), leaving `rows` as they are. */
void nc_horizontal_diff_into(const unsigned char* rows, unsigned char* out, size_t width,
                             size_t height, size_t samples);

#ifdef __cplusplus
}
#endif

#endif
