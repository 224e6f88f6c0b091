// What every platform gives alike: names outside ASCII on the command line, on the console and on
// disk; archives longer than any 32-bit offset reaches; the demo's WAV files, byte for byte.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "helpers.hpp"
#include "platform/stream.hpp"
#include "wav/wav_output.hpp"

#if defined(__linux__)
#include <sys/stat.h>
#endif

namespace {

using kwq::Bytes;
using testing_support::after_banner;
using testing_support::from_utf8;
using testing_support::run_druvisk;
using testing_support::RunResult;
using testing_support::ScratchDir;
using testing_support::to_utf8;

void write_bytes(const std::filesystem::path& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  ASSERT_TRUE(out.good()) << to_utf8(path);
}

Bytes read_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<std::string> names_in(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    names.push_back(to_utf8(entry.path().filename()));
  }
  std::sort(names.begin(), names.end());
  return names;
}

Bytes three_records() {
  std::vector<Bytes> records;
  for (int i = 0; i < 3; ++i) {
    records.push_back(kwq::pcm_record(kwq::tone(300, 1, 200.0 + 100 * i, 22050, 9000), 1, 22050));
  }
  return kwq::archive(records);
}

// Two bytes a character and more: U+00DC, U+00EF, U+00F8, U+00E9, then a character outside the
// Basic Multilingual Plane (four bytes in UTF-8, a surrogate pair in UTF-16).
const std::string UNICODE_NAME =
    "\xC3\x9Cn\xC3\xAF"
    "c\xC3\xB8"
    "d\xC3\xA9";
const std::string ARCHIVE_NAME = UNICODE_NAME + ".kwq";
const std::string FAR_PREFIX = "\xF0\x9D\x84\x9E";  // U+1D11E, the G clef: four bytes, one name

TEST(UnicodeNames, AnArchiveSplitIntoAFolderOfSuchAName) {
  ScratchDir dir;
  const Bytes archive = three_records();
  write_bytes(dir.path() / from_utf8(ARCHIVE_NAME), archive);
  write_bytes(dir.path() / "plain.kwq", archive);
  ASSERT_EQ(run_druvisk({"-C", "plain-out", "plain.kwq", "tr"}, dir.path()).status, 0);

  struct Case {
    std::vector<std::string> args;
    std::string folder;  // where the outputs land, below the scratch folder
    std::string prefix;  // the start of each output name
  };
  const std::string two_byte_prefix = "\xC3\xB8x";  // "øx": three bytes
  const Case cases[] = {
      {{"-C", UNICODE_NAME, ARCHIVE_NAME, two_byte_prefix}, UNICODE_NAME, two_byte_prefix},
      {{"-C", "\xC3\x98rsted/" + UNICODE_NAME, ARCHIVE_NAME, FAR_PREFIX},
       "\xC3\x98rsted/" + UNICODE_NAME,
       FAR_PREFIX},
  };
  for (const Case& c : cases) {
    const RunResult r = run_druvisk(c.args, dir.path());
    const std::string what = c.folder + " " + c.prefix;
    ASSERT_EQ(r.status, 0) << what << ": " << r.err;
    EXPECT_EQ(r.err, "") << what;
    // The console shows the names as they were typed, byte for byte.
    std::string lines;
    const char* offsets[] = {"0x00000000", "0x00000800", "0x00001000"};
    for (int i = 0; i < 3; ++i) {
      lines += std::string("(offset:") + offsets[i] + ") " + c.prefix + "000" + std::to_string(i) +
               ".wav ... 22050 Hz ok!\n";
    }
    EXPECT_EQ(after_banner(r.out), lines) << what;
    const std::filesystem::path folder = dir.path() / from_utf8(c.folder);
    std::vector<std::string> expected;
    for (int i = 0; i < 3; ++i) expected.push_back(c.prefix + "000" + std::to_string(i) + ".wav");
    EXPECT_EQ(names_in(folder), expected) << what;
    for (int i = 0; i < 3; ++i) {
      const std::string suffix = "000" + std::to_string(i) + ".wav";
      EXPECT_EQ(read_bytes(folder / from_utf8(c.prefix + suffix)),
                kwq::read_file(dir / ("plain-out/tr" + suffix)))
          << what << " " << i;
    }
  }
}

TEST(UnicodeNames, ErrorsNameTheFileAsTyped) {
  ScratchDir dir;
  const RunResult missing = run_druvisk({ARCHIVE_NAME, "x"}, dir.path());
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err, ARCHIVE_NAME + ": No such file or directory\n");

  write_bytes(dir.path() / from_utf8(ARCHIVE_NAME), three_records());
  const RunResult no_folder = run_druvisk({ARCHIVE_NAME, "\xC3\x9C/x"}, dir.path());
  EXPECT_EQ(no_folder.status, 1);
  EXPECT_EQ(no_folder.err, "\xC3\x9C/x0000.wav: No such file or directory\n");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{ARCHIVE_NAME});
}

// Four records, the last ones beyond 4 GiB: each record's form size moves the offset by almost
// 2 GiB. The gaps are never written, so the file takes no room where the file system is sparse.
TEST(LargeArchives, OffsetsPastFourGibibytes) {
  ScratchDir dir;
  const std::vector<Bytes> sound = {kwq::comm_chunk(1, 1, 16, 22050),
                                    kwq::sound_chunk("SSND", {1, 2})};
  // Record 3 has a chunk of its own before "COMM", skipped past 4 GiB.
  const std::vector<Bytes> sound_after_a_chunk = {kwq::chunk("NAME", Bytes(6, 'n')),
                                                  kwq::comm_chunk(1, 2, 16, 44100),
                                                  kwq::sound_chunk("SSND", {3, 4, 5, 6})};
  const std::int64_t r1_at = 0x7FFFF000, r2_at = 0xFFFFE000, r3_at = 0x100001000;
  ASSERT_TRUE(testing_support::write_sparse_file(
      dir / "a.kwq", {{0, kwq::form_with_size(0x7FFFF000 - 8, sound)},
                      {r1_at, kwq::form_with_size(0x7FFFF000 - 8, sound)},
                      {r2_at, kwq::form_with_size(0x3000 - 8, sound)},
                      {r3_at, kwq::form(sound_after_a_chunk)}}))
      << "no room for a sparse file of 4 GiB";
  const std::string last_line = "(offset:0x100001000) x0003.wav ... 44100 Hz ok!\n";
  for (const char* range : {"#0", "#3"}) {
    const RunResult r = run_druvisk({"a.kwq", "x", range}, dir.path());
    EXPECT_EQ(r.status, 0) << range << r.err;
    ASSERT_GE(r.out.size(), last_line.size()) << range;
    EXPECT_EQ(r.out.substr(r.out.size() - last_line.size()), last_line) << range;
    const std::string record_2 = std::string(range) == "#0"
                                     ? "(offset:0xffffe000) x0002.wav ... 22050 Hz ok!\n"
                                     : "(offset:0xffffe000) #0002 seek ... ok!\n";
    EXPECT_NE(r.out.find(record_2), std::string::npos) << range << r.out;
  }
  EXPECT_EQ(kwq::read_file(dir / "x0002.wav").size(), 46u);
  const Bytes last = kwq::read_file(dir / "x0003.wav");
  ASSERT_EQ(last.size(), 48u);
  EXPECT_EQ(Bytes(last.begin() + 44, last.end()), (Bytes{4, 3, 6, 5}));
}

std::uint64_t fnv1a(const Bytes& bytes) {
  std::uint64_t digest = 0xcbf29ce484222325;
  for (std::uint8_t b : bytes) {
    digest ^= b;
    digest *= 0x100000001b3;
  }
  return digest;
}

// The demo's WAV files by their FNV-1a digests, as the Linux build on x86-64 writes them; the
// other builds (aarch64 with the portable arithmetic, Windows) must write the same bytes.
TEST(SameBytes, TheDemosOutputsAreThoseOfEveryOtherBuild) {
  ScratchDir dir;
  ASSERT_EQ(run_druvisk({DEMO_ARCHIVE, "demo"}, dir.path()).status, 0);
  struct Expected {
    const char* name;
    std::size_t size;
    std::uint64_t digest;
  };
  const Expected expected[] = {
      {"demo0000.wav", 22094, 0xb9059bb3d563879c}, {"demo0001.wav", 35324, 0xf858b0f4fc8ed25f},
      {"demo0002.wav", 5556, 0x92881206bb3f8dcf},  {"demo0003.wav", 8864, 0xf2a5dec0d62de9ae},
      {"demo0004.wav", 40364, 0x87d4f9ec8cf35a98},
  };
  for (const Expected& e : expected) {
    const Bytes wav = kwq::read_file(dir / e.name);
    EXPECT_EQ(wav.size(), e.size) << e.name;
    EXPECT_EQ(fnv1a(wav), e.digest) << e.name;
  }
}

#if defined(__linux__)
// A long output is written into room set aside for what its record should make; should it come
// out shorter, the room past its end is given back, not left taking up the disk.
TEST(OutputRoom, RoomPastWhatWasWrittenIsGivenBack) {
  ScratchDir dir;
  const std::string path = to_utf8(dir / "short.wav");
  std::FILE* out = std::fopen(path.c_str(), "wb");
  ASSERT_NE(out, nullptr);
  druvisk::WavOutput wav(out, true);
  ASSERT_TRUE(wav.begin({22050, 1, 16}, 4 << 20));
  struct stat s {};
  ASSERT_EQ(fstat(fileno(out), &s), 0);
  if (s.st_blocks * 512 < (4 << 20)) {
    std::fclose(out);
    GTEST_SKIP() << "this file system sets no room aside";
  }
  const Bytes some(10000, 7);
  ASSERT_TRUE(wav.put(some));
  ASSERT_TRUE(wav.end(10000));
  ASSERT_TRUE(druvisk::close_written(out));
  ASSERT_EQ(stat(path.c_str(), &s), 0);
  EXPECT_EQ(s.st_size, 44 + 10000);
  EXPECT_LE(s.st_blocks * 512, 64 * 1024) << "room past the end was kept";
  const Bytes file = read_bytes(dir / "short.wav");
  EXPECT_EQ(Bytes(file.begin() + 44, file.end()), some);
}
#endif

}  // namespace
