// Several archives in one run: `--name=TEMPLATE ARCHIVE... [#n:m]` splits each in turn as a run of
// its own would, with %a in the template keeping their files apart. The steps of a split that it
// takes archive by archive are split_steps.hpp's.
#pragma once

#include "driver/split_steps.hpp"

namespace druvisk {

// Splits (or lists) every archive of the command line in turn, run's banner printed: 0 when each
// was walked, 1 when one failed or the command line cannot name their files apart.
int split_archives(Split& run, Settings& settings);

}  // namespace druvisk
