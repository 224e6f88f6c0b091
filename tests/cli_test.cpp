// The built tool on archives made here: console texts, exit status, and the files it leaves.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "adpcm/probes.hpp"
#include "adpcm_encoder.hpp"
#include "driver/run.hpp"
#include "flac/flac_output.hpp"
#include "helpers.hpp"
#include "wav/wav_header.hpp"

namespace {

using kwq::Bytes;
using testing_support::after_banner;
using testing_support::run_druvisk;
using testing_support::RunResult;
using testing_support::ScratchDir;

using testing_support::BANNER;

// A 16-bit mono record whose samples are 0x0100 + its own number, at 22050 Hz.
Bytes numbered_record(int number, int samples = 100) {
  // The sample value carries the record's number, so a test can tell from a file's contents which
  // record it came from, whatever the file is called. Record 3 holds 0x0103 throughout.
  std::vector<std::int16_t> s(static_cast<std::size_t>(samples),
                              static_cast<std::int16_t>(0x0100 + number));
  return kwq::pcm_record(s, 1, 22050);
}

// What the tool must write for numbered_record with the same arguments: a header for 2 bytes a
// sample, then each sample low byte first, so number 3 gives 03 01. The number has to lie in 0 to
// 255, as the high byte is fixed at 0x01.
Bytes numbered_wav(int number, int samples = 100) {
  const druvisk::WavHeader h = druvisk::wav_header(22050, 2 * samples);
  Bytes wav(h.begin(), h.end());
  for (int i = 0; i < samples; ++i) {
    wav.push_back(static_cast<std::uint8_t>(number));
    wav.push_back(0x01);
  }
  return wav;
}

Bytes numbered_archive(int records) {
  std::vector<Bytes> r;
  for (int i = 0; i < records; ++i) r.push_back(numbered_record(i));
  return kwq::archive(r);
}

// googletest builds a new fixture for each test, so a test starts with an empty folder. Within one
// test the folder is shared: run() replaces a.kwq, but files from earlier runs stay and outputs()
// lists them too. Tests that must see the files of one run alone make a ScratchDir of their own or
// remove files between runs.
class Cli : public ::testing::Test {
 protected:
  ScratchDir dir;
  // Puts the archive's name before the given arguments and insists on the banner, so runs that
  // print none or another one (-c, a refused kernel, --flac) call run_druvisk directly. The check
  // is an EXPECT because an ASSERT returns without a value, which a function with a result cannot
  // do.
  RunResult run(const Bytes& archive, std::vector<std::string> more) {
    kwq::write_file(dir / "a.kwq", archive);
    more.insert(more.begin(), "a.kwq");
    RunResult r = run_druvisk(more, dir.path());
    EXPECT_EQ(r.out.substr(0, BANNER.size()), BANNER) << "the banner comes first";
    return r;
  }
  Bytes file(const std::string& name) { return kwq::read_file(dir / name); }
  std::vector<std::string> outputs() {
    std::vector<std::string> names = dir.files();
    std::erase(names, "a.kwq");
    return names;
  }
};

TEST_F(Cli, TheWorkedExample) {
  // "#1:2" means first record 1, two records. Record 0 is passed over with a seek line and no
  // file, and record 3 is not mentioned at all. The offsets go up by 0x800 because these short
  // records each take one 2048-byte unit of the archive.
  const RunResult r = run(numbered_archive(4), {"trac", "#1:2"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(after_banner(r.out),
            "(offset:0x00000000) #0000 seek ... ok!\n"
            "(offset:0x00000800) trac0001.wav ... 22050 Hz ok!\n"
            "(offset:0x00001000) trac0002.wav ... 22050 Hz ok!\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(outputs(), (std::vector<std::string>{"trac0001.wav", "trac0002.wav"}));
  EXPECT_EQ(file("trac0001.wav"), numbered_wav(1));
  EXPECT_EQ(file("trac0002.wav"), numbered_wav(2));
}

TEST_F(Cli, UsageWithFewerThanTwoArguments) {
  // No archive is written in this test, so the usage text, in place of a report about a missing
  // a.kwq, shows that the arguments are counted before anything is opened.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{}, std::vector<std::string>{"a.kwq"}}) {
    const RunResult r = run_druvisk(args, dir.path());
    EXPECT_EQ(r.out, BANNER + "usage: druvisk KWQ_File WAV_File [#n:m]\n");
    EXPECT_EQ(r.status, 1);
  }
}

TEST_F(Cli, RecordRangesAndNames) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> files;
    int seek_lines;
  };
  // A range is "#first:count". A first record that cannot be read counts as 0 and a missing or
  // unreadable count means up to the archive's end, so "#x" converts everything; a third argument
  // without "#" is ignored. A count of 0 or below converts nothing, yet the records before the
  // first are still skipped: "#1:-5" prints one seek line. A negative first record skips nothing
  // and only shifts the numbers in the names, whose four places include the sign: -2 gives "-002".
  const Case cases[] = {
      {{"tracks"}, {"trac0000.wav", "trac0001.wav", "trac0002.wav", "trac0003.wav"}, 0},
      {{"ab"}, {"ab0000.wav", "ab0001.wav", "ab0002.wav", "ab0003.wav"}, 0},
      {{"x", "#2:1"}, {"x0002.wav"}, 2},
      {{"x", "#2"}, {"x0002.wav", "x0003.wav"}, 2},
      {{"x", "#0:0"}, {}, 0},
      {{"x", "#1:-5"}, {}, 1},
      {{"x", "# 3 :1"}, {"x0003.wav"}, 3},  // blanks before a number; the colon does not match
      {{"x", "#+1:+1"}, {"x0001.wav"}, 1},
      {{"x", "#1:x"}, {"x0001.wav", "x0002.wav", "x0003.wav"}, 1},
      {{"x", "#x"}, {"x0000.wav", "x0001.wav", "x0002.wav", "x0003.wav"}, 0},
      {{"x", "2:1"}, {"x0000.wav", "x0001.wav", "x0002.wav", "x0003.wav"}, 0},
      {{"x", "#-2:3"}, {"x-001.wav", "x-002.wav", "x0000.wav"}, 0},
      {{"x", "#4"}, {}, 4},  // the skip ends at the archive's end
      {{"x", "#0:2", "more"}, {"x0000.wav", "x0001.wav"}, 0},
  };
  for (const Case& c : cases) {
    ScratchDir fresh;
    kwq::write_file(fresh / "a.kwq", numbered_archive(4));
    std::vector<std::string> args = c.args;
    args.insert(args.begin(), "a.kwq");
    const RunResult r = run_druvisk(args, fresh.path());
    std::vector<std::string> names = fresh.files();
    std::erase(names, "a.kwq");
    const std::string what = c.args.size() > 1 ? c.args[1] : c.args[0];
    EXPECT_EQ(r.status, 0) << what;
    EXPECT_EQ(names, c.files) << what;
    std::size_t seeks = 0;
    // The step moves the search one character past the start of the last match; without it find
    // would return the same place for ever.
    for (std::size_t at = 0; (at = r.out.find(" seek ... ok!\n", at)) != std::string::npos; ++at)
      ++seeks;
    EXPECT_EQ(seeks, static_cast<std::size_t>(c.seek_lines)) << what;
  }
  // Record -2 is the archive's record 0.
  ScratchDir fresh;
  kwq::write_file(fresh / "a.kwq", numbered_archive(4));
  run_druvisk({"a.kwq", "x", "#-2:3"}, fresh.path());
  EXPECT_EQ(kwq::read_file(fresh / "x-002.wav"), numbered_wav(0));
  // The names run -2, -1, 0 while the archive is read from its start, so x0000.wav holds the
  // archive's record 2.
  EXPECT_EQ(kwq::read_file(fresh / "x0000.wav"), numbered_wav(2));
}

TEST_F(Cli, FiveDigitRecordNumbers) {
  // 10001 records of 2048 bytes each: FORM, a form size of 4, AIFF.
  Bytes a(10001 * 2048, 0);
  // An empty form is enough for a record that is merely skipped, and its 12 bytes leave the rest
  // of the 2048 as zeros. The last record is a real one and must fit in the final 2048 bytes, or
  // the copy below would run past the buffer. It starts at 10000 * 2048 = 20480000, which is
  // 0x01388000, and its number takes five digits in the name: four is a minimum width.
  const Bytes empty_form = kwq::form({});
  for (std::size_t i = 0; i < 10001; ++i)
    std::copy(empty_form.begin(), empty_form.end(),
              a.begin() + static_cast<std::ptrdiff_t>(i * 2048));
  const Bytes last = numbered_record(7);
  std::copy(last.begin(), last.end(), a.begin() + 10000 * 2048);
  const RunResult r = run(a, {"trac", "#10000:1"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(outputs(), (std::vector<std::string>{"trac10000.wav"}));
  EXPECT_NE(r.out.find("(offset:0x01388000) trac10000.wav ... 22050 Hz ok!\n"), std::string::npos);
}

TEST_F(Cli, EmptyArchiveConvertsNothing) {
  // An archive of no bytes is a success with nothing to do: no progress line, no file, status 0.
  const RunResult r = run({}, {"x"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(after_banner(r.out), "");
  EXPECT_TRUE(outputs().empty());
}

TEST_F(Cli, FailuresEndTheRunAndLeaveNoFileOfTheirOwn) {
  Bytes bad_tag = numbered_record(1);
  bad_tag[0] = 'X';
  // The rate is the last field of the COMM chunk and takes ten bytes, so dropping three bytes from
  // the end of the record leaves seven of them.
  Bytes short_rate = kwq::form({kwq::comm_chunk(1, 0, 16, 22050)});
  short_rate.resize(short_rate.size() - 3);
  const std::vector<Bytes> sound = {kwq::comm_chunk(1, 1, 16, 22050),
                                    kwq::sound_chunk("SSND", {1, 2})};
  struct Case {
    const char* what;
    Bytes second_record;
    std::string args;
    std::string last_line;
  };
  // A record's length is its form size plus 8, which gives the numbers in the messages: -8 gives 0
  // and -20 gives -12. In the last case the length is -8192 + 8 = -8184, so the offset goes from
  // 2048 to -6136 and then up to the next multiple of 2048, -4096, printed as an unsigned 64-bit
  // number. "#3" on two records fails at record 2, since there is no record there to skip.
  const Case cases[] = {
      {"not FORM", bad_tag, "", "(offset:0x00000800) x0001.wav ... unknown format!(-1)\n"},
      {"rate cut short by the archive's end", short_rate, "",
       "(offset:0x00000800) x0001.wav ... unknown format!(-3)\n"},
      // A form size of -8 gives a record of length 0, which would be converted again and again.
      {"length 0", kwq::form_with_size(-8, sound), "",
       "(offset:0x00000800) x0001.wav ... 22050 Hz unknown format!(0)\n"},
      {"negative length", kwq::form_with_size(-20, sound), "",
       "(offset:0x00000800) x0001.wav ... 22050 Hz unknown format!(-12)\n"},
      {"a failed skip", bad_tag, "#3", "(offset:0x00000800) #0001 seek ... unknown format!(-1)\n"},
      {"a skip past the last record", numbered_record(1), "#3",
       "(offset:0x00001000) #0002 seek ... unknown format!(-1)\n"},
      // A negative form size moves the running offset below the archive's start.
      {"a skip below the start", kwq::form_with_size(-8192, sound), "#3",
       "(offset:0xfffffffffffff000) #0002 seek ... unknown format!(-1)\n"},
  };
  for (const Case& c : cases) {
    ScratchDir fresh;
    kwq::write_file(fresh / "a.kwq", kwq::archive({numbered_record(0), c.second_record}));
    // The failing record would be written under this very name. The old contents must survive,
    // which means that a result may take its final name only once the conversion has succeeded.
    kwq::write_file(fresh / "x0001.wav", {'o', 'l', 'd'});  // an older file of that name
    std::vector<std::string> args = {"a.kwq", "x"};
    if (!c.args.empty()) args.push_back(c.args);
    const RunResult r = run_druvisk(args, fresh.path());
    EXPECT_EQ(r.status, 1) << c.what;
    // The search starts before the text's closing newline, so it finds the newline that ends the
    // line before the last one.
    const std::size_t cut = r.out.rfind('\n', r.out.size() - 2);
    EXPECT_EQ(r.out.substr(cut + 1), c.last_line) << c.what;
    // Without a range, record 0 is converted before record 1 fails, and its file stays. With "#3"
    // the run fails while still skipping, so x0001.wav is just the old file and x0000.wav does not
    // appear.
    const std::vector<std::string> expected =
        c.args.empty() ? std::vector<std::string>{"a.kwq", "x0000.wav", "x0001.wav"}
                       : std::vector<std::string>{"a.kwq", "x0001.wav"};
    EXPECT_EQ(fresh.files(), expected) << c.what << ": no temporary left";
    EXPECT_EQ(kwq::read_file(fresh / "x0001.wav"), (Bytes{'o', 'l', 'd'})) << c.what;
    if (c.args.empty()) {
      EXPECT_EQ(kwq::read_file(fresh / "x0000.wav"), numbered_wav(0)) << c.what;
    }
  }
}

// A form size of 0x7ffffff8 gives a record whose length is negative as a signed 32-bit value, so a
// skip over it ends below the archive's start, where no record begins: the skip fails, its text on
// a line of its own after the seek line, whatever the count.
TEST_F(Cli, ASkipThatEndsBelowTheStartFails) {
  const std::vector<Bytes> sound = {kwq::comm_chunk(1, 1, 16, 22050),
                                    kwq::sound_chunk("SSND", {1, 2})};
  kwq::write_file(dir / "a.kwq", kwq::archive({kwq::form_with_size(0x7ffffff8, sound),
                                               numbered_record(1), numbered_record(2)}));
  // The length is 0x7ffffff8 + 8 = 0x80000000, or -2147483648 as a signed value. The counts cover
  // one record, none, a negative number and no limit: even a range that would convert nothing has
  // to report the failed skip.
  for (const char* range : {"#1:1", "#1:-1", "#1:0", "#1"}) {
    const RunResult r = run_druvisk({"a.kwq", "x", range}, dir.path());
    EXPECT_EQ(r.status, 1) << range;
    EXPECT_EQ(after_banner(r.out), "(offset:0x00000000) #0000 seek ... ok!\nunknown format!(-1)\n")
        << range;
    // With these options the failure goes to standard error and names the record and its offset.
    // The offset's own text is left open by comparing the two ends of the message.
    for (const char* option : {"-q", "--list"}) {
      const RunResult told = run_druvisk({option, "a.kwq", "x", range}, dir.path());
      EXPECT_EQ(told.status, 1) << option << " " << range;
      EXPECT_TRUE(told.err.starts_with("druvisk: record 1 at offset ") &&
                  told.err.ends_with(": unknown format!(-1)\n"))
          << option << " " << range << ": " << told.err;
    }
  }
  EXPECT_TRUE(outputs().empty());
}

TEST_F(Cli, RecordNumbersOutOfRangeAreRefused) {
  // Just past each limit, far past it, and a number too long for any integer type, which must be
  // refused as well and not wrap round to a valid record. The refusal comes after the banner and
  // before any progress line or file.
  for (const char* range :
       {"#32768", "#-32769:1", "#0:32768", "#1:-99999", "#99999999999999999999999:1"}) {
    const RunResult r = run(numbered_archive(2), {"x", range});
    EXPECT_EQ(r.status, 1) << range;
    EXPECT_EQ(r.out, BANNER) << range;
    EXPECT_EQ(r.err,
              std::string(range) + ": record numbers and counts lie between -32768 and 32767\n");
    EXPECT_TRUE(outputs().empty()) << range;
  }
  // Both limits themselves are accepted. The count far exceeds the archive, so the run ends after
  // its two records, numbered -32768 and -32767. The expected names are in sorted order, not in
  // the order of writing.
  EXPECT_EQ(run(numbered_archive(2), {"x", "#-32768:32767"}).status, 0);
  EXPECT_EQ(outputs(), (std::vector<std::string>{"x-32767.wav", "x-32768.wav"}));
}

TEST_F(Cli, OpenFailuresGiveTheSystemsReport) {
  RunResult r = run_druvisk({"missing.kwq", "x"}, dir.path());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "missing.kwq: No such file or directory\n");
  EXPECT_EQ(r.out, BANNER);

  // The folder "no" does not exist. The prefix is exactly four characters long, so the cut to four
  // leaves the path whole. By the time the open fails, the progress line is already out up to the
  // dots, and the system's report goes to standard error.
  r = run(numbered_archive(2), {"no/x"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(after_banner(r.out), "(offset:0x00000000) no/x0000.wav ... ");
  EXPECT_EQ(r.err, "no/x0000.wav: No such file or directory\n");
}

TEST_F(Cli, ProgressIsFlushedBeforeErrors) {
  kwq::write_file(dir / "a.kwq", numbered_archive(2));
  // Both streams go into one file, so their order there is the order in which they were written.
  // Standard output to a file is buffered in full, so without a flush before the error the report
  // would land ahead of the banner and the progress text.
  const std::string sh =
      testing_support::shell_command(DRUVISK_BINARY, "a.kwq no/x >both.txt 2>&1");
#if defined(_WIN32)
  const std::filesystem::path before = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  const int status = std::system(sh.c_str());
  std::filesystem::current_path(before);
#else
  // The shell inherits the working directory, and the command uses relative names, so the test
  // process itself has to move into the folder. On this branch it is left in "/" and not where it
  // began, so later tests in the same process cannot count on paths relative to the starting
  // folder.
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  const int status = std::system(sh.c_str());
  ASSERT_EQ(chdir("/"), 0);
#endif
  EXPECT_NE(status, 0);
  const Bytes both = kwq::read_file(dir / "both.txt");
  EXPECT_EQ(
      std::string(both.begin(), both.end()),
      BANNER + "(offset:0x00000000) no/x0000.wav ... no/x0000.wav: No such file or directory\n");
}

TEST_F(Cli, ThePrefixIsTextNotAFormat) {
  // Four characters, so the cut leaves them as they are. Used as a printf format, "%n" would store
  // through an argument that was not passed and "%s" would read one.
  const RunResult r = run(numbered_archive(1), {"%n%s"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(outputs(), (std::vector<std::string>{"%n%s0000.wav"}));
}

TEST_F(Cli, PcmHeadersTellTheTruth) {
  const Bytes eight = {0x00, 0x7F, 0x80, 0xFF, 0x01};
  const Bytes stereo24 = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  const Bytes a = kwq::archive(
      {kwq::form({kwq::comm_chunk(1, 5, 8, 11025), kwq::sound_chunk("SSND", eight)}),
       kwq::form({kwq::comm_chunk(2, 2, 24, 48000), kwq::sound_chunk("SSND", stereo24)}),
       kwq::form({kwq::comm_chunk(0, 2, 16, 8000), kwq::sound_chunk("SSND", {1, 2, 3, 4})})});
  ASSERT_EQ(run(a, {"p"}).status, 0);
  // The header gets the data size without the pad byte, which is added to the file afterwards.
  auto wav = [](std::int32_t rate, const Bytes& data, std::uint16_t ch, std::uint16_t bits) {
    const druvisk::WavHeader h =
        druvisk::wav_header(rate, static_cast<std::int32_t>(data.size()), ch, bits);
    Bytes w(h.begin(), h.end());
    kwq::append(w, data);
    if (data.size() % 2 != 0) w.push_back(0);  // the pad byte of an odd data chunk
    return w;
  };
  // AIFF holds 8-bit samples as signed values and WAV as unsigned ones, so the top bit is flipped:
  // 0x00 becomes 0x80 and 0xFF becomes 0x7F. Wider samples have the bytes of each sample reversed,
  // and the order of the channels stays.
  EXPECT_EQ(file("p0000.wav"), wav(11025, {0x80, 0xFF, 0x00, 0x7F, 0x81}, 1, 8));
  EXPECT_EQ(file("p0001.wav"), wav(48000, {3, 2, 1, 6, 5, 4, 9, 8, 7, 12, 11, 10}, 2, 24));
  EXPECT_EQ(file("p0002.wav"), wav(8000, {2, 1, 4, 3}, 1, 16));  // no channels: 16-bit mono
}

// RIFF wants chunks of even length and a data chunk of whole frames: an odd data chunk is followed
// by its pad byte, counted in the RIFF size, and a sound chunk whose size ends inside a frame
// loses the part-frame, with a warning, as its FLAC file does. The same on one thread and on
// several (where a long record is written in pieces), on standard output, and in the listing.
TEST_F(Cli, WavFilesAsRiffWantsThem) {
  // The byte count is also passed as the COMM chunk's frame count, which is too high for frames of
  // more than one byte. The expected sizes show that the sound chunk's size decides how much is
  // copied. The multiplier 7 is odd, so 256 bytes in a row all differ and a piece written at a
  // wrong place is likely to show.
  auto ssnd = [](std::uint16_t channels, std::uint16_t bits, std::size_t bytes) {
    Bytes data(bytes);
    for (std::size_t i = 0; i < bytes; ++i) data[i] = static_cast<std::uint8_t>(i * 7 + 1);
    return kwq::form({kwq::comm_chunk(channels, static_cast<std::uint32_t>(bytes), bits, 8000),
                      kwq::sound_chunk("SSND", data)});
  };
  auto partial = [](std::size_t dropped) {
    return "druvisk: warning: record 0: its SSND chunk's size leaves a partial frame at its end: " +
           std::to_string(dropped) + " of its bytes are not copied\n";
  };
  struct Case {
    const char* what;
    Bytes record;
    std::uint32_t data_bytes;  // what the data chunk must hold
    std::string err;
  };
  // The bytes lost are the chunk size modulo the frame size. For 24-bit stereo a frame is 6 bytes:
  // 15 leaves 3 over, and 5000001 = 833333 * 6 + 3. Three 8-bit channels make 3-byte frames, so
  // 3003 bytes are 1001 whole frames and still an odd chunk, which needs a pad byte and no
  // warning.
  const Case cases[] = {
      {"8-bit mono, odd", ssnd(1, 8, 5), 5, ""},
      {"24-bit mono, odd", ssnd(1, 24, 9), 9, ""},
      {"8-bit in three channels, odd", ssnd(3, 8, 3003), 3003, ""},
      {"8-bit stereo, a part-frame", ssnd(2, 8, 7), 6, partial(1)},
      {"16-bit stereo, a part-sample past a frame", ssnd(2, 16, 4001), 4000, partial(1)},
      {"24-bit stereo, a sample past a frame", ssnd(2, 24, 15), 12, partial(3)},
      {"24-bit stereo, long, in pieces", ssnd(2, 24, 5000001), 4999998, partial(3)},
      {"8-bit mono, long and odd, in pieces", ssnd(1, 8, 5000001), 5000001, ""},
  };
  auto le = [](const Bytes& b, std::size_t at, int n) {
    std::uint32_t v = 0;
    for (int i = n - 1; i >= 0; --i) v = v << 8 | b[at + static_cast<std::size_t>(i)];
    return v;
  };
  for (const Case& c : cases) {
    const RunResult r = run(kwq::archive({c.record}), {"-j", "1", "p"});
    EXPECT_EQ(r.status, 0) << c.what;
    EXPECT_EQ(r.err, c.err) << c.what;
    const Bytes wav = file("p0000.wav");
    ASSERT_GE(wav.size(), 44u) << c.what;
    // The header fields used here are the data size at 40, the bytes in a frame at 32 and the RIFF
    // size at 4, which leaves out its own first 8 bytes. For 5 bytes of 8-bit mono the data size
    // is 5, the file has 44 + 5 + 1 = 50 bytes and the RIFF size is 42.
    const std::uint32_t data = le(wav, 40, 4);
    EXPECT_EQ(data, c.data_bytes) << c.what;
    EXPECT_EQ(data % le(wav, 32, 2), 0u) << c.what << ": whole frames";
    EXPECT_EQ(wav.size(), 44u + data + data % 2) << c.what;
    EXPECT_EQ(le(wav, 4, 4) + 8, wav.size()) << c.what << ": the RIFF size counts the pad";
    if (data % 2 != 0) {
      EXPECT_EQ(wav.back(), 0) << c.what << ": the pad byte";
    }

    // Moved away so that the p0000.wav read after the next run can only have been written by that
    // run. Both files are removed afterwards for the same reason, as the next case uses the name
    // again.
    std::filesystem::rename(dir / "p0000.wav", dir / "one.wav");
    const RunResult jobs = run(kwq::archive({c.record}), {"-j", "8", "p"});
    EXPECT_EQ(jobs.err, c.err) << c.what;
    EXPECT_TRUE(file("p0000.wav") == wav) << c.what << ", -j 8";
    std::filesystem::remove(dir / "p0000.wav");
    std::filesystem::remove(dir / "one.wav");

    // With -c standard output must hold the WAV bytes and nothing else, so no banner; the warning
    // still goes to standard error.
    const RunResult piped = run_druvisk({"-c", "a.kwq"}, dir.path());
    EXPECT_EQ(piped.err, c.err) << c.what;
    EXPECT_TRUE(piped.out == std::string(wav.begin(), wav.end())) << c.what << ", -c";
    const RunResult listed = run_druvisk({"--list", "--json", "a.kwq"}, dir.path());
    EXPECT_NE(listed.out.find("\"wav_bytes\": " + std::to_string(wav.size()) + "}"),
              std::string::npos)
        << c.what << ": " << listed.out;
  }
}

TEST_F(Cli, OffsetsPastTwoGibibytes) {
  // A sparse archive: record 0 claims almost 2 GiB, record 1 ends past 0x80000000, record 2 lies
  // beyond it.
  const std::vector<Bytes> sound = {kwq::comm_chunk(1, 1, 16, 22050),
                                    kwq::sound_chunk("SSND", {1, 2})};
  // Each size is the record's length less 8. Record 0 is 0x7FFFF800 long, which still fits a
  // signed 32-bit value; record 1 starts there and adds 0x1000, so record 2 starts at 0x80000800,
  // which does not fit. Just the few bytes of each record are written at their places, and the
  // gaps read as zeros. An offset kept in 32 bits would go negative at record 2.
  const Bytes r0 = kwq::form_with_size(0x7FFFF800 - 8, sound);
  const Bytes r1 = kwq::form_with_size(0x1000 - 8, sound);
  const Bytes r2 = kwq::form(sound);
  const std::string path = dir / "a.kwq";
#if defined(_WIN32)
  ASSERT_TRUE(
      testing_support::write_sparse_file(path, {{0, r0}, {0x7FFFF800, r1}, {0x80000800, r2}}));
#else
  const int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(pwrite(fd, r0.data(), r0.size(), 0), static_cast<ssize_t>(r0.size()));
  ASSERT_EQ(pwrite(fd, r1.data(), r1.size(), 0x7FFFF800), static_cast<ssize_t>(r1.size()));
  ASSERT_EQ(pwrite(fd, r2.data(), r2.size(), 0x80000800), static_cast<ssize_t>(r2.size()));
  close(fd);
#endif
  // Record 2 is reached once by converting the records before it and once by skipping them, so
  // both ways of moving on have to carry the large offset.
  for (const char* range : {"#0", "#2"}) {
    const RunResult r = run_druvisk({"a.kwq", "x", range}, dir.path());
    EXPECT_EQ(r.status, 0) << range;
    EXPECT_NE(r.out.find("(offset:0x80000800) x0002.wav ... 22050 Hz ok!\n"), std::string::npos)
        << r.out;
  }
  const RunResult r = run_druvisk({"a.kwq", "y"}, dir.path());
  EXPECT_NE(r.out.find("(offset:0x7ffff800) y0001.wav ... 22050 Hz ok!\n"), std::string::npos);
  // The header's 44 bytes and the one 16-bit sample, although the archive holds over 2 GiB.
  EXPECT_EQ(kwq::read_file(dir / "y0002.wav").size(), 46u);
}

}  // namespace

namespace {

// The tool's chunk reader decodes several blocks side by side; each record's samples must be what
// the one-block decoder gives, block after block.
TEST_F(Cli, MixedPcmAndAdpcmRecords) {
  kwq::Bytes blocks = kwq::encode_adpcm(kwq::tone(6 * 4032, 1, 700.0, 37800, 15000, 50.0));
  // 37 blocks in all: more than two of the batches the chunk reader takes at once
  kwq::append(blocks, kwq::random_adpcm_blocks(31, 21));
  const kwq::Bytes pcm = numbered_record(3);
  // PCM records stand before and after the long ADPCM record, so settings kept from one kind of
  // record would spoil the next. The last record is a single block at another rate, far fewer than
  // the chunk reader takes at once.
  const RunResult r = run(
      kwq::archive({pcm, kwq::adpcm_record(blocks, 37800), pcm,
                    kwq::adpcm_record(kwq::Bytes(blocks.begin(), blocks.begin() + 2324), 18900)}),
      {"m"});
  ASSERT_EQ(r.status, 0) << r.out;
  // Builds the expected file one block at a time: 2324 bytes in, 4032 samples out, hence 8064 data
  // bytes a block. The bytes are then put in little-endian order by hand; -2, for example, is
  // 0xFFFE and gives FE FF.
  auto expected_adpcm = [](const kwq::Bytes& b, std::int32_t rate) {
    const std::size_t count = b.size() / 2324;
    const druvisk::WavHeader h = druvisk::wav_header(rate, static_cast<std::int32_t>(count * 8064));
    kwq::Bytes wav(h.begin(), h.end());
    std::array<std::int16_t, 4032> s{};
    for (std::size_t i = 0; i < count; ++i) {
      druvisk::decode_adpcm_samples(druvisk::AdpcmBlock(b.data() + 2324 * i, 2324), s);
      for (std::int16_t v : s) {
        wav.push_back(static_cast<std::uint8_t>(v));
        wav.push_back(static_cast<std::uint8_t>(static_cast<std::uint16_t>(v) >> 8));
      }
    }
    return wav;
  };
  EXPECT_EQ(file("m0000.wav"), numbered_wav(3));
  EXPECT_EQ(file("m0001.wav"), expected_adpcm(blocks, 37800));
  EXPECT_EQ(file("m0002.wav"), numbered_wav(3));
  EXPECT_EQ(file("m0003.wav"),
            expected_adpcm(kwq::Bytes(blocks.begin(), blocks.begin() + 2324), 18900));
}

}  // namespace

namespace {

// A record of the given rate field, 16-bit mono.
Bytes record_with_rate(std::span<const std::uint8_t, 10> field) {
  // Takes the raw ten bytes of the rate, because fractions, infinities and values that are not
  // numbers cannot be given as an integer rate. The single record serves as a whole archive.
  return kwq::form(
      {kwq::comm_chunk_with_field(1, 2, 16, field), kwq::sound_chunk("SSND", {1, 2, 3, 4})});
}

// The bytes not given are zeros, which in an extended number are the low end of the mantissa. At
// most ten may be given, as the copy does not check. For 40 0E AC 44 80 the exponent is 0x400E -
// 0x3FFF = 15, so the mantissa reads 0xAC44.8, or 44100.5.
std::array<std::uint8_t, 10> field_of(std::initializer_list<std::uint8_t> bytes) {
  std::array<std::uint8_t, 10> f{};
  std::copy(bytes.begin(), bytes.end(), f.begin());
  return f;
}

}  // namespace

// Records whose WAV files differ from what the archive seems to say get a warning line each, on
// standard error alone, in a split and in a listing alike.
TEST_F(Cli, RecordsThatDeserveAWarning) {
  const Bytes block = kwq::random_adpcm_blocks(2, 3);  // two blocks
  // The same 2424 bytes are claimed in two cases. Where the second block is there in full after
  // the chunk's end, the decoder can borrow the missing 2324 - 100 = 2224 bytes; where the archive
  // stops, the 100 bytes are dropped.
  const Bytes one_and_a_bit(block.begin(), block.begin() + 2324 + 100);
  Bytes padded_ssnd;
  kwq::put_be32(padded_ssnd, 16);  // offset
  kwq::put_be32(padded_ssnd, 0);   // block size
  kwq::append(padded_ssnd, Bytes(20, 0x11));
  const std::string w = "druvisk: warning: record 0: ";
  struct Case {
    const char* what;
    Bytes archive;
    std::vector<std::string> args;
    std::string warnings;
    int status = 0;
  };
  // The header keeps the low 32 bits of the rate's whole part: -22050 becomes 4294967296 - 22050 =
  // 4294945246, and 4294967301 becomes 5. Starting exactly at the archive's end is a success with
  // a warning, while starting beyond it needs a skip over a record that is not there, hence the
  // status of 1.
  const Case cases[] = {
      {"a fractional rate",
       record_with_rate(field_of({0x40, 0x0E, 0xAC, 0x44, 0x80})),
       {"x"},
       w + "its COMM rate field holds 44100.5, so its WAV header says 44100 Hz\n"},
      {"a negative rate",
       record_with_rate(kwq::extended_field(-22050)),
       {"x"},
       w + "its COMM rate field holds -22050, so its WAV header says 4294945246 Hz\n"},
      {"a rate of 0",
       record_with_rate(kwq::extended_field(0)),
       {"x"},
       w + "its COMM rate field holds 0, so its WAV header says 0 Hz\n"},
      {"a rate below 1",
       record_with_rate(field_of({0x3F, 0xFE, 0x80})),
       {"x"},
       w + "its COMM rate field holds 0.5, so its WAV header says 0 Hz\n"},
      {"a rate past 32 bits",
       record_with_rate(kwq::extended_field(4294967301)),
       {"x"},
       w + "its COMM rate field holds 4294967301, so its WAV header says 5 Hz\n"},
      {"an infinite rate",
       record_with_rate(field_of({0x7F, 0xFF, 0x80})),
       {"x"},
       w + "its COMM rate field holds infinity, so its WAV header says 0 Hz\n"},
      {"a rate that is not a number",
       record_with_rate(field_of({0xFF, 0xFF, 0xC0})),
       {"x"},
       w + "its COMM rate field holds not a number, so its WAV header says 0 Hz\n"},
      {"a partial block decoded whole",
       kwq::archive({kwq::form({kwq::comm_chunk(1, 0, 16, 37800),
                                kwq::sound_chunk_with_size("APCM", 8 + 2324 + 100, block)})}),
       {"x"},
       w + "its APCM chunk ends with 100 bytes of a block; the block is decoded whole, with the "
           "2224 bytes that follow the chunk\n"},
      {"a partial block at the archive's end",
       kwq::archive({kwq::form(
           {kwq::comm_chunk(1, 0, 16, 37800), kwq::sound_chunk("APCM", one_and_a_bit)})}),
       {"x"},
       w + "its APCM chunk's size leaves a partial block at its end: 100 of its bytes are not "
           "decoded\n"},
      {"ADPCM said to be stereo",
       kwq::archive(
           {kwq::form({kwq::comm_chunk(2, 0, 16, 37800),
                       kwq::sound_chunk("APCM", Bytes(block.begin(), block.begin() + 2324))})}),
       {"x"},
       w + "its COMM chunk says 2 channels, but its APCM sound groups are decoded as the archive "
           "lays them out, into one channel\n"},
      {"an SSND offset",
       kwq::archive(
           {kwq::form({kwq::comm_chunk(1, 0, 16, 22050), kwq::chunk("SSND", padded_ssnd)})}),
       {"x"},
       w + "its SSND offset field is 16: the samples are copied from the field's end, so the first "
           "16 bytes may be padding\n"},
      {"a range that starts at the archive's end",
       numbered_archive(3),
       {"x", "#3"},
       "druvisk: warning: record 3: the archive has only 3 records, so nothing is converted\n"},
      {"a range that starts past the archive's end",
       numbered_archive(3),
       {"x", "#5:1"},
       "druvisk: warning: record 5: the archive has only 3 records, so nothing is converted\n",
       1},
  };
  for (const Case& c : cases) {
    // The split and the listing must give the same warnings. An empty string stands for the split
    // and is not passed on, since the tool would take it as an argument.
    for (const char* listed : {"", "--list"}) {
      std::vector<std::string> args = c.args;
      args.insert(args.begin(), "a.kwq");
      if (*listed != '\0') args.insert(args.begin(), listed);
      kwq::write_file(dir / "a.kwq", c.archive);
      const RunResult r = run_druvisk(args, dir.path());
      // A failing skip also says so, in its own way with and without --list.
      if (c.status == 0) {
        EXPECT_EQ(r.err, c.warnings) << c.what << " " << listed;
      } else {
        EXPECT_TRUE(r.err.ends_with(c.warnings)) << c.what << " " << listed << ": " << r.err;
      }
      EXPECT_EQ(r.status, c.status) << c.what << " " << listed;
      EXPECT_EQ(r.out.find("warning"), std::string::npos) << c.what;
    }
  }
}

// The listing says the rate that the WAV header holds, not the rate field's whole part.
TEST_F(Cli, TheListingSaysTheHeadersRate) {
  kwq::write_file(dir / "a.kwq", kwq::archive({record_with_rate(kwq::extended_field(-22050))}));
  const RunResult r = run_druvisk({"--list", "--json", "a.kwq"}, dir.path());
  EXPECT_NE(r.out.find("\"rate\": 4294945246,"), std::string::npos) << r.out;
  ASSERT_EQ(run(kwq::archive({record_with_rate(kwq::extended_field(-22050))}), {"x"}).status, 0);
  const Bytes wav = file("x0000.wav");
  ASSERT_GE(wav.size(), 28u);
  // Bytes 24 to 27 of a WAV header are the rate, low byte first: 4294945246 is 0xFFFFA9DE.
  EXPECT_EQ(Bytes(wav.begin() + 24, wav.begin() + 28), (Bytes{0xDE, 0xA9, 0xFF, 0xFF}));
}

// The prefix's cut counts characters: a UTF-8 name is never cut inside one.
TEST_F(Cli, PrefixesAreCutByCharacters) {
  struct Case {
    const char* prefix;
    const char* first_name;
    bool cut;
  };
  // The first prefix is four characters but twelve bytes in UTF-8, so a cut after four bytes would
  // end inside the second character. The warning is expected just where something was cut off:
  // "äöüßx" loses its fifth character, and "ab日本語の" its last two.
  const Case cases[] = {
      {"日本語の", "日本語の0000.wav", false},
      {"äöüßx", "äöüß0000.wav", true},
      {"ab日本語の", "ab日本0000.wav", true},
      {"tracks", "trac0000.wav", true},
  };
  for (const Case& c : cases) {
    ScratchDir d;
    kwq::write_file(d / "a.kwq", numbered_archive(1));
    const RunResult r = run_druvisk({"a.kwq", c.prefix}, d.path());
    EXPECT_EQ(r.status, 0) << c.prefix;
    EXPECT_EQ(d.files(), (std::vector<std::string>{"a.kwq", c.first_name})) << c.prefix;
    EXPECT_EQ(r.err.find("only the first four characters") != std::string::npos, c.cut)
        << c.prefix << ": " << r.err;
  }
}

// Nothing of one run is left for the next: a run in the same process after another gives what it
// gives alone, a first record without "COMM" included.
TEST(Run, TwiceInOneProcessGivesTheSameResults) {
  ScratchDir dir;
  // With no COMM chunk the first record has no format of its own and its progress line shows no
  // rate, so it would reveal any format left from an earlier run. The run in between ends on an
  // 8-bit record at 8000 Hz, which would change the bytes of x0000.wav if it carried over.
  const Bytes no_comm_first =
      kwq::archive({kwq::form({kwq::sound_chunk("SSND", {1, 2, 3, 4})}), numbered_record(1)});
  const Bytes eight_bit = kwq::archive(
      {numbered_record(0),
       kwq::form({kwq::comm_chunk(1, 4, 8, 8000), kwq::sound_chunk("SSND", {1, 2, 3, 4})})});
  kwq::write_file(dir / "b.kwq", no_comm_first);
  kwq::write_file(dir / "a.kwq", eight_bit);
  const std::filesystem::path start = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  // Calls run() directly, as a new process would start with fresh statics and prove nothing. The
  // result joins the status, the console text and both files in one string, so a single comparison
  // covers them, and it is taken before the next run writes over the same names. The arguments are
  // local strings because argv needs writable text.
  const auto run_in_process = [&](const char* archive, const char* prefix) {
    std::string program = "druvisk", path = archive, name = prefix;
    char* argv[] = {program.data(), path.data(), name.data(), nullptr};
    ::testing::internal::CaptureStdout();
    const int status = druvisk::run(3, argv);
    const std::string out = ::testing::internal::GetCapturedStdout();
    return std::to_string(status) + out +
           testing_support::hex(kwq::read_file(prefix + std::string("0000.wav"))) +
           testing_support::hex(kwq::read_file(prefix + std::string("0001.wav")));
  };
  const std::string alone = run_in_process("b.kwq", "x");
  EXPECT_EQ(run_in_process("a.kwq", "y").substr(0, 1), "0");
  const std::string after_another = run_in_process("b.kwq", "x");
  // The working directory goes back before the checks, so a failed one does not leave the process
  // in the scratch folder.
  std::filesystem::current_path(start);
  EXPECT_EQ(after_another, alone);
  EXPECT_NE(alone.find("(offset:0x00000000) x0000.wav ... ok!"), std::string::npos) << alone;
}

namespace {

// DRUVISK_KERNEL for the runs in a scope.
struct KernelVariable {
  // The tool's processes inherit the environment, so the variable holds for the runs started while
  // the object lives; it needs a name, as a temporary would be gone at the end of its statement.
  // The destructor passes nullptr and not the former value, so two of these must not be nested.
  // Copying is off because a copy's destructor would end the setting early.
  explicit KernelVariable(const char* name) {
    testing_support::set_environment("DRUVISK_KERNEL", name);
  }
  ~KernelVariable() { testing_support::set_environment("DRUVISK_KERNEL", nullptr); }
  KernelVariable(const KernelVariable&) = delete;
  KernelVariable& operator=(const KernelVariable&) = delete;
};

struct Outputs {
  std::string texts;  // each run's status, standard output and standard error
  std::vector<std::pair<std::string, Bytes>> files;
};

// The demo archive and one with long ADPCM records, random blocks among them, each split in a
// folder of its own.
Outputs split_both(const ScratchDir& dir, const std::string& folder) {
  // Both sources of blocks have to give the same bytes in each call, since the results of separate
  // calls are compared.
  kwq::Bytes blocks = kwq::encode_adpcm(kwq::tone(20 * 4032, 1, 440.0, 37800, 15000, 200.0));
  kwq::append(blocks, kwq::random_adpcm_blocks(35, 5));  // a last batch that is not full
  kwq::write_file(dir / "long.kwq",
                  kwq::archive({kwq::adpcm_record(blocks, 37800), numbered_record(1),
                                kwq::adpcm_record(blocks, 18900)}));
  // The tool runs inside this folder with a bare prefix, so its texts do not contain the folder's
  // name and can be compared between runs. A folder name must not be used twice, or files of the
  // earlier run would be counted too.
  const std::filesystem::path out = dir.path() / folder;
  std::filesystem::create_directory(out);
  Outputs o;
  for (const auto& [archive, prefix] :
       {std::pair<std::string, std::string>{DEMO_ARCHIVE, "demo"}, {dir / "long.kwq", "long"}}) {
    const RunResult r = run_druvisk({archive, prefix}, out);
    o.texts += std::to_string(r.status) + "\n" + r.out + r.err;
  }
  for (const auto& entry : std::filesystem::directory_iterator(out)) {
    o.files.emplace_back(testing_support::to_utf8(entry.path().filename()),
                         kwq::read_file(testing_support::to_utf8(entry.path())));
  }
  // A directory iterator gives no fixed order, so the files are sorted by name before two results
  // are compared.
  std::sort(o.files.begin(), o.files.end());
  return o;
}

// Every kernel this processor runs, forced, gives what the tool chooses itself: the same files,
// texts and status.
TEST_F(Cli, KernelVariableGivesTheSameBytesOnEveryKernelHere) {
  const Outputs chosen = split_both(dir, "chosen");
  // Checked first, because runs that all failed alike would also compare equal. The eight files
  // include the three of long.kwq.
  ASSERT_EQ(chosen.texts.substr(0, 2), "0\n") << chosen.texts;
  ASSERT_EQ(chosen.files.size(), 8u);
  for (const druvisk::AdpcmKernel* kernel : druvisk::adpcm_kernels_here()) {
    const KernelVariable forced(kernel->name);
    const Outputs o = split_both(dir, kernel->name);
    EXPECT_EQ(o.texts, chosen.texts) << kernel->name;
    EXPECT_TRUE(o.files == chosen.files) << kernel->name;
  }
  const KernelVariable empty("");  // as if not set
  EXPECT_TRUE(split_both(dir, "empty").files == chosen.files);
}

// A kernel that is not built, or that this processor cannot run, is refused before anything is
// written: one line on standard error, status 1, no file.
TEST_F(Cli, KernelVariableRefusesWhatCannotRunHere) {
  // The refusal lists these names with one space between them, in the order of
  // adpcm_kernels_here().
  std::string here;  // the kernels this processor runs, as the refusal lists them
  for (const druvisk::AdpcmKernel* kernel : druvisk::adpcm_kernels_here()) {
    if (!here.empty()) here += ' ';
    here += kernel->name;
  }
  // Names have to match exactly: capitals or a trailing space are enough for a refusal. Kernels
  // that are built but cannot run on this processor are added below with their own message; on
  // some machines there are none.
  std::vector<std::pair<std::string, std::string>> cases = {
      {"avx3", "this build has no kernel of that name; this processor runs"},
      {"AVX512", "this build has no kernel of that name; this processor runs"},
      {"scalar ", "this build has no kernel of that name; this processor runs"},
  };
  for (const druvisk::AdpcmKernel& kernel : druvisk::ADPCM_KERNELS) {
    if (!kernel.runs_here())
      cases.emplace_back(kernel.name, "this processor cannot run that kernel; it runs");
  }
  for (const auto& [name, refusal] : cases) {
    const KernelVariable forced(name.c_str());
    const RunResult r = run_druvisk({DEMO_ARCHIVE, "demo"}, dir.path());
    EXPECT_EQ(r.status, 1) << name;
    // Not even the banner is printed, so the variable is checked before any other output. The
    // archive lies outside the scratch folder, which must therefore stay empty.
    EXPECT_EQ(r.out, "") << name;
    EXPECT_EQ(r.err, "druvisk: DRUVISK_KERNEL=" + name + ": " + refusal + ": " + here + "\n");
    EXPECT_TRUE(dir.files().empty()) << name;
  }
}

}  // namespace

// A build without libFLAC refuses --flac at the start and says how to get it; the tests of FLAC
// output itself need libFLAC and say they were left out.
TEST_F(Cli, FlacWithoutLibFlacIsRefused) {
  // GTEST_SKIP returns from the test, so the rest runs just in a build without libFLAC.
  if (druvisk::flac_built()) {
    GTEST_SKIP() << "this build has FLAC output (libFLAC); its tests are Outputs.*";
  }
  std::printf("skipped: the tests of FLAC output, as this build has no libFLAC\n");
  kwq::write_file(dir / "a.kwq", numbered_archive(2));
  // Called without the fixture's run(), whose banner check would fail: with --flac the banner
  // speaks of FLAC files. The refusal follows it at once, with no progress line.
  const RunResult r = run_druvisk({"--flac", "a.kwq", "x"}, dir.path());
  EXPECT_EQ(r.out, "druvisk - splits a sound archive of AIFF records into FLAC files\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "druvisk: --flac: this druvisk was built without libFLAC (Debian: apt-get install "
            "libflac-dev pkg-config, then build again)\n");
  EXPECT_EQ(outputs(), std::vector<std::string>{});
}
