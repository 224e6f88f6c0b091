#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>

#include "platform/file_patterns.hpp"

#include <algorithm>

namespace druvisk {

namespace {

std::wstring wide(const std::string& text) {
  const int n = MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n > 0 ? n : 1), L'\0');
  if (n > 0) MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, out.data(), n);
  out.resize(out.size() - 1);
  return out;
}

std::string narrow(const wchar_t* text) {
  const int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n > 0 ? n : 1), '\0');
  if (n > 0) WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), n, nullptr, nullptr);
  out.resize(out.size() - 1);
  return out;
}

// The names in folder (as the user wrote it, separator included, or empty for the current one)
// that match pattern, sorted. Every entry is listed and matched here: the system's own matching
// also tries each file's short 8.3 name, so `*.wav` would take `take.wavx` (TAKE~1.WAV).
std::vector<std::string> matches(const std::string& folder, std::string_view pattern) {
  std::vector<std::string> found;
  WIN32_FIND_DATAW entry;
  const HANDLE listing = FindFirstFileExW(wide(folder + "*").c_str(), FindExInfoBasic, &entry,
                                          FindExSearchNameMatch, nullptr, 0);
  if (listing == INVALID_HANDLE_VALUE) return found;
  do {
    const std::string name = narrow(entry.cFileName);
    if (name != "." && name != ".." && matches_file_pattern(name, pattern)) {
      found.push_back(folder + name);
    }
  } while (FindNextFileW(listing, &entry));
  FindClose(listing);
  std::sort(found.begin(), found.end());
  return found;
}

}  // namespace

std::vector<std::string> expand_file_patterns(std::span<char* const> arguments) {
  std::vector<std::string> out;
  for (const char* argument : arguments) {
    const std::string text(argument);
    const std::size_t cut = text.find_last_of("\\/:");
    const std::string folder = cut == std::string::npos ? "" : text.substr(0, cut + 1);
    const std::string_view last = std::string_view(text).substr(folder.size());
    std::vector<std::string> found;
    if (is_file_pattern(last) && !is_file_pattern(folder)) found = matches(folder, last);
    if (found.empty()) {
      out.push_back(text);
    } else {
      out.insert(out.end(), found.begin(), found.end());
    }
  }
  return out;
}

}  // namespace druvisk
