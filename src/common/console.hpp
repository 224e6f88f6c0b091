// Console texts. Progress goes to standard output and is flushed at once, so that a long record
// shows which record is in work and the texts keep their order beside standard error. Every write
// to standard output is checked: its first failure is kept and told once, at the end of the run.
#pragma once

#include <string>
#include <string_view>

#include "common/result.hpp"

namespace druvisk {

// The progress texts of a run: shown unless --quiet, and not while --list prints its table.
struct Progress {
  bool shown = true;

  // A progress text on standard output, when progress is shown.
  [[gnu::format(printf, 2, 3)]] void say(const char* format, ...) const;
};

// "druvisk: warning: ..." and a newline on standard error, whatever progress is shown.
[[gnu::format(printf, 1, 2)]] void warn(const char* format, ...);

// "druvisk: ..." and a newline on standard error: a failure told in a line of its own.
[[gnu::format(printf, 1, 2)]] void complain(const char* format, ...);

// complain() and a line that points to --help: a command line that cannot be read.
[[gnu::format(printf, 1, 2)]] void complain_of_command_line(const char* format, ...);

// The path, a colon and a blank, the text, a newline, on standard error.
void report(const char* path, const char* text);

// The system's error report: report() with the system's text for err.
void report_system_error(const char* path, int err);

// The system's text for an error number.
const char* system_error_text(int err);

// A failure as every text tells it: the system's text for its error number, "unknown
// format!(CODE)" for an archive's code, or its reason in words. A text made here lives in text.
using FailureText = char[32];
const char* failure_text(const Failure& failure, FailureText& text);

// report() with the failure's text.
void report_failure(const char* path, const Failure& failure);

// Hands what standard output holds to the system, keeping the reason of its first failure.
void flush_standard_output();

// A write to standard output that failed with err, told at the end of the run as any other.
void keep_standard_output_error(int err);

// The end of the run for standard output: when a write to it failed, "druvisk: write error:
// REASON" on standard error and status 1; else the status as given.
int finish_standard_output(int status);

}  // namespace druvisk
