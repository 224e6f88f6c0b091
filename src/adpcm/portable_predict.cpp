// The decoder's arithmetic without extended hardware: exact products, each sum rounded to a
// 64-bit significand with ties to even, then the result rounded again to 53 bits.
//
// The double rounding matters. Rounding the exact sum straight to 53 bits would differ from the
// 80-bit result whenever the first rounding lands on a 53-bit halfway point (or moves off one):
// then the second rounding's tie goes to even where a single rounding would not. The archive's
// samples were made with the extended arithmetic, so the history it leaves is the one to follow.
#include <bit>
#include <cmath>
#include <cstdlib>
#include <utility>

#include "adpcm/arithmetic.hpp"
#include "common/compat.hpp"

namespace druvisk {

namespace {

__extension__ typedef unsigned __int128 u128;

// An exact value (-1)^negative × mantissa × 2^exponent. A non-zero mantissa has its top bit set;
// a zero mantissa is zero.
struct Extended {
  std::uint64_t mantissa;
  int exponent;
  bool negative;
};

Extended normalised(std::uint64_t magnitude, int exponent, bool negative) {
  if (magnitude == 0) return Extended{0, 0, false};
  const int shift = std::countl_zero(magnitude);
  return Extended{magnitude << shift, exponent - shift, negative};
}

// s × k/64 for a coefficient of at most 7 bits: the 53-bit significand times k fits 60 bits.
Extended times_64ths(double s, int k) {
  const auto bits = std::bit_cast<std::uint64_t>(s);
  const auto biased = static_cast<int>(bits >> 52 & 0x7FF);
  std::uint64_t significand = bits & ((std::uint64_t{1} << 52) - 1);
  int exponent = -1074;
  if (biased != 0) {
    significand |= std::uint64_t{1} << 52;
    exponent = biased - 1075;
  }
  const bool negative = ((bits >> 63) != 0) != (k < 0);
  return normalised(significand * static_cast<std::uint64_t>(std::abs(k)), exponent - 6, negative);
}

Extended from_int(std::int32_t v) {
  return normalised(static_cast<std::uint64_t>(std::abs(static_cast<std::int64_t>(v))), 0, v < 0);
}

// Rounds a 128-bit magnitude whose bit 0 is worth 2^exponent to a 64-bit significand.
Extended round_to_64(u128 r, int exponent, bool negative) {
  if (r == 0) return Extended{0, 0, false};
  const auto high = static_cast<std::uint64_t>(r >> 64);
  const int top = high != 0 ? 127 - std::countl_zero(high)
                            : 63 - std::countl_zero(static_cast<std::uint64_t>(r));
  if (top <= 63) return normalised(static_cast<std::uint64_t>(r), exponent, negative);
  const int shift = top - 63;
  auto kept = static_cast<std::uint64_t>(r >> shift);
  const u128 rest = r & ((u128{1} << shift) - 1);
  const u128 half = u128{1} << (shift - 1);
  if (rest > half || (rest == half && (kept & 1) != 0)) {
    if (++kept == 0) return Extended{std::uint64_t{1} << 63, exponent + shift + 1, negative};
  }
  return Extended{kept, exponent + shift, negative};
}

// a + b, rounded to a 64-bit significand, ties to even.
Extended add(Extended a, Extended b) {
  if (a.mantissa == 0) return b;
  if (b.mantissa == 0) return a;
  if (a.exponent < b.exponent || (a.exponent == b.exponent && a.mantissa < b.mantissa)) {
    std::swap(a, b);
  }
  const int gap = a.exponent - b.exponent;
  // b is then below a quarter of a's last place: the sum rounds back to a, which is exact.
  if (gap > 66) return a;

  // a's significand at bits 125..62; b shifted down by the gap, with the bits it loses (only for
  // a gap over 62) kept as a sticky bit 0. The rounding point lies at bit 61 or above, so a sticky
  // bit 0 stands for "a little more" without ever making a tie.
  const u128 x = u128{a.mantissa} << 62;
  u128 y = u128{b.mantissa} << 62;
  const bool sticky = gap > 0 && (y & ((u128{1} << gap) - 1)) != 0;
  y >>= gap;
  u128 r = a.negative == b.negative ? x + y : x - y - (sticky ? 1 : 0);
  if (sticky) r |= 1;
  return round_to_64(r, a.exponent - 62, a.negative);
}

// Rounds to the nearest double, ties to even, at the precision the double's range leaves.
double to_double(Extended v) {
  if (v.mantissa == 0) return 0.0;
  const int top = v.exponent + 63;
  if (top > 1023) return v.negative ? -HUGE_VAL : HUGE_VAL;
  int lowest = v.exponent + 11;  // the last place of a 53-bit significand
  if (lowest < -1074) lowest = -1074;
  const int shift = lowest - v.exponent;
  if (shift > 65) return v.negative ? -0.0 : 0.0;
  const u128 m = v.mantissa;
  auto kept = static_cast<std::uint64_t>(m >> shift);
  const u128 rest = m & ((u128{1} << shift) - 1);
  const u128 half = u128{1} << (shift - 1);
  if (rest > half || (rest == half && (kept & 1) != 0)) ++kept;
  const double magnitude = std::ldexp(static_cast<double>(kept), lowest);
  return v.negative ? -magnitude : magnitude;
}

}  // namespace

double predict_portable(const AdpcmFilter& filter, double s1, double s2, std::int32_t scaled) {
  if (!std::isfinite(s1) || !std::isfinite(s2)) {
    // Out of reach of real archives (the filters are stable and each block starts from rest);
    // infinities and NaNs pass through the ordinary arithmetic alike on every platform.
    return filter.k0 * s1 + scaled + filter.k1 * s2;
  }
  const Extended first = add(times_64ths(s1, in_64ths(filter.k0)), from_int(scaled));
  return to_double(add(first, times_64ths(s2, in_64ths(filter.k1))));
}

}  // namespace druvisk
