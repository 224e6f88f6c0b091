// --pack, the way back, as a user runs it: split an archive, edit a file or none, pack, split
// again. Unchanged files give the base back byte for byte; a changed one changes its record
// alone; a pack that cannot be made writes nothing and keeps an older NEW.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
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
using Names = std::vector<std::string>;

// An archive of every kind of record: 8-, 16-, 24- and 32-bit PCM of one to three channels, and
// ADPCM blocks of an encoder's own and of random bytes.
Bytes varied_archive() {
  std::vector<Bytes> records;
  const std::vector<std::int16_t> tone = kwq::tone(3000, 1, 440, 22050, 9000);
  records.push_back(kwq::pcm_record(kwq::tone(2000, 2, 330, 44100, 7000), 2, 44100));
  records.push_back(
      kwq::form({kwq::comm_chunk(1, 100, 8, 8000), kwq::sound_chunk("SSND", Bytes(100, 0x90))}));
  records.push_back(
      kwq::form({kwq::comm_chunk(3, 50, 24, 48000), kwq::sound_chunk("SSND", Bytes(450, 0x35))}));
  records.push_back(
      kwq::form({kwq::comm_chunk(1, 40, 32, 96000), kwq::sound_chunk("SSND", Bytes(160, 0x7b))}));
  records.push_back(kwq::adpcm_record(kwq::encode_adpcm(kwq::padded_to_blocks(tone)), 37800));
  records.push_back(kwq::adpcm_record(kwq::random_adpcm_blocks(3, 7), 18900));
  return kwq::archive(records);
}

// The WAV files a split of the archive in dir writes into dir/sub, by name.
std::vector<std::pair<std::string, Bytes>> split_into(const ScratchDir& dir,
                                                      const std::string& archive,
                                                      const std::string& sub) {
  std::filesystem::create_directories(dir / sub);
  const RunResult r = run_druvisk({"-q", "-C", sub, archive, "x"}, dir.path());
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<std::pair<std::string, Bytes>> files;
  for (const std::string& name : testing_support::names_in(dir / sub)) {
    files.emplace_back(name, kwq::read_file(dir / (sub + "/" + name)));
  }
  return files;
}

Names wav_files(const ScratchDir& dir, const std::string& sub) {
  Names names;
  for (const std::string& name : testing_support::names_in(dir / sub))
    names.push_back(sub + "/" + name);
  return names;
}

TEST(Pack, UnchangedFilesGiveTheBaseBackByteForByte) {
  for (const Bytes& archive : {kwq::read_file(DEMO_ARCHIVE), varied_archive()}) {
    ScratchDir dir;
    kwq::write_file(dir / "old.kwq", archive);
    split_into(dir, "old.kwq", "wav");
    for (const char* jobs : {"1", "8"}) {
      Names line = {"-q", "-j", jobs, "--pack=new.kwq", "--base=old.kwq"};
      for (const std::string& file : wav_files(dir, "wav")) line.push_back(file);
      const RunResult r = run_druvisk(line, dir.path());
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(kwq::read_file(dir / "new.kwq"), archive) << "-j " << jobs;
      std::filesystem::remove(dir / "new.kwq");
    }
  }
}

TEST(Pack, WithoutABaseTheSplitGivesTheSameFiles) {
  for (const Bytes& archive : {kwq::read_file(DEMO_ARCHIVE), varied_archive()}) {
    ScratchDir dir;
    kwq::write_file(dir / "old.kwq", archive);
    const auto before = split_into(dir, "old.kwq", "wav");
    Names line = {"-q", "--pack=new.kwq"};
    for (const std::string& file : wav_files(dir, "wav")) line.push_back(file);
    const RunResult r = run_druvisk(line, dir.path());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(split_into(dir, "new.kwq", "again"), before);
  }
}

// One edited file: its record's sound is written anew, block by block for ADPCM, and every other
// record of the base stays as it was.
TEST(Pack, AChangedFileChangesItsRecordAlone) {
  ScratchDir dir;
  const Bytes archive = varied_archive();
  kwq::write_file(dir / "old.kwq", archive);
  const auto before = split_into(dir, "old.kwq", "wav");
  struct Case {
    const char* file;
    const char* made;
  };
  const Case cases[] = {{"wav/x0000.wav", "new sound ok!"},
                        {"wav/x0004.wav", "new sound: 1 block encoded ok!"},
                        {"wav/x0005.wav", "new sound: 3 blocks encoded ok!"}};
  for (const Case& c : cases) {
    Bytes edited = kwq::read_file(dir / c.file);
    for (std::size_t i = 100; i < edited.size(); i += 997) edited[i] ^= 0x40;
    kwq::write_file(dir / "edited.wav", edited);
    Names line = {"--pack=new.kwq", "--base=old.kwq"};
    for (const std::string& file : wav_files(dir, "wav"))
      line.push_back(file == c.file ? "edited.wav" : file);
    const RunResult r = run_druvisk(line, dir.path());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("edited.wav ... "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(c.made), std::string::npos) << r.out;
    // The blocks made on several threads are the same bytes.
    Names on_threads = line;
    on_threads[0] = "--pack=threads.kwq";
    on_threads.insert(on_threads.begin(), {"-j", "8"});
    EXPECT_EQ(run_druvisk(on_threads, dir.path()).status, 0);
    EXPECT_EQ(kwq::read_file(dir / "threads.kwq"), kwq::read_file(dir / "new.kwq")) << c.file;
    const auto after = split_into(dir, "new.kwq", std::string("again-") + (c.file + 4));
    ASSERT_EQ(after.size(), before.size()) << c.file;
    for (std::size_t k = 0; k < before.size(); ++k) {
      const bool changed = "wav/" + before[k].first == c.file;
      EXPECT_EQ(after[k].second == before[k].second, !changed) << c.file << ": " << before[k].first;
    }
    std::filesystem::remove(dir / "new.kwq");
  }
}

// Archives whose records the split reads in odd ways, with status 0: whatever it reads of them,
// the pack of its files over the base reads back, and unchanged files give the base byte for byte.
TEST(Pack, OddArchivesSplitAndPackedBackAreTheBase) {
  const Bytes short_pcm = kwq::pcm_record(kwq::tone(20, 1, 440, 22050, 5000), 1, 22050);
  const Bytes long_pcm = kwq::pcm_record(kwq::tone(3000, 1, 440, 22050, 5000), 1, 22050);
  const auto cut = [](Bytes archive, std::size_t bytes) {
    archive.resize(archive.size() - bytes);
    return archive;
  };
  Bytes trailing = kwq::archive({long_pcm, short_pcm});
  trailing.resize(trailing.size() + 500, 0x5A);
  Bytes annotated = kwq::archive({long_pcm, kwq::form({kwq::comm_chunk(2, 100, 16, 44100),
                                                       kwq::sound_chunk("SSND", Bytes(400, 0x21)),
                                                       kwq::chunk("ANNO", Bytes(300, 'a'))})});
  // A sound chunk that says 2500 bytes more than its form holds: the split reads them from the
  // filler and the record after it.
  const Bytes declared_past_form =
      kwq::form({kwq::comm_chunk(1, 0, 16, 11025),
                 kwq::sound_chunk_with_size("SSND", 8 + 1000 + 2500, Bytes(1000, 0x33))});
  struct Case {
    const char* what;
    Bytes archive;
  };
  const Case cases[] = {
      {"a partial block, then a short last record that ends less than a block later",
       kwq::archive({testing_support::partial_block_record(2, 1, 3), short_pcm})},
      {"a partial block read on into the record after it",
       kwq::archive({testing_support::partial_block_record(2, 1, 4), long_pcm})},
      {"a partial block that the archive's end cuts short",
       kwq::archive({long_pcm, testing_support::partial_block_record(3, 100, 5)})},
      {"stereo PCM that the archive's end cuts inside a frame",
       cut(kwq::archive(
               {short_pcm, kwq::pcm_record(kwq::tone(500, 2, 300, 44100, 4000), 2, 44100)}),
           3)},
      {"bytes after the last record", trailing},
      {"the archive cut inside a chunk after the sound", cut(annotated, 100)},
      {"the archive cut inside ADPCM blocks",
       cut(kwq::archive({long_pcm, kwq::adpcm_record(kwq::random_adpcm_blocks(4, 6), 18900)}),
           1000)},
      {"a sound chunk read on past its form into the record after it",
       kwq::archive({declared_past_form, long_pcm, short_pcm})},
  };
  for (const Case& c : cases) {
    ScratchDir dir;
    kwq::write_file(dir / "old.kwq", c.archive);
    split_into(dir, "old.kwq", "wav");
    Names line = {"-q", "--pack=new.kwq", "--base=old.kwq"};
    for (const std::string& file : wav_files(dir, "wav")) line.push_back(file);
    const RunResult r = run_druvisk(line, dir.path());
    EXPECT_EQ(r.status, 0) << c.what << ": " << r.err;
    EXPECT_EQ(r.err, "") << c.what;
    ASSERT_TRUE(std::filesystem::exists(dir / "new.kwq")) << c.what;
    EXPECT_TRUE(kwq::read_file(dir / "new.kwq") == c.archive) << c.what;
  }
}

// '#n': the files replace the base's records from n on; past its last record they are new ones.
TEST(Pack, AFirstRecordAndFilesPastTheEnd) {
  ScratchDir dir;
  const Bytes archive = kwq::read_file(DEMO_ARCHIVE);
  kwq::write_file(dir / "old.kwq", archive);
  split_into(dir, "old.kwq", "wav");
  const RunResult r = run_druvisk(
      {"--pack=new.kwq", "--base=old.kwq", "#3", "wav/x0003.wav", "wav/x0004.wav", "wav/x0000.wav"},
      dir.path());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(testing_support::after_banner(r.out),
            "(offset:0x00000000) #0000 ... 22050 Hz copied ok!\n"
            "(offset:0x00005800) #0001 ... 44100 Hz copied ok!\n"
            "(offset:0x0000e800) #0002 ... 11025 Hz copied ok!\n"
            "(offset:0x00010000) wav/x0003.wav ... 22050 Hz copied ok!\n"
            "(offset:0x00012800) wav/x0004.wav ... 37800 Hz copied ok!\n"
            "(offset:0x00015800) wav/x0000.wav ... 22050 Hz new record ok!\n");
  const Bytes packed = kwq::read_file(dir / "new.kwq");
  ASSERT_GT(packed.size(), archive.size());
  EXPECT_TRUE(std::equal(archive.begin(), archive.end(), packed.begin()));
  const auto again = split_into(dir, "new.kwq", "again");
  ASSERT_EQ(again.size(), 6u);
  EXPECT_EQ(again[5].second, kwq::read_file(dir / "wav/x0000.wav"));
}

// A split with a range reads no COMM chunk of the records it skips, so a record without one of its
// own comes out in the start's format (16-bit mono at 0 Hz); packed back, that file keeps the
// record as it was, with a warning that says why the formats differ.
TEST(Pack, ARecordWithoutItsCommSplitWithARangeIsKept) {
  const std::vector<std::int16_t> tone = kwq::tone(1000, 2, 440, 22050, 7000);
  struct Case {
    const char* what;
    Bytes archive;
    const char* own;
  };
  const Case cases[] = {
      {"PCM",
       kwq::archive({kwq::pcm_record(tone, 2, 22050),
                     kwq::form({kwq::sound_chunk("SSND", kwq::be16_samples(tone))})}),
       "16-bit stereo at 22050 Hz"},
      {"ADPCM",
       kwq::archive({kwq::adpcm_record(kwq::random_adpcm_blocks(2, 3), 37800),
                     kwq::form({kwq::sound_chunk("APCM", kwq::random_adpcm_blocks(3, 4))})}),
       "16-bit mono at 37800 Hz"},
  };
  for (const Case& c : cases) {
    ScratchDir dir;
    kwq::write_file(dir / "old.kwq", c.archive);
    ASSERT_EQ(run_druvisk({"-q", "old.kwq", "p", "#1:1"}, dir.path()).status, 0) << c.what;
    const RunResult r =
        run_druvisk({"--pack=n.kwq", "--base=old.kwq", "#1", "p0001.wav"}, dir.path());
    EXPECT_EQ(r.status, 0) << c.what << ": " << r.err;
    EXPECT_NE(r.out.find("p0001.wav ... "), std::string::npos) << c.what << ": " << r.out;
    EXPECT_NE(r.out.find(" copied ok!\n"), std::string::npos) << c.what << ": " << r.out;
    EXPECT_EQ(r.err, std::string("druvisk: warning: p0001.wav: 16-bit mono at 0 Hz, the format a "
                                 "split with a range gives record 1, which has no COMM chunk of "
                                 "its own (such a split reads no COMM chunk of the records it "
                                 "skips); the samples are the record's own, of ") +
                         c.own + ": the record is copied unchanged\n")
        << c.what;
    EXPECT_TRUE(kwq::read_file(dir / "n.kwq") == c.archive) << c.what;
    // Other samples in that format are the record's new sound, as before.
    Bytes edited = kwq::read_file(dir / "p0001.wav");
    edited[60] ^= 0x10;
    kwq::write_file(dir / "p0001.wav", edited);
    const RunResult changed =
        run_druvisk({"-q", "--pack=e.kwq", "--base=old.kwq", "#1", "p0001.wav"}, dir.path());
    EXPECT_EQ(changed.status, 0) << c.what << ": " << changed.err;
    EXPECT_EQ(changed.err, "") << c.what;
    EXPECT_FALSE(kwq::read_file(dir / "e.kwq") == c.archive) << c.what;
  }
}

// A pack that cannot be made is refused before anything is written; an older NEW stays.
TEST(Pack, RefusalsWriteNothing) {
  ScratchDir dir;
  kwq::write_file(dir / "old.kwq", kwq::read_file(DEMO_ARCHIVE));
  split_into(dir, "old.kwq", "wav");
  kwq::write_file(dir / "text.wav", {'n', 'o', 't', ' ', 'R', 'I', 'F', 'F'});
  Bytes broken = kwq::read_file(DEMO_ARCHIVE);
  broken[0x5800 + 8] = 'X';  // record 1 is no AIFF form
  kwq::write_file(dir / "broken.kwq", broken);
  std::filesystem::create_hard_link(dir / "wav/x0001.wav", dir / "link.wav");
  const Bytes older = {'o', 'l', 'd'};
  struct Case {
    const char* what;
    Names args;
    std::string err;  // the start of what standard error says
  };
  const Case cases[] = {
      {"stereo as ADPCM",
       {"--pack=new.kwq", "--adpcm", "wav/x0001.wav"},
       "druvisk: wav/x0001.wav: ADPCM takes 16-bit mono samples; convert it first, e.g. with sox "},
      {"a file that is no sound",
       {"--pack=new.kwq", "wav/x0000.wav", "text.wav"},
       "druvisk: text.wav: "},
      {"a base the split cannot read",
       {"--pack=new.kwq", "--base=broken.kwq", "wav/x0000.wav"},
       "druvisk: broken.kwq: record 1 at offset 0x00005800: unknown format!(-2)\n"},
      {"NEW is the base",
       {"--pack=old.kwq", "--base=old.kwq", "wav/x0000.wav"},
       "druvisk: old.kwq: is the base archive itself; not written over\n"},
      {"NEW is a file to pack, by another name",
       {"--pack=link.wav", "wav/x0001.wav"},
       "druvisk: link.wav: is wav/x0001.wav, a file to pack; not written over\n"},
      {"an option of the split",
       {"--pack=new.kwq", "--flac", "wav/x0000.wav"},
       "druvisk: option '--flac' goes with the split, not with --pack\n"},
      {"no file", {"--pack=new.kwq"}, "druvisk: --pack=new.kwq needs the files to pack"},
  };
  for (const Case& c : cases) {
    kwq::write_file(dir / "new.kwq", older);
    const RunResult r = run_druvisk(c.args, dir.path());
    EXPECT_EQ(r.status, 1) << c.what;
    EXPECT_EQ(r.err.rfind(c.err, 0), 0u) << c.what << ": " << r.err;
    EXPECT_EQ(kwq::read_file(dir / "new.kwq"), older) << c.what;
    for (const std::string& name : dir.files()) {
      EXPECT_FALSE(testing_support::is_temporary_name(name)) << c.what << ": " << name;
    }
  }
  EXPECT_EQ(kwq::read_file(dir / "old.kwq"), kwq::read_file(DEMO_ARCHIVE));
}

// Where the frames of a FLAC file begin: a frame header's sync code whose CRC-8 holds (a frame
// number of one byte, as in the first 128 frames; a block size of the table, or of one or two
// bytes after the number, as a last frame's may be).
std::vector<std::size_t> flac_frame_starts(const Bytes& flac) {
  const auto crc8 = [](const std::uint8_t* p, std::size_t n) {
    std::uint8_t crc = 0;
    for (std::size_t i = 0; i < n; ++i) {
      crc ^= p[i];
      for (int b = 0; b < 8; ++b) {
        crc = static_cast<std::uint8_t>(crc & 0x80 ? crc << 1 ^ 7 : crc << 1);
      }
    }
    return crc;
  };
  std::vector<std::size_t> starts;
  for (std::size_t i = 42; i + 8 <= flac.size(); ++i) {
    if (flac[i] != 0xFF || flac[i + 1] != 0xF8) continue;
    const int size_code = flac[i + 2] >> 4;
    const std::size_t length = 5 + (size_code == 6 ? 1 : size_code == 7 ? 2 : 0);
    if (crc8(&flac[i], length) == flac[i + length]) starts.push_back(i);
  }
  return starts;
}

// A FLAC file damaged in a frame, or in its MD5, is refused with libFLAC's reason once it has been
// read, with a base and without: NEW is not named, and an older NEW stays.
TEST(Pack, ADamagedFlacFileIsRefused) {
  if (!druvisk::flac_built()) GTEST_SKIP() << "this build reads no FLAC files (no libFLAC)";
  ScratchDir dir;
  std::mt19937 rng(27);
  std::vector<std::int16_t> noise(5 * 4096 - 500);
  for (std::int16_t& s : noise)
    s = static_cast<std::int16_t>(static_cast<int>(rng() % 20001) - 10000);
  kwq::write_file(dir / "old.kwq",
                  kwq::archive({kwq::pcm_record(kwq::tone(3000, 1, 440, 22050, 9000), 1, 22050),
                                kwq::pcm_record(noise, 1, 22050)}));
  ASSERT_EQ(run_druvisk({"-q", "--flac", "old.kwq", "f"}, dir.path()).status, 0);
  const Bytes good = kwq::read_file(dir / "f0001.flac");
  const std::vector<std::size_t> frames = flac_frame_starts(good);
  ASSERT_EQ(frames.size(), 5u);
  struct Case {
    const char* what;
    std::size_t at;  // the byte changed
    std::uint8_t flip;
    const char* text;
  };
  const char* lost = "a damaged FLAC file: the decoder lost its place in the stream";
  const char* header = "a damaged FLAC file: a frame's header is broken";
  const char* crc = "a damaged FLAC file: a frame fails its CRC check";
  const Case cases[] = {
      {"a frame's sync code", frames[2], 0x01, lost},
      {"a frame's header CRC", frames[2] + 5, 0x01, header},
      {"the last frame's header CRC", frames[4] + 5, 0x01, header},
      {"a frame's CRC", frames[3] - 1, 0x01, crc},
      {"the last frame's CRC", good.size() - 1, 0x01, crc},
      {"a frame's samples", (frames[1] + frames[2]) / 2, 0x10, crc},
      {"the last frame's samples", (frames[4] + good.size()) / 2, 0x10, crc},
      {"the last frame's sync code", frames[4], 0x01, lost},
      {"the MD5 signature", 30, 0x01,
       "a damaged FLAC file: its samples do not match the MD5 signature it carries"},
  };
  const Bytes older = {'o', 'l', 'd'};
  for (const Case& c : cases) {
    Bytes damaged = good;
    damaged[c.at] ^= c.flip;
    kwq::write_file(dir / "d.flac", damaged);
    for (const Names& line :
         {Names{"--pack=new.kwq", "d.flac"},
          Names{"--pack=new.kwq", "--base=old.kwq", "#1", "d.flac"},
          Names{"-j", "4", "--pack=new.kwq", "--base=old.kwq", "f0000.flac", "d.flac"}}) {
      SCOPED_TRACE(std::string(c.what) + ", " + line[line.size() - 2]);
      kwq::write_file(dir / "new.kwq", older);
      const RunResult r = run_druvisk(line, dir.path());
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.err, std::string("druvisk: d.flac: ") + c.text + "\n");
      EXPECT_EQ(r.out.substr(r.out.size() - 12), " d.flac ... ") << r.out;
      EXPECT_EQ(kwq::read_file(dir / "new.kwq"), older);
      for (const std::string& name : dir.files()) {
        EXPECT_FALSE(testing_support::is_temporary_name(name)) << name;
      }
    }
  }
  // The file as it was packs as its record.
  const RunResult r =
      run_druvisk({"-q", "--pack=new.kwq", "--base=old.kwq", "#1", "f0001.flac"}, dir.path());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(kwq::read_file(dir / "new.kwq"), kwq::read_file(dir / "old.kwq"));
}

// A file whose read fails part-way (a disk's bad sector, as the library loaded into the run
// makes it) is refused with the system's reason, not as a file that ended early, and NEW is not
// named; so it is where the file is first compared with the base's record and then read again.
TEST(Pack, AFileWhoseReadFailsIsRefusedWithTheSystemsReason) {
#if !defined(FAILING_READS_LIBRARY)
  GTEST_SKIP() << "the library that makes reads fail is built for native Linux runs alone";
#else
  ScratchDir dir;
  kwq::write_file(
      dir / "old.kwq",
      kwq::archive({kwq::pcm_record(kwq::tone(100000, 1, 440, 22050, 9000), 1, 22050)}));
  ASSERT_EQ(run_druvisk({"-q", "old.kwq", "f"}, dir.path()).status, 0);
  Names split_flac = {"-q", "old.kwq", "f"};
  if (druvisk::flac_built()) {
    split_flac.insert(split_flac.begin(), "--flac");
    ASSERT_EQ(run_druvisk(split_flac, dir.path()).status, 0);
  }
  const Bytes older = {'o', 'l', 'd'};
  for (const char* file : {"f0000.wav", "f0000.flac"}) {
    if (std::string(file).ends_with(".flac") && !druvisk::flac_built()) continue;
    for (const Names& line :
         {Names{"--pack=new.kwq", file}, Names{"--pack=new.kwq", "--base=old.kwq", file}}) {
      SCOPED_TRACE(std::string(file) + (line.size() > 2 ? " over the base" : ""));
      kwq::write_file(dir / "new.kwq", older);
      setenv("FAILING_READ", file, 1);
      const std::string half = std::to_string(kwq::read_file(dir / file).size() / 2);
      setenv("FAILING_READ_AFTER", half.c_str(), 1);
      setenv("LD_PRELOAD", FAILING_READS_LIBRARY, 1);
      const RunResult r = run_druvisk(line, dir.path());
      unsetenv("LD_PRELOAD");
      unsetenv("FAILING_READ");
      unsetenv("FAILING_READ_AFTER");
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.err, std::string("druvisk: ") + file + ": Is a directory\n");
      EXPECT_EQ(kwq::read_file(dir / "new.kwq"), older);
      for (const std::string& name : dir.files()) {
        EXPECT_FALSE(testing_support::is_temporary_name(name)) << name;
      }
    }
  }
#endif
}

// Every failure of a pack is told as the tool's ("druvisk: "), with what it concerns; one of NEW
// adds that an older NEW is kept as it was.
TEST(Pack, FailuresAreToldAsThePacks) {
  ScratchDir dir;
  kwq::write_file(dir / "a.kwq",
                  kwq::archive({kwq::pcm_record(std::vector<std::int16_t>(80000, 7), 1, 22050)}));
  ASSERT_EQ(run_druvisk({"-q", "a.kwq", "x"}, dir.path()).status, 0);
  std::filesystem::create_directory(dir / "adir");
  const std::string help = "Try 'druvisk --help' for more information.\n";
  struct Case {
    const char* what;
    Names args;  // with "DRUVISK" first, a shell line instead
    std::string err;
    bool older;  // an older new.kwq is there, and stays
  };
  const Case cases[] = {
    {"'#n' without --base",
     {"--pack=new.kwq", "#5", "x0000.wav"},
     "druvisk: '#5' goes with --base: with --pack, '#n' is the base's record the first file "
     "replaces\n" +
         help,
     true},
    {"a base that is a folder",
     {"--pack=new.kwq", "--base=adir", "x0000.wav"},
     "druvisk: adir: not a regular file, so not an archive\n",
     true},
    {"a base that is missing",
     {"--pack=new.kwq", "--base=missing.kwq", "x0000.wav"},
     "druvisk: missing.kwq: No such file or directory\n",
     true},
    {"NEW in a folder that is missing",
     {"--pack=nodir/new.kwq", "x0000.wav"},
     "druvisk: nodir/new.kwq: No such file or directory\n",
     false},
#if !defined(_WIN32)
    {"NEW past a file-size limit, an older one there",
     {"DRUVISK", "(ulimit -f 20; ", " -q --pack=new.kwq x0000.wav 2>err)"},
     "druvisk: new.kwq: File too large; the older new.kwq is kept as it was\n",
     true},
    {"NEW past a file-size limit, none before",
     {"DRUVISK", "(ulimit -f 20; ", " -q --pack=new.kwq x0000.wav 2>err)"},
     "druvisk: new.kwq: File too large\n",
     false},
#endif
  };
  const Bytes older = {'o', 'l', 'd'};
  for (const Case& c : cases) {
    std::filesystem::remove(dir / "new.kwq");
    if (c.older) kwq::write_file(dir / "new.kwq", older);
    std::string err;
    if (c.args[0] == "DRUVISK") {
      const std::string line =
          c.args[1] + testing_support::shell_command(DRUVISK_BINARY, "") + c.args[2];
      EXPECT_NE(std::system(("cd '" + dir.path().string() + "' && " + line).c_str()), 0) << c.what;
      const Bytes said = kwq::read_file(dir / "err");
      err.assign(said.begin(), said.end());
    } else {
      const RunResult r = run_druvisk(c.args, dir.path());
      EXPECT_EQ(r.status, 1) << c.what;
      err = r.err;
    }
    EXPECT_EQ(err, c.err) << c.what;
    EXPECT_EQ(std::filesystem::exists(dir / "new.kwq"), c.older) << c.what;
    if (c.older) {
      EXPECT_EQ(kwq::read_file(dir / "new.kwq"), older) << c.what;
    }
    for (const std::string& name : dir.files()) {
      EXPECT_FALSE(testing_support::is_temporary_name(name)) << c.what << ": " << name;
    }
  }
}

// -n keeps an existing NEW; --list tells what would be written and writes nothing.
TEST(Pack, KeepAndList) {
  ScratchDir dir;
  kwq::write_file(dir / "old.kwq", kwq::read_file(DEMO_ARCHIVE));
  split_into(dir, "old.kwq", "wav");
  kwq::write_file(dir / "kept.kwq", {'k'});
  const RunResult kept = run_druvisk({"-n", "--pack=kept.kwq", "wav/x0000.wav"}, dir.path());
  EXPECT_EQ(kept.status, 0) << kept.err;
  EXPECT_EQ(testing_support::after_banner(kept.out), "kept.kwq exists, kept\n");
  EXPECT_EQ(kwq::read_file(dir / "kept.kwq"), Bytes{'k'});
  const RunResult listed =
      run_druvisk({"--list", "--pack=new.kwq", "--adpcm", "wav/x0004.wav"}, dir.path());
  EXPECT_EQ(listed.status, 0) << listed.err;
  EXPECT_EQ(testing_support::after_banner(listed.out),
            "(offset:0x00000000) wav/x0004.wav ... 37800 Hz new record: 5 blocks recovered ok!\n");
  EXPECT_FALSE(std::filesystem::exists(dir / "new.kwq"));
}

// A pack interrupted while it encodes leaves no temporary, and an older NEW as it was. The pack
// prints a record's line before it makes the record, and names NEW only after its last record:
// held at its next print, it cannot have named NEW when the signal comes.
TEST(Pack, AnInterruptKeepsTheOlderNew) {
#if defined(_WIN32)
  GTEST_SKIP() << "POSIX signals; the outputs' interrupts on Windows are WindowsFaults'";
#elif !defined(__linux__)
  GTEST_SKIP() << "a run is held at a known point by Linux's pipes";
#else
  ScratchDir dir;
  kwq::write_file(dir / "old.kwq",
                  kwq::archive({kwq::adpcm_record(kwq::random_adpcm_blocks(3000, 11), 37800)}));
  split_into(dir, "old.kwq", "wav");
  Bytes edited = kwq::read_file(dir / "wav/x0000.wav");
  for (std::size_t i = 100; i < edited.size(); i += 499) edited[i] ^= 0x40;
  kwq::write_file(dir / "edited.wav", edited);
  const Bytes older = {'o', 'l', 'd'};
  kwq::write_file(dir / "new.kwq", older);
  testing_support::HeldRun run(
      {"-j", "1", "--pack=new.kwq", "--base=old.kwq", "edited.wav"}, dir.path(),
      "druvisk - packs WAV and FLAC files into a sound archive of AIFF records\n"
      "(offset:0x00000000) edited.wav ... ");
  ASSERT_TRUE(run.started());
  const bool in_work = testing_support::held_in_work(run, dir.path(), "new.kwq");
  kill(run.pid(), SIGTERM);
  const bool ended = run.ends_held();
  EXPECT_EQ(run.finish(), 128 + SIGTERM);
  ASSERT_TRUE(in_work) << "the record was not seen in work: " << run.printed();
  EXPECT_TRUE(ended) << "the pack went on after the signal";
  EXPECT_EQ(run.printed().find("ok!"), std::string::npos) << "not held: " << run.printed();
  EXPECT_EQ(kwq::read_file(dir / "new.kwq"), older);
  EXPECT_EQ(dir.files(), (Names{"edited.wav", "new.kwq", "old.kwq", "wav"}));
#endif
}

// ---- --name: the files the split names, record by record -------------------------------------

// The pack by the split's own names gives the base back over an unchanged split: by a prefix, by
// templates with folders, into -C's folder, with a range, as FLAC files, on one thread or eight.
TEST(PackByName, AnUnchangedSplitGivesTheBaseBack) {
  const bool flac = druvisk::flac_built();
  struct Case {
    const char* what;
    Names split;             // after the archive's name
    Names pack;              // after --pack and --base
    const char* first_file;  // the name the first record's line shows, or none
  };
  const Case cases[] = {
      {"a prefix", {"trac"}, {"--name=trac%04d.wav"}, "trac0000.wav"},
      {"a template with folders",
       {"--name=a/b/s%03d.wav"},
       {"--name=a/b/s%03d.wav"},
       "a/b/s000.wav"},
      {"-C and a template",
       {"-C", "out", "--name=%d.wav"},
       {"-C", "out", "--name=%d.wav"},
       "out/0.wav"},
      {"-C, a prefix with a folder and a range",
       {"-C", "out", "sub/", "#1:3"},
       {"-C", "out", "--name=sub/%04d.wav", "#1:3"},
       nullptr},
      {"FLAC files", {"--flac", "-C", "f", "x"}, {"-C", "f", "--name=x%04d.flac"}, "f/x0000.flac"},
  };
  const std::vector<Bytes> archives = {
      kwq::read_file(DEMO_ARCHIVE), varied_archive(), testing_support::tone_records(4),
      kwq::archive({testing_support::partial_block_record(2, 1, 4),
                    kwq::pcm_record(kwq::tone(3000, 1, 440, 22050, 5000), 1, 22050)})};
  for (const Case& c : cases) {
    if (!flac && std::string(c.what) == "FLAC files") continue;
    for (std::size_t a = 0; a < archives.size(); ++a) {
      ScratchDir dir;
      kwq::write_file(dir / "old.kwq", archives[a]);
      if (std::string(c.what).find("folder") != std::string::npos) {
        std::filesystem::create_directories(dir / "out/sub");
      }
      Names split = {"-q", "old.kwq"};
      split.insert(split.end(), c.split.begin(), c.split.end());
      const RunResult s = run_druvisk(split, dir.path());
      ASSERT_EQ(s.status, 0) << c.what << ": " << s.err;
      for (const char* jobs : {"1", "8"}) {
        Names line = {"-j", jobs, "--pack=new.kwq", "--base=old.kwq"};
        line.insert(line.end(), c.pack.begin(), c.pack.end());
        const RunResult r = run_druvisk(line, dir.path());
        EXPECT_EQ(r.status, 0) << c.what << ", archive " << a << ": " << r.err;
        EXPECT_EQ(r.err, "") << c.what << ", archive " << a;
        EXPECT_TRUE(kwq::read_file(dir / "new.kwq") == archives[a])
            << c.what << ", archive " << a << ", -j " << jobs;
        const std::string shown = testing_support::after_banner(r.out);
        if (c.first_file != nullptr) {
          EXPECT_TRUE(
              shown.starts_with(std::string("(offset:0x00000000) ") + c.first_file + " ... "))
              << c.what << ": " << shown;
        }
        EXPECT_EQ(shown.find("(no "), std::string::npos) << c.what << ": " << shown;
        std::filesystem::remove(dir / "new.kwq");
      }
    }
  }
}

// The lines of a range: the records before it copied on the way, its records by their files.
TEST(PackByName, ARangeIsTheSplits) {
  ScratchDir dir;
  kwq::write_file(dir / "old.kwq", kwq::read_file(DEMO_ARCHIVE));
  ASSERT_EQ(run_druvisk({"-q", "old.kwq", "x", "#2:2"}, dir.path()).status, 0);
  const RunResult r =
      run_druvisk({"--pack=new.kwq", "--base=old.kwq", "--name=x%04d.wav", "#2:2"}, dir.path());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(testing_support::after_banner(r.out),
            "(offset:0x00000000) #0000 ... 22050 Hz copied ok!\n"
            "(offset:0x00005800) #0001 ... 44100 Hz copied ok!\n"
            "(offset:0x0000e800) x0002.wav ... 11025 Hz copied ok!\n"
            "(offset:0x00010000) x0003.wav ... 22050 Hz copied ok!\n"
            "(offset:0x00012800) #0004 ... 37800 Hz copied ok!\n");
  EXPECT_TRUE(kwq::read_file(dir / "new.kwq") == kwq::read_file(DEMO_ARCHIVE));
}

// A record whose file is missing is copied as it stands, and its line says which name was looked
// for; an edited file beside it changes its record alone. --list prints the same lines and writes
// nothing.
TEST(PackByName, AMissingFileLeavesItsRecordAsItWas) {
  ScratchDir dir;
  const Bytes archive = kwq::read_file(DEMO_ARCHIVE);
  kwq::write_file(dir / "old.kwq", archive);
  ASSERT_EQ(run_druvisk({"-q", "old.kwq", "trac"}, dir.path()).status, 0);
  std::filesystem::remove(dir / "trac0002.wav");
  Bytes edited = kwq::read_file(dir / "trac0000.wav");
  for (std::size_t i = 100; i < edited.size(); i += 997) edited[i] ^= 0x40;
  kwq::write_file(dir / "trac0000.wav", edited);
  const std::string lines =
      "(offset:0x00000000) trac0000.wav ... 22050 Hz new sound ok!\n"
      "(offset:0x00005800) trac0001.wav ... 44100 Hz copied ok!\n"
      "(offset:0x0000e800) #0002 ... 11025 Hz copied (no trac0002.wav) ok!\n"
      "(offset:0x00010000) trac0003.wav ... 22050 Hz copied ok!\n"
      "(offset:0x00012800) trac0004.wav ... 37800 Hz copied ok!\n";
  const RunResult listed = run_druvisk(
      {"--list", "--pack=new.kwq", "--base=old.kwq", "--name=trac%04d.wav"}, dir.path());
  EXPECT_EQ(listed.status, 0) << listed.err;
  EXPECT_EQ(testing_support::after_banner(listed.out), lines);
  EXPECT_FALSE(std::filesystem::exists(dir / "new.kwq"));
  const RunResult r =
      run_druvisk({"--pack=new.kwq", "--base=old.kwq", "--name=trac%04d.wav"}, dir.path());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(testing_support::after_banner(r.out), lines);
  const Bytes packed = kwq::read_file(dir / "new.kwq");
  // Record 0 is written anew; from record 1 on, NEW is the base at the same offsets.
  ASSERT_EQ(packed.size(), archive.size());
  EXPECT_TRUE(std::equal(archive.begin() + 0x5800, archive.end(), packed.begin() + 0x5800));
  EXPECT_FALSE(std::equal(archive.begin(), archive.begin() + 0x5800, packed.begin()));
}

// With no file there at all, or no record in the range, a warning says what was looked for; NEW
// is the base.
TEST(PackByName, NoFileFoundIsToldWithTheNamesLookedFor) {
  struct Case {
    Names args;
    const char* err;
  };
  const Case cases[] = {
      {{"--name=x%04d.wav"},
       "druvisk: warning: no file of --name=x%04d.wav is there (looked for x0000.wav to "
       "x0004.wav): every record is copied as it stands\n"},
      {{"-C", "d", "--name=%d.flac", "#3:1"},
       "druvisk: warning: no file of --name=%d.flac is there (looked for d/3.flac): every record "
       "is copied as it stands\n"},
      {{"--name=x%04d.wav", "#7"},
       "druvisk: warning: no record of old.kwq lies in '#7', so no file is looked for: every "
       "record is copied as it stands\n"},
  };
  for (const Case& c : cases) {
    ScratchDir dir;
    kwq::write_file(dir / "old.kwq", kwq::read_file(DEMO_ARCHIVE));
    Names line = {"-q", "--pack=new.kwq", "--base=old.kwq"};
    line.insert(line.end(), c.args.begin(), c.args.end());
    const RunResult r = run_druvisk(line, dir.path());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, c.err);
    EXPECT_TRUE(kwq::read_file(dir / "new.kwq") == kwq::read_file(DEMO_ARCHIVE)) << c.err;
  }
}

// --name and -C in a pack, where they cannot be read: refused, nothing written.
TEST(PackByName, CommandLinesThatCannotBeRead) {
  struct Case {
    Names args;
    const char* err;
  };
  const char* help = "Try 'druvisk --help' for more information.\n";
  const Case cases[] = {
      {{"--pack=new.kwq", "--name=x%d.wav"},
       "druvisk: --name goes with --base in a pack: the names are those the split of OLD gives\n"},
      {{"--pack=new.kwq", "--base=old.kwq", "--name=x%d.wav", "a.wav"},
       "druvisk: --name gives the files' names: no FILE is given ('a.wav')\n"},
      {{"--pack=new.kwq", "--base=old.kwq", "-C", "d", "a.wav"},
       "druvisk: -C goes with --name in a pack: the folder the names are looked for in\n"},
      {{"--pack=new.kwq", "--base=old.kwq", "--name=x.wav"},
       "druvisk: --name=x.wav: no %d for the record's number, so every record would have one "
       "name\n"},
  };
  for (const Case& c : cases) {
    ScratchDir dir;
    kwq::write_file(dir / "old.kwq", kwq::read_file(DEMO_ARCHIVE));
    const RunResult r = run_druvisk(c.args, dir.path());
    EXPECT_EQ(r.status, 1) << c.err;
    const std::string tried =
        r.err.ends_with(help) ? r.err.substr(0, r.err.size() - std::strlen(help)) : r.err;
    EXPECT_EQ(tried, c.err);
    EXPECT_EQ(dir.files(), Names{"old.kwq"}) << c.err;
  }
}

// More than 10,000 records: the split's names get a fifth digit, and a shell's order is no longer
// the records'. By --name every file finds its record; by FILE... in the shell's order, the first
// file out of its place is told, with the command that pairs them.
TEST(PackByName, MoreThanTenThousandRecords) {
  constexpr int RECORDS = 10006;
  std::vector<Bytes> records;
  records.reserve(RECORDS);
  for (int i = 0; i < RECORDS; ++i) {
    const auto v = static_cast<std::uint8_t>(i);
    records.push_back(kwq::form({kwq::comm_chunk(1, 4, 8, 8000 + (i % 3) * 1000),
                                 kwq::sound_chunk("SSND", Bytes{v, 1, 2, 3})}));
  }
  const Bytes archive = kwq::archive(records);
  ScratchDir dir;
  kwq::write_file(dir / "big.kwq", archive);
  ASSERT_EQ(run_druvisk({"-q", "big.kwq", "trac", "#0:20000"}, dir.path()).status, 0);
  const RunResult r =
      run_druvisk({"-q", "--pack=new.kwq", "--base=big.kwq", "--name=trac%04d.wav"}, dir.path());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(kwq::read_file(dir / "new.kwq") == archive);

  // The last ten files as a shell sorts them: trac10000.wav to trac10005.wav before trac9996.wav.
  Names sorted;
  for (int i = RECORDS - 10; i < RECORDS; ++i)
    sorted.push_back("trac" + std::to_string(i) + ".wav");
  std::sort(sorted.begin(), sorted.end());
  ASSERT_EQ(sorted.front(), "trac10000.wav");
  Names line = {"-q", "--pack=shell.kwq", "--base=big.kwq", "#9996"};
  line.insert(line.end(), sorted.begin(), sorted.end());
  const RunResult shell = run_druvisk(line, dir.path());
  EXPECT_EQ(shell.status, 0) << shell.err;
  EXPECT_EQ(shell.err,
            "druvisk: warning: trac10000.wav takes the place of record 9996, but its name is the "
            "split's for record 10000: the files take the records' places in the order given; to "
            "pair each file with the record of its number, give: druvisk --pack=shell.kwq "
            "--base=big.kwq --name=trac%04d.wav '#9996:10'\n");
  // In record order the names say nothing.
  Names in_order = {"-q", "--pack=order.kwq", "--base=big.kwq", "#9996"};
  for (int i = RECORDS - 10; i < RECORDS; ++i)
    in_order.push_back("trac" + std::to_string(i) + ".wav");
  const RunResult ordered = run_druvisk(in_order, dir.path());
  EXPECT_EQ(ordered.status, 0) << ordered.err;
  EXPECT_EQ(ordered.err, "");
  EXPECT_TRUE(kwq::read_file(dir / "order.kwq") == archive);
}

// Names that are no prefix split's, or of two prefixes, are taken in the order given, unsaid.
TEST(PackByName, OnlyOnePrefixsNamesArePaired) {
  ScratchDir dir;
  kwq::write_file(dir / "old.kwq", kwq::read_file(DEMO_ARCHIVE));
  ASSERT_EQ(run_druvisk({"-q", "old.kwq", "trac"}, dir.path()).status, 0);
  ASSERT_EQ(run_druvisk({"-q", "old.kwq", "song"}, dir.path()).status, 0);
  std::filesystem::copy_file(dir / "trac0001.wav", dir / "one.wav");
  std::filesystem::copy_file(dir / "trac0001.wav", dir / "trac001.wav");
  struct Case {
    Names files;
    bool warned;
  };
  const Case cases[] = {
      {{"trac0001.wav", "trac0000.wav"}, true},
      {{"#1", "song0001.wav", "trac0002.wav"}, false},
      {{"trac0001.wav", "one.wav"}, false},
      {{"trac001.wav", "trac0000.wav"}, false},
      {{"#1", "trac0001.wav", "trac0002.wav"}, false},
  };
  for (const Case& c : cases) {
    Names line = {"-q", "--pack=new.kwq", "--base=old.kwq"};
    line.insert(line.end(), c.files.begin(), c.files.end());
    const RunResult r = run_druvisk(line, dir.path());
    EXPECT_EQ(r.status, 0) << c.files[0] << ": " << r.err;
    EXPECT_EQ(r.err.find("warning: trac0001.wav takes the place of record 0") != std::string::npos,
              c.warned)
        << c.files[0] << ": " << r.err;
    if (!c.warned) {
      EXPECT_EQ(r.err, "") << c.files[0];
    }
  }
}

}  // namespace
