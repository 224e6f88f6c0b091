// FLAC files read with libFLAC's stream decoder, through the same pull interface as WAV files:
// each sample in a word of the least whole bytes that holds it (1 to 4), its bits at the top of
// the word as a WAV file holds them (a 12-bit sample as a 16-bit word whose low 4 bits are 0),
// little-endian, 8-bit words unsigned. A file whose STREAMINFO block does not say how many
// samples it holds (as one written down a pipe may) is decoded once to count them, where the
// count is not known from an open before. The samples'
// MD5, where the file carries one, is checked once the last frame is read. A build without
// libFLAC refuses every FLAC file, saying how to get one that reads them.
#pragma once

#include <memory>
#include <optional>
#include <span>

#include "wav/wav_reader.hpp"

namespace druvisk {

class FlacReader final : public SoundReader {
 public:
  FlacReader();
  ~FlacReader() override;
  FlacReader(const FlacReader&) = delete;
  FlacReader& operator=(const FlacReader&) = delete;

  bool open(InputFile& file, const char* name) override;
  std::size_t read_frames(std::span<std::uint8_t> out) override;

  // The frames the next file opened holds, where they were counted when it was opened before: a
  // file whose STREAMINFO block does not say them is then not decoded again to count them.
  void take_count(std::uint64_t frames) { counted_before_ = frames; }

  struct State;  // libFLAC's decoder and the samples decoded ahead, out of this header's sight

 private:
  // Refuses the file for what went wrong while libFLAC decoded it; returns false.
  bool fail_decoding();

  std::unique_ptr<State> state_;
  std::optional<std::uint64_t> counted_before_;
};

}  // namespace druvisk
