#include "wav/sound_input.hpp"

#include <cstring>

namespace druvisk {

bool SoundInput::open(const char* name) {
  InputFile file;
  reader_ = &wav_;
  if (!open_input(name, file)) return wav_.refuse_unopened(name);
  // The first bytes choose the reader; a file that cannot be measured goes to the WAV reader,
  // which refuses it before reading a byte.
  std::uint8_t head[4] = {};
  if (file.length >= 4) {
    const bool read = std::fread(head, 1, sizeof head, file.stream.get()) == sizeof head &&
                      std::fseek(file.stream.get(), 0, SEEK_SET) == 0;
    if (!read) return wav_.refuse_unopened(name);
  }
  const bool flac = std::memcmp(head, "fLaC", 4) == 0 || std::memcmp(head, "ID3", 3) == 0;
  reader_ = flac ? static_cast<SoundReader*>(&flac_) : &wav_;
  return reader_->open(file, name);
}

}  // namespace druvisk
