// The entry points of the emulation's units, each in a translation unit of its own built for its
// instructions; what they do is said in emulation.hpp.
#pragma once

#include <cstddef>
#include <cstdint>

#include "adpcm/arithmetic.hpp"

namespace druvisk {

#define DRUVISK_DECLARE_UNIT(name)                                                                \
  inline constexpr int LANES_##name = UNIT_##name##_WIDTH * UNIT_##name##_IN_FLIGHT;              \
  std::uint32_t decode_lanes_##name(const std::uint8_t* const* blocks, std::uint8_t* const* pcm); \
  void emulate_steps_##name(const AdpcmStep* steps, std::size_t count, double* d,                 \
                            std::uint8_t* exact);

// Doubles a vector and vectors stepped together: enough independent steps to cover the latency of
// one, few enough that the working values stay in registers.
#define UNIT_avx512_WIDTH 8
#define UNIT_avx512_IN_FLIGHT 2
#define UNIT_avx2_fma_WIDTH 4
#define UNIT_avx2_fma_IN_FLIGHT 2
#define UNIT_sse2_WIDTH 2
#define UNIT_sse2_IN_FLIGHT 4
#define UNIT_neon_WIDTH 2
#define UNIT_neon_IN_FLIGHT 4
#define UNIT_scalar_WIDTH 1
#define UNIT_scalar_IN_FLIGHT 4

#if defined(__x86_64__) || defined(_M_X64)
DRUVISK_DECLARE_UNIT(avx512)
DRUVISK_DECLARE_UNIT(avx2_fma)
DRUVISK_DECLARE_UNIT(sse2)
#endif
#if defined(__aarch64__)
DRUVISK_DECLARE_UNIT(neon)
#endif
DRUVISK_DECLARE_UNIT(scalar)

// The most lanes of any unit: the decoder's batch holds at least that many blocks.
inline constexpr int MOST_LANES = 16;

}  // namespace druvisk
