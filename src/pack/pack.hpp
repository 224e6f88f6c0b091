// The way back: an archive written from sound files, one record a file. Without a base each file
// becomes a new record; with a base (the archive the files came out of) file k takes the place of
// the base's record first + k, every other record is copied as it stands, and a record whose file
// is exactly what its split gives is copied unchanged too.
//
// The driver opens the files and NEW, and calls the steps in order: begin_pack once, then
// copy_base_record for each record before the first replaced one, pack_file for each file,
// copy_base_record while base_records_left, and end_pack. Each step tells what it wrote, for the
// record's line. Nothing is printed here; NEW is written sequentially, through its stream. With
// threads, the driver may have files compared with the records they replace ahead of their turns
// (compare_ahead, pack_ahead.hpp): pack_file then copies a record found unchanged unread.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <span>
#include <vector>

#include "adpcm/adpcm_encoder.hpp"
#include "common/sample_sink.hpp"
#include "record/cursor.hpp"
#include "record/record.hpp"
#include "wav/sound_input.hpp"

namespace druvisk {

class ParallelItems;

// The samples of one file, in WAV's byte order (little-endian, 8-bit unsigned), as its reader
// gives them.
class PackSource {
 public:
  virtual ~PackSource() = default;
  virtual SampleFormat format() const = 0;
  virtual std::int64_t frames() const = 0;
  // The next samples into the buffer, which holds whole frames: as many bytes as it holds, fewer
  // only at the end of the samples or when the file cannot be read further. Each file is read
  // once, from its first sample to its last.
  virtual std::size_t read(std::span<std::uint8_t> into) = 0;
};

// A file's samples held in memory.
class MemorySource final : public PackSource {
 public:
  MemorySource(SampleFormat format, std::span<const std::uint8_t> samples);
  SampleFormat format() const override { return format_; }
  std::int64_t frames() const override { return frames_; }
  std::size_t read(std::span<std::uint8_t> into) override;

 private:
  SampleFormat format_;
  std::span<const std::uint8_t> samples_;
  std::int64_t frames_;
  std::size_t at_ = 0;
};

// What a file is, as begin_pack checks it before anything is written.
struct PackInput {
  SampleFormat format;
  std::int64_t frames;
  bool none = false;  // no file for the record: it is copied as it stands, nothing to check
};

// A file read by its name through the tool's readers (WAV or FLAC). The input is the run's, serving
// every file in turn.
class InputSource final : public PackSource {
 public:
  // checked: what the check before the pack found the file to be, where it did.
  InputSource(SoundInput& input, const char* name, const PackInput* checked = nullptr)
      : input_(input), name_(name), checked_(checked) {}
  // Opens the file and reads what its samples are; false when it cannot be read, and the input's
  // refusal() says why. Its frames, where the check counted them, are not counted again.
  bool open();
  SampleFormat format() const override;
  std::int64_t frames() const override;
  std::size_t read(std::span<std::uint8_t> into) override;

 private:
  SoundInput& input_;
  const char* name_;
  const PackInput* checked_;
};

enum class PackFailure {
  NONE,
  BASE_UNREADABLE,     // the split fails on a record of the base: record and code say which, how
  START_PAST_BASE,     // the first record to replace lies past the base's records
  FORMAT_UNSUPPORTED,  // not PCM of 8, 16, 24 or 32 bits, 1 to 65535 channels, a frame in 64 KiB
  NOT_16_BIT_MONO,     // an ADPCM record (or a new one with adpcm) wants 16-bit mono samples
  TOO_LONG,            // the record would be longer than a form size can say
  FILE_ENDED,          // the file gave fewer samples than it said
  BASE_ENDED,          // the base gave fewer bytes than its walk found in it
  BASE_CUT_SHORT,      // the base ends inside the form of its last record, kept: none can follow
  SOUND_CUT_SHORT,     // the base ends inside a kept record's sound: NEW may not run on past it
  SOUND_READS_ON,      // a kept record's sound reads on into the next, which only its own can be
  WRITE_FAILED,        // writing NEW failed; errno said why when the step ended
};

// The failure in words, for a line the driver completes with the file's or the base's name (and,
// for a format, how to convert the file; for a record that reads on, which record and why). Empty
// for the base's unreadable record and a failed write, which the driver tells as the split and the
// system do.
const char* pack_failure_text(PackFailure failure);

// The format the split's WAV header says for a sound chunk of that codec in that format.
SampleFormat split_format(const SoundFormat& format, const SoundCodec& codec);

// How a record of NEW was made.
enum class PackMade {
  COPIED,      // the base's record as it stands, with its filler
  COMM_ADDED,  // the base's record, with a "COMM" chunk in front so that it keeps its format
  NEW_RECORD,  // a record of its own for the file
  NEW_SOUND,   // the base's record with the file's samples as its sound and its COMM updated
};

// One block of ADPCM to make from 4032 samples. The samples stay until the task is done.
struct AdpcmBlockTask {
  const std::int16_t* samples;
  std::uint8_t* block;
  AdpcmBlockMade made;
};

struct PackSettings {
  bool adpcm = false;  // new records get "APCM" sound; else "SSND"
  int quality = DEFAULT_ADPCM_QUALITY;
  int first = 0;  // with a base: the record that the first file replaces
  // The blocks of a batch are made, and the base's decoded, on these threads at once (each block
  // stands alone); none: in turn.
  ParallelItems* threads = nullptr;
};

// What a step did.
struct PackStep {
  PackFailure failure = PackFailure::NONE;
  int record = 0;           // its number, in the base and in NEW alike
  std::int64_t offset = 0;  // where it begins in NEW (BASE_UNREADABLE: in the base)
  std::int32_t code = 0;    // BASE_UNREADABLE: the split's failure code for that record
  // BASE_CUT_SHORT, SOUND_CUT_SHORT, SOUND_READS_ON: the record whose split reads on.
  int reader = -1;
  // The file is the record's own samples in the format that a split with a range gives a record
  // without a "COMM" chunk of its own (it reads no "COMM" chunk of the records it skips): the
  // record is copied as it stands, its split's format being split_format.
  bool range_split = false;
  SampleFormat split_format{};
  PackMade made = PackMade::COPIED;
  const SoundCodec* codec = &PCM_CODEC;
  std::int32_t rate = 0;     // the rate the split of NEW tells for it
  int blocks_copied = 0;     // ADPCM blocks whose samples stayed as they were
  int blocks_recovered = 0;  // made anew by exact recovery
  int blocks_encoded = 0;    // encoded afresh
};

// A record that a file replaces, as the walk before the pack found it: for the comparison of the
// file with the record's split ahead of NEW's writing, on the run's threads.
struct AheadRecord {
  bool planned = false;  // a file replaces the record
  bool same = false;     // compared ahead: its samples are exactly the split's of the record
  std::int64_t sound_at = 0;
  SoundFormat format{};
  SoundPlan plan{};
};

// Whether the split of a sound chunk in that format by that plan tells its samples as the file
// does, as many of them: before a byte is read, whether the file may be that split.
bool told_as_split(const SoundFormat& format, const SoundPlan& plan, const PackInput& file);

// ADPCM blocks read, compared and made at a time.
inline constexpr int PACK_BATCH_BLOCKS = 256;

// The run's state: where NEW and the base stand, and the buffers, set up once.
struct Packer {
  explicit Packer(const PackSettings& given);

  PackSettings settings;
  std::FILE* out = nullptr;
  std::int64_t written = 0;  // NEW's length so far
  std::FILE* base = nullptr;
  RecordContext base_records;   // the split's view of the base, record after record
  ArchiveCursor base_cursor;    // where its walk stands
  const SoundCodec* new_codec;  // of the records made anew: "APCM" with adpcm, else "SSND"
  SoundFormat new_format{};     // the format in force at this point of NEW, as its split reads it
  std::int64_t next_at = 0;     // where the split of NEW looks for the next record
  // What the split of a record already in NEW reads beyond that record, which NEW must give it as
  // the base did: the base's bytes up to held_to (moved by held_shift), the record after it
  // copied as it stands; and no byte at or past ends_before, where the split would read more of a
  // sound that the base's end cut short.
  std::int64_t held_to = 0;
  std::int64_t held_shift = 0;
  int held_by = -1;
  std::int64_t ends_before = INT64_MAX;
  int cut_reader = -1;
  bool filler_at_end = false;  // the last record was written anew: NEW ends with its filler
  int record = 0;              // the next record's number
  // By file, with threads: the records the files replace, set by begin_pack, and what the
  // comparisons ahead found of them.
  std::vector<AheadRecord> ahead;

  // The file's samples, a fill at a time, always read into from its start: a piece that differed
  // from its record's split stays there until the file is read again.
  std::span<std::uint8_t> file_bytes;
  // Where a piece of a file that differed from its record's split after a fill that did not is
  // kept while the file is given again from its start: for the comparison with the record's
  // split, and with a range's.
  std::span<std::uint8_t> held_bytes[2];
  std::span<std::uint8_t> base_bytes;  // the base's, as the split gives them, or its bytes
  std::span<std::uint8_t> base_blocks;
  std::span<std::uint8_t> new_blocks;
  std::span<std::int16_t> block_samples;

 private:
  std::unique_ptr<std::uint8_t[]> storage_;
};

// Starts NEW in out (null for a listing: the bytes are only counted). With a base (null for none;
// its length measured once), walks it to its end as the split would and checks every file against
// the record it makes: a failure here has written nothing. The first failure found is returned
// (with file its index, else -1).
PackStep begin_pack(Packer& packer, std::FILE* out, std::FILE* base, std::int64_t base_length,
                    std::span<const PackInput> files, int& file);

// Where NEW's next record begins: on the grid after what NEW holds so far.
std::int64_t next_record_at(const Packer& packer);

// Whether the base has a record at the point NEW has come to.
bool base_records_left(const Packer& packer);

// Copies the base's next record into NEW as it stands (or with a "COMM" chunk, where a record
// before it took another format).
PackStep copy_base_record(Packer& packer);

// The next record from the file: in place of the base's next record, or a new one past its end.
PackStep pack_file(Packer& packer, PackSource& file);

// After the last step: the last record's filler, and NEW handed to its stream. WRITE_FAILED when a
// write failed.
PackFailure end_pack(Packer& packer);

}  // namespace druvisk
