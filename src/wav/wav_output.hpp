// A record's samples as a RIFF WAVE file or stream.
#pragma once

#include <cstdio>

#include "common/sample_sink.hpp"

namespace druvisk {

// The header goes first, with the planned count. Into a file that can be rewound it is written
// again at the end should the samples have come out otherwise, and room for a long file is set
// aside at the start; into a stream that cannot be rewound (a pipe), a count other than planned
// fails the output.
// Write errors are left in the stream's error state.
class WavOutput final : public SampleSink {
 public:
  // Room is set aside ahead for files of this many bytes of samples or more.
  static constexpr std::int64_t ROOM_FROM = std::int64_t{1} << 20;

  WavOutput(std::FILE* out, bool rewindable) : out_(out), rewindable_(rewindable) {}

  bool begin(const SampleFormat& format, std::int32_t planned_bytes) override;
  bool put(std::span<const std::uint8_t> samples) override;
  bool end(std::int32_t written) override;

 private:
  std::FILE* out_;
  bool rewindable_;
  SampleFormat format_{};
  std::int32_t planned_ = 0;
  long start_ = -1;
  bool reserved_ = false;  // room was set aside for the planned count  // where the output began in
                           // out_, or -1 where it cannot be rewound
};

}  // namespace druvisk
