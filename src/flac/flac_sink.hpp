// A record's samples as a FLAC file or stream, through an encoder of the run's (one for each
// thread that writes).
#pragma once

#include "common/sample_sink.hpp"
#include "flac/flac_output.hpp"

namespace druvisk {

class FlacSink final : public SampleSink {
 public:
  FlacSink(FlacEncoder& encoder, std::FILE* out, bool rewindable, const FlacSource& source)
      : encoder_(encoder), out_(out), rewindable_(rewindable), source_(source) {}

  bool begin(const SampleFormat& format, std::int32_t planned_bytes) override;
  bool put(std::span<const std::uint8_t> samples) override { return encoder_.put(samples); }
  bool end(std::int32_t) override;
  const char* refusal() const override { return refusal_; }

 private:
  FlacEncoder& encoder_;
  std::FILE* out_;
  bool rewindable_;
  FlacSource source_;
  FlacRefusal text_ = "";
  const char* refusal_ = nullptr;
};

}  // namespace druvisk
