// The command line and the record walk.
#pragma once

#include <cstdint>
#include <cstdio>

namespace druvisk {

inline constexpr std::int64_t RECORD_ALIGNMENT = 2048;  // the data size of a CD-ROM sector
inline constexpr int DEFAULT_RECORD_COUNT = 10000;

// Where the record after one at offset with the given length begins: its end, rounded up to the
// record grid.
constexpr std::int64_t next_record_offset(std::int64_t offset, std::int32_t length) {
  return (offset + length + RECORD_ALIGNMENT - 1) & ~(RECORD_ALIGNMENT - 1);
}

// The offset of record n, or -1 when one of the records before it does not begin with "FORM" or
// cannot be sought. Prints a seek line for each record passed.
std::int64_t skip_records(std::FILE* archive, int n);

// Runs the tool on `druvisk ARCHIVE PREFIX [#n:m]` and returns the exit status.
int run(int argc, char** argv);

}  // namespace druvisk
