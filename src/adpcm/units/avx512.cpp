// The emulation on AVX-512 (F and DQ): eight doubles a vector and 32 registers. Built with
// -mavx512f -mavx512dq; run only where the processor has both.
#include <immintrin.h>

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
  DRUVISK_SELECTING_MIN_MAX(D)
};

}  // namespace

DRUVISK_EMULATION_ENTRY_POINTS(avx512)

}  // namespace druvisk
