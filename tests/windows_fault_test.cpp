// Faults that Windows has in its own way: Ctrl-C and Ctrl-Break on the console, the read-only
// attribute, names that differ and lead to one file, a pipe whose reader has gone.
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <fcntl.h>
#include <gtest/gtest.h>
#include <io.h>
#include <windows.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "adpcm_encoder.hpp"
#include "helpers.hpp"

namespace {

using kwq::Bytes;
using testing_support::run_druvisk;
using testing_support::RunResult;
using testing_support::ScratchDir;
using testing_support::tone_records;

// An archive whose record 1 takes long enough to be caught in work: 20000 ADPCM blocks.
Bytes archive_with_a_long_record() {
  const Bytes blocks = kwq::random_adpcm_blocks(20000, 4);
  return kwq::archive({kwq::pcm_record(kwq::tone(200, 1, 440, 22050, 8000), 1, 22050),
                       kwq::adpcm_record(blocks, 37800)});
}

constexpr std::uintmax_t LONG_RECORD_WAV_SIZE = 44 + 20000u * 8064u;

bool temporary_in_work(const ScratchDir& dir, const std::string& name) {
  for (const std::string& n : dir.files()) {
    if (n.starts_with("." + name + ".druvisk-")) return true;
  }
  return false;
}

// Waits until the run has the temporaries of the given outputs open at once, and the outputs
// before them are complete: on several threads the later records are read ahead, and the first
// one's output comes only in its turn.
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
  for (int tries = 0; tries < 20000; ++tries) {
    if (seen()) return true;
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  return false;
}

bool wait_for_temporary(const ScratchDir& dir, const std::string& name) {
  return wait_for_temporaries(dir, {name}, {});
}

int null_output() {
  return _open("NUL", _O_WRONLY | _O_BINARY);
}

std::atomic<int> events_seen{0};

BOOL WINAPI keep_running(DWORD) {
  ++events_seen;
  return TRUE;
}

// Whether the test itself got an event since `before`: then the run it started got it too.
bool event_arrived(int before) {
  for (int tries = 0; tries < 2000 && events_seen <= before; ++tries) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return events_seen > before;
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
  for (DWORD event : {DWORD{CTRL_C_EVENT}, DWORD{CTRL_BREAK_EVENT}}) {
    const std::string what = event == CTRL_C_EVENT ? "Ctrl-C" : "Ctrl-Break";
    ScratchDir dir;
    kwq::write_file(dir / "a.kwq", archive);
    kwq::write_file(dir / "x0001.wav", {'o', 'l', 'd'});
    const int out = null_output();
    const pid_t pid = testing_support::spawn_druvisk({"a.kwq", "x"}, dir.path(), out, out);
    _close(out);
    ASSERT_GT(pid, 0);
    const bool caught = wait_for_temporaries(dir, {"x0001.wav"}, {"x0000.wav"});
    // Every process on the console gets it: the run, and the test, which lets it pass.
    const bool sent = GenerateConsoleCtrlEvent(event, 0) != 0;
    const DWORD error = GetLastError();
    const int status = testing_support::wait_druvisk(pid);
    if (!sent) {
      // Wine's console sends Ctrl-C but not Ctrl-Break.
      not_sent += what + " (error " + std::to_string(error) + ") ";
      std::printf("skipped: the console sends no %s here (error %lu)\n", what.c_str(), error);
      continue;
    }
    ++sent_events;
    ASSERT_TRUE(caught) << "the long record was not seen in work";
    EXPECT_EQ(status, 128 + 2) << what;
    EXPECT_EQ(dir.files(), (std::vector<std::string>{"a.kwq", "x0000.wav", "x0001.wav"})) << what;
    EXPECT_EQ(kwq::read_file(dir / "x0001.wav"), (Bytes{'o', 'l', 'd'})) << what;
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
  const int out = null_output();
  const pid_t pid = testing_support::spawn_druvisk({"-j", "4", "a.kwq", "x"}, dir.path(), out, out);
  _close(out);
  ASSERT_GT(pid, 0);
  const bool caught = wait_for_temporaries(dir, in_work, {"x0000.wav"});
  const bool sent = GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0) != 0;
  const DWORD error = GetLastError();
  const int status = testing_support::wait_druvisk(pid);
  if (!sent) GTEST_SKIP() << "the console sends no Ctrl-C here (error " << error << ")";
  ASSERT_TRUE(caught) << "the three records were not seen in work at once";
  EXPECT_EQ(status, 128 + 2);
  EXPECT_EQ(dir.files(), (std::vector<std::string>{"a.kwq", "x0000.wav", "x0001.wav", "x0002.wav",
                                                   "x0003.wav"}));
  for (const std::string& name : in_work) {
    EXPECT_EQ(kwq::read_file(dir / name), (Bytes{'o', 'l', 'd'})) << name;
  }
}

TEST(WindowsFaults, CtrlCIgnoredAtTheStartStaysIgnored) {
  if (const std::string why = own_console(); !why.empty()) GTEST_SKIP() << why;
  ScratchDir dir;
  kwq::write_file(dir / "a.kwq", archive_with_a_long_record());
  // A run started with Ctrl-C ignored, as `start /b` and a process group of its own give it.
  SetConsoleCtrlHandler(nullptr, TRUE);
  const int out = null_output();
  const pid_t pid = testing_support::spawn_druvisk({"a.kwq", "x"}, dir.path(), out, out);
  _close(out);
  SetConsoleCtrlHandler(nullptr, FALSE);
  ASSERT_GT(pid, 0);
  const bool caught = wait_for_temporary(dir, "x0001.wav");
  const int before = events_seen;
  const bool sent = GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0) != 0;
  const DWORD error = GetLastError();
  const bool arrived = sent && event_arrived(before);
  const int status = testing_support::wait_druvisk(pid);
  if (!sent) GTEST_SKIP() << "the console sends no Ctrl-C here (error " << error << ")";
  ASSERT_TRUE(caught) << "the long record was not seen in work";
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
