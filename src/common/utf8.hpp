// Names are UTF-8 text. These count and check its characters; a byte that does not begin a valid
// sequence counts as a character of its own, so any bytes at all can be measured.
#pragma once

#include <cstddef>

namespace druvisk {

// The length in bytes of the valid UTF-8 sequence at text (1 to 4), or 0 when the bytes there are
// not one: a stray continuation byte, an overlong form, a surrogate, beyond U+10FFFF, cut short.
std::size_t utf8_sequence_length(const char* text);

// The bytes the first `characters` characters of text take.
std::size_t utf8_prefix_bytes(const char* text, std::size_t characters);

// How many characters text holds.
std::size_t utf8_characters(const char* text);

}  // namespace druvisk
