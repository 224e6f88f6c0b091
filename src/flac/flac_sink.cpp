#include "flac/flac_sink.hpp"

#include <cstdio>

namespace druvisk {

bool FlacSink::begin(const SampleFormat& format, std::int32_t planned_bytes) {
  const std::uint32_t frame_bytes = std::uint32_t{format.channels} * (format.bits_per_sample / 8u);
  const FlacFormat flac{format.rate, format.channels, format.bits_per_sample,
                        static_cast<std::uint32_t>(planned_bytes) / frame_bytes};
  refusal_ = flac_refusal(flac, text_);
  if (refusal_ != nullptr) return false;
  if (!encoder_.begin(out_, rewindable_, flac, source_)) {
    std::snprintf(text_, sizeof text_, "libFLAC would not start a stream of this format");
    refusal_ = text_;
    return false;
  }
  return true;
}

}  // namespace druvisk
