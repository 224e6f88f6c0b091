#include "wav/wav_header.hpp"

#include <gtest/gtest.h>

#include "helpers.hpp"

namespace {

using testing_support::hex;

kwq::Bytes bytes(const druvisk::WavHeader& h) {
  return kwq::Bytes(h.begin(), h.end());
}

TEST(WavHeader, MonoSixteenBitAsTheRecordWriterGivesIt) {
  EXPECT_EQ(hex(bytes(druvisk::wav_header(22050, 0))),
            "52 49 46 46 24 00 00 00 57 41 56 45 66 6D 74 20 10 00 00 00 01 00 01 00 "
            "22 56 00 00 44 AC 00 00 02 00 10 00 64 61 74 61 00 00 00 00");
}

TEST(WavHeader, SizesRatesAndLayouts) {
  struct Case {
    std::int32_t rate, data_bytes;
    std::uint16_t channels, bits;
    std::uint32_t riff_size, byte_rate;
    std::uint16_t block_align;
  };
  const Case cases[] = {
      {0, 0, 1, 16, 36, 0, 2},                // no "COMM" seen in the run
      {37800, 8064, 1, 16, 8100, 75600, 2},   // one ADPCM block
      {44100, 1000, 2, 24, 1036, 264600, 6},  // stereo 24-bit
      {11025, 7, 1, 8, 44, 11025, 1},         // odd length: its pad byte counted
      {8000, 9, 1, 24, 46, 24000, 3},         // and for 24-bit samples
      {-44100, 4, 1, 16, 40, 0xFFFEA778, 2},  // a negative rate, as its low 32 bits
      {0x7FFFFFFF, 0x7FFFFFFF, 4, 32, 0x80000024, 0xFFFFFFF0, 16},  // 32-bit sums wrap
      {8000, -1, 1, 8, 36, 8000, 1},  // the largest count: its low 32 bits, and the pad
  };
  for (const Case& c : cases) {
    const druvisk::WavHeader h = druvisk::wav_header(c.rate, c.data_bytes, c.channels, c.bits);
    auto le32 = [&](int at) {
      return std::uint32_t{h[at]} | std::uint32_t{h[at + 1]} << 8 | std::uint32_t{h[at + 2]} << 16 |
             std::uint32_t{h[at + 3]} << 24;
    };
    auto le16 = [&](int at) { return static_cast<std::uint16_t>(h[at] | h[at + 1] << 8); };
    EXPECT_EQ(le32(4), c.riff_size);
    EXPECT_EQ(le16(22), c.channels);
    EXPECT_EQ(le32(24), static_cast<std::uint32_t>(c.rate));
    EXPECT_EQ(le32(28), c.byte_rate);
    EXPECT_EQ(le16(32), c.block_align);
    EXPECT_EQ(le16(34), c.bits);
    EXPECT_EQ(le32(40), static_cast<std::uint32_t>(c.data_bytes));
  }
}

TEST(WavHeader, WrittenAtTheStartKeepingTheSamplesAndTheStreamsErrorState) {
  testing_support::OutputStream out;
  std::fseek(out.get(), druvisk::WAV_HEADER_SIZE, SEEK_SET);
  std::fputs("abcd", out.get());
  druvisk::write_wav_header(out.get(), 22050, 4);
  const kwq::Bytes file = out.contents();
  ASSERT_EQ(file.size(), 48u);
  EXPECT_EQ(kwq::Bytes(file.begin(), file.begin() + 44), bytes(druvisk::wav_header(22050, 4)));
  EXPECT_EQ(std::string(file.begin() + 44, file.end()), "abcd");

  // A stream whose sample writes failed must still show it after the header is written.
  std::FILE* read_only = std::fopen("/dev/null", "rb");
  ASSERT_NE(read_only, nullptr);
  std::fputc('x', read_only);
  ASSERT_NE(std::ferror(read_only), 0);
  druvisk::write_wav_header(read_only, 22050, 0);
  EXPECT_NE(std::ferror(read_only), 0);
  std::fclose(read_only);
}

}  // namespace
