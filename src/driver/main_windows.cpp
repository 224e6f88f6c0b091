// The entry point on Windows: the arguments arrive as UTF-16 and go on as UTF-8, the tool's own
// text for names.
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>

#include <cwchar>

#include "driver/run.hpp"
#include "platform/platform.hpp"
#include "platform/windows_entry.hpp"

namespace {

// A command line holds at most 32767 UTF-16 units, each at most three bytes of UTF-8, and at most
// one argument for every two units.
constexpr int COMMAND_LINE_MAX = 32768;
char argument_text[3 * COMMAND_LINE_MAX + COMMAND_LINE_MAX];
char* arguments[COMMAND_LINE_MAX / 2 + 2];

}  // namespace

int wmain(int argc, wchar_t** argv) {
  druvisk::open_missing_standard_streams();
  druvisk::set_x87_precision_to_64_bits();
  int used = 0;
  int count = 0;
  for (; count < argc && count < COMMAND_LINE_MAX / 2; ++count) {
    char* text = argument_text + used;
    const int room = static_cast<int>(sizeof argument_text) - used;
    const int n = WideCharToMultiByte(CP_UTF8, 0, argv[count], -1, text, room, nullptr, nullptr);
    if (n == 0) break;
    arguments[count] = text;
    used += n;
  }
  arguments[count] = nullptr;
  druvisk::prepare_console();
  const int status = druvisk::run(count, arguments);
  druvisk::restore_console();
  return status;
}
