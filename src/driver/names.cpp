/*
 * Builds output names, either from a prefix or from a template, and answers questions about paths
 * for the code that makes the outputs. A template is parsed once by read_name_template, which
 * checks it and records where its number stands; format_template_name then relies on that check
 * for each record's name. The folder functions all cut a name at its last separator through
 * folder_above. Names are written into fixed buffers, and no state is kept between calls.
 */
#include "driver/names.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/utf8.hpp"
#include "platform/platform.hpp"

namespace druvisk {

namespace {

// Appends the template's text from begin to end with "%%" as one "%" and "%a" as the archive's
// name.
bool append_text(char*& out, const char* end_of_name, const char* begin, const char* end,
                 std::string_view archive) {
  for (const char* c = begin; c < end; ++c) {
    // The increment steps past the "%", so for "%%" the second one is copied below. This relies on
    // read_name_template having refused a "%" at the end of the text.
    if (*c == '%' && *++c == 'a') {
      // The archive's name must leave one byte over, as the single-character check below does, so
      // that the caller's terminator fits.
      if (archive.size() >= static_cast<std::size_t>(end_of_name - out)) return false;
      out = std::copy(archive.begin(), archive.end(), out);
      continue;
    }
    if (out + 1 >= end_of_name) return false;
    *out++ = *c;
  }
  return true;
}

// ASCII letters only, whatever the locale; bytes of UTF-8 characters pass unchanged.
char lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

}  // namespace

// Four digits are a minimum: prefix "snd", index 7 and ".wav" give "snd0007.wav", while index
// 12345 takes five.
void format_prefix_name(OutputName& name, const char* prefix, int index, const char* extension) {
  const int cut = static_cast<int>(utf8_prefix_bytes(prefix, PREFIX_LENGTH));
  std::snprintf(name, sizeof name, "%.*s%04d%s", cut, prefix, index, extension);
}

// parsed keeps a pointer to text, which must outlive it. Its archive is reset here, so a caller
// sets that afterwards. problem is set only on failure.
bool read_name_template(const char* text, NameTemplate& parsed, const char*& problem) {
  parsed = NameTemplate{};
  parsed.text = text;
  int conversions = 0;
  for (const char* c = text; *c != '\0'; ++c) {
    if (*c != '%') continue;
    const char* start = c++;
    if (*c == '%') continue;
    if (*c == 'a') {
      parsed.names_archive = true;
      continue;
    }
    const bool zero = *c == '0';
    if (zero) ++c;
    int width = 0;
    if (*c >= '1' && *c <= '9') width = *c++ - '0';
    // A width is one digit, so "%12d" stops at the "2" and is refused, as is "%0d". A "%" ending
    // the text is refused here too, before the loop could step past the terminator.
    if (*c != 'd' || (zero && width == 0)) {
      problem = "a \"%\" that starts neither %d, %Nd, %0Nd (N from 1 to 9), %a nor %%";
      return false;
    }
    ++conversions;
    // In "a%03d.wav" the conversion runs from 1 to 5, the end being exclusive, with width 3.
    parsed.conversion_at = static_cast<std::size_t>(start - text);
    parsed.conversion_end = static_cast<std::size_t>(c + 1 - text);
    parsed.width = width;
    parsed.zero_padded = zero;
  }
  if (conversions != 1) {
    problem = conversions == 0
                  ? "no %d for the record's number, so every record would have one name"
                  : "more than one conversion; the record's number takes exactly one";
    return false;
  }
  return true;
}

// With "a%03d.wav", index 7 gives "a007.wav". When false is returned, name may hold an
// unterminated part.
bool format_template_name(OutputName& name, const NameTemplate& parsed, int index) {
  char* out = name;
  const char* end = name + sizeof name;
  const char* text = parsed.text;
  if (!append_text(out, end, text, text + parsed.conversion_at, parsed.archive)) return false;
  const auto room = static_cast<std::size_t>(end - out);
  const int n = std::snprintf(out, room, parsed.zero_padded ? "%0*d" : "%*d", parsed.width, index);
  // snprintf returns the length it wanted, so a result that fills the room means the number was
  // cut.
  if (n < 0 || static_cast<std::size_t>(n) >= room) return false;
  out += n;
  if (!append_text(out, end, text + parsed.conversion_end, text + std::strlen(text),
                   parsed.archive)) {
    return false;
  }
  *out = '\0';
  return true;
}

const char* archive_file_name(const char* path) {
  const char* name = path;
  for (const char* c = path; *c != '\0'; ++c) {
    if (is_folder_separator(*c)) name = c + 1;
  }
  return name;
}

// Only the last extension goes: "a.b.bin" gives "a.b", and ".bin" stays whole. The view points
// into path.
std::string_view archive_stem(const char* path) {
  const std::string_view file(archive_file_name(path));
  const std::size_t dot = file.rfind('.');
  return dot == std::string_view::npos || dot == 0 ? file : file.substr(0, dot);
}

// "out/a/x.wav" gives "out/a". Both "x.wav" and "/x.wav" give false and an empty folder.
bool folder_above(const char* name, OutputName& folder) {
  std::size_t end = 0;  // the bytes up to the last separator
  for (std::size_t i = 0; name[i] != '\0'; ++i) {
    if (is_folder_separator(name[i])) end = i;
  }
  std::snprintf(folder, sizeof folder, "%.*s", static_cast<int>(end), name);
  return end != 0;
}

Status make_folders_above(const char* name) {
  OutputName above;
  if (!folder_above(name, above)) return {};
  return make_directories(above);
}

bool folders_exist_above(const char* name) {
  OutputName above;
  return !folder_above(name, above) || identify_file(above).has_value();
}

// Looks up each part of the path under the deepest folder that exists. If only "out" exists,
// "out/new/x.wav" is asked as "out", "out/new" and "out/x.wav".
bool system_takes_name(const char* directory, const char* name) {
  char path[2 * NAME_MAX_BYTES];
  const bool inside = directory != nullptr && directory[0] != '\0';
  std::snprintf(path, sizeof path, "%s%s%s", inside ? directory : "", inside ? "/" : "", name);
  // The start of the path that leads to a folder that exists: at first the root, or nothing.
  std::size_t existing = 0;
  while (is_folder_separator(path[existing])) ++existing;
  bool all_exist = true;
  char probe[NAME_MAX_BYTES];
  for (std::size_t start = existing; path[start] != '\0';) {
    std::size_t end = start;
    while (path[end] != '\0' && !is_folder_separator(path[end])) ++end;
    const bool joined = existing > 0 && !is_folder_separator(path[existing - 1]);
    const int n = std::snprintf(probe, sizeof probe, "%.*s%s%.*s", static_cast<int>(existing), path,
                                joined ? "/" : "", static_cast<int>(end - start), path + start);
    // A probe longer than a path can be asks nothing of the name itself.
    if (n > 0 && static_cast<std::size_t>(n) < sizeof probe) {
      const Result<bool> taken = look_up_name(probe);
      if (!taken) return false;  // too long for its file system
      if (*taken) {
        // After a missing part, existing must stay put, even if a later part is found beside it,
        // or it would span the missing folder.
        if (all_exist) existing = end;
      } else {
        all_exist = false;
      }
    }
    start = end;
    while (is_folder_separator(path[start])) ++start;
  }
  return true;
}

bool has_extension(const char* name, const char* extension) {
  const std::size_t n = std::strlen(name);
  const std::size_t e = std::strlen(extension);
  // Keeps n - e below from wrapping round.
  if (n < e) return false;
  for (std::size_t i = 0; i < e; ++i) {
    if (lower(name[n - e + i]) != lower(extension[i])) return false;
  }
  return true;
}

}  // namespace druvisk
