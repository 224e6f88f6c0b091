// Where a walk over the archive stands, and the one step from a record to the next: records begin
// on the 2048-byte grid, each at the first multiple of it at or after the end of the one before,
// as far as the archive goes. The skip before the first record wanted, the split, the listing,
// -n and the pack (its walk of the base, and where the records of the archive it writes begin)
// all step with it, so that they agree on where every record begins.
#pragma once

#include <climits>
#include <cstdint>
#include <cstdio>

#include "record/record.hpp"

namespace druvisk {

// Records start on multiples of the data size of a CD-ROM sector.
inline constexpr std::int64_t RECORD_ALIGNMENT = 2048;

// Where the record after one at offset with the given length begins: its end, rounded up to the
// record grid.
constexpr std::int64_t next_record_offset(std::int64_t offset, std::int32_t length) {
  return (offset + length + RECORD_ALIGNMENT - 1) & ~(RECORD_ALIGNMENT - 1);
}

// Where a record lies in the archive and how far the split reads it: what every walk of an
// archive goes by, from one record to the next.
struct RecordExtent {
  std::int64_t offset = 0;
  std::int64_t next = 0;  // where the walk looks for the next record: the form's end on the grid
  std::int64_t sound_at = 0;  // the sound chunk's data
  std::int64_t read_end = 0;  // the end of the sound data the split reads
  // The archive's length from which the split would read more of the sound (the archive's end
  // cut it short), or -1.
  std::int64_t reads_more_at = -1;
};

class ArchiveCursor {
 public:
  ArchiveCursor() = default;
  // At the archive's first record, numbered 0, or first where a range starts below 0; count: how
  // many records the walk may read from the first one it reads.
  ArchiveCursor(std::int64_t archive_length, int first, int count)
      : index_(first < 0 ? first : 0), end_(archive_length), left_(count) {}
  // Over every record of the archive, from its first.
  explicit ArchiveCursor(std::int64_t archive_length) : ArchiveCursor(archive_length, 0, INT_MAX) {}

  int index() const { return index_; }
  std::int64_t offset() const { return offset_; }
  // A negative form size can move the cursor below the archive's start: no record begins there.
  bool below_start() const { return offset_ < 0; }
  bool at_end() const { return offset_ >= end_; }
  // The walk ended on the count, not at the archive's end.
  bool count_used_up() const { return count_used_up_; }
  // Past the last record: its form runs on past the grid after the archive's end, so the walk
  // would look for the next record further on than where one after the archive would begin.
  bool looks_past_end() const { return offset_ > record_start_after(end_); }

  // Whether the walk reads a record at the cursor: the count leaves one, and the archive goes on
  // there. Each yes takes one from the count.
  bool take_next();

  // Positions the archive at the cursor's record: false when no record can begin there.
  bool go_to(std::FILE* archive) const;

  // Reads the record at the cursor as far as its sound chunk's data (see scan_record): its
  // length or a RecordFailure, the archive then at its sound data. Where the record was planned,
  // extent() tells where it lies.
  std::int32_t scan(RecordContext& context, std::FILE* archive, RecordReport& report);
  const RecordExtent& extent() const { return extent_; }

  // Passes over the record at the cursor by its length alone, reading only "FORM" and the form
  // size: its length, or RECORD_NOT_FORM with the cursor left where it was.
  std::int32_t pass_over(std::FILE* archive);

  // Steps past the record at the cursor, of the length given (above 0: a record of length 0 or
  // less would begin again where it began), to where the next one begins.
  void step_past(std::int32_t length);

  // Where a record written after the first `end` bytes of an archive begins: the grid's next
  // point; and the filler that comes before it.
  static std::int64_t record_start_after(std::int64_t end) { return next_record_offset(end, 0); }
  static std::int64_t filler_after(std::int64_t end) { return record_start_after(end) - end; }

 private:
  int index_ = 0;
  std::int64_t offset_ = 0;
  std::int64_t end_ = 0;
  int left_ = 0;
  bool count_used_up_ = false;
  RecordExtent extent_;
};

}  // namespace druvisk
