// Several archives in one run (--name=TEMPLATE ARCHIVE...): each split as a run of its own would
// split it, with its own files, texts and failures, and the run's own lines around them.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "flac/flac_output.hpp"
#include "helpers.hpp"

#if !defined(_WIN32)
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#endif

namespace {

using kwq::Bytes;
using testing_support::after_banner;
using testing_support::BANNER;
using testing_support::run_druvisk;
using testing_support::RunResult;
using testing_support::ScratchDir;

using Args = std::vector<std::string>;
using Tree = std::map<std::string, Bytes>;

// A 16-bit record of frames that all hold value, at the rate.
Bytes flat_record(std::int16_t value, std::uint16_t channels, std::int64_t rate, int frames = 50) {
  const std::vector<std::int16_t> samples(static_cast<std::size_t>(frames * channels), value);
  return kwq::pcm_record(samples, channels, rate);
}

// The archives the cases split: a.kwq and b.kwq of different formats, bad.kwq whose second record
// does not begin with "FORM", nocomm.kwq whose one record has no COMM chunk of its own (so, split
// alone, its file says 0 Hz), and sub/a.kwq, another archive of the same %a as a.kwq.
void write_archives(const ScratchDir& dir) {
  kwq::write_file(dir / "a.kwq",
                  kwq::archive({flat_record(0x0101, 1, 22050), flat_record(0x0102, 1, 22050),
                                flat_record(0x0103, 1, 22050)}));
  kwq::write_file(dir / "b.kwq",
                  kwq::archive({flat_record(0x0201, 2, 11025), flat_record(0x0202, 2, 11025)}));
  kwq::write_file(dir / "bad.kwq", kwq::archive({flat_record(0x0301, 1, 8000), Bytes(64, 'J')}));
  const std::vector<std::int16_t> samples(40, 0x0401);
  kwq::write_file(
      dir / "nocomm.kwq",
      kwq::archive({kwq::form({kwq::sound_chunk("SSND", kwq::be16_samples(samples))})}));
  std::filesystem::create_directory(dir.path() / "sub");
  kwq::write_file(dir / "sub/a.kwq", kwq::archive({flat_record(0x0501, 1, 44100)}));
}

// Every file under the folder, by its path there, with its bytes.
Tree tree(const ScratchDir& dir) {
  Tree files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir.path())) {
    if (!entry.is_regular_file()) continue;
    const std::string name = entry.path().lexically_relative(dir.path()).generic_string();
    files[name] = kwq::read_file(entry.path().string());
  }
  return files;
}

const Bytes KEPT = {'k', 'e', 'p', 't'};

// Files that a run before this one left: -n keeps them.
void earlier_outputs(const ScratchDir& dir) {
  std::filesystem::create_directories(dir.path() / "a");
  std::filesystem::create_directories(dir.path() / "b");
  kwq::write_file(dir / "a/0001.wav", KEPT);
  kwq::write_file(dir / "b/0000.wav", KEPT);
}

void nothing_before(const ScratchDir&) {}

struct Case {
  const char* what;
  Args options;   // before the archives
  Args archives;  // missing.kwq is none
  Args range;     // after them
  void (*before)(const ScratchDir&);
  int status;
  std::string last_line;  // on standard output when every archive was split, else on standard error
  std::string present;    // a file the run leaves
};

// The run of several archives against a run of each alone, one after the other in a folder of its
// own: the same files, the same texts in the same order, with the banner once, an "ARCHIVE:" line
// before each archive's records and the count at the end; or for --json one document that holds
// each archive's.
TEST(SeveralArchives, EachAsARunOfItsOwn) {
  const Case cases[] = {
      {"two archives",
       {"--name=%a/%04d.wav"},
       {"a.kwq", "b.kwq"},
       {},
       nothing_before,
       0,
       "2 of 2 archives split\n",
       "b/0001.wav"},
      {"the range for each",
       {"--name=%a_%d.wav"},
       {"b.kwq", "a.kwq"},
       {"#1:1"},
       nothing_before,
       0,
       "2 of 2 archives split\n",
       "a_1.wav"},
      {"a failing archive in the middle",
       {"--name=%a/%04d.wav"},
       {"a.kwq", "bad.kwq", "b.kwq"},
       {},
       nothing_before,
       1,
       "druvisk: 2 of 3 archives split; failed: bad.kwq\n",
       "b/0001.wav"},
      {"an archive that cannot be opened",
       {"-q", "--name=%a/%04d.wav"},
       {"missing.kwq", "a.kwq", "gone.kwq"},
       {},
       nothing_before,
       1,
       "druvisk: 1 of 3 archives split; failed: missing.kwq, gone.kwq\n",
       "a/0002.wav"},
      {"no COMM format from the archive before",
       {"--name=%a/%d.wav"},
       {"a.kwq", "nocomm.kwq"},
       {},
       nothing_before,
       0,
       "2 of 2 archives split\n",
       "nocomm/0.wav"},
      {"-n resumes over both",
       {"-n", "--name=%a/%04d.wav"},
       {"a.kwq", "b.kwq"},
       {},
       earlier_outputs,
       0,
       "2 of 2 archives split\n",
       "a/0002.wav"},
      {"-C and -j",
       {"-C", "out/x", "-j", "3", "--name=%a_%d.wav"},
       {"a.kwq", "sub/../b.kwq"},
       {},
       nothing_before,
       0,
       "2 of 2 archives split\n",
       "out/x/b_1.wav"},
      {"--flac",
       {"--flac", "--name=%a/%d.flac"},
       {"b.kwq", "a.kwq"},
       {},
       nothing_before,
       0,
       "2 of 2 archives split\n",
       "a/2.flac"},
      {"--list",
       {"--list", "--name=%a/%d.wav"},
       {"a.kwq", "bad.kwq"},
       {"#1"},
       nothing_before,
       1,
       "druvisk: 1 of 2 archives listed; failed: bad.kwq\n",
       ""},
      {"--list --json",
       {"--list", "--json", "--name=%a/%d.wav"},
       {"a.kwq", "bad.kwq", "b.kwq"},
       {},
       nothing_before,
       1,
       "druvisk: 2 of 3 archives listed; failed: bad.kwq\n",
       ""},
  };
  for (const Case& c : cases) {
    if (c.options[0] == "--flac" && !druvisk::flac_built()) continue;
    ScratchDir together, alone;
    for (const ScratchDir* dir : {&together, &alone}) {
      write_archives(*dir);
      c.before(*dir);
    }
    Args args = c.options;
    args.insert(args.end(), c.archives.begin(), c.archives.end());
    args.insert(args.end(), c.range.begin(), c.range.end());
    const RunResult r = run_druvisk(args, together.path());

    const bool list = c.options[0] == "--list";
    const bool json = list && c.options[1] == "--json";
    const bool quiet = c.options[0] == "-q";
    const bool banner = !list && !quiet;
    const bool told = !json && (list || !quiet);
    std::string out;
    std::string err;
    if (json) out += "{\"archives\": [\n";
    bool all_split = true;
    for (std::size_t i = 0; i < c.archives.size(); ++i) {
      Args own = c.options;
      own.push_back(c.archives[i]);
      own.insert(own.end(), c.range.begin(), c.range.end());
      const RunResult single = run_druvisk(own, alone.path());
      all_split = all_split && single.status == 0;
      // The banner once, as the first run of one archive prints it.
      if (banner && i == 0) out += single.out.substr(0, single.out.find('\n') + 1);
      if (told) out += c.archives[i] + ":\n";
      if (json) {
        out += (i > 0 ? ",\n" : "") + single.out.substr(0, single.out.size() - 1);
      } else {
        out += banner ? after_banner(single.out) : single.out;
      }
      err += single.err;
    }
    if (json) out += "\n]}\n";
    (all_split ? out : err) += all_split && !told ? "" : c.last_line;

    EXPECT_EQ(r.status, c.status) << c.what << "\n" << r.err;
    EXPECT_EQ(all_split, c.status == 0) << c.what;
    EXPECT_EQ(r.out, out) << c.what;
    EXPECT_EQ(r.err, err) << c.what;
    EXPECT_EQ(tree(together), tree(alone)) << c.what;
    if (!c.present.empty()) {
      EXPECT_TRUE(tree(together).contains(c.present)) << c.what;
    }
  }
}

// What the table's comparison cannot see: the failing archive's records before its failure are
// written, -n keeps what it found, and a record without a COMM chunk takes nothing of the archive
// before it.
TEST(SeveralArchives, WhatEachArchiveLeaves) {
  ScratchDir dir;
  write_archives(dir);
  earlier_outputs(dir);
  const RunResult r = run_druvisk(
      {"-n", "--name=%a/%04d.wav", "a.kwq", "bad.kwq", "nocomm.kwq", "b.kwq"}, dir.path());
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(
      after_banner(r.out).starts_with("a.kwq:\n"
                                      "(offset:0x00000000) a/0000.wav ... 22050 Hz ok!\n"
                                      "(offset:0x00000800) a/0001.wav ... exists, kept\n"))
      << r.out;
  const Tree files = tree(dir);
  EXPECT_EQ(files.at("a/0001.wav"), KEPT);
  EXPECT_EQ(files.at("b/0000.wav"), KEPT);
  EXPECT_TRUE(files.contains("bad/0000.wav"));
  EXPECT_FALSE(files.contains("bad/0001.wav"));
  EXPECT_TRUE(files.contains("b/0001.wav"));
  // The WAV header's rate, bytes 24 to 27: 0 Hz, not the 22050 Hz of a.kwq's COMM chunks.
  const Bytes& no_comm = files.at("nocomm/0000.wav");
  ASSERT_GE(no_comm.size(), 28u);
  EXPECT_EQ(Bytes(no_comm.begin() + 24, no_comm.begin() + 28), Bytes(4, 0));
  EXPECT_NE(r.err.find("record 0: no COMM chunk came before its sound chunk"), std::string::npos)
      << r.err;
  EXPECT_TRUE(r.err.ends_with("druvisk: 3 of 4 archives split; failed: bad.kwq\n")) << r.err;
}

// The document of `--list --json --name=%a_%d.wav b.kwq '#1'`: as a run of that archive alone
// prints it, and as a run of several holds it.
const std::string B_RECORD_1_DOCUMENT =
    "{\n"
    "  \"archive\": \"b.kwq\",\n"
    "  \"records\": [\n"
    "    {\"record\": 1, \"offset\": 2048, \"sound\": \"PCM\", \"channels\": 2, \"bits\": 16, "
    "\"rate\": 11025, \"frames\": 50, \"seconds\": 0.005, \"wav_bytes\": 244, \"name\": "
    "\"b_1.wav\"}\n"
    "  ],\n"
    "  \"complete\": true\n"
    "}\n";

// An archive that cannot be opened has its document in the JSON all the same, with no records.
TEST(SeveralArchives, JsonOfAnArchiveThatCannotBeOpened) {
  ScratchDir dir;
  write_archives(dir);
  const RunResult r = run_druvisk(
      {"--list", "--json", "--name=%a_%d.wav", "missing.kwq", "b.kwq", "#1"}, dir.path());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out,
            "{\"archives\": [\n"
            "{\n"
            "  \"archive\": \"missing.kwq\",\n"
            "  \"records\": [],\n"
            "  \"complete\": false\n"
            "},\n" +
                B_RECORD_1_DOCUMENT + "]}\n");
  EXPECT_EQ(r.err,
            "missing.kwq: No such file or directory\n"
            "druvisk: 1 of 2 archives listed; failed: missing.kwq\n");
}

// Archives whose files the template cannot keep apart are refused before anything is written;
// and the forms of one archive say and write what they always have.
TEST(SeveralArchives, RefusedAndSingleForms) {
  struct Refusal {
    Args args;
    std::string out;
    std::string err;
  };
  const Refusal refusals[] = {
      {{"--name=%d.wav", "a.kwq", "b.kwq"},
       BANNER,
       "druvisk: --name=%d.wav: no %a for the archive's name, so the 2 archives' files would "
       "have the same names\n"},
      {{"--list", "--json", "--name=x%%a%d.wav", "a.kwq", "b.kwq", "#0"},
       "",
       "druvisk: --name=x%%a%d.wav: no %a for the archive's name, so the 2 archives' files would "
       "have the same names\n"},
      {{"--name=%a/%d.wav", "a.kwq", "b.kwq", "sub/a.kwq"},
       BANNER,
       "druvisk: a.kwq and sub/a.kwq have one %a (\"a\"), so their files would have the same "
       "names\n"},
      {{"-C", "out", "--name=%a%d.wav", "b.kwq", "b.kwq"},
       BANNER,
       "druvisk: b.kwq and b.kwq have one %a (\"b\"), so their files would have the same names\n"},
      {{"-c", "a.kwq", "b.kwq"},
       "",
       "druvisk: -c writes to standard output: no PREFIX is given ('b.kwq')\n"
       "Try 'druvisk --help' for more information.\n"},
  };
  for (const Refusal& c : refusals) {
    ScratchDir dir;
    write_archives(dir);
    const Tree before = tree(dir);
    const RunResult r = run_druvisk(c.args, dir.path());
    EXPECT_EQ(r.status, 1) << c.args[0];
    EXPECT_EQ(r.out, c.out) << c.args[0];
    EXPECT_EQ(r.err, c.err) << c.args[0];
    EXPECT_EQ(tree(dir), before) << c.args[0];
  }

  struct Single {
    Args args;
    std::string out;  // after the banner, or the whole output for --list
    std::vector<std::string> written;
  };
  const Single singles[] = {
      {{"a.kwq", "pre", "#2"},
       "(offset:0x00000000) #0000 seek ... ok!\n"
       "(offset:0x00000800) #0001 seek ... ok!\n"
       "(offset:0x00001000) pre0002.wav ... 22050 Hz ok!\n",
       {"pre0002.wav"}},
      {{"--name=%a_%d.wav", "a.kwq", "#0:2"},
       "(offset:0x00000000) a_0.wav ... 22050 Hz ok!\n"
       "(offset:0x00000800) a_1.wav ... 22050 Hz ok!\n",
       {"a_0.wav", "a_1.wav"}},
      {{"--name=%a/%%a%d.wav", "sub/a.kwq"},
       "(offset:0x00000000) a/%a0.wav ... 44100 Hz ok!\n",
       {"a/%a0.wav"}},
      {{"--list", "a.kwq", "b.kwq", "#2"},
       "record  offset      sound  channels  bits    rate     frames   seconds   wav bytes  name\n"
       "     2  0x00001000  PCM           1    16   22050         50     0.002         144  "
       "b.kw0002.wav\n",
       {}},
      {{"--list", "--json", "--name=%a_%d.wav", "b.kwq", "#1"}, B_RECORD_1_DOCUMENT, {}},
  };
  for (const Single& c : singles) {
    ScratchDir dir;
    write_archives(dir);
    Tree expected = tree(dir);
    const RunResult r = run_druvisk(c.args, dir.path());
    EXPECT_EQ(r.status, 0) << c.args[0] << ": " << r.err;
    EXPECT_EQ(c.args[0] == "--list" ? r.out : after_banner(r.out), c.out) << c.args[0];
    const Tree after = tree(dir);
    for (const std::string& name : c.written) {
      EXPECT_TRUE(after.contains(name)) << name;
      expected[name] = after.contains(name) ? after.at(name) : Bytes{};
    }
    EXPECT_EQ(after, expected) << c.args[0];
  }
}

#if !defined(_WIN32)
// A signal ends the run at once: no later archive is begun. The run's standard output is a pipe
// that is not read after the first archive's line, and that archive's progress lines are more than
// a pipe holds, so the run cannot get past it before the signal, however fast it goes.
TEST(SeveralArchives, ASignalEndsTheRunAtOnce) {
  ScratchDir dir;
  write_archives(dir);
  std::vector<Bytes> records(4000, flat_record(0x0601, 1, 22050, 1));
  kwq::write_file(dir / "long.kwq", kwq::archive(records));
  int pipe_ends[2];
  ASSERT_EQ(pipe(pipe_ends), 0);
  const int null_fd = open("/dev/null", O_WRONLY);
  const pid_t pid = testing_support::spawn_druvisk({"--name=%a/%d.wav", "long.kwq", "b.kwq"},
                                                   dir.path(), pipe_ends[1], null_fd);
  close(null_fd);
  close(pipe_ends[1]);
  ASSERT_GT(pid, 0);
  std::string seen;
  const std::string first = BANNER + "long.kwq:\n";
  char c = 0;
  while (seen.size() < first.size() && read(pipe_ends[0], &c, 1) == 1) seen += c;
  EXPECT_EQ(seen, first);
  kill(pid, SIGINT);
  const int status = testing_support::wait_for_status(pid);
  std::string rest;
  char buffer[4096];
  for (ssize_t n; (n = read(pipe_ends[0], buffer, sizeof buffer)) > 0;)
    rest.append(buffer, static_cast<std::size_t>(n));
  close(pipe_ends[0]);
  EXPECT_EQ(status, 128 + SIGINT);
  EXPECT_EQ(rest.find("b.kwq:"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(dir / "b"));
}
#endif

}  // namespace
