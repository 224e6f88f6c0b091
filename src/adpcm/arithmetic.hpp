// The decoder's arithmetic: one prediction step, (k0 × s1 + n × scale) + k1 × s2, the products and
// sums formed with 64-bit significands and the result rounded to nearest into a double. The
// archive's samples were made with the 80-bit evaluation, so the history it leaves is the one to
// follow, bit for bit.
//
// Three ways give the same doubles:
//   - the x87 unit's 80-bit registers, where long double is that type (the reference);
//   - exact integer arithmetic, on every platform (the other reference, and the fallback where
//     there is no x87);
//   - an emulation in IEEE double arithmetic, vectorised across blocks (the decoder), exact while
//     the history stays inside a window; a guard sends a block that leaves it to an exact path.
#pragma once

#include <cstddef>
#include <cstdint>

namespace druvisk {

// A prediction filter of CD-ROM XA: its two coefficients, whole 64ths.
struct AdpcmFilter {
  double k0;
  double k1;
};

// Indexed by the parameter byte's high nibble. The nibble can name 16 filters but only four
// exist; the others predict nothing, as XA decoders commonly take them.
inline constexpr AdpcmFilter ADPCM_FILTERS[16] = {
    {0.0, 0.0},
    {60 / 64.0, 0.0},
    {115 / 64.0, -52 / 64.0},
    {98 / 64.0, -55 / 64.0},
};

static_assert(ADPCM_FILTERS[1].k0 == 0.9375 && ADPCM_FILTERS[2].k0 == 1.796875 &&
              ADPCM_FILTERS[3].k0 == 1.53125);
static_assert(ADPCM_FILTERS[2].k1 == -0.8125 && ADPCM_FILTERS[3].k1 == -0.859375);

// A coefficient as whole 64ths: at most 7 bits, so a product with a double's 53-bit significand
// fits 60 bits, and every product the step forms is exact in 64.
constexpr int in_64ths(double k) {
  return static_cast<int>(k * 64);
}

// The integer evaluation, exact on every platform. scaled is n × scale.
double predict_portable(const AdpcmFilter& filter, double s1, double s2, std::int32_t scaled);

#if defined(__LDBL_MANT_DIG__) && __LDBL_MANT_DIG__ == 64
#define DRUVISK_HAVE_X87 1
// The x87 evaluation. Not used by the tool in a portable build.
inline double predict_x87(const AdpcmFilter& filter, double s1, double s2, std::int32_t scaled) {
  long double d = static_cast<long double>(filter.k0) * s1 + static_cast<long double>(scaled);
  d += static_cast<long double>(filter.k1) * s2;
  return static_cast<double>(d);
}
#else
#define DRUVISK_HAVE_X87 0
#endif

// The exact path of this build: the x87 unit where the tool may use it, else the integers.
#if DRUVISK_HAVE_X87 && !defined(DRUVISK_PORTABLE_FLOAT)
inline double predict(const AdpcmFilter& filter, double s1, double s2, std::int32_t scaled) {
  return predict_x87(filter, s1, s2, scaled);
}
#else
inline double predict(const AdpcmFilter& filter, double s1, double s2, std::int32_t scaled) {
  return predict_portable(filter, s1, s2, scaled);
}
#endif

// The history values inside which every emulated rounding is exact: zero, or a magnitude in
// [2^-21, 2^24). Real sound stays inside; the guard sends a block that leaves it elsewhere.
inline constexpr double EMULATION_LOWEST = 0x1p-21;
inline constexpr double EMULATION_HIGHEST = 0x1p24;

// The sample a prediction gives: clamped to 16 bits, then truncated toward zero. The clamp comes
// first, so the conversion never meets a value out of range.
constexpr std::int16_t to_pcm(double d) {
  const double high = d < 32767.0 ? d : 32767.0;  // a NaN, out of reach, becomes 32767
  const double c = high > -32768.0 ? high : -32768.0;
  return static_cast<std::int16_t>(static_cast<std::int32_t>(c));
}

}  // namespace druvisk
