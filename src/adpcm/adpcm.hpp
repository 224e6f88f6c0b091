// "APCM" sound chunks: 4-bit ADPCM in 2324-byte blocks, each the user data of a CD-ROM XA
// Mode 2 Form 2 sector holding 18 sound groups of 8 units of 28 samples.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <span>

#include "common/byteorder.hpp"

namespace druvisk {

inline constexpr int ADPCM_BLOCK_SIZE = 2324;
inline constexpr int ADPCM_GROUPS = 18;
inline constexpr int ADPCM_GROUP_SIZE = 128;
inline constexpr int ADPCM_UNITS = 8;
inline constexpr int ADPCM_UNIT_SAMPLES = 28;
inline constexpr int ADPCM_GROUP_PCM_BYTES = ADPCM_UNITS * ADPCM_UNIT_SAMPLES * 2;  // 448
inline constexpr int ADPCM_BLOCK_PCM_BYTES = ADPCM_GROUPS * ADPCM_GROUP_PCM_BYTES;  // 8064

using AdpcmBlock = std::span<const std::uint8_t, ADPCM_BLOCK_SIZE>;
using AdpcmGroup = std::span<const std::uint8_t, ADPCM_GROUP_SIZE>;

// The handler for "APCM": decodes size - 8 bytes of blocks into 16-bit mono PCM. A last, partial
// block is read whole, running on into the bytes after the chunk; a block the archive cannot give
// whole ends the chunk. Returns the number of bytes written.
std::int32_t decode_adpcm_chunk(const SoundChunkHeader& header, std::FILE* archive,
                                std::FILE* output);

// Decodes whole blocks into 8064 bytes of little-endian samples each, several side by side.
void decode_adpcm_blocks(std::span<const std::uint8_t> blocks, std::span<std::uint8_t> pcm);

// Decodes one block and writes its 8064 bytes of samples. Returns 8064.
std::int32_t decode_adpcm_block(AdpcmBlock block, std::FILE* output);

// Decodes one block into 4032 samples, unit after unit and group after group: with the build's
// arithmetic, and with each of the two arithmetics by name (they give the same samples).
void decode_adpcm_samples(AdpcmBlock block, std::span<std::int16_t, 4032> samples);
void decode_adpcm_samples_portable(AdpcmBlock block, std::span<std::int16_t, 4032> samples);
void decode_adpcm_samples_x87(AdpcmBlock block, std::span<std::int16_t, 4032> samples);

// Sample j of a unit: its 4-bit field read as two's complement, -8 to 7.
constexpr int adpcm_nibble(AdpcmGroup group, int unit, int j) {
  const std::uint8_t byte = group[static_cast<std::size_t>(16 + 4 * j + unit / 2)];
  const int field = (unit % 2 == 0) ? (byte & 0x0F) : (byte >> 4);
  return field >= 8 ? field - 16 : field;
}

// The prediction coefficients of the CD-ROM XA filters, exact in 64ths. The filter nibble can name
// 16 filters but only four exist; the others predict nothing, as XA decoders commonly take them.
inline constexpr std::array<int, 16> FILTER_K0_64THS = {0, 60, 115, 98};
inline constexpr std::array<int, 16> FILTER_K1_64THS = {0, 0, -52, -55};

constexpr std::array<double, 16> in_64ths(const std::array<int, 16>& k) {
  std::array<double, 16> d{};
  for (std::size_t i = 0; i < k.size(); ++i) d[i] = k[i] / 64.0;
  return d;
}

inline constexpr std::array<double, 16> filter_k0 = in_64ths(FILTER_K0_64THS);
inline constexpr std::array<double, 16> filter_k1 = in_64ths(FILTER_K1_64THS);

static_assert(filter_k0[1] == 0.9375 && filter_k0[2] == 1.796875 && filter_k0[3] == 1.53125);
static_assert(filter_k1[2] == -0.8125 && filter_k1[3] == -0.859375);

// A filter's coefficients, as doubles and as whole 64ths.
struct AdpcmFilter {
  double k0;
  double k1;
  int k0_64ths;
  int k1_64ths;
};

constexpr std::array<AdpcmFilter, 16> make_filters() {
  std::array<AdpcmFilter, 16> f{};
  for (std::size_t i = 0; i < f.size(); ++i) {
    f[i] = {filter_k0[i], filter_k1[i], FILTER_K0_64THS[i], FILTER_K1_64THS[i]};
  }
  return f;
}

inline constexpr std::array<AdpcmFilter, 16> ADPCM_FILTERS = make_filters();

// One step of the decoder: (k0 × s1 + n × scale) + k1 × s2, the products and sums formed with
// 64-bit significands and the result rounded to nearest into a double. scaled is n × scale.
//
// predict_portable does it in integer arithmetic on every platform; predict_x87 lets the x87's
// 80-bit registers do it, where long double is that type.
double predict_portable(const AdpcmFilter& filter, double s1, double s2, std::int32_t scaled);

#if defined(__LDBL_MANT_DIG__) && __LDBL_MANT_DIG__ == 64
#define DRUVISK_HAVE_X87 1
inline double predict_x87(const AdpcmFilter& filter, double s1, double s2, std::int32_t scaled) {
  long double d = static_cast<long double>(filter.k0) * s1 + static_cast<long double>(scaled);
  d += static_cast<long double>(filter.k1) * s2;
  return static_cast<double>(d);
}
#else
#define DRUVISK_HAVE_X87 0
#endif

#if DRUVISK_HAVE_X87 && !defined(DRUVISK_PORTABLE_FLOAT)
inline double predict(const AdpcmFilter& filter, double s1, double s2, std::int32_t scaled) {
  return predict_x87(filter, s1, s2, scaled);
}
#else
inline double predict(const AdpcmFilter& filter, double s1, double s2, std::int32_t scaled) {
  return predict_portable(filter, s1, s2, scaled);
}
#endif

// The sample a prediction gives: clamped to 16 bits, then truncated toward zero. The clamp comes
// first, so the conversion never meets a value out of range.
constexpr std::int16_t to_pcm(double d) {
  const double high = std::min(32767.0, d);  // a NaN, out of reach, becomes 32767
  const double c = std::max(-32768.0, high);
  return static_cast<std::int16_t>(static_cast<std::int32_t>(c));
}

}  // namespace druvisk
