/*
 * Turns ADPCM blocks into little-endian 16-bit samples. Calls for many blocks and for a single one
 * all end in decode_adpcm_blocks_with, which either decodes each block step by step or hands
 * several at once to a kernel. The kernel returns a bit mask of the lanes that must be done again,
 * and those blocks go through the step-by-step decoder, which overwrites their output.
 */
#include <algorithm>
#include <array>

#include "adpcm/probes.hpp"
#include "common/byteorder.hpp"

namespace druvisk {

namespace {

using Predict = double (*)(const AdpcmFilter&, double, double, std::int32_t);

// Decodes one block, step after step, with an exact arithmetic. The history runs on across units
// and groups, whatever their filters, and keeps each prediction unclamped.
template <Predict predict_step>
void decode_exactly(const std::uint8_t* block, std::uint8_t* pcm) {
  // Each block starts from a zero history, so blocks do not depend on each other and can be
  // decoded side by side.
  double s1 = 0.0;
  double s2 = 0.0;
  for (int g = 0; g < ADPCM_GROUPS; ++g) {
    const AdpcmGroup group(block + g * ADPCM_GROUP_SIZE, ADPCM_GROUP_SIZE);
    for (int u = 0; u < ADPCM_UNITS; ++u) {
      // The high four bits pick the filter and the low four the shift: 0x24 gives filter 2 and
      // scale 1 << 8 = 256, so a nibble of -3 contributes -768.
      const std::uint8_t parameter = group[static_cast<std::size_t>(ADPCM_PARAMETERS_AT + u)];
      const AdpcmFilter& filter = ADPCM_FILTERS[parameter >> 4];
      const std::int32_t scale = adpcm_scale(parameter & 0x0F);
      std::uint8_t* out = pcm + 2 * (g * ADPCM_GROUP_SAMPLES + u * ADPCM_UNIT_SAMPLES);
      for (int j = 0; j < ADPCM_UNIT_SAMPLES; ++j) {
        const double d = predict_step(filter, s1, s2, adpcm_nibble(group, u, j) * scale);
        // The older sample must be saved before s1 is overwritten.
        s2 = s1;
        s1 = d;
        store_le16(out + 2 * j, static_cast<std::uint16_t>(to_pcm(d)));
      }
    }
  }
}

void decode_exactly(AdpcmPath path, const std::uint8_t* block, std::uint8_t* pcm) {
#if DRUVISK_HAVE_X87
  if (path == AdpcmPath::x87) return decode_exactly<predict_x87>(block, pcm);
#endif
  if (path == AdpcmPath::integer) return decode_exactly<predict_portable>(block, pcm);
  // The emulated path ends here when a kernel's lane has to be redone.
  decode_exactly<predict>(block, pcm);
}

}  // namespace

std::size_t decode_adpcm_blocks_with(AdpcmPath path, const AdpcmKernel& kernel,
                                     std::span<const std::uint8_t> blocks,
                                     std::span<std::uint8_t> pcm) {
  const std::size_t count = blocks.size() / ADPCM_BLOCK_SIZE;
  const auto block = [&](std::size_t b) { return blocks.data() + b * ADPCM_BLOCK_SIZE; };
  const auto samples = [&](std::size_t b) { return pcm.data() + b * ADPCM_BLOCK_PCM_BYTES; };
  std::size_t redone = 0;
  if (path != AdpcmPath::emulated) {
    for (std::size_t b = 0; b < count; ++b) decode_exactly(path, block(b), samples(b));
    return redone;
  }
  const auto lanes = static_cast<std::size_t>(kernel.lanes());
  // Lanes past the last block decode it once more, into a scratch buffer.
  std::array<std::uint8_t, ADPCM_BLOCK_PCM_BYTES> spare;
  for (std::size_t b = 0; b < count; b += lanes) {
    const std::size_t here = std::min(lanes, count - b);
    const std::uint8_t* in[MOST_LANES];
    std::uint8_t* out[MOST_LANES];
    for (std::size_t l = 0; l < lanes; ++l) {
      // With 10 blocks and 4 lanes the last round has here = 2: lanes 0 and 1 take blocks 8 and 9,
      // while lanes 2 and 3 repeat block 9 into spare, whose contents are never read.
      in[l] = block(b + std::min(l, here - 1));
      out[l] = l < here ? samples(b + l) : spare.data();
    }
    const std::uint32_t redo = kernel.decode_lanes(in, out);
    // Stops at here, so a repeated block is neither redone nor counted again.
    for (std::size_t l = 0; l < here; ++l) {
      if ((redo >> l & 1) != 0) {
        decode_exactly(path, in[l], out[l]);
        ++redone;
      }
    }
  }
  return redone;
}

void decode_adpcm_blocks(std::span<const std::uint8_t> blocks, std::span<std::uint8_t> pcm) {
  decode_adpcm_blocks_with(AdpcmPath::emulated, adpcm_tool_kernel(), blocks, pcm);
}

void decode_adpcm_samples_with(AdpcmPath path, const AdpcmKernel& kernel, AdpcmBlock block,
                               AdpcmSamples samples) {
  std::array<std::uint8_t, ADPCM_BLOCK_PCM_BYTES> pcm;
  decode_adpcm_blocks_with(path, kernel, block, pcm);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    // The low byte comes first: 0x34 then 0xFF makes 0xFF34, which as a signed sample is -204.
    samples[i] = static_cast<std::int16_t>(pcm[2 * i] | pcm[2 * i + 1] << 8);
  }
}

void decode_adpcm_samples(AdpcmBlock block, AdpcmSamples samples) {
  decode_adpcm_samples_with(AdpcmPath::emulated, adpcm_tool_kernel(), block, samples);
}

}  // namespace druvisk
