#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "platform/platform.hpp"
#include "platform/stream.hpp"

namespace druvisk {

namespace {

// The temporary file in work, for the signal handler. The name is only changed with the
// interrupt signals blocked, so the handler never sees half a name.
char temp_name[4096];
volatile std::sig_atomic_t temp_exists = 0;

// SIGPIPE among them: `druvisk a.kwq x | head -1` ends the run when head has read its line.
constexpr int INTERRUPT_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE};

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
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return static_cast<mode_t>(0666 & ~mask);
  }();
  return mode;
}

FileIdentity identity_of(const struct stat& s) {
  return FileIdentity{static_cast<std::uint64_t>(s.st_dev), static_cast<std::uint64_t>(s.st_ino)};
}

}  // namespace

ArchiveOpen open_archive(const char* path, Archive& archive) {
  archive.stream.reset(std::fopen(path, "rb"));
  if (!archive.stream) return ArchiveOpen::FAILED;
  const int fd = fileno(archive.stream.get());
  struct stat s {};
  if (::fstat(fd, &s) != 0) return ArchiveOpen::FAILED;
  if (!S_ISREG(s.st_mode)) return ArchiveOpen::NOT_REGULAR;
  archive.length = s.st_size;
  archive.identity = identity_of(s);
  // The walk reads the archive front to back: ask for a long read-ahead.
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  return ArchiveOpen::OPENED;
}

std::optional<FileIdentity> identify_file(const char* name) {
  struct stat s {};
  if (::stat(name, &s) != 0) return std::nullopt;
  return identity_of(s);
}

bool name_taken(const char* name) {
  struct stat s {};
  return ::lstat(name, &s) == 0;
}

bool is_folder_separator(char c) {
  return c == '/';
}

bool make_directories(const char* path) {
  std::error_code error;
  std::filesystem::create_directories(path, error);
  if (error) errno = error.value();
  return !error;
}

bool enter_directory(const char* path) {
  return ::chdir(path) == 0;
}

void install_interrupt_handlers() {
  struct sigaction action {};
  action.sa_handler = on_interrupt;
  sigemptyset(&action.sa_mask);
  for (int s : INTERRUPT_SIGNALS) sigaddset(&action.sa_mask, s);
  for (int s : INTERRUPT_SIGNALS) {
    // nohup's SIGHUP, or SIGINT in a background job of a script: the caller wants the run to
    // outlive it.
    struct sigaction before {};
    if (sigaction(s, nullptr, &before) == 0 && before.sa_handler == SIG_IGN) continue;
    sigaction(s, &action, nullptr);
  }
}

bool open_pending_output(PendingOutput& pending, const char* final_name) {
  mode_t mode = creation_mode();
  struct stat existing {};
  if (::stat(final_name, &existing) == 0 && S_ISREG(existing.st_mode)) {
    // The rename would replace a file that the user may not write; opening it would fail.
    if (::faccessat(AT_FDCWD, final_name, W_OK, AT_EACCESS) != 0) return false;
    mode = existing.st_mode & 0777;
  }
  pending.final_name = final_name;
  InterruptsHeld held;
  const int n = std::snprintf(temp_name, sizeof temp_name, "%s.XXXXXX", final_name);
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
  pending.adopt(stream);
  return true;
}

bool commit_pending_output(PendingOutput& pending) {
  int err = close_written(pending.stream.release());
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
