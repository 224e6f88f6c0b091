// The emulation one double at a time, for processors with no unit of their own here: the same
// source with vectors of one, no fused multiply-add.
#include "adpcm/emulation.hpp"
#include "adpcm/units.hpp"

namespace druvisk {
namespace {

struct Unit {
  static constexpr int WIDTH = UNIT_scalar_WIDTH;
  static constexpr int IN_FLIGHT = UNIT_scalar_IN_FLIGHT;
  static constexpr bool FMA = false;
  using D = Vectors<WIDTH>::D;
  DRUVISK_SELECTING_MIN_MAX(D)
};

}  // namespace

DRUVISK_EMULATION_ENTRY_POINTS(scalar)

}  // namespace druvisk
