// libFuzzer target: the input is an archive, its first byte choosing the #n:m argument. The whole
// walk and conversion run on it, with outputs in a scratch folder.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "driver/run.hpp"
#include "scratch_folder.hpp"

namespace {

// The tool writes its outputs into the current folder; the fuzzer keeps its corpus by paths that
// may be relative to the folder it started in. Each run goes into the scratch folder and back.
struct Folders {
  int start = -1;
  int scratch = -1;
};

Folders make_folders() {
  Folders f;
  const char* folder = fuzz_support::make_scratch_folder("druvisk-fuzz");
  if (folder == nullptr) return f;
  f.start = open(".", O_RDONLY | O_DIRECTORY);
  f.scratch = open(folder, O_RDONLY | O_DIRECTORY);
  // The progress texts would cost more than the conversion.
  if (std::freopen("/dev/null", "w", stdout) == nullptr) f.scratch = -1;
  return f;
}

// Writes the archive and runs the tool on it, in the current folder.
void run_tool(const std::uint8_t* data, std::size_t size) {
  std::FILE* archive = std::fopen("a.kwq", "wb");
  if (archive == nullptr) return;
  std::fwrite(data + 1, 1, size - 1, archive);
  std::fclose(archive);

  // Bit 7 asks for a range; bits 0-2 give the first record, bits 3-6 the count, both from -2 on.
  char range[16];
  std::snprintf(range, sizeof range, "#%d:%d", (data[0] & 0x07) - 2, (data[0] >> 3 & 0x0F) - 2);
  char program[] = "druvisk";
  char path[] = "a.kwq";
  char prefix[] = "out";
  char* argv[] = {program, path, prefix, range, nullptr};
  druvisk::run((data[0] & 0x80) != 0 ? 4 : 3, argv);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const Folders folders = make_folders();
  if (folders.start < 0 || folders.scratch < 0 || size == 0) return 0;
  if (fchdir(folders.scratch) != 0) std::abort();
  run_tool(data, size);
  if (fchdir(folders.start) != 0) std::abort();
  return 0;
}
