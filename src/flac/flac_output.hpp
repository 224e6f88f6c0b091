// FLAC output: a record's samples, as the writers give them in WAV's byte order, encoded
// losslessly with libFLAC, with tags that say where they came from. A build without libFLAC has
// the same interface, and every record it is given fails with a text that says how to get it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <span>

namespace druvisk {

// Whether this build can write FLAC.
bool flac_built();

// What the FLAC file will hold, as the WAV header of the same record would say it.
struct FlacFormat {
  std::uint32_t rate;
  std::uint16_t channels;
  std::uint16_t bits_per_sample;  // 8, 16, 24 or 32; the samples are that wide in WAV's order
  std::uint64_t frames;           // whole frames of samples to come
};

// Where the samples came from, for the tags.
struct FlacSource {
  const char* archive;  // the archive's file name
  int record;
  std::int64_t offset;
  const char* encoder;  // "druvisk VERSION"
};

// Why a record of this format cannot be a FLAC file, in words for the user, or nullptr when it
// can. The text lives in text.
using FlacRefusal = char[160];
const char* flac_refusal(const FlacFormat& format, FlacRefusal& text);

// One encoder for the run: its buffers are set up once and serve every record in turn.
class FlacEncoder {
 public:
  FlacEncoder();
  ~FlacEncoder();
  FlacEncoder(const FlacEncoder&) = delete;
  FlacEncoder& operator=(const FlacEncoder&) = delete;

  // Starts a FLAC stream on out, a new empty file or a pipe. Where out can be rewound the
  // STREAMINFO block is written again at the end with the samples' MD5; on a pipe it carries the
  // frame count given here and no MD5. With no out (null, not rewindable) the stream is encoded
  // into nothing, for its size. The tags are valid UTF-8 whatever bytes the archive's name holds.
  // False when libFLAC refuses; why then says libFLAC's reason (errno unchanged).
  bool begin(std::FILE* out, bool rewindable, const FlacFormat& format, const FlacSource& source,
             FlacRefusal& why);

  // Encodes samples in WAV's byte order; a frame may be split between calls. False once an encode
  // or a write failed.
  bool put(std::span<const std::uint8_t> wav_bytes);

  // Ends the stream. False when an encode or a write failed: for a write, or a seek or tell on
  // out (which writes out what its buffer holds), errno says the system's reason and why is
  // empty; for anything else why holds libFLAC's reason.
  bool finish(FlacRefusal& why);

  // The bytes of the stream begun last that went out: its file's size, where it was not rewound.
  std::uint64_t bytes_out() const;

  struct State;  // libFLAC's encoder and the buffers, out of this header's sight

 private:
  std::unique_ptr<State> state_;
};

}  // namespace druvisk
