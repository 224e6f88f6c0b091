/*
 * Supplies the two constant codec tables that planning and writing go by, and the functions they
 * point to. A chunk's id picks a table through codec_of_chunk; its layout_of then fixes the WAV
 * layout, and its to_samples turns each buffer of archive bytes into WAV-order samples. PCM is
 * changed where it was read, while ADPCM is decoded into the caller's second buffer.
 */
#include "record/sound_codec.hpp"

#include <algorithm>
#include <cstring>

namespace druvisk {

PcmLayout pcm_layout(const SoundFormat& format) {
  // Rounded up to whole bytes: 12-bit samples take 2 bytes each, and the header then says 16 bits.
  const int width = (format.sample_size + 7) / 8;
  const long block_align = long{format.channels} * width;
  // WAV keeps the block alignment in a 16-bit field, hence the upper bound.
  if (format.sample_size == 0 || format.sample_size > 32 || format.channels == 0 ||
      block_align > 0xFFFF) {
    // Nothing a WAV header can say truthfully: 16-bit mono, pairs swapped for 16-bit samples
    // and bytes as they stand otherwise.
    const bool pairs = format.sample_size == 16;
    return pairs ? MONO_16_BIT : PcmLayout{1, 16, 1, false, false};
  }
  return PcmLayout{format.channels, static_cast<std::uint16_t>(width * 8), width, width == 1,
                   width > 1};
}

void to_wav_order(std::span<std::uint8_t> samples, const PcmLayout& layout) {
  std::uint8_t* p = samples.data();
  const std::size_t n = samples.size();
  if (layout.flip_sign) {
    // Flipping the top bit adds 128 modulo 256: -128 (0x80) becomes 0, and silence (0) becomes
    // 0x80.
    for (std::size_t i = 0; i < n; ++i) p[i] ^= 0x80;
  } else if (layout.reverse_bytes && layout.width == 2) {
    // The common case, written so that the compiler swaps many pairs at once.
    for (std::size_t i = 0; i + 2 <= n; i += 2) {
      std::uint16_t v;
      std::memcpy(&v, p + i, 2);
      // The shift is done in int, so the cast must drop the bits above 16: 0x1234 gives 0x123412,
      // then 0x3412.
      v = static_cast<std::uint16_t>(v << 8 | v >> 8);
      std::memcpy(p + i, &v, 2);
    }
  } else if (layout.reverse_bytes) {
    const auto w = static_cast<std::size_t>(layout.width);
    for (std::size_t i = 0; i + w <= n; i += w) std::reverse(p + i, p + i + w);
  }
}

namespace {

// The result aliases units, so it holds only until the caller refills that buffer.
std::span<const std::uint8_t> pcm_samples(const PcmLayout& layout, std::span<std::uint8_t> units,
                                          std::span<std::uint8_t>) {
  to_wav_order(units, layout);
  return units;
}

PcmLayout adpcm_layout(const SoundFormat&) {
  return MONO_16_BIT;
}

std::span<const std::uint8_t> adpcm_samples(const PcmLayout&, std::span<std::uint8_t> units,
                                            std::span<std::uint8_t> out) {
  // A trailing part-block is dropped; out must have room for every whole block.
  const std::size_t blocks = units.size() / ADPCM_BLOCK_SIZE;
  const std::span<std::uint8_t> pcm = out.first(blocks * ADPCM_BLOCK_PCM_BYTES);
  decode_adpcm_blocks(units.first(blocks * ADPCM_BLOCK_SIZE), pcm);
  return pcm;
}

}  // namespace

// A piece may begin inside a frame (8-byte frames, a cut at 12), which does no harm: PCM keeps its
// byte offsets in the output.
const SoundCodec PCM_CODEC{.kind = SoundKind::PCM,
                           .id = "SSND",
                           .name = "PCM",
                           .block_bytes = 0,
                           .block_pcm_bytes = 0,
                           .block_frames = 0,
                           .layout_of = pcm_layout,
                           .own_layout = false,
                           // A multiple of every sample width (1 to 4 bytes).
                           .piece_unit = 12,
                           .units_a_task = 0,
                           .in_place = true,
                           .to_samples = pcm_samples};
const SoundCodec ADPCM_CODEC{.kind = SoundKind::ADPCM,
                             .id = "APCM",
                             .name = "ADPCM",
                             .block_bytes = ADPCM_BLOCK_SIZE,
                             .block_pcm_bytes = ADPCM_BLOCK_PCM_BYTES,
                             .block_frames = ADPCM_BLOCK_SAMPLES,
                             .layout_of = adpcm_layout,
                             .own_layout = true,
                             .piece_unit = ADPCM_BLOCK_SIZE,
                             .units_a_task = ADPCM_BATCH_BLOCKS,
                             .in_place = false,
                             .to_samples = adpcm_samples};

namespace {

// In the order of SoundKind's enumerators, since sound_codec uses the kind as an index.
constexpr const SoundCodec* CODECS[] = {&PCM_CODEC, &ADPCM_CODEC};

}  // namespace

const SoundCodec& sound_codec(SoundKind kind) {
  return *CODECS[static_cast<int>(kind)];
}

const SoundCodec* codec_of_chunk(const char (&id)[4]) {
  for (const SoundCodec* codec : CODECS) {
    // Compares exactly 4 bytes because the id read from the archive has no terminating null.
    if (std::memcmp(codec->id, id, 4) == 0) return codec;
  }
  // Null makes scan_record skip the chunk by its size.
  return nullptr;
}

}  // namespace druvisk
