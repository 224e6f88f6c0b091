// The fresh encoding. A unit's choices are searched in plain doubles, which come within a last
// place of the decoder's arithmetic; the chosen unit is then run again in that arithmetic, and its
// exact, unclamped history is what the next unit starts from.
//
// The decoder truncates toward zero, so a sample t > 0 comes out for a prediction anywhere in
// [t, t + 1): each nibble aims at t + 0.5 (t - 0.5 below zero, 0 at zero), the middle of what
// gives t.
#include "adpcm/adpcm_encoder.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

#include "adpcm/adpcm_choices.hpp"
#include "adpcm/arithmetic.hpp"

namespace druvisk {

namespace {

constexpr int CHOICES = ADPCM_PREDICTING_FILTERS * ADPCM_SCALING_SHIFTS;  // 52

constexpr double aim_for(int x) {
  return x > 0 ? x + 0.5 : x < 0 ? x - 0.5 : 0.0;
}

// A choice of a unit: its filter and shift, in the order every search takes them, filter by filter
// and the coarsest shift first, so that of equal choices the first wins everywhere.
constexpr int filter_of(int choice) {
  return choice / ADPCM_SCALING_SHIFTS;
}
constexpr int shift_of(int choice) {
  return choice % ADPCM_SCALING_SHIFTS;
}

// Rounds to the nearest whole number, ties to even, for |r| < 2^51, in a way that vectorises.
constexpr double ROUNDING = 0x1.8p52;
inline double round_nibble(double r) {
  const double n = (r + ROUNDING) - ROUNDING;
  return std::min(std::max(n, double{ADPCM_LOWEST_NIBBLE}), double{ADPCM_HIGHEST_NIBBLE});
}

// The sample of a prediction, in plain doubles: clamped, truncated toward zero.
inline double sample_of(double d) {
  return static_cast<double>(static_cast<std::int32_t>(std::min(std::max(d, -32768.0), 32767.0)));
}

struct History {
  double s1 = 0.0;
  double s2 = 0.0;
};

// The first search, over every choice, only ranks them: it runs in single precision, four
// choices a vector of the target's base instructions. A sample's prediction comes within a few
// hundredths of the exact one, which may move its truncation but hardly the ranking.
constexpr int WIDTH = 4;
using Choices = float __attribute__((vector_size(4 * WIDTH)));
using ChoiceInts = std::int32_t __attribute__((vector_size(4 * WIDTH)));
constexpr int VECTORS = CHOICES / WIDTH;
static_assert(CHOICES % WIDTH == 0);

Choices splat(double x) {
  return Choices{} + static_cast<float>(x);
}
// As the processors' own minimum and maximum: the second where the comparison fails.
Choices smaller(Choices a, Choices b) {
  return a < b ? a : b;
}
Choices larger(Choices a, Choices b) {
  return a > b ? a : b;
}

// The choices one search tries, four to a vector: their coefficients, scales and numbers.
struct ChoiceVectors {
  Choices k0[VECTORS], k1[VECTORS], scale[VECTORS], inverse[VECTORS];
  std::array<int, CHOICES> choice;
  int vectors = 0;
  void set(int lane, int c) {
    const int i = lane / WIDTH, l = lane % WIDTH;
    k0[i][l] = static_cast<float>(ADPCM_FILTERS[filter_of(c)].k0);
    k1[i][l] = static_cast<float>(ADPCM_FILTERS[filter_of(c)].k1);
    scale[i][l] = static_cast<float>(adpcm_scale(shift_of(c)));
    inverse[i][l] = 1.0f / scale[i][l];
    choice[static_cast<std::size_t>(lane)] = c;
  }
};

ChoiceVectors every_choice() {
  ChoiceVectors v;
  for (int c = 0; c < CHOICES; ++c) v.set(c, c);
  v.vectors = VECTORS;
  return v;
}

// The likely shifts of each filter, four to a vector.
static_assert(LIKELY_SHIFTS == WIDTH);
ChoiceVectors likely_choices(const std::int16_t* x, History h) {
  const std::array<int, ADPCM_PREDICTING_FILTERS> first = first_likely_shifts(x, h.s1, h.s2);
  ChoiceVectors v;
  for (int f = 0; f < ADPCM_PREDICTING_FILTERS; ++f) {
    for (int l = 0; l < WIDTH; ++l) {
      v.set(f * WIDTH + l, f * ADPCM_SCALING_SHIFTS + first[static_cast<std::size_t>(f)] + l);
    }
  }
  v.vectors = ADPCM_PREDICTING_FILTERS;
  return v;
}

const ChoiceVectors EVERY_CHOICE = every_choice();

// Rounds to the nearest whole number, ties to even, for |r| < 2^22.
constexpr float ROUNDING_SINGLE = 0x1.8p23f;

// The squared error of each choice of a unit whose nibbles each aim at their sample, lane by lane.
void try_choices(const std::int16_t* x, History h, const ChoiceVectors& c,
                 std::array<double, CHOICES>& error) {
  Choices s1[VECTORS], s2[VECTORS], e2[VECTORS];
  for (int i = 0; i < c.vectors; ++i) {
    s1[i] = splat(h.s1);
    s2[i] = splat(h.s2);
    e2[i] = Choices{};
  }
  const Choices lowest = splat(ADPCM_LOWEST_NIBBLE), highest = splat(ADPCM_HIGHEST_NIBBLE);
  const Choices bottom = splat(-32768.0), top = splat(32767.0), rounding = splat(ROUNDING_SINGLE);
  for (int j = 0; j < ADPCM_UNIT_SAMPLES; ++j) {
    const Choices aim = splat(aim_for(x[j]));
    const Choices target = splat(x[j]);
    for (int i = 0; i < c.vectors; ++i) {
      const Choices p = c.k0[i] * s1[i] + c.k1[i] * s2[i];
      const Choices r = (aim - p) * c.inverse[i];
      const Choices n = smaller(larger((r + rounding) - rounding, lowest), highest);
      const Choices d = p + n * c.scale[i];
      const ChoiceInts truncated =
          __builtin_convertvector(smaller(larger(d, bottom), top), ChoiceInts);
      const Choices e = __builtin_convertvector(truncated, Choices) - target;
      e2[i] += e * e;
      s2[i] = s1[i];
      s1[i] = d;
    }
  }
  for (int l = 0; l < c.vectors * WIDTH; ++l)
    error[static_cast<std::size_t>(l)] = e2[l / WIDTH][l % WIDTH];
}

struct UnitCode {
  int filter = 0;
  int shift = 0;
  std::array<std::int8_t, ADPCM_UNIT_SAMPLES> nibbles{};
  double error = INFINITY;
};

// A search over a unit's nibbles for one choice: the best Width paths kept from sample to sample,
// each continued with the nibbles around the one that aims at the next sample (Spread either
// side). Four paths a vector, in single precision as the first search.
// Two paths of a wider search side by side, in doubles.
constexpr int PAIR = 2;
using Pair = double __attribute__((vector_size(8 * PAIR)));
using PairInts = std::int32_t __attribute__((vector_size(4 * PAIR)));
Pair splat_pair(double x) {
  return Pair{} + x;
}
Pair smaller_pair(Pair a, Pair b) {
  return a < b ? a : b;
}
Pair larger_pair(Pair a, Pair b) {
  return a > b ? a : b;
}

// A search gives up as soon as its best path is no better than `bound`, the error of the best
// unit found so far.
template <int Width, int Offsets>
UnitCode search_nibbles(const std::int16_t* x, History h, int choice, double bound) {
  static_assert(Width % PAIR == 0);
  constexpr int PATHS = Width / PAIR;  // vectors
  constexpr int OFFSETS = Offsets;
  static_assert(OFFSETS <= 5);
  // The nearest nibble, then the others nearest the aim first: to the side of the aim, then away.
  constexpr double AWAY[5] = {0, 1, -1, 2, -2};
  constexpr int MOST = Width * OFFSETS;
  // A candidate's error and number in one key, exact in a double (the error is a whole number
  // below 2^37), so that of two equal errors the earlier candidate has the smaller key.
  constexpr std::int64_t NUMBERS = 128;
  static_assert(MOST <= NUMBERS);
  const Pair k0 = splat_pair(ADPCM_FILTERS[filter_of(choice)].k0);
  const Pair k1 = splat_pair(ADPCM_FILTERS[filter_of(choice)].k1);
  const Pair scale = splat_pair(adpcm_scale(shift_of(choice)));
  const Pair inverse = splat_pair(1.0 / adpcm_scale(shift_of(choice)));
  const Pair lowest = splat_pair(ADPCM_LOWEST_NIBBLE), highest = splat_pair(ADPCM_HIGHEST_NIBBLE);
  const Pair bottom = splat_pair(-32768.0), top = splat_pair(32767.0),
             rounding = splat_pair(ROUNDING);
  const Pair none = splat_pair(INFINITY);
  // The paths kept: their history and error (none for paths not yet begun), and for each sample
  // the nibble each took and the path it continued.
  Pair s1[PATHS], s2[PATHS], error[PATHS];
  for (int v = 0; v < PATHS; ++v) {
    s1[v] = splat_pair(h.s1);
    s2[v] = splat_pair(h.s2);
    error[v] = none;
  }
  error[0][0] = 0.0;
  std::array<std::array<std::int8_t, Width>, ADPCM_UNIT_SAMPLES> nibble, parent;
  for (int j = 0; j < ADPCM_UNIT_SAMPLES; ++j) {
    const auto at = static_cast<std::size_t>(j);
    const Pair aim = splat_pair(aim_for(x[j]));
    const Pair target = splat_pair(x[j]);
    // Candidate o × Width + path.
    Pair d[OFFSETS][PATHS], n[OFFSETS][PATHS], e[OFFSETS][PATHS];
    for (int v = 0; v < PATHS; ++v) {
      const Pair p = k0 * s1[v] + k1 * s2[v];
      const Pair ideal = (aim - p) * inverse;
      const Pair best = smaller_pair(larger_pair((ideal + rounding) - rounding, lowest), highest);
      const Pair side = ideal >= best ? splat_pair(1.0) : splat_pair(-1.0);
      for (int o = 0; o < OFFSETS; ++o) {
        const Pair nv = best + side * AWAY[o];
        const Pair dv = p + nv * scale;
        const PairInts truncated =
            __builtin_convertvector(smaller_pair(larger_pair(dv, bottom), top), PairInts);
        const Pair miss = __builtin_convertvector(truncated, Pair) - target;
        const Pair ev = error[v] + miss * miss;
        d[o][v] = dv;
        n[o][v] = nv;
        e[o][v] = (nv >= lowest && nv <= highest) ? ev : none;
      }
    }
    // The best paths: each key passed down a sorted list, without branches.
    std::array<double, Width> best;
    best.fill(INFINITY);
    for (int o = 0; o < OFFSETS; ++o) {
      for (int v = 0; v < PATHS; ++v) {
        for (int l = 0; l < PAIR; ++l) {
          const int c = (o * PATHS + v) * PAIR + l;
          double key = e[o][v][l] * NUMBERS + c;
          for (std::size_t r = 0; r < Width; ++r) {
            const double low = std::min(best[r], key);
            key = std::max(best[r], key);
            best[r] = low;
          }
        }
      }
    }
    if (best[0] >= bound * NUMBERS) return UnitCode{};  // also where no path is left
    Pair next_s1[PATHS] = {}, next_s2[PATHS] = {};
    for (int r = 0; r < Width; ++r) {
      const auto ri = static_cast<std::size_t>(r);
      const int v = r / PAIR, l = r % PAIR;
      if (best[ri] == INFINITY) {
        error[v][l] = INFINITY;
        continue;
      }
      const auto both = static_cast<std::int64_t>(best[ri]);
      const auto whole = static_cast<double>(both / NUMBERS);
      const auto c = static_cast<int>(both % NUMBERS);
      const int o = c / Width, from = c % Width;
      const int fv = from / PAIR, fl = from % PAIR;
      next_s1[v][l] = d[o][fv][fl];
      next_s2[v][l] = s1[fv][fl];
      error[v][l] = whole;
      nibble[at][ri] = static_cast<std::int8_t>(n[o][fv][fl]);
      parent[at][ri] = static_cast<std::int8_t>(from);
    }
    for (int v = 0; v < PATHS; ++v) {
      s1[v] = next_s1[v];
      s2[v] = next_s2[v];
    }
  }
  UnitCode code;
  code.filter = filter_of(choice);
  code.shift = shift_of(choice);
  code.error = error[0][0];
  std::size_t b = 0;
  for (int j = ADPCM_UNIT_SAMPLES - 1; j >= 0; --j) {
    code.nibbles[static_cast<std::size_t>(j)] = nibble[static_cast<std::size_t>(j)][b];
    b = static_cast<std::size_t>(parent[static_cast<std::size_t>(j)][b]);
  }
  return code;
}

// The nibbles that each aim at their sample, in plain doubles, for the choice the first search
// found best: its error there is the one the wider searches are weighed against.
UnitCode aimed_nibbles(const std::int16_t* x, History h, int choice) {
  const AdpcmFilter& k = ADPCM_FILTERS[filter_of(choice)];
  const double scale = adpcm_scale(shift_of(choice));
  UnitCode code;
  code.filter = filter_of(choice);
  code.shift = shift_of(choice);
  code.error = 0;
  for (int j = 0; j < ADPCM_UNIT_SAMPLES; ++j) {
    const double p = k.k0 * h.s1 + k.k1 * h.s2;
    const double n = round_nibble((aim_for(x[j]) - p) / scale);
    const double d = p + n * scale;
    const double miss = sample_of(d) - x[j];
    code.error += miss * miss;
    code.nibbles[static_cast<std::size_t>(j)] = static_cast<std::int8_t>(n);
    h = {d, h.s1};
  }
  return code;
}

using NibbleSearch = UnitCode (*)(const std::int16_t*, History, int, double);

// Each quality: whether every filter and shift is tried (else the four likeliest shifts of each
// filter), how many of the best by their aimed nibbles get a wider search, and which.
struct Search {
  bool every;
  int choices;
  NibbleSearch wider;
};

constexpr Search SEARCHES[] = {
    {false, 0, search_nibbles<4, 2>},
    {false, 3, search_nibbles<6, 2>},
    {true, 4, search_nibbles<8, 3>},
    {true, 8, search_nibbles<16, 5>},
};
static_assert(std::size(SEARCHES) == BEST_ADPCM_QUALITY + 1);

UnitCode best_unit(const std::int16_t* x, History h, const Search& search) {
  const ChoiceVectors likely = search.every ? ChoiceVectors{} : likely_choices(x, h);
  const ChoiceVectors& tried = search.every ? EVERY_CHOICE : likely;
  std::array<double, CHOICES> error;
  try_choices(x, h, tried, error);
  // The best choices by that error, the earlier of two equal first.
  const int lanes = tried.vectors * WIDTH;
  std::array<int, CHOICES> order;
  for (int l = 0; l < lanes; ++l) order[static_cast<std::size_t>(l)] = l;
  const auto better = [&](int a, int b) {
    const double ea = error[static_cast<std::size_t>(a)];
    const double eb = error[static_cast<std::size_t>(b)];
    return ea < eb || (ea == eb && tried.choice[static_cast<std::size_t>(a)] <
                                       tried.choice[static_cast<std::size_t>(b)]);
  };
  const int wider = std::max(search.choices, 1);
  std::partial_sort(order.begin(), order.begin() + wider, order.begin() + lanes, better);
  const auto choice = [&](int i) {
    return tried.choice[static_cast<std::size_t>(order[static_cast<std::size_t>(i)])];
  };
  // The best with aimed nibbles is the first path of every beam too, so a beam can only gain on it.
  UnitCode best = aimed_nibbles(x, h, choice(0));
  for (int i = 0; i < search.choices; ++i) {
    const UnitCode code = search.wider(x, h, choice(i), best.error);
    if (code.error < best.error) best = code;
  }
  return best;
}

}  // namespace

std::array<int, ADPCM_PREDICTING_FILTERS> first_likely_shifts(const std::int16_t* x, double s1,
                                                              double s2) {
  std::array<int, ADPCM_PREDICTING_FILTERS> first;
  for (int f = 0; f < ADPCM_PREDICTING_FILTERS; ++f) {
    const AdpcmFilter& k = ADPCM_FILTERS[f];
    double peak = 0, p1 = s1, p2 = s2;
    for (int j = 0; j < ADPCM_UNIT_SAMPLES; ++j) {
      peak = std::max(peak, std::fabs(x[j] - (k.k0 * p1 + k.k1 * p2)));
      p2 = p1;
      p1 = x[j];
    }
    int shift = ADPCM_SCALING_SHIFTS - 1;
    while (shift > 0 && peak > 7.5 * adpcm_scale(shift)) --shift;
    first[static_cast<std::size_t>(f)] =
        std::clamp(shift - 1, 0, ADPCM_SCALING_SHIFTS - LIKELY_SHIFTS);
  }
  return first;
}

void store_adpcm_unit(AdpcmBlockOut block, int unit, int filter, int shift,
                      std::span<const std::int8_t, ADPCM_UNIT_SAMPLES> nibbles) {
  const int u = unit % ADPCM_UNITS;
  std::uint8_t* group = block.data() + unit / ADPCM_UNITS * ADPCM_GROUP_SIZE;
  const auto parameter = static_cast<std::uint8_t>(filter << 4 | shift);
  group[ADPCM_PARAMETERS_AT + u] = parameter;
  group[ADPCM_PARAMETER_COPIES_AT[u / 4] + u % 4] = parameter;
  for (int j = 0; j < ADPCM_UNIT_SAMPLES; ++j) {
    const int field = nibbles[static_cast<std::size_t>(j)] & 0x0F;
    group[ADPCM_SAMPLES_AT + 4 * j + u / 2] |= static_cast<std::uint8_t>(field << (4 * (u % 2)));
  }
}

void encode_adpcm_block(AdpcmBlockSamples samples, AdpcmBlockOut block, AdpcmSamples decoded,
                        int quality) {
  const Search& search = SEARCHES[std::clamp(quality, FASTEST_ADPCM_QUALITY, BEST_ADPCM_QUALITY)];
  std::fill(block.begin(), block.end(), std::uint8_t{0});
  History h;  // every block starts at rest
  for (int unit = 0; unit < ADPCM_BLOCK_UNITS; ++unit) {
    const int first = unit * ADPCM_UNIT_SAMPLES;
    const UnitCode code = best_unit(samples.data() + first, h, search);
    store_adpcm_unit(block, unit, code.filter, code.shift, code.nibbles);
    // The unit again in the decoder's arithmetic, whose history the next unit starts from.
    const AdpcmFilter& filter = ADPCM_FILTERS[code.filter];
    const std::int32_t scale = adpcm_scale(code.shift);
    for (int j = 0; j < ADPCM_UNIT_SAMPLES; ++j) {
      const double d =
          predict(filter, h.s1, h.s2, code.nibbles[static_cast<std::size_t>(j)] * scale);
      h.s2 = h.s1;
      h.s1 = d;
      decoded[static_cast<std::size_t>(first + j)] = to_pcm(d);
    }
  }
}

void encode_adpcm_block(AdpcmBlockSamples samples, AdpcmBlockOut block, int quality) {
  std::array<std::int16_t, ADPCM_BLOCK_SAMPLES> decoded;
  encode_adpcm_block(samples, block, decoded, quality);
}

AdpcmBlockMade make_adpcm_block(AdpcmBlockSamples samples, AdpcmBlockOut block, int quality) {
  if (recover_adpcm_block(samples, block)) return AdpcmBlockMade::recovered;
  encode_adpcm_block(samples, block, quality);
  return AdpcmBlockMade::encoded;
}

}  // namespace druvisk
