#include "wav/wav_output.hpp"

#include <algorithm>
#include <cerrno>

#include "platform/stream.hpp"
#include "wav/wav_header.hpp"

namespace druvisk {

bool WavOutput::begin(const SampleFormat& format, std::int32_t planned_bytes) {
  format_ = format;
  planned_ = planned_bytes;
  offered_ = 0;
  error_ = 0;
  const auto rate = static_cast<std::int32_t>(format.rate);
  // Standard output may be a file that holds bytes already: the output begins where it stands.
  start_ = rewindable_ ? std::ftell(out_) : -1;
  // The header first, with the plan's count: it is written again at the end only when the
  // samples came out otherwise, so a short file goes out in one write.
  const std::int64_t bytes = std::int64_t{static_cast<std::uint32_t>(planned_bytes)};
  // The page cache then takes a long file's writes without allocating blocks one by one.
  reserved_ = start_ >= 0 && bytes >= ROOM_FROM;
  if (reserved_) {
    reserve_room(out_, static_cast<std::int64_t>(start_ + wav_file_bytes(planned_bytes)));
  }
  const WavHeader h = wav_header(rate, planned_bytes, format.channels, format.bits_per_sample);
  return std::fwrite(h.data(), 1, h.size(), out_) == h.size() || failed();
}

bool WavOutput::put(std::span<const std::uint8_t> samples) {
  offered_ += std::ssize(samples);
  return std::fwrite(samples.data(), 1, samples.size(), out_) == samples.size() || failed();
}

bool WavOutput::failed() {
  if (error_ == 0) error_ = errno != 0 ? errno : EIO;
  return false;
}

void WavOutput::count_what_is_there() {
  std::fflush(out_);
  std::fseek(out_, 0, SEEK_END);
  const long end = std::ftell(out_);
  std::int64_t there = end < 0 ? 0 : std::int64_t{end} - start_ - WAV_HEADER_SIZE;
  // A file that held bytes before may hold more than this output wrote into it.
  there = std::max<std::int64_t>(0, std::min(there, offered_));
  const std::int64_t frame = std::int64_t{format_.channels} * (format_.bits_per_sample / 8);
  there = frame > 0 ? there - there % frame : 0;
  // No pad byte can follow what the system would not take: an odd count loses one frame more.
  if (there % 2 != 0) there -= frame;
  const WavHeader h =
      wav_header(static_cast<std::int32_t>(format_.rate), static_cast<std::int32_t>(there),
                 format_.channels, format_.bits_per_sample);
  (void)write_at(out_, start_, h);  // the output has failed already: this is all it can do
}

bool WavOutput::end(std::int32_t written) {
  if (wav_pad_bytes(written) != 0 && std::fwrite(WAV_PAD_BYTE.data(), 1, 1, out_) != 1) failed();
  // Only a file tells here whether its last samples went out: a pipe's are told at the run's end.
  if (start_ >= 0 && std::fflush(out_) != 0) failed();
  if (error_ != 0) {
    if (start_ >= 0) count_what_is_there();
    errno = error_;
    return false;
  }
  if (written == planned_) return true;  // the header went out with the right count
  if (start_ < 0) return false;          // and on a pipe it cannot be written again
  write_wav_header(out_, static_cast<std::int32_t>(format_.rate), written, format_.channels,
                   format_.bits_per_sample, start_);
  if (reserved_) give_back_room(out_);
  return true;
}

}  // namespace druvisk
