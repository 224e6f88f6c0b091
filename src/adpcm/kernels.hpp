// The emulation's kernels: the same source (emulation.hpp) built for a processor's vector
// instructions, each in a translation unit of its own, and the one table of those this build has.
// A kernel is added by its translation unit, its row here and its source line in CMake.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string_view>

#include "adpcm/adpcm.hpp"
#include "adpcm/arithmetic.hpp"

namespace druvisk {

// One prediction step, given on its own: for the tests, which run the emulation step by step
// against the exact paths. scaled is as a block gives it: a nibble times 2^(12 - shift).
struct AdpcmStep {
  int filter;
  double s1;
  double s2;
  std::int32_t scaled;
};

// A kernel: what it is called, how wide it works, its two entry points (said in emulation.hpp) and
// whether this processor has its instructions.
struct AdpcmKernel {
  const char* name;
  // Doubles a vector, and vectors stepped together: enough independent steps to cover the latency
  // of one, few enough that the working values stay in registers.
  int width;
  int in_flight;
  // Decodes lanes() blocks side by side; a bit per lane whose block left the window.
  std::uint32_t (*decode_lanes)(const std::uint8_t* const* blocks, std::uint8_t* const* pcm);
  // Runs each step through the emulation: d[i] is its result and exact[i] 1 where the guard
  // vouches for it (the inputs inside the window, no rounding next to a power of two), 0 where
  // the decoder would have taken the exact path instead.
  void (*emulate_steps)(const AdpcmStep* steps, std::size_t count, double* d, std::uint8_t* exact);
  bool (*runs_here)();

  constexpr int lanes() const { return width * in_flight; }
};

#define DRUVISK_DECLARE_KERNEL(name)                                                              \
  std::uint32_t decode_lanes_##name(const std::uint8_t* const* blocks, std::uint8_t* const* pcm); \
  void emulate_steps_##name(const AdpcmStep* steps, std::size_t count, double* d,                 \
                            std::uint8_t* exact);

// Whether the processor has a kernel's instructions, asked once; a kernel of the target's base
// instruction set runs everywhere. Defined where no kernel's instructions are enabled.
bool runs_everywhere();

#if defined(__x86_64__) || defined(_M_X64)
bool processor_has_avx512();
bool processor_has_avx2_fma();
DRUVISK_DECLARE_KERNEL(avx512)
DRUVISK_DECLARE_KERNEL(avx2_fma)
DRUVISK_DECLARE_KERNEL(sse2)
#endif
#if defined(__aarch64__)
DRUVISK_DECLARE_KERNEL(neon)
#endif
DRUVISK_DECLARE_KERNEL(scalar)
#undef DRUVISK_DECLARE_KERNEL

// clang-format off
#define DRUVISK_KERNEL_ROW(name, width, in_flight, runs_here) \
  {#name, width, in_flight, decode_lanes_##name, emulate_steps_##name, runs_here}
// clang-format on

// The kernels of this build, widest first: the decoder takes the first the processor runs. A
// kernel not built for this target has no row.
inline constexpr AdpcmKernel ADPCM_KERNELS[] = {
#if defined(__x86_64__) || defined(_M_X64)
    DRUVISK_KERNEL_ROW(avx512, 8, 2, processor_has_avx512),
    DRUVISK_KERNEL_ROW(avx2_fma, 4, 2, processor_has_avx2_fma),
    DRUVISK_KERNEL_ROW(sse2, 2, 4, runs_everywhere),
#endif
#if defined(__aarch64__)
    DRUVISK_KERNEL_ROW(neon, 2, 4, runs_everywhere),
#endif
    DRUVISK_KERNEL_ROW(scalar, 1, 4, runs_everywhere),
};
#undef DRUVISK_KERNEL_ROW

// The row of the kernel of that name, or the last row when none has it.
constexpr const AdpcmKernel& adpcm_kernel_row(std::string_view name) {
  std::size_t row = 0;
  while (row + 1 < std::size(ADPCM_KERNELS) && name != ADPCM_KERNELS[row].name) ++row;
  return ADPCM_KERNELS[row];
}

// In a kernel's struct Kernel: its widths, from its row, read while compiling only (the table
// and its functions are then not emitted with the kernel's instructions).
#define DRUVISK_KERNEL_WIDTHS(kernel)                                        \
  static_assert(std::string_view(adpcm_kernel_row(#kernel).name) == #kernel, \
                "a kernel that is built has a row");                         \
  static constexpr int WIDTH = adpcm_kernel_row(#kernel).width;              \
  static constexpr int IN_FLIGHT = adpcm_kernel_row(#kernel).in_flight;

// The most lanes of any kernel: the decoder's lane pointers have room for that many.
constexpr int most_adpcm_lanes() {
  int most = 0;
  for (const AdpcmKernel& kernel : ADPCM_KERNELS) most = std::max(most, kernel.lanes());
  return most;
}
inline constexpr int MOST_LANES = most_adpcm_lanes();
static_assert(MOST_LANES <= 32, "the guard's verdict is a bit per lane in a 32-bit mask");

// A batch of the chunk handler holds a whole number of every kernel's lanes: no lane decodes a
// spare block but in a chunk's last batch.
constexpr bool batch_fits_every_kernel() {
  for (const AdpcmKernel& kernel : ADPCM_KERNELS) {
    if (ADPCM_BATCH_BLOCKS % kernel.lanes() != 0) return false;
  }
  return true;
}
static_assert(batch_fits_every_kernel());

}  // namespace druvisk
