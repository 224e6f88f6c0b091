// The command line and the record walk.
#pragma once

#include <cstdint>
#include <cstdio>

namespace druvisk {

// Where a skip stopped when a record before the first one wanted does not begin with "FORM".
struct SkipStop {
  int record = 0;
  std::int64_t offset = 0;
};

// The offset of record n, or -1 when one of the records before it does not begin with "FORM" or
// cannot be sought (stop then tells which). Prints a seek line for each record passed.
std::int64_t skip_records(std::FILE* archive, int n, SkipStop* stop = nullptr);

// Runs the tool on `druvisk [OPTION]... ARCHIVE PREFIX [#n:m]` and returns the exit status.
int run(int argc, char** argv);

}  // namespace druvisk
