// What making the outputs would meet, asked of the system without making anything: a listing
// writes nothing, yet fails where the split would fail before its first byte.
#pragma once

#include "common/result.hpp"

namespace druvisk {

// Whether the folder could be made (with the folders above it that are missing) and entered, as
// -C does, or what would stop it.
Status folder_could_be_entered(const char* path);

// Whether the output of that name could be made, as a record's temporary beside it, or what
// would stop it. With folders_made the missing folders above the name are
// made first.
Status output_could_be_made(const char* name, bool folders_made);

}  // namespace druvisk
