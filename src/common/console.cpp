/*
 * Formats the tool's messages and keeps the two standard streams in step. Progress is printed to
 * standard output and flushed at once, while warnings, complaints and reports flush standard
 * output before they write to standard error. Those flushes share one stored error number, which
 * finish_standard_output turns into a message, so it has to run after the last progress text.
 */
#include "common/console.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/stream.hpp"

namespace druvisk {

namespace {

// Standard output is one stream per process, so the reason of its first failed write is kept
// beside it: ferror() says that a write failed, not why.
int standard_output_error = 0;

void to_stderr(const char* lead, const char* format, va_list args) {
  flush_standard_output();
  std::fputs(lead, stderr);
  std::vfprintf(stderr, format, args);
  std::fputc('\n', stderr);
}

}  // namespace

void flush_standard_output() {
  const Status flushed = system_step([] { return std::fflush(stdout) == 0; });
  // Only the first failure is stored, since later flushes may fail for another reason that would
  // hide the cause.
  if (!flushed && standard_output_error == 0) {
    standard_output_error = flushed.failure().system_error;
  }
}

void keep_standard_output_error(int err) {
  if (standard_output_error == 0) standard_output_error = err;
}

int finish_standard_output(int status) {
  flush_standard_output();
  if (std::ferror(stdout) == 0) return status;
  // A write can also fail inside vprintf, which sets the stream's error flag but stores no number
  // here; EIO then stands in for the reason.
  complain("write error: %s",
           system_error_text(standard_output_error != 0 ? standard_output_error : EIO));
  return 1;
}

void Progress::say(const char* format, ...) const {
  if (!shown) return;
  va_list args;
  va_start(args, format);
  std::vprintf(format, args);
  va_end(args);
  flush_standard_output();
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

const char* failure_text(const Failure& failure, FailureText& text) {
  switch (failure.cause) {
    case Failure::Cause::RECORD:
      // The longest text fits in the 32 bytes: 16 characters before the code, up to 11 for a
      // 32-bit value with its sign, the parenthesis and the terminator make 29.
      std::snprintf(text, sizeof text, "unknown format!(%ld)",
                    static_cast<long>(failure.record_code));
      return text;
    case Failure::Cause::REASON:
      return failure.reason;
    case Failure::Cause::SYSTEM:
      break;
  }
  return system_error_text(failure.system_error);
}

void report_failure(const char* path, const Failure& failure) {
  FailureText text;
  report(path, failure_text(failure, text));
}

void report(const char* path, const char* text) {
  flush_standard_output();
  std::fprintf(stderr, "%s: %s\n", path, text);
}

void report_system_error(const char* path, int err) {
  report_failure(path, Failure::system(err));
}

}  // namespace druvisk
