/*
 * Writes one output at a time into a temporary file beside its final name, which commit renames
 * into place and discard removes. The name buffer and its flag are shared with the signal handler,
 * so open, commit and discard change them only with the interrupt signals blocked. There is a
 * single buffer, so a successful open must be followed by one commit or discard before the next
 * open.
 */
#include "driver/output_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

namespace druvisk {

namespace {

// The temporary file in work, for the signal handler. The name is only changed with the
// interrupt signals blocked, so the handler never sees half a name.
char temp_name[64];
volatile std::sig_atomic_t temp_exists = 0;

constexpr int INTERRUPT_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP};

extern "C" void on_interrupt(int signal_number) {
  if (temp_exists != 0) ::unlink(temp_name);
  ::_exit(128 + signal_number);
}

// Blocks the interrupt signals for its lifetime.
class InterruptsHeld {
 public:
  InterruptsHeld() {
    sigset_t set;
    sigemptyset(&set);
    for (int s : INTERRUPT_SIGNALS) sigaddset(&set, s);
    sigprocmask(SIG_BLOCK, &set, &saved_);
  }
  ~InterruptsHeld() { sigprocmask(SIG_SETMASK, &saved_, nullptr); }
  InterruptsHeld(const InterruptsHeld&) = delete;
  InterruptsHeld& operator=(const InterruptsHeld&) = delete;

 private:
  sigset_t saved_;
};

mode_t creation_mode() {
  // A new file gets what the user's umask allows, as it would from fopen.
  static const mode_t mode = [] {
    // umask can only be read by setting it, so it is zeroed and put straight back, once per run. A
    // mask of 022 gives 0644, where mkstemp alone would leave 0600.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return static_cast<mode_t>(0666 & ~mask);
  }();
  return mode;
}

}  // namespace

void install_interrupt_handlers() {
  struct sigaction action {};
  action.sa_handler = on_interrupt;
  sigemptyset(&action.sa_mask);
  // Each handler runs with all three signals blocked, so a second one cannot cut in before _exit.
  for (int s : INTERRUPT_SIGNALS) sigaddset(&action.sa_mask, s);
  for (int s : INTERRUPT_SIGNALS) sigaction(s, &action, nullptr);
}

bool open_pending_output(PendingOutput& pending, const char* final_name) {
  const mode_t mode = creation_mode();
  pending.final_name = final_name;
  InterruptsHeld held;
  const int n = std::snprintf(temp_name, sizeof temp_name, "%s.XXXXXX", final_name);
  // final_name may have at most 56 bytes: the 7 of ".XXXXXX" and the terminator fill up the 64.
  if (n < 0 || static_cast<std::size_t>(n) >= sizeof temp_name) {
    errno = ENAMETOOLONG;
    return false;
  }
  const int fd = ::mkstemp(temp_name);
  if (fd < 0) return false;
  temp_exists = 1;
  std::FILE* stream = nullptr;
  if (::fchmod(fd, mode) != 0 || (stream = ::fdopen(fd, "wb")) == nullptr) {
    const int err = errno;
    ::close(fd);
    ::unlink(temp_name);
    temp_exists = 0;
    errno = err;
    return false;
  }
  pending.stream.reset(stream);
  return true;
}

bool commit_pending_output(PendingOutput& pending) {
  std::FILE* stream = pending.stream.release();
  int err = 0;
  if (std::ferror(stream) != 0) err = errno != 0 ? errno : EIO;
  // fclose flushes what is still buffered, so a full disk may show only here; an earlier error is
  // kept.
  if (std::fclose(stream) != 0 && err == 0) err = errno != 0 ? errno : EIO;
  InterruptsHeld held;
  if (err == 0 && std::rename(temp_name, pending.final_name) != 0) err = errno;
  if (err != 0) ::unlink(temp_name);
  temp_exists = 0;
  errno = err;
  return err == 0;
}

void discard_pending_output(PendingOutput& pending) {
  pending.stream.reset();
  InterruptsHeld held;
  ::unlink(temp_name);
  temp_exists = 0;
}

}  // namespace druvisk
