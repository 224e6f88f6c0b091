// The folder the run is in, kept to come back to after entering another: with -C and several
// archives, each archive is opened by its name from where the run began, and its outputs are
// written inside the folder of -C. The standard library says each system's names alike.
#pragma once

#include <filesystem>
#include <system_error>

namespace druvisk {

struct KeptFolder {
  std::filesystem::path path;
};

// Keeps the current folder in kept.
std::error_code keep_current_folder(KeptFolder& kept);

// Makes the kept folder the current one again.
std::error_code return_to_folder(const KeptFolder& kept);

}  // namespace druvisk
