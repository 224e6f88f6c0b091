// The console of a run on Windows: the texts go out as UTF-8 bytes with LF line ends, as the
// names arrive and as on every other platform; the console's code page is put back at the end.
#pragma once

namespace druvisk {

void prepare_console();
void restore_console();

}  // namespace druvisk
