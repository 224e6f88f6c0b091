// Windows keeps no mode bits on folders: a folder that exists is taken to be writable, and a file
// of the output's name is asked only whether it is a folder or read-only, as opening it would.
#include <cerrno>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/platform.hpp"
#include "platform/probe.hpp"
#include "platform/system_calls.hpp"

namespace druvisk {

namespace {

namespace fs = std::filesystem;

fs::path path_of(const char* name) {
  return fs::path(std::u8string_view(reinterpret_cast<const char8_t*>(name)));
}

// Whether the folder, or the deepest folder above it that exists, takes a new file or folder.
int can_make_at(fs::path folder, bool folders_made) {
  for (;;) {
    std::error_code error;
    const fs::file_status status = fs::status(folder.empty() ? fs::path(".") : folder, error);
    if (fs::exists(status)) return fs::is_directory(status) ? 0 : ENOTDIR;
    if (!folders_made || !folder.has_relative_path()) return ENOENT;
    folder = folder.parent_path();
  }
}

}  // namespace

int folder_entry_error(const char* path) {
  return can_make_at(path_of(path), true);
}

int output_error(const char* name, bool folders_made) {
  const fs::path path = path_of(name);
  std::error_code error;
  const fs::file_status status = fs::status(path, error);
  if (fs::is_directory(status)) return EISDIR;
  if (fs::exists(status) && (status.permissions() & fs::perms::owner_write) == fs::perms::none) {
    return EACCES;
  }
  return can_make_at(path.parent_path(), folders_made);
}

}  // namespace druvisk
