#ifndef NCONVERT_G4_H
#define NCONVERT_G4_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Encodes `rows` bilevel rows of `width` pixels (packed 8 a byte, leftmost in the high bit, 1 for
   black, each row starting on a byte) as one CCITT Group 4 strip: the same bytes libtiff's coder
   writes, ending with the end-of-block code and padded to a byte. Runs are found a 64-bit word
   at a time, so white space costs next to nothing. Returns 0 with a malloc'ed `*data` of `*len`
   bytes, or -1 when memory runs out. */
int nc_g4_encode(const unsigned char* bits, size_t width, size_t rows, unsigned char** data,
                 size_t* len);

#ifdef __cplusplus
}
#endif

#endif
