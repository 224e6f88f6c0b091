// Everyday shell use: a pipe closed early, nohup and background jobs, files the user may not write.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <thread>

#include "adpcm_encoder.hpp"
#include "helpers.hpp"

namespace {

using kwq::Bytes;
using testing_support::RunResult;
using testing_support::ScratchDir;
using testing_support::tone_records;

// The temporaries and the WAV files that are not whole, by name.
std::string litter(const ScratchDir& dir) {
  std::string found;
  for (const std::string& name : dir.files()) {
    if (testing_support::is_temporary_name(name)) found += name + " (a temporary) ";
    if (name.ends_with(".wav") && std::filesystem::file_size(dir / name) != 44 + 2 * 2000u) {
      found += name + " (not whole) ";
    }
  }
  return found;
}

TEST(ShellUse, APipeClosedEarlyLeavesNoTemporary) {
  ScratchDir dir;
  kwq::write_file(dir / "a.kwq", tone_records(40));
  // head leaves after the banner; the tool meets the closed pipe at some later progress text,
  // often while a record is in work.
  const std::string script =
      "cd \"$1\" || exit 8\n"
      "for i in 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15; do\n"
      "  " +
      testing_support::shell_command(DRUVISK_BINARY, "a.kwq d") +
      " | head -1 >/dev/null\n"
      "  s=${PIPESTATUS[0]}\n"
      "  [ $s = 0 ] || [ $s = 141 ] || exit 9\n"
      "done\n";
  kwq::write_file(dir / "loop.sh", Bytes(script.begin(), script.end()));
  const std::string command = "bash '" + (dir / "loop.sh") + "' '" + dir.path().string() + "'";
  ASSERT_EQ(std::system(command.c_str()), 0) << "a status other than 0 or 128 + SIGPIPE";
  std::filesystem::remove(dir / "loop.sh");
  EXPECT_EQ(litter(dir), "");
}

// The signal comes while the run is held at the start of the record's line: its output in work,
// without its name.
TEST(ShellUse, ASignalIgnoredAtTheStartStaysIgnored) {
#if !defined(__linux__)
  GTEST_SKIP() << "a run is held at a known point by Linux's pipes";
#else
  const Bytes blocks = kwq::random_adpcm_blocks(6000, 8);
  const Bytes archive = kwq::archive({kwq::adpcm_record(blocks, 37800)});
  // nohup ignores SIGHUP; a shell script's background job starts with SIGINT ignored.
  for (int signal_number : {SIGHUP, SIGINT}) {
    ScratchDir dir;
    kwq::write_file(dir / "a.kwq", archive);
    struct sigaction ignore {
    }, before{};
    ignore.sa_handler = SIG_IGN;
    sigaction(signal_number, &ignore, &before);
    testing_support::HeldRun run({"a.kwq", "x"}, dir.path(),
                                 testing_support::BANNER + "(offset:0x00000000) x0000.wav ... ");
    sigaction(signal_number, &before, nullptr);
    ASSERT_TRUE(run.started());
    const bool in_work = testing_support::held_in_work(run, dir.path(), "x0000.wav");
    // An ignored signal is dropped as it is sent: once kill returns, the run has had it.
    kill(run.pid(), signal_number);
    const bool named_before = std::filesystem::exists(dir / "x0000.wav");
    const int status = run.finish();
    ASSERT_TRUE(in_work) << "the record was not seen in work: " << run.printed();
    EXPECT_FALSE(named_before) << "not held: the output had its name before the signal";
    EXPECT_EQ(status, 0) << "a status of 128 + the signal: it ended the run";
    EXPECT_TRUE(run.told_ok("x0000.wav")) << run.printed();
    EXPECT_EQ(dir.files(), (std::vector<std::string>{"a.kwq", "x0000.wav"}));
    EXPECT_EQ(std::filesystem::file_size(dir / "x0000.wav"), 44u + 6000u * 8064u);
  }
#endif
}

TEST(ShellUse, ClosedStandardStreamsAtTheStart) {
  ScratchDir dir;
  const std::string run =
      testing_support::shell_command(DRUVISK_BINARY, testing_support::quoted(DEMO_ARCHIVE) + " s");
  ASSERT_EQ(std::system(("cd '" + dir.path().string() + "' && " + run + " >/dev/null").c_str()), 0);
  const std::vector<std::string> outputs = dir.files();
  ASSERT_EQ(outputs.size(), 5u);
  // Else the archive would take descriptor 0, an output 1 or 2, and the progress texts would go
  // into the output.
  for (const char* closed : {"<&- >&-", "<&- >&- 2>&-", ">&- 2>&-", "2>&-", "<&-"}) {
    ScratchDir closed_dir;
    const std::string command = "cd '" + closed_dir.path().string() + "' && " + run + " " + closed;
    EXPECT_EQ(std::system(command.c_str()), 0) << closed;
    EXPECT_EQ(closed_dir.files(), outputs) << closed;
    for (const std::string& name : outputs) {
      EXPECT_TRUE(kwq::read_file(closed_dir / name) == kwq::read_file(dir / name))
          << closed << ": " << name << " differs from a normal run's";
    }
  }
}

std::filesystem::perms mode_of(const std::string& path) {
  return std::filesystem::status(path).permissions();
}

TEST(ShellUse, AFileTheUserMayNotWriteIsNotReplaced) {
  using std::filesystem::perms;
  if (!testing_support::why_no_folder_for_everyone().empty()) {
    GTEST_SKIP() << testing_support::why_no_folder_for_everyone();
  }
  ScratchDir dir(testing_support::Reach::everyone);
  kwq::write_file(dir / "a.kwq", tone_records(2));
  kwq::write_file(dir / "x0001.wav", {'o', 'l', 'd'});
  std::filesystem::permissions(dir / "x0001.wav",
                               perms::owner_read | perms::group_read | perms::others_read);
  const RunResult r = testing_support::run_unprivileged({"a.kwq", "x"}, dir.path());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "x0001.wav: Permission denied\n");
  EXPECT_EQ(kwq::read_file(dir / "x0001.wav"), (Bytes{'o', 'l', 'd'}));
  EXPECT_EQ(mode_of(dir / "x0001.wav"), perms::owner_read | perms::group_read | perms::others_read);
  EXPECT_EQ(dir.files(), (std::vector<std::string>{"a.kwq", "x0000.wav", "x0001.wav"}));
}

TEST(ShellUse, AReplacedFileKeepsItsPermissions) {
  using std::filesystem::perms;
  ScratchDir dir;
  kwq::write_file(dir / "a.kwq", tone_records(2));
  kwq::write_file(dir / "x0000.wav", {'o', 'l', 'd'});
  const perms kept = perms::owner_read | perms::owner_write | perms::group_read;
  std::filesystem::permissions(dir / "x0000.wav", kept);
  const mode_t mask = umask(022);
  const RunResult r = testing_support::run_druvisk({"a.kwq", "x"}, dir.path());
  umask(mask);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(std::filesystem::file_size(dir / "x0000.wav"), 44 + 2 * 2000u);
  EXPECT_EQ(mode_of(dir / "x0000.wav"), kept);
  // A new file gets what the umask leaves.
  EXPECT_EQ(mode_of(dir / "x0001.wav"),
            perms::owner_read | perms::owner_write | perms::group_read | perms::others_read);
}

// On a file system that keeps no permission bits (a FAT mount through FUSE), where the mode of an
// older file cannot be given to the temporary that replaces it, the file is replaced all the same,
// as cp writes one; another failure of the mode still fails the record.
TEST(ShellUse, AFileSystemWithoutModesStillReplacesAFile) {
#if !defined(NO_MODES_LIBRARY)
  GTEST_SKIP() << "the library that takes modes away is built for native Linux runs alone";
#else
  using std::filesystem::perms;
  struct Case {
    int err;  // what fchmod fails with
    int status;
    const char* said;
  };
  const std::string io_error = "x0000.wav: " + std::string(std::strerror(EIO)) + "\n";
  const Case cases[] = {{ENOSYS, 0, ""}, {EPERM, 0, ""}, {EIO, 1, io_error.c_str()}};
  for (const Case& c : cases) {
    ScratchDir dir;
    kwq::write_file(dir / "a.kwq", tone_records(2));
    kwq::write_file(dir / "x0000.wav", {'o', 'l', 'd'});
    // Bits that the umask takes from a new file: only fchmod could give them.
    std::filesystem::permissions(dir / "x0000.wav", perms::owner_read | perms::owner_write |
                                                        perms::group_read | perms::group_write |
                                                        perms::others_read | perms::others_write);
    const mode_t mask = umask(022);
    const std::string err = std::to_string(c.err);
    setenv("LD_PRELOAD", NO_MODES_LIBRARY, 1);
    setenv("NO_MODES_ERRNO", err.c_str(), 1);
    const RunResult r = testing_support::run_druvisk({"a.kwq", "x"}, dir.path());
    unsetenv("LD_PRELOAD");
    unsetenv("NO_MODES_ERRNO");
    umask(mask);
    EXPECT_EQ(r.status, c.status) << std::strerror(c.err);
    EXPECT_EQ(r.err, c.said) << std::strerror(c.err);
    if (c.status == 0) {
      // The mode a new file gets, without the bits the umask took.
      EXPECT_EQ(std::filesystem::file_size(dir / "x0000.wav"), 44 + 2 * 2000u);
      EXPECT_EQ(mode_of(dir / "x0000.wav"),
                perms::owner_read | perms::owner_write | perms::group_read | perms::others_read);
      EXPECT_EQ(dir.files(), (std::vector<std::string>{"a.kwq", "x0000.wav", "x0001.wav"}));
    } else {
      EXPECT_EQ(kwq::read_file(dir / "x0000.wav"), (Bytes{'o', 'l', 'd'}));
      EXPECT_EQ(dir.files(), (std::vector<std::string>{"a.kwq", "x0000.wav"}));
    }
  }
#endif
}

}  // namespace

namespace {

// Runs the tool through the shell with its standard output on the given redirection; the
// standard error and the status.
RunResult run_redirected(const ScratchDir& dir, const std::string& arguments,
                         const std::string& redirection) {
  const std::string command = "cd '" + dir.path().string() + "' && " +
                              testing_support::shell_command(DRUVISK_BINARY, arguments) + " " +
                              redirection + " 2>err.txt";
  const int status = std::system(command.c_str());
  RunResult r;
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  const Bytes err = kwq::read_file(dir / "err.txt");
  r.err.assign(err.begin(), err.end());
  std::filesystem::remove(dir / "err.txt");
  return r;
}

}  // namespace

// A listing is the whole product of --list: when standard output cannot take it, the run says so
// and fails. A split still writes its files whole.
TEST(ShellUse, AStandardOutputThatCannotBeWrittenIsReported) {
  ScratchDir dir;
  kwq::write_file(dir / "a.kwq", tone_records(3));
  const std::string full = "druvisk: write error: " + std::string(std::strerror(ENOSPC)) + "\n";
  for (const char* arguments :
       {"--list a.kwq", "--list --json a.kwq", "--help", "--version", "a.kwq s"}) {
    const RunResult r = run_redirected(dir, arguments, ">/dev/full");
    EXPECT_EQ(r.status, 1) << arguments;
    EXPECT_EQ(r.err, full) << arguments;
  }
  EXPECT_EQ(litter(dir), "");
  for (const char* name : {"s0000.wav", "s0001.wav", "s0002.wav"}) {
    EXPECT_TRUE(std::filesystem::exists(dir / name)) << name;
  }
  // Quiet, nothing goes to standard output, and nothing fails.
  const RunResult quiet = run_redirected(dir, "-q a.kwq q", ">/dev/full");
  EXPECT_EQ(quiet.status, 0);
  EXPECT_EQ(quiet.err, "");
}

// Names hold whatever bytes the system allows; the JSON listing stays valid UTF-8.
TEST(ShellUse, JsonNamesAreValidUtf8) {
  ScratchDir dir;
  kwq::write_file(dir / "a.kwq", tone_records(1));
  const RunResult r = testing_support::run_druvisk(
      {"--list", "--json", "a.kwq", "\xff\xc3\xa4\xe6\x97"}, dir.path());
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("\"name\": \"\\ufffd\xc3\xa4\\ufffd\\ufffd0000.wav\""), std::string::npos)
      << r.out;
}
