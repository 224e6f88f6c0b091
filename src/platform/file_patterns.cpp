#include "platform/file_patterns.hpp"

#include "common/utf8.hpp"

namespace druvisk {

namespace {

// The bytes of the character at text: its UTF-8 sequence, or a byte that begins none.
std::size_t character_bytes(std::string_view text) {
  const std::string terminated(text.substr(0, 4));
  const std::size_t length = utf8_sequence_length(terminated.c_str());
  return length == 0 ? 1 : length;
}

}  // namespace

bool is_file_pattern(std::string_view argument) {
  return argument.find_first_of("*?") != std::string_view::npos;
}

bool matches_file_pattern(std::string_view name, std::string_view pattern) {
  if (!name.empty() && name.front() == '.' && (pattern.empty() || pattern.front() != '.')) {
    return false;
  }
  // The usual walk with one point to go back to: the last `*` seen, and where in the name its run
  // ended so far. A later `*` makes the earlier one's run final, so no more is needed.
  std::size_t n = 0, p = 0;
  std::size_t star = std::string_view::npos, star_name = 0;
  while (n < name.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = ++p;
      star_name = n;
    } else if (p < pattern.size() && pattern[p] == '?') {
      ++p;
      n += character_bytes(name.substr(n));
    } else if (p < pattern.size() && pattern[p] == name[n]) {
      ++p;
      ++n;
    } else if (star != std::string_view::npos) {
      p = star;
      star_name += character_bytes(name.substr(star_name));
      n = star_name;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

}  // namespace druvisk
