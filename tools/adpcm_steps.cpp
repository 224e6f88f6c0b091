#include "adpcm_steps.hpp"

#include <bit>
#include <cmath>
#include <cstdlib>
#include <iterator>
#include <random>

#include "adpcm/adpcm.hpp"

namespace kwq {

using druvisk::AdpcmStep;

std::vector<AdpcmStep> decoding_steps(const Bytes& blocks) {
  std::vector<AdpcmStep> steps;
  for (std::size_t at = 0; at + druvisk::ADPCM_BLOCK_SIZE <= blocks.size();
       at += druvisk::ADPCM_BLOCK_SIZE) {
    double s1 = 0, s2 = 0;
    for (int g = 0; g < druvisk::ADPCM_GROUPS; ++g) {
      const druvisk::AdpcmGroup group(blocks.data() + at + g * druvisk::ADPCM_GROUP_SIZE,
                                      druvisk::ADPCM_GROUP_SIZE);
      for (int u = 0; u < druvisk::ADPCM_UNITS; ++u) {
        const std::uint8_t parameter = group[druvisk::ADPCM_PARAMETERS_AT + u];
        for (int j = 0; j < druvisk::ADPCM_UNIT_SAMPLES; ++j) {
          const AdpcmStep st{
              parameter >> 4, s1, s2,
              druvisk::adpcm_nibble(group, u, j) * druvisk::adpcm_scale(parameter & 0x0F)};
          steps.push_back(st);
          s2 = s1;
          s1 = druvisk::predict(druvisk::ADPCM_FILTERS[st.filter], st.s1, st.s2, st.scaled);
        }
      }
    }
  }
  return steps;
}

namespace {

// A history value with its bits all over the significand, of a magnitude from far below the
// window to past its top.
double random_history(std::mt19937_64& rng) {
  std::uniform_int_distribution<int> exponent(-30, 26);
  const double v = std::ldexp(std::ldexp(static_cast<double>(rng() >> 11), -53), exponent(rng));
  return (rng() & 1) != 0 ? -v : v;
}

std::int32_t random_scaled(std::mt19937_64& rng) {
  return (static_cast<int>(rng() % 16) - 8) * druvisk::adpcm_scale(static_cast<int>(rng() % 16));
}

}  // namespace

std::vector<AdpcmStep> random_steps(std::size_t count, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<AdpcmStep> steps(count);
  for (std::size_t i = 0; i < count; ++i) {
    const double s1 = random_history(rng);
    steps[i] = {static_cast<int>(rng() % 16), s1, i % 7 == 0 ? s1 : random_history(rng),
                random_scaled(rng)};
  }
  return steps;
}

namespace {

// The inverse of an odd number modulo 2^64.
std::uint64_t odd_inverse(std::uint64_t k) {
  std::uint64_t x = k;  // right to 3 bits; each turn doubles that
  for (int i = 0; i < 5; ++i) x *= 2 - k * x;
  return x;
}

// A history value s = ±M × 2^e (M of 53 bits) whose product with K/64 ends, in units of 2^unit,
// in the 13 bits `pattern` (and has nothing below 2^unit): with n a multiple of 2^(unit + 13), the
// sum n + K s has those bits at the 64-bit rounding of a sum of exponent unit + 64.
double history_ending_in(int k, std::uint64_t pattern, int unit, std::mt19937_64& rng) {
  const int twos = std::countr_zero(static_cast<unsigned>(k < 0 ? -k : k));
  const std::uint64_t odd = static_cast<std::uint64_t>(k < 0 ? -k : k) >> twos;
  std::uint64_t m = (pattern * odd_inverse(odd)) & 0x1FFF;
  m |= (rng() << 13) & 0x000FFFFFFFFFE000;
  m |= std::uint64_t{1} << 52;
  // K s = odd × M × 2^(twos + e - 6) in units of 2^unit: odd × M when e = unit + 6 - twos.
  const double s = std::ldexp(static_cast<double>(m), unit + 6 - twos);
  return (k < 0) != ((rng() & 1) != 0) ? -s : s;
}

}  // namespace

std::vector<AdpcmStep> hard_steps(std::size_t count, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  // Low 13 bits in units of half the 64-bit last place: ties at 64 bits (odd), around the 53-bit
  // halfway point (2^11), and a few others.
  const std::uint64_t patterns[] = {0x0801, 0x07FF, 0x0803, 0x07FD, 0x1801, 0x17FF, 0x0001,
                                    0x1FFF, 0x0800, 0x1800, 0x0FFF, 0x1001, 0x0805, 0x07FB};
  const int parts[] = {3, 5, 6, 7};  // n neither a power of two nor next to one
  std::vector<AdpcmStep> steps;
  steps.reserve(count);
  while (steps.size() < count) {
    const int family = static_cast<int>(rng() % 6);
    const std::uint64_t pattern = patterns[rng() % std::size(patterns)];
    const int shift = static_cast<int>(rng() % 13);
    const int part = parts[rng() % 4] * ((rng() & 1) != 0 ? -1 : 1);
    const std::int32_t n = part * druvisk::adpcm_scale(shift);
    const int e = std::ilogb(static_cast<double>(n));  // the sum's exponent
    AdpcmStep st{static_cast<int>(1 + rng() % 3), 0.0, 0.0, n};
    switch (family) {
      case 0:  // the first sum's rounding, the second adding nothing or little
        st.s1 = history_ending_in(static_cast<int>(64 * druvisk::ADPCM_FILTERS[st.filter].k0),
                                  pattern, e - 64, rng);
        if (st.filter > 1 && (rng() & 1) != 0) {
          st.s2 = std::ldexp(1.0 + static_cast<double>(rng() >> 12) * 0x1p-52,
                             -static_cast<int>(rng() % 21));  // small, inside the window
        }
        break;
      case 1:  // the second sum's rounding, the first exact (a block's start)
        st.filter = static_cast<int>(2 + rng() % 2);
        st.s2 = history_ending_in(static_cast<int>(64 * druvisk::ADPCM_FILTERS[st.filter].k1),
                                  pattern, e - 64, rng);
        break;
      case 2: {  // both: a first sum of few bits, exact, then a tie in the second
        st.filter = static_cast<int>(2 + rng() % 2);
        st.s1 = static_cast<double>(static_cast<int>(rng() % 2001) - 1000);
        st.s2 = history_ending_in(static_cast<int>(64 * druvisk::ADPCM_FILTERS[st.filter].k1),
                                  pattern, e - 64, rng);
        break;
      }
      case 3: {  // cancellation: k0 s1 close to -n, and k1 s2 close to what is left
        const double k0 = druvisk::ADPCM_FILTERS[st.filter].k0;
        const double ulps = static_cast<double>(static_cast<int>(rng() % 64) - 32);
        st.s1 = -n / k0;
        st.s1 += ulps * std::ldexp(1.0, std::ilogb(st.s1) - 52);
        if (st.filter > 1) {
          const double rest = std::fma(k0, st.s1, n);
          st.s2 = -rest / druvisk::ADPCM_FILTERS[st.filter].k1;
          st.s2 = std::nextafter(st.s2, (rng() & 1) != 0 ? INFINITY : -INFINITY);
        }
        break;
      }
      case 4: {  // a sum at a power of two, a little above or below it
        st.scaled = ((rng() & 1) != 0 ? 1 : -1) * (1 << (rng() % 15));
        const double tiny =
            std::ldexp(static_cast<double>(rng() % 8 + 1), -static_cast<int>(rng() % 13));
        st.s1 = ((rng() & 1) != 0 ? tiny : -tiny) * 0x1p-8;
        if (st.filter > 1) {
          st.s2 = ((rng() & 1) != 0 ? 1 : -1) * std::ldexp(1.0, -static_cast<int>(rng() % 21));
        }
        break;
      }
      default: {  // history at the window's edges, and just past them
        const double edges[] = {druvisk::EMULATION_LOWEST, druvisk::EMULATION_HIGHEST};
        const double edge = edges[rng() % 2] * std::ldexp(1.0, static_cast<int>(rng() % 3) - 1);
        const double scale = 1.0 + static_cast<double>(rng() >> 11) * 0x1p-53;
        st.s1 = ((rng() & 1) != 0 ? 1 : -1) * edge * scale;
        st.s2 = (rng() & 1) != 0 ? random_history(rng) : -st.s1 * scale;
        break;
      }
    }
    steps.push_back(st);
  }
  return steps;
}

std::vector<AdpcmStep> edge_steps(std::size_t count, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<AdpcmStep> steps(count);
  for (AdpcmStep& st : steps) {
    st.filter = static_cast<int>(2 + rng() % 2);
    st.scaled =
        (static_cast<int>(rng() % 16) - 8) * druvisk::adpcm_scale(static_cast<int>(rng() % 13));
    const druvisk::AdpcmFilter& f = druvisk::ADPCM_FILTERS[st.filter];
    // k0 s1 + n up to four binades above the power of two the sum is to end next to.
    const int e = static_cast<int>(rng() % 30) - 8 + static_cast<int>(rng() % 2);
    const double m = 1.0 + static_cast<double>(rng() >> 12) * 0x1p-52;
    st.s1 = ((rng() & 1) != 0 ? -1 : 1) * std::ldexp(m, e + static_cast<int>(rng() % 4));
    const double first = std::fma(f.k0, st.s1, st.scaled);
    const double edge = first < 0 ? -std::ldexp(1.0, e) : std::ldexp(1.0, e);
    const double off = std::ldexp(static_cast<double>(static_cast<int>(rng() % 9) - 4),
                                  e - 53 - static_cast<int>(rng() % 3));
    st.s2 = (edge + off - first) / f.k1;
    const int ulps = static_cast<int>(rng() % 7) - 3;
    for (int i = 0; i < std::abs(ulps); ++i) {
      st.s2 = std::nextafter(st.s2, ulps > 0 ? INFINITY : -INFINITY);
    }
  }
  return steps;
}

}  // namespace kwq
