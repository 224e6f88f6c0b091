// What a record's output says that the user would not guess: one warning line each, on standard
// error, for a split and a listing alike.
#pragma once

#include "record/record.hpp"

namespace druvisk {

// The warnings for record number index, after it has been converted or listed; output_kind is
// what the texts call its output ("WAV" or "FLAC").
void warn_of(int index, const RecordReport& report, const char* output_kind);

// A range that starts at or past the archive's last record: the archive holds only `records`.
void warn_past_the_end(int first, int records);

}  // namespace druvisk
