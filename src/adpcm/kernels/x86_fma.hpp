// An x86 kernel with fused multiply-add, AVX2 or AVX-512: the same few instructions at two widths.
// Included once by each kernel's translation unit, which is built for that kernel's instructions.
#pragma once

// GCC 12's AVX-512 header leaves the pass-through operand of its unmasked forms uninitialized on
// purpose, and warns of it where they are inlined.
#if defined(__clang__)
#include <immintrin.h>
#else
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>
#pragma GCC diagnostic pop
#endif

#include "adpcm/emulation.hpp"
#include "adpcm/kernels.hpp"

// The kernel `name` on vectors of `bits` bits (256 or 512), its 32-bit integers in `half` bits,
// whose instructions begin with `h`.
#define DRUVISK_X86_FMA_KERNEL(name, bits, half, h)                                    \
  namespace druvisk {                                                                  \
  namespace {                                                                          \
  struct Kernel {                                                                      \
    DRUVISK_KERNEL_WIDTHS(name)                                                        \
    static constexpr bool FMA = true;                                                  \
    using D = Vectors<WIDTH>::D;                                                       \
    using V = __m##bits##d;                                                            \
    static D fma(D a, D b, D c) { return (D)_mm##bits##_fmadd_pd((V)a, (V)b, (V)c); }  \
    static D min(D a, D b) { return (D)_mm##bits##_min_pd((V)a, (V)b); }               \
    static D max(D a, D b) { return (D)_mm##bits##_max_pd((V)a, (V)b); }               \
    static D to_double(Vectors<WIDTH>::I i) {                                          \
      return (D)_mm##bits##_cvtepi32_pd((__m##half##i)i);                              \
    }                                                                                  \
    /* Truncated, then clamped as integers: the same as clamping first for every */    \
    /* prediction inside the window, which stays below 2^24. */                        \
    static Vectors<WIDTH>::I to_samples(D d) {                                         \
      const __m##half##i i = _mm##bits##_cvttpd_epi32((V)d);                           \
      return (Vectors<WIDTH>::I)h##_max_epi32(h##_min_epi32(i, h##_set1_epi32(32767)), \
                                              h##_set1_epi32(-32768));                 \
    }                                                                                  \
  };                                                                                   \
  }                                                                                    \
  DRUVISK_EMULATION_ENTRY_POINTS(name)                                                 \
  }
