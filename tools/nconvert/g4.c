#include "g4.h"

#include <pthread.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

/* ---- Code tables (ITU-T T.4), written as bit strings and read once ---- */

typedef struct {
    uint16_t code;
    uint8_t length;
} g4_code;

static const char* const kWhite[] = {
    /* terminating codes, runs 0..63 */
    "00110101", "000111", "0111", "1000", "1011", "1100", "1110", "1111", "10011", "10100", "00111",
    "01000", "001000", "000011", "110100", "110101", "101010", "101011", "0100111", "0001100",
    "0001000", "0010111", "0000011", "0000100", "0101000", "0101011", "0010011", "0100100",
    "0011000", "00000010", "00000011", "00011010", "00011011", "00010010", "00010011", "00010100",
    "00010101", "00010110", "00010111", "00101000", "00101001", "00101010", "00101011", "00101100",
    "00101101", "00000100", "00000101", "00001010", "00001011", "01010010", "01010011", "01010100",
    "01010101", "00100100", "00100101", "01011000", "01011001", "01011010", "01011011", "01001010",
    "01001011", "00110010", "00110011", "00110100",
    /* make-up codes, runs 64..1728 */
    "11011", "10010", "010111", "0110111", "00110110", "00110111", "01100100", "01100101",
    "01101000", "01100111", "011001100", "011001101", "011010010", "011010011", "011010100",
    "011010101", "011010110", "011010111", "011011000", "011011001", "011011010", "011011011",
    "010011000", "010011001", "010011010", "011000", "010011011"};

static const char* const kBlack[] = {
    /* terminating codes, runs 0..63 */
    "0000110111", "010", "11", "10", "011", "0011", "0010", "00011", "000101", "000100", "0000100",
    "0000101", "0000111", "00000100", "00000111", "000011000", "0000010111", "0000011000",
    "0000001000", "00001100111", "00001101000", "00001101100", "00000110111", "00000101000",
    "00000010111", "00000011000", "000011001010", "000011001011", "000011001100", "000011001101",
    "000001101000", "000001101001", "000001101010", "000001101011", "000011010010", "000011010011",
    "000011010100", "000011010101", "000011010110", "000011010111", "000001101100", "000001101101",
    "000011011010", "000011011011", "000001010100", "000001010101", "000001010110", "000001010111",
    "000001100100", "000001100101", "000001010010", "000001010011", "000000100100", "000000110111",
    "000000111000", "000000100111", "000000101000", "000001011000", "000001011001", "000000101011",
    "000000101100", "000001011010", "000001100110", "000001100111",
    /* make-up codes, runs 64..1728 */
    "0000001111", "000011001000", "000011001001", "000001011011", "000000110011", "000000110100",
    "000000110101", "0000001101100", "0000001101101", "0000001001010", "0000001001011",
    "0000001001100", "0000001001101", "0000001110010", "0000001110011", "0000001110100",
    "0000001110101", "0000001110110", "0000001110111", "0000001010010", "0000001010011",
    "0000001010100", "0000001010101", "0000001011010", "0000001011011", "0000001100100",
    "0000001100101"};

/* Make-up codes shared by both colours, runs 1792..2560. */
static const char* const kExtended[] = {
    "00000001000",  "00000001100",  "00000001101",  "000000010010", "000000010011",
    "000000010100", "000000010101", "000000010110", "000000010111", "000000011100",
    "000000011101", "000000011110", "000000011111"};

/* Index: run / 64 + 63 for make-up codes (64 .. 2560), the run itself below 64. */
#define RUN_CODES (64 + 40)
static g4_code g_white[RUN_CODES], g_black[RUN_CODES];
static pthread_once_t g_tables_once = PTHREAD_ONCE_INIT;

static g4_code parse(const char* bits) {
    g4_code c = {0, 0};
    for (; *bits; bits++) {
        c.code = (uint16_t)((c.code << 1) | (*bits == '1'));
        c.length++;
    }
    return c;
}

static void init_tables(void) {
    for (int i = 0; i < 64 + 27; i++) {
        g_white[i] = parse(kWhite[i]);
        g_black[i] = parse(kBlack[i]);
    }
    for (int i = 0; i < 13; i++) g_white[64 + 27 + i] = g_black[64 + 27 + i] = parse(kExtended[i]);
}

/* ---- Bit output ---- */

typedef struct {
    unsigned char* data;
    size_t size, capacity;
    uint64_t acc;
    int nbits;
    int failed;
} bit_writer;

static void grow(bit_writer* w) {
    const size_t capacity = w->capacity * 2;
    unsigned char* data = realloc(w->data, capacity);
    if (!data) {
        w->failed = 1;
        w->size = 0; /* keep writing into the old buffer; the result is thrown away */
        return;
    }
    w->data = data;
    w->capacity = capacity;
}

static inline void put(bit_writer* w, unsigned code, int length) {
    w->acc = (w->acc << length) | code;
    w->nbits += length;
    while (w->nbits >= 8) {
        if (w->size == w->capacity) grow(w);
        w->nbits -= 8;
        w->data[w->size++] = (unsigned char)(w->acc >> w->nbits);
    }
}

static inline void put_code(bit_writer* w, g4_code c) { put(w, c.code, c.length); }

static void put_run(bit_writer* w, const g4_code* table, size_t run) {
    while (run >= 2624) {
        put_code(w, table[63 + (2560 >> 6)]);
        run -= 2560;
    }
    if (run >= 64) {
        put_code(w, table[63 + (run >> 6)]);
        run &= 63;
    }
    put_code(w, table[run]);
}

/* ---- Rows as 64-bit words, the leftmost pixel in the top bit ---- */

/* Returns 1 when the row is all white. */
static int load_row(const unsigned char* row, size_t row_bytes, uint64_t* words) {
    const size_t whole = row_bytes / 8;
    uint64_t any = 0;
    for (size_t i = 0; i < whole; i++) {
        uint64_t v;
        memcpy(&v, row + 8 * i, 8);
        any |= v;
        words[i] = __builtin_bswap64(v);
    }
    if (whole * 8 < row_bytes) {
        uint64_t v = 0;
        for (size_t k = whole * 8; k < row_bytes; k++)
            v |= (uint64_t)row[k] << (56 - 8 * (k - whole * 8));
        any |= v;
        words[whole] = v;
    }
    return any == 0;
}

/* The first pixel at or after x whose colour is not `black`, or width. */
static inline size_t find_change(const uint64_t* words, size_t x, size_t width, int black) {
    if (x >= width) return width;
    const uint64_t flip = black ? ~(uint64_t)0 : 0;
    size_t i = x >> 6;
    uint64_t w = (words[i] ^ flip) & (~(uint64_t)0 >> (x & 63));
    const size_t nwords = (width + 63) >> 6;
    while (!w) {
        if (++i >= nwords) return width;
        w = words[i] ^ flip;
    }
    const size_t at = (i << 6) + (size_t)__builtin_clzll(w);
    return at < width ? at : width;
}

int nc_g4_encode(const unsigned char* bits, size_t width, size_t rows, unsigned char** data,
                 size_t* len) {
    pthread_once(&g_tables_once, init_tables);
    static const g4_code pass = {0x1, 4}, horizontal = {0x1, 3};
    /* Vertical codes by b1 - a1 + 3. */
    static const g4_code vertical[7] = {{0x3, 7}, {0x3, 6}, {0x3, 3}, {0x1, 1},
                                        {0x2, 3}, {0x2, 6}, {0x2, 7}};
    const size_t row_bytes = (width + 7) / 8;
    const size_t nwords = (width + 63) / 64;
    bit_writer w = {NULL, 0, 0, 0, 0, 0};
    w.capacity = rows * 8 + 64;
    w.data = malloc(w.capacity);
    uint64_t* words = malloc((nwords + 1) * sizeof *words);
    /* Each row as its changing elements: the positions where the colour differs from the pixel
       before (white before the first), ending with three copies of the width. */
    size_t* changes = malloc(2 * (width + 4) * sizeof *changes);
    if (!w.data || !words || !changes) {
        free(w.data);
        free(words);
        free(changes);
        return -1;
    }
    size_t* ref = changes;
    size_t* cur = changes + width + 4;
    ref[0] = ref[1] = ref[2] = width; /* white above the first row */

    for (size_t y = 0; y < rows && width > 0; y++) {
        const int blank = load_row(bits + y * row_bytes, row_bytes, words);
        if (blank && ref[0] == width) {
            /* White under white: one vertical code; the row above stays the white one. */
            put_code(&w, vertical[3]);
            continue;
        }
        size_t n = 0;
        for (size_t x = 0; !blank;) {
            x = find_change(words, x, width, (int)(n & 1));
            if (x >= width) break;
            cur[n++] = x;
        }
        cur[n] = cur[n + 1] = cur[n + 2] = width;

        /* Two-dimensional coding against the row above, as T.6 and libtiff do it: a0 starts
           before the first pixel (so a1 and b1 may be 0) and only moves right. Change k turns
           the row black when k is even. */
        size_t a0 = 0, i = 0, j = 0;
        int colour = 0; /* of the pixels at and after a0 */
        int start = 1;
        for (;;) {
            if (!start) {
                while (cur[i] <= a0) i++;
                while (ref[j] <= a0) j++;
                colour = (int)(i & 1);
            }
            const size_t a1 = cur[i];
            /* b1: the first change of the row above, right of a0, to the opposite colour. */
            const size_t k = ((j & 1) == (size_t)colour) ? j : j + 1;
            const size_t b1 = ref[k], b2 = ref[k + 1];
            if (b2 >= a1) {
                const long d = (long)b1 - (long)a1;
                if (d < -3 || d > 3) {
                    const size_t a2 = cur[i + 1];
                    put_code(&w, horizontal);
                    if (colour == 0) {
                        put_run(&w, g_white, a1 - a0);
                        put_run(&w, g_black, a2 - a1);
                    } else {
                        put_run(&w, g_black, a1 - a0);
                        put_run(&w, g_white, a2 - a1);
                    }
                    a0 = a2;
                } else {
                    put_code(&w, vertical[d + 3]);
                    a0 = a1;
                }
            } else {
                put_code(&w, pass);
                a0 = b2;
            }
            start = 0;
            if (a0 >= width) break;
        }
        size_t* t = ref;
        ref = cur;
        cur = t;
    }
    /* End of block: two end-of-line codes, then zero bits to the byte. */
    put(&w, 0x001, 12);
    put(&w, 0x001, 12);
    if (w.nbits > 0) put(&w, 0, 8 - w.nbits);
    free(words);
    free(changes);
    if (w.failed) {
        free(w.data);
        return -1;
    }
    *data = w.data;
    *len = w.size;
    return 0;
}
