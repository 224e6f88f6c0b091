#include <algorithm>
#include <array>
#include <cstring>

#include "record/record.hpp"

namespace druvisk {

PcmLayout pcm_layout(const SoundFormat& format) {
  const int width = (format.sample_size + 7) / 8;
  const long block_align = long{format.channels} * width;
  if (format.sample_size == 0 || format.sample_size > 32 || format.channels == 0 ||
      block_align > 0xFFFF) {
    // Nothing a WAV header can say truthfully: 16-bit mono, pairs swapped for 16-bit samples
    // and bytes as they stand otherwise.
    const bool pairs = format.sample_size == 16;
    return PcmLayout{1, 16, pairs ? 2 : 1, false, pairs};
  }
  return PcmLayout{format.channels, static_cast<std::uint16_t>(width * 8), width, width == 1,
                   width > 1};
}

namespace {

void to_wav_order(std::span<std::uint8_t> samples, const PcmLayout& layout) {
  std::uint8_t* p = samples.data();
  const std::size_t n = samples.size();
  if (layout.flip_sign) {
    for (std::size_t i = 0; i < n; ++i) p[i] ^= 0x80;
  } else if (layout.reverse_bytes && layout.width == 2) {
    // The common case, written so that the compiler swaps many pairs at once.
    for (std::size_t i = 0; i + 2 <= n; i += 2) {
      std::uint16_t v;
      std::memcpy(&v, p + i, 2);
      v = static_cast<std::uint16_t>(v << 8 | v >> 8);
      std::memcpy(p + i, &v, 2);
    }
  } else if (layout.reverse_bytes) {
    const auto w = static_cast<std::size_t>(layout.width);
    for (std::size_t i = 0; i + w <= n; i += w) std::reverse(p + i, p + i + w);
  }
}

}  // namespace

std::int32_t copy_pcm_samples(const SoundChunkHeader& header, std::FILE* archive,
                              std::FILE* output) {
  const PcmLayout layout = pcm_layout(sound_format);
  // Formed in 64 bits, so that no negative size wraps round to a long copy.
  const std::int64_t remaining = std::int64_t{header.size} - 8;
  if (remaining <= 0) return 0;

  // The count is tested once per sample, so a last part-sample is still taken whole, as far as
  // the archive holds it; a sample the archive cannot give whole ends the copy.
  const auto w = static_cast<std::uint64_t>(layout.width);
  std::uint64_t wanted = (static_cast<std::uint64_t>(remaining) + w - 1) / w * w;

  // A multiple of every sample width, so no sample straddles two fills of the buffer.
  std::array<std::uint8_t, 12 * 87381> buffer;
  std::uint64_t written = 0;
  while (wanted > 0) {
    const std::size_t ask =
        static_cast<std::size_t>(std::min<std::uint64_t>(wanted, buffer.size()));
    const std::size_t got = std::fread(buffer.data(), 1, ask, archive);
    const std::size_t whole = got - got % w;
    to_wav_order(std::span(buffer.data(), whole), layout);
    if (std::fwrite(buffer.data(), 1, whole, output) != whole) break;  // the driver reports it
    written += whole;
    if (got < ask) break;
    wanted -= got;
  }
  return static_cast<std::int32_t>(written);
}

}  // namespace druvisk
