// The platform's steps as the rest of the tool sees them: each twin's outcome, with errno read
// here, in one place, into a Status.
#include <cerrno>

#include "platform/probe.hpp"
#include "platform/system_calls.hpp"

namespace druvisk {

namespace {

Status by_errno(bool done) {
  if (done) return {};
  return Failure::system(errno != 0 ? errno : EIO);
}

Status by_error(int err) {
  if (err == 0) return {};
  return Failure::system(err);
}

}  // namespace

Status open_archive(const char* path, Archive& archive) {
  switch (open_archive_file(path, archive)) {
    case ArchiveOpen::OPENED:
      return {};
    case ArchiveOpen::NOT_REGULAR:
      return Failure::because(NOT_AN_ARCHIVE_TEXT);
    case ArchiveOpen::FAILED:
      break;
  }
  return by_errno(false);
}

Result<bool> look_up_name(const char* name) {
  errno = 0;
  if (name_taken(name)) return true;
  if (errno == ENAMETOOLONG) return Failure::system(ENAMETOOLONG);
  return false;
}

Status make_directories(const char* path) {
  return by_errno(make_directories_here(path));
}

Status enter_directory(const char* path) {
  return by_errno(enter_directory_here(path));
}

Status open_input(const char* name, InputFile& input) {
  return by_errno(open_input_file(name, input));
}

Status folder_could_be_entered(const char* path) {
  return by_error(folder_entry_error(path));
}

Status output_could_be_made(const char* name, bool folders_made) {
  return by_error(output_error(name, folders_made));
}

}  // namespace druvisk
