#include "flac/flac_sink.hpp"

#include <cstdio>

namespace druvisk {

bool FlacSink::begin(const SampleFormat& format, std::int32_t planned_bytes) {
  const std::uint32_t frame_bytes = std::uint32_t{format.channels} * (format.bits_per_sample / 8u);
  const FlacFormat flac{
      format.rate, format.channels, format.bits_per_sample,
      frame_bytes == 0 ? 0 : static_cast<std::uint32_t>(planned_bytes) / frame_bytes};
  refusal_ = flac_refusal(flac, text_);
  if (refusal_ != nullptr) return false;
  if (!encoder_.begin(out_, rewindable_, flac, source_, text_)) {
    refusal_ = text_;
    return false;
  }
  return true;
}

bool FlacSink::end(std::int32_t) {
  if (encoder_.finish(text_)) return true;
  // A write that failed is the stream's to tell; libFLAC's own failures are told as a refusal.
  if (text_[0] != '\0') refusal_ = text_;
  return false;
}

}  // namespace druvisk
