#include "driver/version.hpp"

#include <cstdio>

#include "adpcm/probes.hpp"
#include "driver/walk.hpp"
#include "flac/flac_output.hpp"

namespace druvisk {

void print_version() {
  std::printf("druvisk %s\n", DRUVISK_VERSION);
  // A bug report then says which samples the machine decoded with and whether --flac could work.
  std::printf("FLAC output: %s; ADPCM kernels this processor runs:", flac_built() ? "yes" : "no");
  for (const AdpcmKernel* kernel : adpcm_kernels_here()) std::printf(" %s", kernel->name);
  std::printf("\n");
}

}  // namespace druvisk
