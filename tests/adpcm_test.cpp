/*
 * Checks the ADPCM decoder against samples worked out by hand, then the chunk path against
 * expected byte counts. Blocks are put together in BlockBuilder and decoded, and samples are
 * compared by position. The expected values follow one rule: a parameter byte holds the filter in
 * its high four bits and the shift in its low four, a nibble counts n x 2^(12 - shift), or 0 for
 * shifts 13 to 15, and the filter adds a prediction from the two values before. That history keeps
 * fractions and unclamped values; only the output is truncated and clamped. The chunk tests go
 * through write_sound_chunk, where declared size and held bytes together decide how many blocks
 * come out.
 */
#include "adpcm/adpcm.hpp"

#include <gtest/gtest.h>

#include "adpcm/probes.hpp"
#include "adpcm_encoder.hpp"
#include "helpers.hpp"
#include "record/record.hpp"

namespace {

using kwq::Bytes;

// The layout of a block as CD-ROM XA gives it, which the decoder, the encoder and these tests name
// once.
static_assert(druvisk::ADPCM_BLOCK_SIZE == 2324 && druvisk::ADPCM_GROUP_SIZE == 128);
static_assert(druvisk::ADPCM_PARAMETERS_AT == 4 && druvisk::ADPCM_SAMPLES_AT == 16);
// 18 groups x 8 units x 28 samples = 4032, at two bytes a sample 8064.
static_assert(druvisk::ADPCM_BLOCK_SAMPLES == 4032 && druvisk::ADPCM_BLOCK_PCM_BYTES == 8064);

// A block built unit by unit: parameter bytes and 4-bit values.
struct BlockBuilder {
  // All zero means filter 0 and nibble 0 everywhere, so units a test leaves alone give 0 whatever
  // the history holds.
  Bytes block = Bytes(druvisk::ADPCM_BLOCK_SIZE, 0);
  void parameter(int group, int unit, std::uint8_t p) {
    block[static_cast<std::size_t>(druvisk::ADPCM_GROUP_SIZE * group +
                                   druvisk::ADPCM_PARAMETERS_AT + unit)] = p;
  }
  // Writes the unit's samples from its first one on; nibbles past the end of ns stay as they were.
  // ns may hold at most 28 values: a 29th would land at offset 16 + 4 x 28 = 128, in the next
  // group.
  void values(int group, int unit, const std::vector<int>& ns) {
    int j = 0;
    for (int n : ns) {
      // Samples are interleaved: each row of 4 bytes holds one sample of all 8 units, two units to
      // a byte. Unit 5's sample 2 is in byte 16 + 8 + 2 = 26 of its group, in the high nibble.
      std::uint8_t& b = block[static_cast<std::size_t>(
          druvisk::ADPCM_GROUP_SIZE * group + druvisk::ADPCM_SAMPLES_AT + 4 * j + unit / 2)];
      // Keeps the low four bits, so 8 and -8 store the same nibble, which decodes as -8.
      const auto nibble = static_cast<std::uint8_t>(n & 0x0F);
      // The other half of the byte belongs to the neighbouring unit and must survive, so that
      // units can be filled in any order.
      b = unit % 2 == 0 ? static_cast<std::uint8_t>((b & 0xF0) | nibble)
                        : static_cast<std::uint8_t>((b & 0x0F) | nibble << 4);
      ++j;
    }
  }
  std::vector<std::int16_t> decode() const {
    std::vector<std::int16_t> s(druvisk::ADPCM_BLOCK_SAMPLES);
    druvisk::decode_adpcm_samples(druvisk::AdpcmBlock(block.data(), block.size()),
                                  druvisk::AdpcmSamples(s.data(), s.size()));
    return s;
  }
};

// One block's samples written to a stream, as the chunk handler writes them.
std::int32_t write_block(const Bytes& block, std::FILE* out) {
  Bytes pcm(druvisk::ADPCM_BLOCK_PCM_BYTES);
  druvisk::decode_adpcm_blocks(block, pcm);
  // With an item size of 1 fwrite returns bytes, so a short write shows up as a smaller count.
  return static_cast<std::int32_t>(std::fwrite(pcm.data(), 1, pcm.size(), out));
}

// n must not exceed s.size(), or the end iterator would lie past the vector.
std::vector<std::int16_t> first(const std::vector<std::int16_t>& s, std::size_t n) {
  return std::vector<std::int16_t>(s.begin(), s.begin() + static_cast<std::ptrdiff_t>(n));
}

TEST(AdpcmBlock, ZeroBlockIsSilence) {
  const Bytes zero(druvisk::ADPCM_BLOCK_SIZE, 0);
  testing_support::OutputStream out;
  EXPECT_EQ(write_block(zero, out.get()), 8064);
  EXPECT_EQ(out.contents(), Bytes(8064, 0));
}

TEST(AdpcmBlock, SamplesOfTheFirstUnit) {
  struct Case {
    const char* what;
    std::uint8_t parameter;
    std::vector<int> values;
    std::vector<std::int16_t> samples;
  };
  // A row's parameter 0x1C is filter 1 at scale 1: 1, then 1 + 0.9375 = 1.9375, then 1 + 0.9375 x
  // 1.9375 = 2.8164, which come out as 1, 1, 2.
  const Case cases[] = {
      {"0x00: n x 4096", 0x00, {7, 1, 8, 0}, {28672, 4096, -32768, 0}},
      {"0x0C: the values themselves", 0x0C, {-8, -1, 0, 7, 3}, {-8, -1, 0, 7, 3}},
      {"0x0D: silence", 0x0D, {7, -8, 1}, {0, 0, 0}},
      {"0x0E: silence", 0x0E, {7, -8, 1}, {0, 0, 0}},
      {"0x0F: silence", 0x0F, {7, -8, 1}, {0, 0, 0}},
      {"0x1C: 1, 1.9375, 2.8164, 3.6404", 0x1C, {1, 1, 1, 1}, {1, 1, 2, 3}},
      // 55552.0 is clamped in the output and kept in the history: 0.9375 x 55552 = 52080.
      {"0x10: clamp, history unclamped", 0x10, {7, 7, 0, -8}, {28672, 32767, 32767, 16057}},
      {"0x1C: -0.9375 truncates to 0", 0x1C, {-1, 0}, {-1, 0}},
      {"0x1C: -1.9375 truncates to -1", 0x1C, {-1, -1}, {-1, -1}},
      {"0x2C: filter 2", 0x2C, {4, 0, 0}, {4, 7, 9}},
      {"0x3C: filter 3", 0x3C, {4, 0, 0}, {4, 6, 5}},
      {"0x4C: no coefficients", 0x4C, {5, 1, 1}, {5, 1, 1}},
      {"0xFC: no coefficients", 0xFC, {5, -2, 1}, {5, -2, 1}},
  };
  for (const Case& c : cases) {
    BlockBuilder b;
    b.parameter(0, 0, c.parameter);
    b.values(0, 0, c.values);
    EXPECT_EQ(first(b.decode(), c.samples.size()), c.samples) << c.what;
  }
}

// The field (u + j) & 15 differs between neighbouring units and rows, so a swapped nibble or a
// wrong stride shows. At j = 1 the byte for units 2 and 3 is 0x43.
TEST(AdpcmBlock, NibbleLayout) {
  Bytes group(128, 0);
  for (int j = 0; j < 28; ++j) {
    for (int half = 0; half < 4; ++half) {
      // unit 2*half in the low nibble, unit 2*half+1 in the high nibble
      group[static_cast<std::size_t>(16 + 4 * j + half)] =
          static_cast<std::uint8_t>(((2 * half + 1 + j) & 15) << 4 | ((2 * half + j) & 15));
    }
  }
  const druvisk::AdpcmGroup g(group.data(), group.size());
  for (int u = 0; u < 8; ++u) {
    for (int j = 0; j < 28; ++j) {
      const int field = (u + j) & 15;
      // Nibbles are two's complement: field 13 must read as 13 - 16 = -3.
      EXPECT_EQ(druvisk::adpcm_nibble(g, u, j), field >= 8 ? field - 16 : field) << u << "," << j;
    }
  }
}

TEST(AdpcmBlock, UnitsInOrderGroupsInOrderParametersAtFourPlusUnit) {
  BlockBuilder b;
  for (int g = 0; g < 18; ++g) {
    for (int u = 0; u < 8; ++u) {
      // The high four bits are 0, so filter 0 predicts nothing and each sample depends on its own
      // nibble and scale alone.
      b.parameter(g, u, static_cast<std::uint8_t>(12 - (u + g) % 4));  // scale 1, 2, 4 or 8
      b.values(g, u, {u - 4, (g % 8) - 4});
    }
  }
  // Bytes 0-3 and 12-15 of a group are not read.
  for (int g = 0; g < 18; ++g) {
    // Read as a parameter, 0x0B would mean scale 2, and units whose scale is 1, 4 or 8 would come
    // out wrong.
    for (int i : {0, 1, 2, 3, 12, 13, 14, 15})
      b.block[static_cast<std::size_t>(128 * g + i)] = 0x0B;
  }
  const std::vector<std::int16_t> s = b.decode();
  for (int g = 0; g < 18; ++g) {
    for (int u = 0; u < 8; ++u) {
      const int scale = 1 << ((u + g) % 4);
      // A group gives 8 x 28 = 224 samples. Group 1, unit 2 starts at 224 + 56 = 280 with scale 8,
      // so its first two samples are -16 and -24.
      const std::size_t at = static_cast<std::size_t>(224 * g + 28 * u);
      EXPECT_EQ(s[at], (u - 4) * scale) << g << "," << u;
      EXPECT_EQ(s[at + 1], ((g % 8) - 4) * scale) << g << "," << u;
      EXPECT_EQ(s[at + 2], 0);
    }
  }
}

TEST(AdpcmBlock, HistoryRunsAcrossUnitsAndGroupsAndStartsAtRestInEachBlock) {
  // The last two values differ so that a filter using both would show them swapped.
  const std::vector<int> ending_7_6 = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                       0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7, 6};
  BlockBuilder b;
  // Must come before the parameters set below, which replace it for units 1 and 7. The units
  // between have filter 0, so unit 1's decaying prediction ends there.
  for (int u = 0; u < 8; ++u) b.parameter(0, u, 0x0C);
  b.values(0, 0, ending_7_6);
  b.parameter(0, 1, 0x1C);  // predicts from unit 0's last sample: 0.9375 x 6
  b.parameter(0, 7, 0x08);
  b.values(0, 7, ending_7_6);  // 112, 96 at the end of group 0
  b.parameter(1, 0, 0x2C);     // 1.796875 x 96 - 0.8125 x 112 = 81.5
  const std::vector<std::int16_t> s = b.decode();
  EXPECT_EQ(s[27], 6);
  EXPECT_EQ(s[28], 5);
  EXPECT_EQ(s[223], 96);
  EXPECT_EQ(s[224], 81);

  // Unit 0 of a block ignores everything decoded before it: two equal blocks give equal samples.
  std::mt19937 rng(7);
  Bytes noise = kwq::random_adpcm_block(rng);
  // With filter 0 in the first unit, history left over from the block before would be overwritten
  // unseen, and the comparison below would prove nothing.
  noise[4] = 0x28;  // the block's first unit predicts, from the history it starts with
  Bytes chunk = noise;
  kwq::append(chunk, noise);
  // The declared size counts 8 bytes besides the data, hence 8 + 2 x 2324 for two blocks.
  const testing_support::ChunkWritten w =
      testing_support::write_sound_chunk(druvisk::SoundKind::ADPCM, 8 + 2 * 2324, {}, chunk);
  ASSERT_EQ(w.written, 16128);
  const Bytes& pcm = w.bytes;
  EXPECT_EQ(Bytes(pcm.begin(), pcm.begin() + 8064), Bytes(pcm.begin() + 8064, pcm.end()));
}

TEST(AdpcmChunk, BlocksReadForTheDeclaredSize) {
  std::mt19937 rng(3);
  const Bytes block = kwq::random_adpcm_block(rng);
  Bytes block_and_more = block;
  kwq::append(block_and_more, Bytes(1 + 2323, 0x11));  // a byte of the chunk, 2323 after it
  Bytes one_and_a_bit = block;
  one_and_a_bit.push_back(0x22);
  struct Case {
    const char* what;
    std::int32_t size;
    Bytes held;
    std::int32_t written;
  };
  // Blocks wanted are (size - 8) / 2324 rounded up, and only those held in full are decoded. Size
  // 2333 leaves 2325 bytes, so two blocks: 4648 held bytes give both, 2325 give just the first.
  const Case cases[] = {
      {"size 8: nothing", 8, block, 0},
      {"below 8: nothing", 0, block, 0},
      {"one block", 2332, block_and_more, 8064},
      {"a partial block runs on after the chunk", 2333, block_and_more, 16128},
      {"a partial block the archive cannot fill is dropped", 2333, one_and_a_bit, 8064},
      {"a block cut short is dropped", 2332, Bytes(block.begin(), block.end() - 1), 0},
      {"the largest size: the blocks the archive holds", INT32_MAX, block, 8064},
      {"the most negative size: nothing", INT32_MIN, block, 0},
  };
  for (const Case& c : cases) {
    const testing_support::ChunkWritten w =
        testing_support::write_sound_chunk(druvisk::SoundKind::ADPCM, c.size, {}, c.held);
    EXPECT_EQ(w.written, c.written) << c.what;
    EXPECT_EQ(w.bytes.size(), static_cast<std::size_t>(c.written)) << c.what;
    // The size planned ahead must match what is written, also where the held bytes run out before
    // the declared size does.
    EXPECT_EQ(w.plan.data_bytes, c.written) << c.what << ": the plan and the decoder disagree";
  }
}

TEST(AdpcmChunk, SamplesAreLittleEndian) {
  BlockBuilder b;
  b.parameter(0, 0, 0x08);  // scale 16
  b.values(0, 0, {-8, 7});
  testing_support::OutputStream out;
  write_block(b.block, out.get());
  const Bytes pcm = out.contents();
  // -8 x 16 = -128 is 0xFF80 and 7 x 16 = 112 is 0x0070, each with its low byte first.
  EXPECT_EQ(testing_support::hex(Bytes(pcm.begin(), pcm.begin() + 4)), "80 FF 70 00");
}

}  // namespace
