// Several archives in one run: `--name=TEMPLATE ARCHIVE... [#n:m]` splits each in turn as a run of
// its own would, with %a in the template keeping their files apart. The steps of a split that it
// takes archive by archive are run.cpp's.
#pragma once

#include "driver/walk.hpp"

namespace druvisk {

// Progress lines on standard output, as without options; not with --quiet, nor for --list, nor
// when the samples go there.
bool shows_progress(const Options& options);

// What the options ask of the outputs, checked before anything is written: the template, FLAC,
// and for -c one record and a standard output that is no terminal.
bool check_outputs(Split& split, Settings& settings);

// Opens the split's archive and measures it; false, told on standard error, when it cannot be.
bool open_split_archive(Split& split);

// The walk of an opened archive, from its folder of outputs to the end of its listing: the status
// a run of it alone would end with.
int walk_archive(Split& split);

// Splits (or lists) every archive of the command line in turn, run's banner printed: 0 when each
// was walked, 1 when one failed or the command line cannot name their files apart.
int split_archives(Split& run, Settings& settings);

}  // namespace druvisk
