// -j N: whatever the number of threads, the same texts, the same status and the same files as the
// run on one thread, on whole archives, on every kind of failure and cut short anywhere.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "adpcm_encoder.hpp"
#include "flac/flac_output.hpp"
#include "helpers.hpp"

namespace {

using kwq::Bytes;
using testing_support::run_druvisk;
using testing_support::RunResult;
using testing_support::ScratchDir;

// Records of every kind: short PCM of each width, a record without "COMM", short ADPCM, and
// long records that are written in pieces (ADPCM and PCM of more than 4 MiB each).
Bytes mixed_archive() {
  std::vector<Bytes> records;
  const std::vector<std::int16_t> tone = kwq::tone(3000, 2, 440, 22050, 9000);
  records.push_back(kwq::pcm_record(tone, 2, 22050));
  records.push_back(kwq::adpcm_record(kwq::random_adpcm_blocks(3, 1), 37800));
  records.push_back(kwq::form({kwq::sound_chunk("SSND", Bytes(301, 0x21))}));  // the last format
  records.push_back(
      kwq::form({kwq::comm_chunk(1, 100, 8, 8000), kwq::sound_chunk("SSND", Bytes(100, 0x90))}));
  records.push_back(kwq::adpcm_record(kwq::random_adpcm_blocks(1900, 2), 18900));
  records.push_back(kwq::form(
      {kwq::comm_chunk(2, 0, 24, 48000), kwq::sound_chunk("SSND", Bytes(5 << 20, 0x35))}));
  for (std::uint32_t r = 0; r < 12; ++r) {
    records.push_back(
        kwq::adpcm_record(kwq::random_adpcm_blocks(1 + static_cast<int>(r % 4), r), 37800));
  }
  return kwq::archive(records);
}

struct Outcome {
  RunResult run;
  std::map<std::string, Bytes> files;
};

Outcome split(const Bytes& archive, const std::vector<std::string>& args, int jobs,
              const std::map<std::string, Bytes>& present = {}) {
  ScratchDir dir;
  kwq::write_file(dir / "a.kwq", archive);
  for (const auto& [name, bytes] : present) kwq::write_file(dir / name, bytes);
  std::vector<std::string> line = {"-j", std::to_string(jobs), "a.kwq"};
  line.insert(line.end(), args.begin(), args.end());
  Outcome o;
  o.run = run_druvisk(line, dir.path());
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir.path())) {
    const std::string name = std::filesystem::relative(entry.path(), dir.path()).generic_string();
    if (name == "a.kwq") continue;
    o.files[name] = entry.is_regular_file() ? kwq::read_file(entry.path().string()) : Bytes{};
  }
  return o;
}

::testing::AssertionResult same(const Outcome& a, const Outcome& b) {
  if (a.run.status != b.run.status)
    return ::testing::AssertionFailure() << "status " << a.run.status << " and " << b.run.status;
  if (a.run.out != b.run.out)
    return ::testing::AssertionFailure() << "standard output\n"
                                         << a.run.out << "\nand\n"
                                         << b.run.out;
  if (a.run.err != b.run.err)
    return ::testing::AssertionFailure() << "standard error\n"
                                         << a.run.err << "\nand\n"
                                         << b.run.err;
  if (a.files.size() != b.files.size())
    return ::testing::AssertionFailure() << a.files.size() << " and " << b.files.size() << " files";
  for (const auto& [name, bytes] : a.files) {
    const auto other = b.files.find(name);
    if (other == b.files.end()) return ::testing::AssertionFailure() << name << " only on one side";
    if (other->second != bytes) return ::testing::AssertionFailure() << name << " differs";
  }
  return ::testing::AssertionSuccess();
}

constexpr int JOB_COUNTS[] = {2, 3, 8, 16};

// Where a record of the archive begins, as the tool's listing gives it.
std::size_t record_offset(const Bytes& archive, int record) {
  ScratchDir dir;
  kwq::write_file(dir / "a.kwq", archive);
  char range[32];
  std::snprintf(range, sizeof range, "#%d:1", record);
  const RunResult r = run_druvisk({"--list", "--json", "a.kwq", range}, dir.path());
  const char* at = std::strstr(r.out.c_str(), "\"offset\": ");
  EXPECT_NE(at, nullptr) << r.out;
  return at == nullptr ? 0 : std::strtoull(at + std::strlen("\"offset\": "), nullptr, 10);
}

TEST(Jobs, TheSameForEveryNumberOfThreads) {
  const Bytes archive = mixed_archive();
  Bytes failing = archive;  // record 9 does not begin with "FORM": where it is, the listing says
  failing[record_offset(archive, 9)] = 'X';
  Bytes broken = archive;  // record 0 is no AIFF form
  broken[8] = 'X';
  const Bytes demo = kwq::read_file(DEMO_ARCHIVE);
  struct Case {
    const char* what;
    const Bytes* archive;
    std::vector<std::string> args;
    std::map<std::string, Bytes> present;
  };
  const Case cases[] = {
      {"the whole archive", &archive, {"x"}, {}},
      {"a range", &archive, {"x", "#3:9"}, {}},
      {"quiet", &archive, {"-q", "x"}, {}},
      {"no clobber",
       &archive,
       {"-n", "x"},
       {{"x0004.wav", Bytes{'o', 'l', 'd'}}, {"x0011.wav", Bytes{1}}}},
      {"a failing record", &failing, {"x"}, {}},
      {"a failing record, quiet", &failing, {"-q", "x"}, {}},
      {"the archive as an output", &archive, {"x"}, {{"x0006.wav", archive}}},
      // The output cannot be made, and the record cannot be read: the first is told.
      {"a broken record whose folder is missing", &broken, {"no/x"}, {}},
      {"a template", &archive, {"--name=t/%02d.wav"}, {}},
      {"the demo", &demo, {"demo"}, {}},
      {"FLAC", &demo, {"--flac", "f"}, {}},
  };
  for (const Case& c : cases) {
    const Outcome one = split(*c.archive, c.args, 1, c.present);
    for (int jobs : JOB_COUNTS) {
      EXPECT_TRUE(same(one, split(*c.archive, c.args, jobs, c.present)))
          << c.what << ", -j " << jobs;
    }
  }
}

// Cut short anywhere, inside the long records' pieces too: the outputs and texts of one thread.
TEST(Jobs, TheSameOnEveryTruncation) {
  const Bytes archive = mixed_archive();
  std::mt19937 rng(11);
  std::vector<std::size_t> cuts = {0, 10, 2048, 4096 + 54, archive.size() - 1};
  while (cuts.size() < 14)
    cuts.push_back(std::uniform_int_distribution<std::size_t>(0, archive.size())(rng));
  for (std::size_t cut : cuts) {
    const Bytes part(archive.begin(), archive.begin() + static_cast<std::ptrdiff_t>(cut));
    const Outcome one = split(part, {"x"}, 1);
    for (int jobs : {3, 16}) {
      EXPECT_TRUE(same(one, split(part, {"x"}, jobs))) << "cut at " << cut << ", -j " << jobs;
    }
  }
}

// The pack of the split's files over the archive, the files' bytes changed by change (none:
// left as the split wrote them, an empty one: removed): every file in the folder after it.
using Change = std::map<std::string, Bytes (*)(const Bytes&)>;

Outcome pack(const Bytes& archive, const std::vector<std::string>& split_args,
             const std::vector<std::string>& args, const Change& change, int jobs) {
  ScratchDir dir;
  kwq::write_file(dir / "a.kwq", archive);
  std::vector<std::string> line = {"-q", "-j", "1", "a.kwq"};
  line.insert(line.end(), split_args.begin(), split_args.end());
  EXPECT_EQ(run_druvisk(line, dir.path()).status, 0);
  for (const auto& [name, how] : change) {
    const Bytes changed = how(kwq::read_file(dir / name));
    if (changed.empty()) {
      std::filesystem::remove(dir / name);
    } else {
      kwq::write_file(dir / name, changed);
    }
  }
  line = {"-j", std::to_string(jobs), "--pack=new.kwq", "--base=a.kwq"};
  line.insert(line.end(), args.begin(), args.end());
  Outcome o;
  o.run = run_druvisk(line, dir.path());
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    o.files[entry.path().filename().string()] = kwq::read_file(entry.path().string());
  }
  return o;
}

Bytes cut_in_its_samples(const Bytes& file) {
  return Bytes(file.begin(), file.end() - static_cast<std::ptrdiff_t>(file.size() / 3));
}
Bytes a_sample_changed(const Bytes& file) {
  Bytes changed = file;
  changed[changed.size() - 100] ^= 0x40;
  return changed;
}
Bytes md5_changed(const Bytes& flac) {  // its STREAMINFO's signature: bytes 26 to 41
  Bytes changed = flac;
  changed[30] ^= 0x01;
  return changed;
}
Bytes removed(const Bytes&) {
  return {};
}

// The pack compares files ahead of their turns on its threads: whatever they find, and wherever,
// the texts, the status and NEW (whole, or none) are those of one thread.
TEST(Jobs, ThePackTheSameForEveryNumberOfThreads) {
  const Bytes archive = mixed_archive();
  const std::vector<std::string> wav = {"x"};
  const std::vector<std::string> flac = {"--flac", "x"};
  const std::vector<std::string> by_name = {"--name=x%04d.wav"};
  const std::vector<std::string> by_flac_name = {"--name=x%04d.flac"};
  std::vector<std::string> listed;  // the FILE... form, of the same files
  for (int r = 0; r < 18; ++r) {
    char name[16];
    std::snprintf(name, sizeof name, "x%04d.wav", r);
    listed.push_back(name);
  }
  struct Case {
    const char* what;
    const std::vector<std::string>* split;
    const std::vector<std::string>* args;
    Change change;
    int status = 0;
  };
  const Case cases[] = {
      {"nothing changed", &wav, &by_name, {}},
      {"nothing changed, named files", &wav, &listed, {}},
      {"nothing changed, FLAC", &flac, &by_flac_name, {}},
      {"a sample changed in records 4 and 11",
       &wav,
       &by_name,
       {{"x0004.wav", a_sample_changed}, {"x0011.wav", a_sample_changed}}},
      {"record 7's file missing", &wav, &by_name, {{"x0007.wav", removed}}},
      {"record 9's file cut short", &wav, &by_name, {{"x0009.wav", cut_in_its_samples}}},
      {"record 9's file cut short, named files",
       &wav,
       &listed,
       {{"x0009.wav", cut_in_its_samples}}},
      {"record 4's file cut short, record 9's changed",
       &wav,
       &by_name,
       {{"x0004.wav", cut_in_its_samples}, {"x0009.wav", a_sample_changed}}},
      {"record 10's FLAC damaged", &flac, &by_flac_name, {{"x0010.flac", a_sample_changed}}, 1},
      {"record 9's FLAC signed wrong", &flac, &by_flac_name, {{"x0009.flac", md5_changed}}, 1},
      {"record 9's FLAC cut short", &flac, &by_flac_name, {{"x0009.flac", cut_in_its_samples}}, 1},
      {"the FLAC files of records 5 and 12 damaged",
       &flac,
       &by_flac_name,
       {{"x0005.flac", a_sample_changed}, {"x0012.flac", a_sample_changed}},
       1},
  };
  for (const Case& c : cases) {
    // A build without libFLAC writes no FLAC files to pack.
    if (c.split == &flac && !druvisk::flac_built()) continue;
    const Outcome one = pack(archive, *c.split, *c.args, c.change, 1);
    // Where a file is refused, NEW is not written; else it is, and the archive itself where no
    // file changed.
    EXPECT_EQ(one.run.status, c.status) << c.what << "\n" << one.run.err;
    EXPECT_EQ(one.files.count("new.kwq"), c.status != 0 ? 0u : 1u) << c.what;
    if (c.change.empty()) {
      EXPECT_EQ(one.files.at("new.kwq"), archive) << c.what;
    }
    for (int jobs : {2, 8}) {
      EXPECT_TRUE(same(one, pack(archive, *c.split, *c.args, c.change, jobs)))
          << c.what << ", -j " << jobs;
    }
  }
}

TEST(Jobs, ANumberOfThreadsIsAWholeNumberFrom1To64) {
  ScratchDir dir;
  kwq::write_file(dir / "a.kwq", kwq::read_file(DEMO_ARCHIVE));
  for (const char* bad : {"0", "65", "-1", "two", "3x", ""}) {
    const RunResult r = run_druvisk({"-j", bad, "a.kwq", "x"}, dir.path());
    EXPECT_EQ(r.status, 1) << bad;
    EXPECT_EQ(r.err, "druvisk: '" + std::string(bad) +
                         "' is no number of jobs: give 1 to 64\n"
                         "Try 'druvisk --help' for more information.\n")
        << bad;
  }
  EXPECT_EQ(run_druvisk({"--jobs=64", "a.kwq", "x"}, dir.path()).status, 0);
  EXPECT_EQ(run_druvisk({"-j1", "a.kwq", "y"}, dir.path()).status, 0);
  EXPECT_EQ(kwq::read_file(dir / "x0004.wav"), kwq::read_file(dir / "y0004.wav"));
}

}  // namespace
