/*
 * Checks the conversion of PCM sample data from the archive's byte order to that of a WAV file.
 * One helper writes a sound chunk, checks that the planned, reported and real byte counts agree,
 * and returns the bytes for the tests to compare. Small tables pin the exact bytes and the layout
 * chosen from channels and sample size, and a last test compares large copies with a simple loop.
 */
#include <gtest/gtest.h>

#include "helpers.hpp"
#include "record/record.hpp"

namespace {

using kwq::Bytes;
using testing_support::InputStream;
using testing_support::OutputStream;

// Copies the data of an "SSND" chunk of the given size, the archive holding `held` after the
// header, through a buffer of a few samples so that copies take many fills.
Bytes copy(std::uint16_t channels, std::uint16_t sample_size, std::int32_t size,
           const Bytes& held) {
  const druvisk::SoundFormat format{channels, 0, sample_size, 22050, {}};
  const testing_support::ChunkWritten w =
      testing_support::write_sound_chunk(druvisk::SoundKind::PCM, size, format, held);
  // The reported count must be the bytes that really came out, including when the archive ends
  // before the chunk's size is used up.
  EXPECT_EQ(static_cast<std::size_t>(w.written), w.bytes.size());
  EXPECT_EQ(w.plan.data_bytes, w.written) << "the plan and the copy disagree";
  return w.bytes;
}

TEST(PcmCopy, SamplesInWavOrderByWidth) {
  // Six different bytes, so a swapped, lost or repeated one shows. Cases that ask for fewer than
  // six also prove that the copy stops at the chunk's end, not the archive's.
  const Bytes six = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06};
  struct Case {
    const char* what;
    std::uint16_t channels, sample_size;
    // Signed, and 8 more than the data bytes asked for: 14 asks for 6, while 8 or less asks for
    // none.
    std::int32_t size;
    Bytes held, expected;
  };
  // The count asked for is rounded up to a whole sample, cut to what the archive holds, then
  // rounded down to a whole frame. For 24-bit stereo, size 17 asks for 9 bytes, three samples, of
  // which one 6-byte frame is kept. For 16-bit stereo, size 15 asks for 7, which becomes 8 and
  // fills two frames.
  const Case cases[] = {
      {"16-bit pairs swapped", 1, 16, 14, six, {0x02, 0x01, 0x04, 0x03, 0x06, 0x05}},
      {"12-bit is 16-bit wide", 2, 12, 12, six, {0x02, 0x01, 0x04, 0x03}},
      {"8-bit turned unsigned", 1, 8, 11, {0x00, 0x7F, 0x80}, {0x80, 0xFF, 0x00}},
      {"24-bit reversed", 1, 24, 14, six, {0x03, 0x02, 0x01, 0x06, 0x05, 0x04}},
      {"32-bit reversed", 1, 32, 12, six, {0x04, 0x03, 0x02, 0x01}},
      {"odd 16-bit count takes its last pair whole",
       1,
       16,
       13,
       six,
       {0x02, 0x01, 0x04, 0x03, 0x06, 0x05}},
      {"a part-sample at the end of the archive is left", 1, 16, 15, {1, 2, 3}, {2, 1}},
      {"24-bit count of 4 takes two samples", 1, 24, 12, six, {0x03, 0x02, 0x01, 0x06, 0x05, 0x04}},
      {"the copy stops at the end of the archive", 1, 8, 1000, {0x10}, {0x90}},
      {"size 8 copies nothing", 1, 16, 8, six, {}},
      {"a size below 8 copies nothing", 1, 16, -100, six, {}},
      {"the most negative size copies nothing", 1, 16, INT32_MIN, six, {}},
      {"the largest size copies what the archive holds",
       1,
       16,
       INT32_MAX,
       six,
       {0x02, 0x01, 0x04, 0x03, 0x06, 0x05}},
      // Nothing a header can say: 16-bit mono, bytes as they stand (pairs swapped for 16 bits).
      {"sample size 0", 1, 0, 12, six, {0x01, 0x02, 0x03, 0x04}},
      {"sample size 40, in whole 16-bit frames", 1, 40, 11, six, {0x01, 0x02}},
      {"no channels, 16-bit", 0, 16, 12, six, {0x02, 0x01, 0x04, 0x03}},
      {"no channels, 8-bit, in whole 16-bit frames", 0, 8, 11, six, {0x01, 0x02}},
      // A WAV file holds whole frames: a part-frame at the chunk's end is left out.
      {"16-bit stereo, a frame and a half", 2, 16, 14, six, {0x02, 0x01, 0x04, 0x03}},
      {"16-bit stereo, a frame and a part-sample", 2, 16, 13, six, {0x02, 0x01, 0x04, 0x03}},
      {"16-bit stereo, the part-sample completes the frame", 2, 16, 15, Bytes(8, 1), Bytes(8, 1)},
      {"24-bit stereo, a frame and a sample", 2, 24, 17, Bytes(12, 7), Bytes(6, 7)},
      {"8-bit in three channels",
       3,
       8,
       16,
       {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07},
       {0x80, 0x81, 0x82, 0x83, 0x84, 0x85}},
      {"a part-frame at the end of the archive", 2, 16, 1000, {1, 2, 3, 4, 5, 6}, {2, 1, 4, 3}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(copy(c.channels, c.sample_size, c.size, c.held), c.expected) << c.what;
  }
}

TEST(PcmCopy, LayoutsForTheHeader) {
  struct Case {
    std::uint16_t channels, sample_size;
    druvisk::PcmLayout layout;
  };
  // Sample sizes round up to whole bytes, so 9 bits take 2 and 20 bits take 3. Channels times
  // width must fit in 16 bits: 21845 * 3 = 65535 does, 21846 * 3 = 65538 falls back to 16-bit
  // mono. The fallback reverses pairs only for 16-bit input; otherwise its width is 1 and bytes
  // pass unchanged.
  const Case cases[] = {
      {1, 16, {1, 16, 2, false, true}},         {2, 16, {2, 16, 2, false, true}},
      {1, 1, {1, 8, 1, true, false}},           {6, 8, {6, 8, 1, true, false}},
      {2, 9, {2, 16, 2, false, true}},          {2, 20, {2, 24, 3, false, true}},
      {1, 25, {1, 32, 4, false, true}},         {16383, 32, {16383, 32, 4, false, true}},
      {16384, 32, {1, 16, 1, false, false}},  // block alignment past 16 bits
      {21845, 24, {21845, 24, 3, false, true}}, {21846, 24, {1, 16, 1, false, false}},
      {65535, 16, {1, 16, 2, false, true}},     {0, 24, {1, 16, 1, false, false}},
      {1, 0, {1, 16, 1, false, false}},         {1, 33, {1, 16, 1, false, false}},
  };
  for (const Case& c : cases) {
    const druvisk::PcmLayout got = druvisk::pcm_layout({c.channels, 0, c.sample_size, 0, {}});
    EXPECT_EQ(got.channels, c.layout.channels) << c.channels << "x" << c.sample_size;
    EXPECT_EQ(got.bits_per_sample, c.layout.bits_per_sample) << c.channels << "x" << c.sample_size;
    EXPECT_EQ(got.width, c.layout.width) << c.channels << "x" << c.sample_size;
    EXPECT_EQ(got.flip_sign, c.layout.flip_sign) << c.channels << "x" << c.sample_size;
    EXPECT_EQ(got.reverse_bytes, c.layout.reverse_bytes) << c.channels << "x" << c.sample_size;
  }
}

// The copy through the buffer against the pair-at-a-time loop, across many buffer fills.
TEST(PcmCopy, LargeCopyAgreesWithPairAtATime) {
  Bytes data(300001);
  // Without i / 256 the pattern would repeat every 256 bytes, and data taken from a neighbouring
  // block could go unnoticed.
  for (std::size_t i = 0; i < data.size(); ++i)
    data[i] = static_cast<std::uint8_t>(i * 7 + i / 256);
  for (std::int32_t size : {8 + 300001, 8 + 200000, 8 + 65532, 8 + 65533, 8 + 131071}) {
    Bytes expected;
    const std::int32_t remaining = size - 8;
    // Testing only the pair's first byte against the count lets an odd count take its last pair
    // whole: 65533 gives 65534 bytes. The second condition drops a lone last byte, so 300001 gives
    // 300000.
    for (std::size_t i = 0; static_cast<std::int32_t>(i) < remaining && i + 1 < data.size();
         i += 2) {
      expected.push_back(data[i + 1]);
      expected.push_back(data[i]);
    }
    EXPECT_EQ(copy(1, 16, size, data), expected) << size;
  }
}

}  // namespace
