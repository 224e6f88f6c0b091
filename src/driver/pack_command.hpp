// --pack=NEW [--base=OLD] ['#n'] FILE...: the way back, an archive written from WAV and FLAC
// files, one line for each of its records in the split's style. NEW is written as every output
// is: complete or not at all, an older NEW kept as it was on a failure or an interrupt.
#pragma once

#include "driver/options.hpp"

namespace druvisk {

// The pack the options ask for, with `jobs` threads making ADPCM blocks: the run's status.
int pack_command(const Options& options, int jobs);

}  // namespace druvisk
