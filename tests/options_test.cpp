// The options and the warnings: what each option asks, and that without them nothing changes.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <regex>
#include <sstream>

#include "adpcm/probes.hpp"
#include "adpcm_encoder.hpp"
#include "common/numbers.hpp"
#include "flac/flac_output.hpp"
#include "helpers.hpp"

namespace {

using kwq::Bytes;
using testing_support::after_banner;
using testing_support::run_druvisk;
using testing_support::RunResult;
using testing_support::ScratchDir;

using testing_support::BANNER;

// 16-bit mono PCM, 16-bit stereo PCM, three ADPCM blocks, 8-bit PCM.
Bytes mixed_archive() {
  const Bytes blocks = kwq::random_adpcm_blocks(3, 5);
  const std::vector<std::int16_t> mono = kwq::tone(300, 1, 440, 22050, 9000);
  const std::vector<std::int16_t> stereo = kwq::tone(250, 2, 220, 44100, 9000);
  return kwq::archive(
      {kwq::pcm_record(mono, 1, 22050), kwq::pcm_record(stereo, 2, 44100),
       kwq::adpcm_record(blocks, 37800),
       kwq::form({kwq::comm_chunk(1, 64, 8, 8000), kwq::sound_chunk("SSND", Bytes(64, 0x40))})});
}

class Options : public ::testing::Test {
 protected:
  ScratchDir dir;
  void SetUp() override { kwq::write_file(dir / "a.kwq", mixed_archive()); }
  RunResult run(const std::vector<std::string>& args) { return run_druvisk(args, dir.path()); }
  std::vector<std::string> outputs() {
    std::vector<std::string> names = dir.files();
    std::erase(names, "a.kwq");
    return names;
  }
};

TEST_F(Options, HelpAndVersion) {
  for (const char* help : {"-h", "--help"}) {
    const RunResult r = run({help});
    EXPECT_EQ(r.status, 0) << help;
    EXPECT_EQ(r.out.rfind("usage: druvisk [OPTION]... ARCHIVE PREFIX [#n:m]\n", 0), 0u) << help;
    for (const char* option : {"-C, --directory=DIR", "-l, --list", "--json", "-n, --no-clobber",
                               "-q, --quiet", "-h, --help", "-V, --version"}) {
      EXPECT_NE(r.out.find(option), std::string::npos) << option;
    }
    EXPECT_EQ(r.err, "");
  }
  // The version, then what this build has: FLAC or not, and the kernels this processor runs.
  std::string kernels;
  for (const druvisk::AdpcmKernel* kernel : druvisk::adpcm_kernels_here()) {
    kernels += std::string(" ") + kernel->name;
  }
  const std::string build = std::string("FLAC output: ") + (druvisk::flac_built() ? "yes" : "no") +
                            "; ADPCM kernels this processor runs:" + kernels + "\n";
  for (const char* version : {"-V", "--version"}) {
    const RunResult r = run({version});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "druvisk " DRUVISK_VERSION "\n" + build);
    EXPECT_EQ(r.err, "");
  }
  // Help wins wherever it stands among the options, and nothing is converted.
  EXPECT_EQ(run({"-q", "--help", "a.kwq", "x"}).status, 0);
  EXPECT_TRUE(outputs().empty());
}

TEST_F(Options, MistakesAreRefusedBeforeAnythingIsRead) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  const Case cases[] = {
      {{"--bogus", "a.kwq", "x"}, "druvisk: unknown option '--bogus'\n"},
      {{"-x", "a.kwq", "x"}, "druvisk: unknown option '-x'\n"},
      {{"-qx", "a.kwq", "x"}, "druvisk: unknown option '-x'\n"},
      {{"-C"}, "druvisk: option '-C' needs a folder\n"},
      {{"--directory"}, "druvisk: option '--directory' needs a folder\n"},
      {{"--quiet=yes", "a.kwq", "x"}, "druvisk: option '--quiet' takes no value\n"},
      {{"--json", "a.kwq", "x"}, "druvisk: --json goes with --list\n"},
      {{"-C", "", "a.kwq", "x"},
       "druvisk: -C '' names no folder: give a folder's name (-C . for this one)\n"},
      {{"--directory=", "a.kwq", "x"},
       "druvisk: -C '' names no folder: give a folder's name (-C . for this one)\n"},
      // After the arguments as before them.
      {{"a.kwq", "x", "--bogus"}, "druvisk: unknown option '--bogus'\n"},
      {{"a.kwq", "x", "#0:1", "-x"}, "druvisk: unknown option '-x'\n"},
      {{"a.kwq", "x", "-C"}, "druvisk: option '-C' needs a folder\n"},
      {{"a.kwq", "x", "--json"}, "druvisk: --json goes with --list\n"},
  };
  for (const Case& c : cases) {
    const RunResult r = run(c.args);
    EXPECT_EQ(r.status, 1) << c.error;
    EXPECT_EQ(r.out, "") << c.error;
    EXPECT_EQ(r.err, c.error + "Try 'druvisk --help' for more information.\n");
  }
  EXPECT_TRUE(outputs().empty());
}

TEST_F(Options, PositionalArgumentsAsBefore) {
  // Fewer than two arguments: the usage line, status 1, also after options.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"-n"}, std::vector<std::string>{"-n", "a.kwq"}}) {
    const RunResult r = run(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, BANNER + "usage: druvisk KWQ_File WAV_File [#n:m]\n");
  }
  // "--" ends the options: an archive whose name begins with "-".
  std::filesystem::copy_file(dir / "a.kwq", dir / "-a.kwq");
  RunResult r = run({"--", "-a.kwq", "y", "#0:1"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(after_banner(r.out), "(offset:0x00000000) y0000.wav ... 22050 Hz ok!\n");
}

// Every file below the folder, by its path there, with its bytes.
std::map<std::string, Bytes> tree(const std::filesystem::path& folder) {
  std::map<std::string, Bytes> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
    if (entry.is_regular_file()) {
      files[entry.path().lexically_relative(folder).generic_string()] =
          kwq::read_file(entry.path().string());
    }
  }
  return files;
}

// A run in a folder of its own, with the mixed archive and an older x0001.wav, which -n keeps.
struct FreshRun {
  RunResult result;
  std::map<std::string, Bytes> files;
};

FreshRun run_fresh(const std::vector<std::string>& args) {
  ScratchDir d;
  kwq::write_file(d / "a.kwq", mixed_archive());
  kwq::write_file(d / "x0001.wav", {'o', 'l', 'd'});
  FreshRun run{run_druvisk(args, d.path()), {}};
  run.files = tree(d.path());
  return run;
}

// Options after the arguments and between them do what they do before them: the same texts,
// status and files as the same line with the options first.
TEST(OptionsAnywhere, DoWhatTheyDoBeforeTheArguments) {
  struct Case {
    std::vector<std::string> anywhere;
    std::vector<std::string> first;
  };
  const Case cases[] = {
      {{"a.kwq", "x", "-n"}, {"-n", "a.kwq", "x"}},
      {{"a.kwq", "-q", "x"}, {"-q", "a.kwq", "x"}},
      {{"a.kwq", "x", "#1:2", "--no-clobber", "-q"}, {"-nq", "a.kwq", "x", "#1:2"}},
      {{"a.kwq", "x", "-C", "o", "#0:2"}, {"-C", "o", "a.kwq", "x", "#0:2"}},
      {{"a.kwq", "-Co", "x"}, {"-C", "o", "a.kwq", "x"}},
      {{"a.kwq", "x", "--directory", "o"}, {"-C", "o", "a.kwq", "x"}},
      {{"a.kwq", "x", "#2:1", "--directory=o"}, {"-C", "o", "a.kwq", "x", "#2:1"}},
      {{"a.kwq", "#2:1", "--list"}, {"--list", "a.kwq", "#2:1"}},
      {{"a.kwq", "x", "--json", "#3", "-l"}, {"-l", "--json", "a.kwq", "x", "#3"}},
      {{"a.kwq", "x", "#0:1", "-V"}, {"-V"}},
      // A third argument that is no range, and those after it, are still warned of.
      {{"a.kwq", "x", "2:1", "-q"}, {"-q", "a.kwq", "x", "2:1"}},
      {{"a.kwq", "x", "#0:1", "more", "-n", "most"}, {"-n", "a.kwq", "x", "#0:1", "more", "most"}},
  };
  for (const Case& c : cases) {
    const std::string what = testing::PrintToString(c.anywhere);
    const FreshRun anywhere = run_fresh(c.anywhere);
    const FreshRun first = run_fresh(c.first);
    EXPECT_EQ(anywhere.result.status, first.result.status) << what;
    EXPECT_EQ(anywhere.result.out, first.result.out) << what;
    EXPECT_EQ(anywhere.result.err, first.result.err) << what;
    EXPECT_EQ(anywhere.files, first.files) << what;
  }
  // The case of the report: the older file is kept, and nothing is said to be ignored.
  const FreshRun kept = run_fresh({"a.kwq", "x", "-n"});
  EXPECT_EQ(kept.files.at("x0001.wav"), (Bytes{'o', 'l', 'd'}));
  EXPECT_EQ(kept.result.err, "");
}

// "--" ends the options wherever it stands: a name that begins with "-" comes after it. A bare "-"
// is a name without it.
TEST(OptionsAnywhere, DoubleDashEndsThem) {
  struct Case {
    std::vector<std::string> args;
    const char* written;  // a WAV file the run writes
    std::string err;
  };
  const Case cases[] = {
      {{"a.kwq", "--", "-q", "#0:1"}, "-q0000.wav", ""},
      {{"-q", "a.kwq", "--", "--", "#2:1"}, "--0002.wav", ""},
      {{"a.kwq", "-", "#0:1"}, "-0000.wav", ""},
      {{"a.kwq", "x", "--", "-n"},
       "x0001.wav",  // replaced: no -n was read
       "druvisk: warning: \"-n\" is ignored: a record range begins with \"#\" (#n:m)\n"},
  };
  for (const Case& c : cases) {
    const FreshRun r = run_fresh(c.args);
    EXPECT_EQ(r.result.status, 0) << c.written;
    EXPECT_EQ(r.result.err, c.err) << c.written;
    ASSERT_EQ(r.files.count(c.written), 1u) << c.written;
    const Bytes& wav = r.files.at(c.written);
    EXPECT_EQ(std::string(wav.begin(), wav.end()).substr(0, 4), "RIFF") << c.written;
  }
}

// The variable set while the object lives: the runs started then inherit it.
class EnvironmentVariable {
 public:
  EnvironmentVariable(const char* name, const char* value) : name_(name) {
#if defined(_WIN32)
    _putenv_s(name, value);
#else
    setenv(name, value, 1);
#endif
  }
  ~EnvironmentVariable() {
#if defined(_WIN32)
    _putenv_s(name_, "");
#else
    unsetenv(name_);
#endif
  }
  EnvironmentVariable(const EnvironmentVariable&) = delete;
  EnvironmentVariable& operator=(const EnvironmentVariable&) = delete;

 private:
  const char* name_;
};

// With POSIXLY_CORRECT set, the options end at the first argument, as before: what follows is an
// argument, warned of as one.
TEST(OptionsAnywhere, PosixlyCorrectEndsThemAtTheFirstArgument) {
  const std::vector<std::string> late = {"a.kwq", "x", "-n", "#0:2"};
  const FreshRun gnu = run_fresh(late);
  EXPECT_EQ(gnu.result.err, "");
  EXPECT_EQ(gnu.files.at("x0001.wav"), (Bytes{'o', 'l', 'd'}));

  const EnvironmentVariable posix("POSIXLY_CORRECT", "1");
  const FreshRun r = run_fresh(late);
  EXPECT_EQ(r.result.status, 0);
  EXPECT_EQ(r.result.err,
            "druvisk: warning: \"#0:2\" is ignored: nothing is read after #n:m\n"
            "druvisk: warning: \"-n\" is ignored: a record range begins with \"#\" (#n:m)\n");
  EXPECT_NE(r.files.at("x0001.wav"), (Bytes{'o', 'l', 'd'})) << "-n was an argument";
  // Before the first argument options are read as ever; after it, a word with "-" is a name.
  const FreshRun before = run_fresh({"-n", "-q", "a.kwq", "x"});
  EXPECT_EQ(before.result.out, "");
  EXPECT_EQ(before.files.at("x0001.wav"), (Bytes{'o', 'l', 'd'}));
  const FreshRun named = run_fresh({"a.kwq", "-q", "#0:1"});
  EXPECT_EQ(named.result.err, "");
  EXPECT_EQ(named.files.count("-q0000.wav"), 1u);
}

TEST_F(Options, DirectoryWritesTheSameFilesThere) {
  ASSERT_EQ(run({"a.kwq", "x"}).status, 0);
  const RunResult r = run({"-C", "out/deeper", "a.kwq", "x"});
  EXPECT_EQ(r.status, 0) << r.err;
  const RunResult plain = run({"a.kwq", "x"});
  EXPECT_EQ(r.out, plain.out) << "the same progress lines, the same names";
  for (const char* name : {"x0000.wav", "x0001.wav", "x0002.wav", "x0003.wav"}) {
    EXPECT_EQ(kwq::read_file(dir / (std::string("out/deeper/") + name)), kwq::read_file(dir / name))
        << name;
  }
  // The other spellings, and a prefix with a folder of its own inside DIR.
  std::filesystem::create_directory(dir / "o2");
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--directory", "o2", "a.kwq", "s/", "#0:1"},
        std::vector<std::string>{"--directory=o2", "a.kwq", "s/", "#1:1"},
        std::vector<std::string>{"-Co2", "a.kwq", "s/", "#2:1"}}) {
    std::filesystem::create_directories(dir.path() / "o2" / "s");
    EXPECT_EQ(run(args).status, 0) << args[0];
  }
  EXPECT_EQ(kwq::read_file(dir / "o2/s/0002.wav"), kwq::read_file(dir / "x0002.wav"));
  EXPECT_TRUE(std::filesystem::exists(dir / "o2/s/0000.wav"));

  // The archive is not written over there either.
  std::filesystem::create_directory(dir / "self");
  std::filesystem::create_hard_link(dir / "a.kwq", dir / "self/x0000.wav");
  const RunResult self = run({"-C", "self", "a.kwq", "x"});
  EXPECT_EQ(self.status, 1);
  // Named as the user sees it, inside the folder.
  EXPECT_EQ(self.err, "self/x0000.wav: is the archive itself; not written over\n");
  EXPECT_EQ(kwq::read_file(dir / "self/x0000.wav"), mixed_archive());

  // A folder that cannot be made.
  kwq::write_file(dir / "plain", {1});
  const RunResult blocked = run({"-C", "plain/sub", "a.kwq", "x"});
  EXPECT_EQ(blocked.status, 1);
  EXPECT_EQ(blocked.err, "plain/sub: Not a directory\n");
}

TEST_F(Options, ListTellsWhatASplitWrites) {
  const RunResult r = run({"--list", "a.kwq", "x"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(
      r.out,
      "record  offset      sound  channels  bits    rate     frames   seconds   wav bytes  name\n"
      "     0  0x00000000  PCM           1    16   22050        300     0.014         644  "
      "x0000.wav\n"
      "     1  0x00000800  PCM           2    16   44100        250     0.006        1044  "
      "x0001.wav\n"
      "     2  0x00001000  ADPCM         1    16   37800      12096     0.320       24236  "
      "x0002.wav\n"
      "     3  0x00003000  PCM           1     8    8000         64     0.008         108  "
      "x0003.wav\n");
  EXPECT_TRUE(outputs().empty()) << "a listing writes nothing";

  // Without the prefix, no names; the range still counts.
  const RunResult unnamed = run({"-l", "a.kwq", "#2:1"});
  EXPECT_EQ(unnamed.out,
            "record  offset      sound  channels  bits    rate     frames   seconds   wav bytes\n"
            "     2  0x00001000  ADPCM         1    16   37800      12096     0.320       24236\n");
}

TEST_F(Options, ListAsJson) {
  const RunResult r = run({"--list", "--json", "a.kwq", "x\"y", "#2:2"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "{\n"
            "  \"archive\": \"a.kwq\",\n"
            "  \"records\": [\n"
            "    {\"record\": 2, \"offset\": 4096, \"sound\": \"ADPCM\", \"channels\": 1, "
            "\"bits\": 16, \"rate\": 37800, \"frames\": 12096, \"seconds\": 0.320, "
            "\"wav_bytes\": 24236, \"name\": \"x\\\"y0002.wav\"},\n"
            "    {\"record\": 3, \"offset\": 12288, \"sound\": \"PCM\", \"channels\": 1, "
            "\"bits\": 8, \"rate\": 8000, \"frames\": 64, \"seconds\": 0.008, "
            "\"wav_bytes\": 108, \"name\": \"x\\\"y0003.wav\"}\n"
            "  ],\n"
            "  \"complete\": true\n"
            "}\n");
  // A run that fails still gives a whole document, which says so.
  Bytes broken = mixed_archive();
  broken[0x800] = 'X';
  kwq::write_file(dir / "b.kwq", broken);
  const RunResult failed = run({"--list", "--json", "b.kwq"});
  EXPECT_EQ(failed.status, 1);
  EXPECT_EQ(failed.err, "druvisk: record 1 at offset 0x00000800: unknown format!(-1)\n");
  EXPECT_NE(failed.out.find("\"record\": 0,"), std::string::npos);
  EXPECT_NE(failed.out.find("  ],\n  \"complete\": false\n}\n"), std::string::npos);
  const RunResult failed_skip = run({"--list", "--json", "b.kwq", "#3"});
  EXPECT_EQ(failed_skip.status, 1);
  EXPECT_EQ(failed_skip.err, failed.err);
  EXPECT_EQ(failed_skip.out,
            "{\n  \"archive\": \"b.kwq\",\n  \"records\": [],\n  \"complete\": false\n}\n");
  if (std::system("command -v python3 >/dev/null 2>&1") == 0) {
    for (const std::string& document : {r.out, failed.out, failed_skip.out}) {
      kwq::write_file(dir / "list.json", Bytes(document.begin(), document.end()));
      const std::string check = "python3 -c 'import json,sys; json.load(open(sys.argv[1]))' '" +
                                (dir / "list.json") + "'";
      EXPECT_EQ(std::system(check.c_str()), 0) << document;
    }
  }
}

// Whatever the archive holds, the listing's sizes are those of the files a split writes: every
// truncation of the mixed archive, listed and split.
TEST_F(Options, ListAgreesWithTheSplitOnEveryTruncation) {
  const Bytes whole = mixed_archive();
  std::string problems;
  for (std::size_t length = 0; length <= whole.size() && problems.empty(); length += 37) {
    ScratchDir d;
    kwq::write_file(d / "a.kwq",
                    Bytes(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(length)));
    const RunResult list = run_druvisk({"--list", "a.kwq", "x"}, d.path());
    const RunResult split = run_druvisk({"a.kwq", "x"}, d.path());
    const std::string at = "length " + std::to_string(length) + ": ";
    if (list.status != split.status) problems += at + "statuses differ\n";
    std::size_t line_start = list.out.find('\n') + 1;
    for (std::size_t end; (end = list.out.find('\n', line_start)) != std::string::npos;
         line_start = end + 1) {
      const std::string line = list.out.substr(line_start, end - line_start);
      const std::string name = line.substr(line.rfind(' ') + 1);
      const std::string size = line.substr(0, line.rfind("  "));
      const std::uintmax_t listed = std::stoull(size.substr(size.rfind(' ') + 1));
      if (!std::filesystem::exists(d / name)) {
        problems += at + name + " listed but not written\n";
      } else if (std::filesystem::file_size(d / name) != listed) {
        problems += at + name + " is " + std::to_string(std::filesystem::file_size(d / name)) +
                    " bytes, listed " + std::to_string(listed) + "\n";
      }
    }
  }
  EXPECT_EQ(problems, "");
}

TEST_F(Options, NoClobberKeepsWhatExists) {
  kwq::write_file(dir / "x0001.wav", {'o', 'l', 'd'});
  const RunResult r = run({"-n", "a.kwq", "x"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(after_banner(r.out),
            "(offset:0x00000000) x0000.wav ... 22050 Hz ok!\n"
            "(offset:0x00000800) x0001.wav ... exists, kept\n"
            "(offset:0x00001000) x0002.wav ... 37800 Hz ok!\n"
            "(offset:0x00003000) x0003.wav ... 8000 Hz ok!\n");
  EXPECT_EQ(kwq::read_file(dir / "x0001.wav"), (Bytes{'o', 'l', 'd'}));
  // A rerun picks up where the first stopped: nothing left to convert.
  const RunResult again = run({"--no-clobber", "a.kwq", "x"});
  EXPECT_EQ(again.status, 0);
  EXPECT_EQ(again.out.find("ok!"), std::string::npos) << again.out;
  // Nothing is written, so an output name that is the archive itself is no failure.
  std::filesystem::copy_file(dir / "a.kwq", dir / "z0000.wav");
  const RunResult self = run({"-n", "z0000.wav", "z", "#0:2"});
  EXPECT_EQ(self.status, 0) << self.err;
  EXPECT_EQ(after_banner(self.out),
            "(offset:0x00000000) z0000.wav ... exists, kept\n"
            "(offset:0x00000800) z0001.wav ... 44100 Hz ok!\n");
}

TEST_F(Options, QuietSaysOnlyWhatWentWrong) {
  RunResult r = run({"-q", "a.kwq", "x"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(outputs().size(), 4u);

  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::string error;
  };
  Bytes broken = mixed_archive();
  broken[0x1008] = 'X';  // record 2 is no AIFF
  kwq::write_file(dir / "b.kwq", broken);
  broken[0x800] = 'X';  // record 1 is no FORM
  kwq::write_file(dir / "c.kwq", broken);
  std::filesystem::copy_file(dir / "a.kwq", dir / "z0000.wav");
  const Case cases[] = {
      {"a record that cannot be read",
       {"-q", "b.kwq", "y"},
       "druvisk: record 2 at offset 0x00001000: unknown format!(-2)\n"},
      {"a failed skip",
       {"-q", "c.kwq", "y", "#3"},
       "druvisk: record 1 at offset 0x00000800: unknown format!(-1)\n"},
      {"an output that cannot be made",
       {"-q", "a.kwq", "no/y"},
       "druvisk: record 0 at offset 0x00000000: no/y0000.wav: No such file or directory\n"},
      {"an archive that cannot be opened",
       {"-q", "missing.kwq", "y"},
       "missing.kwq: No such file or directory\n"},
  };
  for (const Case& c : cases) {
    r = run(c.args);
    EXPECT_EQ(r.status, 1) << c.what;
    EXPECT_EQ(r.out, "") << c.what;
    EXPECT_EQ(r.err, c.error) << c.what;
  }
}

// Warnings go to standard error alone: standard output and the status stay what they are without.
TEST_F(Options, WarningsSayWhatHappened) {
  const Bytes whole = mixed_archive();
  // Record 2's blocks start 54 bytes into it: FORM, COMM, the APCM chunk's id and three fields.
  const Bytes cut(whole.begin(), whole.begin() + 0x1000 + 54 + 3000);
  const Bytes no_comm = kwq::archive({kwq::form({kwq::sound_chunk("SSND", {1, 2, 3, 4})}),
                                      kwq::pcm_record(kwq::tone(8, 1, 1, 8000, 9), 1, 8000)});
  struct Case {
    const char* what;
    Bytes archive;
    std::vector<std::string> args;
    std::string warnings;
  };
  const Case cases[] = {
      {"a long prefix",
       whole,
       {"music_", "#0:2"},
       "druvisk: warning: only the first four characters of the prefix \"music_\" are used: the "
       "files are musi0000.wav, musi0001.wav, ...\n"},
      {"an archive that ends inside a sound chunk",
       cut,
       {"x"},
       "druvisk: warning: record 2: the archive ends inside its sound chunk, after 3000 of its "
       "6972 bytes\n"},
      {"no COMM chunk before the first sound chunk",
       no_comm,
       {"x"},
       "druvisk: warning: record 0: no COMM chunk came before its sound chunk, so its WAV file "
       "says 0 Hz\n"},
      {"text after #n:m",
       whole,
       {"x", "#1-3"},
       "druvisk: warning: \"#1-3\": \"-3\" was not read as a number; the range read is #1:10000\n"},
      {"a range that is no number",
       whole,
       {"x", "#abc"},
       "druvisk: warning: \"#abc\": \"abc\" was not read as a number; the range read is "
       "#0:10000\n"},
      {"junk after the count",
       whole,
       {"x", "#0:1junk"},
       "druvisk: warning: \"#0:1junk\": \"junk\" was not read as a number; the range read is "
       "#0:1\n"},
      {"a third argument without #",
       whole,
       {"x", "2:1"},
       "druvisk: warning: \"2:1\" is ignored: a record range begins with \"#\" (#n:m)\n"},
      {"arguments after the third",
       whole,
       {"x", "#0:1", "more", "most"},
       "druvisk: warning: \"more\" is ignored: nothing is read after #n:m\n"
       "druvisk: warning: \"most\" is ignored: nothing is read after #n:m\n"},
  };
  for (const Case& c : cases) {
    ScratchDir d;
    kwq::write_file(d / "a.kwq", c.archive);
    std::vector<std::string> args = c.args;
    args.insert(args.begin(), "a.kwq");
    const RunResult r = run_druvisk(args, d.path());
    EXPECT_EQ(r.err, c.warnings) << c.what;
    EXPECT_EQ(r.status, 0) << c.what;
    EXPECT_EQ(r.out.find("warning"), std::string::npos) << c.what;
    EXPECT_EQ(r.out.substr(0, BANNER.size()), BANNER) << c.what;
  }
}

TEST_F(Options, AWalkCutShortByTheCountSaysSo) {
  // 10002 records of 2048 bytes: FORM, a form size of 4, AIFF. None converts, but each is looked
  // at: use the listing, which writes nothing.
  Bytes a(10002 * 2048, 0);
  const Bytes record = kwq::pcm_record(std::vector<std::int16_t>(4, 1), 1, 8000);
  for (std::size_t i = 0; i < 10002; ++i)
    std::copy(record.begin(), record.end(), a.begin() + static_cast<std::ptrdiff_t>(i * 2048));
  kwq::write_file(dir / "big.kwq", a);
  RunResult r = run({"-l", "big.kwq"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err,
            "druvisk: warning: stopped after 10000 records, as many as one run converts unless "
            "#n:m says more; the archive goes on at offset 0x01388000: give '#10000' to go on from "
            "there\n");
  // A count asked for is no surprise; nor is an archive that ends with the count.
  EXPECT_EQ(run({"-l", "big.kwq", "#0:5"}).err, "");
  EXPECT_EQ(run({"-l", "big.kwq", "#2"}).err, "");
}

TEST_F(Options, APrefixWhoseCutChangesTheFolderIsRefused) {
  struct Case {
    std::string prefix;
    std::string error;
  };
  const Case cases[] = {
      {"outputs/song",
       "druvisk: the prefix \"outputs/song\" is cut to its first four characters, so the files "
       "would be outp0000.wav, outp0001.wav, ... outside the folder \"outputs/\"; to write into "
       "that folder, give -C outputs/ and a prefix of at most four characters\n"},
      {"/tmp/x/",
       "druvisk: the prefix \"/tmp/x/\" is cut to its first four characters, so the files would "
       "be /tmp0000.wav, /tmp0001.wav, ... outside the folder \"/tmp/x/\"; to write into that "
       "folder, give -C /tmp/x/ and a prefix of at most four characters\n"},
  };
  for (const Case& c : cases) {
    const RunResult r = run({"a.kwq", c.prefix});
    EXPECT_EQ(r.status, 1) << c.prefix;
    EXPECT_EQ(r.out, BANNER) << c.prefix;
    EXPECT_EQ(r.err, c.error);
  }
  EXPECT_TRUE(outputs().empty());
  // A cut that keeps every separator is the tool's own: "ab/cd" writes ab/c0000.wav.
  std::filesystem::create_directory(dir / "ab");
  const RunResult kept = run({"a.kwq", "ab/cd", "#0:1"});
  EXPECT_EQ(kept.status, 0);
  EXPECT_TRUE(std::filesystem::exists(dir / "ab/c0000.wav"));
}

}  // namespace

namespace {

std::string text_of(const std::filesystem::path& path) {
  const Bytes b = kwq::read_file(path.string());
  return std::string(b.begin(), b.end());
}

// The lines of text from one marker to the next.
std::vector<std::string> lines_between(const std::string& text, const std::string& from,
                                       const std::string& to) {
  std::vector<std::string> lines;
  const std::size_t start = text.find(from);
  if (start == std::string::npos) return lines;
  const std::size_t end = text.find(to, start + from.size());
  std::size_t at = start + from.size();
  for (std::size_t next; (next = text.find('\n', at)) != std::string::npos && next <= end;
       at = next + 1)
    lines.push_back(text.substr(at, next - at));
  return lines;
}

// The synopsis lines of the manual page as man shows them: ".B" and ".I" words with blanks
// between, ".RI" and its like alternating fonts with none, ".br" a new line.
std::vector<std::string> manual_synopsis(const std::string& manual) {
  std::vector<std::string> shown = {""};
  for (const std::string& line : lines_between(manual, ".SH SYNOPSIS\n", "\n.SH ")) {
    if (line == ".br") {
      shown.emplace_back();
      continue;
    }
    std::istringstream words(line);
    std::string macro;
    words >> macro;
    const bool joined = macro.size() == 3;  // .RI, .RB, .BR, .IR, .BI, .IB
    std::string text;
    for (std::string word; words >> word;) {
      if (!joined && !text.empty()) text += ' ';
      text += word;
    }
    for (std::size_t at; (at = text.find("\\-")) != std::string::npos;) text.erase(at, 1);
    if (!shown.back().empty()) shown.back() += ' ';
    shown.back() += text;
  }
  return shown;
}

// The README's sessions are what the tool prints, and it, the manual page and --help give the same
// usage lines, with the same words for the arguments, and name the same options.
TEST(Documentation, SaysWhatTheToolDoes) {
  const std::filesystem::path root =
      std::filesystem::path(DEMO_ARCHIVE).parent_path().parent_path();
  const std::string readme = text_of(root / "README.md");
  const std::string manual = text_of(root / "docs/druvisk.1");
  for (const char* command :
       {"--list examples/demo.kwq demo", "--list --json examples/demo.kwq '#4:1'"}) {
    const std::string prompt = std::string("$ build/druvisk ") + command + "\n";
    const std::size_t start = readme.find(prompt);
    ASSERT_NE(start, std::string::npos) << command;
    const std::size_t from = start + prompt.size();
    const std::size_t end = std::min(readme.find("\n$ ", from), readme.find("\n```", from));
    std::vector<std::string> args = {"--list"};
    if (std::string(command).find("--json") != std::string::npos) {
      args = {"--list", "--json", "examples/demo.kwq", "#4:1"};
    } else {
      args = {"--list", "examples/demo.kwq", "demo"};
    }
    const RunResult r = run_druvisk(args, root);
    EXPECT_EQ(readme.substr(from, end + 1 - from), r.out) << command;
  }
  const RunResult help = run_druvisk({"--help"}, root);
  std::vector<std::string> help_usage = lines_between(help.out, "usage: ", "\nSplits");
  for (std::string& line : help_usage) line.erase(0, line.find("druvisk"));
  const std::vector<std::string> usage = {
      "druvisk [OPTION]... ARCHIVE PREFIX [#n:m]",
      "druvisk --list [--json] [OPTION]... ARCHIVE [PREFIX] [#n:m]",
      "druvisk --name=TEMPLATE [OPTION]... ARCHIVE... [#n:m]",
      "druvisk -c [OPTION]... ARCHIVE [#n:m]",
      "druvisk --pack=NEW --base=OLD --name=TEMPLATE [-C DIR] [OPTION]... ['#n:m']",
      "druvisk --pack=NEW [--base=OLD] [OPTION]... ['#n'] FILE...",
  };
  EXPECT_EQ(help_usage, usage) << "--help";
  EXPECT_EQ(lines_between(readme, "## Usage\n\n```\n", "```"), usage) << "README";
  EXPECT_EQ(manual_synopsis(manual), usage) << "manual page";
  // Every option --help lists ("  -C, --directory=DIR  ...", "      --json  ..."), as its left
  // column spells it.
  std::vector<std::string> options;
  std::istringstream help_lines(help.out);
  for (std::string line; std::getline(help_lines, line);) {
    const std::size_t text = line.find_first_not_of(' ');
    if (!line.starts_with("  ") || text == std::string::npos || line[text] != '-') continue;
    std::istringstream words(line);
    for (std::string word; words >> word && word.starts_with("-") && word != "--";) {
      options.push_back(word.substr(0, word.find_first_of(",=")));
    }
  }
  EXPECT_GE(options.size(), 19u) << help.out;
  for (const std::string& name : options) {
    const char* option = name.c_str();
    EXPECT_NE(readme.find("`" + name), std::string::npos) << option << " in the README";
    std::string roff;  // the manual page writes each "-" as "\-"
    for (char c : name) roff += c == '-' ? std::string("\\-") : std::string(1, c);
    EXPECT_NE(manual.find(roff), std::string::npos) << option << " in the manual page";
  }
}

}  // namespace

namespace {

// The manual page as its reader sees the words: the macros' arguments with their fonts dropped
// (the two-font macros join theirs without blanks), roff's escapes undone, every run of blanks and
// line ends one blank.
std::string manual_words(const std::string& manual) {
  std::string words;
  std::istringstream lines(manual);
  for (std::string line; std::getline(lines, line);) {
    std::string shown = line;
    if (line.starts_with(".\\\"")) continue;  // a comment
    if (line.starts_with(".")) {
      const std::size_t blank = line.find(' ');
      const std::string macro = line.substr(1, blank == std::string::npos ? 0 : blank - 1);
      const bool joined = macro.size() == 2 && macro.find_first_not_of("BIR") == std::string::npos;
      shown.clear();
      bool quoted = false;
      for (std::size_t i = blank == std::string::npos ? line.size() : blank + 1; i < line.size();
           ++i) {
        const char c = line[i];
        if (c == '"' && quoted && i + 1 < line.size() && line[i + 1] == '"') {
          shown += '"';
          ++i;
        } else if (c == '"') {
          quoted = !quoted;
        } else if (c == ' ' && !quoted) {
          if (!joined) shown += ' ';
        } else {
          shown += c;
        }
      }
    }
    for (const auto& [escape, plain] : {std::pair<std::string, std::string>{"\\-", "-"},
                                        {"\\fB", ""},
                                        {"\\fI", ""},
                                        {"\\fR", ""},
                                        {"\\fP", ""},
                                        {"\\&", ""},
                                        {"\\e", "\\"}}) {
      for (std::size_t at; (at = shown.find(escape)) != std::string::npos;)
        shown.replace(at, escape.size(), plain);
    }
    words += shown + ' ';
  }
  std::string collapsed;
  for (char c : words) {
    if (c == ' ' && (collapsed.empty() || collapsed.back() == ' ')) continue;
    collapsed += c;
  }
  return collapsed;
}

// The string literals of the C++ expression that starts at `at`, up to its end (a comma or
// parenthesis that closes it, or a semicolon): each literal of a conditional one text of its own,
// adjacent ones joined.
std::vector<std::string> literals_from(const std::string& source, std::size_t at) {
  std::vector<std::string> texts(1);
  int depth = 0;
  for (std::size_t i = at; i < source.size(); ++i) {
    const char c = source[i];
    if (c == '"') {
      for (++i; i < source.size() && source[i] != '"'; ++i) {
        if (source[i] == '\\') {
          ++i;
          if (source[i] != 'n') texts.back() += source[i];
        } else {
          texts.back() += source[i];
        }
      }
    } else if (c == '(') {
      ++depth;
    } else if ((c == ')' || c == ',') && depth == 0) {
      break;
    } else if (c == ')') {
      --depth;
    } else if (c == ';') {
      break;
    } else if ((c == '?' || c == ':') && !texts.back().empty()) {
      texts.emplace_back();
    }
  }
  return texts;
}

// Every message the tool prints, in the source's own words, is in the manual page: each piece of
// fixed text between the values it puts in.
TEST(Documentation, TheManualPageListsEveryMessage) {
  const std::filesystem::path root =
      std::filesystem::path(DEMO_ARCHIVE).parent_path().parent_path();
  const std::string manual = manual_words(text_of(root / "docs/druvisk.1"));
  // Where a message's text starts in the source, and whether only the outputs' code words them so.
  const std::pair<const char*, bool> starts[] = {
      {"warn(", false},         {"complain(", false},    {"complain_of_command_line(", false},
      {"report(path, ", false}, {"problem = ", false},   {"IS_THE_ARCHIVE_TEXT = ", false},
      {"refusal = ", false},    {"sizeof text, ", true}, {"sizeof text_, ", true},
      {"say(", false},
  };
  const std::regex conversion("%[-0-9.*]*(ll|l|z)?[sdux%]");
  std::size_t messages = 0;
  std::string missing;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root / "src")) {
    if (entry.path().extension() != ".cpp") continue;
    const std::string folder = entry.path().parent_path().filename().string();
    const std::string source = text_of(entry.path());
    for (const auto& [start, outputs_only] : starts) {
      if (outputs_only && folder != "flac" && folder != "driver") continue;
      for (std::size_t at = 0; (at = source.find(start, at)) != std::string::npos; ++at) {
        for (const std::string& text : literals_from(source, at + std::strlen(start))) {
          if (text.empty()) continue;
          ++messages;
          std::sregex_token_iterator piece(text.begin(), text.end(), conversion, -1), end;
          for (; piece != end; ++piece) {
            std::string p = *piece;
            p.erase(0, p.find_first_not_of(' '));
            p.erase(p.find_last_not_of(' ') + 1);
            if (p.size() >= 3 && manual.find(p) == std::string::npos) {
              missing += entry.path().filename().string() + ": \"" + p + "\" of \"" + text + "\"\n";
            }
          }
        }
      }
    }
  }
  EXPECT_GT(messages, 40u) << "the messages are found in the source";
  EXPECT_EQ(missing, "");
}

}  // namespace

namespace {

// The command line's numbers are read as strtoll reads them: the same value, the same end, and
// out of range where it says ERANGE.
TEST(WholeNumbers, AreReadAsStrtollReadsThem) {
  const char* const texts[] = {"12",
                               " \t+7:3",
                               "-0",
                               "0042x",
                               "-",
                               "+",
                               "",
                               "abc",
                               ":5",
                               "9223372036854775807",
                               "9223372036854775808",
                               "-9223372036854775808",
                               "-9223372036854775809",
                               "123456789012345678901234567890",
                               "  -12  ",
                               "1e3"};
  for (const char* text : texts) {
    char* end = nullptr;
    errno = 0;
    const long long expected = std::strtoll(text, &end, 10);
    const bool out_of_range = errno == ERANGE;
    const druvisk::WholeNumber n = druvisk::read_whole_number(text);
    EXPECT_EQ(n.value, expected) << '"' << text << '"';
    EXPECT_EQ(n.end - text, end - text) << '"' << text << '"';
    EXPECT_EQ(n.out_of_range, out_of_range) << '"' << text << '"';
  }
}

}  // namespace
