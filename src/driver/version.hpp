// What --version prints: the tool's version, then what this build and this processor have.
#pragma once

namespace druvisk {

// "druvisk VERSION", then whether the build writes FLAC and the ADPCM kernels this processor runs,
// widest first: the first decodes unless DRUVISK_KERNEL names another.
void print_version();

}  // namespace druvisk
