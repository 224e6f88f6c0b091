// The walk on several threads (-j N). This thread reads the records ahead, in order, as far as
// their samples, and keeps what a one-thread walk would print for each in a transcript; the
// others write the samples, each record into its own temporary and a long record in pieces, each
// at its place. The records are then finished here in order: the transcript shown, "ok!" and the
// warnings, the output given its name. At the first record that fails, the run ends as on one
// thread: the outputs before it complete, its own and every later temporary removed.
#pragma once

#include "driver/walk.hpp"

namespace druvisk {

// The most threads a run takes, and the most it takes unless told.
inline constexpr int MOST_JOBS = 64;
inline constexpr int DEFAULT_MOST_JOBS = 8;

// Opens the archive again for each writing thread, before the walk enters the outputs' folder;
// none when one of them is not the very file the walk reads.
void open_readers(Walk& walk, int jobs);

// The records from the walk's offset on, as the walk on one thread goes through them, with jobs
// threads writing. count is the count of records left, and is left, with the walk's index and
// offset, where the walk on one thread leaves them. Returns the run's status.
int convert_on_jobs(Walk& walk, int& count, int jobs);

}  // namespace druvisk
