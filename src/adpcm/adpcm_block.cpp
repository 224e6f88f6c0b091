#include <algorithm>
#include <array>

#include "adpcm/adpcm.hpp"

namespace druvisk {

namespace {

using Predict = double (*)(const AdpcmFilter&, double, double, std::int32_t);

// Decodes Lanes blocks side by side into 8064 bytes each. Within a block every sample waits for
// the one before it, so a lone block leaves the processor idle between steps; blocks are
// independent (each starts at rest), and interleaving them fills those gaps.
//
// The history runs on across units and groups, whatever their filters, and keeps each prediction
// unclamped.
template <Predict predict_step, int Lanes>
void decode_blocks(const std::uint8_t* const (&blocks)[Lanes], std::uint8_t* const (&pcm)[Lanes]) {
  double s1[Lanes] = {};
  double s2[Lanes] = {};
  for (int g = 0; g < ADPCM_GROUPS; ++g) {
    for (int u = 0; u < ADPCM_UNITS; ++u) {
      const AdpcmFilter* filter[Lanes];
      std::int32_t scaled[Lanes][ADPCM_UNIT_SAMPLES];
      for (int l = 0; l < Lanes; ++l) {
        const std::uint8_t* group = blocks[l] + g * ADPCM_GROUP_SIZE;
        const std::uint8_t parameter = group[4 + u];
        const int shift = parameter & 0x0F;
        filter[l] = &ADPCM_FILTERS[parameter >> 4];
        // A 16-bit 1 shifted left by 12 - shift: shifts 13 to 15 leave nothing, so silence.
        const std::int32_t scale = shift <= 12 ? 1 << (12 - shift) : 0;
        for (int j = 0; j < ADPCM_UNIT_SAMPLES; ++j) {
          scaled[l][j] = adpcm_nibble(AdpcmGroup(group, ADPCM_GROUP_SIZE), u, j) * scale;
        }
      }
      const int offset = 2 * (g * ADPCM_UNITS * ADPCM_UNIT_SAMPLES + u * ADPCM_UNIT_SAMPLES);
      for (int j = 0; j < ADPCM_UNIT_SAMPLES; ++j) {
#pragma GCC unroll 8
        for (int l = 0; l < Lanes; ++l) {
          const double d = predict_step(*filter[l], s1[l], s2[l], scaled[l][j]);
          s2[l] = s1[l];
          s1[l] = d;
          store_le16(pcm[l] + offset + 2 * j, static_cast<std::uint16_t>(to_pcm(d)));
        }
      }
    }
  }
}

// Decodes Lanes consecutive blocks into consecutive 8064-byte runs of samples.
template <Predict predict_step, int Lanes>
void decode_consecutive(const std::uint8_t* blocks, std::uint8_t* pcm) {
  const std::uint8_t* in[Lanes];
  std::uint8_t* out[Lanes];
  for (int l = 0; l < Lanes; ++l) {
    in[l] = blocks + l * ADPCM_BLOCK_SIZE;
    out[l] = pcm + l * ADPCM_BLOCK_PCM_BYTES;
  }
  decode_blocks<predict_step, Lanes>(in, out);
}

template <Predict predict_step>
void decode_one(AdpcmBlock block, std::span<std::int16_t, 4032> samples) {
  std::array<std::uint8_t, ADPCM_BLOCK_PCM_BYTES> pcm;
  decode_consecutive<predict_step, 1>(block.data(), pcm.data());
  for (std::size_t i = 0; i < samples.size(); ++i) {
    samples[i] = static_cast<std::int16_t>(pcm[2 * i] | pcm[2 * i + 1] << 8);
  }
}

// Blocks decoded side by side.
constexpr int LANES = 4;

// Blocks read, decoded and written together: fewer, larger reads and writes.
constexpr int BATCH = 4 * LANES;

}  // namespace

void decode_adpcm_samples(AdpcmBlock block, std::span<std::int16_t, 4032> samples) {
  decode_one<predict>(block, samples);
}

void decode_adpcm_samples_portable(AdpcmBlock block, std::span<std::int16_t, 4032> samples) {
  decode_one<predict_portable>(block, samples);
}

#if DRUVISK_HAVE_X87
void decode_adpcm_samples_x87(AdpcmBlock block, std::span<std::int16_t, 4032> samples) {
  decode_one<predict_x87>(block, samples);
}
#endif

std::int32_t decode_adpcm_block(AdpcmBlock block, std::FILE* output) {
  std::array<std::uint8_t, ADPCM_BLOCK_PCM_BYTES> pcm;
  decode_consecutive<predict, 1>(block.data(), pcm.data());
  std::fwrite(pcm.data(), 1, pcm.size(), output);
  return ADPCM_BLOCK_PCM_BYTES;
}

void decode_adpcm_blocks(std::span<const std::uint8_t> blocks, std::span<std::uint8_t> pcm) {
  const std::size_t count = blocks.size() / ADPCM_BLOCK_SIZE;
  std::size_t b = 0;
  for (; b + LANES <= count; b += LANES) {
    decode_consecutive<predict, LANES>(blocks.data() + b * ADPCM_BLOCK_SIZE,
                                       pcm.data() + b * ADPCM_BLOCK_PCM_BYTES);
  }
  for (; b < count; ++b) {
    decode_consecutive<predict, 1>(blocks.data() + b * ADPCM_BLOCK_SIZE,
                                   pcm.data() + b * ADPCM_BLOCK_PCM_BYTES);
  }
}

std::int32_t decode_adpcm_chunk(const SoundChunkHeader& header, std::FILE* archive,
                                std::FILE* output) {
  // Formed in 64 bits, so that no size wraps round to a count of blocks the chunk does not have.
  std::int64_t remaining = std::int64_t{header.size} - 8;
  std::int32_t total = 0;
  std::array<std::uint8_t, BATCH * ADPCM_BLOCK_SIZE> blocks;
  std::array<std::uint8_t, BATCH * ADPCM_BLOCK_PCM_BYTES> pcm;
  while (remaining > 0) {
    // The blocks the count still asks for, the last of them partial perhaps: it is read whole,
    // running on into the bytes after the chunk. A block the archive cannot give whole ends it.
    const std::int64_t wanted = (remaining + ADPCM_BLOCK_SIZE - 1) / ADPCM_BLOCK_SIZE;
    const std::size_t ask =
        static_cast<std::size_t>(std::min<std::int64_t>(wanted, BATCH)) * ADPCM_BLOCK_SIZE;
    const std::size_t got = std::fread(blocks.data(), 1, ask, archive) / ADPCM_BLOCK_SIZE;
    decode_adpcm_blocks(std::span(blocks.data(), got * ADPCM_BLOCK_SIZE),
                        std::span(pcm.data(), got * ADPCM_BLOCK_PCM_BYTES));
    if (std::fwrite(pcm.data(), 1, got * ADPCM_BLOCK_PCM_BYTES, output) !=
        got * ADPCM_BLOCK_PCM_BYTES) {
      break;  // the driver reports it
    }
    total = wrapping_add(total, static_cast<std::int32_t>(got * ADPCM_BLOCK_PCM_BYTES));
    if (got * ADPCM_BLOCK_SIZE < ask) break;
    remaining -= static_cast<std::int64_t>(got * ADPCM_BLOCK_SIZE);
  }
  return total;
}

}  // namespace druvisk
