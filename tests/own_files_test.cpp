// The tool removes only files of its own: the temporaries a killed run left, in their one form of
// name, and only where what else can be checked agrees. Every file a user could have beside the
// outputs survives every kind of run.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "flac/flac_output.hpp"
#include "helpers.hpp"

namespace {

using kwq::Bytes;
using testing_support::run_druvisk;
using testing_support::RunResult;
using testing_support::ScratchDir;
using testing_support::temporary_of;

const Bytes RIFF_START = {'R', 'I', 'F', 'F', 0x24, 0, 0, 0, 'W', 'A', 'V', 'E'};
const Bytes FLAC_START = {'f', 'L', 'a', 'C', 0, 0, 0, 0x22};

// A kind of run, with the name its second record's output takes.
struct RunKind {
  const char* what;
  std::vector<std::string> args;
  std::string output;
  bool output_there_before = false;  // -n over an existing output
  bool needs_flac = false;
};

// Puts into dir what a user may have beside the outputs, and what a killed run leaves; returns
// the files that must still be there after the run, each with its bytes (a folder or a link
// with none), and the names that must be gone.
struct Planted {
  std::map<std::string, Bytes> kept;
  std::vector<std::string> removed;
};

Planted plant(const ScratchDir& dir, const std::string& output, std::vector<int>& held) {
  Planted p;
  auto keep = [&](const std::string& name, const Bytes& bytes) {
    kwq::write_file(dir / name, bytes);
    p.kept[name] = bytes;
  };
  // A user's own copies and edits, some named almost as a temporary once was.
  for (const char* suffix :
       {".backup", ".edited", ".ABCDEF", ".Ab3xYz", ".master", ".flac.backup"}) {
    keep(output + suffix, RIFF_START);
  }
  // Of the temporaries' form, but a user's text.
  keep(temporary_of(output, "abc123"), {'m', 'y', ' ', 'n', 'o', 't', 'e', 's'});
  // Of the form, but held by another run that is writing it.
  keep(temporary_of(output, "abc124"), RIFF_START);
  const int fd = open((dir / temporary_of(output, "abc124")).c_str(), O_RDONLY);
  if (fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0) held.push_back(fd);
  // Of the form, but a second name of the archive.
  std::filesystem::create_hard_link(dir / "a.kwq", dir / temporary_of(output, "abc125"));
  p.kept[temporary_of(output, "abc125")] = kwq::read_file(dir / "a.kwq");
  // Of the form, but a link to a user's WAV file, and a folder.
  keep("mine.wav", RIFF_START);
  // A whole WAV file of two samples, for a pack.
  keep("song.wav",
       {'R', 'I', 'F', 'F', 40,  0,   0,   0,   'W',  'A',  'V', 'E', 'f',  'm',  't', ' ',
        16,  0,   0,   0,   1,   0,   1,   0,   0x22, 0x56, 0,   0,   0x44, 0xac, 0,   0,
        2,   0,   16,  0,   'd', 'a', 't', 'a', 4,    0,    0,   0,   1,    0,    2,   0});
  std::filesystem::create_symlink("mine.wav", dir / temporary_of(output, "abc126"));
  p.kept[temporary_of(output, "abc126")] = RIFF_START;
  std::filesystem::create_directory(dir / temporary_of(output, "abc127"));
  p.kept[temporary_of(output, "abc127")] = {};
  // Of the form, but another user's (only root can give a file away).
  if (geteuid() == 0) {
    keep(temporary_of(output, "abc128"), RIFF_START);
    EXPECT_EQ(chown((dir / temporary_of(output, "abc128")).c_str(), 65534, 65534), 0);
  }
  // What a killed run leaves: a complete file, an empty one, room set aside, a FLAC file, an
  // archive.
  const std::pair<const char*, Bytes> stale[] = {{"k3x9qa", RIFF_START},
                                                 {"000000", {}},
                                                 {"zzzz99", Bytes(4096, 0)},
                                                 {"f1ac00", FLAC_START},
                                                 {"f0rm00", {'F', 'O', 'R', 'M', 0, 0, 0, 4}}};
  for (const auto& [drawn, bytes] : stale) {
    kwq::write_file(dir / temporary_of(output, drawn), bytes);
    p.removed.push_back(temporary_of(output, drawn));
  }
  return p;
}

TEST(OwnFiles, OnlyTheToolsOwnStaleTemporariesAreRemoved) {
  const std::vector<RunKind> kinds = {
      {"-j 1", {"-j", "1", "a.kwq", "x"}, "x0001.wav"},
      {"-j 8", {"-j", "8", "a.kwq", "x"}, "x0001.wav"},
      {"-n, the output not there yet", {"-n", "a.kwq", "x"}, "x0001.wav"},
      {"-n, the output kept", {"-n", "a.kwq", "x"}, "x0001.wav", true},
      {"--flac", {"--flac", "a.kwq", "x"}, "x0001.flac", false, true},
      {"--name=%d", {"--name=%d", "a.kwq"}, "1"},
      {"--name=%d.wav -j 8", {"-j", "8", "--name=%d.wav", "a.kwq"}, "1.wav"},
      {"--pack", {"--pack=x0001.kwq", "song.wav"}, "x0001.kwq"},
  };
  for (const RunKind& kind : kinds) {
    if (kind.needs_flac && !druvisk::flac_built()) continue;
    ScratchDir dir;
    kwq::write_file(dir / "a.kwq", testing_support::tone_records(3));
    std::vector<int> held;
    const Planted planted = plant(dir, kind.output, held);
    if (kind.output_there_before) kwq::write_file(dir / kind.output, {'o', 'l', 'd'});
    const RunResult r = run_druvisk(kind.args, dir.path());
    for (const int fd : held) close(fd);
    EXPECT_EQ(r.status, 0) << kind.what << ": " << r.err;
    for (const auto& [name, bytes] : planted.kept) {
      const std::filesystem::path path = dir / name;
      ASSERT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(path)))
          << kind.what << ": " << name << " is gone";
      if (!std::filesystem::is_directory(path)) {
        EXPECT_EQ(kwq::read_file(path), bytes) << kind.what << ": " << name;
      }
    }
    for (const std::string& name : planted.removed) {
      EXPECT_FALSE(std::filesystem::exists(dir / name)) << kind.what << ": " << name << " is left";
    }
    if (kind.output_there_before) {
      EXPECT_EQ(kwq::read_file(dir / kind.output), (Bytes{'o', 'l', 'd'})) << kind.what;
    }
  }
}

// An archive named as an output's copy or as a temporary is read and left as it is.
TEST(OwnFiles, TheArchiveSurvivesWhateverItsName) {
  for (const std::string& archive :
       {std::string("x0000.wav.backup"), temporary_of("x0000.wav", "abcdef"),
        temporary_of("x0001.wav", "k3x9qa")}) {
    ScratchDir dir;
    const Bytes bytes = testing_support::tone_records(3);
    kwq::write_file(dir / archive, bytes);
    for (const char* jobs : {"1", "8"}) {
      const RunResult r = run_druvisk({"-j", jobs, archive, "x"}, dir.path());
      EXPECT_EQ(r.status, 0) << archive << " -j " << jobs << ": " << r.err;
      EXPECT_EQ(kwq::read_file(dir / archive), bytes) << archive << " -j " << jobs;
    }
  }
}

}  // namespace
