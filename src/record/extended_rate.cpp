#include <array>

#include "record/record.hpp"

namespace druvisk {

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

std::optional<std::int32_t> read_extended_rate(std::FILE* archive) {
  std::array<std::uint8_t, 10> field{};
  if (std::fread(field.data(), 1, field.size(), archive) != field.size()) return std::nullopt;
  return extended_rate(field);
}

}  // namespace druvisk
