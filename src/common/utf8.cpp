#include "common/utf8.hpp"

namespace druvisk {

namespace {

bool is_continuation(unsigned char byte) {
  return (byte & 0xC0) == 0x80;
}

// One character: a valid sequence, or else a single byte.
std::size_t character_bytes(const char* text) {
  const std::size_t n = utf8_sequence_length(text);
  return n == 0 ? 1 : n;
}

}  // namespace

std::size_t utf8_sequence_length(const char* text) {
  const auto* b = reinterpret_cast<const unsigned char*>(text);
  if (b[0] < 0x80) return b[0] == 0 ? 0 : 1;
  // The lead byte says the length; the second byte's range keeps out overlong forms, surrogates
  // and what lies past U+10FFFF.
  std::size_t length = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (b[0] >= 0xC2 && b[0] <= 0xDF) {
    length = 2;
  } else if (b[0] >= 0xE0 && b[0] <= 0xEF) {
    length = 3;
    if (b[0] == 0xE0) low = 0xA0;
    if (b[0] == 0xED) high = 0x9F;
  } else if (b[0] >= 0xF0 && b[0] <= 0xF4) {
    length = 4;
    if (b[0] == 0xF0) low = 0x90;
    if (b[0] == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (b[1] < low || b[1] > high) return 0;
  for (std::size_t i = 2; i < length; ++i) {
    if (!is_continuation(b[i])) return 0;
  }
  return length;
}

void append_valid_utf8(std::string& out, const char* text) {
  for_each_utf8(
      text, [&](const char* at, std::size_t bytes) { out.append(at, bytes); },
      [&](const char*) { out.append("\xEF\xBF\xBD"); });
}

std::size_t utf8_prefix_bytes(const char* text, std::size_t characters) {
  std::size_t at = 0;
  for (std::size_t c = 0; c < characters && text[at] != '\0'; ++c) at += character_bytes(text + at);
  return at;
}

std::size_t utf8_characters(const char* text) {
  std::size_t count = 0;
  for (std::size_t at = 0; text[at] != '\0'; at += character_bytes(text + at)) ++count;
  return count;
}

}  // namespace druvisk
