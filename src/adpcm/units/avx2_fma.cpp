// The emulation on AVX2 with fused multiply-add. Built with -mavx2 -mfma; run only where the
// processor has both.
#include <immintrin.h>

#include "adpcm/emulation.hpp"
#include "adpcm/units.hpp"

namespace druvisk {
namespace {

struct Unit {
  static constexpr int WIDTH = UNIT_avx2_fma_WIDTH;
  static constexpr int IN_FLIGHT = UNIT_avx2_fma_IN_FLIGHT;
  static constexpr bool FMA = true;
  using D = Vectors<WIDTH>::D;
  static D fma(D a, D b, D c) { return (D)_mm256_fmadd_pd((__m256d)a, (__m256d)b, (__m256d)c); }
  static D min(D a, D b) { return (D)_mm256_min_pd((__m256d)a, (__m256d)b); }
  static D max(D a, D b) { return (D)_mm256_max_pd((__m256d)a, (__m256d)b); }
  static D to_double(Vectors<WIDTH>::I i) { return (D)_mm256_cvtepi32_pd((__m128i)i); }
};

}  // namespace

DRUVISK_EMULATION_ENTRY_POINTS(avx2_fma)

}  // namespace druvisk
