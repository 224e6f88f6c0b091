// Decimal numbers of the command line, read as the C library's strtoll reads them (blanks, a sign,
// digits) but told as a value: no errno to clear before and read after.
#pragma once

namespace druvisk {

struct WholeNumber {
  long long value = 0;  // beyond long long: its nearest end
  const char* end;      // past the digits; at the text itself when there are none
  bool out_of_range = false;
};

WholeNumber read_whole_number(const char* text);

}  // namespace druvisk
