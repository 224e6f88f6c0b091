#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.hpp"
#include "platform/stream.hpp"
#include "platform/system_calls.hpp"
#include "platform/temporary_name.hpp"

namespace druvisk {

namespace {

// Every signal whose default action ends the process. SIGPIPE among them: `druvisk a.kwq x | head
// -1` ends the run when head has read its line.
constexpr int INTERRUPT_SIGNALS[] = {SIGINT,  SIGTERM, SIGHUP,  SIGPIPE,   SIGQUIT, SIGXCPU,
                                     SIGALRM, SIGUSR1, SIGUSR2, SIGVTALRM, SIGPROF};

// The outputs in work whose temporaries have a name, for the signal handler, which removes them:
// it can be told of them only through state at file scope. A table, so that several outputs may
// be in work at once; mostly it holds no name at all, as on Linux an output's temporary is
// unnamed until it is complete. A slot's name and folder are only changed while `named` is clear,
// by a thread that holds the signals off and counts as naming (below), so the handler never sees
// half a name nor a folder closed under it. The name is the temporary's within its output's
// folder, which the slot holds open: a name near the longest path the system takes still has a
// temporary beside it.
constexpr int OUTPUTS_IN_WORK = 64;
struct TemporaryInWork {
  std::atomic<bool> taken{false};
  std::atomic<bool> named{false};
  int folder = -1;
  char name[FOLDER_ENTRY_MAX + 1];
};
TemporaryInWork temporaries[OUTPUTS_IN_WORK];
static_assert(std::atomic<bool>::is_always_lock_free, "the handler reads the flags");

// The threads that may be giving a temporary its name, renaming it or removing it just now. The
// handler, on whichever thread the signal reaches, first says the run is ending, so that no thread
// starts to, and waits for those that have started; only then are the names in the table all it
// must remove, and no thread goes on to tell of a temporary that is gone.
std::atomic<int> naming{0};
std::atomic<bool> ending{false};
static_assert(std::atomic<int>::is_always_lock_free, "the handler reads the count");

extern "C" void on_interrupt(int signal_number) {
  ending.store(true);
  while (naming.load() != 0) {
  }
  for (TemporaryInWork& t : temporaries) {
    if (t.named.load()) ::unlinkat(t.folder, t.name, 0);
  }
  ::_exit(128 + signal_number);
}

// While a temporary may be given a name, with the signals held off in this thread (so that the
// handler never waits for the thread it runs on). Once the run is ending this thread waits for
// the end.
class Naming {
 public:
  Naming() {
    naming.fetch_add(1);
    if (ending.load()) {
      naming.fetch_sub(1);
      for (;;) ::pause();
    }
  }
  ~Naming() { naming.fetch_sub(1); }
  Naming(const Naming&) = delete;
  Naming& operator=(const Naming&) = delete;
};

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

// What a new file gets: what the user's umask allows, as it would from fopen. Read when the
// outputs begin, on the walk's thread: the umask can only be read by setting it, and a file made
// by another thread meanwhile would get the wrong bits.
mode_t new_file_mode = 0666;

mode_t creation_mode() {
  return new_file_mode;
}

FileIdentity identity_of(const struct stat& s) {
  return FileIdentity{static_cast<std::uint64_t>(s.st_dev), static_cast<std::uint64_t>(s.st_ino)};
}

// The run's process id, asked once.
pid_t process_id() {
  static const pid_t id = ::getpid();
  return id;
}

// A temporary's name for the stem that no other run is likely to draw at the same moment.
void draw_temporary_name(const TemporaryStem& stem, char* name) {
  static std::atomic<std::uint64_t> drawn{0};  // names are drawn on several threads
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  const std::uint64_t seed =
      (static_cast<std::uint64_t>(now.tv_nsec) ^ static_cast<std::uint64_t>(now.tv_sec) << 30 ^
       static_cast<std::uint64_t>(process_id()) << 42 ^
       (drawn.fetch_add(1) + 1) * 0x632BE59BD9B4E019u) *
      0x9E3779B97F4A7C15u;
  make_temporary_name(stem, seed, name);
}

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Whether the lock on the file open as fd, which every run holds on its temporary while it has a
// name, can be had: then no run is writing it.
bool lock_file(int fd) {
  return ::flock(fd, LOCK_EX | LOCK_NB) == 0;
}

// The files this run reads (the archive, a pack's base and files), which no sweep of its own
// removes whatever their names: set when the outputs begin. Other runs' sweeps are kept off them by
// the shared lock each is read under (open_to_read).
std::vector<FileIdentity> inputs_read;

bool is_read_by_this_run(const struct stat& s) {
  return std::find(inputs_read.begin(), inputs_read.end(), identity_of(s)) != inputs_read.end();
}

// Whether the file open as fd could be a temporary that a run left: a regular file of the run's
// owner with no other name, none that this run reads, whose first bytes an output's could be, and
// which no run holds, writing it or reading it (the lock is then this run's until the descriptor
// is closed).
bool is_stale_temporary(int fd) {
  struct stat s {};
  if (::fstat(fd, &s) != 0 || !S_ISREG(s.st_mode) || s.st_nlink != 1 || s.st_uid != ::geteuid() ||
      is_read_by_this_run(s)) {
    return false;
  }
  std::uint8_t first[4];
  const ssize_t got = ::pread(fd, first, sizeof first, 0);
  return got >= 0 && could_be_an_output_in_work(std::span(first, static_cast<std::size_t>(got))) &&
         lock_file(fd);
}

// Removes the temporary of that name in the folder, should it be one that no run holds: one left
// by a run that was killed (SIGKILL, a power cut) while its temporary had a name.
void remove_if_stale(int folder, const char* name) {
  const int fd = ::openat(folder, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return;
  struct stat opened {
  }, named{};
  if (is_stale_temporary(fd) && ::fstat(fd, &opened) == 0 &&
      ::fstatat(folder, name, &named, AT_SYMLINK_NOFOLLOW) == 0 && same_file(opened, named)) {
    ::unlinkat(folder, name, 0);
  }
  ::close(fd);
}

// The names in the outputs' folder that may be stale temporaries. The folder is read once in a
// run, at its first output into it, and each name is checked when its output is written (or kept
// by -n): a folder of many outputs is then read once, not once for every record.
struct StaleTemporaries {
  std::string folder;
  bool read = false;
  std::vector<std::string> names;
};

StaleTemporaries stale;
// Outputs may be opened on several threads at once; the list of stale temporaries is one.
std::mutex stale_lock;

// Where a name's last part begins.
std::size_t last_part(const char* name) {
  const char* slash = std::strrchr(name, '/');
  return slash == nullptr ? 0 : static_cast<std::size_t>(slash - name) + 1;
}

void read_folder(int folder_fd, std::string_view folder) {
  stale.read = true;
  stale.folder = folder;
  stale.names.clear();
  const int listed = ::dup(folder_fd);
  DIR* listing = listed < 0 ? nullptr : ::fdopendir(listed);
  if (listing == nullptr && listed >= 0) ::close(listed);
  for (const dirent* entry; listing != nullptr && (entry = ::readdir(listing)) != nullptr;) {
    const std::string_view name = entry->d_name;
    if (name.starts_with('.') && name.find(TEMPORARY_MARKER) != std::string_view::npos) {
      stale.names.emplace_back(name);
    }
  }
  if (listing != nullptr) ::closedir(listing);
}

// Removes the stale temporaries of final_name, whose folder is open as folder_fd.
void remove_stale_temporaries_in(int folder_fd, const char* final_name) {
  const std::lock_guard held(stale_lock);
  const std::size_t base = last_part(final_name);
  const std::string_view folder(final_name, base);
  if (!stale.read || stale.folder != folder) read_folder(folder_fd, folder);
  const TemporaryStem stem = temporary_stem(final_name + base);
  for (std::size_t i = stale.names.size(); i-- > 0;) {
    if (!is_temporary_of(stale.names[i], stem)) continue;
    remove_if_stale(folder_fd, stale.names[i].c_str());
    stale.names.erase(stale.names.begin() + static_cast<std::ptrdiff_t>(i));
  }
}

// Opens the folder of final_name, for the calls made relative to it: -1 with errno on failure.
int open_folder_of(const char* final_name) {
  const std::size_t base = last_part(final_name);
  if (base == 0) return ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  const std::string folder(final_name, base);
  return ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

int take_slot() {
  for (int i = 0; i < OUTPUTS_IN_WORK; ++i) {
    bool free = false;
    if (temporaries[i].taken.compare_exchange_strong(free, true)) return i;
  }
  return -1;
}

// Gives the slot back, removing its temporary's name, should it have one, and closing its folder.
void release_slot(int slot) {
  TemporaryInWork& temporary = temporaries[slot];
  {
    Naming naming_now;
    if (temporary.named.load()) ::unlinkat(temporary.folder, temporary.name, 0);
    temporary.named.store(false);
  }
  if (temporary.folder >= 0) ::close(temporary.folder);
  temporary.folder = -1;
  temporary.taken.store(false);
}

#if defined(__linux__)
// Gives an unnamed file a name in a folder: 0, or -1 with errno (EEXIST when the name is taken).
int link_descriptor(int fd, int folder, const char* name) {
  char fd_path[32];
  std::snprintf(fd_path, sizeof fd_path, "/proc/self/fd/%d", fd);
  const int linked = ::linkat(AT_FDCWD, fd_path, folder, name, AT_SYMLINK_FOLLOW);
  // Without /proc, the descriptor itself, where the process may link it so.
  if (linked != 0 && errno == ENOENT) return ::linkat(fd, "", folder, name, AT_EMPTY_PATH);
  return linked;
}
#endif

// Gives the unnamed temporary open as fd a name beside its output's: the rename then puts it in
// the output's place at once, replacing an older file of that name. 0, or why it failed. Called
// while naming.
int name_temporary(int fd, const char* final_name, TemporaryInWork& temporary) {
#if defined(__linux__)
  const TemporaryStem stem = temporary_stem(final_name + last_part(final_name));
  for (int attempt = 0; attempt < 100; ++attempt) {
    draw_temporary_name(stem, temporary.name);
    temporary.named.store(true);
    const int linked = link_descriptor(fd, temporary.folder, temporary.name);
    if (linked == 0) return 0;
    temporary.named.store(false);
    if (errno != EEXIST) return errno;
  }
  return EEXIST;
#else
  (void)fd;
  (void)final_name;
  (void)temporary;
  return EINVAL;  // every temporary has its name from the start here
#endif
}

// Creates the temporary for final_name in the slot's folder, locked, and returns its descriptor,
// or -1 with errno telling why. On Linux it is an unnamed file in the output's folder, which a run
// that is killed leaves nowhere; on other systems, or file systems that have no unnamed files, it
// has its name from the start, and the signal handler removes it.
int create_temporary(const char* final_name, mode_t mode, TemporaryInWork& temporary) {
#if defined(__linux__)
  const int unnamed = ::openat(temporary.folder, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, mode);
  // An unnamed file is locked only should it be named beside its output: no other run sees it
  // before.
  if (unnamed >= 0) return unnamed;
  // A kernel or file system without unnamed files says so with one of these.
  if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return -1;
#endif
  const TemporaryStem stem = temporary_stem(final_name + last_part(final_name));
  InterruptsHeld held;
  Naming naming_now;
  for (int attempt = 0; attempt < 100; ++attempt) {
    draw_temporary_name(stem, temporary.name);
    const int fd =
        ::openat(temporary.folder, temporary.name, O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, mode);
    if (fd < 0 && errno == EEXIST) continue;
    if (fd < 0) return -1;
    temporary.named.store(true);
    // Another run that reads the folder at this moment may take the new file for a stale one,
    // lock it and remove it: then this one tries another name.
    struct stat opened {
    }, named{};
    if (lock_file(fd) && ::fstat(fd, &opened) == 0 &&
        ::fstatat(temporary.folder, temporary.name, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
        same_file(opened, named)) {
      return fd;
    }
    temporary.named.store(false);
    ::close(fd);
  }
  errno = EEXIST;
  return -1;
}

// Gives the temporary the permission bits of the older file it replaces. A file system that keeps
// no bits of its own (a FAT mount through FUSE says ENOSYS, one mounted with fixed bits EPERM)
// gives every file the same: the temporary is named all the same, as cp writes such a file.
bool give_older_mode(int fd, mode_t mode) {
  if (::fchmod(fd, mode) == 0) return true;
  return errno == ENOSYS || errno == EPERM || errno == EOPNOTSUPP;
}

// Opens a file that the run reads, with what fstat says of it; -1 with errno on failure. The open
// does not wait: a FIFO's would wait for a writer, which may never come, so it asks for no delay,
// and only a regular file is made a file to read as any other. A regular file is read under a
// shared lock, as long as it is open: another run's sweep, which removes only what it can lock
// alone, leaves it whatever its name, and any number of runs read it at once.
int open_to_read(const char* name, struct stat& s) {
  const int fd = ::open(name, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -1;
  if (::fstat(fd, &s) != 0) {
    const int err = errno;
    ::close(fd);
    errno = err;
    return -1;
  }
  if (S_ISREG(s.st_mode)) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    // A file system without locks is read all the same.
    ::flock(fd, LOCK_SH | LOCK_NB);
  }
  return fd;
}

// A stream over a descriptor that open_to_read gave, or none (the descriptor closed, errno kept).
FilePtr read_stream(int fd) {
  std::FILE* stream = ::fdopen(fd, "rb");
  if (stream == nullptr) {
    const int err = errno;
    ::close(fd);
    errno = err;
  }
  return FilePtr(stream);
}
}  // namespace

void open_missing_standard_streams() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free descriptor: this one, as those below it are open by now.
    const int opened = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (opened > fd) {
      ::dup2(opened, fd);
      ::close(opened);
    }
  }
}

StandardOutput look_at_standard_output() {
  StandardOutput out{::isatty(STDOUT_FILENO) == 1, false, std::nullopt};
  struct stat s {};
  const int flags = ::fcntl(STDOUT_FILENO, F_GETFL);
  const bool regular = ::fstat(STDOUT_FILENO, &s) == 0 && S_ISREG(s.st_mode);
  out.rewindable = regular && flags >= 0 && (flags & O_APPEND) == 0;
  if (regular) out.file = identity_of(s);
  return out;
}

int most_outputs_in_work() {
  return OUTPUTS_IN_WORK;
}

int usable_processors() {
  long count = ::sysconf(_SC_NPROCESSORS_ONLN);
#if defined(__linux__)
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) count = CPU_COUNT(&set);
  // cgroup v2: "max 100000" or "QUOTA PERIOD", the share of one processor's time a period.
  if (std::FILE* f = std::fopen("/sys/fs/cgroup/cpu.max", "r")) {
    char quota[32] = "";
    long period = 0;
    if (std::fscanf(f, "%31s %ld", quota, &period) == 2 && std::strcmp(quota, "max") != 0 &&
        period > 0) {
      const long share = (std::atol(quota) + period - 1) / period;
      if (share > 0 && share < count) count = share;
    }
    std::fclose(f);
  }
#endif
  return count < 1 ? 1 : static_cast<int>(count > 1024 ? 1024 : count);
}

ArchiveOpen open_archive_file(const char* path, Archive& archive) {
  archive.stream.reset();
  struct stat s {};
  const int fd = open_to_read(path, s);
  if (fd < 0) return ArchiveOpen::FAILED;
  if (!S_ISREG(s.st_mode)) {
    ::close(fd);
    return ArchiveOpen::NOT_REGULAR;
  }
  archive.stream = read_stream(fd);
  if (!archive.stream) return ArchiveOpen::FAILED;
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

bool is_absolute_name(const char* name) {
  return name[0] == '/';
}

bool make_directories_here(const char* path) {
  std::error_code error;
  std::filesystem::create_directories(path, error);
  if (error) errno = error.value();
  return !error;
}

bool enter_directory_here(const char* path) {
  return ::chdir(path) == 0;
}

void begin_outputs(std::span<const FileIdentity> inputs) {
  mode_t mask = ::umask(0);
  ::umask(mask);
#if defined(__EMSCRIPTEN__)
  // emscripten's umask only keeps what it is given, from 0777 on, and its file systems apply
  // none: the outputs get what the usual 022 gives.
  if (mask == 0777) mask = 022;
#endif
  new_file_mode = static_cast<mode_t>(0666 & ~mask);
  inputs_read.assign(inputs.begin(), inputs.end());
  const std::lock_guard held(stale_lock);
  stale = StaleTemporaries{};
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
  // A file-size limit (`ulimit -f`) is then a write that fails with EFBIG, as a full disk's does,
  // and the record fails as it would.
  std::signal(SIGXFSZ, SIG_IGN);
}

Status open_pending_output(PendingOutput& pending, const char* final_name) {
  mode_t mode = creation_mode();
  struct stat existing {};
  if (::stat(final_name, &existing) == 0 && S_ISREG(existing.st_mode)) {
    // The rename would replace a file that the user may not write; opening it would fail.
    if (::faccessat(AT_FDCWD, final_name, W_OK, AT_EACCESS) != 0) return Failure::system(errno);
    mode = existing.st_mode & 0777;
  }
  const int folder = open_folder_of(final_name);
  if (folder < 0) return Failure::system(errno);
  remove_stale_temporaries_in(folder, final_name);
  const int slot = take_slot();
  if (slot < 0) {
    ::close(folder);
    errno = EMFILE;
    return Failure::system(errno);
  }
  pending.final_name = final_name;
  pending.slot = slot;
  temporaries[slot].folder = folder;
  const int fd = create_temporary(final_name, mode, temporaries[slot]);
  std::FILE* stream = nullptr;
  // The creation gave the mode the user's umask allows; an older file's is given after.
  if (fd < 0 || (mode != creation_mode() && !give_older_mode(fd, mode)) ||
      (stream = ::fdopen(fd, "wb")) == nullptr) {
    const int err = errno;
    if (fd >= 0) ::close(fd);
    InterruptsHeld held;
    release_slot(slot);
    pending.slot = -1;
    errno = err;
    return Failure::system(errno);
  }
  pending.adopt(stream);
  return {};
}

void remove_stale_temporaries(const char* final_name) {
  const int folder = open_folder_of(final_name);
  if (folder < 0) return;
  remove_stale_temporaries_in(folder, final_name);
  ::close(folder);
}

Status prepare_pending_output(PendingOutput& pending) {
  std::FILE* stream = pending.stream.release();
  // A copy of the descriptor keeps the file (an unnamed one would go with its last descriptor)
  // and its lock past the stream's close, until it has its name.
  pending.kept = ::dup(fileno(stream));
  if (pending.kept >= 0) return close_written(stream);
  const int err = errno;  // the copy's failure is told, read before the close can change errno
  (void)close_written(stream);
  return Failure::system(err);
}

Status commit_prepared_output(PendingOutput& pending) {
  TemporaryInWork& temporary = temporaries[pending.slot];
  int err = 0;
  {
    InterruptsHeld held;
#if defined(__linux__)
    // An unnamed file, whole now, takes the final name at once where no file has it: one change
    // to the folder, as a copy makes. Where a file has it, the new one is named beside it first
    // and renamed over it, so that the old one stays whole until then.
    if (!temporary.named.load() &&
        link_descriptor(pending.kept, AT_FDCWD, pending.final_name) == 0) {
      discard_pending_output(pending);
      return {};
    }
    if (!temporary.named.load() && errno != EEXIST) err = errno;
#endif
    // Once a signal ends the run, the handler removes the temporary's name: the rename waits for
    // it, not told as a failure of its own.
    Naming naming_now;
    if (err == 0 && !temporary.named.load()) {
      lock_file(pending.kept);  // as every temporary with a name is, while it has one
      err = name_temporary(pending.kept, pending.final_name, temporary);
    }
    if (err == 0 &&
        ::renameat(temporary.folder, temporary.name, AT_FDCWD, pending.final_name) == 0) {
      temporary.named.store(false);  // the name is the output's now
    } else if (err == 0) {
      err = errno;
    }
  }
  discard_pending_output(pending);
  if (err != 0) return Failure::system(err);
  return {};
}

Status commit_pending_output(PendingOutput& pending) {
  if (const Status prepared = prepare_pending_output(pending); !prepared) {
    discard_pending_output(pending);
    return prepared;
  }
  return commit_prepared_output(pending);
}

void discard_pending_output(PendingOutput& pending) {
  pending.stream.reset();
  if (pending.kept >= 0) ::close(pending.kept);
  pending.kept = -1;
  if (pending.slot < 0) return;
  InterruptsHeld held;
  release_slot(pending.slot);
  pending.slot = -1;
}

bool open_input_file(const char* name, InputFile& input) {
  input.length = -1;
  input.stream.reset();
  struct stat s {};
  const int fd = open_to_read(name, s);
  if (fd < 0) return false;
  if (S_ISDIR(s.st_mode)) {
    ::close(fd);
    errno = EISDIR;
    return false;
  }
  // A pipe or a device stays unmeasured, and without delay: its reader refuses it unread.
  input.stream = read_stream(fd);
  if (!input.stream) return false;
  if (S_ISREG(s.st_mode)) input.length = s.st_size;
  return true;
}

}  // namespace druvisk
