// libFuzzer target: the input is an archive, its first byte choosing the #n:m argument. The whole
// walk and conversion run on it, with outputs in a scratch folder.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "driver/run.hpp"
#include "record/record.hpp"

namespace {

bool enter_scratch_folder() {
  char folder[] = "/tmp/druvisk-fuzz-XXXXXX";
  if (mkdtemp(folder) == nullptr || chdir(folder) != 0) return false;
  // The progress texts would cost more than the conversion.
  return std::freopen("/dev/null", "w", stdout) != nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool ready = enter_scratch_folder();
  if (!ready || size == 0) return 0;

  std::FILE* archive = std::fopen("a.kwq", "wb");
  if (archive == nullptr) return 0;
  std::fwrite(data + 1, 1, size - 1, archive);
  std::fclose(archive);

  // Bit 7 asks for a range; bits 0-2 give the first record, bits 3-6 the count, both from -2 on.
  char range[16];
  std::snprintf(range, sizeof range, "#%d:%d", (data[0] & 0x07) - 2, (data[0] >> 3 & 0x0F) - 2);
  char program[] = "druvisk";
  char path[] = "a.kwq";
  char prefix[] = "out";
  char* argv[] = {program, path, prefix, range, nullptr};
  druvisk::sound_format = {};  // a new run of the tool
  druvisk::run((data[0] & 0x80) != 0 ? 4 : 3, argv);
  return 0;
}
