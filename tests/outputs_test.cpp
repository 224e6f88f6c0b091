// The outputs a user chooses: one record to standard output (-c), names from a template (--name),
// FLAC files (--flac), and the meter of a long record on a terminal. Each output is held against
// the WAV file a plain split writes for the same record; FLAC files are read back by the flac and
// FFmpeg command-line tools.
#include <gtest/gtest.h>

// The pipes of POSIX shells and pseudo-terminals: the tests of them are POSIX's alone.
#if !defined(_WIN32)
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>
#if defined(__APPLE__)
#include <util.h>
#else
#include <pty.h>
#endif
#endif

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <random>
#include <regex>
#include <thread>

#include "adpcm_encoder.hpp"
#include "flac/flac_output.hpp"
#include "flac/flac_sink.hpp"
#include "helpers.hpp"
#include "wav_builder.hpp"

namespace {

using kwq::Bytes;
using testing_support::missing_program;
using testing_support::run_druvisk;
using testing_support::run_into_file;
using testing_support::run_piped;
using testing_support::RunResult;
using testing_support::ScratchDir;
using testing_support::shell_in;
using testing_support::shell_program;
using Names = std::vector<std::string>;

// A PCM record of random big-endian samples of any width: every bit pattern, both signs.
Bytes random_pcm_record(std::uint16_t channels, std::uint16_t bits, std::uint32_t frames,
                        std::int64_t rate, std::uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes samples(std::size_t{frames} * channels * (bits / 8u));
  for (std::uint8_t& b : samples) b = static_cast<std::uint8_t>(rng());
  return kwq::form(
      {kwq::comm_chunk(channels, frames, bits, rate), kwq::sound_chunk("SSND", samples)});
}

Bytes adpcm_record(int blocks, std::uint32_t seed) {
  return kwq::adpcm_record(kwq::random_adpcm_blocks(blocks, seed), 37800);
}

// An archive whose last record is cut `cut` bytes before its end, inside its sound chunk.
Bytes cut_archive(const Bytes& first, const Bytes& last, std::size_t cut) {
  Bytes a = kwq::archive({first, last});
  a.resize(a.size() - cut);
  return a;
}

// The samples of a WAV file: its data chunk, wherever the header puts it.
Bytes data_chunk(const Bytes& wav) {
  auto le32 = [&](std::size_t at) {
    return std::size_t{wav[at]} | std::size_t{wav[at + 1]} << 8 | std::size_t{wav[at + 2]} << 16 |
           std::size_t{wav[at + 3]} << 24;
  };
  for (std::size_t at = 12; at + 8 <= wav.size(); at += 8 + le32(at + 4) + (le32(at + 4) & 1)) {
    if (std::string(wav.begin() + static_cast<std::ptrdiff_t>(at),
                    wav.begin() + static_cast<std::ptrdiff_t>(at + 4)) == "data") {
      const std::size_t end = std::min(wav.size(), at + 8 + le32(at + 4));
      return Bytes(wav.begin() + static_cast<std::ptrdiff_t>(at + 8),
                   wav.begin() + static_cast<std::ptrdiff_t>(end));
    }
  }
  return {};
}

std::string text_of(const Bytes& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

// The WAV file and the standard error of a plain split of one record of the archive.
struct Split {
  Bytes wav;
  std::string err;
};

// "#n" and "#n:1" (built with snprintf: g++ 12 warns falsely of "#" + std::to_string).
std::string range_of(int record, bool count = false) {
  char text[32];
  std::snprintf(text, sizeof text, count ? "#%d:1" : "#%d", record);
  return text;
}

Split split_one(const Bytes& archive, int record) {
  ScratchDir dir;
  kwq::write_file(dir / "a.kwq", archive);
  const RunResult r = run_druvisk({"a.kwq", "x", range_of(record, true)}, dir.path());
  EXPECT_EQ(r.status, 0) << r.err;
  char name[16];
  std::snprintf(name, sizeof name, "x%04d.wav", record);
  return {kwq::read_file(dir / name), r.err};
}

#if !defined(_WIN32)

std::string druvisk_line(const std::string& arguments) {
  return testing_support::shell_command(DRUVISK_BINARY, arguments);
}

// A run with a pseudo-terminal as its standard output (and standard error, unless err_fd is
// given). In raw mode the terminal passes every byte as it is.
struct TerminalRun {
  pid_t pid = -1;
  int terminal = -1;  // the controlling side, read here
  std::string shown;  // every byte the run sent to the terminal so far
};

TerminalRun start_on_terminal(const std::vector<std::string>& args,
                              const std::filesystem::path& cwd, bool raw, int err_fd = -1) {
  TerminalRun run;
  int run_side = -1;
  if (openpty(&run.terminal, &run_side, nullptr, nullptr, nullptr) != 0) return run;
  if (raw) {
    termios mode{};
    tcgetattr(run_side, &mode);
    cfmakeraw(&mode);
    tcsetattr(run_side, TCSANOW, &mode);
  }
  fcntl(run.terminal, F_SETFD, FD_CLOEXEC);
  fcntl(run_side, F_SETFD, FD_CLOEXEC);
  run.pid = testing_support::spawn_druvisk(args, cwd, run_side, err_fd >= 0 ? err_fd : run_side);
  close(run_side);
  return run;
}

// Reads what the run shows until the text is among it, the run ends, or the wait gives up.
bool read_until(TerminalRun& run, const std::string& text, int timeout_ms = 10000) {
  char buffer[65536];
  while (text.empty() || run.shown.find(text) == std::string::npos) {
    pollfd p{run.terminal, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) <= 0) return false;
    const ssize_t n = read(run.terminal, buffer, sizeof buffer);
    if (n <= 0) return false;  // EIO: the run has closed its side
    run.shown.append(buffer, static_cast<std::size_t>(n));
  }
  return true;
}

// Stops the run for longer than the second after which a meter shows, as a slow disk would hold
// it up.
void hold_up_for_a_second(const TerminalRun& run) {
  kill(run.pid, SIGSTOP);
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  kill(run.pid, SIGCONT);
}

// The lines of a text whose every line ends with "\n".
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  for (std::size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
    lines.push_back(text.substr(at, end - at));
  }
  return lines;
}

// Reads the rest, then the run's status. A slow build (a sanitizer's) may print nothing for many
// seconds while a long record is made: the wait is for the run's end, however long it takes.
int finish(TerminalRun& run) {
  read_until(run, "", testing_support::GIVE_UP_SECONDS * 1000);
  close(run.terminal);
  return testing_support::wait_for_status(run.pid);
}

// The lines a terminal shows for the bytes: a backspace moves back, a carriage return to the
// line's start, what follows writes over; blanks at a line's end are not seen.
std::vector<std::string> screen_lines(const std::string& bytes) {
  std::vector<std::string> lines(1);
  std::size_t column = 0;
  for (char c : bytes) {
    if (c == '\b') {
      column -= column > 0 ? 1 : 0;
    } else if (c == '\r') {
      column = 0;
    } else if (c == '\n') {
      lines.emplace_back();
      column = 0;
    } else {
      std::string& line = lines.back();
      if (line.size() <= column) line.resize(column + 1, ' ');
      line[column++] = c;
    }
  }
  for (std::string& line : lines) line.erase(line.find_last_not_of(' ') + 1);
  if (lines.back().empty()) lines.pop_back();
  return lines;
}

#endif

// ---- -c, --stdout -------------------------------------------------------------------------------

// Standard output cannot be rewound on a pipe: the header goes first with the sizes of the plan,
// and must be what the file gets once its count is known.
TEST(StandardOutput, TheBytesAreTheFileASplitWrites) {
  const Bytes pcm = random_pcm_record(2, 16, 3000, 44100, 1);
  const Bytes adpcm = adpcm_record(5, 2);
  struct Case {
    const char* what;
    Bytes archive;
    int record;
    bool warned;  // the split warns of the record, and -c must too
  };
  const Case cases[] = {
      {"PCM, the second record", kwq::archive({adpcm, pcm}), 1, false},
      {"ADPCM", kwq::archive({pcm, adpcm}), 1, false},
      {"PCM cut inside its samples", cut_archive(adpcm, pcm, 1001), 1, true},
      {"ADPCM cut inside a block", cut_archive(pcm, adpcm, 3001), 1, true},
      {"8-bit stereo", kwq::archive({random_pcm_record(2, 8, 999, 8000, 3)}), 0, false},
  };
  for (const Case& c : cases) {
    const Split split = split_one(c.archive, c.record);
    ASSERT_GT(split.wav.size(), 44u) << c.what;
    EXPECT_EQ(!split.err.empty(), c.warned) << c.what << ": " << split.err;
    ScratchDir dir;
    kwq::write_file(dir / "a.kwq", c.archive);
    const std::string range = range_of(c.record);
    for (const char* option : {"-c", "--stdout"}) {
      const RunResult piped = run_piped({option, "a.kwq", range}, dir.path());
      EXPECT_EQ(piped.status, 0) << c.what << ": " << piped.err;
      EXPECT_TRUE(piped.out == text_of(split.wav))
          << c.what << ": " << piped.out.size() << " bytes on the pipe, " << split.wav.size()
          << " in the file";
      EXPECT_EQ(piped.err, split.err) << c.what << ": the warnings go to standard error";
    }
    // A file as standard output can be rewound; one that holds bytes already keeps them.
    const RunResult to_file = run_druvisk({"-c", "a.kwq", range_of(c.record, true)}, dir.path());
    EXPECT_EQ(to_file.status, 0) << c.what;
    EXPECT_TRUE(to_file.out == text_of(split.wav)) << c.what << " into a file";
    kwq::write_file(dir / "o", {'b', 'e', 'f', 'o', 'r', 'e'});
    const RunResult after = run_into_file({"-c", "a.kwq", range}, dir.path(), dir.path() / "o");
    EXPECT_EQ(after.status, 0) << after.err;
    EXPECT_TRUE(text_of(kwq::read_file(dir / "o")) == "before" + text_of(split.wav))
        << c.what << ": after other bytes in a file";
    std::filesystem::remove(dir / "o");
    EXPECT_EQ(dir.files(), Names{"a.kwq"}) << c.what;
  }
}

TEST(StandardOutput, MoreThanOneRecordIsRefused) {
  ScratchDir dir;
  kwq::write_file(dir / "a.kwq", testing_support::tone_records(3));
  for (const char* range : {"#0:2", "#2:3"}) {
    const RunResult r = run_piped({"-c", "a.kwq", range}, dir.path());
    const char* colon = std::strchr(range, ':');
    const std::string n(range + 1, colon);
    EXPECT_EQ(r.status, 1) << range;
    EXPECT_EQ(r.out, "") << range;
    EXPECT_EQ(r.err, "druvisk: -c writes one record to standard output: give #" + n +
                         ":1 for record " + n + "\n")
        << range;
  }
  EXPECT_EQ(dir.files(), Names{"a.kwq"});
}

#if !defined(_WIN32)

TEST(StandardOutput, AClosedPipeEndsTheRunQuietly) {
  if (const std::string m = missing_program({"bash", "head"}); !m.empty()) {
    GTEST_SKIP() << "no " << m;
  }
  ScratchDir dir;
  // Far more than a pipe holds, as WAV and as FLAC.
  kwq::write_file(dir / "a.kwq", kwq::archive({adpcm_record(300, 4)}));
  for (const char* options : {"-c", "--flac -c"}) {
    if (std::strcmp(options, "-c") != 0 && !druvisk::flac_built()) continue;  // no FLAC output
    const auto [status, printed] =
        shell_in(dir, "bash -c \"" + druvisk_line(std::string(options) + " a.kwq") +
                          " 2>err | head -c 100 >/dev/null; exit \\${PIPESTATUS[0]}\"");
    EXPECT_EQ(status, 141) << options << ": " << printed;
    EXPECT_EQ(text_of(kwq::read_file(dir / "err")), "") << options;
    std::filesystem::remove(dir / "err");
    EXPECT_EQ(dir.files(), Names{"a.kwq"}) << options;
  }
}

// As gzip: samples are no text for a terminal, unless asked for twice.
TEST(StandardOutput, ATerminalOnlyWhenAskedTwice) {
  ScratchDir dir;
  const Bytes archive = kwq::archive({random_pcm_record(1, 16, 500, 22050, 5)});
  kwq::write_file(dir / "a.kwq", archive);
  const Bytes wav = split_one(archive, 0).wav;
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string shown;
    std::string err;
  };
  const Case cases[] = {
      {{"-c", "a.kwq"},
       1,
       "",
       "druvisk: standard output is a terminal, and samples are no text for it: send them to a "
       "file or a pipe, or give -c twice to write them there all the same\n"},
      {{"-cc", "a.kwq"}, 0, text_of(wav), ""},
      {{"--stdout", "-c", "a.kwq", "#0:1"}, 0, text_of(wav), ""},
  };
  for (const Case& c : cases) {
    std::FILE* err = std::tmpfile();
    TerminalRun run = start_on_terminal(c.args, dir.path(), true, fileno(err));
    ASSERT_GT(run.pid, 0);
    EXPECT_EQ(finish(run), c.status) << c.args[0];
    EXPECT_TRUE(run.shown == c.shown) << c.args[0] << ": " << run.shown.size() << " bytes shown";
    std::rewind(err);
    std::string said;
    for (int ch; (ch = std::fgetc(err)) != EOF;) said += static_cast<char>(ch);
    std::fclose(err);
    EXPECT_EQ(said, c.err) << c.args[0];
  }
  EXPECT_EQ(dir.files(), Names{"a.kwq"});
}

#endif

// ---- --name=TEMPLATE ----------------------------------------------------------------------------

TEST(NameTemplates, TheNamesTheyGive) {
  const Bytes archive = testing_support::tone_records(4);
  struct Case {
    std::vector<std::string> args;  // before the archive, and the range after it
    std::string range;
    Names files;  // under the run's folder, records 0 to 3 as r0000.wav to r0003.wav
    std::vector<int> records;
  };
  const Case cases[] = {
      {{"--name", "music_%03d.wav"}, "#2:2", {"music_002.wav", "music_003.wav"}, {2, 3}},
      {{"--name=out/deep/%d.wav"}, "#0:2", {"out/deep/0.wav", "out/deep/1.wav"}, {0, 1}},
      {{"-C", "dest", "--name=t%02d.wav"}, "#1:1", {"dest/t01.wav"}, {1}},
      {{"-C", "dest/", "--name=in/%d.wav"}, "#3", {"dest/in/3.wav"}, {3}},
      {{"--name=100%%_%4d.wav"}, "#1:1", {"100%_   1.wav"}, {1}},
      {{"--name=%%d%d"}, "#0:1", {"%d0"}, {0}},
  };
  ScratchDir reference;
  kwq::write_file(reference / "a.kwq", archive);
  ASSERT_EQ(run_druvisk({"a.kwq", "r"}, reference.path()).status, 0);
  for (const Case& c : cases) {
    ScratchDir dir;
    kwq::write_file(dir / "a.kwq", archive);
    std::vector<std::string> args = c.args;
    args.push_back("a.kwq");
    args.push_back(c.range);
    const RunResult r = run_druvisk(args, dir.path());
    const std::string what = c.args.back();
    EXPECT_EQ(r.status, 0) << what << ": " << r.err;
    EXPECT_EQ(r.err, "") << what;
    Names found;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir.path())) {
      if (entry.is_regular_file()) {
        found.push_back(std::filesystem::relative(entry.path(), dir.path()).generic_string());
      }
    }
    std::sort(found.begin(), found.end());
    Names wanted = c.files;
    wanted.push_back("a.kwq");
    std::sort(wanted.begin(), wanted.end());
    EXPECT_EQ(found, wanted) << what;
    for (std::size_t i = 0; i < c.files.size(); ++i) {
      char reference_name[16];
      std::snprintf(reference_name, sizeof reference_name, "r%04d.wav", c.records[i]);
      EXPECT_EQ(kwq::read_file(dir / c.files[i]), kwq::read_file(reference / reference_name))
          << what << ": " << c.files[i];
      // The progress line names the file as the template gives it, without -C's folder.
      const std::string name = c.files[i].substr(c.files[i].starts_with("dest/") ? 5 : 0);
      EXPECT_NE(r.out.find(" " + name + " ... 22050 Hz ok!\n"), std::string::npos)
          << what << ": " << r.out;
    }
  }
}

// Anything after a "%" that is not the one conversion for the number could read what the run was
// never given: refused before anything is written, the template in the message.
TEST(NameTemplates, TemplatesThatCouldEscapeAreRefused) {
  ScratchDir dir;
  kwq::write_file(dir / "a.kwq", testing_support::tone_records(2));
  for (const char* t : {"%s.wav", "%n%d.wav", "%d_%d.wav", "plain.wav", "%-3d.wav", "%ld.wav",
                        "%.3d.wav", "%1$d.wav", "%010d.wav", "%d.wav%", "%x.wav"}) {
    const RunResult r = run_druvisk({"--name", t, "a.kwq"}, dir.path());
    EXPECT_EQ(r.status, 1) << t;
    EXPECT_EQ(r.err.rfind("druvisk: --name=" + std::string(t) + ": ", 0), 0u) << t << ": " << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << t << ": " << r.err;
    EXPECT_EQ(dir.files(), Names{"a.kwq"}) << t;
  }
}

TEST(NameTemplates, AsEveryNameIs) {
  ScratchDir dir;
  kwq::write_file(dir / "a0.kwq", testing_support::tone_records(3));
  // With --name, a second argument that is no range is another archive: refused when the
  // template cannot keep the two archives' files apart, before anything is written.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--name=t%d.wav", "a0.kwq", "pre"},
        std::vector<std::string>{"--name=t%d.wav", "a0.kwq", "pre", "#0:1"}}) {
    const RunResult r = run_druvisk(args, dir.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err,
              "druvisk: --name=t%d.wav: no %a for the archive's name, so the 2 archives' files "
              "would have the same names\n");
    EXPECT_EQ(dir.files(), Names{"a0.kwq"});
  }
  // --list shows the names and writes nothing.
  const RunResult listed = run_druvisk({"--list", "--name=t_%02d.wav", "a0.kwq"}, dir.path());
  EXPECT_EQ(listed.status, 0) << listed.err;
  for (const char* name : {"t_00.wav", "t_01.wav", "t_02.wav"}) {
    EXPECT_NE(listed.out.find(name), std::string::npos) << name << " in\n" << listed.out;
  }
  EXPECT_EQ(dir.files(), Names{"a0.kwq"});
  // -n keeps a file the template names.
  kwq::write_file(dir / "t_01.wav", {'o', 'l', 'd'});
  const RunResult kept = run_druvisk({"-n", "--name=t_%02d.wav", "a0.kwq"}, dir.path());
  EXPECT_EQ(kept.status, 0) << kept.err;
  EXPECT_NE(kept.out.find(") t_01.wav ... exists, kept\n"), std::string::npos) << kept.out;
  EXPECT_EQ(kwq::read_file(dir / "t_01.wav"), (Bytes{'o', 'l', 'd'}));
  EXPECT_EQ(dir.files(), (Names{"a0.kwq", "t_00.wav", "t_01.wav", "t_02.wav"}));
  // The archive's own name from the template.
  const Bytes archive = kwq::read_file(dir / "a0.kwq");
  const RunResult itself = run_druvisk({"--name=a%d.kwq", "a0.kwq"}, dir.path());
  EXPECT_EQ(itself.status, 1);
  EXPECT_EQ(itself.err, "a0.kwq: is the archive itself; not written over\n");
  EXPECT_EQ(kwq::read_file(dir / "a0.kwq"), archive);
  EXPECT_EQ(dir.files(), (Names{"a0.kwq", "t_00.wav", "t_01.wav", "t_02.wav"}));
}

// A name that the file system refuses fails as the system says, in a split on one thread and on
// several and in a listing alike, and no folder of the template is made for it; a name as long as
// a path can be is listed.
TEST(NameTemplates, NamesTheSystemRefusesMakeNoFolders) {
  std::string folders;  // 20 nested ones
  for (int i = 0; i < 20; ++i) {
    char folder[8];
    std::snprintf(folder, sizeof folder, "d%d/", i);
    folders += folder;
  }
  const std::string wide(200, 'w');  // a folder's name the system takes
  std::string deep;                  // 20 folders, 4020 bytes: a path's 4095 leave 75
  for (int i = 0; i < 20; ++i) deep += wide + "/";
  struct Case {
    const char* what;
    std::string name_template;
    bool taken;
  };
  const Case cases[] = {
      {"a file name past the file system's", folders + std::string(300, 'x') + "%d.wav", false},
      {"a folder name past it", folders + std::string(300, 'x') + "/%d.wav", false},
      {"a long name in a folder made for it", "new/" + std::string(300, 'x') + "%d.wav", false},
      {"a path past a path's length", deep + std::string(71, 'y') + "%d.wav", false},
      {"a path as long as a path can be", deep + std::string(70, 'y') + "%d.wav", true},
  };
  const Bytes archive = testing_support::tone_records(2);
  for (const Case& c : cases) {
    ScratchDir dir;
    kwq::write_file(dir / "a.kwq", archive);
    if (c.taken) {
      for (const Names& args : {Names{"--list"}, Names{"-C", "out", "--list"}}) {
        Names line = args;
        line.insert(line.end(), {"--name=" + c.name_template, "a.kwq", "#0:1"});
        const RunResult r = run_druvisk(line, dir.path());
        EXPECT_EQ(r.status, 0) << c.what << " " << args[0] << ": " << r.err;
        EXPECT_NE(r.out.find(deep + std::string(70, 'y') + "0.wav\n"), std::string::npos) << c.what;
      }
#if !defined(_WIN32)  // a path past MAX_PATH is no name for every Windows program
      // Split there, new and over the file of the first run, with nothing beside it after.
      const std::string written = deep + std::string(70, 'y') + "0.wav";
      for (const char* jobs : {"-j1", "-j8", "-j1"}) {
        const RunResult r =
            run_druvisk({jobs, "--name=" + c.name_template, "a.kwq", "#0:1"}, dir.path());
        EXPECT_EQ(r.status, 0) << c.what << " " << jobs << ": " << r.err;
        EXPECT_EQ(testing_support::names_in(dir / deep), Names{std::string(70, 'y') + "0.wav"})
            << c.what << " " << jobs;
        // The whole path is longer than a path from the root can be: asked of its folder.
        const int folder = open((dir / deep).c_str(), O_RDONLY | O_DIRECTORY);
        struct stat s {};
        EXPECT_EQ(fstatat(folder, written.c_str() + deep.size(), &s, 0), 0)
            << c.what << " " << jobs;
        EXPECT_EQ(s.st_size, 44 + 2 * 2000) << c.what << " " << jobs;
        close(folder);
      }
#endif
      continue;
    }
    for (const Names& args :
         {Names{"-j1"}, Names{"-j8"}, Names{"--list"}, Names{"-C", "out", "--list"}}) {
      Names line = args;
      line.insert(line.end(), {"--name=" + c.name_template, "a.kwq"});
      const RunResult r = run_druvisk(line, dir.path());
      const std::string what = std::string(c.what) + ", " + args.back();
      EXPECT_EQ(r.status, 1) << what << ": " << r.err;
      EXPECT_TRUE(r.err.ends_with(": File name too long\n")) << what << ": " << r.err;
      EXPECT_EQ(dir.files(), Names{"a.kwq"}) << what << ": the folders made for it stay";
    }
  }
}

// A template's extension that says otherwise than the files are is warned of, either way.
TEST(NameTemplates, AnExtensionThatSaysOtherwiseIsWarnedOf) {
  struct Case {
    bool flac;
    const char* name_template;
    const char* warning;
  };
  const Case cases[] = {
      {false, "t%d.flac",
       "the names of --name=t%d.flac end in \".flac\", but the files are WAV "
       "(--flac writes FLAC)"},
      {false, "t%d.FLAC",
       "the names of --name=t%d.FLAC end in \".flac\", but the files are WAV "
       "(--flac writes FLAC)"},
      {false, "t%d.wav", nullptr},
      {false, "t%d", nullptr},
      {true, "t%d.wav",
       "the names of --name=t%d.wav do not end in \".flac\", but the files are FLAC"},
      {true, "t%d.flac", nullptr},
  };
  for (const Case& c : cases) {
    if (c.flac && !druvisk::flac_built()) continue;
    ScratchDir dir;
    kwq::write_file(dir / "a.kwq", testing_support::tone_records(1));
    Names args = {"--name=" + std::string(c.name_template), "a.kwq"};
    if (c.flac) args.insert(args.begin(), "--flac");
    const RunResult r = run_druvisk(args, dir.path());
    EXPECT_EQ(r.status, 0) << c.name_template << ": " << r.err;
    EXPECT_EQ(r.err,
              c.warning == nullptr ? "" : "druvisk: warning: " + std::string(c.warning) + "\n")
        << c.name_template;
  }
}

// ---- --flac -------------------------------------------------------------------------------------

// Lossless: every FLAC output, from a file and from a pipe, decodes with flac and with FFmpeg to
// the samples of the WAV file of the same record; flac -t passes on each; the files carry the
// samples' MD5 and the pipes the true sample count; all carry the tags of where they came from.
TEST(Flac, DecodesToTheSamplesOfTheWavFile) {
  if (!druvisk::flac_built()) GTEST_SKIP() << "this build has no FLAC output (no libFLAC)";
  if (const std::string m = missing_program({"flac", "metaflac"}); !m.empty()) {
    GTEST_SKIP() << "no " << m << ": the FLAC outputs are read back by flac, metaflac and ffmpeg";
  }
  // Windows seldom has FFmpeg (under Wine, never): there flac alone reads the files back.
  const bool have_ffmpeg = missing_program({"ffmpeg"}).empty();
#if defined(_WIN32)
  if (!have_ffmpeg) std::printf("no ffmpeg: the FLAC outputs are read back by flac alone\n");
#else
  if (!have_ffmpeg) {
    GTEST_SKIP() << "no ffmpeg: the FLAC outputs are read back by flac, metaflac and ffmpeg";
  }
#endif
  struct Case {
    const char* what;
    Bytes record;
    const char* raw;  // FFmpeg's raw format of WAV's samples
    std::size_t frame_bytes;
  };
  const Case cases[] = {
      {"8-bit mono", random_pcm_record(1, 8, 3001, 8000, 11), "u8", 1},
      {"8-bit stereo", random_pcm_record(2, 8, 3001, 11025, 12), "u8", 2},
      {"16-bit mono", random_pcm_record(1, 16, 3001, 22050, 13), "s16le", 2},
      {"16-bit stereo", random_pcm_record(2, 16, 3001, 44100, 14), "s16le", 4},
      {"24-bit mono", random_pcm_record(1, 24, 3001, 48000, 15), "s24le", 3},
      {"24-bit stereo", random_pcm_record(2, 24, 3001, 96000, 16), "s24le", 6},
      {"32-bit mono", random_pcm_record(1, 32, 3001, 44100, 17), "s32le", 4},
      {"32-bit stereo", random_pcm_record(2, 32, 3001, 44100, 18), "s32le", 8},
      {"ADPCM", adpcm_record(3, 19), "s16le", 2},
  };
  const std::string flac = shell_program("flac");
  const std::string metaflac = shell_program("metaflac");
  const std::string ffmpeg = shell_program("ffmpeg");
  const std::string album = "ALBUM=a.kwq\n";
  const std::string encoder = "ENCODER=druvisk " DRUVISK_VERSION "\n";
  for (const Case& c : cases) {
    // Record 1, behind a record of another kind, so that its number and offset are not zero.
    const Bytes archive = kwq::archive({random_pcm_record(1, 16, 10, 8000, 1), c.record});
    const Bytes wav = split_one(archive, 1).wav;
    const Bytes samples = data_chunk(wav);
    ASSERT_FALSE(samples.empty()) << c.what;
    ScratchDir dir;
    kwq::write_file(dir / "a.kwq", archive);
    // Whether this FFmpeg reads FLAC of this format at all: a file of flac's own making.
    kwq::write_file(dir / "w.wav", wav);
    if (have_ffmpeg) {
      shell_in(dir, flac + " -s -f -o w.flac w.wav && " + ffmpeg +
                        " -nostdin -v error -y -i w.flac -f " + c.raw + " w.raw");
    }
    const bool ffmpeg_reads = have_ffmpeg && kwq::read_file(dir / "w.raw") == samples;
    if (have_ffmpeg && !ffmpeg_reads)
      std::printf("%s: this FFmpeg cannot read such FLAC, only flac does\n", c.what);
    for (const char* name : {"w.wav", "w.flac", "w.raw"}) std::filesystem::remove(dir / name);

    const RunResult r = run_druvisk({"--flac", "a.kwq", "f", "#1:1"}, dir.path());
    ASSERT_EQ(r.status, 0) << c.what << ": " << r.err;
    EXPECT_EQ(r.err, "") << c.what;
    EXPECT_NE(r.out.find(" f0001.flac ... "), std::string::npos) << r.out;
    const RunResult piped = run_piped({"--flac", "-c", "a.kwq", "#1"}, dir.path());
    ASSERT_EQ(piped.status, 0) << c.what << ": " << piped.err;
    kwq::write_file(dir / "p.flac", Bytes(piped.out.begin(), piped.out.end()));
    // Into a file after other bytes, standard output can be rewound as a file of its own.
    kwq::write_file(dir / "o", {'b', 'e', 'f', 'o', 'r', 'e'});
    run_into_file({"--flac", "-c", "a.kwq", "#1"}, dir.path(), dir.path() / "o");
    EXPECT_TRUE(text_of(kwq::read_file(dir / "o")) ==
                "before" + text_of(kwq::read_file(dir / "f0001.flac")))
        << c.what << ": after other bytes";
    std::filesystem::remove(dir / "o");
    EXPECT_EQ(dir.files(), (Names{"a.kwq", "f0001.flac", "p.flac"})) << c.what;
    for (const std::string f : {"f0001.flac", "p.flac"}) {
      const std::string what = std::string(c.what) + ", " + f;
      const bool pipe = f == "p.flac";
      auto [status, said] = shell_in(dir, flac + " -t -s " + f);
      EXPECT_EQ(status, 0) << what << ": " << said;
      EXPECT_EQ(said, pipe ? f + ": WARNING, cannot check MD5 signature since it was unset in the "
                                 "STREAMINFO\n"
                           : "")
          << what;
      std::tie(status, said) = shell_in(dir, flac + " -d -s -f -o d.wav " + f);
      EXPECT_EQ(status, 0) << what << ": " << said;
      EXPECT_TRUE(data_chunk(kwq::read_file(dir / "d.wav")) == samples) << what << " by flac";
      if (ffmpeg_reads) {
        std::tie(status, said) =
            shell_in(dir, ffmpeg + " -nostdin -v error -y -i " + f + " -f " + c.raw + " d.raw");
        EXPECT_EQ(status, 0) << what << ": " << said;
        EXPECT_TRUE(kwq::read_file(dir / "d.raw") == samples) << what << " by ffmpeg";
      }
      std::tie(status, said) = shell_in(dir, metaflac + " --export-tags-to=- " + f);
      EXPECT_EQ(status, 0) << what;
      EXPECT_EQ(said,
                album + "TRACKNUMBER=1\nCOMMENT=record 1 at offset 0x00000800 of a.kwq\n" + encoder)
          << what;
      std::tie(status, said) = shell_in(dir, metaflac + " --show-total-samples --show-md5sum " + f);
      const std::string frames = std::to_string(samples.size() / c.frame_bytes);
      EXPECT_EQ(said.substr(0, said.find('\n') + 1), frames + "\n") << what;
      const bool no_md5 = said.find("00000000000000000000000000000000") != std::string::npos;
      EXPECT_EQ(no_md5, pipe) << what << ": the MD5 is in the file, a pipe has none";
      std::filesystem::remove(dir / "d.wav");
      std::filesystem::remove(dir / "d.raw");
    }
  }
}

// A record FLAC cannot hold fails alone: the outputs before it stay, an older file of its name
// is kept, and the message says why and what to do instead, which must work.
TEST(Flac, ARecordFlacCannotHoldFailsAlone) {
  if (!druvisk::flac_built()) GTEST_SKIP() << "this build has no FLAC output (no libFLAC)";
  struct Case {
    Bytes record;
    const char* shown_rate;
    const char* reason;
  };
  const Case cases[] = {
      {random_pcm_record(1, 16, 100, 0, 1), "0 Hz ", "FLAC cannot hold a rate of 0 Hz"},
      {random_pcm_record(1, 16, 100, 2000000, 2), "2000000 Hz ",
       "FLAC cannot hold a rate of 2000000 Hz"},
      {random_pcm_record(9, 16, 100, 44100, 3), "44100 Hz ", "FLAC cannot hold 9 channels"},
  };
  const Bytes good = random_pcm_record(1, 16, 100, 22050, 4);
  for (const Case& c : cases) {
    ScratchDir dir;
    kwq::write_file(dir / "a.kwq", kwq::archive({good, c.record, good}));
    kwq::write_file(dir / "f0001.flac", {'o', 'l', 'd'});
    const RunResult r = run_druvisk({"--flac", "a.kwq", "f"}, dir.path());
    EXPECT_EQ(r.status, 1) << c.reason;
    EXPECT_NE(r.out.find("(offset:0x00000800) f0001.flac ... " + std::string(c.shown_rate)),
              std::string::npos)
        << r.out;
    EXPECT_EQ(r.out.find("f0002"), std::string::npos) << "the run goes on after a failure";
    EXPECT_EQ(r.err.rfind("f0001.flac: " + std::string(c.reason), 0), 0u) << r.err;
    EXPECT_NE(r.err.find("without --flac the record is split to a WAV file"), std::string::npos)
        << r.err;
    EXPECT_EQ(dir.files(), (Names{"a.kwq", "f0000.flac", "f0001.flac"})) << c.reason;
    EXPECT_EQ(kwq::read_file(dir / "f0001.flac"), (Bytes{'o', 'l', 'd'})) << c.reason;
    if (missing_program({"flac"}).empty()) {
      EXPECT_EQ(shell_in(dir, shell_program("flac") + " -t -s f0000.flac").first, 0) << c.reason;
    }
    // Sent to standard output, the same refusal, and no bytes.
    const RunResult piped = run_piped({"--flac", "-c", "a.kwq", "#1"}, dir.path());
    EXPECT_EQ(piped.status, 1) << c.reason;
    EXPECT_EQ(piped.out, "") << c.reason;
    EXPECT_NE(piped.err.find(c.reason), std::string::npos) << piped.err;
    // What the message suggests.
    const RunResult wav = run_druvisk({"a.kwq", "w", "#1:1"}, dir.path());
    EXPECT_EQ(wav.status, 0) << c.reason << ": " << wav.err;
    // A listing fails where the split does, with the same reason; the JSON document says so.
    for (const std::vector<std::string>& listed :
         {Names{"--flac", "--list", "a.kwq", "f"}, Names{"--flac", "--list", "--json", "a.kwq"}}) {
      const RunResult l = run_druvisk(listed, dir.path());
      const std::string what = std::string(c.reason) + ", " + listed[2];
      EXPECT_EQ(l.status, 1) << what;
      EXPECT_EQ(l.err.rfind("druvisk: record 1 at offset 0x00000800: ", 0), 0u) << what << l.err;
      EXPECT_NE(l.err.find(c.reason), std::string::npos) << what << ": " << l.err;
      EXPECT_EQ(l.out.find("0x00001000"), std::string::npos) << what << ": " << l.out;
      EXPECT_EQ(l.out.find("4096"), std::string::npos) << what << ": " << l.out;
      if (listed[2] == "--json") {
        EXPECT_NE(l.out.find("\"complete\": false"), std::string::npos) << l.out;
      }
    }
  }
}

// Under --flac the texts name FLAC, and a listing gives the size of each FLAC file the split
// writes (the JSON document beside the WAV file's size, which stays for scripts).
TEST(Flac, TheListingAndTheTextsSayFlac) {
  if (!druvisk::flac_built()) GTEST_SKIP() << "this build has no FLAC output (no libFLAC)";
  std::array<std::uint8_t, 10> half_rate{0x40, 0x0E, 0xAC, 0x44, 0x80};  // 44100.5
  const Bytes fractional_rate = kwq::form({kwq::comm_chunk_with_field(2, 50, 16, half_rate),
                                           kwq::sound_chunk("SSND", Bytes(200, 0x21))});
  // The last record is cut inside its samples.
  Bytes archive = kwq::archive({random_pcm_record(1, 8, 3001, 8000, 21),
                                random_pcm_record(2, 24, 999, 48000, 22), adpcm_record(3, 23),
                                fractional_rate, random_pcm_record(2, 16, 5000, 44100, 24)});
  archive.resize(archive.size() - 1001);
  ScratchDir dir;
  kwq::write_file(dir / "a.kwq", archive);
  const RunResult split = run_druvisk({"--flac", "a.kwq", "f"}, dir.path());
  ASSERT_EQ(split.status, 0) << split.err;
  EXPECT_EQ(
      split.out.rfind("druvisk - splits a sound archive of AIFF records into FLAC files\n", 0), 0u);
  const std::string rate_warning =
      "druvisk: warning: record 3: its COMM rate field holds 44100.5, so its FLAC header says "
      "44100 Hz\n";
  EXPECT_EQ(split.err, rate_warning +
                           "druvisk: warning: record 4: the archive ends inside its sound chunk, "
                           "after 18999 of its 20000 bytes\n");
  const RunResult table = run_druvisk({"--flac", "--list", "a.kwq", "f"}, dir.path());
  ASSERT_EQ(table.status, 0) << table.err;
  EXPECT_EQ(table.err, split.err);
  const RunResult json = run_druvisk({"--flac", "--list", "--json", "a.kwq"}, dir.path());
  ASSERT_EQ(json.status, 0) << json.err;
  EXPECT_EQ(table.out.substr(0, table.out.find('\n')),
            "record  offset      sound  channels  bits    rate     frames   seconds  flac bytes  "
            "name");
  const RunResult wav_list = run_druvisk({"--list", "--json", "a.kwq"}, dir.path());
  for (int record = 0; record < 5; ++record) {
    char name[16];
    std::snprintf(name, sizeof name, "f%04d.flac", record);
    const std::string size = std::to_string(std::filesystem::file_size(dir / name));
    const std::size_t line = table.out.find(name);
    ASSERT_NE(line, std::string::npos) << table.out;
    const std::size_t start = table.out.rfind('\n', line) + 1;
    EXPECT_NE(table.out.substr(start, line - start).find(" " + size + "  "), std::string::npos)
        << name << " is " << size << " bytes:\n"
        << table.out;
    // Each JSON object is the WAV listing's, with the FLAC file's size after the WAV file's.
    const std::string key = "{\"record\": " + std::to_string(record) + ",";
    const std::size_t at = wav_list.out.find(key);
    ASSERT_NE(at, std::string::npos) << wav_list.out;
    const std::string object = wav_list.out.substr(at, wav_list.out.find('}', at) - at);
    EXPECT_NE(json.out.find(object + ", \"flac_bytes\": " + size + "}"), std::string::npos)
        << object << "\n"
        << json.out;
  }
}

// Tags are UTF-8 whatever bytes the archive's name holds: a byte that begins no character becomes
// U+FFFD, as in the JSON listing, and the record is written as any other.
TEST(Flac, AnArchiveNameThatIsNotUtf8) {
  if (!druvisk::flac_built()) GTEST_SKIP() << "this build has no FLAC output (no libFLAC)";
  if (const std::string m = missing_program({"metaflac"}); !m.empty()) GTEST_SKIP() << "no " << m;
  const std::string fffd = "\xEF\xBF\xBD";
  struct Case {
    const char* what;
    std::string name, tag, json;
  };
  const Case cases[] = {
      {"Latin-1", "\xE9t\xE9.kwq", fffd + "t" + fffd + ".kwq", "\\ufffdt\\ufffd.kwq"},
      {"a sequence cut short", "a\xC3.kwq", "a" + fffd + ".kwq", "a\\ufffd.kwq"},
      {"a surrogate", "\xED\xA0\x80.kwq", fffd + fffd + fffd + ".kwq", "\\ufffd\\ufffd\\ufffd.kwq"},
      {"valid UTF-8 stays", "caf\xC3\xA9.kwq", "caf\xC3\xA9.kwq", "caf\xC3\xA9.kwq"},
  };
  const Bytes archive =
      kwq::archive({random_pcm_record(1, 16, 10, 8000, 1), random_pcm_record(1, 16, 10, 8000, 2)});
  for (const Case& c : cases) {
    ScratchDir dir;
#if defined(_WIN32)
    // Names there are UTF-16, which the tool has as UTF-8: no name is bytes that are no UTF-8.
    if (c.name != c.tag) continue;
    kwq::write_file(dir / "a.kwq", archive);
    std::filesystem::rename(dir.path() / "a.kwq", dir.path() / testing_support::from_utf8(c.name));
#else
    kwq::write_file(dir / c.name, archive);
#endif
    const RunResult r = run_druvisk({"--flac", c.name, "f"}, dir.path());
    EXPECT_EQ(r.status, 0) << c.what << ": " << r.err;
    EXPECT_EQ(r.err, "") << c.what;
    const RunResult listed = run_druvisk({"--list", "--json", c.name}, dir.path());
    EXPECT_NE(listed.out.find("\"archive\": \"" + c.json + "\""), std::string::npos)
        << c.what << ": " << listed.out;
    for (const char* f : {"f0000.flac", "f0001.flac"}) {
      const auto [status, tags] =
          shell_in(dir, shell_program("metaflac") + " --no-utf8-convert --export-tags-to=- " + f);
      EXPECT_EQ(status, 0) << c.what << ", " << f;
      const std::string record = f[4] == '0' ? "0" : "1";
      const std::string offset = f[4] == '0' ? "0x00000000" : "0x00000800";
      EXPECT_EQ(tags, "ALBUM=" + c.tag + "\nTRACKNUMBER=" + record + "\nCOMMENT=record " + record +
                          " at offset " + offset + " of " + c.tag + "\nENCODER=druvisk " +
                          DRUVISK_VERSION + "\n")
          << c.what << ", " << f;
    }
  }
}

// What libFLAC itself refuses is told in its own words, not as a format it would not take.
TEST(Flac, ALibFlacRefusalNamesItsCause) {
  if (!druvisk::flac_built()) GTEST_SKIP() << "this build has no FLAC output (no libFLAC)";
  struct Case {
    const char* what;
    druvisk::SampleFormat format;
    const char* archive;
    const char* refusal;  // nullptr: the stream starts
  };
  const Case cases[] = {
      {"samples wider than FLAC holds",
       {44100, 1, 40},
       "a.kwq",
       "libFLAC would not start the stream: invalid bits per sample"},
      {"a rate FLAC holds not",
       {0, 1, 16},
       "a.kwq",
       "FLAC cannot hold a rate of 0 Hz (1 to 1048575 Hz)"},
      {"a name that is not UTF-8", {44100, 1, 16}, "\xE9t\xE9.kwq", nullptr},
  };
  druvisk::FlacEncoder encoder;
  for (const Case& c : cases) {
    testing_support::OutputStream out;
    druvisk::FlacSink sink(encoder, out.get(), true, {c.archive, 0, 0, "druvisk"});
    const bool began = sink.begin(c.format, 1000);
    EXPECT_EQ(began, c.refusal == nullptr) << c.what;
    if (c.refusal == nullptr) {
      EXPECT_TRUE(sink.end(0)) << c.what;
      continue;
    }
    ASSERT_NE(sink.refusal(), nullptr) << c.what;
    EXPECT_STREQ(sink.refusal(), c.refusal) << c.what;
  }
}

TEST(Flac, ATemplateThatDoesNotSayFlacIsWarnedOf) {
  if (!druvisk::flac_built()) GTEST_SKIP() << "this build has no FLAC output (no libFLAC)";
  ScratchDir dir;
  kwq::write_file(dir / "a.kwq", testing_support::tone_records(1));
  const RunResult r = run_druvisk({"--flac", "--name=t%d.wav", "a.kwq"}, dir.path());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err,
            "druvisk: warning: the names of --name=t%d.wav do not end in \".flac\", but the files "
            "are FLAC\n");
  EXPECT_EQ(dir.files(), (Names{"a.kwq", "t0.wav"}));
  EXPECT_EQ(text_of(kwq::read_file(dir / "t0.wav")).substr(0, 4), "fLaC");
  EXPECT_EQ(run_druvisk({"--flac", "--name=t%d.FLAC", "a.kwq"}, dir.path()).err, "");
}

// Names outside ASCII (and outside Windows' ANSI code pages), for the output and for the archive
// in the tags, as the user gave them. On Windows they come from the wide command line, the file
// is made by its wide name, and flac and metaflac find it by theirs.
TEST(Flac, NamesOutsideAscii) {
  if (!druvisk::flac_built()) GTEST_SKIP() << "this build has no FLAC output (no libFLAC)";
  if (const std::string m = missing_program({"flac", "metaflac"}); !m.empty()) {
    GTEST_SKIP() << "no " << m << ": the FLAC output is read back by flac and metaflac";
  }
  ScratchDir dir;
  const std::string archive = "Klänge-音.kwq";
  const std::string output = "Ωμ0000.flac";
  kwq::write_file(dir / "a.kwq", testing_support::tone_records(1));
  std::filesystem::rename(dir.path() / "a.kwq", dir.path() / testing_support::from_utf8(archive));
  const RunResult r = run_druvisk({"--flac", archive, "Ωμ"}, dir.path());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find(") " + output + " ... 22050 Hz ok!\n"), std::string::npos) << r.out;
  EXPECT_EQ(dir.files(), (Names{archive, output}));
  auto [status, said] =
      shell_in(dir, shell_program("flac") + " -t -s " + testing_support::quoted(output));
  EXPECT_EQ(status, 0) << said;
  EXPECT_EQ(said, "");
  std::tie(status, said) =
      shell_in(dir, shell_program("metaflac") + " --no-utf8-convert --show-tag=ALBUM " +
                        testing_support::quoted(output));
  EXPECT_EQ(status, 0) << said;
  EXPECT_EQ(said, "ALBUM=" + archive + "\n");
}

#if !defined(_WIN32)

// ---- the meter of a long record -----------------------------------------------------------------

// The meter shows once a record has taken a second. A record long enough for that on every
// machine would be gigabytes, so the run is stopped for longer than a second while the record is
// in work, as a slow disk would hold it up. Once done, the terminal shows the lines of a run
// without a terminal.
TEST(Meter, ALongRecordLeavesItsLineAsItWas) {
  ScratchDir dir;
  kwq::write_file(dir / "a.kwq", kwq::archive({adpcm_record(12000, 6), adpcm_record(1, 7)}));
  const RunResult plain = run_druvisk({"a.kwq", "x"}, dir.path());
  ASSERT_EQ(plain.status, 0) << plain.err;
  ASSERT_NE(plain.out.find(") x0000.wav ... 37800 Hz ok!\n"), std::string::npos) << plain.out;
  std::filesystem::remove(dir / "x0000.wav");
  std::filesystem::remove(dir / "x0001.wav");

  TerminalRun run = start_on_terminal({"a.kwq", "x"}, dir.path(), false);
  ASSERT_GT(run.pid, 0);
  const bool in_work = read_until(run, "x0000.wav ... 37800 Hz ");
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  hold_up_for_a_second(run);
  EXPECT_EQ(finish(run), 0);
  ASSERT_TRUE(in_work) << run.shown;
  EXPECT_EQ(screen_lines(run.shown), lines_of(plain.out))
      << "raw: " << testing::PrintToString(run.shown);
  if (std::regex_search(run.shown, std::regex("Hz [0-9]+%\b+"))) {
    EXPECT_EQ(run.shown.find("%", run.shown.find("x0001.wav")), std::string::npos)
        << "a short record shows no meter";
  } else {
    std::printf("the meter was not seen: the record was done before the run was held up\n");
  }
  EXPECT_EQ(dir.files(), (Names{"a.kwq", "x0000.wav", "x0001.wav"}));
}

// The pack's meter, held to the same: a long file (noise, encoded as ADPCM on one thread at the
// widest search) held up for longer than a second while its record is in work shows its
// percentage on its line, and the terminal ends with the lines of a run without one. The run is
// held up as soon as the record's line begins, while seconds of encoding lie ahead of it (some
// 8 ms a block here, 280 blocks: ten times what a fast machine needs to still be at work).
TEST(Meter, APacksLongRecordShowsItsPercentage) {
  ScratchDir dir;
  std::mt19937 random(29);
  std::uniform_int_distribution<int> sample(-20000, 20000);
  Bytes data;
  for (int i = 0; i < 18900 * 60; ++i) {
    const auto v = static_cast<std::uint16_t>(sample(random));
    data.push_back(static_cast<std::uint8_t>(v));
    data.push_back(static_cast<std::uint8_t>(v >> 8));
  }
  kwq::write_file(dir / "noise.wav", kwq::plain_wav({1, 1, 18900, 16}, data));
  const Names args = {"-j", "1", "--list", "--adpcm", "--quality=3", "--pack=new.kwq", "noise.wav"};
  const RunResult plain = run_druvisk(args, dir.path());
  ASSERT_EQ(plain.status, 0) << plain.err;
  ASSERT_NE(plain.out.find(") noise.wav ... 18900 Hz new record: "), std::string::npos)
      << plain.out;

  TerminalRun run = start_on_terminal(args, dir.path(), false);
  ASSERT_GT(run.pid, 0);
  const bool in_work = read_until(run, "noise.wav ... ");
  hold_up_for_a_second(run);
  EXPECT_EQ(finish(run), 0);
  ASSERT_TRUE(in_work) << run.shown;
  EXPECT_EQ(screen_lines(run.shown), lines_of(plain.out))
      << "raw: " << testing::PrintToString(run.shown);
  EXPECT_TRUE(std::regex_search(run.shown, std::regex("noise\\.wav \\.\\.\\. [0-9]+%\b+")))
      << "raw: " << testing::PrintToString(run.shown);

  // With -q nothing at all is shown.
  Names quiet = args;
  quiet.insert(quiet.begin(), "-q");
  TerminalRun hushed = start_on_terminal(quiet, dir.path(), false);
  ASSERT_GT(hushed.pid, 0);
  EXPECT_EQ(finish(hushed), 0);
  EXPECT_EQ(hushed.shown, "");
  EXPECT_EQ(dir.files(), (Names{"noise.wav"}));
}

#endif

}  // namespace
