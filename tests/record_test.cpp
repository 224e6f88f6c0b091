/*
 * Feeds hand-built byte strings to the rate decoder, the record converter and the sound-chunk
 * planner, and compares their results with values worked out by hand. The conversion tests share a
 * fixture that writes one record at a time to an output stream and gives back the return value,
 * the rates and the file's bytes. Its context outlives each conversion, so calls within one test
 * are ordered: a sound format read by one call still governs the next. The planner's tests need no
 * streams, since a plan follows from sizes and a format alone.
 */
#include "record/record.hpp"

#include <gtest/gtest.h>

#include "helpers.hpp"
#include "wav/wav_header.hpp"
#include "wav/wav_output.hpp"

namespace {

using kwq::Bytes;
using testing_support::InputStream;
using testing_support::OutputStream;

// The field is an 80-bit extended float: a sign bit, a 15-bit exponent biased by 0x3FFF, then a
// 64-bit mantissa whose top bit is the units place at exponent 0. An exponent of e thus makes the
// top e + 1 mantissa bits the whole part. For 0x400E, e is 15, and the top 16 bits, 0xAC44, are
// 44100.
TEST(ExtendedRate, WholePartOfTheField) {
  struct Case {
    std::array<std::uint8_t, 10> field;
    std::int32_t rate;
  };
  // With 0x400D only 15 bits are whole, so 0x93A8 is shifted right once to 0x49D4, which is 18900.
  // Past 64 whole bits the shift goes left: 0x4042 means 68 bits, so 0x2A becomes 0x2A0, and at
  // 0x407F a shift of 65 leaves nothing in the low bits.
  const Case cases[] = {
      {{0x40, 0x0E, 0xAC, 0x44, 0, 0, 0, 0, 0, 0}, 44100},
      {{0x40, 0x0D, 0x93, 0xA8, 0, 0, 0, 0, 0, 0}, 18900},
      {{0xC0, 0x0E, 0xAC, 0x44, 0, 0, 0, 0, 0, 0}, -44100},
      {{0x3F, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, 0},  // below 1
      {{0x00, 0x00, 0x80, 0, 0, 0, 0, 0, 0, 0}, 0},
      {{0x3F, 0xFF, 0x80, 0, 0, 0, 0, 0, 0, 0}, 1},
      {{0x40, 0x00, 0xFF, 0, 0, 0, 0, 0, 0, 0}, 3},                    // 3.98 truncated
      {{0x40, 0x0D, 0x93, 0xA8, 0xFF, 0, 0, 0, 0, 0}, 18900},          // fraction dropped
      {{0x40, 0x1E, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0}, 0x7FFFFFFF},  // 2^32 - 1: 31 bits kept
      {{0x40, 0x3E, 0x80, 0, 0, 0, 0, 0, 0, 0x2A}, 0x2A},              // 64 bits whole
      // wider than the mantissa: zero bits follow it, so the low bits of 0x..2A × 2^4
      {{0x40, 0x42, 0x80, 0, 0, 0, 0, 0, 0, 0x2A}, 0x2A0},
      {{0x40, 0x7F, 0x80, 0, 0, 0, 0, 0, 0, 0x2A}, 0},
      {{0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, 0},  // infinity or NaN
  };
  for (const Case& c : cases) {
    EXPECT_EQ(druvisk::extended_rate(c.field), c.rate)
        << testing_support::hex(Bytes(c.field.begin(), c.field.end()));
  }
  // The decoder must undo the encoder exactly for whole rates, up to the largest that fits 31
  // bits.
  for (std::int64_t v : {1LL, 8000LL, 22050LL, 37800LL, 96000LL, 0x7FFFFFFFLL}) {
    EXPECT_EQ(druvisk::extended_rate(kwq::extended_field(v)), v);
  }
}

// The missing tenth byte would be zero and could not change the rate, yet nine bytes must give no
// value instead of 44100. The second stream differs by that byte alone.
TEST(ExtendedRate, ShortFieldReadsNothing) {
  InputStream in({0x40, 0x0E, 0xAC, 0x44, 0, 0, 0, 0, 0});
  EXPECT_FALSE(druvisk::read_extended_rate(in.get()).has_value());
  InputStream whole({0x40, 0x0E, 0xAC, 0x44, 0, 0, 0, 0, 0, 0});
  EXPECT_EQ(druvisk::read_extended_rate(whole.get()), 44100);
}

// The test framework builds a new fixture for each test, so the context carries over between
// convert calls in one test but not from one test to another.
class ConvertRecord : public ::testing::Test {
 protected:
  // One run's context, kept from record to record as the walk keeps it.
  druvisk::RecordContext context = [] {
    druvisk::RecordContext c;
    c.buffers = std::make_unique<druvisk::RecordBuffers>();
    return c;
  }();

  // Converts bytes as one record; returns the result, the rates read as the progress line says
  // them, and the output file.
  std::int32_t convert(const Bytes& input, std::string* printed = nullptr, Bytes* file = nullptr) {
    InputStream in(input);
    OutputStream out;
    // Each input stands for a whole archive, so its length is set anew for every call while the
    // rest of the context is kept.
    context.archive_length = static_cast<std::int64_t>(input.size());
    druvisk::WavOutput wav(out.get(), true);
    const std::int32_t r = druvisk::convert_record(context, in.get(), &wav, report);
    std::string text;
    for (const std::int32_t rate : report.rates) text += std::to_string(rate) + " Hz ";
    if (printed != nullptr) *printed = text;
    if (file != nullptr) *file = out.contents();
    return r;
  }

  // Nothing here empties the rates between calls. The tests that expect an empty text after an
  // earlier "COMM" rely on convert_record to start each report afresh.
  druvisk::RecordReport report;
};

// Joins the parts without adding or correcting any size field, so an input can stop at any byte.
Bytes raw(std::initializer_list<Bytes> parts) {
  Bytes b;
  for (const Bytes& p : parts) kwq::append(b, p);
  return b;
}

// Takes a string_view because the headers hold zero bytes: with the sv suffix the literal keeps
// its full length, where a plain C string would end at the first zero.
Bytes text(std::string_view s) {
  return Bytes(s.begin(), s.end());
}

using namespace std::literals;

TEST_F(ConvertRecord, FailureCodes) {
  const Bytes comm = kwq::comm_chunk(1, 0, 16, 22050);
  // The literal is split after \x20 because a hex escape takes in every hex digit that follows,
  // and the A of "AIFF" is one.
  const Bytes header = text(
      "FORM\0\0\0\x20"
      "AIFF"sv);
  const Bytes comm20 = kwq::chunk("COMM", Bytes(20, 0));
  // Only the last byte of the rate goes; the chunk's size field still claims it. The size is
  // therefore accepted, and the failure is the lack of a sound chunk, not a bad "COMM" size.
  Bytes short_rate = comm;
  short_rate.resize(short_rate.size() - 1);
  struct Case {
    const char* what;
    Bytes input;
    std::int32_t result;
  };
  // Where the input ends decides the code. An id cut short counts as no further chunk, but a whole
  // id without its size field is a size error: the "COMM" code for "COMM", the general one for an
  // unknown id.
  const Case cases[] = {
      {"empty input", {}, druvisk::RECORD_NOT_FORM},
      {"three bytes", text("FOR"), druvisk::RECORD_NOT_FORM},
      {"not FORM",
       text("LIST\0\0\0\x04"
            "AIFF"sv),
       druvisk::RECORD_NOT_FORM},
      {"not AIFF",
       text("FORM\0\0\0\x04"
            "AIFC"sv),
       druvisk::RECORD_NOT_AIFF},
      {"type cut short",
       text("FORM\0\0\0\x04"
            "AIF"sv),
       druvisk::RECORD_NOT_AIFF},
      {"no chunks", header, druvisk::RECORD_NO_SOUND_CHUNK},
      {"COMM and nothing after", raw({header, comm}), druvisk::RECORD_NO_SOUND_CHUNK},
      {"id cut short", raw({header, comm, text("SSN")}), druvisk::RECORD_NO_SOUND_CHUNK},
      {"rate cut short", raw({header, short_rate}), druvisk::RECORD_NO_SOUND_CHUNK},
      {"COMM of size 20", raw({header, comm20, kwq::sound_chunk("SSND", {})}),
       druvisk::RECORD_BAD_COMM_SIZE},
      {"COMM in the last 4 bytes", raw({header, text("COMM")}), druvisk::RECORD_BAD_COMM_SIZE},
      {"negative chunk size", raw({header, kwq::chunk_with_size("NAME", -2, {})}),
       druvisk::RECORD_BAD_CHUNK_SIZE},
      {"unknown id in the last 4 bytes", raw({header, comm, text("ANNO")}),
       druvisk::RECORD_BAD_CHUNK_SIZE},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(convert(c.input), c.result) << c.what;
  }
}

// The result is the form size plus the 8 bytes of id and size before it, whatever the chunks
// really take: 10 gives 18, -20 gives -12, and INT32_MAX wraps round to INT32_MIN + 7.
TEST_F(ConvertRecord, LengthComesFromTheFormSizeAlone) {
  const std::vector<Bytes> chunks = {kwq::comm_chunk(1, 2, 16, 22050),
                                     kwq::sound_chunk("SSND", {1, 2, 3, 4})};
  EXPECT_EQ(convert(kwq::form(chunks)), static_cast<std::int32_t>(kwq::form(chunks).size()));
  EXPECT_EQ(convert(kwq::form_with_size(10, chunks)), 18);
  EXPECT_EQ(convert(kwq::form_with_size(-20, chunks)), -12);  // written whole all the same
  EXPECT_EQ(convert(kwq::form_with_size(INT32_MAX, chunks)), INT32_MIN + 7);
}

TEST_F(ConvertRecord, EmptySoundChunkGivesTheHeaderAlone) {
  Bytes file;
  std::string printed;
  ASSERT_GT(convert(kwq::form({kwq::comm_chunk(1, 0, 16, 22050), kwq::sound_chunk("SSND", {})}),
                    &printed, &file),
            0);
  EXPECT_EQ(printed, "22050 Hz ");
  const druvisk::WavHeader expected = druvisk::wav_header(22050, 0);
  EXPECT_EQ(file, Bytes(expected.begin(), expected.end()));
}

TEST_F(ConvertRecord, SoundFormatLastsAcrossRecordsAndChunks) {
  Bytes file;
  std::string printed;
  // The first record of a run without "COMM": rate 0 and bytes as they stand, in whole frames of
  // the 16-bit mono its header says.
  ASSERT_GT(convert(kwq::form({kwq::sound_chunk("SSND", {1, 2, 3})}), &printed, &file), 0);
  EXPECT_EQ(printed, "");
  EXPECT_EQ(Bytes(file.begin() + 44, file.end()), (Bytes{1, 2}));
  // A WAV header keeps its sample rate from byte 24 on, low byte first.
  EXPECT_EQ(file[24] | file[25] << 8, 0);

  // Two "COMM" chunks: both rates printed, the second in force, also for the next record.
  ASSERT_GT(convert(kwq::form({kwq::comm_chunk(1, 0, 8, 8000), kwq::comm_chunk(1, 0, 16, 11025),
                               kwq::sound_chunk("SSND", {1, 2})}),
                    &printed, &file),
            0);
  EXPECT_EQ(printed, "8000 Hz 11025 Hz ");
  ASSERT_GT(convert(kwq::form({kwq::sound_chunk("SSND", {1, 2, 3, 4})}), &printed, &file), 0);
  EXPECT_EQ(printed, "");
  // 0x2B11 is 11025, the rate of the second "COMM" in the record before. The swapped sample bytes
  // below show that its 16-bit width is still in force too.
  EXPECT_EQ(Bytes(file.begin() + 24, file.begin() + 26), (Bytes{0x11, 0x2B}));
  EXPECT_EQ(Bytes(file.begin() + 44, file.end()), (Bytes{2, 1, 4, 3}));
}

// The three-byte chunk takes 11 bytes, so the next id starts at an odd place. A reader that
// skipped a pad byte would take "OMM" and a zero for the id. One such chunk stands before "COMM"
// and one after, to cover both positions.
TEST_F(ConvertRecord, UnknownChunksAreSkippedByTheirSizeWithoutPad) {
  Bytes file;
  const Bytes odd = kwq::chunk("NAME", {'a', 'b', 'c'});
  ASSERT_GT(convert(kwq::form({odd, kwq::comm_chunk(1, 0, 16, 22050), odd,
                               kwq::sound_chunk("SSND", {0x12, 0x34})}),
                    nullptr, &file),
            0);
  EXPECT_EQ(Bytes(file.begin() + 44, file.end()), (Bytes{0x34, 0x12}));
}

TEST_F(ConvertRecord, OnlyTheFirstSoundChunkCounts) {
  Bytes file;
  ASSERT_GT(convert(kwq::form({kwq::comm_chunk(1, 0, 16, 22050), kwq::sound_chunk("SSND", {1, 2}),
                               kwq::sound_chunk("SSND", {3, 4})}),
                    nullptr, &file),
            0);
  EXPECT_EQ(Bytes(file.begin() + 44, file.end()), (Bytes{2, 1}));
}

}  // namespace

namespace {

// Each chunk id names its codec, and the codec's units and frames plan the chunk: the archive's
// bytes the split reads and the WAV bytes they give, by one arithmetic for both kinds.
TEST(SoundCodec, ChosenByTheChunkIdAndPlansByItsUnits) {
  // Codecs are compared by address: each kind has one shared object, and a null pointer marks an
  // id that carries no sound. Case matters in the id.
  EXPECT_EQ(druvisk::codec_of_chunk({'S', 'S', 'N', 'D'}), &druvisk::PCM_CODEC);
  EXPECT_EQ(druvisk::codec_of_chunk({'A', 'P', 'C', 'M'}), &druvisk::ADPCM_CODEC);
  EXPECT_EQ(druvisk::codec_of_chunk({'C', 'O', 'M', 'M'}), nullptr);
  EXPECT_EQ(druvisk::codec_of_chunk({'s', 's', 'n', 'd'}), nullptr);
  EXPECT_EQ(&druvisk::sound_codec(druvisk::SoundKind::PCM), &druvisk::PCM_CODEC);
  EXPECT_EQ(&druvisk::sound_codec(druvisk::SoundKind::ADPCM), &druvisk::ADPCM_CODEC);

  const druvisk::SoundFormat stereo_24{2, 0, 24, 44100, {}};
  struct Case {
    const char* what;
    const druvisk::SoundCodec& codec;
    druvisk::SoundFormat format;
    std::int32_t size;        // the chunk's size field
    std::int64_t available;   // the archive's bytes after the chunk's header
    std::int64_t to_read;     // what the plan reads
    std::int32_t data_bytes;  // what the WAV file holds
    std::int64_t reads_more;  // from where a longer archive would give more, or -1
  };
  // A PCM unit here is a frame of 2 × 3 = 6 bytes, and the size field counts 8 bytes ahead of the
  // samples. Of 14 sample bytes, 12 make whole frames, and a longer archive would not help. With
  // 24 promised and 20 present, 18 are read, and the next frame is whole once 24 are there. An
  // ADPCM block turns 2324 archive bytes into 8064 WAV bytes; one byte past a block claims a
  // second whole block if the archive has it.
  const Case cases[] = {
      {"24-bit stereo, whole frames", druvisk::PCM_CODEC, stereo_24, 8 + 12, 100, 12, 12, -1},
      {"24-bit stereo, a part-frame left out", druvisk::PCM_CODEC, stereo_24, 8 + 14, 100, 12, 12,
       -1},
      {"24-bit stereo, cut short", druvisk::PCM_CODEC, stereo_24, 8 + 24, 20, 18, 18, 24},
      {"ADPCM, a last part-block read whole",
       druvisk::ADPCM_CODEC,
       {},
       8 + 2324 + 1,
       3 * 2324,
       2 * 2324,
       2 * 8064,
       -1},
      {"ADPCM, a block the archive cannot give whole",
       druvisk::ADPCM_CODEC,
       {},
       8 + 2 * 2324,
       2324 + 100,
       2324,
       8064,
       2 * 2324},
  };
  for (const Case& c : cases) {
    const druvisk::SoundPlan plan =
        druvisk::plan_sound_chunk(c.codec, {c.size, 0, 0}, c.format, c.available);
    EXPECT_EQ(plan.codec, &c.codec) << c.what;
    EXPECT_EQ(plan.to_read, c.to_read) << c.what;
    EXPECT_EQ(plan.data_bytes, c.data_bytes) << c.what;
    EXPECT_EQ(druvisk::reads_more_from(plan), c.reads_more) << c.what;
    // Going back from the WAV bytes must give exactly the archive bytes the plan reads, for
    // example 2 × 8064 to 2 × 2324.
    EXPECT_EQ(c.codec.archive_bytes(plan.data_bytes), plan.to_read) << c.what;
  }
  // A file's frames in the archive: samples as they are, blocks filled up with silence.
  EXPECT_EQ(druvisk::PCM_CODEC.bytes_for_frames(10, 6), 60);
  // At 2 bytes a frame a block holds 8064 / 2 = 4032 frames, so one frame more needs a second
  // block.
  EXPECT_EQ(druvisk::ADPCM_CODEC.bytes_for_frames(4033, 2), 2 * 2324);
  EXPECT_EQ(druvisk::ADPCM_CODEC.bytes_for_frames(4032, 2), 2324);
}

}  // namespace
