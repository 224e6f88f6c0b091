#include "wav/wav_output.hpp"

#include "platform/stream.hpp"
#include "wav/wav_header.hpp"

namespace druvisk {

bool WavOutput::begin(const SampleFormat& format, std::int32_t planned_bytes) {
  format_ = format;
  planned_ = planned_bytes;
  const auto rate = static_cast<std::int32_t>(format.rate);
  // Standard output may be a file that holds bytes already: the output begins where it stands.
  start_ = rewindable_ ? std::ftell(out_) : -1;
  // The header first, with the plan's count: it is written again at the end only when the
  // samples came out otherwise, so a short file goes out in one write.
  const std::int64_t bytes = std::int64_t{static_cast<std::uint32_t>(planned_bytes)};
  // The page cache then takes a long file's writes without allocating blocks one by one.
  reserved_ = start_ >= 0 && bytes >= ROOM_FROM;
  if (reserved_) reserve_room(out_, start_ + WAV_HEADER_SIZE + bytes);
  const WavHeader h = wav_header(rate, planned_bytes, format.channels, format.bits_per_sample);
  return std::fwrite(h.data(), 1, h.size(), out_) == h.size();
}

bool WavOutput::put(std::span<const std::uint8_t> samples) {
  return std::fwrite(samples.data(), 1, samples.size(), out_) == samples.size();
}

bool WavOutput::end(std::int32_t written) {
  if (written == planned_) return true;  // the header went out with the right count
  if (start_ < 0) return false;          // and on a pipe it cannot be written again
  write_wav_header(out_, static_cast<std::int32_t>(format_.rate), written, format_.channels,
                   format_.bits_per_sample, start_);
  if (reserved_) give_back_room(out_);
  return true;
}

}  // namespace druvisk
