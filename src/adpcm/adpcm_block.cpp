#include <algorithm>
#include <array>

#include "adpcm/adpcm.hpp"

namespace druvisk {

namespace {

// The history starts at rest in every block and runs on across units and groups, whatever their
// filters; it keeps each prediction unclamped.
template <double (*Predict)(int, double, double, std::int32_t)>
void decode_samples_with(AdpcmBlock block, std::span<std::int16_t, 4032> samples) {
  double s1 = 0.0;
  double s2 = 0.0;
  std::size_t out = 0;
  for (int g = 0; g < ADPCM_GROUPS; ++g) {
    const AdpcmGroup group =
        block.subspan(static_cast<std::size_t>(g * ADPCM_GROUP_SIZE)).first<ADPCM_GROUP_SIZE>();
    for (int u = 0; u < ADPCM_UNITS; ++u) {
      const std::uint8_t parameter = group[static_cast<std::size_t>(4 + u)];
      const int shift = parameter & 0x0F;
      const int filter = parameter >> 4;
      // A 16-bit 1 shifted left by 12 - shift: shifts 13 to 15 leave nothing, so silence.
      const std::int32_t scale = shift <= 12 ? 1 << (12 - shift) : 0;
      for (int j = 0; j < ADPCM_UNIT_SAMPLES; ++j) {
        const double d = Predict(filter, s1, s2, adpcm_nibble(group, u, j) * scale);
        s2 = s1;
        s1 = d;
        samples[out++] = to_pcm(d);
      }
    }
  }
}

}  // namespace

void decode_adpcm_samples(AdpcmBlock block, std::span<std::int16_t, 4032> samples) {
  decode_samples_with<predict>(block, samples);
}

void decode_adpcm_samples_portable(AdpcmBlock block, std::span<std::int16_t, 4032> samples) {
  decode_samples_with<predict_portable>(block, samples);
}

#if DRUVISK_HAVE_X87
void decode_adpcm_samples_x87(AdpcmBlock block, std::span<std::int16_t, 4032> samples) {
  decode_samples_with<predict_x87>(block, samples);
}
#endif

std::int32_t decode_adpcm_block(AdpcmBlock block, std::FILE* output) {
  std::array<std::int16_t, 4032> samples;
  decode_adpcm_samples(block, samples);
  constexpr std::size_t group_samples = ADPCM_GROUP_PCM_BYTES / 2;
  for (std::size_t g = 0; g < ADPCM_GROUPS; ++g) {
    std::array<std::uint8_t, ADPCM_GROUP_PCM_BYTES> bytes;
    for (std::size_t i = 0; i < group_samples; ++i) {
      store_le16(&bytes[2 * i], static_cast<std::uint16_t>(samples[g * group_samples + i]));
    }
    std::fwrite(bytes.data(), 1, bytes.size(), output);
  }
  return ADPCM_BLOCK_PCM_BYTES;
}

std::int32_t decode_adpcm_chunk(const SoundChunkHeader& header, std::FILE* archive,
                                std::FILE* output) {
  std::int32_t remaining = wrapping_add(header.size, -8);
  std::int32_t total = 0;
  std::array<std::uint8_t, ADPCM_BLOCK_SIZE> block;
  while (std::fread(block.data(), 1, block.size(), archive) == block.size() && remaining > 0) {
    total = wrapping_add(total, decode_adpcm_block(block, output));
    remaining -= ADPCM_BLOCK_SIZE;
  }
  return total;
}

}  // namespace druvisk
