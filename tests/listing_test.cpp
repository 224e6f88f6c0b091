// --list is the split's own walk with nothing written: the same plan and checks for every record,
// so that it fails where the split fails, with the same status, and lists the very names the
// split writes or keeps. -n decides only whether an output is written: never whether a record
// fails, nor what a later record holds.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "adpcm_encoder.hpp"
#include "helpers.hpp"

namespace {

using kwq::Bytes;
using testing_support::run_druvisk;
using testing_support::RunResult;
using testing_support::ScratchDir;
using Names = std::vector<std::string>;

// A record of 16-bit PCM of its own tone.
Bytes pcm(int frames, std::uint16_t channels, std::int64_t rate, int seed) {
  return kwq::pcm_record(kwq::tone(frames, channels, 200 + 31 * seed, 22050, 7000), channels, rate);
}

// A record without a "COMM" chunk of its own: it takes the format of the last one read.
Bytes without_comm(int bytes, std::uint8_t fill) {
  return kwq::form({kwq::sound_chunk("SSND", Bytes(static_cast<std::size_t>(bytes), fill))});
}

// A record whose "COMM" chunk has the wrong size: "unknown format!(-4)".
Bytes bad_comm() {
  return kwq::form({kwq::chunk("COMM", Bytes(10, 0)), kwq::sound_chunk("SSND", Bytes(64, 1))});
}

// The files under a folder, as names relative to it, with their bytes.
std::map<std::string, Bytes> files_under(const std::filesystem::path& folder) {
  std::map<std::string, Bytes> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
    if (!entry.is_regular_file()) continue;
    const std::string name = std::filesystem::relative(entry.path(), folder).generic_string();
    files[name] = kwq::read_file(entry.path().string());
  }
  return files;
}

// The names a JSON listing gives its records, in their order.
Names listed_names(const std::string& json) {
  Names names;
  const std::string key = "\"name\": \"";
  for (std::size_t at = json.find(key); at != std::string::npos; at = json.find(key, at)) {
    at += key.size();
    names.push_back(json.substr(at, json.find('"', at) - at));
  }
  return names;
}

// The numbers of the records a JSON listing lists, in their order.
std::vector<int> listed_records(const std::string& json) {
  std::vector<int> records;
  const std::string key = "{\"record\": ";
  for (std::size_t at = json.find(key); at != std::string::npos; at = json.find(key, at)) {
    at += key.size();
    records.push_back(std::stoi(json.substr(at)));
  }
  return records;
}

// Twin folders, each with the archive (under its name) and the files given.
struct Twins {
  ScratchDir split;
  ScratchDir list;
  Twins(const std::string& archive_name, const Bytes& archive,
        const std::map<std::string, Bytes>& present) {
    for (const ScratchDir* dir : {&split, &list}) {
      kwq::write_file(*dir / archive_name, archive);
      for (const auto& [name, bytes] : present) {
        std::filesystem::create_directories(std::filesystem::path(*dir / name).parent_path());
        kwq::write_file(*dir / name, bytes);
      }
    }
  }
};

Names with_list(const Names& args) {
  Names line = {"--list", "--json"};
  line.insert(line.end(), args.begin(), args.end());
  return line;
}

// The four ways the listing and the split once disagreed, and a name the system cannot take:
// each fails, or goes through, in both alike.
TEST(Listing, FailsWhereTheSplitFails) {
  const Bytes three =
      kwq::archive({pcm(400, 1, 22050, 0), pcm(300, 2, 22050, 1), pcm(200, 1, 8000, 2)});
  const Bytes broken_first = kwq::archive({bad_comm(), pcm(300, 1, 22050, 1)});
  const std::string too_long(300, 'l');
  struct Case {
    const char* what;
    const char* archive_name;
    const Bytes* archive;
    std::map<std::string, Bytes> present;
    Names args;  // after the archive's name
    int status;
    std::string err;  // the listing's, and the split's with -q
  };
  const Case cases[] = {
      {"the archive named as an output",
       "trac0000.wav",
       &three,
       {},
       {"--name=trac%04d.wav", "#0:1"},
       1,
       "druvisk: record 0 at offset 0x00000000: trac0000.wav: is the archive itself; not "
       "written over\n"},
      {"-n over a record that cannot be read",
       "a.kwq",
       &broken_first,
       {{"trk0000.wav", Bytes{'o', 'l', 'd'}}},
       {"-n", "trk"},
       1,
       "druvisk: record 0 at offset 0x00000000: unknown format!(-4)\n"},
      {"a prefix whose folder is missing",
       "a.kwq",
       &three,
       {},
       {"sub/"},
       1,
       "druvisk: record 0 at offset 0x00000000: sub/0000.wav: No such file or directory\n"},
      {"a prefix whose folder is missing inside -C's",
       "a.kwq",
       &three,
       {},
       {"-C", "out", "sub/", "#1"},
       1,
       "druvisk: record 1 at offset 0x00000800: out/sub/0001.wav: No such file or directory\n"},
      {"a name longer than a folder entry holds",
       "a.kwq",
       &three,
       {},
       {"--name=" + too_long + "%d.wav"},
       1,
       "druvisk: record 0 at offset 0x00000000: " + too_long + "0.wav: File name too long\n"},
      {"a name too long on a record that cannot be read",
       "a.kwq",
       &broken_first,
       {},
       {"--name=" + too_long + "%d.wav"},
       1,
       "druvisk: record 0 at offset 0x00000000: " + too_long + "0.wav: File name too long\n"},
      {"-C's folder made, the names inside it",
       "a.kwq",
       &three,
       {},
       {"-C", "out/deeper", "x", "#1:2"},
       0,
       ""},
  };
  for (const Case& c : cases) {
    Twins twins(c.archive_name, *c.archive, c.present);
    Names split_line = {"-q", c.archive_name};
    split_line.insert(split_line.end(), c.args.begin(), c.args.end());
    Names list_line = {c.archive_name};
    list_line.insert(list_line.end(), c.args.begin(), c.args.end());
    const RunResult split = run_druvisk(split_line, twins.split.path());
    const RunResult listed = run_druvisk(with_list(list_line), twins.list.path());
    EXPECT_EQ(split.status, c.status) << c.what << ": " << split.err;
    EXPECT_EQ(listed.status, c.status) << c.what << ": " << listed.err;
    EXPECT_EQ(split.err, c.err) << c.what;
    EXPECT_EQ(listed.err, c.err) << c.what;
    EXPECT_EQ(files_under(twins.list.path()).size(), c.present.size() + 1)
        << c.what << ": the listing wrote nothing";
  }
}

}  // namespace

namespace {

// -n resuming over a record whose output exists still reads its "COMM" chunk: the next record,
// which has none of its own, is written as the plain split writes it, and listed alike.
TEST(Listing, NoClobberResumesAsThePlainSplitWrites) {
  const Bytes archive = kwq::archive({pcm(300, 2, 22050, 3), without_comm(1200, 0x41)});
  ScratchDir plain;
  kwq::write_file(plain / "a.kwq", archive);
  ASSERT_EQ(run_druvisk({"a.kwq", "x"}, plain.path()).status, 0);
  ScratchDir resumed;
  kwq::write_file(resumed / "a.kwq", archive);
  kwq::write_file(resumed / "x0000.wav", kwq::read_file(plain / "x0000.wav"));
  const RunResult r = run_druvisk({"-n", "a.kwq", "x"}, resumed.path());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(testing_support::after_banner(r.out),
            "(offset:0x00000000) x0000.wav ... exists, kept\n"
            "(offset:0x00000800) x0001.wav ... ok!\n");
  EXPECT_EQ(kwq::read_file(resumed / "x0001.wav"), kwq::read_file(plain / "x0001.wav"));
  const RunResult listed = run_druvisk({"--list", "-n", "a.kwq", "x"}, resumed.path());
  EXPECT_EQ(listed.status, 0) << listed.err;
  EXPECT_NE(listed.out.find("     1  0x00000800  PCM           2    16   22050"), std::string::npos)
      << listed.out;
}

// A name the system cannot take fails before the record's samples are read: no rate shown, and
// its folder holds nothing after.
TEST(Listing, ANameTooLongFailsBeforeTheSamples) {
  const std::string name = std::string(300, 'l') + "0.wav";
  ScratchDir dir;
  kwq::write_file(dir / "a.kwq", kwq::archive({pcm(400, 1, 22050, 0)}));
  const RunResult r =
      run_druvisk({"--name=" + std::string(300, 'l') + "%d.wav", "a.kwq"}, dir.path());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(testing_support::after_banner(r.out), "(offset:0x00000000) " + name + " ... ");
  EXPECT_EQ(r.err, name + ": File name too long\n");
  EXPECT_EQ(dir.files(), Names{"a.kwq"});
}

#if !defined(_WIN32)  // a read-only attribute keeps no file out of a folder there
// Folders and files the user may not write: the listing fails on them as the split does.
TEST(Listing, FailsOnWhatTheUserMayNotWrite) {
  if (!testing_support::why_no_folder_for_everyone().empty()) {
    GTEST_SKIP() << testing_support::why_no_folder_for_everyone();
  }
  struct Case {
    const char* what;
    Names args;
    std::string err;
  };
  const Case cases[] = {
      {"a read-only folder",
       {"ro/x"},
       "druvisk: record 0 at offset 0x00000000: ro/x0000.wav: Permission denied\n"},
      {"a template's folders inside it",
       {"--name=ro/new/%d.wav"},
       "druvisk: record 0 at offset 0x00000000: ro/new/0.wav: Permission denied\n"},
      {"-C inside it", {"-C", "ro/out", "x"}, "ro/out: Permission denied\n"},
      {"a file the user may not write",
       {"k/x"},
       "druvisk: record 0 at offset 0x00000000: k/x0000.wav: Permission denied\n"},
  };
  for (const Case& c : cases) {
    for (const bool list : {false, true}) {
      ScratchDir dir(testing_support::Reach::everyone);
      kwq::write_file(dir / "a.kwq", kwq::archive({pcm(400, 1, 22050, 0)}));
      std::filesystem::permissions(dir / "a.kwq", std::filesystem::perms::all);
      namespace fs = std::filesystem;
      for (const char* folder : {"ro", "k"}) {
        fs::create_directory(dir / folder);
        fs::permissions(dir / folder, folder == std::string("ro")
                                          ? fs::perms::owner_read | fs::perms::owner_exec |
                                                fs::perms::others_read | fs::perms::others_exec
                                          : fs::perms::all);
      }
      kwq::write_file(dir / "k/x0000.wav", Bytes{'o', 'l', 'd'});
      fs::permissions(dir / "k/x0000.wav", fs::perms::owner_read | fs::perms::others_read);
      Names line = {list ? "--list" : "-q", "a.kwq"};
      line.insert(line.end(), c.args.begin(), c.args.end());
      const RunResult r = testing_support::run_unprivileged(line, dir.path());
      EXPECT_EQ(r.status, 1) << c.what << (list ? ", listed" : "");
      EXPECT_EQ(r.err, c.err) << c.what << (list ? ", listed" : "");
    }
  }
}
#endif

}  // namespace

namespace {

// Generated archives: records of every kind the listing tells apart, with now and then one that
// cannot be read, one FLAC cannot hold, or one whose form size runs short.
Bytes generated_archive(std::uint32_t seed) {
  std::mt19937 rng(seed);
  const auto pick = [&](int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); };
  std::vector<Bytes> records;
  const int count = 2 + pick(4);
  for (int r = 0; r < count; ++r) {
    switch (pick(10)) {
      case 0:
        records.push_back(without_comm(100 + pick(900), static_cast<std::uint8_t>(r)));
        break;
      case 1:
        records.push_back(
            kwq::adpcm_record(kwq::random_adpcm_blocks(1 + pick(3), seed + r), 37800));
        break;
      case 2:
        records.push_back(pcm(100 + pick(300), 1, 0, r));  // a rate of 0: no FLAC file holds it
        break;
      case 3:
        records.push_back(seed % 3 == 0 ? bad_comm() : pcm(120, 2, 44100, r));
        break;
      case 4:
        records.push_back(kwq::form(
            {kwq::comm_chunk(1, 50, 8, 11025), kwq::sound_chunk("SSND", Bytes(50, 0x80))}));
        break;
      default:
        records.push_back(pcm(100 + pick(500), static_cast<std::uint16_t>(1 + pick(2)), 22050, r));
    }
  }
  Bytes archive = kwq::archive(records);
  if (seed % 4 == 1) archive.resize(archive.size() - 7);  // cut short inside its last record
  return archive;
}

// Each generated archive under each set of options, split and listed in twin folders: the same
// status, and when both go through, the names listed are the outputs written or kept. The
// listing's standard error is the split's with -q, and it writes nothing.
TEST(Listing, AgreesWithTheSplitOnGeneratedArchives) {
  struct Options {
    const char* what;
    const char* archive_name;
    Names args;  // after the archive's name
    std::map<std::string, Bytes> present;
    const char* folder;  // where the names are, -C's folder or ""
  };
  const Bytes old{'o', 'l', 'd'};
  const Options option_sets[] = {
      {"plain", "a.kwq", {"x"}, {}, ""},
      {"-n over some outputs", "a.kwq", {"-n", "x"}, {{"x0001.wav", old}, {"x0003.wav", old}}, ""},
      {"--flac", "a.kwq", {"--flac", "f"}, {}, ""},
      {"-n --flac", "a.kwq", {"-n", "--flac", "f"}, {{"f0000.flac", old}}, ""},
      {"--name with folders", "a.kwq", {"--name=d/%02d/t.wav"}, {}, ""},
      {"the archive named as an output", "x0002.wav", {"x"}, {}, ""},
      {"a prefix's folder missing", "a.kwq", {"no/x"}, {}, ""},
      {"-C", "a.kwq", {"-C", "out", "x"}, {}, "out/"},
      {"-C with a template", "a.kwq", {"-C", "out", "--name=s/%d.wav"}, {}, "out/"},
      {"a range", "a.kwq", {"x", "#1:2"}, {}, ""},
      {"a range to the end", "a.kwq", {"-n", "x", "#2"}, {{"x0003.wav", old}}, ""},
  };
  for (std::uint32_t seed = 0; seed < 12; ++seed) {
    const Bytes archive = generated_archive(seed);
    for (const Options& o : option_sets) {
      const std::string what = std::string(o.what) + ", archive " + std::to_string(seed);
      Twins twins(o.archive_name, archive, o.present);
      Names line = {o.archive_name};
      line.insert(line.end(), o.args.begin(), o.args.end());
      Names split_line = line;
      split_line.insert(split_line.begin(), "-q");
      const RunResult split = run_druvisk(split_line, twins.split.path());
      const RunResult listed = run_druvisk(with_list(line), twins.list.path());
      EXPECT_EQ(listed.status, split.status) << what << ": " << split.err << listed.err;
      EXPECT_EQ(listed.err, split.err) << what;
      std::map<std::string, Bytes> before = o.present;
      before[o.archive_name] = archive;
      EXPECT_EQ(files_under(twins.list.path()), before) << what << ": the listing wrote nothing";
      if (split.status != 0 || listed.status != 0) continue;
      // The outputs written or kept: the files that are new, and those there before whose
      // records (by the numbers in their names) the walk came to.
      const std::vector<int> records = listed_records(listed.out);
      std::set<std::string> outputs;
      for (const auto& [name, bytes] : files_under(twins.split.path())) {
        if (!before.contains(name) || (o.present.contains(name) &&
                                       std::find(records.begin(), records.end(),
                                                 std::stoi(name.substr(1, 4))) != records.end())) {
          outputs.insert(name);
        }
      }
      std::set<std::string> names;
      for (const std::string& name : listed_names(listed.out)) names.insert(o.folder + name);
      EXPECT_EQ(names, outputs) << what;
    }
  }
}

}  // namespace
