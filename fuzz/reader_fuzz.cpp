// libFuzzer target for the readers of sound files: the input's first byte chooses how many frames
// each pull asks for, the rest is the file, read to its end as WAV or FLAC. A reader must refuse
// what it cannot read with a text, never give more frames than asked or than it said, and give
// every frame it said unless it refuses.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "scratch_folder.hpp"
#include "wav/sound_input.hpp"

namespace {

// The file, in the scratch folder.
std::string file;

bool make_scratch() {
  const char* folder = fuzz_support::make_scratch_folder("druvisk-reader-fuzz");
  if (folder == nullptr) return false;
  file = std::string(folder) + "/in";
  return true;
}

void check(bool holds) {
  if (!holds) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool ready = make_scratch();
  static druvisk::SoundInput input;
  static std::vector<std::uint8_t> block;
  if (!ready || size == 0) return 0;
  std::FILE* out = std::fopen(file.c_str(), "wb");
  if (out == nullptr) return 0;
  std::fwrite(data + 1, 1, size - 1, out);
  std::fclose(out);

  if (!input.open(file.c_str())) {
    check(input.failed() && !input.refusal().text.empty());
    return 0;
  }
  const druvisk::InputFormat format = input.format();
  const std::size_t frame = format.frame_bytes();
  check(frame > 0 && format.width >= 1 && format.width <= 4 &&
        input.frames_left() == format.frames);
  const std::size_t room = std::size_t{data[0]} + 1;
  block.resize(room * frame);
  std::uint64_t read = 0;
  while (input.frames_left() > 0) {
    const std::size_t n = input.read_frames(block);
    check(n <= room);
    read += n;
    if (n < room && input.frames_left() > 0) check(input.failed());
    if (n == 0) break;
  }
  check(read <= format.frames);
  check(input.failed() ? !input.refusal().text.empty() : read == format.frames);
  return 0;
}
