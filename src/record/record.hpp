// One record of the archive: a "FORM"/"AIFF" container with a "COMM" chunk and one sound chunk.
//
// The walk keeps a RecordContext for the whole run: the sound format of the last "COMM" chunk
// (which lasts from one record to the next) and the writers' buffers. Reading a record prints
// nothing: what it found comes back in its report, for the driver to tell.
// Each sound chunk is planned once, as soon as its header is read: what it holds and what its WAV
// file will be. The listing, the room set aside for the output and both writers go by that plan.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "adpcm/adpcm.hpp"
#include "common/byteorder.hpp"
#include "common/sample_sink.hpp"
#include "record/sound_codec.hpp"

namespace druvisk {

// The three fields after a sound chunk's id.
struct SoundChunkHeader {
  std::int32_t size;  // counts the two fields after it and the sound data
  std::int32_t offset;
  std::int32_t block_size;
};

SoundChunkHeader read_sound_chunk_header(std::FILE* in);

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

// One sound chunk, worked out once from its header, the format in force and how much of the
// archive lies after the header: what it holds and what its WAV file will hold.
struct SoundPlan {
  const SoundCodec* codec = &PCM_CODEC;  // chosen by the chunk's id
  SoundChunkHeader header{};
  PcmLayout layout = MONO_16_BIT;
  std::int64_t declared = 0;  // the sound data the chunk's size declares: size - 8, at least 0
  std::int64_t present = 0;   // how much of that the archive holds
  // The archive's bytes the writer takes: whole frames of whole samples (a last part-sample taken
  // whole, a last part-frame left out) or whole blocks (a last partial block read whole, running
  // on past the chunk), as far as the archive gives them whole.
  std::int64_t to_read = 0;
  std::int32_t data_bytes = 0;  // the WAV file's sample bytes, as its header says them
};

SoundPlan plan_sound_chunk(const SoundCodec& codec, const SoundChunkHeader& header,
                           const SoundFormat& format, std::int64_t bytes_after_header);

// The bytes after the sound chunk's header from which the archive would give the plan more: the
// archive's end cut the chunk short of what it declares, and one more whole frame or block there
// would be read. -1 when the chunk gave all it declares.
std::int64_t reads_more_from(const SoundPlan& plan);

// The large buffers of a writer, set up once per run (and once per thread that writes).
class RecordBuffers {
 public:
  static constexpr std::size_t PCM_BYTES = 12 * 87381;  // about 1 MiB
  static constexpr std::size_t STREAM_BYTES = std::size_t{1} << 18;

  // pcm_bytes is rounded down to a multiple of every sample width, so that no sample straddles
  // two fills; the stream's buffer is best a power of two.
  explicit RecordBuffers(std::size_t pcm_bytes = PCM_BYTES,
                         std::size_t stream_bytes = STREAM_BYTES);

  std::span<std::uint8_t> pcm;
  // A batch of ADPCM blocks and their samples.
  std::span<std::uint8_t> blocks;
  std::span<std::uint8_t> decoded;
  // The output stream's own buffer: the system is handed the file in whole aligned pieces, which
  // the page cache takes far more cheaply than smaller ones.
  std::span<char> stream;

 private:
  std::unique_ptr<std::uint8_t[]> storage_;
};

// Where the walk stands for the records: kept from one record to the next for the whole run.
struct RecordContext {
  std::int64_t archive_length = 0;  // measured once, when the archive was opened
  SoundFormat format{};             // of the last "COMM" chunk read in the run
  bool format_read = false;  // whether format comes from a "COMM" chunk or is the start's zeros
  std::unique_ptr<RecordBuffers> buffers;  // made before the walk, when outputs are written
};

// What a record turned out to be, for the progress line, the listing and the warnings.
struct RecordReport {
  // The rate of each "COMM" chunk read, in their order, also when the record then failed. Kept
  // from one record to the next (cleared, not freed), so that a report costs no allocation.
  std::vector<std::int32_t> rates;
  bool planned = false;  // the scan reached a sound chunk: the rest of the report holds
  SoundPlan sound;
  SoundFormat format{};         // the format in force for the sound chunk
  bool format_known = false;    // a "COMM" chunk had been read in the run before the sound chunk
  std::int32_t data_bytes = 0;  // the sample bytes written (without an output, the plan's)
  // Where the record's chunks begin, counted from the record's start: its last "COMM" chunk (-1
  // when it has none of its own) and its sound chunk.
  std::int64_t comm_at = -1;
  std::int64_t sound_chunk_at = 0;
};

// What an output refused is no failure of the archive's: the driver tells the output's reason.
inline constexpr std::int32_t RECORD_OUTPUT_REFUSED = -100;

// Reads the record at the archive's position as far as its sound chunk's data, and plans the
// chunk: report tells the rates read, what the record holds and what its output will hold.
// Returns the record's length or a RecordFailure; the archive then stands at the sound data.
std::int32_t scan_record(RecordContext& context, std::FILE* archive, RecordReport& report);

// The archive ended before all that a plan reads of it had been read (it was cut short while the
// record was read): what it held of the sound chunk is what gave the bytes of samples written.
void note_archive_cut_short(SoundPlan& plan, std::int32_t written);

// Writes the sound chunk a scan planned, the archive standing at its data, into the output.
// Returns the bytes of samples written, or RECORD_OUTPUT_REFUSED.
std::int32_t write_sound(const RecordReport& report, std::FILE* archive, SampleSink& output,
                         RecordBuffers& buffers);

// Turns the record at the archive's position into its output: a WAV file, or whatever the sink
// makes of the samples. Returns the record's length, a RecordFailure, or RECORD_OUTPUT_REFUSED.
// Write errors are the sink's to keep. Without an output the record is read as far as its sound
// chunk's header and report tells what the output would hold. Report tells what the record held,
// as far as it was read.
std::int32_t convert_record(RecordContext& context, std::FILE* archive, SampleSink* output,
                            RecordReport& report);

// The whole part of an IEEE 754 extended value (10 bytes, big-endian), truncated toward zero and
// kept to its low 31 bits, with its sign.
std::int32_t extended_rate(std::span<const std::uint8_t, 10> field);

// The field that holds a whole number exactly (negative ones with the sign bit set), as the
// inverse of extended_rate: every rate a WAV header can say has one.
std::array<std::uint8_t, 10> extended_field(std::int64_t whole);

// Whether the field holds exactly the rate a WAV header says, a whole number from 1 to 2^32 - 1.
bool extended_is_exactly(std::span<const std::uint8_t, 10> field, std::uint32_t rate);

// The value of the field as text: "44100.5", "-22050", "infinity", "not a number".
using ExtendedText = char[48];
void describe_extended(std::span<const std::uint8_t, 10> field, ExtendedText& text);

// Reads the rate field of a "COMM" chunk; nothing when the archive ends inside it.
std::optional<std::array<std::uint8_t, 10>> read_rate_field(std::FILE* archive);
std::optional<std::int32_t> read_extended_rate(std::FILE* archive);

// Puts PCM samples as the archive holds them into WAV's order, in place.
void to_wav_order(std::span<std::uint8_t> samples, const PcmLayout& layout);

// A piece of a sound chunk: the bytes [from, to) of what its plan reads, a whole number of samples
// or blocks. Pieces of one chunk are written at once, each at its place in the output file.
struct SoundPiece {
  std::int64_t from;
  std::int64_t to;
};

// The piece'th of `pieces` pieces of about equal size.
SoundPiece sound_piece(const SoundPlan& plan, int piece, int pieces);

// Reads a piece from the archive, whose sound data starts at sound_at, and writes its samples at
// their place in the output file, whose first sample goes at samples_at, adding to done as it goes;
// it stops early once cancelled is set. Returns the bytes of samples written: fewer than the piece
// gives when the archive was shorter than planned, a write failed (then err holds the error number)
// or it was cancelled.
std::int64_t write_piece(const SoundPlan& plan, std::int64_t sound_at, const SoundPiece& piece,
                         std::FILE* archive, std::FILE* output, std::int64_t samples_at,
                         RecordBuffers& buffers, std::atomic<std::int64_t>& done,
                         const std::atomic<bool>& cancelled, int& err);

// Turns the plan's units of sound data, read from the archive a buffer at a time, into samples in
// WAV's order, and hands them to the output. Returns the number of bytes written.
std::int32_t write_chunk_samples(const SoundPlan& plan, std::FILE* archive, SampleSink& output,
                                 RecordBuffers& buffers);

}  // namespace druvisk
