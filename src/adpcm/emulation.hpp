// The prediction step emulated in IEEE double arithmetic, several blocks side by side in vectors.
//
// One source for every unit: each unit's translation unit includes this file once, after saying
// in a struct Unit how wide its vectors are, how many it steps together, whether it has fused
// multiply-add, and how it takes a minimum and a maximum. Everything here sits in an anonymous
// namespace and calls nothing defined elsewhere, so code compiled for one unit's instructions is
// never shared with a translation unit built for another.
//
// The step is t = RN64(k0 s1 + n), u = RN64(t + k1 s2), d = RN53(u): RN64 rounds to a 64-bit
// significand, RN53 to a double, both to nearest with ties to even. k0 = K0/64 and k1 = K1/64
// with |K| < 128, n an integer with |n| <= 2^15. Each sum is formed exactly as an unevaluated sum
// of doubles (error-free transformations), then rounded onto the 64-bit grid of its binade by
// adding and taking away 1.5 × 2^(E - 11): that constant's last place is 2^(E - 63), the grid, and
// its significand is even, so the hardware's tie to even is the 64-bit one.
//
// The window. While every history value s is zero or 2^-21 <= |s| < 2^24:
//   (a) every product k s is a multiple of 2^-79 (s's last place over 64) and below 2^25, and so
//       are all sums and rounding errors formed from them and from n;
//   (b) every residual below is at most 2^-26 in magnitude (half a last place of values below
//       2^26, a few of them added), so as a multiple of 2^-79 it has at most 53 bits: the sums of
//       residuals are exact.
// The guard checks the window on every result (by its binade: every result's exponent in
// [-20, 22] leaves a margin of one), the one rounding where a binade edge changes the grid, and
// the room the last rounding needs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "adpcm/adpcm.hpp"

namespace druvisk {
namespace {

// The vectors of a width: doubles, their bits as integers, and as many 32-bit integers. Spelt out
// for each width, as a vector size that depends on a template parameter is not taken everywhere.
template <int Width>
struct Vectors;

#define DRUVISK_VECTORS(width)                                       \
  template <>                                                        \
  struct Vectors<width> {                                            \
    using D = double __attribute__((vector_size(8 * width)));        \
    using M = std::int64_t __attribute__((vector_size(8 * width)));  \
    using I = std::int32_t __attribute__((vector_size(4 * width)));  \
    using R = std::uint32_t __attribute__((vector_size(4 * width))); \
  };
DRUVISK_VECTORS(1)
DRUVISK_VECTORS(2)
DRUVISK_VECTORS(4)
DRUVISK_VECTORS(8)
#undef DRUVISK_VECTORS

template <class Unit>
struct Emulation {
  static constexpr int WIDTH = Unit::WIDTH;
  static constexpr int IN_FLIGHT = Unit::IN_FLIGHT;
  static constexpr int LANES = WIDTH * IN_FLIGHT;

  using D = typename Vectors<WIDTH>::D;
  using M = typename Vectors<WIDTH>::M;
  using I = typename Vectors<WIDTH>::I;
  using R = typename Vectors<WIDTH>::R;

  static constexpr std::int64_t EXPONENT = 0x7FF0000000000000;
  static constexpr std::int64_t MAGNITUDE = 0x7FFFFFFFFFFFFFFF;
  // A double's top 46 significant bits: times a 7-bit coefficient they stay exact in 53.
  static constexpr std::int64_t HIGH_46 = ~std::int64_t{0x7F};

  static D masked(D a, std::int64_t mask) { return (D)((M)a & mask); }

  // 1.5 × 2^(E - 11) for a double of exponent E (0 for 0): w + c - c rounds a w of magnitude
  // below 2^(E - 12) to a multiple of 2^(E - 63) with ties to even.
  static D grid_constant(D v) { return masked(v, EXPONENT) * 0x1.8p-11; }

  static D rounded(D w, D c) { return (w + c) - c; }

  static D splat(double x) { return D{} + x; }

  // Whole numbers as doubles, exactly; a unit may know a single instruction for it.
  static D to_double(I i) {
    if constexpr (requires { Unit::to_double(i); }) {
      return Unit::to_double(i);
    } else {
      return __builtin_convertvector(i, D);
    }
  }

  // a × b + c, fused where the unit has it (where it matters only for speed).
  static D mul_add(D a, D b, D c) {
    if constexpr (Unit::FMA) {
      return Unit::fma(a, b, c);
    } else {
      return a * b + c;
    }
  }

  // A history value with its split for products without fused multiply-add.
  struct History {
    D s;
    D high;  // s's top 46 bits
    D low;   // the rest, exact: at most 7 bits
  };

  static History history(D s) {
    History h{s, s, s};
    if constexpr (!Unit::FMA) {
      h.high = masked(s, HIGH_46);
      h.low = s - h.high;
    }
    return h;
  }

  // k × s exactly as p + pe, p the double nearest the product and |pe| <= half p's last place.
  static void product(D k, const History& h, D& p, D& pe) {
    if constexpr (Unit::FMA) {
      p = k * h.s;
      pe = Unit::fma(k, h.s, -p);
    } else {
      // Both partial products are exact (46 + 7 and 7 + 7 bits); their sum, split again
      // (|high| >= |low|), gives the nearest double and the rest.
      const D ph = k * h.high;
      const D pl = k * h.low;
      p = ph + pl;
      pe = pl - (p - ph);
    }
  }

  // The guard keeps, per lane, the least of three measures over the block; each is negative only
  // where the emulation cannot vouch for a step:
  //   - |v| - 2^E(v) - |w| × 2^-60 (0 or a last place of v or more, less a little for a non-zero
  //     w: negative only where v is a power of two with something left below its last place);
  //   - the room for the last rounding on the grid of a, below;
  //   - c (c - LOWEST) (HIGHEST - c) for every result's grid constant c (that of a, whose binade
  //     the result keeps or leaves only for the power of two above it), which is 0 for a zero
  //     result and infinite for an infinity or NaN: negative outside [LOWEST, HIGHEST].
  static constexpr double HIGHEST_CONSTANT = 0x1.8p11;  // exponent 22
  static constexpr double LOWEST_CONSTANT = 0x1.8p-31;  // exponent -20

  struct Step {
    D d;
    D edge;    // the first two measures
    D window;  // the third
  };

  static Step step(D k0, D k1, D n, const History& h1, const History& h2) {
    // t = RN64(k0 s1 + n).
    // s = the sum of n and the double nearest k0 s1, and r the rest: k0 s1 + n = s + r. n - s is
    // exact because n is an integer and p's last place is at most 1: if n's exponent is at least
    // p's, this is Fast2Sum; otherwise s - n = p + (rounding error) lies on s's grid within s's
    // binade, or the sum was exact. r is exact by (b).
    D s, r, v;
    if constexpr (Unit::FMA) {
      s = k0 * h1.s + n;
      r = Unit::fma(k0, h1.s, n - s);
      // The double nearest k0 s1 + n at once, which shortens the chain from step to step.
      v = Unit::fma(k0, h1.s, n);
    } else {
      D p, pe;
      product(k0, h1, p, pe);
      s = p + n;
      r = (p - (s - n)) + pe;
      // Fast2Sum: s is a multiple of p's last place, so |r| < |s| unless s is 0.
      v = s + r;
    }
    // v, the double nearest k0 s1 + n, and w the rest, |w| <= half v's last place.
    const D w = r - (v - s);
    const D vc = masked(v, EXPONENT);
    // v's grid is the sum's unless v is a power of two with the sum below it, where the grid is
    // twice as fine: the block goes to the exact path (a zero w needs no rounding at all).
    const D edge = mul_add(masked(w, MAGNITUDE), splat(-0x1p-60), masked(v, MAGNITUDE) - vc);
    const D tw = rounded(w, vc * 0x1.8p-11);  // t = v + tw

    // u = RN64(t + k1 s2), d = RN53(u).
    D q, qe;
    product(k1, h2, q, qe);
    const D a = v + q;  // TwoSum: no order is known between v and q
    const D qv = a - v;
    const D ae = (v - (a - qv)) + (q - qv);
    const D ar = (ae + qe) + tw;  // exact by (b); t + k1 s2 = a + ar
    // a's grid is that of a + ar while the sum stays in a's binade, and the constant rounds ar
    // while |ar| < 2^(E(a) - 12); then d = a + (ar on the grid), rounded to a double. The room
    // for both is min(|a| - 2^E, 2^E - |a| / 2, 2^(E - 13)) - |ar| (each part exact): where it is
    // not negative, 2^E <= |a + ar| <= 2^(E + 1) - |ar|. Only a cancellation of some forty bits,
    // or a sum within |ar| of a binade's edge, runs out of room.
    const D ac = masked(a, EXPONENT);
    const D ca = ac * 0x1.8p-11;
    const D d = a + rounded(ar, ca);
    const D aa = masked(a, MAGNITUDE);
    const D room = Unit::min(Unit::min(aa - ac, ac * 0x1p-13), mul_add(aa, splat(-0.5), ac)) -
                   masked(ar, MAGNITUDE);
    return {d, Unit::min(edge, room), ca * (ca - LOWEST_CONSTANT) * (HIGHEST_CONSTANT - ca)};
  }

  // A lane's verdict: 1 where its block stayed inside the window.
  static bool lane_exact(D guard, int i) { return guard[i] >= 0.0; }

  static void store_le16(std::uint8_t* at, std::uint16_t value) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    std::memcpy(at, &value, 2);
#else
    at[0] = static_cast<std::uint8_t>(value);
    at[1] = static_cast<std::uint8_t>(value >> 8);
#endif
  }

  static std::uint32_t load_le32(const std::uint8_t* at) {
    return static_cast<std::uint32_t>(at[0]) | static_cast<std::uint32_t>(at[1]) << 8 |
           static_cast<std::uint32_t>(at[2]) << 16 | static_cast<std::uint32_t>(at[3]) << 24;
  }

  // n × scale × 2^-28 for each shift: the 4-bit field is taken at the top of a 32-bit word.
  static constexpr double FIELD_SCALE[16] = {
      0x1p-16, 0x1p-17, 0x1p-18, 0x1p-19, 0x1p-20, 0x1p-21, 0x1p-22, 0x1p-23,
      0x1p-24, 0x1p-25, 0x1p-26, 0x1p-27, 0x1p-28, 1.0,     1.0,     1.0,
  };

  // Decodes LANES blocks side by side into 8064 bytes each. Returns a bit per lane whose block
  // left the window: its samples are to be made again by an exact path.
  static std::uint32_t decode(const std::uint8_t* const* blocks, std::uint8_t* const* pcm) {
    History h1[IN_FLIGHT], h2[IN_FLIGHT];
    D guard[IN_FLIGHT] = {};
    for (int f = 0; f < IN_FLIGHT; ++f) h1[f] = h2[f] = history(D{});
    for (int g = 0; g < ADPCM_GROUPS; ++g) {
      const int group = g * ADPCM_GROUP_SIZE;
      R rows[ADPCM_UNIT_SAMPLES][IN_FLIGHT];
      for (int j = 0; j < ADPCM_UNIT_SAMPLES; ++j) {
        for (int f = 0; f < IN_FLIGHT; ++f) {
          for (int i = 0; i < WIDTH; ++i) {
            rows[j][f][i] = load_le32(blocks[f * WIDTH + i] + group + ADPCM_SAMPLES_AT + 4 * j);
          }
        }
      }
      for (int u = 0; u < ADPCM_UNITS; ++u) {
        double k0s[LANES], k1s[LANES], scales[LANES];
        std::uint32_t keeps[LANES];
        for (int l = 0; l < LANES; ++l) {
          const std::uint8_t parameter = blocks[l][group + ADPCM_PARAMETERS_AT + u];
          const int shift = parameter & 0x0F;
          k0s[l] = ADPCM_FILTERS[parameter >> 4].k0;
          k1s[l] = ADPCM_FILTERS[parameter >> 4].k1;
          scales[l] = FIELD_SCALE[shift];
          keeps[l] = shift <= 12 ? 0xF0000000u : 0u;  // the unit's field, or silence
        }
        D k0[IN_FLIGHT], k1[IN_FLIGHT], scale[IN_FLIGHT];
        R keep[IN_FLIGHT];
        for (int f = 0; f < IN_FLIGHT; ++f) {
          std::memcpy(&k0[f], k0s + f * WIDTH, sizeof(D));
          std::memcpy(&k1[f], k1s + f * WIDTH, sizeof(D));
          std::memcpy(&scale[f], scales + f * WIDTH, sizeof(D));
          std::memcpy(&keep[f], keeps + f * WIDTH, sizeof(R));
        }
        // The unit's n × scale first, all independent of one another; then the steps, where each
        // waits for the one before.
        D n[ADPCM_UNIT_SAMPLES][IN_FLIGHT];
        const int up = 28 - 4 * u;
        for (int j = 0; j < ADPCM_UNIT_SAMPLES; ++j) {
          for (int f = 0; f < IN_FLIGHT; ++f) {
            const I field = (I)((rows[j][f] << up) & keep[f]);
            n[j][f] = to_double(field) * scale[f];
          }
        }
        // The unit's samples, a vector a step; then taken lane by lane into each block's samples
        // with plain loads and stores, which leave the vector units to the arithmetic.
        I out[ADPCM_UNIT_SAMPLES][IN_FLIGHT];
        // Two steps a turn: the history moves along without copies.
#pragma GCC unroll 2
        for (int j = 0; j < ADPCM_UNIT_SAMPLES; ++j) {
#pragma GCC unroll 8
          for (int f = 0; f < IN_FLIGHT; ++f) {
            const Step st = step(k0[f], k1[f], n[j][f], h1[f], h2[f]);
            guard[f] = Unit::min(Unit::min(st.edge, st.window), guard[f]);
            h2[f] = h1[f];
            h1[f] = history(st.d);
            const D clamped = Unit::max(Unit::min(st.d, splat(32767.0)), splat(-32768.0));
            out[j][f] = __builtin_convertvector(clamped, I);
          }
        }
        const int at = 2 * (g * ADPCM_GROUP_SAMPLES + u * ADPCM_UNIT_SAMPLES);
        for (int f = 0; f < IN_FLIGHT; ++f) {
          for (int i = 0; i < WIDTH; ++i) {
            std::uint8_t* to = pcm[f * WIDTH + i] + at;
#pragma GCC unroll 28
            for (int j = 0; j < ADPCM_UNIT_SAMPLES; ++j) {
              store_le16(to + 2 * j, static_cast<std::uint16_t>(out[j][f][i]));
            }
          }
        }
      }
    }
    std::uint32_t redo = 0;
    for (int f = 0; f < IN_FLIGHT; ++f) {
      for (int i = 0; i < WIDTH; ++i) {
        if (!lane_exact(guard[f], i)) redo |= std::uint32_t{1} << (f * WIDTH + i);
      }
    }
    return redo;
  }

  static bool inside_window(double s) {
    const double a = s < 0 ? -s : s;
    return a == 0.0 || (a >= EMULATION_LOWEST && a < EMULATION_HIGHEST);
  }

  // The steps one vector at a time, the last vector filled up with steps from rest.
  static void steps(const AdpcmStep* in, std::size_t count, double* d, std::uint8_t* exact) {
    for (std::size_t at = 0; at < count; at += WIDTH) {
      D k0{}, k1{}, n{}, s1{}, s2{};
      for (int i = 0; i < WIDTH && at + static_cast<std::size_t>(i) < count; ++i) {
        const AdpcmStep& st = in[at + static_cast<std::size_t>(i)];
        k0[i] = ADPCM_FILTERS[st.filter].k0;
        k1[i] = ADPCM_FILTERS[st.filter].k1;
        n[i] = st.scaled;
        s1[i] = st.s1;
        s2[i] = st.s2;
      }
      const Step out = step(k0, k1, n, history(s1), history(s2));
      for (int i = 0; i < WIDTH && at + static_cast<std::size_t>(i) < count; ++i) {
        const AdpcmStep& st = in[at + static_cast<std::size_t>(i)];
        d[at + static_cast<std::size_t>(i)] = out.d[i];
        exact[at + static_cast<std::size_t>(i)] =
            out.edge[i] >= 0.0 && inside_window(st.s1) && inside_window(st.s2);
      }
    }
  }
};

}  // namespace
}  // namespace druvisk

// A minimum and a maximum with the second operand on a NaN, as x86's own, for units whose
// instructions give a NaN back instead.
#define DRUVISK_SELECTING_MIN_MAX(D)                                \
  static D min(D a, D b) {                                          \
    using M = std::int64_t __attribute__((vector_size(sizeof(D)))); \
    const M less = (M)(a < b);                                      \
    return (D)((less & (M)a) | (~less & (M)b));                     \
  }                                                                 \
  static D max(D a, D b) {                                          \
    using M = std::int64_t __attribute__((vector_size(sizeof(D)))); \
    const M more = (M)(a > b);                                      \
    return (D)((more & (M)a) | (~more & (M)b));                     \
  }

// The two entry points of a unit, in namespace druvisk, over Emulation<Unit>.
#define DRUVISK_EMULATION_ENTRY_POINTS(name)                                                       \
  std::uint32_t decode_lanes_##name(const std::uint8_t* const* blocks, std::uint8_t* const* pcm) { \
    return Emulation<Unit>::decode(blocks, pcm);                                                   \
  }                                                                                                \
  void emulate_steps_##name(const AdpcmStep* steps, std::size_t count, double* d,                  \
                            std::uint8_t* exact) {                                                 \
    Emulation<Unit>::steps(steps, count, d, exact);                                                \
  }
