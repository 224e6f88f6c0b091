// What the entry point on Windows sets up around the run: the console, whose texts go out as
// UTF-8 bytes with LF line ends, as the names arrive and as on every other platform (its code page
// is put back at the end), and the x87 unit's precision, which the ADPCM arithmetic relies on.
#pragma once

namespace druvisk {

void prepare_console();
void restore_console();

// The x87 ADPCM arithmetic needs 64-bit significands. Windows starts a process with 53; the
// start-up code of MinGW-w64 sets 64, and this makes sure of it whatever ran before. Nothing
// happens on a processor without x87.
void set_x87_precision_to_64_bits();

}  // namespace druvisk
