// The names of the outputs: the prefix's first four characters and the record's number, or the
// user's own template with one conversion for the number.
#pragma once

#include <cstddef>
#include <string_view>

#include "common/result.hpp"

namespace druvisk {

// A name is at most a path's length.
inline constexpr std::size_t NAME_MAX_BYTES = 4096;
using OutputName = char[NAME_MAX_BYTES];

// Only this many characters of the prefix start the output names.
inline constexpr std::size_t PREFIX_LENGTH = 4;

// The prefix's first four characters (not bytes: a UTF-8 name keeps its characters whole), the
// record's number in at least four digits, and the extension (".wav").
void format_prefix_name(OutputName& name, const char* prefix, int index, const char* extension);

// --name=TEMPLATE: the text around its one conversion, %d, %Nd or %0Nd (N from 1 to 9); %% stands
// for a percent sign, and each %a for the archive's name (archive_stem), so that the files of
// several archives split in one run keep apart. The template is read here and never handed to
// printf as a format.
struct NameTemplate {
  const char* text = nullptr;
  std::size_t conversion_at = 0;  // where the conversion starts in text
  std::size_t conversion_end = 0;
  int width = 0;
  bool zero_padded = false;
  bool names_archive = false;  // the text holds %a
  std::string_view archive;    // what %a stands for: set for each archive the run splits
};

// Reads a template. False when a "%" starts anything but the conversions above, or when there is
// not exactly one conversion; problem then says what is wrong, in words for the user.
bool read_name_template(const char* text, NameTemplate& parsed, const char*& problem);

// The template's name for a record. False when it does not fit a name.
bool format_template_name(OutputName& name, const NameTemplate& parsed, int index);

// The archive's file name, without the folders before it.
const char* archive_file_name(const char* path);

// What %a stands for: the archive's file name without its folders and without its last extension
// ("discs/a.kwq" gives "a"; a name that begins with its only dot keeps it: ".kwq").
std::string_view archive_stem(const char* path);

// The folder a name lies in, as the name gives it: false when it gives none.
bool folder_above(const char* name, OutputName& folder);

// Makes the folders above a name that are missing (none when the name has no folder in it).
Status make_folders_above(const char* name);

// Whether the folder above a name exists (or the name gives none).
bool folders_exist_above(const char* name);

// Whether the system takes the name, inside the directory when one is given (else the current
// folder): false when a folder or file name in it is longer than its file system holds. Each
// name is asked of the deepest folder on the way that exists, where the folders after it would be
// made. Nothing is made.
bool system_takes_name(const char* directory, const char* name);

// Whether a name ends in the extension, letters compared without case (".FLAC" is ".flac").
bool has_extension(const char* name, const char* extension);

}  // namespace druvisk
