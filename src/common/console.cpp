#include "common/console.hpp"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace druvisk {

namespace {

bool progress_shown = true;

void to_stderr(const char* lead, const char* format, va_list args) {
  std::fflush(stdout);
  std::fputs(lead, stderr);
  std::vfprintf(stderr, format, args);
  std::fputc('\n', stderr);
}

}  // namespace

void show_progress(bool shown) {
  progress_shown = shown;
}

void say(const char* format, ...) {
  if (!progress_shown) return;
  va_list args;
  va_start(args, format);
  std::vprintf(format, args);
  va_end(args);
  std::fflush(stdout);
}

void warn(const char* format, ...) {
  va_list args;
  va_start(args, format);
  to_stderr("druvisk: warning: ", format, args);
  va_end(args);
}

void complain(const char* format, ...) {
  va_list args;
  va_start(args, format);
  to_stderr("druvisk: ", format, args);
  va_end(args);
}

void complain_of_command_line(const char* format, ...) {
  va_list args;
  va_start(args, format);
  to_stderr("druvisk: ", format, args);
  va_end(args);
  std::fputs("Try 'druvisk --help' for more information.\n", stderr);
}

const char* system_error_text(int err) {
  return std::strerror(err);
}

void report(const char* path, const char* text) {
  std::fflush(stdout);
  std::fprintf(stderr, "%s: %s\n", path, text);
}

void report_system_error(const char* path, int err) {
  report(path, system_error_text(err));
}

}  // namespace druvisk
