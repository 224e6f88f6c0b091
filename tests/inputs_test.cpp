// What a run reads is read and nothing else: a FIFO is refused without a wait on its writer, the
// samples of -c never go onto the archive they come from, and no sweep for stale temporaries,
// this run's or another's, removes a file that a run reads, whatever its name.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#if !defined(_WIN32)
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <chrono>
#include <csignal>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "adpcm_encoder.hpp"
#include "helpers.hpp"
#include "wav_builder.hpp"

namespace {

using kwq::Bytes;
using testing_support::run_druvisk;
using testing_support::RunResult;
using testing_support::ScratchDir;
using testing_support::temporary_of;

// A WAV file of 16-bit mono samples at 22050 Hz.
Bytes song() {
  Bytes data;
  for (int i = 0; i < 500; ++i) kwq::put_le16(data, static_cast<std::uint16_t>(i * 37));
  kwq::WavFormat format;
  format.rate = 22050;
  return kwq::plain_wav(format, data);
}

// An archive of a PCM record and an ADPCM one, whose decoded samples take more room than its
// blocks: samples written onto it would overtake the reads.
Bytes pcm_and_adpcm() {
  return kwq::archive({kwq::pcm_record(kwq::tone(2000, 1, 440, 22050, 8000), 1, 22050),
                       kwq::adpcm_record(kwq::random_adpcm_blocks(40, 3), 37800)});
}

#if !defined(_WIN32)
// A run that must end by itself: a run that waits on a FIFO's writer would wait for ever, so it
// is given a bound far past what any run here takes, then killed and told of as one that waited.
struct BoundedRun {
  RunResult result;
  bool waited = false;  // killed at the bound
};

BoundedRun run_bounded(const std::vector<std::string>& args, const std::filesystem::path& cwd) {
  std::FILE* out = std::tmpfile();
  std::FILE* err = std::tmpfile();
  BoundedRun run;
  const pid_t pid = testing_support::spawn_druvisk(args, cwd, fileno(out), fileno(err));
  if (pid > 0) {
    const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    int wstatus = 0;
    pid_t ended = 0;
    while ((ended = waitpid(pid, &wstatus, WNOHANG)) == 0 &&
           std::chrono::steady_clock::now() < bound) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (ended == 0) {
      run.waited = true;
      kill(pid, SIGKILL);
      waitpid(pid, &wstatus, 0);
    }
    run.result.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
  }
  for (auto [stream, text] : {std::pair{out, &run.result.out}, std::pair{err, &run.result.err}}) {
    std::rewind(stream);
    for (int c; (c = std::fgetc(stream)) != EOF;) text->push_back(static_cast<char>(c));
    std::fclose(stream);
  }
  return run;
}
#endif

TEST(Inputs, AFifoIsRefusedWithoutAWaitOnItsWriter) {
#if defined(_WIN32)
  GTEST_SKIP() << "no FIFOs there";
#else
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::string said;  // how standard error ends
  };
  const std::string not_an_archive = "fifo: not a regular file, so not an archive\n";
  const std::vector<Case> cases = {
      {"the archive", {"-q", "fifo", "x"}, not_an_archive},
      {"the archive, -j 8", {"-j", "8", "fifo", "x"}, not_an_archive},
      {"the archive of --list", {"--list", "fifo"}, not_an_archive},
      {"the archive of -c", {"-c", "fifo"}, not_an_archive},
      {"--base", {"--pack=new.kwq", "--base=fifo", "song.wav"}, not_an_archive},
      {"a file to pack",
       {"--pack=new.kwq", "song.wav", "fifo"},
       "fifo: not a regular file (a pipe or a device), whose size cannot be known before it is "
       "read; save it to a file first\n"},
  };
  for (const Case& c : cases) {
    ScratchDir dir;
    kwq::write_file(dir / "song.wav", song());
    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
    const BoundedRun run = run_bounded(c.args, dir.path());
    EXPECT_FALSE(run.waited) << c.what << ": the run waited on the FIFO";
    EXPECT_EQ(run.result.status, 1) << c.what;
    EXPECT_TRUE(run.result.err.ends_with(c.said)) << c.what << ": " << run.result.err;
    EXPECT_EQ(dir.files(), (std::vector<std::string>{"fifo", "song.wav"})) << c.what;
  }
#endif
}

// As cat refuses "input file is output file": whichever way the shell opened the archive as
// standard output, nothing is written onto it, and a '>' that emptied it is told of.
TEST(Inputs, StandardOutputOntoTheArchiveIsRefused) {
  struct Case {
    const char* what;
    int flags;
    bool emptied;  // by the shell, before the run
    const char* archive_named = "a.kwq";
  };
  std::vector<Case> cases = {
      {">>", O_WRONLY | O_APPEND, false},
      {"1<>", O_RDWR, false},
      {">", O_WRONLY | O_TRUNC, true},
  };
#if !defined(_WIN32)
  // Hard links need privileges on some Windows file systems.
  cases.push_back({">> onto another name of the archive", O_WRONLY | O_APPEND, false, "b.kwq"});
#endif
  const Bytes archive = pcm_and_adpcm();
  for (const Case& c : cases) {
    for (const char* range : {"#0:1", "#1:1"}) {
      ScratchDir dir;
      kwq::write_file(dir / "a.kwq", archive);
      if (std::string(c.archive_named) != "a.kwq") {
        std::filesystem::create_hard_link(dir / "a.kwq", dir / c.archive_named);
      }
      const RunResult r = testing_support::run_onto_file({"-c", c.archive_named, range}, dir.path(),
                                                         dir / "a.kwq", c.flags);
      const std::string itself =
          "druvisk: standard output is the archive " + std::string(c.archive_named) + " itself";
      EXPECT_EQ(r.status, 1) << c.what << " " << range;
      EXPECT_EQ(r.err,
                itself + (c.emptied ? ", empty now: a shell's '>' empties its file before the "
                                      "run begins; send the samples to another file\n"
                                    : "; not written over\n"))
          << c.what << " " << range;
      EXPECT_EQ(kwq::read_file(dir / "a.kwq"), c.emptied ? Bytes{} : archive)
          << c.what << " " << range;
    }
  }
  // Another file as standard output takes the samples, as ever.
  ScratchDir dir;
  kwq::write_file(dir / "a.kwq", archive);
  kwq::write_file(dir / "b.wav", {});
  const RunResult r = testing_support::run_onto_file({"-c", "a.kwq", "#0:1"}, dir.path(),
                                                     dir / "b.wav", O_WRONLY | O_TRUNC);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(std::filesystem::file_size(dir / "b.wav"), 44 + 2 * 2000u);
}

// The lines a run prints, pointed by the shell at a file the run reads, would grow that file:
// refused before a line is printed, and with -q (no lines) the run goes on.
TEST(Inputs, LinesOntoAFileTheRunReadsAreRefused) {
  struct Case {
    std::vector<std::string> args;
    const char* onto;  // the file standard output is
    int status;
  };
  const std::string base = std::string("--base=") + "a.kwq";
  const Case cases[] = {
      {{"a.kwq", "x"}, "a.kwq", 1},
      {{"--list", "a.kwq"}, "a.kwq", 1},
      {{"--pack=n.kwq", base, "x0000.wav"}, "a.kwq", 1},
      {{"--pack=n.kwq", "x0000.wav"}, "x0000.wav", 1},
      {{"-q", "a.kwq", "y"}, "a.kwq", 0},
      {{"-q", "--pack=n.kwq", base, "x0000.wav"}, "x0000.wav", 0},
  };
  const Bytes archive = pcm_and_adpcm();
  for (const Case& c : cases) {
    ScratchDir dir;
    kwq::write_file(dir / "a.kwq", archive);
    ASSERT_EQ(testing_support::run_druvisk({"-q", "a.kwq", "x"}, dir.path()).status, 0);
    const Bytes before = kwq::read_file(dir / c.onto);
    const RunResult r =
        testing_support::run_onto_file(c.args, dir.path(), dir / c.onto, O_WRONLY | O_APPEND);
    const std::string what = c.args[0] + " " + c.args[1] + " >> " + c.onto;
    EXPECT_EQ(r.status, c.status) << what << ": " << r.err;
    if (c.status == 1) {
      EXPECT_EQ(r.err, "druvisk: standard output is " + std::string(c.onto) +
                           " itself, which the run reads; its lines are not written onto it: "
                           "give -q, or send them elsewhere\n")
          << what;
    }
    EXPECT_EQ(kwq::read_file(dir / c.onto), before) << what;
  }
}

// A file that a run reads, named as a temporary of its own output (or reached by a link from
// such a name), is read, and stays.
TEST(Inputs, NoSweepOfARunRemovesWhatItReads) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
    bool sound;              // a file to pack, else an archive
    std::string name;        // of the file that must stay, named as a temporary
    std::string link;        // the name of a link to it that the run is given, or none
    bool new_there = false;  // -n over an existing NEW
  };
  const std::string pack_temporary = temporary_of("new.kwq", "abcdef");
  const std::string split_temporary = temporary_of("x0000.wav", "abcdef");
  std::vector<Case> cases = {
      {"a file to pack", {"--pack=new.kwq", pack_temporary}, true, pack_temporary, ""},
      {"a file to pack, -n",
       {"-n", "--pack=new.kwq", pack_temporary},
       true,
       pack_temporary,
       "",
       true},
      {"--base",
       {"--pack=new.kwq", "--base=" + pack_temporary, "song.wav"},
       false,
       pack_temporary,
       ""},
      {"the archive", {split_temporary, "x"}, false, split_temporary, ""},
  };
#if !defined(_WIN32)
  // Symbolic links need a privilege or the developer mode there.
  cases.push_back({"a file to pack through a link",
                   {"--pack=new.kwq", "song.wav"},
                   true,
                   pack_temporary,
                   "song.wav"});
  cases.push_back({"the archive through a link", {"a.kwq", "x"}, false, split_temporary, "a.kwq"});
#endif
  for (const Case& c : cases) {
    ScratchDir dir;
    const Bytes bytes = c.sound ? song() : testing_support::tone_records(2);
    kwq::write_file(dir / c.name, bytes);
    if (c.link.empty()) kwq::write_file(dir / "song.wav", song());
    if (!c.link.empty()) std::filesystem::create_symlink(c.name, dir / c.link);
    if (c.new_there) kwq::write_file(dir / "new.kwq", {'o', 'l', 'd'});
    const RunResult r = run_druvisk(c.args, dir.path());
    EXPECT_EQ(r.status, 0) << c.what << ": " << r.err;
    if (!std::filesystem::exists(dir / c.name)) {
      ADD_FAILURE() << c.what << ": " << c.name << " is gone";
      continue;
    }
    EXPECT_EQ(kwq::read_file(dir / c.name), bytes) << c.what;
    if (c.new_there) {
      EXPECT_EQ(kwq::read_file(dir / "new.kwq"), (Bytes{'o', 'l', 'd'})) << c.what;
    }
  }
}

#if !defined(_WIN32)
// A run held at a known point with its archive open: its standard output a pipe that is not read
// while the samples of -c, far more than a pipe holds, wait to be written.
struct HeldRun {
  pid_t pid = -1;
  int pipe_end = -1;  // what the run writes, read here
};

HeldRun hold_a_run(const ScratchDir& dir, const std::string& archive) {
  HeldRun held;
  int fds[2];
  if (pipe(fds) != 0) return held;
  const int null_fd = open("/dev/null", O_WRONLY);
  held.pid = testing_support::spawn_druvisk({"-c", archive, "#0:1"}, dir.path(), fds[1], null_fd);
  close(null_fd);
  close(fds[1]);
  held.pipe_end = fds[0];
  // The first byte: the archive is open and read.
  char first = 0;
  if (held.pid > 0 && read(held.pipe_end, &first, 1) != 1) held.pid = -1;
  return held;
}

// The rest of what the held run writes, and its status.
std::pair<std::size_t, int> let_go(HeldRun& held) {
  std::size_t bytes = 1;
  char buffer[65536];
  for (ssize_t n; (n = read(held.pipe_end, buffer, sizeof buffer)) > 0;) {
    bytes += static_cast<std::size_t>(n);
  }
  close(held.pipe_end);
  return {bytes, testing_support::wait_for_status(held.pid)};
}
#endif

// A run reads its archive under a shared lock: another run's sweep, which removes only what it
// can lock alone, leaves it whatever its name, and a second run reads the same archive at once.
TEST(Inputs, ARunsArchiveIsReadUnderASharedLock) {
#if defined(_WIN32)
  GTEST_SKIP() << "a run is held at a known point through a POSIX pipe";
#else
  ScratchDir dir;
  // 1,000,000 samples: 2 MB of them, far past any pipe's room.
  const std::vector<std::int16_t> samples(1000000, 321);
  const Bytes archive = kwq::archive({kwq::pcm_record(samples, 1, 22050)});
  const std::string name = temporary_of("x0000.wav", "k3x9qa");
  kwq::write_file(dir / name, archive);
  kwq::write_file(dir / "other.kwq", testing_support::tone_records(2));
  HeldRun held = hold_a_run(dir, name);
  ASSERT_GT(held.pid, 0) << "the run wrote nothing";

  const int fd = open((dir / name).c_str(), O_RDONLY);
  const bool alone = flock(fd, LOCK_EX | LOCK_NB) == 0;
  const bool shared = flock(fd, LOCK_SH | LOCK_NB) == 0;
  close(fd);
  // Another run writes x0000.wav beside it, and sweeps; a third reads the same archive.
  const RunResult other = run_druvisk({"other.kwq", "x"}, dir.path());
  const bool kept = std::filesystem::exists(dir / name);
  const RunResult same = run_druvisk({"-j", "8", name, "y"}, dir.path());
  const auto [bytes, status] = let_go(held);

  EXPECT_FALSE(alone) << "the archive was not locked while read";
  EXPECT_TRUE(shared) << "a reader's lock shuts other readers out";
  EXPECT_EQ(other.status, 0) << other.err;
  EXPECT_TRUE(kept) << "another run's sweep removed the archive in work";
  EXPECT_EQ(same.status, 0) << same.err;
  EXPECT_EQ(status, 0);
  EXPECT_EQ(bytes, 44 + 2 * samples.size());
  if (kept) {
    EXPECT_EQ(kwq::read_file(dir / name), archive);
  }
  ASSERT_TRUE(std::filesystem::exists(dir / "y0000.wav"));
  EXPECT_EQ(std::filesystem::file_size(dir / "y0000.wav"), 44 + 2 * samples.size());
#endif
}

}  // namespace
