#include "lzw.h"

#include <stdint.h>
#include <string.h>

/* The TIFF flavour of LZW: codes 0-255 are literal bytes, 256 clears the table, 257 ends the
   strip, new entries start at 258; codes grow from 9 to 12 bits and the encoder switches to the
   wider code as soon as the next entry would not fit, which is one code earlier than a reader
   strictly needs (the "early change" every TIFF reader expects). */
enum {
    kClear = 256,
    kEnd = 257,
    kFirst = 258,
    kMinBits = 9,
    kMaxBits = 12,
    kCodeMax = (1 << kMaxBits) - 1,
    kHashBits = 13,
    kHashSize = 1 << kHashBits
};

size_t nc_lzw_bound(size_t n) {
    /* At most one 12-bit code per input byte, a clear code every 3836 codes, start and end. */
    return n + n / 2 + (n / 3836 + 4) * 2 + 16;
}

typedef struct {
    unsigned char* out;
    uint32_t acc; /* pending bits, right-aligned */
    int bits;     /* number of pending bits */
} bit_writer;

static inline void put_code(bit_writer* w, unsigned code, int width) {
    w->acc = (w->acc << width) | code;
    w->bits += width;
    while (w->bits >= 8) {
        w->bits -= 8;
        *w->out++ = (unsigned char)(w->acc >> w->bits);
    }
    w->acc &= (1u << w->bits) - 1u;
}

size_t nc_lzw_encode(const unsigned char* in, size_t n, unsigned char* out) {
    /* Open-addressed table of (prefix code << 8 | byte) -> code; key 0 marks a free slot, so keys
       are stored plus one. */
    uint32_t keys[kHashSize];
    uint16_t codes[kHashSize];
    bit_writer w = {out, 0, 0};
    int width = kMinBits;
    unsigned max_code = (1u << kMinBits) - 1u;
    unsigned next = kFirst;

    memset(keys, 0, sizeof keys);
    put_code(&w, kClear, width);
    if (n > 0) {
        unsigned prefix = in[0];
        for (size_t i = 1; i < n; i++) {
            const unsigned c = in[i];
            const uint32_t key = ((uint32_t)prefix << 8 | c) + 1u;
            uint32_t slot = (key * 2654435761u) >> (32 - kHashBits);
            int found = 0;
            while (keys[slot] != 0) {
                if (keys[slot] == key) {
                    prefix = codes[slot];
                    found = 1;
                    break;
                }
                slot = (slot + 1) & (kHashSize - 1);
            }
            if (found) continue;
            put_code(&w, prefix, width);
            prefix = c;
            keys[slot] = key;
            codes[slot] = (uint16_t)next++;
            if (next == kCodeMax - 1) {
                /* Table full: tell the reader to start over. */
                put_code(&w, kClear, width);
                memset(keys, 0, sizeof keys);
                width = kMinBits;
                max_code = (1u << kMinBits) - 1u;
                next = kFirst;
            } else if (next > max_code) {
                width++;
                max_code = (1u << width) - 1u;
            }
        }
        put_code(&w, prefix, width);
        /* The reader adds an entry for the code just written, so the end code may need the wider
           width (or follow a clear). */
        next++;
        if (next == kCodeMax - 1) {
            put_code(&w, kClear, width);
            width = kMinBits;
        } else if (next > max_code) {
            width++;
        }
    }
    put_code(&w, kEnd, width);
    if (w.bits > 0) *w.out++ = (unsigned char)(w.acc << (8 - w.bits));
    return (size_t)(w.out - out);
}

void nc_horizontal_diff(unsigned char* rows, size_t width, size_t height, size_t samples) {
    const size_t stride = width * samples;
    for (size_t y = 0; y < height; y++) {
        unsigned char* row = rows + y * stride;
        for (size_t i = stride; i-- > samples;) row[i] = (unsigned char)(row[i] - row[i - samples]);
    }
}
