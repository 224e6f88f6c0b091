// The steps of a split that run.cpp takes for the archive of a run, and batch.cpp for each of
// several archives in turn.
#pragma once

#include "driver/walk.hpp"

namespace druvisk {

// What the options ask of the outputs, checked before anything is written: the template, FLAC,
// and for -c one record and a standard output that is no terminal.
bool check_outputs(Split& split, Settings& settings);

// Opens the split's archive and measures it; false, told on standard error, when it cannot be.
bool open_split_archive(Split& split);

// The walk of an opened archive, from its folder of outputs to the end of its listing: the status
// a run of it alone would end with.
int walk_archive(Split& split);

}  // namespace druvisk
