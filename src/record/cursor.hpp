// Where a walk over the archive stands, and the one step from a record to the next: records begin
// on the 2048-byte grid, each at the first multiple of it at or after the end of the one before,
// as far as the archive goes. The skip before the first record wanted, the split, the listing and
// -n all step with it, so that they agree on where every record begins.
#pragma once

#include <cstdint>
#include <cstdio>

#include "record/record.hpp"

namespace druvisk {

class ArchiveCursor {
 public:
  ArchiveCursor() = default;
  // At the archive's first record, numbered 0, or first where a range starts below 0; count: how
  // many records the walk may read from the first one it reads.
  ArchiveCursor(std::int64_t archive_length, int first, int count)
      : index_(first < 0 ? first : 0), end_(archive_length), left_(count) {}

  int index() const { return index_; }
  std::int64_t offset() const { return offset_; }
  // A negative form size can move the cursor below the archive's start: no record begins there.
  bool below_start() const { return offset_ < 0; }
  bool at_end() const { return offset_ >= end_; }
  // The walk ended on the count, not at the archive's end.
  bool count_used_up() const { return count_used_up_; }

  // Whether the walk reads a record at the cursor: the count leaves one, and the archive goes on
  // there. Each yes takes one from the count.
  bool take_next();

  // Positions the archive at the cursor's record: false when no record can begin there.
  bool go_to(std::FILE* archive) const;

  // Reads the record at the cursor as far as its sound chunk's data (see scan_record): its
  // length or a RecordFailure, the archive then at its sound data.
  std::int32_t scan(RecordContext& context, std::FILE* archive, RecordReport& report) const;

  // Passes over the record at the cursor by its length alone, reading only "FORM" and the form
  // size: its length, or RECORD_NOT_FORM with the cursor left where it was.
  std::int32_t pass_over(std::FILE* archive);

  // Steps past the record at the cursor, of the length given (above 0: a record of length 0 or
  // less would begin again where it began), to where the next one begins.
  void step_past(std::int32_t length);

 private:
  int index_ = 0;
  std::int64_t offset_ = 0;
  std::int64_t end_ = 0;
  int left_ = 0;
  bool count_used_up_ = false;
};

}  // namespace druvisk
