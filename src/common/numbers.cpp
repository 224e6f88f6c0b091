/*
 * Reads a sign and a magnitude separately, gathering the digits unsigned against the limit of that
 * sign, so that no step overflows.
 */
#include "common/numbers.hpp"

#include <climits>

namespace druvisk {

namespace {

bool blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool digit(char c) {
  return c >= '0' && c <= '9';
}

}  // namespace

WholeNumber read_whole_number(const char* text) {
  const char* c = text;
  while (blank(*c)) ++c;
  const bool negative = *c == '-';
  if (*c == '+' || *c == '-') ++c;
  if (!digit(*c)) return WholeNumber{0, text, false};
  // The magnitude as far as long long reaches on this side of zero.
  const unsigned long long limit =
      negative ? static_cast<unsigned long long>(LLONG_MAX) + 1 : LLONG_MAX;
  unsigned long long magnitude = 0;
  bool beyond = false;
  // Digits past the limit are still stepped over, so end lies behind the whole number.
  for (; digit(*c); ++c) {
    const auto d = static_cast<unsigned long long>(*c - '0');
    // Tests magnitude * 10 + d > limit without computing it: with limit 127, 12 then 7 passes (12
    // > 12 fails), 12 then 8 is beyond (12 > 11).
    if (beyond || magnitude > (limit - d) / 10) {
      beyond = true;
    } else {
      magnitude = magnitude * 10 + d;
    }
  }
  if (beyond) return WholeNumber{negative ? LLONG_MIN : LLONG_MAX, c, true};
  if (!negative) return WholeNumber{static_cast<long long>(magnitude), c, false};
  return WholeNumber{magnitude == limit ? LLONG_MIN : -static_cast<long long>(magnitude), c, false};
}

}  // namespace druvisk
