#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>

#include "common/compat.hpp"
#include "record/record.hpp"

namespace druvisk {

namespace {

// The field's parts: sign, the exponent without its bias, the 64-bit significand with its explicit
// leading bit. The value is significand × 2^(exponent - 63).
struct Extended {
  bool negative;
  int exponent;
  std::uint64_t significand;
  bool finite;
};

Extended parts(std::span<const std::uint8_t, 10> b) {
  Extended x{};
  x.negative = (b[0] & 0x80) != 0;
  const int biased = (b[0] & 0x7F) << 8 | b[1];
  x.exponent = biased - 16383;
  x.finite = biased != 0x7FFF;
  for (std::size_t i = 2; i < 10; ++i) x.significand = x.significand << 8 | b[i];
  return x;
}

}  // namespace

std::int32_t extended_rate(std::span<const std::uint8_t, 10> b) {
  // e is the number of bits in the value's whole part; the mantissa's leading bit is explicit.
  int e = ((b[0] & 0x7F) << 8 | b[1]) - 16382;
  if (e < 0) return 0;

  std::uint32_t v = 0;
  std::size_t i = 2;
  for (; e >= 8 && i < 10; e -= 8, ++i) v = v << 8 | b[i];
  if (e > 0) {
    // A whole part wider than the 64-bit mantissa goes on with zero bits; past 32 of them
    // nothing of the mantissa is left in v.
    const std::uint32_t next = i < 10 ? static_cast<std::uint32_t>(b[i]) >> (8 - e) : 0;
    v = (e < 32 ? v << e : 0) | next;
  }
  v &= 0x7FFFFFFF;
  const auto magnitude = static_cast<std::int32_t>(v);
  return (b[0] & 0x80) != 0 ? -magnitude : magnitude;
}

std::array<std::uint8_t, 10> extended_field(std::int64_t whole) {
  std::array<std::uint8_t, 10> field{};
  if (whole == 0) return field;  // zero is all zero bits
  const bool negative = whole < 0;
  std::uint64_t m =
      negative ? 0 - static_cast<std::uint64_t>(whole) : static_cast<std::uint64_t>(whole);
  // The leading bit goes to the significand's top, explicit; the exponent counts the bits above it.
  const int top = 63 - std::countl_zero(m);
  m <<= 63 - top;
  const int biased = 16383 + top;
  field[0] = static_cast<std::uint8_t>((negative ? 0x80 : 0) | biased >> 8);
  field[1] = static_cast<std::uint8_t>(biased);
  for (std::size_t i = 0; i < 8; ++i) field[2 + i] = static_cast<std::uint8_t>(m >> (56 - 8 * i));
  return field;
}

bool extended_is_exactly(std::span<const std::uint8_t, 10> field, std::uint32_t rate) {
  const Extended x = parts(field);
  // A whole number from 1 to 2^32 - 1 has its leading bit at 2^0 to 2^31.
  if (!x.finite || x.negative || rate == 0 || x.exponent < 0 || x.exponent > 31) return false;
  const int fraction_bits = 63 - x.exponent;
  const std::uint64_t fraction = x.significand & ((std::uint64_t{1} << fraction_bits) - 1);
  return fraction == 0 && (x.significand >> fraction_bits) == rate;
}

void describe_extended(std::span<const std::uint8_t, 10> field, ExtendedText& text) {
  const Extended x = parts(field);
  const char* sign = x.negative ? "-" : "";
  if (!x.finite) {
    // Infinity has nothing but the leading bit in its significand.
    const bool infinite = (x.significand << 1) == 0;
    std::snprintf(text, sizeof text, "%s",
                  infinite ? (x.negative ? "-infinity" : "infinity") : "not a number");
    return;
  }
  // The significand's 64 bits are exact in a long double where that is the x87 type; elsewhere
  // the text is that value to a double's precision, which is plenty to tell a rate by.
  long double value = std::ldexp(static_cast<long double>(x.significand), x.exponent - 63);
  if (x.negative) value = -value;
  const std::to_chars_result r = std::to_chars(text, text + sizeof text - 1, value);
  *r.ptr = '\0';
  if (r.ec != std::errc{}) std::snprintf(text, sizeof text, "%s(out of range)", sign);
}

std::optional<std::array<std::uint8_t, 10>> read_rate_field(std::FILE* archive) {
  std::array<std::uint8_t, 10> field{};
  if (std::fread(field.data(), 1, field.size(), archive) != field.size()) return std::nullopt;
  return field;
}

std::optional<std::int32_t> read_extended_rate(std::FILE* archive) {
  const std::optional<std::array<std::uint8_t, 10>> field = read_rate_field(archive);
  if (!field) return std::nullopt;
  return extended_rate(*field);
}

}  // namespace druvisk
