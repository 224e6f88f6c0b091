// The emulation one double at a time, for processors with no kernel of their own here: the same
// source with vectors of one, no fused multiply-add.
#include "adpcm/emulation.hpp"
#include "adpcm/kernels.hpp"

namespace druvisk {
namespace {

struct Kernel {
  DRUVISK_KERNEL_WIDTHS(scalar)
  static constexpr bool FMA = false;
  using D = Vectors<WIDTH>::D;
  DRUVISK_SELECTING_MIN_MAX(D)
};

}  // namespace

DRUVISK_EMULATION_ENTRY_POINTS(scalar)

}  // namespace druvisk
