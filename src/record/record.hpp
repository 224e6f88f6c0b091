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

// Starts a run afresh: no "COMM" chunk read yet.
void forget_sound_format();

// Records start on multiples of the data size of a CD-ROM sector.
inline constexpr std::int64_t RECORD_ALIGNMENT = 2048;

// Where the record after one at offset with the given length begins: its end, rounded up to the
// record grid.
constexpr std::int64_t next_record_offset(std::int64_t offset, std::int32_t length) {
  return (offset + length + RECORD_ALIGNMENT - 1) & ~(RECORD_ALIGNMENT - 1);
}

// Reads "FORM" and the form size at the archive's position: the record's length (form size + 8),
// or nothing when fewer than 4 bytes are there or they are not "FORM".
std::optional<std::int32_t> read_record_length(std::FILE* archive);

// Failures of convert_record; success is the record's length, its form size + 8.
enum RecordFailure : std::int32_t {
  RECORD_NOT_FORM = -1,        // the record does not begin with "FORM"
  RECORD_NOT_AIFF = -2,        // the form type is not "AIFF"
  RECORD_NO_SOUND_CHUNK = -3,  // the input ended before a sound chunk
  RECORD_BAD_COMM_SIZE = -4,   // a "COMM" chunk whose size is not 18
  RECORD_BAD_CHUNK_SIZE = -5,  // another chunk with a negative size
};

enum class SoundKind { PCM, ADPCM };

// What a converted record turned out to be, for the listing and the warnings.
struct RecordReport {
  SoundKind kind = SoundKind::PCM;
  bool format_known = false;     // a "COMM" chunk had been read in the run before the sound chunk
  std::int64_t sound_bytes = 0;  // the sound data the chunk's size declares
  std::int64_t sound_bytes_present = 0;  // how much of it the archive holds
  std::uint16_t channels = 0;            // as the WAV header says
  std::uint16_t bits_per_sample = 0;
  std::int32_t rate = 0;
  std::int32_t data_bytes = 0;  // the WAV file's sample bytes
};

// Turns the record at the archive's position into a WAV file in output, a new empty stream; the
// archive is archive_length bytes long. Returns the record's length, or a RecordFailure. Write
// errors are left in output's error state. Without an output the record is read as far as its sound
// chunk's header and report tells what the WAV file would hold. When it succeeds, report (if given)
// tells what the record held.
std::int32_t convert_record(std::FILE* archive, std::int64_t archive_length, std::FILE* output,
                            RecordReport* report = nullptr);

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

// What the handlers write for a sound chunk when the archive holds present bytes of its data.
std::int32_t pcm_data_bytes(const SoundChunkHeader& header, const PcmLayout& layout,
                            std::int64_t present);
std::int32_t adpcm_data_bytes(const SoundChunkHeader& header, std::int64_t present);

}  // namespace druvisk
