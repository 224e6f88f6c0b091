// The emulation on SSE2, which every x86-64 has: two doubles a vector, no fused multiply-add.
#include <emmintrin.h>

#include "adpcm/emulation.hpp"
#include "adpcm/units.hpp"

namespace druvisk {
namespace {

struct Unit {
  static constexpr int WIDTH = UNIT_sse2_WIDTH;
  static constexpr int IN_FLIGHT = UNIT_sse2_IN_FLIGHT;
  static constexpr bool FMA = false;
  using D = Vectors<WIDTH>::D;
  static D min(D a, D b) { return (D)_mm_min_pd((__m128d)a, (__m128d)b); }
  static D max(D a, D b) { return (D)_mm_max_pd((__m128d)a, (__m128d)b); }
};

}  // namespace

DRUVISK_EMULATION_ENTRY_POINTS(sse2)

}  // namespace druvisk
