// Names are UTF-8 text. These count and check its characters; a byte that does not begin a valid
// sequence counts as a character of its own, so any bytes at all can be measured.
#pragma once

#include <cstddef>
#include <string>

namespace druvisk {

// The length in bytes of the valid UTF-8 sequence at text (1 to 4), or 0 when the bytes there are
// not one: a stray continuation byte, an overlong form, a surrogate, beyond U+10FFFF, cut short.
std::size_t utf8_sequence_length(const char* text);

// Walks text in order: character(at, bytes) for each valid UTF-8 sequence, stray(at) for each
// byte that begins none.
template <typename Character, typename Stray>
void for_each_utf8(const char* text, Character character, Stray stray) {
  for (const char* at = text; *at != '\0';) {
    const std::size_t length = utf8_sequence_length(at);
    if (length == 0) {
      stray(at);
      ++at;
    } else {
      character(at, length);
      at += length;
    }
  }
}

// Appends text to out as valid UTF-8: each byte that begins no valid sequence becomes U+FFFD.
void append_valid_utf8(std::string& out, const char* text);

// The bytes the first `characters` characters of text take.
std::size_t utf8_prefix_bytes(const char* text, std::size_t characters);

// How many characters text holds.
std::size_t utf8_characters(const char* text);

}  // namespace druvisk
