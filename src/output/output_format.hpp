// The files a split writes, as values: WAV or FLAC, one chosen for the run. A format says its
// extension, its name in the texts, how its file's size is known, how the user could have it
// otherwise, and makes each writing thread's writer (its encoder, set up once). Where a format's
// samples stand at places known before they are made (WAV's follow a header of fixed size), it
// can be written in pieces, each by its own thread at its place; FLAC cannot, as its frames are
// numbered and sized as they are made, one after the other, by one encoder, which also sums the
// samples' MD5 in their order.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <span>

#include "common/result.hpp"
#include "common/sample_sink.hpp"
#include "flac/flac_output.hpp"

namespace druvisk {

// Where a record's samples came from, for the tags of a format that has them.
using OutputSource = FlacSource;

// One thread's writer of a format's outputs, made once for the run: the sink of each record in
// its turn.
class FormatWriter {
 public:
  virtual ~FormatWriter() = default;
  // The sink of one record's output into out; with no out (null, not rewindable) the samples go
  // nowhere, only the output's size is counted. It lasts until the next call.
  virtual SampleSink& sink(std::FILE* out, bool rewindable, const OutputSource& source) = 0;
  // The bytes of the output begun last.
  virtual std::uint64_t bytes_out() const = 0;
};

// How a format is written in pieces: the samples at their places, then what lies around them.
struct PieceLayout {
  std::int64_t samples_at;                               // where the first sample goes
  std::uint64_t (*file_bytes)(std::int32_t data_bytes);  // the whole file, for the room it takes
  // Once every piece is written: the file made whole around its samples.
  Status (*finish)(std::FILE* out, const SampleFormat& format, std::int32_t data_bytes);
};

struct OutputFormat {
  const char* extension;  // of the prefix's names: ".wav"
  const char* name;       // as the texts call the files: "WAV"
  const char* option;     // the option that chooses it, or nullptr for the default
  // A listing's column of the files' sizes, and its JSON key when the size is known only by
  // writing the samples (into nothing); nullptr when it is the WAV file's, which every row has.
  const char* size_column;
  const char* size_key;
  // Said after the format's refusal of a record: how the user gets it written all the same.
  const char* otherwise;
  // Why this build cannot write the format at all, or nullptr.
  const char* (*unavailable)(FlacRefusal& text);
  std::unique_ptr<FormatWriter> (*writer)();
  const PieceLayout* pieces;  // nullptr: each output is written by one thread, front to back
};

extern const OutputFormat WAV_OUTPUT;
extern const OutputFormat FLAC_OUTPUT;

// Every format, the default first.
std::span<const OutputFormat* const> output_formats();

}  // namespace druvisk
