// The command line and the record walk.
#pragma once

namespace druvisk {

// Runs the tool on `druvisk [OPTION]... ARCHIVE PREFIX [#n:m]` and returns the exit status. Each
// call is a run of its own: nothing of one is left for the next.
int run(int argc, char** argv);

}  // namespace druvisk
