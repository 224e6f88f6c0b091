// Where a record's samples go: a WAV file, a WAV stream on a pipe, a FLAC encoder. The record
// code gives them in WAV's byte order (little-endian, 8-bit unsigned), and says every size before
// the first sample, so that an output that cannot be rewound still starts with its true header.
#pragma once

#include <cstdint>
#include <span>

namespace druvisk {

// What the samples are, as a WAV header says it.
struct SampleFormat {
  std::uint32_t rate;
  std::uint16_t channels;
  std::uint16_t bits_per_sample;
};

class SampleSink {
 public:
  virtual ~SampleSink() = default;

  // Before the samples: their format and how many bytes of them are to come. False when this
  // output cannot take them; refusal() then says why.
  virtual bool begin(const SampleFormat& format, std::int32_t planned_bytes) = 0;

  // The next samples. False when they could not be written; the output tells why.
  virtual bool put(std::span<const std::uint8_t> samples) = 0;

  // After the samples: how many bytes were put. False when the output is not whole: a write
  // failed (errno says why) or, as refusal() then says, the output failed of itself.
  virtual bool end(std::int32_t written) = 0;

  // Why begin() refused, or end() failed other than by a write, in words for the user; nullptr
  // when neither did.
  virtual const char* refusal() const { return nullptr; }
};

}  // namespace druvisk
