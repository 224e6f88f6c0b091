// What the tool takes from C++20's library and POSIX that a standard library without it lacks:
// emscripten's libc++ (the WebAssembly build) has no std::bit_cast, no
// std::make_unique_for_overwrite and no floating-point std::to_chars, and its <sys/types.h>
// does not bring pwrite along. Each stand-in is defined only where the library has no such name,
// and does what the standard's does for the uses the tool makes of it, so that every build writes
// the same bytes and texts. Elsewhere this header adds nothing.
#pragma once

#include <memory>
#include <version>

#if !defined(__cpp_lib_bit_cast)
#include <type_traits>
#endif

#if defined(__EMSCRIPTEN__)
#include <unistd.h>  // pwrite

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#endif

namespace std {

#if !defined(__cpp_lib_bit_cast)
template <typename To, typename From>
requires(sizeof(To) == sizeof(From) && is_trivially_copyable_v<To> &&
         is_trivially_copyable_v<From>) constexpr To bit_cast(const From& from) noexcept {
  return __builtin_bit_cast(To, from);
}
#endif

#if !defined(__cpp_lib_smart_ptr_for_overwrite)
// The array form only: the tool's buffers are written before they are read.
template <typename T>
requires is_unbounded_array_v<T> unique_ptr<T> make_unique_for_overwrite(size_t count) {
  return unique_ptr<T>(new remove_extent_t<T>[count]);
}
#endif

#if defined(__EMSCRIPTEN__)
// The shortest text of a value whose significand has at most 64 bits (an x87 extended value, as
// the archive's rate field holds), as the tool prints it where long double is that type: the
// fewest significant digits that read back to the same 64-bit significand, in fixed notation or
// in scientific, whichever is shorter (fixed on a tie). Here long double has 113 bits, so each
// printing below is exact, and the reading back rounds to 64 bits with ties to even.
inline to_chars_result to_chars(char* first, char* last, long double value) {
  const auto to_64_bits = [](long double x) {
    if (x == 0 || !std::isfinite(x)) return x;
    int exponent = 0;
    const long double fraction = std::frexp(x, &exponent);
    return std::ldexp(std::rint(std::ldexp(fraction, 64)), exponent - 64);
  };
  char scientific[64];
  int digits = 1;
  for (; digits < 40; ++digits) {
    std::snprintf(scientific, sizeof scientific, "%.*Le", digits - 1, value);
    if (to_64_bits(std::strtold(scientific, nullptr)) == value) break;
  }
  const char* e = std::strchr(scientific, 'e');
  const int power = e == nullptr ? 0 : std::atoi(e + 1);
  char fixed[128];
  if (power >= digits - 1) {
    // The digits, then zeros to the point: a whole number is told no closer than its digits.
    char* out = fixed;
    for (const char* p = scientific; p != e; ++p) {
      if (*p != '.') *out++ = *p;
    }
    for (int zeros = power - (digits - 1); zeros > 0 && out < fixed + sizeof fixed - 1; --zeros)
      *out++ = '0';
    *out = '\0';
  } else {
    std::snprintf(fixed, sizeof fixed, "%.*Lf", digits - 1 - power, value);
  }
  const char* text = std::strlen(fixed) <= std::strlen(scientific) ? fixed : scientific;
  const size_t size = std::strlen(text);
  if (static_cast<size_t>(last - first) < size) return {last, errc::value_too_large};
  std::memcpy(first, text, size);
  return {first + size, errc{}};
}
#endif

}  // namespace std
