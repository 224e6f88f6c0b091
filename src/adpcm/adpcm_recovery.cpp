// The exact recovery: from a block's samples back to bytes that decode to them.
//
// Units are taken in order. For a unit, every filter and shift is tried from the history the
// units before left, sample by sample: a prediction gives a sample for the nibbles whose value
// lands in the range that truncates to it ([t, t + 1) above zero, (t - 1, t] below, (-1, 1) at
// zero, everything past the clamp), and each nibble is checked in the decoder's own arithmetic,
// whose result is the history the next sample and unit follow. A first pass takes, at each sample,
// only the nibble whose value lies nearest the middle of that range (where an encoder aiming at
// the truncation puts it), and goes back over units alone; should that find nothing, a second
// pass goes back over every nibble that fits as well. Two solutions of a unit that leave the same
// history are one for what follows, and a unit that led nowhere from a history is remembered.
#include <algorithm>
#include <array>
#include <bit>
#include <cmath>

#include "adpcm/adpcm_choices.hpp"
#include "adpcm/adpcm_encoder.hpp"
#include "adpcm/arithmetic.hpp"

namespace druvisk {

namespace {

constexpr int CHOICES = ADPCM_PREDICTING_FILTERS * ADPCM_SCALING_SHIFTS;

// The steps each pass may take (a step: one nibble checked against one sample) before the block
// is given up: a few times what the hardest blocks an encoder makes need.
constexpr long FIRST_PASS_STEPS = 1'500'000;
constexpr long SECOND_PASS_STEPS = 3'000'000;

// How far a prediction in plain doubles may lie from the decoder's: far more than a last place.
constexpr double MARGIN = 1e-6;

struct History {
  double s1 = 0.0;
  double s2 = 0.0;
  bool operator==(const History&) const = default;
};

// Units that led nowhere from a history, in a table of fixed size; once it is full, no more are
// remembered.
class DeadEnds {
 public:
  bool contains(int unit, History h) const {
    for (std::size_t i = slot(unit, h), probes = 0; probes < SIZE; i = (i + 1) % SIZE, ++probes) {
      const Entry& e = entries_[i];
      if (e.unit == 0) return false;
      if (e.unit == unit + 1 && e.h == h) return true;
    }
    return false;
  }
  void insert(int unit, History h) {
    if (used_ * 2 >= SIZE) return;
    std::size_t i = slot(unit, h);
    while (entries_[i].unit != 0) i = (i + 1) % SIZE;
    entries_[i] = {unit + 1, h};
    ++used_;
  }

 private:
  static constexpr std::size_t SIZE = 2048;
  struct Entry {
    int unit = 0;  // the unit + 1; 0 for a free entry
    History h;
  };
  static std::size_t slot(int unit, History h) {
    std::uint64_t k = std::bit_cast<std::uint64_t>(h.s1) * 0x9E3779B97F4A7C15u;
    k ^= std::bit_cast<std::uint64_t>(h.s2) + static_cast<std::uint64_t>(unit);
    k *= 0xBF58476D1CE4E5B9u;
    return static_cast<std::size_t>(k >> 40) % SIZE;
  }
  std::array<Entry, SIZE> entries_{};
  std::size_t used_ = 0;
};

// The histories a unit's solutions left so far, from one history: a few are remembered.
struct Tried {
  std::array<History, 16> h;
  int count = 0;
  bool seen(History x) const {
    return std::find(h.begin(), h.begin() + count, x) != h.begin() + count;
  }
  void add(History x) {
    if (count < static_cast<int>(h.size())) h[static_cast<std::size_t>(count++)] = x;
  }
};

struct Solution {
  std::uint8_t filter;
  std::uint8_t shift;
  std::array<std::int8_t, ADPCM_UNIT_SAMPLES> nibbles;
};

struct Recovery {
  const std::int16_t* samples;
  bool every_nibble;  // the second pass
  long steps_left;
  DeadEnds dead_ends;
  std::array<Solution, ADPCM_BLOCK_UNITS> units;
};

// A sample's nibbles in the order they are tried: nearest the middle of the sample's range first.
// Only those whose value, in plain doubles, lands within the range (with a margin) are offered.
struct Nibbles {
  int first;  // nearest
  int side;   // the way to the second nearest
  int low, high;
  bool unsure;  // the aim lies halfway between two nibbles, as doubles see it
  int k = 0;    // the next to offer

  // The next nibble, or false when none is left.
  bool next(int& n) {
    while (k <= 2 * (ADPCM_HIGHEST_NIBBLE - ADPCM_LOWEST_NIBBLE) + 1) {
      const int step = (k + 1) / 2;
      const int at = first + (k % 2 == 1 ? side * step : -side * step);
      ++k;
      if (at >= low && at <= high) {
        n = at;
        return true;
      }
    }
    return false;
  }
};

// What gives a sample: the predictions in [low, high] (each end open or not, as the sample
// says) and the middle of them, where an encoder aiming at the truncation puts it.
struct Range {
  double low, high, aim;
};

Range range_of(std::int16_t y) {
  if (y == 32767) return {32767.0, INFINITY, 32767.5};
  if (y == -32768) return {-INFINITY, -32768.0, -32768.5};
  if (y > 0) return {static_cast<double>(y), y + 1.0, y + 0.5};
  if (y < 0) return {y - 1.0, static_cast<double>(y), y - 0.5};
  return {-1.0, 1.0, 0.0};
}

// The whole numbers at or above, at or below, and nearest x, for x clamped to [-9, 8] first:
// where there is a nibble at all.
constexpr double NIBBLE_BIAS = 16.0;
int at_or_above(double x) {
  const double c = std::clamp(x, ADPCM_LOWEST_NIBBLE - 1.0, ADPCM_HIGHEST_NIBBLE + 1.0);
  const int below = static_cast<int>(c + NIBBLE_BIAS) - static_cast<int>(NIBBLE_BIAS);
  return below < c ? below + 1 : below;
}
int at_or_below(double x) {
  const double c = std::clamp(x, ADPCM_LOWEST_NIBBLE - 1.0, ADPCM_HIGHEST_NIBBLE + 1.0);
  return static_cast<int>(c + NIBBLE_BIAS) - static_cast<int>(NIBBLE_BIAS);
}

Nibbles nibbles_for(const Range& range, double p, double scale) {
  const double inverse = 1.0 / scale;
  Nibbles n{};
  n.low = std::max(at_or_above((range.low - p) * inverse - MARGIN), ADPCM_LOWEST_NIBBLE);
  n.high = std::min(at_or_below((range.high - p) * inverse + MARGIN), ADPCM_HIGHEST_NIBBLE);
  const double ideal = std::clamp((range.aim - p) * inverse, double{ADPCM_LOWEST_NIBBLE},
                                  double{ADPCM_HIGHEST_NIBBLE});
  n.first = at_or_below(ideal + 0.5);
  n.side = ideal >= n.first ? 1 : -1;
  n.unsure = std::fabs(std::fabs(ideal - n.first) - 0.5) < MARGIN;
  return n;
}

// A unit's nibbles for one choice found in plain doubles, as the first pass takes them: the walk
// finds what the decoder's arithmetic would, unless a prediction lies within the margin of the
// edge of its sample's range, or the aim halfway between two nibbles.
enum class Walk { fits, fails, unsure };

Walk walk_in_doubles(const std::int16_t* y, const AdpcmFilter& k, std::int32_t scale, History h,
                     std::array<std::int8_t, ADPCM_UNIT_SAMPLES>& nibbles, long& steps) {
  for (int j = 0; j < ADPCM_UNIT_SAMPLES; ++j) {
    const Range range = range_of(y[j]);
    const double p = k.k0 * h.s1 + k.k1 * h.s2;
    Nibbles order = nibbles_for(range, p, scale);
    if (order.unsure) return Walk::unsure;
    int n;
    bool found = false;
    while (!found && order.next(n)) {
      ++steps;
      const double d = p + n * scale;
      if (d < range.low - MARGIN || d > range.high + MARGIN) continue;
      if (d < range.low + MARGIN || d > range.high - MARGIN) return Walk::unsure;
      nibbles[static_cast<std::size_t>(j)] = static_cast<std::int8_t>(n);
      h = {d, h.s1};
      found = true;
    }
    if (!found) return Walk::fails;
  }
  return Walk::fits;
}

// One step of a unit's search: the history before the sample, its nibbles, the one taken.
struct Step {
  History h;
  Nibbles nibbles;
  bool taken;
  std::int8_t n;
};

bool solve(Recovery& r, int unit, History from) {
  if (unit == ADPCM_BLOCK_UNITS) return true;
  if (r.dead_ends.contains(unit, from)) return false;
  const std::int16_t* y = r.samples + unit * ADPCM_UNIT_SAMPLES;
  Tried tried;
  Solution& solution = r.units[static_cast<std::size_t>(unit)];
  // A solution of the unit that leaves `after`: the units after it, unless an equal one was
  // tried. True once the block is solved.
  const auto go_on = [&](History after) {
    if (tried.seen(after) || r.dead_ends.contains(unit + 1, after)) return false;
    tried.add(after);
    return solve(r, unit + 1, after);
  };
  // The choices the encoder tries first for these samples, then the others.
  std::array<int, CHOICES> order;
  const std::array<int, ADPCM_PREDICTING_FILTERS> likely = first_likely_shifts(y, from.s1, from.s2);
  int at = 0;
  for (int f = 0; f < ADPCM_PREDICTING_FILTERS; ++f) {
    for (int l = 0; l < LIKELY_SHIFTS; ++l) {
      order[static_cast<std::size_t>(at++)] =
          f * ADPCM_SCALING_SHIFTS + likely[static_cast<std::size_t>(f)] + l;
    }
  }
  for (int choice = 0; choice < CHOICES; ++choice) {
    const int f = choice / ADPCM_SCALING_SHIFTS, shift = choice % ADPCM_SCALING_SHIFTS;
    const int first = likely[static_cast<std::size_t>(f)];
    if (shift < first || shift >= first + LIKELY_SHIFTS)
      order[static_cast<std::size_t>(at++)] = choice;
  }
  std::array<Step, ADPCM_UNIT_SAMPLES> steps;
  for (const int choice : order) {
    if (r.steps_left < 0) return false;
    const int filter = choice / ADPCM_SCALING_SHIFTS;
    const int shift = choice % ADPCM_SCALING_SHIFTS;
    const AdpcmFilter& k = ADPCM_FILTERS[filter];
    const std::int32_t scale = adpcm_scale(shift);
    solution.filter = static_cast<std::uint8_t>(filter);
    solution.shift = static_cast<std::uint8_t>(shift);
    if (!r.every_nibble) {
      // Most choices fail within a few samples: found so in doubles, the walk in the decoder's
      // arithmetic is left for those that fit, to give their history.
      long walked = 0;
      const Walk walk = walk_in_doubles(y, k, scale, from, solution.nibbles, walked);
      r.steps_left -= walked;
      if (walk == Walk::fails) continue;
      if (walk == Walk::fits) {
        History h = from;
        bool fits = true;
        for (int j = 0; j < ADPCM_UNIT_SAMPLES && fits; ++j) {
          const double d =
              predict(k, h.s1, h.s2, solution.nibbles[static_cast<std::size_t>(j)] * scale);
          fits = to_pcm(d) == y[j];
          h = {d, h.s1};
        }
        r.steps_left -= ADPCM_UNIT_SAMPLES;
        if (fits) {
          if (go_on(h)) return true;
          continue;
        }
      }
    }
    const auto begin = [&](int j, History h) {
      Step& s = steps[static_cast<std::size_t>(j)];
      s.h = h;
      s.taken = false;
      s.nibbles = nibbles_for(range_of(y[j]), k.k0 * h.s1 + k.k1 * h.s2, scale);
    };
    begin(0, from);
    int j = 0;
    while (j >= 0) {
      if (--r.steps_left < 0) return false;
      Step& s = steps[static_cast<std::size_t>(j)];
      int n;
      // The first pass goes back over no nibble: the first that fits is the only one taken.
      if (!(r.every_nibble || !s.taken) || !s.nibbles.next(n)) {
        --j;
        continue;
      }
      const double d = predict(k, s.h.s1, s.h.s2, n * scale);
      if (to_pcm(d) != y[j]) continue;
      s.taken = true;
      s.n = static_cast<std::int8_t>(n);
      const History after{d, s.h.s1};
      if (j + 1 < ADPCM_UNIT_SAMPLES) {
        begin(++j, after);
        continue;
      }
      for (int i = 0; i < ADPCM_UNIT_SAMPLES; ++i) {
        solution.nibbles[static_cast<std::size_t>(i)] = steps[static_cast<std::size_t>(i)].n;
      }
      if (go_on(after)) return true;
    }
  }
  r.dead_ends.insert(unit, from);
  return false;
}

}  // namespace

bool recover_adpcm_block(AdpcmBlockSamples samples, AdpcmBlockOut block) {
  Recovery r{samples.data(), false, FIRST_PASS_STEPS, {}, {}};
  bool found = solve(r, 0, {});
  if (!found && r.steps_left >= 0) {
    r.every_nibble = true;
    r.steps_left = SECOND_PASS_STEPS;
    r.dead_ends = {};
    found = solve(r, 0, {});
  }
  if (!found) return false;
  std::fill(block.begin(), block.end(), std::uint8_t{0});
  for (int unit = 0; unit < ADPCM_BLOCK_UNITS; ++unit) {
    const Solution& s = r.units[static_cast<std::size_t>(unit)];
    store_adpcm_unit(block, unit, s.filter, s.shift, s.nibbles);
  }
  return true;
}

}  // namespace druvisk
