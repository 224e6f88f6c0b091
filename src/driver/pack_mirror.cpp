#include "driver/pack_mirror.hpp"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>

#include "common/console.hpp"
#include "common/utf8.hpp"
#include "driver/names.hpp"
#include "output/output_format.hpp"
#include "record/cursor.hpp"

namespace druvisk {

namespace {

// The name the split gives a record with the template, inside -C's folder when one is given (as
// the split, which enters that folder, opens it). False when it is longer than a name can be.
bool mirror_name(const Options& options, const NameTemplate& parsed, int index, OutputName& path) {
  OutputName name;
  if (!format_template_name(name, parsed, index)) return false;
  const char* directory = options.directory;
  if (directory == nullptr || is_absolute_name(name)) {
    std::snprintf(path, sizeof path, "%s", name);
    return true;
  }
  const int n = std::snprintf(path, sizeof path, "%s/%s", directory, name);
  return n > 0 && static_cast<std::size_t>(n) < sizeof path;
}

// The names of the files found, or of none: the first and the last looked for.
void warn_of_none_found(const Options& options, const MirrorFiles& files) {
  if (files.names.empty()) {
    warn(
        "no record of %s lies in '%s', so no file is looked for: every record is copied as it "
        "stands",
        options.base, options.range);
    return;
  }
  const char* first = files.names.front();
  const char* last = files.names.back();
  const bool one = files.names.size() == 1;
  warn("no file of --name=%s is there (looked for %s%s%s): every record is copied as it stands",
       options.name_template, first, one ? "" : " to ", one ? "" : last);
}

}  // namespace

bool find_mirror_files(Options& options, const Archive& base, MirrorFiles& files) {
  NameTemplate parsed;
  const char* problem = nullptr;
  if (!read_name_template(options.name_template, parsed, problem)) {
    complain("--name=%s: %s", options.name_template, problem);
    return false;
  }
  // The split's range, every record of the base unless it says otherwise.
  Settings range;
  if (!read_range(options, range)) return false;
  ArchiveCursor cursor(base.length, range.first, range.count_given ? range.count : INT_MAX);
  std::FILE* stream = base.stream.get();
  int passed = 0;  // the records stepped over so far
  // A record that cannot be stepped over ends the names: the pack tells what is wrong with it.
  const auto step = [&] {
    if (cursor.pass_over(stream) <= 0) return false;
    ++passed;
    return true;
  };
  bool readable = true;
  while (readable && cursor.index() < range.first && !cursor.at_end()) readable = step();
  files.first = passed;
  std::vector<std::size_t> starts;
  OutputName path;
  while (readable && cursor.take_next()) {
    if (!mirror_name(options, parsed, cursor.index(), path)) {
      complain("--name=%s: the name for record %d is longer than a name can be",
               options.name_template, cursor.index());
      return false;
    }
    starts.push_back(files.text.size());
    files.text.append(path, std::strlen(path) + 1);
    files.found.push_back(name_taken(path) ? 1 : 0);
    // A record that cannot be stepped over keeps its name, for it is in the range.
    readable = step();
  }
  files.names.reserve(starts.size());
  for (const std::size_t start : starts) files.names.push_back(files.text.data() + start);
  if (files.names.empty()) files.first = 0;
  options.files = files.names.data();
  options.file_count = static_cast<int>(files.names.size());
  bool any = false;
  for (const char f : files.found) any = any || f != 0;
  if (!any) warn_of_none_found(options, files);
  return true;
}

bool mirror_file_found(const MirrorFiles& files, const Options& options, int k) {
  return options.name_template == nullptr || files.found[static_cast<std::size_t>(k)] != 0;
}

namespace {

// A name as the split gives a prefix's record: its folder and four characters (the stem), the
// record's number in four digits or more (no zero first when more), then ".wav" or ".flac".
struct SplitName {
  std::size_t stem = 0;  // the bytes of the folder and the prefix
  const char* extension = nullptr;
  long number = 0;
};

bool read_split_name(const char* name, SplitName& read) {
  std::size_t base = 0;
  for (std::size_t i = 0; name[i] != '\0'; ++i) {
    if (is_folder_separator(name[i])) base = i + 1;
  }
  read.stem = base + utf8_prefix_bytes(name + base, PREFIX_LENGTH);
  const char* digits = name + read.stem;
  std::size_t count = 0;
  read.number = 0;
  for (; digits[count] >= '0' && digits[count] <= '9'; ++count) {
    if (count == 9) return false;  // no record's number
    read.number = read.number * 10 + (digits[count] - '0');
  }
  if (count < 4 || (count > 4 && digits[0] == '0')) return false;
  read.extension = digits + count;
  // The extension of one of the split's formats, and nothing after it.
  for (const OutputFormat* format : output_formats()) {
    if (std::strlen(read.extension) == std::strlen(format->extension) &&
        has_extension(read.extension, format->extension)) {
      return true;
    }
  }
  return false;
}

// The template that gives the names of the stem: its "%" doubled, as --name reads it.
std::string template_of(const char* name, const SplitName& read) {
  std::string text;
  for (std::size_t i = 0; i < read.stem; ++i) {
    if (name[i] == '%') text += '%';
    text += name[i];
  }
  return text + "%04d" + read.extension;
}

}  // namespace

void warn_of_pairing(const Options& options, int first) {
  if (options.base == nullptr || options.name_template != nullptr || options.file_count == 0) {
    return;
  }
  SplitName head;
  if (!read_split_name(options.files[0], head)) return;
  int mismatch = -1;
  long mismatch_number = 0;  // the record its name is the split's for
  long lowest = head.number;
  long highest = head.number;
  for (int k = 0; k < options.file_count; ++k) {
    const char* name = options.files[k];
    SplitName read;
    if (!read_split_name(name, read) || read.stem != head.stem ||
        std::strncmp(name, options.files[0], head.stem) != 0 ||
        std::strcmp(read.extension, head.extension) != 0) {
      return;  // not the names of one prefix
    }
    if (mismatch < 0 && read.number != first + k) {
      mismatch = k;
      mismatch_number = read.number;
    }
    lowest = std::min(lowest, read.number);
    highest = std::max(highest, read.number);
  }
  if (mismatch < 0) return;
  char range[48] = "";
  if (lowest > 0) std::snprintf(range, sizeof range, " '#%ld:%ld'", lowest, highest - lowest + 1);
  warn(
      "%s takes the place of record %d, but its name is the split's for record %ld: the files "
      "take the records' places in the order given; to pair each file with the record of its "
      "number, give: druvisk --pack=%s --base=%s --name=%s%s",
      options.files[mismatch], first + mismatch, mismatch_number, options.pack, options.base,
      template_of(options.files[0], head).c_str(), range);
}

}  // namespace druvisk
