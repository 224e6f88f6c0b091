// The emulation of the prediction step in double arithmetic, on every kernel this processor runs,
// step by step against the exact paths (the integer arithmetic everywhere, the x87 unit where it
// exists), on realistic decoding, random steps and steps made to be hard; and whole blocks, among
// them blocks that leave the emulation's window and must be taken by the exact path.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "adpcm/probes.hpp"
#include "adpcm_encoder.hpp"
#include "adpcm_steps.hpp"
#include "helpers.hpp"

namespace {

using druvisk::AdpcmKernel;
using druvisk::AdpcmStep;

std::uint64_t bits(double d) {
  return std::bit_cast<std::uint64_t>(d);
}

double exact_step(const AdpcmStep& st) {
  return druvisk::predict_portable(druvisk::ADPCM_FILTERS[st.filter], st.s1, st.s2, st.scaled);
}

// What the emulation on each kernel makes of the steps: every step it vouches for must give the
// exact double (both exact paths agree on it: the x87 one is checked against the integers too);
// returns how many it did not vouch for.
std::size_t check_steps(const std::vector<AdpcmStep>& steps, const char* what) {
  std::vector<double> exact(steps.size());
  for (std::size_t i = 0; i < steps.size(); ++i) {
    exact[i] = exact_step(steps[i]);
#if DRUVISK_HAVE_X87
    const double x87 = druvisk::predict_x87(druvisk::ADPCM_FILTERS[steps[i].filter], steps[i].s1,
                                            steps[i].s2, steps[i].scaled);
    EXPECT_EQ(bits(x87), bits(exact[i])) << what << " step " << i;
#endif
  }
  std::size_t outside = 0;
  std::vector<double> d(steps.size());
  std::vector<std::uint8_t> vouched(steps.size());
  for (const AdpcmKernel* kernel : druvisk::adpcm_kernels_here()) {
    kernel->emulate_steps(steps.data(), steps.size(), d.data(), vouched.data());
    int shown = 0;
    std::size_t differences = 0, not_vouched = 0;
    for (std::size_t i = 0; i < steps.size(); ++i) {
      if (vouched[i] == 0) {
        ++not_vouched;
      } else if (bits(d[i]) != bits(exact[i])) {
        ++differences;
        if (++shown <= 5) {
          const AdpcmStep& st = steps[i];
          ADD_FAILURE() << what << " on " << kernel->name << std::hexfloat << ": filter "
                        << st.filter << " s1 " << st.s1 << " s2 " << st.s2 << " scaled "
                        << st.scaled << " gives " << d[i] << ", not " << exact[i];
        }
      }
    }
    EXPECT_EQ(differences, 0u) << what << " on " << kernel->name;
    outside = not_vouched;
  }
  return outside;
}

// The steps of decoding encoded sound: tones, noise, clipping, quiet decays, silence.
std::vector<AdpcmStep> realistic_steps() {
  std::vector<std::int16_t> signal;
  const auto add = [&](const std::vector<std::int16_t>& part) {
    signal.insert(signal.end(), part.begin(), part.end());
  };
  add(kwq::tone(130000, 1, 440.0, 37800, 12000, 300.0, 1));
  add(kwq::tone(130000, 1, 97.0, 18900, 40000, 0.0, 2));  // clipped at full scale
  std::vector<std::int16_t> decay = kwq::tone(130000, 1, 1250.0, 37800, 20000, 2.0, 3);
  for (std::size_t i = 0; i < decay.size(); ++i) {
    decay[i] = static_cast<std::int16_t>(decay[i] * std::exp(-static_cast<double>(i) / 20000.0));
  }
  add(decay);
  return kwq::decoding_steps(kwq::encode_adpcm(signal));
}

TEST(AdpcmEmulation, RealisticDecodingStepByStep) {
  const std::vector<AdpcmStep> steps = realistic_steps();
  ASSERT_GE(steps.size(), 360'000u);
  const std::size_t outside = check_steps(steps, "realistic");
  // Real sound stays inside the window: hardly a step is left to the exact path.
  EXPECT_LT(outside, steps.size() / 1000) << outside << " of " << steps.size();
}

TEST(AdpcmEmulation, RandomStepsStepByStep) {
  const std::vector<AdpcmStep> steps = kwq::random_steps(1'000'000, 20261220);
  const std::size_t outside = check_steps(steps, "random");
  // About a third of these lie outside the window on purpose; the rest are vouched for.
  EXPECT_GT(outside, steps.size() / 10);
  EXPECT_LT(outside, steps.size() / 2);
}

TEST(AdpcmEmulation, HardStepsStepByStep) {
  const std::vector<AdpcmStep> steps = kwq::hard_steps(600'000, 7);
  const std::size_t outside = check_steps(steps, "hard");
  EXPECT_LT(outside, steps.size() / 3);  // the window's edges and deep cancellations, on purpose
  // The steps are hard indeed: rounding the exact sum once, as a fused multiply-add does where one
  // sum is all there is, gets many of them wrong.
  std::size_t once_wrong = 0, single_sums = 0;
  for (const AdpcmStep& st : steps) {
    const druvisk::AdpcmFilter& f = druvisk::ADPCM_FILTERS[st.filter];
    if (st.s2 == 0.0) {
      ++single_sums;
      once_wrong += bits(std::fma(f.k0, st.s1, st.scaled)) != bits(exact_step(st));
    } else if (st.s1 == 0.0) {
      ++single_sums;
      once_wrong += bits(std::fma(f.k1, st.s2, st.scaled)) != bits(exact_step(st));
    }
  }
  EXPECT_GT(single_sums, steps.size() / 4);
  EXPECT_GT(once_wrong, single_sums / 20) << once_wrong << " of " << single_sums;
}

// Steps whose last sum lies just below the binade of its leading double, after a partial
// cancellation: rounded on that binade's grid they come out a last place high, at the power of
// two. The emulation alone gets each of them wrong, so the guard must turn every one away. Found
// among the edge steps of tools' generator, where about one in ten million is such a step.
TEST(AdpcmEmulation, GuardTurnsAwaySumsJustBelowTheirBinade) {
  const std::vector<AdpcmStep> steps = {
      {2, -0x1.1c0b802bc081p+1, 0x1.fa4215650a13bp-7, 2},
      {2, -0x1.ab7002f6ff358p+11, -0x1.055537953d89dp-1, 7168},
      {2, 0x1.ab8ad0383cb9p+8, 0x1.2e6d052cdac4fp-2, -512},
      {3, -0x1.4e5b41bf14da8p+0, 0x1.3d7a0258dac3bp-14, 3},
      {3, -0x1.6342f56ec309fp+9, 0x1.b5bcf842129e2p-7, 1024},
      {3, -0x1.a2e4ba2a6fc58p+3, -0x1.aa2b21b93161cp-5, 12},
      {3, -0x1.e0fb8b1401f4dp+12, -0x1.2ca07f278da79p+3, 12288},
      {3, -0x1.f40bd56d5de18p+12, 0x1.5733e461e34f2p+5, 8192},
      {3, 0x1.20e23da18bbf8p+15, -0x1.a487748c38a79p+9, -24576},
      {3, 0x1.4ee0cc729af88p+10, 0x1.d1f928b3e53c8p+1, -3072},
      {3, 0x1.7894813f94da6p+9, 0x1.7c459cc354b0ep+0, -1024},
      {3, 0x1.a19b2041f145cp+6, -0x1.423deb1d35f6bp-3, -128},
  };
  std::vector<double> d(steps.size());
  std::vector<std::uint8_t> vouched(steps.size());
  for (const AdpcmKernel* kernel : druvisk::adpcm_kernels_here()) {
    kernel->emulate_steps(steps.data(), steps.size(), d.data(), vouched.data());
    for (std::size_t i = 0; i < steps.size(); ++i) {
      const double exact = exact_step(steps[i]);
      EXPECT_EQ(std::fabs(d[i]), std::fabs(std::nextafter(exact, 2 * exact)))
          << kernel->name << " step " << i << ": not the case it was found as";
      EXPECT_EQ(vouched[i], 0) << kernel->name << " vouched for step " << i;
    }
  }
}

// Whole blocks through every way, sample for sample; returns how many blocks the guard sent to
// the exact path, the most over the kernels.
std::size_t check_blocks(const kwq::Bytes& blocks, const char* what) {
  std::vector<std::uint8_t> reference(blocks.size() / druvisk::ADPCM_BLOCK_SIZE *
                                      druvisk::ADPCM_BLOCK_PCM_BYTES);
  std::vector<std::uint8_t> pcm(reference.size());
  druvisk::decode_adpcm_blocks_with(druvisk::AdpcmPath::integer, druvisk::adpcm_tool_kernel(),
                                    blocks, reference);
#if DRUVISK_HAVE_X87
  druvisk::decode_adpcm_blocks_with(druvisk::AdpcmPath::x87, druvisk::adpcm_tool_kernel(), blocks,
                                    pcm);
  EXPECT_TRUE(pcm == reference) << what << ": x87";
#endif
  std::size_t most = 0;
  for (const AdpcmKernel* kernel : druvisk::adpcm_kernels_here()) {
    std::fill(pcm.begin(), pcm.end(), 0xAA);
    const std::size_t redone =
        druvisk::decode_adpcm_blocks_with(druvisk::AdpcmPath::emulated, *kernel, blocks, pcm);
    EXPECT_TRUE(pcm == reference) << what << " on " << kernel->name;
    most = std::max(most, redone);
  }
  return most;
}

TEST(AdpcmEmulation, BlocksDecodeAlikeOnEveryWay) {
  const kwq::Bytes random = kwq::random_adpcm_blocks(101, 1);
  check_blocks(random, "random blocks");  // 101: the last set of lanes is not full

  // A loud first sample, then silence through filter 2 and through filter 1: the history decays
  // towards zero without reaching it and goes below 2^-21, out of the window, so the exact path
  // must make these blocks' samples. (Above the window is out of reach: with values of at most
  // 2^15 the stable filters keep the history below 2^23.)
  kwq::Bytes outside;
  for (const std::uint8_t decaying : {std::uint8_t{0x2C}, std::uint8_t{0x1C}}) {
    kwq::Bytes block(druvisk::ADPCM_BLOCK_SIZE, 0);
    for (int g = 0; g < druvisk::ADPCM_GROUPS; ++g) {
      for (int u = 0; u < druvisk::ADPCM_UNITS; ++u) {
        block[static_cast<std::size_t>(g * druvisk::ADPCM_GROUP_SIZE +
                                       druvisk::ADPCM_PARAMETERS_AT + u)] = decaying;
      }
    }
    block[druvisk::ADPCM_PARAMETERS_AT] = decaying & 0xF0;  // shift 0: 7 × 4096 to start with
    block[druvisk::ADPCM_SAMPLES_AT] = 0x07;
    kwq::append(outside, block);
  }
  EXPECT_EQ(check_blocks(outside, "blocks leaving the window"), 2u);

  const std::vector<std::int16_t> sound =
      kwq::tone(40 * druvisk::ADPCM_BLOCK_SAMPLES, 1, 330.0, 37800, 15000, 500.0, 9);
  EXPECT_EQ(check_blocks(kwq::encode_adpcm(sound), "encoded sound"), 0u);
}

// The samples of many random blocks, as the x87 arithmetic gives them, by their FNV-1a digest:
// every platform, every way and every kernel must give the very same.
TEST(AdpcmEmulation, RandomBlocksGiveTheReferenceSamplesOnEveryWay) {
  struct Way {
    druvisk::AdpcmPath path;
    const AdpcmKernel* kernel;
  };
  std::vector<Way> ways = {{druvisk::AdpcmPath::integer, &druvisk::adpcm_tool_kernel()}};
#if DRUVISK_HAVE_X87
  ways.push_back({druvisk::AdpcmPath::x87, &druvisk::adpcm_tool_kernel()});
#endif
  for (const AdpcmKernel* kernel : druvisk::adpcm_kernels_here()) {
    ways.push_back({druvisk::AdpcmPath::emulated, kernel});
  }
  const kwq::Bytes blocks = kwq::random_adpcm_blocks(400, 11);
  for (const Way& way : ways) {
    std::vector<std::uint8_t> pcm(400 * druvisk::ADPCM_BLOCK_PCM_BYTES);
    druvisk::decode_adpcm_blocks_with(way.path, *way.kernel, blocks, pcm);
    std::uint64_t digest = 0xcbf29ce484222325;
    for (std::uint8_t byte : pcm) {
      digest ^= byte;
      digest *= 0x100000001b3;
    }
    EXPECT_EQ(digest, 0x39881c8cb69ba0d0u)  // as the x87 arithmetic gives it
        << static_cast<int>(way.path) << " " << way.kernel->name;
  }
}

// DRUVISK_KERNEL's choice: each kernel here by its name, the widest for none, and a name of no
// kernel refused with the list of those here, leaving the widest.
TEST(AdpcmKernels, TheToolDecodesOnTheKernelChosen) {
  const std::span<const AdpcmKernel* const> here = druvisk::adpcm_kernels_here();
  ASSERT_FALSE(here.empty());
  EXPECT_STREQ(here.back()->name, "scalar");  // runs everywhere
  for (const AdpcmKernel* kernel : here) {
    EXPECT_TRUE(druvisk::choose_adpcm_kernel(kernel->name).valid) << kernel->name;
    EXPECT_EQ(&druvisk::adpcm_tool_kernel(), kernel) << kernel->name;
  }
  std::string names;
  for (const AdpcmKernel* kernel : here) {
    if (!names.empty()) names += ' ';
    names += kernel->name;
  }
  for (const char* none : {"", "avx3", "Scalar"}) {
    const druvisk::AdpcmKernelChoice choice = druvisk::choose_adpcm_kernel(none);
    EXPECT_EQ(choice.valid, *none == '\0') << none;
    EXPECT_EQ(&druvisk::adpcm_tool_kernel(), here.front()) << none;
    if (!choice.valid) {
      EXPECT_EQ(choice.runs_here, names) << none;
    }
  }
  EXPECT_TRUE(druvisk::choose_adpcm_kernel(nullptr).valid);
  EXPECT_EQ(&druvisk::adpcm_tool_kernel(), here.front());
}

}  // namespace
