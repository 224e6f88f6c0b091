// A record's samples as a RIFF WAVE file or stream.
#pragma once

#include <cstdio>

#include "common/sample_sink.hpp"

namespace druvisk {

// The header goes first, with the planned count. Into a file that can be rewound it is written
// again at the end should the samples have come out otherwise, and room for a long file is set
// aside at the start; into a stream that cannot be rewound (a pipe), a count other than planned
// fails the output. A data chunk of an odd size gets its pad byte after the samples.
// Write errors are left in the stream's error state; end() then fails with errno saying the first
// of them, and a header that can be written again counts only the samples the file holds.
class WavOutput final : public SampleSink {
 public:
  // Room is set aside ahead for files of this many bytes of samples or more.
  static constexpr std::int64_t ROOM_FROM = std::int64_t{1} << 20;

  WavOutput(std::FILE* out, bool rewindable) : out_(out), rewindable_(rewindable) {}

  bool begin(const SampleFormat& format, std::int32_t planned_bytes) override;
  bool put(std::span<const std::uint8_t> samples) override;
  bool end(std::int32_t written) override;

 private:
  // The first write that failed: its error number is kept, as later calls may change errno.
  bool failed();
  // After a failure: the header counts the whole frames the file holds, an even count of bytes.
  void count_what_is_there();

  std::FILE* out_;
  bool rewindable_;
  SampleFormat format_{};
  std::int32_t planned_ = 0;
  std::int64_t offered_ = 0;  // the bytes of samples handed to the stream, taken or not
  long start_ = -1;           // where the output began in out_, or -1 where it cannot be rewound
  bool reserved_ = false;     // room was set aside for the planned count
  int error_ = 0;             // the error number of the first write that failed
};

}  // namespace druvisk
