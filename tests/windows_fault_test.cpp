// Faults that Windows has in its own way: Ctrl-C and Ctrl-Break on the console, the read-only
// attribute, names that differ and lead to one file, a pipe whose reader has gone.
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <fcntl.h>
#include <gtest/gtest.h>
#include <io.h>
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "adpcm_encoder.hpp"
#include "helpers.hpp"

namespace {

using kwq::Bytes;
using testing_support::run_druvisk;
using testing_support::RunResult;
using testing_support::ScratchDir;
using testing_support::tone_records;

// An archive whose record 1 is long: on several threads it is written in pieces, into an output
// made when the record is read ahead, and the records after it wait for its turn.
Bytes archive_with_a_long_record() {
  const Bytes blocks = kwq::random_adpcm_blocks(20000, 4);
  return kwq::archive({kwq::pcm_record(kwq::tone(200, 1, 440, 22050, 8000), 1, 22050),
                       kwq::adpcm_record(blocks, 37800)});
}

constexpr std::uintmax_t LONG_RECORD_WAV_SIZE = 44 + 20000u * 8064u;
constexpr std::uintmax_t SHORT_RECORD_WAV_SIZE = 44 + 200u * 2u;

// How long a wait for what a held run must come to goes on: only a run that went wrong takes it,
// however slow the machine.
constexpr auto GIVE_UP = std::chrono::minutes(5);

int null_output() {
  return _open("NUL", _O_WRONLY | _O_BINARY);
}

// A run whose standard output is a pipe without a buffer: each text the run prints waits until
// the test has read it. Read through the start of a record's line and no further, the run stays
// at its next text, before that record's output has its name, for as long as the test likes and
// whatever the speed of either: what it has in work stays in work.
class HeldRun {
 public:
  HeldRun(const std::vector<std::string>& args, const std::filesystem::path& cwd) {
    static std::atomic<int> made{0};
    const std::wstring name = L"\\\\.\\pipe\\druvisk-test-" +
                              std::to_wstring(GetCurrentProcessId()) + L"-" +
                              std::to_wstring(++made);
    pipe_ = CreateNamedPipeW(
        name.c_str(), PIPE_ACCESS_INBOUND | FILE_FLAG_FIRST_PIPE_INSTANCE,
        PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 0, 0, 0,
        nullptr);
    if (pipe_ == INVALID_HANDLE_VALUE) return;
    const HANDLE end =
        CreateFileW(name.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (end == INVALID_HANDLE_VALUE) return;
    const int out = _open_osfhandle(reinterpret_cast<std::intptr_t>(end), 0);
    const int err = null_output();
    pid_ = testing_support::spawn_druvisk(args, cwd, out, err);
    _close(out);
    _close(err);
  }

  ~HeldRun() {
    finish();
    if (pipe_ != INVALID_HANDLE_VALUE) CloseHandle(pipe_);
  }

  HeldRun(const HeldRun&) = delete;
  HeldRun& operator=(const HeldRun&) = delete;

  bool started() const { return pid_ > 0; }

  // Reads what the run prints until it has printed the text; false when its output ends first.
  bool read_through(const std::string& text) {
    while (printed_.find(text) == std::string::npos) {
      if (!read_some()) return false;
    }
    return true;
  }

  // Whether the run ends, held as it is, within the time a run that is to end takes at most.
  bool ends_held() const { return testing_support::druvisk_ends_within(pid_, GIVE_UP_MS); }

  // Lets the run go on: reads what it prints to the end, and waits for it. Its exit status.
  int finish() {
    if (pid_ > 0) {
      while (read_some()) {
      }
      status_ = testing_support::wait_druvisk(pid_);
      pid_ = -1;
    }
    return status_;
  }

  // What the run printed that the test read.
  const std::string& printed() const { return printed_; }

  // Whether the run told of the output as made: its line ended in "ok!".
  bool told_ok(const std::string& name) const {
    const std::size_t line = printed_.find(") " + name + " ... ");
    if (line == std::string::npos) return false;
    const std::size_t end = printed_.find('\n', line);
    return end != std::string::npos && printed_.compare(end - 3, 3, "ok!") == 0;
  }

 private:
  static constexpr auto GIVE_UP_MS = static_cast<unsigned long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(GIVE_UP).count());

  bool read_some() {
    char buffer[4096];
    DWORD n = 0;
    if (pipe_ == INVALID_HANDLE_VALUE || !ReadFile(pipe_, buffer, sizeof buffer, &n, nullptr)) {
      return false;
    }
    printed_.append(buffer, n);
    return true;
  }

  HANDLE pipe_ = INVALID_HANDLE_VALUE;
  pid_t pid_ = -1;
  int status_ = -1;
  std::string printed_;
};

// The start of record 1's line: the run is held there before that record's output has its name.
const std::string RECORD_1_BEGUN = "x0001.wav ... ";

bool temporary_in_work(const ScratchDir& dir, const std::string& name) {
  for (const std::string& n : dir.files()) {
    if (n.starts_with("." + name + ".druvisk-")) return true;
  }
  return false;
}

// Waits until the run has the temporaries of the given outputs, and the outputs before them are
// complete: on several threads the later records are read ahead, and their outputs are made by
// the writing threads once they are through the long record's pieces.
bool wait_for_temporaries(const ScratchDir& dir, const std::vector<std::string>& in_work,
                          const std::vector<std::string>& complete) {
  const auto seen = [&] {
    for (const std::string& name : in_work) {
      if (!temporary_in_work(dir, name)) return false;
    }
    for (const std::string& name : complete) {
      if (!std::filesystem::exists(dir / name)) return false;
    }
    return true;
  };
  for (const auto end = std::chrono::steady_clock::now() + GIVE_UP; !seen();) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// What a name holds after an interrupt: the older file, or the complete output, which the run
// then told of with "ok!"; never a part.
void expect_older_or_complete(const ScratchDir& dir, const HeldRun& run, const std::string& name,
                              std::uintmax_t complete_size, const std::string& what) {
  const Bytes held = kwq::read_file(dir / name);
  if (run.told_ok(name)) {
    EXPECT_EQ(held.size(), complete_size) << what << ": " << name << " is a part";
    EXPECT_EQ(std::string(held.begin(), held.begin() + std::min<std::size_t>(4, held.size())),
              "RIFF")
        << what << ": " << name;
  } else {
    EXPECT_EQ(held, (Bytes{'o', 'l', 'd'})) << what << ": " << name << " is not the older file";
  }
}

std::atomic<int> events_seen{0};

BOOL WINAPI keep_running(DWORD) {
  ++events_seen;
  return TRUE;
}

// Whether the test itself got an event since `before`: then the run it started is given it too.
bool event_arrived(int before) {
  for (const auto end = std::chrono::steady_clock::now() + GIVE_UP; events_seen <= before;) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// A console of the test's own, shared only with the runs it starts, so that a console event
// reaches no process outside the test. Empty when it can be had, else why not.
std::string own_console() {
  FreeConsole();
  if (!AllocConsole())
    return "no console can be made (error " + std::to_string(GetLastError()) + ")";
  if (const HWND window = GetConsoleWindow(); window != nullptr) ShowWindow(window, SW_HIDE);
  // The test itself lives through the events it sends.
  SetConsoleCtrlHandler(keep_running, TRUE);
  return "";
}

TEST(WindowsFaults, CtrlCAndCtrlBreakRemoveTheTemporary) {
  if (const std::string why = own_console(); !why.empty()) GTEST_SKIP() << why;
  const Bytes archive = archive_with_a_long_record();
  int sent_events = 0;
  std::string not_sent;
  // On one thread the output is made after the line's start, on several before it.
  for (const char* jobs : {"1", "4"}) {
    for (DWORD event : {DWORD{CTRL_C_EVENT}, DWORD{CTRL_BREAK_EVENT}}) {
      const std::string what =
          std::string(event == CTRL_C_EVENT ? "Ctrl-C" : "Ctrl-Break") + ", -j " + jobs;
      ScratchDir dir;
      kwq::write_file(dir / "a.kwq", archive);
      kwq::write_file(dir / "x0001.wav", {'o', 'l', 'd'});
      HeldRun run({"-j", jobs, "a.kwq", "x"}, dir.path());
      ASSERT_TRUE(run.started()) << what;
      const bool caught = run.read_through(RECORD_1_BEGUN) &&
                          wait_for_temporaries(dir, {"x0001.wav"}, {"x0000.wav"});
      // Every process on the console gets it: the run, and the test, which lets it pass.
      const bool sent = GenerateConsoleCtrlEvent(event, 0) != 0;
      const DWORD error = GetLastError();
      const bool ended = sent && run.ends_held();
      const int status = run.finish();
      if (!sent) {
        // Wine's console sends Ctrl-C but not Ctrl-Break.
        not_sent += what + " (error " + std::to_string(error) + ") ";
        std::printf("skipped: the console sends no %s here (error %lu)\n", what.c_str(), error);
        continue;
      }
      ++sent_events;
      ASSERT_TRUE(caught) << what << ": the long record was not seen in work: " << run.printed();
      EXPECT_TRUE(ended) << what << ": the run went on after the event";
      EXPECT_EQ(status, 128 + 2) << what;
      EXPECT_FALSE(run.told_ok("x0001.wav")) << what << ": not held: " << run.printed();
      EXPECT_EQ(dir.files(), (std::vector<std::string>{"a.kwq", "x0000.wav", "x0001.wav"})) << what;
      expect_older_or_complete(dir, run, "x0001.wav", LONG_RECORD_WAV_SIZE, what);
    }
  }
  if (sent_events == 0) GTEST_SKIP() << "the console sends no event here: " << not_sent;
}

// On several threads the records read ahead are in work at once, each in its temporary, the short
// ones after the long one waiting for its turn: Ctrl-C removes them all, and the older files of
// their names stay as they were.
TEST(WindowsFaults, CtrlCOnSeveralThreadsRemovesEveryTemporary) {
  if (const std::string why = own_console(); !why.empty()) GTEST_SKIP() << why;
  const Bytes blocks = kwq::random_adpcm_blocks(20000, 4);
  const Bytes short_record = kwq::pcm_record(kwq::tone(200, 1, 440, 22050, 8000), 1, 22050);
  ScratchDir dir;
  kwq::write_file(dir / "a.kwq", kwq::archive({short_record, kwq::adpcm_record(blocks, 37800),
                                               short_record, short_record}));
  const std::vector<std::string> in_work = {"x0001.wav", "x0002.wav", "x0003.wav"};
  for (const std::string& name : in_work) kwq::write_file(dir / name, {'o', 'l', 'd'});
  HeldRun run({"-j", "4", "a.kwq", "x"}, dir.path());
  ASSERT_TRUE(run.started());
  const bool caught =
      run.read_through(RECORD_1_BEGUN) && wait_for_temporaries(dir, in_work, {"x0000.wav"});
  const bool sent = GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0) != 0;
  const DWORD error = GetLastError();
  const bool ended = sent && run.ends_held();
  const int status = run.finish();
  if (!sent) GTEST_SKIP() << "the console sends no Ctrl-C here (error " << error << ")";
  ASSERT_TRUE(caught) << "the three records were not seen in work at once: " << run.printed();
  EXPECT_TRUE(ended) << "the run went on after the event";
  EXPECT_EQ(status, 128 + 2);
  EXPECT_FALSE(run.told_ok("x0001.wav")) << "not held: " << run.printed();
  EXPECT_EQ(dir.files(), (std::vector<std::string>{"a.kwq", "x0000.wav", "x0001.wav", "x0002.wav",
                                                   "x0003.wav"}));
  for (const std::string& name : in_work) {
    expect_older_or_complete(dir, run, name,
                             name == "x0001.wav" ? LONG_RECORD_WAV_SIZE : SHORT_RECORD_WAV_SIZE,
                             "Ctrl-C");
  }
}

TEST(WindowsFaults, CtrlCIgnoredAtTheStartStaysIgnored) {
  if (const std::string why = own_console(); !why.empty()) GTEST_SKIP() << why;
  ScratchDir dir;
  kwq::write_file(dir / "a.kwq", archive_with_a_long_record());
  // A run started with Ctrl-C ignored, as `start /b` and a process group of its own give it.
  SetConsoleCtrlHandler(nullptr, TRUE);
  HeldRun run({"a.kwq", "x"}, dir.path());
  SetConsoleCtrlHandler(nullptr, FALSE);
  ASSERT_TRUE(run.started());
  const bool caught =
      run.read_through(RECORD_1_BEGUN) && wait_for_temporaries(dir, {"x0001.wav"}, {});
  const int before = events_seen;
  const bool sent = GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0) != 0;
  const DWORD error = GetLastError();
  // Held until the event has come to the test, the run has it in work.
  const bool arrived = sent && event_arrived(before);
  const int status = run.finish();
  if (!sent) GTEST_SKIP() << "the console sends no Ctrl-C here (error " << error << ")";
  ASSERT_TRUE(caught) << "the long record was not seen in work: " << run.printed();
  EXPECT_TRUE(arrived) << "the console took the Ctrl-C but gave it to no one";
  EXPECT_EQ(status, 0);
  EXPECT_EQ(dir.files(), (std::vector<std::string>{"a.kwq", "x0000.wav", "x0001.wav"}));
  EXPECT_EQ(std::filesystem::file_size(dir / "x0001.wav"), LONG_RECORD_WAV_SIZE);
}

TEST(WindowsFaults, AReadOnlyFileIsNotReplaced) {
  ScratchDir dir;
  kwq::write_file(dir / "a.kwq", tone_records(3));
  kwq::write_file(dir / "x0001.wav", {'o', 'l', 'd'});
  const std::wstring old_name = testing_support::from_utf8(dir / "x0001.wav").wstring();
  ASSERT_TRUE(SetFileAttributesW(old_name.c_str(), FILE_ATTRIBUTE_READONLY));
  const RunResult r = run_druvisk({"a.kwq", "x"}, dir.path());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "x0001.wav: Permission denied\n");
  EXPECT_EQ(kwq::read_file(dir / "x0001.wav"), (Bytes{'o', 'l', 'd'}));
  EXPECT_NE(GetFileAttributesW(old_name.c_str()) & FILE_ATTRIBUTE_READONLY, 0u);
  EXPECT_EQ(dir.files(), (std::vector<std::string>{"a.kwq", "x0000.wav", "x0001.wav"}));

  // Writable again, it is replaced like any other file.
  ASSERT_TRUE(SetFileAttributesW(old_name.c_str(), FILE_ATTRIBUTE_NORMAL));
  EXPECT_EQ(run_druvisk({"a.kwq", "x"}, dir.path()).status, 0);
  EXPECT_EQ(std::filesystem::file_size(dir / "x0001.wav"), 44 + 2 * 2000u);
}

// Names that differ and lead to the archive all the same: Windows' names ignore case, a folder's
// name may be spelled in full, and a symbolic link leads to its target.
TEST(WindowsFaults, OtherSpellingsOfTheArchiveAreNotWrittenOver) {
  struct Case {
    const char* what;
    std::string archive;  // the archive's name on the command line; the file is x0000.wav
    std::string prefix;
  };
  const Case cases[] = {
      {"other case", "x0000.wav", "X"},
      {"the full path", "", "x"},
      {"back slashes", "x0000.wav", ".\\x"},
      {"a symbolic link", "a.kwq", "x"},
  };
  const Bytes archive = tone_records(2);
  for (const Case& c : cases) {
    ScratchDir dir;
    kwq::write_file(dir / "x0000.wav", archive);
    const std::string archive_name = c.archive.empty() ? dir / "x0000.wav" : c.archive;
    if (c.archive == "a.kwq") {
      // Made without the privilege where the developer mode allows it.
      const std::wstring link = testing_support::from_utf8(dir / "a.kwq").wstring();
      const bool made = CreateSymbolicLinkW(link.c_str(), L"x0000.wav",
                                            SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE) != 0;
      if (!made || !std::filesystem::exists(dir / "a.kwq")) {
        std::printf("skipped: %s: no symbolic link can be made here\n", c.what);
        continue;
      }
    }
    const RunResult r = run_druvisk({archive_name, c.prefix}, dir.path());
    EXPECT_EQ(r.status, 1) << c.what;
    const std::string output = c.prefix + "0000.wav";
    EXPECT_EQ(r.err, output + ": is the archive itself; not written over\n") << c.what;
    EXPECT_EQ(kwq::read_file(dir / "x0000.wav"), archive) << c.what;
    for (const std::string& name : dir.files()) {
      EXPECT_FALSE(testing_support::is_temporary_name(name)) << c.what << ": " << name;
    }
  }
}

// Only the tool's own stale temporaries go: a user's copies, names of the temporaries' form that
// hold what no output would, a second name of the archive, a folder and one another run holds
// all stay.
TEST(WindowsFaults, StaleTemporariesAreRemoved) {
  ScratchDir dir;
  kwq::write_file(dir / "a.kwq", tone_records(2));
  const Bytes riff = {'R', 'I', 'F', 'F'};
  // Left by a run that was killed: a complete file, an empty one.
  kwq::write_file(dir / ".x0001.wav.druvisk-ab3xyz", riff);
  kwq::write_file(dir / ".x0001.wav.druvisk-000000", {});
  // Another run's, still written: it holds the lock on the byte every run locks.
  kwq::write_file(dir / ".x0001.wav.druvisk-lk9999", riff);
  const std::wstring held_name =
      testing_support::from_utf8(dir / ".x0001.wav.druvisk-lk9999").wstring();
  const HANDLE held =
      CreateFileW(held_name.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  OVERLAPPED at{};
  at.Offset = 0xFFFFFFFF;
  at.OffsetHigh = 0x7FFFFFFF;
  ASSERT_TRUE(LockFileEx(held, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at));
  // A user's files, and what is no temporary of an output of this run.
  kwq::write_file(dir / "x0001.wav.ab3xyz", riff);
  kwq::write_file(dir / "x0001.wav.backup7", {'b'});
  kwq::write_file(dir / ".x0001.wav.druvisk-notes1", {'n', 'o', 't', 'e', 's'});
  std::filesystem::create_directory(dir / ".x0001.wav.druvisk-folder");
  std::filesystem::create_hard_link(dir / "a.kwq", dir / ".x0001.wav.druvisk-arch11");
  kwq::write_file(dir / ".x0005.wav.druvisk-ab3xyz", riff);
  const RunResult r = run_druvisk({"a.kwq", "x"}, dir.path());
  CloseHandle(held);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(dir.files(),
            (std::vector<std::string>{".x0001.wav.druvisk-arch11", ".x0001.wav.druvisk-folder",
                                      ".x0001.wav.druvisk-lk9999", ".x0001.wav.druvisk-notes1",
                                      ".x0005.wav.druvisk-ab3xyz", "a.kwq", "x0000.wav",
                                      "x0001.wav", "x0001.wav.ab3xyz", "x0001.wav.backup7"}));
  EXPECT_EQ(std::filesystem::file_size(dir / "x0001.wav"), 44 + 2 * 2000u);
}

TEST(WindowsFaults, APipeClosedEarlyLeavesNoTemporary) {
  ScratchDir dir;
  kwq::write_file(dir / "a.kwq", tone_records(40));
  int fds[2];
  ASSERT_EQ(_pipe(fds, 256, _O_BINARY), 0);
  _close(fds[0]);  // no one reads what the run prints
  const pid_t pid = testing_support::spawn_druvisk({"a.kwq", "d"}, dir.path(), fds[1], fds[1]);
  _close(fds[1]);
  ASSERT_GT(pid, 0);
  const int status = testing_support::wait_druvisk(pid);
  // Windows has no SIGPIPE: the texts are lost and the run goes on, or ends with a write error.
  EXPECT_TRUE(status == 0 || status == 1) << status;
  for (const std::string& name : dir.files()) {
    EXPECT_FALSE(testing_support::is_temporary_name(name)) << name << " is a temporary";
    if (name.ends_with(".wav")) {
      EXPECT_EQ(std::filesystem::file_size(dir / name), 44 + 2 * 2000u) << name;
    }
  }
}

}  // namespace
