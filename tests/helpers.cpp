/*
 * Starts the tool as a child process for the tests and gathers what it prints, what it leaves in a
 * scratch folder and how it ends. An ordinary run passes through druvisk_command, spawn_druvisk
 * and wait_for_status, with the output kept in temporary files until the child has ended. HeldRun
 * instead stops the tool in the middle of its printing, by giving it a pipe with room for a known
 * text and no more; held() has to come before finish(), which reads the pipe empty. The rest
 * builds sample archives, compares bytes and names, and runs shell commands.
 */
#include "helpers.hpp"

// helpers_windows.cpp has the parts of POSIX here for Windows.
#if !defined(_WIN32)
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <thread>

#include "adpcm_encoder.hpp"

namespace testing_support {

#if !defined(_WIN32)

InputStream::InputStream(const Bytes& bytes) : file_(std::tmpfile()) {
  if (file_ == nullptr) throw std::runtime_error("tmpfile");
  // An empty vector's data() may be null, so fwrite is not called for it.
  if (!bytes.empty()) std::fwrite(bytes.data(), 1, bytes.size(), file_);
  // Besides going back to the start, this is the repositioning C requires between writing to a
  // stream and reading from it.
  std::rewind(file_);
}

InputStream::~InputStream() {
  std::fclose(file_);
}

OutputStream::OutputStream() : file_(std::tmpfile()) {
  if (file_ == nullptr) throw std::runtime_error("tmpfile");
}

OutputStream::~OutputStream() {
  std::fclose(file_);
}

// The flush hands stdio's buffered bytes to the descriptor, and pread leaves the file position
// alone, so a test can look at the contents and then go on writing where it was.
Bytes OutputStream::contents() const {
  std::fflush(file_);
  Bytes bytes;
  const int fd = fileno(file_);
  std::uint8_t buffer[4096];
  for (off_t at = 0;; at += static_cast<off_t>(sizeof buffer)) {
    const ssize_t n = pread(fd, buffer, sizeof buffer, at);
    if (n <= 0) break;
    bytes.insert(bytes.end(), buffer, buffer + n);
  }
  return bytes;
}

namespace {

constexpr uid_t NOBODY = 65534;

// Whether the unprivileged user can reach a folder: every folder on its path searchable.
bool nobody_reaches(const std::filesystem::path& folder) {
  // Giving up root cannot be undone, so a child does it and answers by its exit status. It leaves
  // by _exit, which neither flushes the stdio buffers copied from the parent nor runs its exit
  // handlers.
  const pid_t pid = fork();
  if (pid == 0) {
    // The group goes first: after setuid the process would no longer have the right to change it.
    // A failure here counts as not reachable.
    if (setgid(NOBODY) != 0 || setuid(NOBODY) != 0) _exit(2);
    _exit(access(folder.c_str(), X_OK) == 0 ? 0 : 1);
  }
  int status = 0;
  return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
         WEXITSTATUS(status) == 0;
}

// Where scratch folders open to every user go: TMPDIR when others can reach it (only root runs
// the tool as another user, so for anyone else TMPDIR serves), else a system temporary folder.
const std::filesystem::path& base_for_everyone() {
  // Worked out once, at the first call, since each candidate tried costs a fork. An empty path
  // means that no candidate can be reached.
  static const std::filesystem::path base = []() -> std::filesystem::path {
    const std::filesystem::path temp = std::filesystem::temp_directory_path();
    if (geteuid() != 0) return temp;
    for (const std::filesystem::path& candidate :
         {temp, std::filesystem::path("/tmp"), std::filesystem::path("/var/tmp"),
          std::filesystem::path("/dev/shm")}) {
      if (nobody_reaches(candidate)) return candidate;
    }
    return {};
  }();
  return base;
}

}  // namespace

const std::string& why_no_folder_for_everyone() {
  static const std::string why =
      base_for_everyone().empty()
          ? "no temporary folder (TMPDIR, /tmp, /var/tmp, /dev/shm) is open to other users"
          : "";
  return why;
}

// When no folder is open to everyone this falls back to the usual temporary folder without an
// error; why_no_folder_for_everyone() is how a test finds out.
ScratchDir::ScratchDir(Reach reach) {
  const std::filesystem::path base = reach == Reach::everyone && !base_for_everyone().empty()
                                         ? base_for_everyone()
                                         : std::filesystem::temp_directory_path();
  // mkdtemp writes the drawn name over the six X's, so it needs a string it may change.
  std::string pattern = (base / "druvisk-test-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
  path_ = pattern;
  if (reach == Reach::everyone) {
    // mkdtemp makes the folder for its owner alone.
    std::filesystem::permissions(path_, std::filesystem::perms::all);
  }
}

#endif

// Every filesystem call here takes an error code, so a failed cleanup does not throw out of the
// destructor.
ScratchDir::~ScratchDir() {
  std::error_code ignored;
#if defined(_WIN32)
  // A read-only file cannot be removed there.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ignored);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
    std::filesystem::permissions(it->path(), std::filesystem::perms::owner_write,
                                 std::filesystem::perm_options::add, ignored);
  }
#endif
  // A test may have taken rights away from the folder, and without write and search permission its
  // entries could not be removed.
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ignored);
  std::filesystem::remove_all(path_, ignored);
}

std::vector<std::string> names_in(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    names.push_back(to_utf8(entry.path().filename()));
  }
  // Directory iteration has no set order; sorting lets tests compare with a fixed list.
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<std::string> ScratchDir::files() const {
  return names_in(path_);
}

#if !defined(_WIN32)

namespace {

std::string slurp(int fd) {
  std::string text;
  char buffer[4096];
  // The child wrote through a duplicate of this descriptor, which shares its position, so reading
  // would otherwise begin where the child stopped.
  lseek(fd, 0, SEEK_SET);
  for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;)
    text.append(buffer, static_cast<std::size_t>(n));
  return text;
}

}  // namespace

// With an emulator the command is the emulator, the program, then the arguments; without one the
// program comes first.
std::vector<std::string> druvisk_command(const std::vector<std::string>& args,
                                         const std::string& program) {
  std::vector<std::string> command;
  const std::string emulator = TEST_EMULATOR;
  if (!emulator.empty()) command.push_back(emulator);
  command.push_back(program);
  command.insert(command.end(), args.begin(), args.end());
  return command;
}

pid_t spawn_druvisk(const std::vector<std::string>& args, const std::filesystem::path& cwd,
                    int out_fd, int err_fd, const std::string& program) {
  std::vector<std::string> argv_text = druvisk_command(args, program);
  std::vector<char*> argv;
  // These pointers lead into argv_text, which must stay unchanged until posix_spawn has returned.
  for (std::string& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The duplicates made as 1 and 2 stay open in the new program even when out_fd and err_fd are
  // marked close-on-exec.
  posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
  posix_spawn_file_actions_adddup2(&actions, err_fd, 2);
  // Changes the folder of the child alone. It happens before the program is started, so a relative
  // program path would be looked up from cwd.
  posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return spawned == 0 ? pid : -1;
}

// A child ended by a signal gives 128 plus its number, as in a shell: SIGKILL, 9, gives 137. A
// failed wait gives -1.
int wait_for_status(pid_t pid) {
  int wstatus = 0;
  if (waitpid(pid, &wstatus, 0) != pid) return -1;
  return WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
}

// The condition is tried before the clock is looked at, so one that already holds returns at once,
// whatever the time.
bool comes_true(const std::function<bool()>& condition) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(GIVE_UP_SECONDS);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

#if defined(__linux__)

// The pipe is cut to one page and filled until just the length of through is left. With a page of
// 4096 bytes and a text of 100, the filler is 3996: the tool can print its 100 bytes and blocks on
// the next one. If the setup fails, no run is started.
HeldRun::HeldRun(const std::vector<std::string>& args, const std::filesystem::path& cwd,
                 const std::string& through, int err_fd)
    : through_(through) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return;
  pipe_ = fds[0];
  const long page = sysconf(_SC_PAGESIZE);
  // One page, and the text with at least one byte of filler before it.
  if (fcntl(fds[1], F_SETPIPE_SZ, static_cast<int>(page)) != page || through.empty() ||
      through.size() >= static_cast<std::size_t>(page)) {
    close(fds[1]);
    return;
  }
  filler_ = static_cast<std::size_t>(page) - through.size();
  unread_ = filler_;
  const std::string filler(filler_, '\0');
  // The filler is shorter than the page, so this write does not block though nobody is reading
  // yet.
  if (write(fds[1], filler.data(), filler.size()) != static_cast<ssize_t>(filler.size())) {
    close(fds[1]);
    return;
  }
  const int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
  pid_ = spawn_druvisk(args, cwd, fds[1], err_fd < 0 ? null_fd : err_fd, DRUVISK_BINARY);
  close(null_fd);
  // The child has its own copy. If this one stayed open, reading would not come to an end when the
  // tool exits.
  close(fds[1]);
}

HeldRun::~HeldRun() {
  // A test that gave up on the run: it goes, rather than being let go on.
  if (pid_ > 0 && !ended_) kill(pid_, SIGKILL);
  // Reads from pipe_ and collects the child, so it comes before the close.
  finish();
  if (pipe_ >= 0) close(pipe_);
}

// Returns the bytes taken from the pipe, filler included, 0 at its end and -1 on an error or when
// nothing came in time. Filler comes out first and is dropped: with unread_ at 10 and 25 bytes
// read, 15 go to printed_.
int HeldRun::read_some(std::size_t most) {
  pollfd ready{pipe_, POLLIN, 0};
  if (poll(&ready, 1, GIVE_UP_SECONDS * 1000) != 1) return -1;
  char buffer[4096];
  const ssize_t n = read(pipe_, buffer, std::min(most, sizeof buffer));
  if (n <= 0) return static_cast<int>(n);
  std::size_t skipped = std::min(unread_, static_cast<std::size_t>(n));
  unread_ -= skipped;
  printed_.append(buffer + skipped, static_cast<std::size_t>(n) - skipped);
  return static_cast<int>(n);
}

// True when the tool has printed exactly the expected text and the pipe is still closed to more.
// It reads from the pipe, so the full page it waits for is there for one call.
bool HeldRun::held() {
  if (pid_ <= 0 || filler_ == 0) return false;
  // Nothing is read before the page is full: a page read empty makes room for a new one.
  const std::size_t page = filler_ + through_.size();
  int available = 0;
  // A run that ends early, or a failing ioctl, also stops the wait; the check after it lets just a
  // full page through.
  comes_true([&] {
    return ioctl(pipe_, FIONREAD, &available) != 0 || static_cast<std::size_t>(available) >= page ||
           ended();
  });
  if (static_cast<std::size_t>(available) < page) return false;
  // All but the page's last byte, which keeps it from being emptied.
  while (unread_ > 0 || printed_.size() + 1 < through_.size()) {
    // Asks for the filler and the text less one byte, never more: 3996 + 99 = 4095 of a 4096-byte
    // page. Asking for more could take the last byte and let the tool go on.
    if (read_some(unread_ + through_.size() - 1 - printed_.size()) <= 0) return false;
  }
  // The last character is still in the pipe, so it is left out of the comparison.
  return printed_ == through_.substr(0, through_.size() - 1);
}

// Looks without waiting. A child's status can be collected once, so ended_ and status_ keep it,
// and later calls do not reach waitpid.
bool HeldRun::ended() {
  int wstatus = 0;
  if (ended_ || waitpid(pid_, &wstatus, WNOHANG) != pid_) return ended_;
  ended_ = true;
  status_ = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
  return true;
}

// Whether the run ends by itself while nothing more is read from its pipe.
bool HeldRun::ends_held() {
  return pid_ > 0 && comes_true([&] { return ended(); });
}

// Reading lets a held tool print the rest and exit; waiting first would leave it blocked on the
// full pipe. Setting pid_ to -1 makes a later call return the same status.
int HeldRun::finish() {
  if (pid_ <= 0) return status_;
  while (read_some(std::size_t{1} << 20) > 0) {
  }
  // If ended() has already collected the child, there is nothing left to wait for.
  if (!ended_) status_ = wait_for_status(pid_);
  ended_ = true;
  pid_ = -1;
  return status_;
}

// Looks in what has been read so far for a finished line such as ") a.wav ... ok!". The ") " and "
// ... " around the name keep it from matching part of a longer one, and a line without its newline
// does not count yet.
bool HeldRun::told_ok(const std::string& name) const {
  const std::size_t line = printed_.find(") " + name + " ... ");
  if (line == std::string::npos) return false;
  const std::size_t end = printed_.find('\n', line);
  return end != std::string::npos && end >= 3 && printed_.compare(end - 3, 3, "ok!") == 0;
}

bool holds_unnamed_file(pid_t pid, const std::filesystem::path& folder) {
  // A file made with O_TMPFILE shows among the process's descriptors as "FOLDER/#INODE (deleted)".
  const std::string prefix = std::filesystem::canonical(folder).string() + "/#";
  std::error_code error;
  for (const auto& entry :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
    // A descriptor can be closed between the listing and this call; its error just passes over
    // that entry.
    const std::filesystem::path target = std::filesystem::read_symlink(entry.path(), error);
    if (!error && target.string().starts_with(prefix)) return true;
  }
  return false;
}

// An output in progress is either a temporary file named after it or one without a name. The
// second kind is told by its folder alone, so it may belong to another output in the same folder.
bool output_in_work(pid_t pid, const std::filesystem::path& folder, const std::string& name) {
  for (const std::string& n : names_in(folder)) {
    if (is_temporary_name(n) && n.starts_with("." + name + ".")) return true;
  }
  return holds_unnamed_file(pid, folder);
}

// The run is stopped first, so that it cannot finish while the folder is searched; the file may
// then take a moment to show.
bool held_in_work(HeldRun& run, const std::filesystem::path& folder, const std::string& name) {
  return run.held() && comes_true([&] { return output_in_work(run.pid(), folder, name); });
}

#endif

// A null value removes the variable, which is not the same as setting it to an empty text.
void set_environment(const char* name, const char* value) {
  if (value != nullptr) {
    setenv(name, value, 1);
  } else {
    unsetenv(name);
  }
}

namespace {

// A run with its standard output in a temporary file, or on out_fd where one is given.
RunResult run_program(const std::vector<std::string>& args, const std::filesystem::path& cwd,
                      const std::string& program, int out_fd = -1) {
  // Files rather than pipes: the child can print any amount to both streams without blocking, and
  // they are read after it has ended. With out_fd given, r.out stays empty.
  FILE* out = out_fd < 0 ? std::tmpfile() : nullptr;
  FILE* err = std::tmpfile();
  const pid_t pid = spawn_druvisk(args, cwd, out ? fileno(out) : out_fd, fileno(err), program);
  RunResult r;
  if (pid > 0) r.status = wait_for_status(pid);
  if (out) r.out = slurp(fileno(out));
  r.err = slurp(fileno(err));
  if (out) std::fclose(out);
  std::fclose(err);
  return r;
}

}  // namespace

RunResult run_druvisk(const std::vector<std::string>& args, const std::filesystem::path& cwd) {
  return run_program(args, cwd, DRUVISK_BINARY);
}

RunResult run_into_file(const std::vector<std::string>& args, const std::filesystem::path& cwd,
                        const std::filesystem::path& path) {
  // Neither creates nor empties the file: it must exist, and the child, sharing the position set
  // below, writes after what it holds.
  const int fd = open(path.c_str(), O_WRONLY);
  if (fd < 0 || lseek(fd, 0, SEEK_END) < 0) throw std::runtime_error("open " + path.string());
  const RunResult r = run_program(args, cwd, DRUVISK_BINARY, fd);
  close(fd);
  return r;
}

// The caller's flags decide how the file is opened. No mode is passed, so they must not include
// O_CREAT.
RunResult run_onto_file(const std::vector<std::string>& args, const std::filesystem::path& cwd,
                        const std::filesystem::path& path, int flags) {
  const int fd = open(path.c_str(), flags);
  if (fd < 0) throw std::runtime_error("open " + path.string());
  const RunResult r = run_program(args, cwd, DRUVISK_BINARY, fd);
  close(fd);
  return r;
}

// Stops reading once keep bytes are there. Each read adds up to 65536, so r.out can be longer than
// keep: with keep at 1, the first read that brings data is the last.
RunResult run_piped(const std::vector<std::string>& args, const std::filesystem::path& cwd,
                    std::size_t keep) {
  int fds[2];
  RunResult r;
  if (pipe(fds) != 0) return r;
  std::FILE* err = std::tmpfile();
  const pid_t pid = spawn_druvisk(args, cwd, fds[1], fileno(err));
  // While the parent held this end open, read would not report the end of the output.
  close(fds[1]);
  char buffer[65536];
  for (ssize_t n; r.out.size() < keep && (n = read(fds[0], buffer, sizeof buffer)) > 0;) {
    r.out.append(buffer, static_cast<std::size_t>(n));
  }
  close(fds[0]);
  if (pid > 0) r.status = wait_for_status(pid);
  r.err = slurp(fileno(err));
  std::fclose(err);
  return r;
}

// The braces put the output of the whole command into one file, and the cd affects that shell
// alone. The file is removed before returning, so it does not show among the folder's files.
std::pair<int, std::string> shell_in(const ScratchDir& dir, const std::string& command) {
  const std::string line =
      "cd '" + dir.path().string() + "' && { " + command + " ; } >.shell-out 2>&1";
  const int status = std::system(line.c_str());
  const Bytes printed = kwq::read_file(dir / ".shell-out");
  std::filesystem::remove(dir / ".shell-out");
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1,
          std::string(printed.begin(), printed.end())};
}

// Returns the first of the programs that the shell cannot find.
std::string missing_program(std::initializer_list<const char*> programs) {
  for (const char* p : programs) {
    if (std::system(("command -v " + std::string(p) + " >/dev/null 2>&1").c_str()) != 0) return p;
  }
  return "";
}

std::string shell_program(const char* name) {
  return name;
}

// Root passes permission checks that a test may want to see fail, so root runs the tool as another
// user; anyone else runs it directly. Only the error text and the status come back, not the
// standard output.
RunResult run_unprivileged(const std::vector<std::string>& args, const std::filesystem::path& cwd) {
  if (geteuid() != 0) return run_druvisk(args, cwd);
  // The other user may have no way into the build folder, so the program is copied to cwd, which
  // that user must be able to reach.
  const std::filesystem::path copy = cwd / ".druvisk";
  std::filesystem::copy_file(DRUVISK_BINARY, copy,
                             std::filesystem::copy_options::overwrite_existing);
  std::filesystem::permissions(copy, std::filesystem::perms::all);
  int fds[2];
  if (pipe(fds) != 0) throw std::runtime_error("pipe");
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    // Group before user, as the right to change the group is lost with root. The statuses 125 and
    // 124 mark a failure of this helper's own steps.
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(125);
    const RunResult r = run_program(args, cwd, copy.string());
    if (write(fds[1], r.err.data(), r.err.size()) < 0) _exit(124);
    _exit(r.status);
  }
  close(fds[1]);
  RunResult r;
  char buffer[512];
  // Read before waiting: an error text larger than the pipe holds would otherwise block the child
  // while the parent waits for it.
  for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;)
    r.err.append(buffer, static_cast<std::size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  std::filesystem::remove(copy);
  return r;
}

// The program is quoted but the arguments are not, so they can hold redirections and pipes for the
// shell to act on.
std::string shell_command(const std::string& program, const std::string& arguments) {
  const std::string emulator = TEST_EMULATOR;
  return (emulator.empty() ? "" : "'" + emulator + "' ") + "'" + program + "' " + arguments;
}

// Writing past the end leaves a gap that reads as zeros, so large offsets need few bytes written.
// After one failure the other pieces are skipped.
bool write_sparse_file(const std::string& path,
                       const std::vector<std::pair<std::int64_t, Bytes>>& pieces) {
  const int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
  if (fd < 0) return false;
  bool written = true;
  for (const auto& [offset, bytes] : pieces) {
    written = written && pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset)) ==
                             static_cast<ssize_t>(bytes.size());
  }
  // close comes first in the condition so that it runs even after a failed write; its own failure
  // counts too.
  return close(fd) == 0 && written;
}

// Nothing can be escaped inside single quotes, so a quote in the word closes them, adds an escaped
// one and opens them again: it's becomes 'it'\''s'.
std::string quoted(const std::string& word) {
  std::string q = "'";
  for (char c : word) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

#endif

// A char8_t string is taken as UTF-8 on every platform, while on Windows a plain one would be read
// in the system's code page.
std::filesystem::path from_utf8(const std::string& name) {
  return std::filesystem::path(std::u8string(name.begin(), name.end()));
}

std::string to_utf8(const std::filesystem::path& path) {
  const std::u8string name = path.u8string();
  return std::string(name.begin(), name.end());
}

Bytes tone_records(int count) {
  std::vector<Bytes> records;
  for (int i = 0; i < count; ++i) {
    records.push_back(kwq::pcm_record(kwq::tone(2000, 1, 300 + i, 22050, 8000), 1, 22050));
  }
  return kwq::archive(records);
}

// Asks for one block more than needed and cuts it, so the tail is the start of a real block:
// blocks 2 and extra 5 keep two blocks and 5 bytes of the third. An extra above ADPCM_BLOCK_SIZE
// would be filled with zeros.
Bytes partial_block_record(int blocks, int extra, std::uint32_t seed) {
  Bytes data = kwq::random_adpcm_blocks(blocks + 1, seed);
  data.resize(std::size_t(blocks) * druvisk::ADPCM_BLOCK_SIZE + std::size_t(extra));
  return kwq::form({kwq::comm_chunk(1, 0, 16, 37800), kwq::sound_chunk("APCM", data)});
}

// Drops the first line; output without a newline gives an empty text.
std::string after_banner(const std::string& out) {
  const std::size_t end = out.find('\n');
  return end == std::string::npos ? std::string() : out.substr(end + 1);
}

// Two digits a byte, high half first: the bytes 1 and 255 give "01 FF".
std::string hex(const Bytes& bytes) {
  static const char digits[] = "0123456789ABCDEF";
  std::string s;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0) s += ' ';
    s += digits[bytes[i] >> 4];
    s += digits[bytes[i] & 15];
  }
  return s;
}

// Plans and writes one chunk in memory. size goes into the plan apart from held.size(), so a test
// can state a size that differs from the bytes really there.
ChunkWritten write_sound_chunk(druvisk::SoundKind kind, std::int32_t size,
                               const druvisk::SoundFormat& format, const Bytes& held,
                               std::size_t pcm_buffer) {
  ChunkWritten w;
  w.plan = druvisk::plan_sound_chunk(druvisk::sound_codec(kind), {size, 0, 0}, format,
                                     static_cast<std::int64_t>(held.size()));
  const auto buffers = std::make_unique<druvisk::RecordBuffers>(pcm_buffer);
  InputStream in(held);
  BytesSink sink;
  w.written = druvisk::write_chunk_samples(w.plan, in.get(), sink, *buffers);
  w.bytes = sink.bytes;
  return w;
}

bool is_temporary_name(const std::string& name) {
  return name.starts_with('.') && name.find(".druvisk-") != std::string::npos;
}

// For "a.wav" and "x1" this gives ".a.wav.druvisk-x1", a name that is_temporary_name accepts and
// output_in_work ties to "a.wav".
std::string temporary_of(const std::string& output, const std::string& drawn) {
  return "." + output + ".druvisk-" + drawn;
}

}  // namespace testing_support
