#include "common/console.hpp"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace druvisk {

void say(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::vprintf(format, args);
  va_end(args);
  std::fflush(stdout);
}

void report_system_error(const char* path, int err) {
  std::fflush(stdout);
  std::fprintf(stderr, "%s: %s\n", path, std::strerror(err));
}

}  // namespace druvisk
