// The two arithmetics of the decoder must give the same doubles, so that the samples are the same
// bytes on every platform.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <random>

#include "adpcm/probes.hpp"
#include "adpcm_encoder.hpp"
#include "helpers.hpp"

namespace {

// Cases where rounding the exact sum straight to a double would be wrong: the 64-bit rounding
// comes first. Worked out with exact rational arithmetic.
struct Vector {
  int filter;
  double s1, s2;
  std::int32_t scaled;
  double expected;
};

TEST(AdpcmArithmetic, DoubleRoundingVectors) {
  const Vector vectors[] = {
#include "double_rounding_vectors.inc"
  };
  for (const Vector& v : vectors) {
    const double got = druvisk::predict_portable(
        druvisk::ADPCM_FILTERS[static_cast<std::size_t>(v.filter)], v.s1, v.s2, v.scaled);
    EXPECT_EQ(std::bit_cast<std::uint64_t>(got), std::bit_cast<std::uint64_t>(v.expected))
        << std::hexfloat << v.filter << " " << v.s1 << " " << v.s2 << " " << v.scaled << " -> "
        << got << " not " << v.expected;
  }
}

#if DRUVISK_HAVE_X87

double random_history(std::mt19937_64& rng) {
  // Values over the whole range a history takes, and their bits all over the significand.
  std::uniform_int_distribution<int> exponent(-60, 20);
  const double mantissa = std::ldexp(static_cast<double>(rng() >> 11), -53);
  const double v = std::ldexp(mantissa, exponent(rng));
  return (rng() & 1) != 0 ? -v : v;
}

TEST(AdpcmArithmetic, PortableStepEqualsX87Step) {
  std::mt19937_64 rng(20261220);
  std::uniform_int_distribution<int> nibble(-8, 7), shift(0, 15), filter_index(0, 15);
  long differences = 0;
  for (int i = 0; i < 3'000'000; ++i) {
    const int f = filter_index(rng);
    const double s1 = random_history(rng);
    const double s2 = (i % 7 == 0) ? s1 : random_history(rng);
    const int sh = shift(rng);
    const std::int32_t scaled = nibble(rng) * (sh <= 12 ? 1 << (12 - sh) : 0);
    const druvisk::AdpcmFilter& filter = druvisk::ADPCM_FILTERS[static_cast<std::size_t>(f)];
    const double x87 = druvisk::predict_x87(filter, s1, s2, scaled);
    const double portable = druvisk::predict_portable(filter, s1, s2, scaled);
    if (std::bit_cast<std::uint64_t>(x87) != std::bit_cast<std::uint64_t>(portable) &&
        ++differences <= 5) {
      ADD_FAILURE() << std::hexfloat << "filter " << f << " s1 " << s1 << " s2 " << s2 << " scaled "
                    << scaled << ": x87 " << x87 << ", portable " << portable;
    }
  }
  EXPECT_EQ(differences, 0);
}

// Whole blocks through both decoders, sample for sample.
long block_differences(const kwq::Bytes& blocks) {
  long differences = 0;
  std::array<std::int16_t, druvisk::ADPCM_BLOCK_SAMPLES> a{}, b{};
  for (std::size_t at = 0; at + druvisk::ADPCM_BLOCK_SIZE <= blocks.size();
       at += druvisk::ADPCM_BLOCK_SIZE) {
    const druvisk::AdpcmBlock block(blocks.data() + at, druvisk::ADPCM_BLOCK_SIZE);
    const druvisk::AdpcmKernel& kernel = druvisk::adpcm_tool_kernel();  // not used by these paths
    druvisk::decode_adpcm_samples_with(druvisk::AdpcmPath::x87, kernel, block, a);
    druvisk::decode_adpcm_samples_with(druvisk::AdpcmPath::integer, kernel, block, b);
    for (std::size_t i = 0; i < a.size(); ++i) differences += a[i] != b[i];
  }
  return differences;
}

TEST(AdpcmArithmetic, RandomBlocksDecodeAlike) {
  const kwq::Bytes blocks = kwq::random_adpcm_blocks(800, 1);  // 3.2M samples
  EXPECT_EQ(block_differences(blocks), 0);
}

TEST(AdpcmArithmetic, EncodedSignalsDecodeAlike) {
  std::vector<std::int16_t> signal;
  auto add = [&](const std::vector<std::int16_t>& part) {
    signal.insert(signal.end(), part.begin(), part.end());
  };
  add(kwq::tone(60000, 1, 440.0, 37800, 12000, 300.0, 1));  // a tone with noise
  add(kwq::tone(60000, 1, 97.0, 18900, 40000, 0.0, 2));     // clipped at full scale
  std::vector<std::int16_t> decay = kwq::tone(80000, 1, 1250.0, 37800, 20000, 2.0, 3);
  for (std::size_t i = 0; i < decay.size(); ++i) {
    decay[i] = static_cast<std::int16_t>(decay[i] * std::exp(-static_cast<double>(i) / 9000.0));
  }
  add(decay);  // a quiet decay into silence
  EXPECT_EQ(block_differences(kwq::encode_adpcm(signal)), 0);
}

#endif

}  // namespace

namespace {

// The samples of many random blocks, as the x87 arithmetic gives them, by their FNV-1a digest:
// every platform and arithmetic must give the very same.
TEST(AdpcmArithmetic, RandomBlocksGiveTheReferenceSamples) {
  std::mt19937 rng(11);
  std::uint64_t digest = 0xcbf29ce484222325;
  std::array<std::int16_t, druvisk::ADPCM_BLOCK_SAMPLES> samples{};
  for (int i = 0; i < 400; ++i) {
    const kwq::Bytes block = kwq::random_adpcm_block(rng);
    druvisk::decode_adpcm_samples(druvisk::AdpcmBlock(block.data(), block.size()), samples);
    for (std::int16_t s : samples) {
      for (int byte = 0; byte < 2; ++byte) {
        digest ^= static_cast<std::uint8_t>(static_cast<std::uint16_t>(s) >> (8 * byte));
        digest *= 0x100000001b3;
      }
    }
  }
  EXPECT_EQ(digest, 0x39881c8cb69ba0d0u);  // as the x87 arithmetic gives it
}

}  // namespace
