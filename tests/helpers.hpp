// Test fixtures: streams over bytes, scratch folders, and runs of the built tool.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "archive_builder.hpp"
#include "common/sample_sink.hpp"
#include "record/record.hpp"

namespace testing_support {

using kwq::Bytes;

// A read stream over a copy of bytes.
class InputStream {
 public:
  explicit InputStream(const Bytes& bytes);
  ~InputStream();
  InputStream(const InputStream&) = delete;
  InputStream& operator=(const InputStream&) = delete;
  std::FILE* get() const { return file_; }

 private:
  std::FILE* file_;
};

// An anonymous file to write an output into, and to read it back.
class OutputStream {
 public:
  OutputStream();
  ~OutputStream();
  OutputStream(const OutputStream&) = delete;
  OutputStream& operator=(const OutputStream&) = delete;
  std::FILE* get() const { return file_; }
  Bytes contents() const;

 private:
  std::FILE* file_;
};

// Whom a scratch folder is open to: its owner, or every user too (for runs as another user).
enum class Reach { owner, everyone };

// Why a folder open to every user cannot be had (every place for one is closed to others, as a
// private TMPDIR is), or "" when it can.
const std::string& why_no_folder_for_everyone();

// The names of the files in a folder, sorted.
std::vector<std::string> names_in(const std::filesystem::path& folder);

class ScratchDir {
 public:
  explicit ScratchDir(Reach reach = Reach::owner);
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::string operator/(const std::string& name) const { return (path_ / name).string(); }
  // The names of the files in the folder, sorted.
  std::vector<std::string> files() const;

 private:
  std::filesystem::path path_;
};

struct RunResult {
  int status = -1;  // the exit status, or 128 + the signal that ended it
  std::string out;
  std::string err;
};

// A shell command that runs a built program of the project (through the emulator of a cross build).
std::string shell_command(const std::string& program, const std::string& arguments);

// The command line that runs the built druvisk, or another copy of it, with the arguments (through
// the emulator of a cross build).
std::vector<std::string> druvisk_command(const std::vector<std::string>& args,
                                         const std::string& program = DRUVISK_BINARY);

// Starts the built druvisk (or the copy named by program) with the arguments in the folder cwd,
// its standard output and error on the given descriptors. Returns its process id, or -1.
pid_t spawn_druvisk(const std::vector<std::string>& args, const std::filesystem::path& cwd,
                    int out_fd, int err_fd, const std::string& program = DRUVISK_BINARY);

#if !defined(_WIN32)
// Waits for a run to end: its exit status, or 128 + the signal that ended it.
int wait_for_status(pid_t pid);

// How long a wait for what a held run must come to goes on: only a run that went wrong takes it,
// however slow or busy the machine.
inline constexpr int GIVE_UP_SECONDS = 300;

// Whether the condition came true before GIVE_UP_SECONDS, looked at every millisecond.
bool comes_true(const std::function<bool()>& condition);
#endif

#if defined(__linux__)
// A run held at a known point, whatever the speed of the machine, of the run or of the test. Its
// standard output is a pipe of one page, filled here before the run starts so that what the run
// prints from its start through the text `through` fills the page to its last byte. A pipe takes
// a small write into the page it is filling only while the write fits there, and a new page only
// once the reader has emptied the last one. held() reads nothing until the run has filled the
// page, then all of it but its last byte: the run's next print waits, for as long as the test
// likes. A record's line is printed before its
// output has its name, so a run held after "NAME ... " has not named that output.
class HeldRun {
 public:
  // Starts the built druvisk with the arguments in the folder cwd, its standard error on err_fd
  // (the null device when -1).
  HeldRun(const std::vector<std::string>& args, const std::filesystem::path& cwd,
          const std::string& through, int err_fd = -1);
  ~HeldRun();
  HeldRun(const HeldRun&) = delete;
  HeldRun& operator=(const HeldRun&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  // Waits until the run has printed `through`: true when it printed that and nothing else, so that
  // it cannot get past its next print; false when it printed other text or ended first.
  bool held();

  // Whether the run ends, held as it is, before GIVE_UP_SECONDS. Its status is kept for finish().
  bool ends_held();

  // Lets the run go on: reads what it prints to the end, and waits for it. Its exit status, or
  // 128 + the signal that ended it.
  int finish();

  // What the run printed that the test has read.
  const std::string& printed() const { return printed_; }

  // Whether the run told of the output as made: its line ended in "ok!".
  bool told_ok(const std::string& name) const;

 private:
  int read_some(std::size_t most);
  bool ended();  // whether the run has ended, its status kept

  std::string through_;
  int pipe_ = -1;           // the end read here
  std::size_t filler_ = 0;  // the bytes put into the page before the run started
  std::size_t unread_ = 0;  // of those, the bytes still to be read past
  pid_t pid_ = -1;
  int status_ = -1;
  bool ended_ = false;
  std::string printed_;
};

// Whether the run holds an unnamed file open in the folder: a temporary made without a name.
bool holds_unnamed_file(pid_t pid, const std::filesystem::path& folder);

// Whether the output of that name is in work in the folder: its temporary is there by a name of
// its own, or the run holds an unnamed file there (the only output in work).
bool output_in_work(pid_t pid, const std::filesystem::path& folder, const std::string& name);

// Whether the run is held at its next print (see HeldRun::held) with the output of that name in
// work, waited for as long as a run that went wrong takes.
bool held_in_work(HeldRun& run, const std::filesystem::path& folder, const std::string& name);
#endif

// Runs the built druvisk with the arguments in the folder cwd.
RunResult run_druvisk(const std::vector<std::string>& args, const std::filesystem::path& cwd);

// Runs the built druvisk with its standard output on a pipe, read here: all of it, or only
// `keep` bytes before this end of the pipe is closed.
RunResult run_piped(const std::vector<std::string>& args, const std::filesystem::path& cwd,
                    std::size_t keep = std::string::npos);

// Runs the built druvisk with its standard output the file at path, after the bytes it holds, as
// `{ printf BYTES; druvisk ...; } >path` has it: open for writing, not appending, so that the run
// may go back to where its own bytes began. What it printed there stays in the file.
RunResult run_into_file(const std::vector<std::string>& args, const std::filesystem::path& cwd,
                        const std::filesystem::path& path);

// Runs the built druvisk with its standard output the file at path, opened with open()'s flags as
// a shell opens it: O_WRONLY | O_APPEND for `>>`, O_RDWR for `1<>`, O_WRONLY | O_TRUNC for `>`.
RunResult run_onto_file(const std::vector<std::string>& args, const std::filesystem::path& cwd,
                        const std::filesystem::path& path, int flags);

// A command line in the folder, run by sh (by cmd.exe on Windows): its status and what it printed
// on standard output and error, the lines ended with "\n" on every platform.
std::pair<int, std::string> shell_in(const ScratchDir& dir, const std::string& command);

// The first of the programs that cannot be found on the PATH, or "".
std::string missing_program(std::initializer_list<const char*> programs);

// A program found on the PATH as the first word of a shell_in command line: on Windows its full
// path, quoted, so that cmd.exe starts that file and makes no search of its own (which fails now
// and then under Wine, the program there all the same); elsewhere its name.
std::string shell_program(const char* name);

// Runs the tool as an unprivileged user (nobody) when the tests run as root, for whom no file is
// closed. It runs a copy of the binary put into cwd, which must be open to that user: the build
// may lie in a folder that only its owner can enter.
RunResult run_unprivileged(const std::vector<std::string>& args, const std::filesystem::path& cwd);

#if defined(_WIN32)
// Waits for a druvisk started by spawn_druvisk and gives its exit status. There the id that
// spawn_druvisk returns is the helpers' own, for this alone.
int wait_druvisk(pid_t pid);

// Whether a druvisk started by spawn_druvisk ends within the time given. It is waited for with
// wait_druvisk all the same.
bool druvisk_ends_within(pid_t pid, unsigned long milliseconds);
#endif

// Sets an environment variable for the programs started from now on; a null value removes it.
void set_environment(const char* name, const char* value);

// A file with the bytes of each piece at its offset and nothing written between them (a sparse
// file, where the file system has them). False when it cannot be made.
bool write_sparse_file(const std::string& path,
                       const std::vector<std::pair<std::int64_t, Bytes>>& pieces);

// A word for shell_command's arguments that the shell (sh, or cmd.exe on Windows) passes as it is.
std::string quoted(const std::string& word);

// Names are UTF-8 text in the tests, as they are for the tool.
std::filesystem::path from_utf8(const std::string& name);
std::string to_utf8(const std::filesystem::path& path);

// A sink that keeps the samples it is given, in the order they come.
class BytesSink final : public druvisk::SampleSink {
 public:
  bool begin(const druvisk::SampleFormat& given, std::int32_t planned_bytes) override {
    format = given;
    planned = planned_bytes;
    return true;
  }
  bool put(std::span<const std::uint8_t> samples) override {
    bytes.insert(bytes.end(), samples.begin(), samples.end());
    return true;
  }
  bool end(std::int32_t) override { return true; }
  druvisk::SampleFormat format{};
  std::int32_t planned = 0;
  Bytes bytes;
};

// A sound chunk of the given kind and size through its plan and its writer, the archive holding
// `held` after the chunk's header; the PCM copy through a buffer of pcm_buffer bytes.
struct ChunkWritten {
  druvisk::SoundPlan plan;
  std::int32_t written = 0;  // what the writer says it wrote
  Bytes bytes;               // what it gave
};
ChunkWritten write_sound_chunk(druvisk::SoundKind kind, std::int32_t size,
                               const druvisk::SoundFormat& format, const Bytes& held,
                               std::size_t pcm_buffer = 12 * 5);

// The first line of every run without options.
inline const std::string BANNER =
    "druvisk - splits a sound archive of AIFF records into WAV files\n";

// An archive of count 16-bit mono records at 22050 Hz, each 2000 frames of a tone of its own.
Bytes tone_records(int count);

// A mono ADPCM record at 37800 Hz whose "APCM" chunk holds `blocks` blocks of random bytes and
// `extra` bytes of one more: the split reads that block whole, running on past the chunk.
Bytes partial_block_record(int blocks, int extra, std::uint32_t seed);

// The standard output of a run without the banner line.
std::string after_banner(const std::string& out);

// Whether a file's name is of the form the tool gives its temporaries.
bool is_temporary_name(const std::string& name);

// What a temporary of an output is named, with six drawn letters.
std::string temporary_of(const std::string& output, const std::string& drawn);

std::string hex(const Bytes& bytes);

}  // namespace testing_support
