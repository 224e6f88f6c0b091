// The emulation on AVX-512 (F and DQ): eight doubles a vector and 32 registers. Built with
// -mavx512f -mavx512dq; run only where the processor has both.
// GCC 12's AVX-512 header leaves the pass-through operand of its unmasked forms uninitialized on
// purpose, and warns of it where they are inlined.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#include <immintrin.h>
#pragma GCC diagnostic pop

#include "adpcm/emulation.hpp"
#include "adpcm/units.hpp"

namespace druvisk {
namespace {

struct Unit {
  static constexpr int WIDTH = UNIT_avx512_WIDTH;
  static constexpr int IN_FLIGHT = UNIT_avx512_IN_FLIGHT;
  static constexpr bool FMA = true;
  using D = Vectors<WIDTH>::D;
  static D fma(D a, D b, D c) { return (D)_mm512_fmadd_pd((__m512d)a, (__m512d)b, (__m512d)c); }
  static D min(D a, D b) { return (D)_mm512_min_pd((__m512d)a, (__m512d)b); }
  static D max(D a, D b) { return (D)_mm512_max_pd((__m512d)a, (__m512d)b); }
  static D to_double(Vectors<WIDTH>::I i) { return (D)_mm512_cvtepi32_pd((__m256i)i); }
};

}  // namespace

DRUVISK_EMULATION_ENTRY_POINTS(avx512)

}  // namespace druvisk
