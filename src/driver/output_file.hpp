// A record's WAV file is written under a temporary name beside its final name and renamed over it
// only when complete, so an output name never holds a broken file and an older file of that name
// stays as it was until the new one is whole.
#pragma once

#include <cstdio>
#include <memory>

namespace druvisk {

struct CloseFile {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using FilePtr = std::unique_ptr<std::FILE, CloseFile>;

struct PendingOutput {
  FilePtr stream;
  const char* final_name = nullptr;
};

// Removes the temporary file of an interrupted record when SIGINT, SIGTERM or SIGHUP arrives, and
// ends the run with status 128 + the signal's number.
void install_interrupt_handlers();

// Creates the temporary file for final_name. On failure errno tells why.
bool open_pending_output(PendingOutput& pending, const char* final_name);

// Closes the temporary file and renames it over the final name, unless a write, the flush or the
// close failed; on failure the temporary is removed and errno tells why.
bool commit_pending_output(PendingOutput& pending);

// Closes and removes the temporary file.
void discard_pending_output(PendingOutput& pending);

}  // namespace druvisk
