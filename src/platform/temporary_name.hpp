// The names of the temporaries that outputs are written to, and how a run tells its own from a
// user's files. A temporary stands beside its output as a dot, the output's name, the tool's
// marker and six drawn letters or digits: `.trac0001.wav.druvisk-k3x9qa`. No user names a file
// so, and a file of that form is still taken for a stale temporary only when what it holds could
// be one (the platform files check the rest: a regular file, one link, the run's owner, no run's
// lock, not the archive).
//
// Only text is worked out here; platform_posix.cpp and platform_windows.cpp ask the system.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace druvisk {

// The longest name a folder holds, in bytes of UTF-8 (on Windows in UTF-16 units, which are
// never more than the bytes).
inline constexpr std::size_t FOLDER_ENTRY_MAX = 255;

inline constexpr std::string_view TEMPORARY_MARKER = ".druvisk-";
inline constexpr std::size_t TEMPORARY_DRAWN = 6;

// A temporary's name without its drawn letters, for an output's last name part. Where the whole
// would not fit in a folder's entry, the output's name is cut at a character's end and a digest of
// it follows, so that each output still has a stem of its own.
struct TemporaryStem {
  char text[FOLDER_ENTRY_MAX + 1];
  std::size_t length;
  std::string_view view() const { return {text, length}; }
};
TemporaryStem temporary_stem(std::string_view output_name);

// The whole name: the stem and six letters or digits drawn from seed. name holds at least
// FOLDER_ENTRY_MAX + 1 bytes; it ends with a NUL.
void make_temporary_name(const TemporaryStem& stem, std::uint64_t seed, char* name);

// Whether a folder's entry is a temporary of that stem.
bool is_temporary_of(std::string_view entry, const TemporaryStem& stem);

// Whether a file that begins with these bytes (its first four, or all it has when it is shorter)
// could be an output in work: empty, a WAV or FLAC file's header, an archive's first record (a
// pack's NEW), or the zeros of room set aside before its header was written.
bool could_be_an_output_in_work(std::span<const std::uint8_t> first);

}  // namespace druvisk
