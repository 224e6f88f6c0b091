// The long exactness check of the ADPCM emulation: every kernel this processor runs against the
// exact path (the x87 unit where it exists, the integers elsewhere; the two are compared with
// each other on one step in 64), on as many steps as asked.
//
//   adpcm-exactness-check STEPS [SEED]
//
// The steps come in rounds: the decoding of realistic sound (encoded once, then varied a little
// each round so that every round's history is new), random steps, steps made to be hard and
// steps whose last sum ends next to a binade's edge. One
// line a round on the standard error stream; at the end a summary on the standard output. Exit
// status 0 when no step the emulation vouched for differs, 1 when one does, 2 on bad arguments.
#include <bit>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <span>
#include <vector>

#include "adpcm/probes.hpp"
#include "adpcm_encoder.hpp"
#include "adpcm_steps.hpp"

namespace {

using druvisk::AdpcmKernel;
using druvisk::AdpcmStep;
using Kernels = std::span<const AdpcmKernel* const>;

struct Tally {
  std::uint64_t steps = 0;
  std::uint64_t vouched = 0;  // over all kernels
  std::uint64_t differences = 0;
  std::uint64_t turned_away = 0;  // steps the emulation alone got wrong, which the guard refused
};

// Varies the blocks as an encoder working on slightly other sound might: a sample value here and
// there one step up or down, now and then a unit's shift.
void vary(kwq::Bytes& blocks, std::mt19937_64& rng) {
  const std::size_t changes = blocks.size() / 64;
  for (std::size_t i = 0; i < changes; ++i) {
    const std::size_t block = rng() % (blocks.size() / druvisk::ADPCM_BLOCK_SIZE);
    const std::size_t group = rng() % druvisk::ADPCM_GROUPS;
    std::uint8_t* g =
        blocks.data() + block * druvisk::ADPCM_BLOCK_SIZE + group * druvisk::ADPCM_GROUP_SIZE;
    if (rng() % 16 == 0) {
      std::uint8_t& parameter = g[druvisk::ADPCM_PARAMETERS_AT + rng() % druvisk::ADPCM_UNITS];
      const int shift = (parameter & 0x0F) + ((rng() & 1) != 0 ? 1 : -1);
      if (shift >= 0 && shift <= 12)
        parameter = static_cast<std::uint8_t>((parameter & 0xF0) | shift);
    } else {
      std::uint8_t& byte = g[druvisk::ADPCM_SAMPLES_AT + rng() % (4 * druvisk::ADPCM_UNIT_SAMPLES)];
      const int high = (rng() & 1) != 0 ? 4 : 0;
      const int nibble = (byte >> high & 0x0F) ^ 1;
      byte = static_cast<std::uint8_t>((byte & ~(0x0F << high)) | nibble << high);
    }
  }
}

void check(const std::vector<AdpcmStep>& steps, Kernels kernels, Tally& tally,
           std::vector<double>& d, std::vector<std::uint8_t>& vouched) {
  d.resize(steps.size());
  vouched.resize(steps.size());
  std::vector<double> exact(steps.size());
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const AdpcmStep& st = steps[i];
    const druvisk::AdpcmFilter& filter = druvisk::ADPCM_FILTERS[st.filter];
    exact[i] = druvisk::predict(filter, st.s1, st.s2, st.scaled);
#if DRUVISK_HAVE_X87
    if (i % 64 == 0) {
      const double integer = druvisk::predict_portable(filter, st.s1, st.s2, st.scaled);
      if (std::bit_cast<std::uint64_t>(integer) != std::bit_cast<std::uint64_t>(exact[i])) {
        if (++tally.differences <= 10) {
          std::printf("x87 and integers differ: filter %d s1 %a s2 %a scaled %d\n", st.filter,
                      st.s1, st.s2, st.scaled);
        }
      }
    }
#endif
  }
  for (const AdpcmKernel* kernel : kernels) {
    kernel->emulate_steps(steps.data(), steps.size(), d.data(), vouched.data());
    for (std::size_t i = 0; i < steps.size(); ++i) {
      if (vouched[i] == 0) {
        tally.turned_away +=
            std::bit_cast<std::uint64_t>(d[i]) != std::bit_cast<std::uint64_t>(exact[i]);
        continue;
      }
      ++tally.vouched;
      if (std::bit_cast<std::uint64_t>(d[i]) != std::bit_cast<std::uint64_t>(exact[i]) &&
          ++tally.differences <= 10) {
        const AdpcmStep& st = steps[i];
        std::printf("%s differs: filter %d s1 %a s2 %a scaled %d: %a, not %a\n", kernel->name,
                    st.filter, st.s1, st.s2, st.scaled, d[i], exact[i]);
      }
    }
  }
  tally.steps += steps.size();
}

}  // namespace

int main(int argc, char** argv) {
  char* end = nullptr;
  const double wanted = argc >= 2 ? std::strtod(argv[1], &end) : 0;
  if (argc < 2 || argc > 3 || end == argv[1] || *end != '\0' || !(wanted >= 1)) {
    std::fprintf(stderr, "usage: adpcm-exactness-check STEPS [SEED]   (STEPS like 1e10)\n");
    return 2;
  }
  const auto target = static_cast<std::uint64_t>(wanted);
  const std::uint64_t seed = argc == 3 ? std::strtoull(argv[2], nullptr, 10) : 1;

  const Kernels kernels = druvisk::adpcm_kernels_here();
  std::mt19937_64 rng(seed);
  kwq::Bytes sound = kwq::encode_adpcm(
      kwq::realistic_sound(100 * druvisk::ADPCM_BLOCK_SAMPLES, static_cast<std::uint32_t>(seed)));
  Tally realistic, random, hard, edge;
  std::vector<double> d;
  std::vector<std::uint8_t> vouched;
  const auto start = std::chrono::steady_clock::now();
  std::uint64_t round = 0;
  const auto all_steps = [&] { return realistic.steps + random.steps + hard.steps + edge.steps; };
  while (all_steps() < target) {
    vary(sound, rng);
    check(kwq::decoding_steps(sound), kernels, realistic, d, vouched);
    check(kwq::random_steps(1'000'000, rng()), kernels, random, d, vouched);
    check(kwq::hard_steps(500'000, rng()), kernels, hard, d, vouched);
    check(kwq::edge_steps(500'000, rng()), kernels, edge, d, vouched);
    const std::uint64_t done = all_steps();
    if (++round % 50 == 0) {
      const double seconds =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      std::fprintf(
          stderr, "%.3e steps, %.0f s, %" PRIu64 " differences\n", static_cast<double>(done),
          seconds,
          realistic.differences + random.differences + hard.differences + edge.differences);
    }
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("kernels:");
  for (const AdpcmKernel* kernel : kernels) std::printf(" %s", kernel->name);
  std::printf("; reference: %s\n",
              DRUVISK_HAVE_X87 ? "x87 (integers on 1 step in 64)" : "integers");
  const struct {
    const char* kind;
    const Tally& tally;
  } kinds[] = {{"realistic", realistic}, {"random", random}, {"hard", hard}, {"edge", edge}};
  std::uint64_t differences = 0;
  for (const auto& k : kinds) {
    std::printf("%-10s %15" PRIu64 " steps, %5.1f %% vouched for, %" PRIu64 " differences; %" PRIu64
                " the emulation alone got wrong turned away\n",
                k.kind, k.tally.steps,
                100.0 * static_cast<double>(k.tally.vouched) /
                    static_cast<double>(k.tally.steps * kernels.size()),
                k.tally.differences, k.tally.turned_away);
    differences += k.tally.differences;
  }
  std::printf("%.4g steps in %.0f s: %s\n", static_cast<double>(all_steps()), seconds,
              differences == 0 ? "no differences" : "DIFFERENCES");
  return differences == 0 ? 0 : 1;
}
