// The fuzz targets' scratch folder: made once in the temporary folder (TMPDIR) and removed with
// all it holds when the process ends, so that a run leaves nothing behind.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace fuzz_support {

inline char scratch[4096];

extern "C" inline void remove_scratch_folder() {
  std::error_code ignored;
  std::filesystem::remove_all(scratch, ignored);
}

// The folder's name, or nullptr when it cannot be made; stem begins the name.
inline const char* make_scratch_folder(const char* stem) {
  std::error_code error;
  const std::string pattern =
      (std::filesystem::temp_directory_path(error) / (std::string(stem) + "-XXXXXX")).string();
  if (error || pattern.size() >= sizeof scratch) return nullptr;
  std::snprintf(scratch, sizeof scratch, "%s", pattern.c_str());
  if (mkdtemp(scratch) == nullptr) return nullptr;
  std::atexit(remove_scratch_folder);
  return scratch;
}

}  // namespace fuzz_support
