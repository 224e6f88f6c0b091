// What each system's twin gives in its own terms, a false or an outcome with errno telling why:
// platform.cpp turns each into the Status the rest of the tool sees. For the twins alone.
#pragma once

#include "platform/platform.hpp"

namespace druvisk {

enum class ArchiveOpen {
  OPENED,
  FAILED,       // errno tells why
  NOT_REGULAR,  // a folder or a device: no archive
};

ArchiveOpen open_archive_file(const char* path, Archive& archive);
bool make_directories_here(const char* path);
bool enter_directory_here(const char* path);
bool open_input_file(const char* name, InputFile& input);

// 0, or the error number that would stop it.
int folder_entry_error(const char* path);
int output_error(const char* name, bool folders_made);

}  // namespace druvisk
