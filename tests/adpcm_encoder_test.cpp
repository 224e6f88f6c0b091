// The ADPCM encoder: what it says the decoder makes of its blocks is what every way of decoding
// makes of them; blocks made by it and by other encoders come back from their samples alone; the
// bytes the decoder does not read are as in CD-ROM XA sound groups.
#include "adpcm/adpcm_encoder.hpp"

#include <gtest/gtest.h>

#include <array>
#include <random>
#include <string>
#include <vector>

#include "adpcm/arithmetic.hpp"
#include "adpcm/probes.hpp"
#include "adpcm_encoder.hpp"

namespace {

using druvisk::ADPCM_BLOCK_SAMPLES;
using druvisk::ADPCM_BLOCK_SIZE;
using Samples = std::array<std::int16_t, ADPCM_BLOCK_SAMPLES>;
using Block = std::array<std::uint8_t, ADPCM_BLOCK_SIZE>;

Samples decoded(const Block& block, druvisk::AdpcmPath path = druvisk::AdpcmPath::emulated,
                const druvisk::AdpcmKernel& kernel = druvisk::adpcm_tool_kernel()) {
  Samples s;
  druvisk::decode_adpcm_samples_with(path, kernel, block, s);
  return s;
}

Block block_at(const kwq::Bytes& blocks, std::size_t b) {
  Block block;
  std::copy_n(blocks.begin() + static_cast<std::ptrdiff_t>(b * ADPCM_BLOCK_SIZE), ADPCM_BLOCK_SIZE,
              block.begin());
  return block;
}

Samples samples_at(const std::vector<std::int16_t>& sound, std::size_t b) {
  Samples s;
  std::copy_n(sound.begin() + static_cast<std::ptrdiff_t>(b * ADPCM_BLOCK_SAMPLES),
              ADPCM_BLOCK_SAMPLES, s.begin());
  return s;
}

// Group bytes 0-3 and 12-15 repeat the parameter bytes of units 0-3 and 4-7; the last 20 bytes
// are zero.
void expect_unread_bytes_in_place(const Block& block, const std::string& what) {
  for (int g = 0; g < druvisk::ADPCM_GROUPS; ++g) {
    const std::uint8_t* group = block.data() + g * druvisk::ADPCM_GROUP_SIZE;
    for (int u = 0; u < 4; ++u) {
      EXPECT_EQ(group[u], group[4 + u]) << what << ", group " << g << ", unit " << u;
      EXPECT_EQ(group[12 + u], group[8 + u]) << what << ", group " << g << ", unit " << 4 + u;
    }
  }
  for (int i = druvisk::ADPCM_UNREAD_AT; i < ADPCM_BLOCK_SIZE; ++i) {
    EXPECT_EQ(block[static_cast<std::size_t>(i)], 0) << what << ", byte " << i;
  }
}

// Every way this build and processor decode, with its name.
struct Way {
  std::string name;
  druvisk::AdpcmPath path;
  const druvisk::AdpcmKernel* kernel;
};

std::vector<Way> every_way() {
  std::vector<Way> ways;
  for (const druvisk::AdpcmKernel* kernel : druvisk::adpcm_kernels_here()) {
    ways.push_back({kernel->name, druvisk::AdpcmPath::emulated, kernel});
  }
#if DRUVISK_HAVE_X87
  ways.push_back({"x87", druvisk::AdpcmPath::x87, &druvisk::adpcm_tool_kernel()});
#endif
  ways.push_back({"integers", druvisk::AdpcmPath::integer, &druvisk::adpcm_tool_kernel()});
  return ways;
}

// The encoder's own account of its blocks, at each quality, for every kind of sound, is what every
// way of decoding makes of them; and a block is the same whatever it is asked to keep.
TEST(AdpcmEncoder, DecodingWhatItWroteGivesWhatItSaid) {
  const std::vector<Way> ways = every_way();
  for (const kwq::SoundKind kind : kwq::SOUND_KINDS) {
    const std::vector<std::int16_t> sound = kwq::sound_of_kind(kind, 2 * ADPCM_BLOCK_SAMPLES, 3);
    for (int quality = druvisk::FASTEST_ADPCM_QUALITY; quality <= druvisk::BEST_ADPCM_QUALITY;
         ++quality) {
      const std::string what =
          std::string(kwq::sound_kind_name(kind)) + ", quality " + std::to_string(quality);
      const Samples x = samples_at(sound, 1);  // a block's worth from inside the sound
      Block block, again;
      Samples said;
      druvisk::encode_adpcm_block(x, block, said, quality);
      for (const Way& way : ways) {
        EXPECT_TRUE(decoded(block, way.path, *way.kernel) == said) << what << ", " << way.name;
      }
      expect_unread_bytes_in_place(block, what);
      again.fill(0xAA);
      druvisk::encode_adpcm_block(x, again, quality);
      EXPECT_TRUE(again == block) << what;
    }
  }
}

// Blocks of another encoder: each unit a random filter (among them the ones that predict
// nothing), a shift around what the sound asks or now and then one of 13 to 15 (silence, the
// nibbles random), each nibble the nearest to what its sample asks.
kwq::Bytes random_choice_blocks(const std::vector<std::int16_t>& sound, std::uint32_t seed) {
  std::mt19937 rng(seed);
  kwq::Bytes out(sound.size() / ADPCM_BLOCK_SAMPLES * ADPCM_BLOCK_SIZE, 0);
  for (std::size_t b = 0; b < sound.size() / ADPCM_BLOCK_SAMPLES; ++b) {
    const druvisk::AdpcmBlockOut block(out.data() + b * ADPCM_BLOCK_SIZE, ADPCM_BLOCK_SIZE);
    double s1 = 0, s2 = 0;
    for (int unit = 0; unit < druvisk::ADPCM_BLOCK_UNITS; ++unit) {
      const std::int16_t* x = sound.data() + b * ADPCM_BLOCK_SAMPLES +
                              static_cast<std::size_t>(unit * druvisk::ADPCM_UNIT_SAMPLES);
      const int filter = static_cast<int>(rng() % 6) == 5 ? 4 + static_cast<int>(rng() % 12)
                                                          : static_cast<int>(rng() % 4);
      const druvisk::AdpcmFilter& k = druvisk::ADPCM_FILTERS[filter];
      int shift = 6 + static_cast<int>(rng() % 7);
      if (rng() % 10 == 0) shift = 13 + static_cast<int>(rng() % 3);
      const std::int32_t scale = druvisk::adpcm_scale(shift);
      std::array<std::int8_t, druvisk::ADPCM_UNIT_SAMPLES> nibbles;
      for (int j = 0; j < druvisk::ADPCM_UNIT_SAMPLES; ++j) {
        int n = static_cast<int>(rng() % 16) - 8;
        if (scale != 0) {
          const double guess = k.k0 * s1 + k.k1 * s2;
          n = static_cast<int>(std::clamp(std::lround((x[j] - guess) / scale), -8L, 7L));
        }
        const double d = druvisk::predict(k, s1, s2, n * scale);
        s2 = s1;
        s1 = d;
        nibbles[static_cast<std::size_t>(j)] = static_cast<std::int8_t>(n);
      }
      druvisk::store_adpcm_unit(block, unit, filter, shift, nibbles);
    }
  }
  return out;
}

// From a block's samples alone the recovery finds bytes that decode to the very samples, for
// blocks of this encoder, of the plain rounding encoder and of one with random choices, over every
// kind of sound; each recovered block has its unread bytes in place. Of this encoder's blocks it
// finds the very bytes, nearly always: where several nibbles give a sample (a clamped sample, 0 at
// a scale of 1), the encoder may have taken one for what it gave later, which the samples alone do
// not tell.
TEST(AdpcmRecovery, FindsBytesThatDecodeToTheSamples) {
  constexpr std::size_t BLOCKS = 3;
  const struct {
    const char* encoder;
    kwq::Bytes (*encode)(const std::vector<std::int16_t>&);
    bool own;
  } encoders[] = {
      {"this encoder", [](const std::vector<std::int16_t>& s) { return kwq::encode_adpcm(s); },
       true},
      {"fastest", [](const std::vector<std::int16_t>& s) { return kwq::encode_adpcm(s, 0); }, true},
      {"rounding",
       [](const std::vector<std::int16_t>& s) { return kwq::encode_adpcm_by_rounding(s); }, false},
      {"random choices",
       [](const std::vector<std::int16_t>& s) { return random_choice_blocks(s, 4); }, false},
  };
  int own = 0, same = 0;
  for (const kwq::SoundKind kind : kwq::SOUND_KINDS) {
    const std::vector<std::int16_t> sound =
        kwq::sound_of_kind(kind, static_cast<int>(BLOCKS * ADPCM_BLOCK_SAMPLES), 11);
    for (const auto& e : encoders) {
      const kwq::Bytes blocks = e.encode(sound);
      for (std::size_t b = 0; b < BLOCKS; ++b) {
        const std::string what = std::string(kwq::sound_kind_name(kind)) + " by " + e.encoder +
                                 ", block " + std::to_string(b);
        const Block original = block_at(blocks, b);
        const Samples samples = decoded(original);
        Block found;
        found.fill(0xAA);
        ASSERT_TRUE(druvisk::recover_adpcm_block(samples, found)) << what;
        EXPECT_TRUE(decoded(found) == samples) << what;
        expect_unread_bytes_in_place(found, what);
        own += e.own;
        same += e.own && found == original;
      }
    }
  }
  EXPECT_GE(same, own * 9 / 10) << same << " of " << own << " blocks the very bytes";
}

// Samples no decoder output can be: the first prediction of a block is a nibble times a power of
// two, so 9 cannot open it; after silence the history is exactly zero (each prediction a nibble
// times a power of two, truncated to 0), so 9 cannot follow it either. make_adpcm_block then
// encodes, and recovers what it can.
TEST(AdpcmRecovery, SamplesNoBlockDecodesToAreRefused) {
  Samples first_nine{};
  first_nine[0] = 9;
  Samples late_nine{};
  late_nine[1000] = 9;
  Block block;
  EXPECT_FALSE(druvisk::recover_adpcm_block(first_nine, block));
  EXPECT_FALSE(druvisk::recover_adpcm_block(late_nine, block));
  EXPECT_EQ(druvisk::make_adpcm_block(late_nine, block), druvisk::AdpcmBlockMade::encoded);
  Block encoded;
  druvisk::encode_adpcm_block(late_nine, encoded);
  EXPECT_TRUE(block == encoded);
  // What the decoder made of a block of music comes back as it is.
  druvisk::encode_adpcm_block(
      samples_at(kwq::sound_of_kind(kwq::SoundKind::music, ADPCM_BLOCK_SAMPLES, 2), 0), encoded);
  EXPECT_EQ(druvisk::make_adpcm_block(decoded(encoded), block), druvisk::AdpcmBlockMade::recovered);
  EXPECT_TRUE(block == encoded);
}

}  // namespace
