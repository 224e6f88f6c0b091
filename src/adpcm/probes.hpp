// The decoder taken apart, for the tests, the tools and the benchmarks: each way of decoding on
// its own, every kernel of the build (the table in kernels.hpp: its names, its step-by-step entry
// points, whether this processor runs it) and the list of those this processor runs. The tool
// itself decodes through adpcm.hpp alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "adpcm/adpcm.hpp"
#include "adpcm/arithmetic.hpp"
#include "adpcm/kernels.hpp"

namespace druvisk {

// The kernels this processor runs, widest first, in the table's order.
std::span<const AdpcmKernel* const> adpcm_kernels_here();

// The kernel the tool decodes with: the one DRUVISK_KERNEL chose, else the widest here.
const AdpcmKernel& adpcm_tool_kernel();

// The ways to decode a block: the emulation on one of the kernels (a block that leaves its window
// taken by the exact path), or one of the exact paths alone.
enum class AdpcmPath { emulated, x87, integer };

// decode_adpcm_blocks with a chosen way; the kernel matters only to the emulation. Returns how
// many blocks the guard sent to the exact path.
std::size_t decode_adpcm_blocks_with(AdpcmPath path, const AdpcmKernel& kernel,
                                     std::span<const std::uint8_t> blocks,
                                     std::span<std::uint8_t> pcm);

// Decodes one block into 4032 samples, unit after unit and group after group: as the tool does,
// and by a chosen way (x87 only where DRUVISK_HAVE_X87).
void decode_adpcm_samples(AdpcmBlock block, AdpcmSamples samples);
void decode_adpcm_samples_with(AdpcmPath path, const AdpcmKernel& kernel, AdpcmBlock block,
                               AdpcmSamples samples);

}  // namespace druvisk
