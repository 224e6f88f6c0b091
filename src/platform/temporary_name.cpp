#include "platform/temporary_name.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "common/utf8.hpp"

namespace druvisk {

namespace {

// Lower case alone: Windows' names do not tell case apart.
constexpr char DRAWN_LETTERS[] = "0123456789abcdefghijklmnopqrstuvwxyz";
constexpr std::size_t DRAWN_CHOICES = sizeof DRAWN_LETTERS - 1;

// "~" and eight hex digits of the name's FNV-1a digest, after a name cut short.
constexpr std::size_t DIGEST_LENGTH = 9;

std::uint32_t fnv1a(std::string_view text) {
  std::uint32_t h = 2166136261u;
  for (const char c : text) h = (h ^ static_cast<unsigned char>(c)) * 16777619u;
  return h;
}

// The bytes of the name's longest beginning that ends at a character's end and takes at most
// `most` bytes; a byte that begins no valid sequence counts as a character of its own.
std::size_t whole_characters(std::string_view name, std::size_t most) {
  std::size_t at = 0;
  while (at < name.size()) {
    std::size_t step = utf8_sequence_length(name.data() + at);
    if (step == 0) step = 1;
    if (at + step > most) break;
    at += step;
  }
  return at;
}

void append(TemporaryStem& stem, std::string_view part) {
  std::memcpy(stem.text + stem.length, part.data(), part.size());
  stem.length += part.size();
}

}  // namespace

TemporaryStem temporary_stem(std::string_view output_name) {
  TemporaryStem stem{};
  constexpr std::size_t fixed = 1 + TEMPORARY_MARKER.size() + TEMPORARY_DRAWN;
  append(stem, ".");
  if (output_name.size() + fixed <= FOLDER_ENTRY_MAX) {
    append(stem, output_name);
  } else {
    // output_name is NUL-terminated where it comes from, so the last sequence can be measured.
    append(stem, output_name.substr(
                     0, whole_characters(output_name, FOLDER_ENTRY_MAX - fixed - DIGEST_LENGTH)));
    char digest[DIGEST_LENGTH + 1];
    std::snprintf(digest, sizeof digest, "~%08x", static_cast<unsigned>(fnv1a(output_name)));
    append(stem, std::string_view(digest, DIGEST_LENGTH));
  }
  append(stem, TEMPORARY_MARKER);
  stem.text[stem.length] = '\0';
  return stem;
}

void make_temporary_name(const TemporaryStem& stem, std::uint64_t seed, char* name) {
  std::memcpy(name, stem.text, stem.length);
  for (std::size_t i = 0; i < TEMPORARY_DRAWN; ++i) {
    name[stem.length + i] = DRAWN_LETTERS[(seed >> 40) % DRAWN_CHOICES];
    seed *= 0x9E3779B97F4A7C15u;
  }
  name[stem.length + TEMPORARY_DRAWN] = '\0';
}

bool is_temporary_of(std::string_view entry, const TemporaryStem& stem) {
  if (entry.size() != stem.length + TEMPORARY_DRAWN || !entry.starts_with(stem.view())) {
    return false;
  }
  return std::all_of(
      entry.begin() + static_cast<std::ptrdiff_t>(stem.length), entry.end(),
      [](char c) { return std::memchr(DRAWN_LETTERS, c, DRAWN_CHOICES) != nullptr; });
}

bool could_be_an_output_in_work(std::span<const std::uint8_t> first) {
  const auto begins = [&](const char* tag) {
    return first.size() >= 4 && std::memcmp(first.data(), tag, 4) == 0;
  };
  const bool zeros = std::all_of(first.begin(), first.end(), [](std::uint8_t b) { return b == 0; });
  return first.empty() || begins("RIFF") || begins("fLaC") || begins("FORM") || zeros;
}

}  // namespace druvisk
