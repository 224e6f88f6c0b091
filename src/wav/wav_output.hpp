// A record's samples as a RIFF WAVE file or stream.
#pragma once

#include <cstdio>

#include "common/sample_sink.hpp"

namespace druvisk {

// Into a file that can be rewound, the samples come first after room for the header, and the
// header goes in last with the count written; room for the whole file is set aside at the start.
// Into a stream that cannot be rewound (a pipe), the header goes first with the planned count.
// Write errors are left in the stream's error state.
class WavOutput final : public SampleSink {
 public:
  WavOutput(std::FILE* out, bool rewindable) : out_(out), rewindable_(rewindable) {}

  bool begin(const SampleFormat& format, std::int32_t planned_bytes) override;
  bool put(std::span<const std::uint8_t> samples) override;
  bool end(std::int32_t written) override;

 private:
  std::FILE* out_;
  bool rewindable_;
  SampleFormat format_{};
  std::int32_t planned_ = 0;
  long start_ = -1;  // where the output began in out_, or -1 where it cannot be rewound
};

}  // namespace druvisk
