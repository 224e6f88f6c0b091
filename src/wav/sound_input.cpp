#include "wav/sound_input.hpp"

#include <algorithm>
#include <cctype>
#include <cstring>

namespace druvisk {

namespace {

// Whether the name ends in ".flac", in any case.
bool names_flac(const char* name) {
  const std::size_t length = std::strlen(name);
  if (length < 5) return false;
  const char* end = name + length - 5;
  for (const char* want = ".flac"; *want != '\0'; ++want, ++end) {
    if (std::tolower(static_cast<unsigned char>(*end)) != *want) return false;
  }
  return true;
}

}  // namespace

bool SoundInput::open(const char* name, std::optional<std::uint64_t> counted_before) {
  InputFile file;
  reader_ = &wav_;
  if (!open_input(name, file)) return wav_.refuse_unopened(name);
  // The first bytes choose the reader; a file that cannot be measured goes to the WAV reader,
  // which refuses it before reading a byte. One too short for either is told of as the kind its
  // bytes begin, or its name says.
  std::uint8_t head[4] = {};
  const auto have = static_cast<std::size_t>(std::clamp<std::int64_t>(file.length, 0, 4));
  if (have > 0) {
    const bool read = std::fread(head, 1, have, file.stream.get()) == have &&
                      std::fseek(file.stream.get(), 0, SEEK_SET) == 0;
    if (!read) return wav_.refuse_unopened(name);
  }
  const bool flac = have == 4
                        ? std::memcmp(head, "fLaC", 4) == 0 || std::memcmp(head, "ID3", 3) == 0
                        : (have > 0 && std::memcmp(head, "fLaC", have) == 0) ||
                              (file.length >= 0 && names_flac(name));
  if (flac && counted_before) flac_.take_count(*counted_before);
  reader_ = flac ? static_cast<SoundReader*>(&flac_) : &wav_;
  return reader_->open(file, name);
}

}  // namespace druvisk
