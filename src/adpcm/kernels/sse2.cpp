// The emulation on SSE2, which every x86-64 has: two doubles a vector, no fused multiply-add.
#include <emmintrin.h>

#include "adpcm/emulation.hpp"
#include "adpcm/kernels.hpp"

namespace druvisk {
namespace {

struct Kernel {
  DRUVISK_KERNEL_WIDTHS(sse2)
  static constexpr bool FMA = false;
  using D = Vectors<WIDTH>::D;
  static D min(D a, D b) { return (D)_mm_min_pd((__m128d)a, (__m128d)b); }
  static D max(D a, D b) { return (D)_mm_max_pd((__m128d)a, (__m128d)b); }
};

}  // namespace

DRUVISK_EMULATION_ENTRY_POINTS(sse2)

}  // namespace druvisk
