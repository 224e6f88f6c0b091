// The exact recovery: from a block's samples back to bytes that decode to them.
//
// Units are taken in order. For a unit, every filter and shift is tried from the history the
// units before left (those the encoder would try first, first), sample by sample: a prediction
// gives a sample for the nibbles whose value lands in the range that truncates to it ([t, t + 1)
// above zero, (t - 1, t] below, (-1, 1) at zero, everything past the clamp), and each nibble is
// checked in the decoder's own arithmetic, whose result is the history the next sample and unit
// follow. Where several nibbles fit, the one whose value lies nearest the middle of the range
// (where an encoder aiming at the truncation puts it) comes first. The first pass takes only
// those, and goes back over the units alone; the passes after it let each unit depart from them a
// little more, the last as far as it likes. Two solutions of a unit that leave the same history
// are one for what follows, and a unit that led nowhere from a history is remembered.
//
// The search keeps its state on the stack, some 400 KB at the deepest (a frame for each unit).
#include <algorithm>
#include <array>
#include <bit>
#include <cmath>

#include "adpcm/adpcm_choices.hpp"
#include "adpcm/adpcm_encoder.hpp"
#include "adpcm/arithmetic.hpp"
#include "common/compat.hpp"

namespace druvisk {

namespace {

constexpr int CHOICES = ADPCM_PREDICTING_FILTERS * ADPCM_SCALING_SHIFTS;

// The passes: how far each unit may depart from the nearest nibbles, and the steps the pass may
// take (a step: one nibble checked against one sample) before it gives up. An encoder departs
// from the nearest where several nibbles give a sample (clamped samples, 0 at a scale of 1) and a
// search found a better history; most blocks need no departure, a few one or two. Of some 1,400
// blocks of eight kinds of sound made by three encoders, the hardest took 27,000 steps in the
// first or second pass and 51,000 in the third; the bounds leave room above that, and hold a
// block that is no decoder's output, yet passes the cheap test below (clipped sound, mostly), to
// some 4 ms of search on one core before it is encoded afresh.
struct Pass {
  int departures;
  long steps;
};
constexpr Pass PASSES[] = {{0, 100'000}, {1, 60'000}, {3, 60'000}, {1 << 20, 30'000}};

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
  // How far a unit may depart from the nearest nibbles: taking the k-th nibble that fits a sample
  // (from 0, nearest first) departs by k.
  int departures;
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
  int fitting;  // the nibbles that fit so far
  int spent;    // the departures from the nearest nibble before this sample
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
    if (r.departures == 0) {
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
    const auto begin = [&](int j, History h, int spent) {
      Step& s = steps[static_cast<std::size_t>(j)];
      s.h = h;
      s.fitting = 0;
      s.spent = spent;
      s.nibbles = nibbles_for(range_of(y[j]), k.k0 * h.s1 + k.k1 * h.s2, scale);
    };
    begin(0, from, 0);
    int j = 0;
    while (j >= 0) {
      if (--r.steps_left < 0) return false;
      Step& s = steps[static_cast<std::size_t>(j)];
      int n;
      if (s.spent + s.fitting > r.departures || !s.nibbles.next(n)) {
        --j;
        continue;
      }
      const double d = predict(k, s.h.s1, s.h.s2, n * scale);
      if (to_pcm(d) != y[j]) continue;
      const int spent = s.spent + s.fitting++;
      s.n = static_cast<std::int8_t>(n);
      const History after{d, s.h.s1};
      if (j + 1 < ADPCM_UNIT_SAMPLES) {
        begin(++j, after, spent);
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

// The cheap test before the search: whether the samples can be a decoder's output at all. Each
// prediction is followed as an interval of the values it can take, every unit under every filter
// and scale, and a unit's histories as the smallest box holding those of every choice that fits
// it. A sample fits a choice when some nibble lands the interval on the values that give the
// sample. The boxes only ever hold more than the decoder can reach, so a block turned away here
// has no bytes that decode to it; the search would spend its whole bound finding so. Exact zeros
// from the block's start keep the history exactly zero, so a faint sample after digital silence,
// which no nibble times a power of two gives, is caught at once.
struct Interval {
  double low = 0.0;
  double high = 0.0;

  bool operator==(const Interval&) const = default;
};

// k × x for an interval x, where an unbounded end times a zero coefficient is zero.
Interval times(double k, Interval x) {
  if (k == 0.0) return {};
  const double a = k * x.low, b = k * x.high;
  return k > 0 ? Interval{a, b} : Interval{b, a};
}

// The values that give the sample y, both ends taken in.
Interval values_giving(std::int16_t y) {
  const Range r = range_of(y);
  return {r.low, r.high};
}

// How far the decoder's rounding may move a prediction from its value in plain doubles, and a
// little more: its operands are below 2^25 where real sound lies, and past that the margin grows
// with them.
double rounding_margin(Interval p) {
  return 1e-6 + 1e-12 * std::max(std::fabs(p.low), std::fabs(p.high));
}

// The history after a unit under one choice, or false when the choice cannot give its samples.
bool follow(const std::int16_t* y, const AdpcmFilter& k, std::int32_t scale, Interval& s1,
            Interval& s2) {
  for (int j = 0; j < ADPCM_UNIT_SAMPLES; ++j) {
    const Interval a = times(k.k0, s1), b = times(k.k1, s2);
    Interval p{a.low + b.low, a.high + b.high};
    const double margin = rounding_margin(p);
    p.low -= margin;
    p.high += margin;
    const Interval want = values_giving(y[j]);
    Interval d;
    if (scale == 0) {
      d = {std::max(p.low, want.low), std::min(p.high, want.high)};
    } else {
      // The nibbles whose step lands p on the wanted values.
      const double lowest = std::ceil((want.low - p.high) / scale);
      const double highest = std::floor((want.high - p.low) / scale);
      const double n_low = std::max(lowest, double{ADPCM_LOWEST_NIBBLE});
      const double n_high = std::min(highest, double{ADPCM_HIGHEST_NIBBLE});
      if (!(n_low <= n_high)) return false;
      d = {std::max(p.low + n_low * scale, want.low), std::min(p.high + n_high * scale, want.high)};
    }
    if (!(d.low <= d.high)) return false;
    s2 = s1;
    s1 = d;
  }
  return true;
}

bool may_be_decoder_output(const std::int16_t* samples) {
  Interval s1, s2;  // every block starts at rest
  for (int unit = 0; unit < ADPCM_BLOCK_UNITS; ++unit) {
    const std::int16_t* y = samples + unit * ADPCM_UNIT_SAMPLES;
    // No history can lie outside the values that give the unit's last two samples.
    const Interval widest1 = values_giving(y[ADPCM_UNIT_SAMPLES - 1]);
    const Interval widest2 = values_giving(y[ADPCM_UNIT_SAMPLES - 2]);
    bool fits = false;
    Interval next1, next2;
    // The finest scales first: they fit the most, and once the box is as wide as it can be, no
    // other choice widens it. Shifts past 12 scale by nothing; filters past the fourth predict
    // nothing, as the first does.
    for (int shift = ADPCM_SCALING_SHIFTS;
         shift >= 0 && !(fits && next1 == widest1 && next2 == widest2); --shift) {
      for (int f = 0; f < ADPCM_PREDICTING_FILTERS; ++f) {
        Interval a = s1, b = s2;
        if (!follow(y, ADPCM_FILTERS[f], adpcm_scale(shift), a, b)) continue;
        if (!fits) {
          next1 = a;
          next2 = b;
          fits = true;
        } else {
          next1 = {std::min(next1.low, a.low), std::max(next1.high, a.high)};
          next2 = {std::min(next2.low, b.low), std::max(next2.high, b.high)};
        }
      }
    }
    if (!fits) return false;
    s1 = next1;
    s2 = next2;
  }
  return true;
}

}  // namespace

bool recover_adpcm_block(AdpcmBlockSamples samples, AdpcmBlockOut block) {
  if (!may_be_decoder_output(samples.data())) return false;
  Recovery r{samples.data(), 0, 0, {}, {}};
  bool found = false;
  for (const Pass& pass : PASSES) {
    r.departures = pass.departures;
    r.steps_left = pass.steps;
    r.dead_ends = {};
    found = solve(r, 0, {});
    if (found) break;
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
