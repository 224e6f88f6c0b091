// Faults from outside: full disks, folders that cannot be written, damaged archives, interrupted
// runs, an archive named as its own output. Whatever happens, no broken file is left under an
// output name and nothing that was there is lost.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#if !defined(_WIN32)
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/wait.h>
#endif

#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <random>
#include <thread>

#include "adpcm_encoder.hpp"
#include "flac/flac_output.hpp"
#include "helpers.hpp"

namespace {

using kwq::Bytes;
using testing_support::after_banner;
using testing_support::run_druvisk;
using testing_support::run_unprivileged;
using testing_support::RunResult;
using testing_support::ScratchDir;

#if !defined(_WIN32)
// SmallDisk asks this before it tries to mount, and the effective user decides, so a test started
// by an ordinary user goes without the disk.
bool is_root() {
  return geteuid() == 0;
}
#endif

// A mixed archive: 16-bit PCM, one ADPCM block, 8-bit PCM.
Bytes mixed_archive() {
  // The fixed seed gives the same bytes on each call. Tests rely on that: one compares files with
  // an archive made earlier, another calls this again just to learn where the record appended
  // after it starts.
  std::mt19937 rng(9);
  const std::vector<std::int16_t> tone = kwq::tone(200, 1, 440, 22050, 8000);
  // These become records 0, 1 and 2, so a record appended to this archive is number 3 and goes to
  // x0003.wav.
  return kwq::archive(
      {kwq::pcm_record(tone, 1, 22050), kwq::adpcm_record(kwq::random_adpcm_block(rng), 37800),
       kwq::form({kwq::comm_chunk(1, 64, 8, 8000), kwq::sound_chunk("SSND", Bytes(64, 0x40))})});
}

// A WAV file as this tool writes it: its sizes agree with its length.
::testing::AssertionResult complete_wav(const Bytes& w) {
  // 44 bytes are 12 for RIFF, size and WAVE, 24 for the fmt chunk and 8 for the head of the data
  // chunk. The check must come first, because the reads below go up to byte 43.
  if (w.size() < 44) return ::testing::AssertionFailure() << "shorter than a header";
  // Reads a little-endian 32-bit number: the bytes 24 00 00 00 (hex) give 36. Each byte is widened
  // to an unsigned type before its shift, since a byte of 0x80 or more shifted by 24 would not fit
  // a signed int.
  auto le32 = [&](std::size_t at) {
    return std::uint32_t{w[at]} | std::uint32_t{w[at + 1]} << 8 | std::uint32_t{w[at + 2]} << 16 |
           std::uint32_t{w[at + 3]} << 24;
  };
  if (std::string(w.begin(), w.begin() + 4) != "RIFF" ||
      std::string(w.begin() + 8, w.begin() + 16) != "WAVEfmt " ||
      std::string(w.begin() + 36, w.begin() + 40) != "data") {
    return ::testing::AssertionFailure() << "no RIFF WAVE header";
  }
  // The data size leaves out the pad byte that follows an odd number of bytes, while the RIFF size
  // counts everything after its own first 8 bytes. With 5 data bytes the file has 5 + 44 + 1 = 50
  // bytes and the RIFF size must be 42.
  if (le32(40) + 44 + (le32(40) & 1) != w.size() || le32(4) + 8 != w.size()) {
    return ::testing::AssertionFailure()
           << "sizes " << le32(4) << "/" << le32(40) << " for " << w.size() << " bytes";
  }
  return ::testing::AssertionSuccess();
}

// Picks by name alone, so a temporary counts whether it is still being written or was left behind.
// A temporary without a name in the folder cannot show up here.
std::vector<std::string> temporaries(const ScratchDir& dir) {
  std::vector<std::string> t;
  for (const std::string& name : dir.files()) {
    if (testing_support::is_temporary_name(name)) t.push_back(name);
  }
  return t;
}

TEST(Faults, EveryTruncationOfAMixedArchive) {
  const Bytes whole = mixed_archive();
  // Shared out over a few threads, each with a folder of its own; one at a time under qemu, whose
  // user-mode emulation can leave a child started from one of several threads hanging.
  const bool under_qemu = std::string(TEST_EMULATOR).find("qemu") != std::string::npos;
  const std::size_t workers =
      under_qemu ? 1 : std::max(2u, std::min(8u, std::thread::hardware_concurrency()));
  std::vector<std::string> problems(workers);
  auto check_lengths = [&](std::size_t worker) {
    ScratchDir dir;
    for (std::size_t length = worker; length <= whole.size() && problems[worker].empty();
         length += workers) {
      const std::string at = "length " + std::to_string(length) + ": ";
      kwq::write_file(dir / "a.kwq",
                      Bytes(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(length)));
      for (const std::string& name : dir.files()) {
        if (name != "a.kwq") std::filesystem::remove(dir / name);
      }
      const RunResult r = run_druvisk({"a.kwq", "x"}, dir.path());
      if (r.status != 0 && r.status != 1)
        problems[worker] = at + "status " + std::to_string(r.status) + " " + r.err;
      for (const std::string& name : dir.files()) {
        if (name == "a.kwq") continue;
        if (testing_support::is_temporary_name(name)) problems[worker] = at + "a temporary is left";
        const ::testing::AssertionResult wav = complete_wav(kwq::read_file(dir / name));
        if (!wav) problems[worker] = at + name + " " + wav.message();
      }
    }
  };
  std::vector<std::thread> threads;
  for (std::size_t w = 0; w < workers; ++w) threads.emplace_back(check_lengths, w);
  for (std::thread& t : threads) t.join();
  for (const std::string& p : problems) EXPECT_EQ(p, "");
}

#if !defined(_WIN32)
// A folder on a small file system of its own, for a disk that fills up.
class SmallDisk {
 public:
  explicit SmallDisk(const std::string& where, int kib = 96) : where_(where) {
    const std::string size = "size=" + std::to_string(kib) + "k";
    mounted_ = is_root() && mount("tmpfs", where.c_str(), "tmpfs", 0, size.c_str()) == 0;
  }
  ~SmallDisk() {
    if (mounted_) umount(where_.c_str());
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;
  bool mounted() const { return mounted_; }

 private:
  std::string where_;
  bool mounted_ = false;
};
#endif

TEST(Faults, AFullDiskFailsTheRecordAndKeepsTheOlderFile) {
#if defined(_WIN32)
  GTEST_SKIP() << "the full disk is a small tmpfs mounted for the test, which Windows and Wine "
                  "cannot mount";
#else
  ScratchDir dir;
  std::filesystem::create_directory(dir / "disk");
  SmallDisk disk(dir / "disk");
  if (!disk.mounted()) GTEST_SKIP() << "mounting a small tmpfs needs root";
  // As WAV files these take 44 + 2000 = 2044 and 44 + 160000 = 160044 bytes, so the first fits
  // into the 98304 bytes of the disk and the second cannot.
  const std::vector<std::int16_t> small(1000, 5), big(80000, 7);
  // The archive lies beside the disk and not on it, so that the outputs have the whole 96k to
  // themselves.
  kwq::write_file(dir / "a.kwq",
                  kwq::archive({kwq::pcm_record(small, 1, 22050), kwq::pcm_record(big, 1, 22050)}));
  kwq::write_file(dir / "disk/x0001.wav", {'o', 'l', 'd'});
  const RunResult r = run_druvisk({dir / "a.kwq", "x"}, dir.path() / "disk");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "x0001.wav: No space left on device\n");
  // The line of the failed record stops after its rate, without "ok!": the rate is printed before
  // the outcome is known, and the reason goes to standard error.
  EXPECT_EQ(after_banner(r.out),
            "(offset:0x00000000) x0000.wav ... 22050 Hz ok!\n"
            "(offset:0x00001000) x0001.wav ... 22050 Hz ");
  EXPECT_TRUE(complete_wav(kwq::read_file(dir / "disk/x0000.wav")));
  // The old bytes could not survive if the output were written in place, so this also checks that
  // a record takes its final name only when it is complete.
  EXPECT_EQ(kwq::read_file(dir / "disk/x0001.wav"), (Bytes{'o', 'l', 'd'}));
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(dir / "disk")) {
    left.push_back(e.path().filename().string());
  }
  // A directory iterator gives names in no set order. The comparison with the exact list then also
  // shows that no temporary is left on the disk.
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"x0000.wav", "x0001.wav"}));
#endif
}

// A pack whose NEW does not fit on its disk fails with the system's reason, and an older NEW stays.
TEST(Faults, APackOnAFullDiskKeepsTheOlderNew) {
#if defined(_WIN32)
  GTEST_SKIP() << "the full disk is a small tmpfs mounted for the test";
#else
  ScratchDir dir;
  std::filesystem::create_directory(dir / "disk");
  SmallDisk disk(dir / "disk");
  if (!disk.mounted()) GTEST_SKIP() << "mounting a small tmpfs needs root";
  kwq::write_file(dir / "a.kwq",
                  kwq::archive({kwq::pcm_record(std::vector<std::int16_t>(80000, 7), 1, 22050)}));
  ASSERT_EQ(run_druvisk({"-q", "a.kwq", "x"}, dir.path()).status, 0);
  kwq::write_file(dir / "disk/new.kwq", {'o', 'l', 'd'});
  const RunResult r = run_druvisk({"-q", "--pack=new.kwq", dir / "x0000.wav"}, dir.path() / "disk");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "druvisk: new.kwq: No space left on device; the older new.kwq is kept as it was\n");
  EXPECT_EQ(kwq::read_file(dir / "disk/new.kwq"), (Bytes{'o', 'l', 'd'}));
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(dir / "disk")) {
    left.push_back(e.path().filename().string());
  }
  EXPECT_EQ(left, (std::vector<std::string>{"new.kwq"}));
#endif
}

// Records written at once take room that the one in turn may lack: the run still ends where the
// run on one thread ends, with the same files.
TEST(Faults, AFullDiskEndsWhereOneThreadEnds) {
#if defined(_WIN32)
  GTEST_SKIP() << "the full disk is a small tmpfs mounted for the test";
#else
  ScratchDir dir;
  std::vector<Bytes> records;
  // Each record makes a WAV of 44 + 14000 = 14044 bytes. The disk has room for six of them (84264
  // bytes) but not for a seventh (98308 bytes), so a run over all twelve must fail on the way.
  for (int r = 0; r < 12; ++r) {
    records.push_back(
        kwq::pcm_record(std::vector<std::int16_t>(7000, static_cast<std::int16_t>(r)), 1, 22050));
  }
  kwq::write_file(dir / "a.kwq", kwq::archive(records));
  // Each string gathers all that a run shows: status, both streams, and the names and sizes of its
  // files. One comparison then covers the lot.
  std::string outcomes[2];
  for (int i = 0; i < 2; ++i) {
    const std::string disk_folder = dir / ("disk" + std::to_string(i));
    std::filesystem::create_directory(disk_folder);
    // Each run gets an empty disk of its own, which is unmounted at the end of the pass. Its files
    // must therefore be looked at inside the loop.
    SmallDisk disk(disk_folder);
    if (!disk.mounted()) GTEST_SKIP() << "mounting a small tmpfs needs root";
    const RunResult r = run_druvisk({"-j", i == 0 ? "1" : "8", dir / "a.kwq", "x"}, disk_folder);
    outcomes[i] = std::to_string(r.status) + r.out + r.err;
    for (const auto& e : std::filesystem::directory_iterator(disk_folder)) {
      const Bytes file = kwq::read_file(e.path().string());
      outcomes[i] += e.path().filename().string() + " " + std::to_string(file.size()) + "\n";
      EXPECT_TRUE(complete_wav(file)) << e.path();
    }
  }
  // Without this the comparison below would also hold for two runs that never met a full disk.
  EXPECT_NE(outcomes[0].find("No space left on device"), std::string::npos) << outcomes[0];
  EXPECT_EQ(outcomes[1], outcomes[0]);
#endif
}

// The same for WAV and FLAC files over disks of several sizes: every run on 3 or 8 threads ends
// where the run on one thread ends, with the same files and the same texts, and a FLAC file that
// does not fit is told of with the system's reason, as a WAV file is.
TEST(Faults, AFullDiskEndsWhereOneThreadEndsForEveryOutput) {
#if defined(_WIN32)
  GTEST_SKIP() << "the full disk is a small tmpfs mounted for the test";
#else
  ScratchDir dir;
  // Noise, which FLAC cannot make much smaller, in records of several lengths.
  std::mt19937 rng(27);
  std::vector<Bytes> records;
  for (int r = 0; r < 10; ++r) {
    std::vector<std::int16_t> samples(static_cast<std::size_t>(1500 + 900 * (r % 4)));
    for (std::int16_t& s : samples) s = static_cast<std::int16_t>(rng() % 8001) - 4000;
    records.push_back(kwq::pcm_record(samples, 1, 22050));
  }
  kwq::write_file(dir / "a.kwq", kwq::archive(records));
  int checked = 0;
  for (const bool flac : {false, true}) {
    if (flac && !druvisk::flac_built()) continue;
    for (const int kib : {12, 16, 24, 32, 48}) {
      std::string one_thread;
      for (const char* jobs : {"1", "3", "8"}) {
        const std::string what = std::string(flac ? "FLAC" : "WAV") + " on " + std::to_string(kib) +
                                 " KiB with -j " + jobs;
        SCOPED_TRACE(what);
        const std::string disk_folder = dir / "disk";
        std::filesystem::create_directory(disk_folder);
        std::string outcome;
        {
          SmallDisk disk(disk_folder, kib);
          if (!disk.mounted()) GTEST_SKIP() << "mounting a small tmpfs needs root";
          std::vector<std::string> args = {"-j", jobs, dir / "a.kwq", "x"};
          if (flac) args.insert(args.begin(), "--flac");
          const RunResult r = run_druvisk(args, disk_folder);
          outcome = "status " + std::to_string(r.status) + "\n" + r.out + r.err;
          for (const std::string& name : testing_support::names_in(disk_folder)) {
            const Bytes file = kwq::read_file(disk_folder + "/" + name);
            outcome +=
                name + " " + std::to_string(file.size()) + " " +
                std::to_string(std::hash<std::string>{}(std::string(file.begin(), file.end()))) +
                "\n";
            if (!flac) {
              EXPECT_TRUE(complete_wav(file)) << name;
            }
          }
        }
        std::filesystem::remove(disk_folder);
        if (std::string(jobs) == "1") {
          one_thread = outcome;
          EXPECT_NE(outcome.find(": No space left on device\n"), std::string::npos) << outcome;
          EXPECT_EQ(outcome.find("libFLAC"), std::string::npos) << outcome;
          EXPECT_EQ(outcome.find("without --flac"), std::string::npos) << outcome;
        } else {
          EXPECT_EQ(outcome, one_thread);
        }
        ++checked;
      }
    }
  }
  EXPECT_GE(checked, 15);
#endif
}

// -c: a write to standard output that fails is told with the system's reason, and nothing else;
// a WAV header that can be written again after the failure counts only the whole frames that the
// file holds.
TEST(Faults, StandardOutputThatCannotBeWritten) {
#if defined(_WIN32)
  GTEST_SKIP() << "the failures are made by a POSIX shell: /dev/full, ulimit, trap";
#else
  ScratchDir dir;
  // 24-bit stereo, far more than a pipe, the file-size limit or the small disk holds.
  std::mt19937 rng(3);
  // A frame is 2 channels of 3 bytes, so this is 1200000 bytes. Random samples hardly compress,
  // which keeps the FLAC output far above the limits too.
  Bytes samples(6 * 200000);
  for (std::uint8_t& b : samples) b = static_cast<std::uint8_t>(rng());
  kwq::write_file(dir / "a.kwq", kwq::archive({kwq::form({kwq::comm_chunk(2, 200000, 24, 48000),
                                                          kwq::sound_chunk("SSND", samples)})}));
  std::filesystem::create_directory(dir / "disk");
  SmallDisk disk(dir / "disk");
  struct Case {
    const char* what;
    const char* shell;  // the run's line, DRUVISK its command; its status goes into "status"
    const char* reason;
    const char* file;  // the output whose header is read back, or nullptr
  };
  // Each line saves the run's own status with echo, because a pipeline would report that of head
  // instead. The size limit is set in a subshell and ends with it. An ignored SIGPIPE stays
  // ignored in the programs that the shell starts, so the write fails with "Broken pipe" instead
  // of ending the run by signal.
  const Case cases[] = {
      {"a full device", "DRUVISK >/dev/full 2>err; echo $? >status", "No space left on device",
       nullptr},
      {"a full disk", "DRUVISK >disk/o 2>err; echo $? >status", "No space left on device",
       "disk/o"},
      {"a file-size limit", "(ulimit -f 20; DRUVISK >o 2>err; echo $? >status)", "File too large",
       "o"},
      {"a pipe closed early, SIGPIPE ignored",
       "trap '' PIPE; { DRUVISK 2>err; echo $? >status; } | head -c 100 >/dev/null", "Broken pipe",
       nullptr},
  };
  for (const bool flac : {false, true}) {
    if (flac && !druvisk::flac_built()) continue;
    for (const Case& c : cases) {
      const std::string what = std::string(c.what) + (flac ? ", --flac" : "");
      // Only this case needs the mount, so the others still run without root instead of the whole
      // test being skipped.
      if (c.file != nullptr && std::string(c.file) == "disk/o" && !disk.mounted()) {
        std::printf("%s: skipped, mounting a small tmpfs needs root\n", what.c_str());
        continue;
      }
      std::string line = c.shell;
      // Swaps the placeholder, 7 characters long, for the real command; each line holds it once.
      line.replace(
          line.find("DRUVISK"), 7,
          testing_support::shell_command(DRUVISK_BINARY, flac ? "--flac -c a.kwq" : "-c a.kwq"));
      // The relative names in the line (a.kwq, err, status, o, disk/o) need the scratch folder as
      // working folder. The result of system() is not used, since the run's status is in the file.
      std::system(("cd '" + dir.path().string() + "' && " + line).c_str());
      const Bytes status = kwq::read_file(dir / "status"), err = kwq::read_file(dir / "err");
      EXPECT_EQ(std::string(status.begin(), status.end()), "1\n") << what;
      EXPECT_EQ(std::string(err.begin(), err.end()),
                "druvisk: write error: " + std::string(c.reason) + "\n")
          << what;
      // Devices and pipes leave nothing to read back, and a FLAC file has no WAV header to check.
      if (c.file == nullptr || flac) continue;
      const Bytes w = kwq::read_file(dir / c.file);
      // At least one whole frame after the header is needed for the checks below to mean
      // something, and the header must be there before it is read.
      ASSERT_GT(w.size(), 44u + 6) << what;
      auto le32 = [&](std::size_t at) {
        return std::size_t{w[at]} | std::size_t{w[at + 1]} << 8 | std::size_t{w[at + 2]} << 16 |
               std::size_t{w[at + 3]} << 24;
      };
      // If the file stops at 10240 bytes, 10196 of them follow the header. They hold 1699 whole
      // frames, 10194 bytes, and 2 bytes of a broken one. The checks then accept 10194 or one
      // frame less, 10188, but neither 10196 nor 10200.
      const std::size_t data = le32(40), there = w.size() - 44;
      EXPECT_EQ(data % 6, 0u) << what << ": whole frames";
      EXPECT_EQ(data % 2, 0u) << what << ": no pad byte is there to count";
      EXPECT_LE(data, there) << what << ": no bytes claimed that are not there";
      EXPECT_GT(data + 12, there) << what << ": the frames that are there are counted";
      // The RIFF size follows the counted data and not the file's length: 36 is the 44-byte header
      // without its first 8 bytes. Bytes of a broken last frame stay outside both sizes.
      EXPECT_EQ(le32(4), 36 + data) << what;
      std::filesystem::remove(dir / c.file);
    }
  }
#endif
}

TEST(Faults, OutputsThatCannotBeMade) {
  // An empty text means that such a folder can be had; otherwise the text is the reason and serves
  // as the skip message.
  if (!testing_support::why_no_folder_for_everyone().empty()) {
    GTEST_SKIP() << testing_support::why_no_folder_for_everyone();
  }
  struct Case {
    const char* what;
    std::string prefix;
    std::string error;
  };
  // The prefix is joined with the record number and ".wav", so "dir" leads to dir0000.wav, which
  // is made as a folder below. The folder "no" is deliberately never made.
  const Case cases[] = {
      {"a read-only folder", "ro/x", "ro/x0000.wav: Permission denied\n"},
      {"a missing folder", "no/x", "no/x0000.wav: No such file or directory\n"},
      {"a folder under the name", "dir", "dir0000.wav: Is a directory\n"},
  };
  for (const Case& c : cases) {
#if defined(_WIN32)
    if (c.prefix == "ro/x") {
      std::printf("skipped on Windows: %s: its read-only attribute keeps no file out\n", c.what);
      continue;
    }
#endif
    // Permission bits do not hold root back, so the run must go without privileges for the
    // read-only case to fail. The scratch folder and the archive in it therefore have to be open
    // to other users as well.
    ScratchDir dir(testing_support::Reach::everyone);
    kwq::write_file(dir / "a.kwq", mixed_archive());
    std::filesystem::permissions(dir / "a.kwq", std::filesystem::perms::all);
    std::filesystem::create_directory(dir / "ro");
    // Read and search are allowed, write is not. The bits are set for the owner and for others, so
    // that they hold whether the run keeps this user or has another one, and the test can still
    // list the folder afterwards.
    std::filesystem::permissions(
        dir / "ro", std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec |
                        std::filesystem::perms::others_read | std::filesystem::perms::others_exec);
    std::filesystem::create_directory(dir / "dir0000.wav");
    const RunResult r = run_unprivileged({"a.kwq", c.prefix}, dir.path());
    EXPECT_EQ(r.status, 1) << c.what;
    EXPECT_EQ(r.err, c.error) << c.what;
    EXPECT_EQ(dir.files(), (std::vector<std::string>{"a.kwq", "dir0000.wav", "ro"})) << c.what;
    EXPECT_TRUE(std::filesystem::is_empty(dir / "ro")) << c.what;
  }
}

TEST(Faults, TheArchiveIsNeverItsOwnOutput) {
  struct Case {
    const char* what;
    // The lambdas below capture nothing, so they convert to this plain function pointer.
    void (*make)(const ScratchDir&);
  };
  // In each case the output of record 0 leads to the archive's own file. In the last two the names
  // differ, so comparing paths would not be enough to notice it.
  const Case cases[] = {
      {"the same name",
       [](const ScratchDir& d) { std::filesystem::rename(d / "a.kwq", d / "x0000.wav"); }},
      {"a hard link",
       [](const ScratchDir& d) {
         std::filesystem::create_hard_link(d / "a.kwq", d / "x0000.wav");
       }},
      {"a symbolic link",
       [](const ScratchDir& d) { std::filesystem::create_symlink("a.kwq", d / "x0000.wav"); }},
  };
  const Bytes archive = mixed_archive();
  for (const Case& c : cases) {
    ScratchDir dir;
    kwq::write_file(dir / "a.kwq", archive);
#if defined(_WIN32)
    // Symbolic links need a privilege or the developer mode there.
    if (std::string(c.what) == "a symbolic link") {
      try {
        c.make(dir);
      } catch (const std::filesystem::filesystem_error& e) {
        std::printf("skipped on Windows: %s: %s\n", c.what, e.what());
        continue;
      }
    } else {
      c.make(dir);
    }
#else
    c.make(dir);
#endif
    // After the rename only x0000.wav is left, so the archive has to be opened under that name.
    // With a link both names exist and a.kwq is used.
    const std::string path = std::filesystem::exists(dir / "a.kwq") ? "a.kwq" : "x0000.wav";
    const RunResult r = run_druvisk({path, "x"}, dir.path());
    EXPECT_EQ(r.status, 1) << c.what;
    EXPECT_EQ(r.err, "x0000.wav: is the archive itself; not written over\n") << c.what;
    EXPECT_EQ(kwq::read_file(dir / path), archive) << c.what;
    // The link needs its own check: replacing it with a new file would leave a.kwq intact and
    // still lose what stood under x0000.wav.
    EXPECT_EQ(kwq::read_file(dir / "x0000.wav"), archive) << c.what;
    EXPECT_TRUE(temporaries(dir).empty()) << c.what;
  }
}

TEST(Faults, AFolderIsNoArchive) {
  ScratchDir dir;
  std::filesystem::create_directory(dir / "records");
  const RunResult r = run_druvisk({"records", "x"}, dir.path());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "records: not a regular file, so not an archive\n");
  EXPECT_EQ(dir.files(), (std::vector<std::string>{"records"}));
}

#if !defined(_WIN32)
// The mixed archive and a record 3 long enough to be caught in work: 20000 ADPCM blocks.
const Bytes& archive_with_a_long_record() {
  static const Bytes archive =
      kwq::archive({mixed_archive(), kwq::adpcm_record(kwq::random_adpcm_blocks(20000, 4), 37800)});
  return archive;
}
#endif

#if defined(__linux__)
// What `druvisk a.kwq x #2` prints on that archive through the start of record 3's line, where a
// run is held: as a run prints it on the mixed archive with a short record 3 in the same place.
const std::string& printed_before_the_long_record() {
  static const std::string text = [] {
    ScratchDir dir;
    kwq::write_file(
        dir / "a.kwq",
        kwq::archive({mixed_archive(), kwq::adpcm_record(kwq::random_adpcm_blocks(1, 4), 37800)}));
    const std::string out = run_druvisk({"a.kwq", "x", "#2"}, dir.path()).out;
    const std::string line = "x0003.wav ... ";
    const std::size_t at = out.find(line);
    return at == std::string::npos ? out : out.substr(0, at + line.size());
  }();
  return text;
}

// `druvisk a.kwq x #2` on that archive in the folder, to be held at the start of record 3's line.
struct LongRecordRun {
  explicit LongRecordRun(const ScratchDir& dir, int err_fd = -1,
                         const std::vector<std::string>& options = {})
      : run(with_options(options), dir.path(), printed_before_the_long_record(), err_fd) {}

  static std::vector<std::string> with_options(std::vector<std::string> args) {
    args.insert(args.end(), {"a.kwq", "x", "#2"});
    return args;
  }

  testing_support::HeldRun run;
};
#endif

TEST(Faults, AnInterruptedRunRemovesItsTemporary) {
#if defined(_WIN32)
  GTEST_SKIP() << "POSIX signals; WindowsFaults.CtrlCAndCtrlBreakRemoveTheTemporary interrupts "
                  "the run on Windows";
#elif !defined(__linux__)
  GTEST_SKIP() << "a run is held at a known point by Linux's pipes";
#else
  // Every signal whose default action ends the process.
  for (int signal_number : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGQUIT, SIGXCPU, SIGALRM, SIGUSR1,
                            SIGUSR2, SIGVTALRM, SIGPROF}) {
    ScratchDir dir;
    kwq::write_file(dir / "a.kwq", archive_with_a_long_record());
    LongRecordRun held(dir);
    testing_support::HeldRun& run = held.run;
    ASSERT_TRUE(run.started());
    // Held before record 3's output can have its name, with that output in work.
    const bool in_work = testing_support::held_in_work(run, dir.path(), "x0003.wav");
    kill(run.pid(), signal_number);
    const bool ended = run.ends_held();
    const int status = run.finish();
    ASSERT_TRUE(in_work) << strsignal(signal_number)
                         << ": the long record was not seen in work: " << run.printed();
    EXPECT_TRUE(ended) << strsignal(signal_number) << ": the run went on after the signal";
    EXPECT_EQ(status, 128 + signal_number) << strsignal(signal_number);
    EXPECT_FALSE(run.told_ok("x0003.wav")) << "not held: " << run.printed();
    EXPECT_EQ(dir.files(), (std::vector<std::string>{"a.kwq", "x0002.wav"}))
        << strsignal(signal_number);
    EXPECT_TRUE(complete_wav(kwq::read_file(dir / "x0002.wav")));
  }
#endif
}

// An archive cut short while its long record is read: the output is as short as what could be
// read, and the record is told of as one that the archive ends inside. The run is held before
// the record's samples are read, so the cut always comes first.
TEST(Faults, AnArchiveThatShrinksWhileReadIsToldOf) {
#if defined(_WIN32)
  GTEST_SKIP() << "a file open for reading is not cut short there";
#elif !defined(__linux__)
  GTEST_SKIP() << "a run is held at a known point by Linux's pipes";
#else
  const std::size_t long_record = (mixed_archive().size() + 2047) / 2048 * 2048;
  ScratchDir dir, logs;
  const std::string err_path = logs / "err";
  const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  kwq::write_file(dir / "a.kwq", archive_with_a_long_record());
  // On one thread, the record's samples are read in its turn, after its line's start.
  LongRecordRun held(dir, err, {"-j", "1"});
  testing_support::HeldRun& run = held.run;
  close(err);
  ASSERT_TRUE(run.started());
  const bool in_work = testing_support::held_in_work(run, dir.path(), "x0003.wav");
  const int cut = truncate((dir / "a.kwq").c_str(),
                           static_cast<off_t>(long_record + 4000 * druvisk::ADPCM_BLOCK_SIZE));
  EXPECT_EQ(run.finish(), 0);
  ASSERT_TRUE(in_work) << "the long record was not seen in work: " << run.printed();
  ASSERT_EQ(cut, 0);
  const Bytes wav = kwq::read_file(dir / "x0003.wav");
  ASSERT_TRUE(complete_wav(wav));
  EXPECT_LT(wav.size(), 44 + 4000 * std::size_t{druvisk::ADPCM_BLOCK_PCM_BYTES});
  const Bytes said = kwq::read_file(err_path);
  EXPECT_NE(
      std::string(said.begin(), said.end())
          .find("druvisk: warning: record 3: the archive ends inside its sound chunk, after "),
      std::string::npos)
      << std::string(said.begin(), said.end());
#endif
}

TEST(Faults, AKilledRunLeavesNoTemporary) {
#if !defined(__linux__)
  GTEST_SKIP() << "unnamed temporaries are Linux's";
#else
  ScratchDir dir;
  const int probe = open(dir.path().c_str(), O_TMPFILE | O_WRONLY, 0600);
  if (probe < 0) GTEST_SKIP() << "the scratch folder's file system has no unnamed files";
  close(probe);
  kwq::write_file(dir / "a.kwq", archive_with_a_long_record());
  LongRecordRun held(dir);
  testing_support::HeldRun& run = held.run;
  ASSERT_TRUE(run.started());
  const bool in_work = testing_support::held_in_work(run, dir.path(), "x0003.wav");
  // In work, the output has no name yet.
  const bool unnamed = testing_support::holds_unnamed_file(run.pid(), dir.path());
  const std::vector<std::string> seen_in_work = dir.files();
  kill(run.pid(), SIGKILL);
  const bool ended = run.ends_held();
  EXPECT_EQ(run.finish(), 128 + SIGKILL);
  ASSERT_TRUE(in_work) << "the long record was not seen in work: " << run.printed();
  EXPECT_TRUE(ended) << "the run went on after SIGKILL";
  EXPECT_TRUE(unnamed) << "the long record's output was not an unnamed file";
  EXPECT_FALSE(run.told_ok("x0003.wav")) << "not held: " << run.printed();
  EXPECT_EQ(seen_in_work, (std::vector<std::string>{"a.kwq", "x0002.wav"}));
  EXPECT_EQ(dir.files(), (std::vector<std::string>{"a.kwq", "x0002.wav"}));
#endif
}

// Where the system has no unnamed files, each temporary has its name from the start: it is locked
// while written, a killed run leaves it, and the next run that writes its output removes it.
TEST(Faults, WithoutUnnamedFilesATemporaryIsLockedAndLaterRemoved) {
#if !defined(NO_UNNAMED_FILES_LIBRARY)
  GTEST_SKIP() << "the library that takes unnamed files away is built for native Linux runs alone";
#else
  ScratchDir dir;
  kwq::write_file(dir / "a.kwq", archive_with_a_long_record());
  printed_before_the_long_record();  // learnt with unnamed files, as the system has them
  setenv("LD_PRELOAD", NO_UNNAMED_FILES_LIBRARY, 1);
  LongRecordRun held(dir);
  unsetenv("LD_PRELOAD");
  testing_support::HeldRun& run = held.run;
  ASSERT_TRUE(run.started());
  const bool in_work_seen = testing_support::held_in_work(run, dir.path(), "x0003.wav");
  const std::vector<std::string> in_work = temporaries(dir);
  bool locked = false;
  if (in_work.size() == 1) {
    const int fd = open((dir / in_work[0]).c_str(), O_RDONLY);
    locked = flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    close(fd);
  }
  kill(run.pid(), SIGKILL);
  const bool ended = run.ends_held();
  EXPECT_EQ(run.finish(), 128 + SIGKILL);
  ASSERT_TRUE(in_work_seen) << "the long record was not seen in work: " << run.printed();
  EXPECT_TRUE(ended) << "the run went on after SIGKILL";
  EXPECT_FALSE(run.told_ok("x0003.wav")) << "not held: " << run.printed();
  ASSERT_EQ(in_work.size(), 1u) << "one temporary with a name while the long record is in work";
  EXPECT_TRUE(locked) << in_work[0] << " was not locked while written";
  EXPECT_EQ(temporaries(dir), in_work) << "the killed run's temporary stays until a run writes it";

  setenv("LD_PRELOAD", NO_UNNAMED_FILES_LIBRARY, 1);
  const RunResult again = run_druvisk({"a.kwq", "x", "#3"}, dir.path());
  unsetenv("LD_PRELOAD");
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(dir.files(), (std::vector<std::string>{"a.kwq", "x0002.wav", "x0003.wav"}));
  EXPECT_TRUE(complete_wav(kwq::read_file(dir / "x0003.wav")));
#endif
}

// A signal during a run on several threads, where every temporary has a name: the run ends with
// 128 + the signal and says nothing that a run on one thread would not (no record told of as
// failing because the handler removed its temporary under it), and leaves no temporary. Each round
// holds the run at the start of a later record's line, while the writing threads have the records
// read ahead in work, each in its temporary.
TEST(Faults, WithoutUnnamedFilesASignalOnManyThreadsIsQuiet) {
#if !defined(NO_UNNAMED_FILES_LIBRARY)
  GTEST_SKIP() << "the library that takes unnamed files away is built for native Linux runs alone";
#else
  ScratchDir dir, logs, rehearsal;
  const Bytes archive = testing_support::tone_records(3000);
  kwq::write_file(dir / "a.kwq", archive);
  kwq::write_file(rehearsal / "a.kwq", archive);
  // What the run prints, learnt from a run let go to its end.
  const RunResult whole = run_druvisk({"-j", "8", "a.kwq", "x"}, rehearsal.path());
  ASSERT_EQ(whole.status, 0) << whole.err;
  for (int round = 0; round < 16; ++round) {
    for (const std::string& name : dir.files()) {
      if (name != "a.kwq" && round % 2 == 0) std::filesystem::remove(dir / name);
    }
    // Held at record 1, 6, ... 76: a page holds the lines before it.
    const int record = 1 + 5 * round;
    char held_name[16];
    std::snprintf(held_name, sizeof held_name, "x%04d.wav", record);
    const std::string line = std::string(held_name) + " ... ";
    const std::size_t at = whole.out.find(line);
    ASSERT_NE(at, std::string::npos) << line;
    const std::string err_path = logs / "err";
    const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    setenv("LD_PRELOAD", NO_UNNAMED_FILES_LIBRARY, 1);
    testing_support::HeldRun run({"-j", "8", "a.kwq", "x"}, dir.path(),
                                 whole.out.substr(0, at + line.size()), err);
    unsetenv("LD_PRELOAD");
    close(err);
    ASSERT_TRUE(run.started());
    const bool in_work = testing_support::held_in_work(run, dir.path(), held_name);
    kill(run.pid(), SIGTERM);
    const bool ended = run.ends_held();
    const int status = run.finish();
    const Bytes said = kwq::read_file(err_path);
    ASSERT_TRUE(in_work) << "round " << round << ": record " << record
                         << " was not seen in work: " << run.printed();
    EXPECT_TRUE(ended) << "round " << round << ": the run went on after the signal";
    EXPECT_EQ(status, 128 + SIGTERM) << "round " << round;
    EXPECT_EQ(std::string(said.begin(), said.end()), "") << "round " << round;
    EXPECT_TRUE(temporaries(dir).empty()) << "round " << round;
    // The records before the held one, each complete; none after it.
    std::vector<std::string> expected = {"a.kwq"};
    for (int r = 0; r < record; ++r) {
      char name[16];
      std::snprintf(name, sizeof name, "x%04d.wav", r);
      expected.push_back(name);
      EXPECT_EQ(std::filesystem::file_size(dir / name), 44 + 2 * 2000u)
          << "round " << round << ": " << name;
    }
    EXPECT_EQ(dir.files(), expected) << "round " << round;
  }
#endif
}

TEST(Faults, AFileSizeLimitFailsTheRecord) {
#if defined(_WIN32)
  GTEST_SKIP() << "no file-size limit there";
#else
  ScratchDir dir, logs;
  // The limit below is 64 * 512 = 32768 bytes; the two WAV files would take 2044 and 160044.
  const std::vector<std::int16_t> small(1000, 5), big(80000, 7);
  kwq::write_file(dir / "a.kwq",
                  kwq::archive({kwq::pcm_record(small, 1, 22050), kwq::pcm_record(big, 1, 22050)}));
  kwq::write_file(dir / "x0001.wav", {'o', 'l', 'd'});
  // 64 blocks of 512 bytes: the first record's file fits, the second's does not.
  const std::string command = "cd '" + dir.path().string() + "' && ulimit -f 64 && " +
                              testing_support::shell_command(DRUVISK_BINARY, "a.kwq x") + " >'" +
                              (logs / "out") + "' 2>'" + (logs / "err") + "'";
  const int status = std::system(command.c_str());
  // Going over the limit raises SIGXFSZ, whose default action ends the process. The run has to
  // survive it to report the failed write, and WEXITSTATUS has a meaning only after a normal exit.
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 1);
  const Bytes out = kwq::read_file(logs / "out"), err = kwq::read_file(logs / "err");
  EXPECT_EQ(std::string(err.begin(), err.end()), "x0001.wav: File too large\n");
  EXPECT_EQ(after_banner(std::string(out.begin(), out.end())),
            "(offset:0x00000000) x0000.wav ... 22050 Hz ok!\n"
            "(offset:0x00001000) x0001.wav ... 22050 Hz ");
  EXPECT_TRUE(complete_wav(kwq::read_file(dir / "x0000.wav")));
  EXPECT_EQ(kwq::read_file(dir / "x0001.wav"), (Bytes{'o', 'l', 'd'}));
  // The logs lie in another folder, so this exact list also shows that the failed record left no
  // temporary.
  EXPECT_EQ(dir.files(), (std::vector<std::string>{"a.kwq", "x0000.wav", "x0001.wav"}));
#endif
}

TEST(Faults, StaleTemporariesOfAKilledRunAreRemoved) {
#if defined(_WIN32)
  GTEST_SKIP() << "POSIX locks; WindowsFaults.StaleTemporariesAreRemoved is Windows' own";
#else
  ScratchDir dir;
  // Two records make x0000.wav and x0001.wav the only outputs of this run, so a temporary of
  // x0005.wav is none of its business.
  kwq::write_file(dir / "a.kwq", testing_support::tone_records(2));
  // Left by a run that was killed while its temporary had a name.
  kwq::write_file(dir / ".x0001.wav.druvisk-ab3xyz", {'R', 'I', 'F', 'F'});
  // Another run's, still written: it holds the lock.
  kwq::write_file(dir / ".x0001.wav.druvisk-lk9999", {'R', 'I', 'F', 'F'});
  // The test plays the other run: it keeps the descriptor, and with it the lock, until druvisk has
  // ended. Closing it earlier would turn this file into a stale one.
  const int held = open((dir / ".x0001.wav.druvisk-lk9999").c_str(), O_RDONLY);
  ASSERT_EQ(flock(held, LOCK_EX | LOCK_NB), 0);
  // Not temporaries of an output of this run.
  kwq::write_file(dir / "x0001.wav.backup7", {'b'});
  kwq::write_file(dir / ".x0005.wav.druvisk-ab3xyz", {'R', 'I', 'F', 'F'});
  const RunResult r = run_druvisk({"a.kwq", "x"}, dir.path());
  close(held);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(dir.files(),
            (std::vector<std::string>{".x0001.wav.druvisk-lk9999", ".x0005.wav.druvisk-ab3xyz",
                                      "a.kwq", "x0000.wav", "x0001.wav", "x0001.wav.backup7"}));
  EXPECT_TRUE(complete_wav(kwq::read_file(dir / "x0001.wav")));
#endif
}

TEST(Faults, TwoRunsIntoOneFolderAtOnce) {
#if defined(_WIN32)
  GTEST_SKIP() << "started and waited for with POSIX calls";
#else
  ScratchDir dir;
  kwq::write_file(dir / "a.kwq", testing_support::tone_records(300));
  const int null_fd = open("/dev/null", O_WRONLY);
  pid_t runs[2];
  // Both runs are started before either is waited for, so that they can overlap and write the same
  // names.
  for (pid_t& pid : runs) {
    pid = testing_support::spawn_druvisk({"a.kwq", "x"}, dir.path(), null_fd, null_fd);
  }
  close(null_fd);
  for (pid_t pid : runs) {
    ASSERT_GT(pid, 0);
    EXPECT_EQ(testing_support::wait_for_status(pid), 0);
  }
  const std::vector<std::string> files = dir.files();
  // 300 outputs and the archive. Whichever run is last to put a name in place, the file there must
  // be a whole one.
  EXPECT_EQ(files.size(), 301u);
  EXPECT_TRUE(temporaries(dir).empty());
  for (const std::string& name : files) {
    if (name == "a.kwq") continue;
    // 2000 samples of 2 bytes each after the header, 4044 bytes in all.
    EXPECT_EQ(std::filesystem::file_size(dir / name), 44 + 2 * 2000u) << name;
  }
#endif
}

TEST(Faults, CleanUnderValgrind) {
#if defined(DRUVISK_SANITIZED)
  GTEST_SKIP() << "the sanitizers stand in for valgrind in this build";
#elif defined(_WIN32)
  GTEST_SKIP() << "valgrind runs Linux programs only";
#else
  if (std::system("command -v valgrind >/dev/null 2>&1") != 0) GTEST_SKIP() << "no valgrind";
  if (std::string(TEST_EMULATOR) != "") GTEST_SKIP() << "not under an emulator";
  ScratchDir dir;
  kwq::write_file(dir / "a.kwq", mixed_archive());
  // The status 99 is valgrind's own mark for errors and leaks, apart from the 0 and 1 that druvisk
  // returns. The run's standard error goes into the same report, so a failure below shows either
  // kind of message.
  const std::string command = "cd '" + dir.path().string() +
                              "' && valgrind -q --error-exitcode=99 --leak-check=full "
                              "--errors-for-leak-kinds=definite,indirect '" DRUVISK_BINARY
                              "' a.kwq x >/dev/null 2>valgrind.txt";
  const int status = std::system(command.c_str());
  const Bytes report = kwq::read_file(dir / "valgrind.txt");
  EXPECT_EQ(WEXITSTATUS(status), 0) << std::string(report.begin(), report.end());
  EXPECT_EQ(dir.files().size(), 5u);  // the archive, three outputs and the report
#endif
}

}  // namespace
