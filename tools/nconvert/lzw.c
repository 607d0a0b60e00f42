#include "lzw.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

/* The string table. Most strings have at most one continuation, so each code keeps its first
   child in `node` (4 bytes a code, 16 KiB in all, in the nearest cache): the lookup of the next
   string is one load and one compare, and a code that has no child needs no further search. The
   other children live in an open-addressing hash of (prefix code, next byte) -> code, each slot
   holding key << 12 | code and 0 meaning empty (no entry is ever numbered 0). At most 3837
   entries live in 16384 slots, so probes are short, and the 64 KiB table stays in the
   processor's near caches (a direct map of every prefix and byte takes 2 MB, and its lookups
   miss the caches most of the time). The slots filled since the last reset are listed so a reset
   clears only those.

   Runs of one byte value (the white of a page above all) get a shortcut. The table holds the
   strings b, bb, bbb, ... up to some length for each byte b, always without gaps (bbb can only be
   added after bb), so while the current string is such a run the encoder can skip along a run in
   the input without a lookup per byte: it counts the bytes and takes the run's code directly.
   Only where the table's run is a byte or so longer than the current string does the byte-by-byte
   walk through the table remain (measured on text pages, a threshold of 2 bytes is a few per cent
   faster than 8 now that the run's end is found sixteen bytes at a time). The codes written are
   exactly those of the plain algorithm. */
enum { kHashBits = 14, kSlots = 1 << kHashBits, kNoSlot = kSlots };

/* node[code]: child code << 16 | child byte << 8 | kHasChild, plus kMoreChildren when further
   children are in the hash. */
enum { kHasChild = 1, kMoreChildren = 2 };

/* Runs are skipped along only when the table holds at least this many more bytes of them. */
enum { kSkipRoom = 2 };

struct nc_lzw {
    uint32_t node[kCodes];
    uint32_t slot[kSlots + 1]; /* the last one is where entries kept in `node` alone point */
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

/* How many of the first `limit` bytes at p are c (p[0] is). White margins and gaps are long runs:
   sixteen bytes are compared at a time, the run's end found in the mask of the differing ones
   without a loop, and the last bytes before `limit` by one more comparison that overlaps the one
   before rather than one by one. */
static inline size_t run_length(const unsigned char* p, size_t limit, unsigned c) {
    size_t r = 1;
#if defined(__SSE2__)
    if (limit >= 16) {
        const __m128i pattern = _mm_set1_epi8((char)c);
        for (r = 0; r + 16 <= limit; r += 16) {
            const unsigned differs = (unsigned)_mm_movemask_epi8(_mm_cmpeq_epi8(
                                         _mm_loadu_si128((const __m128i*)(p + r)), pattern)) ^
                                     0xffffu;
            if (differs) return r + (size_t)__builtin_ctz(differs);
        }
        if (r == limit) return r;
        /* The bytes of this window before r are c, so its first differing byte is at r or
           later. */
        const size_t from = limit - 16;
        const unsigned differs = (unsigned)_mm_movemask_epi8(_mm_cmpeq_epi8(
                                     _mm_loadu_si128((const __m128i*)(p + from)), pattern)) ^
                                 0xffffu;
        return differs ? from + (size_t)__builtin_ctz(differs) : limit;
    }
#elif defined(__GNUC__) && defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    /* Elsewhere eight bytes at a time. */
    const uint64_t pattern = 0x0101010101010101ull * c;
    for (; r + 8 <= limit; r += 8) {
        uint64_t word;
        memcpy(&word, p + r, 8);
        if (word != pattern) return r + ((size_t)__builtin_ctzll(word ^ pattern) >> 3);
    }
#endif
    while (r < limit && p[r] == c) r++;
    return r;
}

/* The coder's state, kept in registers: nothing takes its address out of the inlined code. */
typedef struct {
    nc_lzw* lzw;
    unsigned char* out;
    uint64_t acc; /* pending bits, right-aligned */
    int bits;     /* number of pending bits */
    int width;    /* current code width */
    unsigned max_code;
    unsigned next; /* number of the next entry */
} encoder;

static inline __attribute__((always_inline)) void put_code(encoder* e, unsigned code) {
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

/* The code of string key = prefix << 8 | byte in the hash, or 0 with *at set to the empty slot
   where it belongs. */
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

/* Empties the table after `entries` entries. */
static void clear_table(nc_lzw* lzw, unsigned entries) {
    for (unsigned i = 0; i < entries; i++) lzw->slot[lzw->made[i]] = 0;
    memset(lzw->node, 0, 256 * sizeof lzw->node[0]);
    for (int b = 0; b < 256; b++) lzw->run_max[b] = 1;
}

static inline void reset_table(encoder* e) {
    clear_table(e->lzw, e->next - kFirst);
    e->width = kMinBits;
    e->max_code = (1u << kMinBits) - 1u;
    e->next = kFirst;
}

/* Writes `prefix` and adds the string prefix + c, which the table does not hold; `run` is the
   length of that new string when it is one byte value repeated, else 0. */
static inline __attribute__((always_inline)) void emit_and_add(encoder* e, unsigned prefix,
                                                               unsigned c, unsigned run) {
    nc_lzw* lzw = e->lzw;
    put_code(e, prefix);
    const uint32_t v = lzw->node[prefix];
    if (!(v & kHasChild)) {
        lzw->node[prefix] = e->next << 16 | c << 8 | kHasChild;
        lzw->made[e->next - kFirst] = kNoSlot;
    } else {
        uint32_t at = 0;
        find(lzw, (uint32_t)prefix << 8 | c, &at);
        lzw->node[prefix] = v | kMoreChildren;
        lzw->slot[at] = ((uint32_t)prefix << 8 | c) << 12 | e->next;
        lzw->made[e->next - kFirst] = at;
    }
    lzw->node[e->next] = 0;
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
            const int extends = run_len && c == run_byte;
            if (extends && lzw->run_max[c] >= run_len + kSkipRoom) {
                /* Extend the run as far as the table and the input allow. */
                const unsigned room = lzw->run_max[c] - run_len;
                const size_t limit = room + 1 < n - i ? room + 1 : n - i;
                const size_t r = run_length(in + i, limit, c);
                const unsigned take = r <= room ? (unsigned)r : room;
                run_len += take;
                prefix = lzw->run_code[c][run_len];
                i += take;
                if (r > room) {
                    /* One more c does not fit the table: the plain algorithm's miss. */
                    emit_and_add(&e, prefix, c, run_len + 1);
                    prefix = c;
                    run_len = 1;
                    i++;
                }
                continue;
            }
            const uint32_t v = lzw->node[prefix];
            /* The first child's code without a branch, else the hash when there are more. */
            unsigned code = (v & 0xff01u) == (c << 8 | kHasChild) ? v >> 16 : 0;
            if (!code && (v & kMoreChildren)) {
                uint32_t at = 0;
                code = find(lzw, (uint32_t)prefix << 8 | c, &at);
            }
            if (code) {
                prefix = code;
                run_len = extends ? run_len + 1 : 0;
            } else {
                emit_and_add(&e, prefix, c, extends ? run_len + 1 : 0);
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
    /* Leave the hash empty for the next strip. */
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

NC_VECTOR_CLONES void nc_horizontal_diff_into(const unsigned char* restrict rows,
                                              unsigned char* restrict out, size_t width,
                                              size_t height, size_t samples) {
    const size_t stride = width * samples;
    for (size_t y = 0; y < height; y++) {
        const unsigned char* restrict row = rows + y * stride;
        unsigned char* restrict to = out + y * stride;
        for (size_t i = 0; i < samples && i < stride; i++) to[i] = row[i];
        for (size_t i = samples; i < stride; i++)
            to[i] = (unsigned char)(row[i] - row[i - samples]);
    }
}
