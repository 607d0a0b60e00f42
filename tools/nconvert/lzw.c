#include "lzw.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "vector.h"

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
    kCodes = 1 << kMaxBits
};

/* The string table as an open-addressing hash of (prefix code, next byte) -> code, each slot
   holding key << 12 | code and 0 meaning empty (no entry is ever numbered 0). At most 3837
   entries live in 16384 slots, so probes are short, and the 64 KiB table stays in the
   processor's nearest caches (a direct map of every prefix and byte takes 2 MB, and its lookups
   miss the caches most of the time). The slots filled since the last reset are listed so a reset
   clears only those.

   Runs of one byte value (the white of a page above all) get a shortcut. The table holds the
   strings b, bb, bbb, ... up to some length for each byte b, always without gaps (bbb can only be
   added after bb), so while the current string is such a run the encoder can skip along a run in
   the input without a lookup per byte: it counts the bytes and takes the run's code directly. The
   codes written are exactly those of the plain algorithm. */
enum { kHashBits = 14, kSlots = 1 << kHashBits };

struct nc_lzw {
    uint32_t slot[kSlots];
    uint32_t made[kCodes];
    uint16_t run_code[256][kCodes]; /* code of b repeated k times, valid for 2 <= k <= run_max[b] */
    uint16_t run_max[256];          /* longest run of b in the table (1: only the byte itself) */
};

nc_lzw* nc_lzw_new(void) { return calloc(1, sizeof(nc_lzw)); }
void nc_lzw_free(nc_lzw* lzw) { free(lzw); }

size_t nc_lzw_bound(size_t n) {
    /* At most one 12-bit code per input byte, a clear code every 3836 codes, start and end. */
    return n + n / 2 + (n / 3836 + 4) * 2 + 16;
}

typedef struct {
    nc_lzw* lzw;
    unsigned char* out;
    uint64_t acc; /* pending bits, right-aligned */
    int bits;     /* number of pending bits */
    int width;    /* current code width */
    unsigned max_code;
    unsigned next; /* number of the next entry */
} encoder;

static inline void put_code(encoder* e, unsigned code) {
    e->acc = (e->acc << e->width) | code;
    e->bits += e->width;
    if (e->bits >= 32) {
        e->bits -= 32;
        const uint32_t word = (uint32_t)(e->acc >> e->bits);
        e->out[0] = (unsigned char)(word >> 24);
        e->out[1] = (unsigned char)(word >> 16);
        e->out[2] = (unsigned char)(word >> 8);
        e->out[3] = (unsigned char)word;
        e->out += 4;
        e->acc &= (1ull << e->bits) - 1ull;
    }
}

static inline uint32_t hash_of(uint32_t key) { return (key * 2654435761u) >> (32 - kHashBits); }

/* The code of string key = prefix << 8 | byte, or 0 with *at set to the empty slot where it
   belongs. */
static inline unsigned find(const nc_lzw* lzw, uint32_t key, uint32_t* at) {
    uint32_t h = hash_of(key);
    for (;;) {
        const uint32_t v = lzw->slot[h];
        if (v == 0) {
            *at = h;
            return 0;
        }
        if (v >> 12 == key) return v & 0xfff;
        h = (h + 1) & (kSlots - 1);
    }
}

static void reset_table(encoder* e) {
    nc_lzw* lzw = e->lzw;
    for (unsigned i = 0; i < e->next - kFirst; i++) lzw->slot[lzw->made[i]] = 0;
    for (int b = 0; b < 256; b++) lzw->run_max[b] = 1;
    e->width = kMinBits;
    e->max_code = (1u << kMinBits) - 1u;
    e->next = kFirst;
}

/* Writes `prefix` and adds the string prefix + c in the empty slot `at`; `run` is the length of
   that new string when it is one byte value repeated, else 0. */
static inline void emit_and_add(encoder* e, unsigned prefix, unsigned c, uint32_t at,
                                unsigned run) {
    nc_lzw* lzw = e->lzw;
    put_code(e, prefix);
    lzw->slot[at] = ((uint32_t)prefix << 8 | c) << 12 | e->next;
    lzw->made[e->next - kFirst] = at;
    if (run) {
        lzw->run_code[c][run] = (uint16_t)e->next;
        lzw->run_max[c] = (uint16_t)run;
    }
    e->next++;
    if (e->next == kCodeMax - 1) {
        /* Table full: tell the reader to start over. */
        put_code(e, kClear);
        reset_table(e);
    } else if (e->next > e->max_code) {
        e->width++;
        e->max_code = (1u << e->width) - 1u;
    }
}

size_t nc_lzw_encode(nc_lzw* lzw, const unsigned char* in, size_t n, unsigned char* out) {
    encoder e = {lzw, out, 0, 0, kMinBits, 0, kFirst};
    reset_table(&e);
    put_code(&e, kClear);
    if (n > 0) {
        unsigned prefix = in[0];
        unsigned run_byte = in[0]; /* the current string is run_byte repeated run_len times, */
        unsigned run_len = 1;      /* or run_len is 0 */
        size_t i = 1;
        while (i < n) {
            const unsigned c = in[i];
            if (run_len && c == run_byte) {
                /* Extend the run as far as the table and the input allow. */
                const unsigned room = lzw->run_max[c] - run_len;
                const size_t limit = room + 1 < n - i ? room + 1 : n - i;
                size_t r = 1;
                /* White margins and gaps are long runs: compare eight bytes at a time. */
                const uint64_t pattern = 0x0101010101010101ull * c;
                while (r + 8 <= limit) {
                    uint64_t word;
                    memcpy(&word, in + i + r, 8);
                    if (word != pattern) break;
                    r += 8;
                }
                while (r < limit && in[i + r] == c) r++;
                const unsigned take = r <= room ? (unsigned)r : room;
                run_len += take;
                prefix = run_len == 1 ? c : lzw->run_code[c][run_len];
                i += take;
                if (r > room) {
                    /* One more c does not fit the table: the plain algorithm's miss. */
                    uint32_t at = 0;
                    find(lzw, (uint32_t)prefix << 8 | c, &at);
                    emit_and_add(&e, prefix, c, at, run_len + 1);
                    prefix = c;
                    run_len = 1;
                    i++;
                }
                continue;
            }
            uint32_t at = 0;
            const unsigned code = find(lzw, (uint32_t)prefix << 8 | c, &at);
            if (code) {
                prefix = code;
                run_len = 0;
            } else {
                emit_and_add(&e, prefix, c, at, 0);
                prefix = c;
                run_byte = c;
                run_len = 1;
            }
            i++;
        }
        put_code(&e, prefix);
        /* The reader adds an entry for the code just written, so the end code may need the wider
           width (or follow a clear). */
        if (e.next + 1 == kCodeMax - 1) {
            put_code(&e, kClear);
            e.width = kMinBits;
        } else if (e.next + 1 > e.max_code) {
            e.width++;
        }
    }
    put_code(&e, kEnd);
    while (e.bits >= 8) {
        e.bits -= 8;
        *e.out++ = (unsigned char)(e.acc >> e.bits);
    }
    if (e.bits > 0) *e.out++ = (unsigned char)(e.acc << (8 - e.bits));
    /* Leave the table empty for the next strip. */
    for (unsigned k = 0; k < e.next - kFirst; k++) lzw->slot[lzw->made[k]] = 0;
    return (size_t)(e.out - out);
}

NC_VECTOR_CLONES void nc_horizontal_diff(unsigned char* rows, size_t width, size_t height,
                                         size_t samples) {
    const size_t stride = width * samples;
    for (size_t y = 0; y < height; y++) {
        unsigned char* row = rows + y * stride;
        for (size_t i = stride; i-- > samples;) row[i] = (unsigned char)(row[i] - row[i - samples]);
    }
}
