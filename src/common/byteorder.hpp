// Byte order and the archive's 32-bit arithmetic: the big-endian readers of the archive's
// numbers, the little-endian stores of a WAV file's, and the wrapping sums and products of sizes.
//
// Numbers in the archive are big-endian; numbers in a WAV file are little-endian. Offsets, sizes
// and counts in the archive are signed 32-bit values whose sums wrap as two's complement.
#pragma once

#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace druvisk {

// Reads two bytes, most significant first. A byte past the end of the archive reads as 0xFF, so
// a size read at the very end of the archive comes out as -1.
std::uint16_t read_be16(std::FILE* in);

// Two read_be16, the high half first; callers treat the value as signed.
std::int32_t read_be32(std::FILE* in);

// Signed 32-bit sum that wraps instead of overflowing, as the archive's sizes do.
constexpr std::int32_t wrapping_add(std::int32_t a, std::int32_t b) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) + static_cast<std::uint32_t>(b));
}

constexpr std::int32_t wrapping_mul(std::int32_t a, std::int32_t b) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) * static_cast<std::uint32_t>(b));
}

inline void store_le16(std::uint8_t* at, std::uint16_t value) {
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(at, &value, 2);  // one store where the host's order is WAV's
  } else {
    at[0] = static_cast<std::uint8_t>(value);
    at[1] = static_cast<std::uint8_t>(value >> 8);
  }
}

inline void store_le32(std::uint8_t* at, std::uint32_t value) {
  store_le16(at, static_cast<std::uint16_t>(value));
  store_le16(at + 2, static_cast<std::uint16_t>(value >> 16));
}

}  // namespace druvisk
