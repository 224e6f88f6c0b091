// Which kernel decodes: what the processor has, asked once, and the tool's choice. Built for the
// target's base instructions, as the rest of the tool.
#include <algorithm>
#include <array>
#include <cstring>
#include <string_view>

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

// The kernel DRUVISK_KERNEL chose, if any.
const AdpcmKernel* chosen = nullptr;

bool named(const AdpcmKernel& kernel, const char* name) {
  return std::string_view(kernel.name) == name;
}

// The room for the names of every kernel of the build, a blank after each but the last.
constexpr std::size_t names_size() {
  std::size_t size = 0;
  for (const AdpcmKernel& kernel : ADPCM_KERNELS) size += std::string_view(kernel.name).size() + 1;
  return size;
}
static_assert(names_size() <= sizeof(AdpcmKernelChoice::runs_here));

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

// Scalar's row, which runs everywhere, keeps the list from being empty.
const AdpcmKernel& adpcm_tool_kernel() {
  return chosen != nullptr ? *chosen : *adpcm_kernels_here().front();
}

AdpcmKernelChoice choose_adpcm_kernel(const char* name) {
  chosen = nullptr;
  AdpcmKernelChoice choice;
  if (name == nullptr || *name == '\0') return choice;
  for (const AdpcmKernel* kernel : adpcm_kernels_here()) {
    if (named(*kernel, name)) {
      chosen = kernel;
      return choice;
    }
  }
  choice.valid = false;
  const bool built = std::any_of(std::begin(ADPCM_KERNELS), std::end(ADPCM_KERNELS),
                                 [name](const AdpcmKernel& kernel) { return named(kernel, name); });
  choice.refusal = built ? "this processor cannot run that kernel; it runs"
                         : "this build has no kernel of that name; this processor runs";
  for (const AdpcmKernel* kernel : adpcm_kernels_here()) {
    if (choice.runs_here[0] != '\0') std::strcat(choice.runs_here, " ");
    std::strcat(choice.runs_here, kernel->name);
  }
  return choice;
}

}  // namespace druvisk
