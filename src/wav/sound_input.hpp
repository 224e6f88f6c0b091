// A sound file that becomes a record, opened by its name and read by the reader its first bytes
// ask for: FLAC ("fLaC", or an ID3v2 tag before it; a file too short for those four bytes where
// it begins as they do, or its name ends in ".flac") or WAV (everything else, which the WAV
// reader refuses where it is none). One for the run: its readers serve every file in turn.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "flac/flac_reader.hpp"
#include "wav/wav_reader.hpp"

namespace druvisk {

class SoundInput {
 public:
  // Opens the file (a UTF-8 name, as every name in the tool) and reads what its samples are.
  // False when it cannot be read; refusal() says why. counted_before: the frames an open of the
  // same file found before, so that a FLAC file that does not say them is not counted again.
  bool open(const char* name, std::optional<std::uint64_t> counted_before = std::nullopt);

  // As SoundReader::read_frames: whole frames at out's front, fewer only once a read failed.
  std::size_t read_frames(std::span<std::uint8_t> out) { return reader_->read_frames(out); }

  const InputFormat& format() const { return reader_->format(); }
  std::uint64_t frames_left() const { return reader_->frames_left(); }
  bool failed() const { return reader_->failed(); }
  const InputRefusal& refusal() const { return reader_->refusal(); }
  const std::string& warning() const { return reader_->warning(); }
  bool is_flac() const { return reader_ == &flac_; }

 private:
  WavReader wav_;
  FlacReader flac_;
  SoundReader* reader_ = &wav_;
};

}  // namespace druvisk
