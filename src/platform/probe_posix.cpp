#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/platform.hpp"
#include "platform/probe.hpp"
#include "platform/system_calls.hpp"

namespace druvisk {

namespace {

// The folder a path lies in ("." for a bare name), without the separators that end it.
std::string folder_of(const std::string& path) {
  std::size_t end = path.size();
  while (end > 0 && !is_folder_separator(path[end - 1])) --end;  // the last part
  while (end > 1 && is_folder_separator(path[end - 1])) --end;   // the separators before it
  if (end == 0) return ".";
  return path.substr(0, end);
}

// Whether a file or folder can be made in the folder, and the folder entered: 0, or why not.
int can_make_in(const std::string& folder) {
  struct stat s {};
  if (::stat(folder.c_str(), &s) != 0) return errno;
  if (!S_ISDIR(s.st_mode)) return ENOTDIR;
  return ::faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) == 0 ? 0 : errno;
}

// Whether the folder at path could be made with those above it: asked of the deepest folder on
// the way that exists.
int can_make_folder(const std::string& path) {
  std::string at = path;
  for (;;) {
    const std::string above = folder_of(at);
    struct stat s {};
    if (::stat(above.c_str(), &s) == 0 || errno != ENOENT || above == at) return can_make_in(above);
    at = above;
  }
}

}  // namespace

int folder_entry_error(const char* path) {
  struct stat s {};
  if (::stat(path, &s) == 0) {
    if (!S_ISDIR(s.st_mode)) return ENOTDIR;
    return ::access(path, X_OK) == 0 ? 0 : errno;
  }
  return errno == ENOENT ? can_make_folder(path) : errno;
}

int output_error(const char* name, bool folders_made) {
  struct stat s {};
  if (::stat(name, &s) == 0) {
    // A folder of that name is no file to give the name to; a file the user may not write is
    // not replaced.
    if (S_ISDIR(s.st_mode)) return EISDIR;
    if (S_ISREG(s.st_mode) && ::faccessat(AT_FDCWD, name, W_OK, AT_EACCESS) != 0) return errno;
  }
  const std::string folder = folder_of(name);
  if (folders_made && ::stat(folder.c_str(), &s) != 0 && errno == ENOENT) {
    return can_make_folder(folder);
  }
  return can_make_in(folder);
}

}  // namespace druvisk
