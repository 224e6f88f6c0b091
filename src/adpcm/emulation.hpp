// The prediction step emulated in IEEE double arithmetic, several blocks side by side in vectors.
//
// One source for every kernel: each kernel's translation unit includes this file once, after
// saying in a struct Kernel how wide its vectors are, how many it steps together (both from its
// row in kernels.hpp), whether it has fused multiply-add, and how it takes a minimum and a maximum.
// Everything here sits in an anonymous namespace and calls nothing defined elsewhere, so code
// compiled for one kernel's instructions is never shared with a translation unit built for
// another.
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
// [-20, 22] leaves a margin of one) and what the last rounding needs; inside the window the first
// rounding needs nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "adpcm/adpcm.hpp"
#include "adpcm/kernels.hpp"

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

template <class Kernel>
struct Emulation {
  static constexpr int WIDTH = Kernel::WIDTH;
  static constexpr int IN_FLIGHT = Kernel::IN_FLIGHT;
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

  // Times 2^E, for a double of exponent E, the constant 1.5 × 2^(E - 11) (0 for 0): w + c - c
  // rounds a w of magnitude below 2^(E - 12) to a multiple of 2^(E - 63) with ties to even.
  static constexpr double GRID_CONSTANT = 0x1.8p-11;

  static D splat(double x) { return D{} + x; }

  // Whole numbers as doubles, exactly; a kernel may know a single instruction for it.
  static D to_double(I i) {
    if constexpr (requires { Kernel::to_double(i); }) {
      return Kernel::to_double(i);
    } else {
      return __builtin_convertvector(i, D);
    }
  }

  // a × b + c, fused where the kernel has it (where it matters only for speed).
  static D mul_add(D a, D b, D c) {
    if constexpr (Kernel::FMA) {
      return Kernel::fma(a, b, c);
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
    if constexpr (!Kernel::FMA) {
      h.high = masked(s, HIGH_46);
      h.low = s - h.high;
    }
    return h;
  }

  // k × s exactly as p + pe, p the double nearest the product and |pe| <= half p's last place.
  static void product(D k, const History& h, D& p, D& pe) {
    if constexpr (Kernel::FMA) {
      p = k * h.s;
      pe = Kernel::fma(k, h.s, -p);
    } else {
      // Both partial products are exact (46 + 7 and 7 + 7 bits); their sum, split again
      // (|high| >= |low|), gives the nearest double and the rest.
      const D ph = k * h.high;
      const D pl = k * h.low;
      p = ph + pl;
      pe = pl - (p - ph);
    }
  }

  // The guard keeps, per lane, two words over the block. Each check either has its sign set, or
  // sets bits in the exponent field, only where the emulation cannot vouch for a step (a zero is
  // always +0 here, so that silence raises nothing):
  //   - the three checks of the last rounding, below;
  //   - for every result's grid constant c (that of a, whose binade the result keeps or leaves
  //     only for the power of two above it): c (c - LOWEST) + 0, negative for a c below LOWEST
  //     but not 0, and c + 2^12 xor 2^12, whose exponent bits show a c of HIGHEST's binade's
  //     successor or more, an infinity or a NaN.
  // Sign bits and exponent differences are or-ed together, where minima would take the adders,
  // which carry the step's chain; the checks take no branch.
  static constexpr double HIGHEST_CONSTANT = 0x1.8p11;  // exponent 22
  static constexpr double LOWEST_CONSTANT = 0x1.8p-31;  // exponent -20
  static constexpr double ABOVE_HIGHEST = 0x1p12;       // c + this keeps its exponent up to HIGHEST
  static constexpr std::int64_t SIGN = INT64_MIN;
  static_assert(HIGHEST_CONSTANT + ABOVE_HIGHEST < 2 * ABOVE_HIGHEST &&
                2 * HIGHEST_CONSTANT + ABOVE_HIGHEST >= 2 * ABOVE_HIGHEST);

  static D either(D a, D b) { return (D)((M)a | (M)b); }
  // The bits where two doubles differ: in the exponent field where their binades differ.
  static M differ(D a, D b) { return (M)a ^ (M)b; }

  // x + y, rounded as any sum, on the multiply-add units where the kernel has them: the adders
  // carry the step's chain, and work beside the chain is better done elsewhere.
  static D aside(D x, D y) { return mul_add(x, splat(1.0), y); }

  struct Step {
    D d;
    D room;    // the last rounding's signed check
    M spread;  // its exponent checks
    D low;     // the window's signed check
    M high;    // its exponent check
  };

  static Step step(D k0, D k1, D n, const History& h1, const History& h2) {
    // t = RN64(k0 s1 + n).
    // s = the sum of n and the double nearest k0 s1, and r the rest: k0 s1 + n = s + r. n - s is
    // exact because n is an integer and p's last place is at most 1: if n's exponent is at least
    // p's, this is Fast2Sum; otherwise s - n = p + (rounding error) lies on s's grid within s's
    // binade, or the sum was exact. r is exact by (b).
    D s, r, v;
    if constexpr (Kernel::FMA) {
      s = aside(k0 * h1.s, n);
      r = Kernel::fma(k0, h1.s, n - s);
      // The double nearest k0 s1 + n at once, which shortens the chain from step to step.
      v = Kernel::fma(k0, h1.s, n);
    } else {
      D p, pe;
      product(k0, h1, p, pe);
      s = p + n;
      r = (p - (s - n)) + pe;
      // Fast2Sum: s is a multiple of p's last place, so |r| < |s| unless s is 0.
      v = s + r;
    }
    // v, the double nearest k0 s1 + n, and w the rest, |w| <= half v's last place. v's grid is
    // the sum's: it could only be twice as fine for a v of ±2^E with the sum just below it, and
    // then on a grid finer than 2^(E - 63) only for an |s1| below 2^(E - 5), so an |n| within
    // 2^(E - 4) of 2^E, which of the values n takes (a nibble times 2^j) only 2^E itself is; and
    // then the sum is within 2^(E - 54) of n, so s1 is zero or below 2^(E - 53), at most 2^-29
    // as E is at most 24: the window keeps it out.
    const D w = r - (v - s);
    const D vca = masked(v, EXPONENT) * GRID_CONSTANT;
    const D tw = aside(aside(w, vca), -vca);  // t = v + tw

    // u = RN64(t + k1 s2), d = RN53(u).
    D q, qe;
    product(k1, h2, q, qe);
    const D a = v + q;  // TwoSum: no order is known between v and q
    const D qv = a - v;
    const D ae = (v - (a - qv)) + (q - qv);
    const D ar = (ae + qe) + tw;  // exact by (b); t + k1 s2 = a + ar
    // z = a + ar is rounded on a's grid, 2^(E - 63) for a of exponent E, and then to a double.
    // That is RN53(RN64(z)) where three checks hold:
    //   - |a| - 2^E - |ar| >= 0 (each part exact, so the sum has the exact sign): z is not below
    //     a's binade;
    //   - d has a's exponent: a z at or above 2^(E + 1) gives at least that power of two, which
    //     lies on the grid, so z is not above a's binade either, and a's grid is z's;
    //   - ar + c has c's exponent: it stayed in c's binade, so it was rounded on c's grid.
    // A zero a with a non-zero ar fails the first. Only a cancellation of some forty bits, or a
    // z within |ar| of a binade's edge, fails at all.
    const D ac = masked(a, EXPONENT);
    const D ca = ac * GRID_CONSTANT;
    const D lifted = ar + ca;
    const D d = a + (lifted - ca);
    const D room = masked(a, MAGNITUDE) - ac + (D)((M)ar | SIGN);
    const D low = mul_add(ca, aside(ca, splat(-LOWEST_CONSTANT)), splat(0.0));
    const M high = differ(ca + ABOVE_HIGHEST, splat(ABOVE_HIGHEST));
    return {d, room, differ(d, a) | differ(lifted, ca), low, high};
  }

  // A lane's verdict: 1 where its block stayed inside the window.
  static bool lane_exact(D signs, M spread, int i) {
    return ((M)signs)[i] >= 0 && (spread[i] & EXPONENT) == 0;
  }

  // The samples of a vector of predictions: clamped to 16 bits, then truncated toward zero; a
  // kernel may know a shorter way that gives the same for every prediction inside the window.
  static I to_samples(D d) {
    if constexpr (requires { Kernel::to_samples(d); }) {
      return Kernel::to_samples(d);
    } else {
      return __builtin_convertvector(Kernel::max(Kernel::min(d, splat(32767.0)), splat(-32768.0)),
                                     I);
    }
  }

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
    D signs[IN_FLIGHT] = {};
    M spread[IN_FLIGHT] = {};
    // The blocks' samples, through copies of the pointers that no store to the samples can
    // change: the compiler need not read them again after every store.
    std::uint8_t* to[LANES];
    for (int l = 0; l < LANES; ++l) to[l] = pcm[l];
    // Each unit's samples wait in one of two buffers while the next unit is decoded. Before the
    // first unit, a buffer of zeros stands for a unit before it, at the first unit's place.
    I samples[2][ADPCM_UNIT_SAMPLES][IN_FLIGHT] = {};
    int waiting_at = 0;
    // Sample j of a unit's lane f × WIDTH + i, whose samples begin at byte `at` of each block's.
    const auto store = [&to](const I(&unit)[ADPCM_UNIT_SAMPLES][IN_FLIGHT], int at, int j, int f,
                             int i) {
      store_le16(to[f * WIDTH + i] + at + 2 * j, static_cast<std::uint16_t>(unit[j][f][i]));
    };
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
      // The group's parameters for every unit at once, so that the units' steps follow one
      // another without waiting for a lane-by-lane setup in between.
      double k0s[ADPCM_UNITS][LANES], k1s[ADPCM_UNITS][LANES], scales[ADPCM_UNITS][LANES];
      std::uint32_t keeps[ADPCM_UNITS][LANES];
      for (int l = 0; l < LANES; ++l) {
        for (int u = 0; u < ADPCM_UNITS; ++u) {
          const std::uint8_t parameter = blocks[l][group + ADPCM_PARAMETERS_AT + u];
          const int shift = parameter & 0x0F;
          k0s[u][l] = ADPCM_FILTERS[parameter >> 4].k0;
          k1s[u][l] = ADPCM_FILTERS[parameter >> 4].k1;
          scales[u][l] = FIELD_SCALE[shift];
          keeps[u][l] = shift <= 12 ? 0xF0000000u : 0u;  // the unit's field, or silence
        }
      }
      for (int u = 0; u < ADPCM_UNITS; ++u) {
        D k0[IN_FLIGHT], k1[IN_FLIGHT], scale[IN_FLIGHT];
        R keep[IN_FLIGHT];
        for (int f = 0; f < IN_FLIGHT; ++f) {
          std::memcpy(&k0[f], k0s[u] + f * WIDTH, sizeof(D));
          std::memcpy(&k1[f], k1s[u] + f * WIDTH, sizeof(D));
          std::memcpy(&scale[f], scales[u] + f * WIDTH, sizeof(D));
          std::memcpy(&keep[f], keeps[u] + f * WIDTH, sizeof(R));
        }
        const int up = 28 - 4 * u;
        I(&made)[ADPCM_UNIT_SAMPLES][IN_FLIGHT] = samples[(g * ADPCM_UNITS + u) & 1];
        const I(&waiting)[ADPCM_UNIT_SAMPLES][IN_FLIGHT] = samples[(g * ADPCM_UNITS + u + 1) & 1];
        // Two steps a turn: the history moves along without copies. The unit before's samples
        // go to their blocks meanwhile, lane by lane with plain loads and stores, which leave the
        // vector units to the arithmetic.
#pragma GCC unroll 2
        for (int j = 0; j < ADPCM_UNIT_SAMPLES; ++j) {
#pragma GCC unroll 8
          for (int f = 0; f < IN_FLIGHT; ++f) {
            const D n = to_double((I)((rows[j][f] << up) & keep[f])) * scale[f];
            const Step st = step(k0[f], k1[f], n, h1[f], h2[f]);
            signs[f] = either(signs[f], either(st.room, st.low));
            spread[f] |= st.spread | st.high;
            h2[f] = h1[f];
            h1[f] = history(st.d);
            made[j][f] = to_samples(st.d);
            for (int i = 0; i < WIDTH; ++i) store(waiting, waiting_at, j, f, i);
          }
        }
        waiting_at = 2 * (g * ADPCM_GROUP_SAMPLES + u * ADPCM_UNIT_SAMPLES);
      }
    }
    const I(&last)[ADPCM_UNIT_SAMPLES][IN_FLIGHT] = samples[(ADPCM_GROUPS * ADPCM_UNITS - 1) & 1];
    for (int j = 0; j < ADPCM_UNIT_SAMPLES; ++j) {
      for (int f = 0; f < IN_FLIGHT; ++f) {
        for (int i = 0; i < WIDTH; ++i) store(last, waiting_at, j, f, i);
      }
    }
    std::uint32_t redo = 0;
    for (int f = 0; f < IN_FLIGHT; ++f) {
      for (int i = 0; i < WIDTH; ++i) {
        if (!lane_exact(signs[f], spread[f], i)) redo |= std::uint32_t{1} << (f * WIDTH + i);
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
            lane_exact(out.room, out.spread, i) && inside_window(st.s1) && inside_window(st.s2);
      }
    }
  }
};

}  // namespace
}  // namespace druvisk

// A minimum and a maximum with the second operand on a NaN, as x86's own, for kernels whose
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

// The two entry points of a kernel, in namespace druvisk, over Emulation<Kernel>.
#define DRUVISK_EMULATION_ENTRY_POINTS(name)                                                       \
  std::uint32_t decode_lanes_##name(const std::uint8_t* const* blocks, std::uint8_t* const* pcm) { \
    return Emulation<Kernel>::decode(blocks, pcm);                                                 \
  }                                                                                                \
  void emulate_steps_##name(const AdpcmStep* steps, std::size_t count, double* d,                  \
                            std::uint8_t* exact) {                                                 \
    Emulation<Kernel>::steps(steps, count, d, exact);                                              \
  }
