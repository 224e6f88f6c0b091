// One record of the archive: a "FORM"/"AIFF" container with a "COMM" chunk and one sound chunk.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <span>

#include "common/byteorder.hpp"

namespace druvisk {

// The sound format of the last "COMM" chunk read. It stays in force for later records that have no
// "COMM" chunk of their own, and is zero until the first one.
struct SoundFormat {
  std::uint16_t channels;
  std::int32_t frames;
  std::uint16_t sample_size;  // bits
  std::int32_t rate;
};

extern SoundFormat sound_format;

// Failures of convert_record; success is the record's length, its form size + 8.
enum RecordFailure : std::int32_t {
  RECORD_NOT_FORM = -1,        // the record does not begin with "FORM"
  RECORD_NOT_AIFF = -2,        // the form type is not "AIFF"
  RECORD_NO_SOUND_CHUNK = -3,  // the input ended before a sound chunk
  RECORD_BAD_COMM_SIZE = -4,   // a "COMM" chunk whose size is not 18
  RECORD_BAD_CHUNK_SIZE = -5,  // another chunk with a negative size
};

// Turns the record at the archive's position into a WAV file in output, a new empty stream.
// Returns the record's length, or a RecordFailure. Write errors are left in output's error state.
std::int32_t convert_record(std::FILE* archive, std::FILE* output);

// The whole part of an IEEE 754 extended value (10 bytes, big-endian), truncated toward zero and
// kept to its low 31 bits, with its sign.
std::int32_t extended_rate(std::span<const std::uint8_t, 10> field);

// Reads the rate field of a "COMM" chunk; nothing when the archive ends inside it.
std::optional<std::int32_t> read_extended_rate(std::FILE* archive);

// How the samples of an "SSND" chunk are put into WAV's order, and what the header says of them.
struct PcmLayout {
  std::uint16_t channels;         // in the WAV header
  std::uint16_t bits_per_sample;  // in the WAV header
  int width;                      // bytes the copy takes as one sample, 1 to 4
  bool flip_sign;                 // AIFF's 8-bit samples are signed, WAV's unsigned
  bool reverse_bytes;             // AIFF is big-endian, WAV little-endian
};

PcmLayout pcm_layout(const SoundFormat& format);

// The handler for "SSND": copies size - 8 bytes of samples, in whole samples, from the archive into
// the output in WAV's order. Returns the number of bytes written.
std::int32_t copy_pcm_samples(const SoundChunkHeader& header, std::FILE* archive,
                              std::FILE* output);

}  // namespace druvisk
