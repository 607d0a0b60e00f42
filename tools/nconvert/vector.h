#ifndef NCONVERT_VECTOR_H
#define NCONVERT_VECTOR_H

/* For pixel loops the compiler vectorises only with byte shuffles, which plain x86-64 (SSE2)
   lacks: on x86-64 an AVX2 version is built beside the plain one and chosen at start-up when the
   processor has it. */
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define NC_VECTOR_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define NC_VECTOR_CLONES
#endif

#endif
