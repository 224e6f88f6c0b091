// The emulation on aarch64's NEON: two doubles a vector, with fused multiply-add.
#include <arm_neon.h>

#include "adpcm/emulation.hpp"
#include "adpcm/units.hpp"

namespace druvisk {
namespace {

struct Unit {
  static constexpr int WIDTH = UNIT_neon_WIDTH;
  static constexpr int IN_FLIGHT = UNIT_neon_IN_FLIGHT;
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
