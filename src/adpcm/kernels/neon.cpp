// The emulation on aarch64's NEON: two doubles a vector, with fused multiply-add.
#include <arm_neon.h>

#include "adpcm/emulation.hpp"
#include "adpcm/kernels.hpp"

namespace druvisk {
namespace {

struct Kernel {
  DRUVISK_KERNEL_WIDTHS(neon)
  static constexpr bool FMA = true;
  using D = Vectors<WIDTH>::D;
  static D fma(D a, D b, D c) {
    return (D)vfmaq_f64((float64x2_t)c, (float64x2_t)a, (float64x2_t)b);
  }
  DRUVISK_SELECTING_MIN_MAX(D)
};

}  // namespace

DRUVISK_EMULATION_ENTRY_POINTS(neon)

}  // namespace druvisk
