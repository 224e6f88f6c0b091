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
    return pairs ? MONO_16_BIT : PcmLayout{1, 16, 1, false, false};
  }
  return PcmLayout{format.channels, static_cast<std::uint16_t>(width * 8), width, width == 1,
                   width > 1};
}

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

std::int32_t copy_pcm_samples(const SoundPlan& plan, std::FILE* archive, SampleSink& output,
                              std::span<std::uint8_t> buffer) {
  const PcmLayout& layout = plan.layout;
  const auto w = static_cast<std::size_t>(layout.width);
  // Whole samples a fill: a sample the archive cannot give whole after all ends the copy.
  const std::size_t fill = buffer.size() / w * w;
  auto wanted = static_cast<std::uint64_t>(plan.to_read);
  std::uint64_t written = 0;
  while (wanted > 0) {
    const std::size_t ask = static_cast<std::size_t>(std::min<std::uint64_t>(wanted, fill));
    const std::size_t got = std::fread(buffer.data(), 1, ask, archive);
    const std::size_t whole = got - got % w;
    to_wav_order(buffer.first(whole), layout);
    if (!output.put(buffer.first(whole))) break;  // the driver reports it
    written += whole;
    if (got < ask) break;
    wanted -= got;
  }
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(written));
}

}  // namespace druvisk
