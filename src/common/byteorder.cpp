/*
 * Builds big-endian numbers from single bytes by shifts, so the host's byte order plays no part.
 */
#include "common/byteorder.hpp"

namespace druvisk {

namespace {

std::uint8_t read_byte_or_ff(std::FILE* in) {
  const int c = std::getc(in);
  return c == EOF ? std::uint8_t{0xFF} : static_cast<std::uint8_t>(c);
}

}  // namespace

std::uint16_t read_be16(std::FILE* in) {
  // Two statements, as the operands of one expression could be read in either order.
  const std::uint8_t high = read_byte_or_ff(in);
  const std::uint8_t low = read_byte_or_ff(in);
  return static_cast<std::uint16_t>(high << 8 | low);
}

std::int32_t read_be32(std::FILE* in) {
  const std::uint32_t high = read_be16(in);
  const std::uint32_t low = read_be16(in);
  return static_cast<std::int32_t>(high << 16 | low);
}

}  // namespace druvisk
