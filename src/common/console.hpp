// Console texts. Progress goes to standard output and is flushed at once, so that a long record
// shows which record is in work and the texts keep their order beside standard error.
#pragma once

namespace druvisk {

[[gnu::format(printf, 1, 2)]] void say(const char* format, ...);

// The system's error report: the path, a colon and a blank, the text for err, a newline, on
// standard error.
void report_system_error(const char* path, int err);

}  // namespace druvisk
