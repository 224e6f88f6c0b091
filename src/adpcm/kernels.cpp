// Which kernel decodes: what the processor has, asked once, and the tool's choice. Built for the
// target's base instructions, as the rest of the tool.
#include <array>

#include "adpcm/probes.hpp"

namespace druvisk {

#if defined(__x86_64__) || defined(_M_X64)
bool processor_has_avx512() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq");
}

bool processor_has_avx2_fma() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
}
#endif

bool runs_everywhere() {
  return true;
}

namespace {

struct KernelList {
  std::array<const AdpcmKernel*, std::size(ADPCM_KERNELS)> kernels{};
  std::size_t count = 0;
};

KernelList list_kernels_here() {
  KernelList here;
  for (const AdpcmKernel& kernel : ADPCM_KERNELS) {
    if (kernel.runs_here()) here.kernels[here.count++] = &kernel;
  }
  return here;
}

}  // namespace

std::span<const AdpcmKernel* const> adpcm_kernels_here() {
  static const KernelList here = list_kernels_here();
  return {here.kernels.data(), here.count};
}

const AdpcmKernel& adpcm_tool_kernel() {
  return *adpcm_kernels_here().front();
}

}  // namespace druvisk
