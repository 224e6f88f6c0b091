// The archive's and the outputs' streams where stdio alone falls short: 64-bit positions (an
// archive may be larger than any 32-bit offset reaches), room set aside for an output before it is
// written and given back, positional writes, second streams on an output, and the close of a
// written stream that tells its first error. stream_posix.cpp and stream_windows.cpp each give
// what the system differs in; stream.cpp the close, which is the same everywhere.
#pragma once

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <span>

#include "common/result.hpp"

namespace druvisk {

// Runs a step of stdio writes, which returns false when one failed and leaves errno telling why:
// whether it went through, or the error number (EIO where the system gave none).
template <typename Step>
Status system_step(Step&& step) {
  errno = 0;
  if (step()) return {};
  return Failure::system(errno != 0 ? errno : EIO);
}

// Moves the stream to an absolute offset. False when the offset is negative or cannot be reached.
bool seek_to(std::FILE* stream, std::int64_t offset);

// Moves the stream on (or back) by a count of bytes from where it stands, past 2 GiB too.
bool seek_by(std::FILE* stream, std::int64_t count);

// Closes a stream that was written: whether every write, the flush and the close went through,
// else the error number of the first that failed (EIO when the system gave none).
Status close_written(std::FILE* stream);

// Asks the file system to set aside room for the first `bytes` bytes of the stream's file, which
// is about to be written that far: it then takes the writes without allocating as it goes. The
// file's length stays what is written. Where the system has no such request, nothing happens.
void reserve_room(std::FILE* stream, std::int64_t bytes);

// Gives back the room set aside past what was written, had the output come out shorter than the
// room asked for.
void give_back_room(std::FILE* stream);

// How many bytes lie between the stream's position and the end of its file, whose length is
// known (the archive is measured once, when it is opened): no question to the system but where
// the stream stands.
std::int64_t bytes_left(std::FILE* stream, std::int64_t length);

// Whether a failed write's error number says the file system had no room left for it: a full
// disk, or on POSIX the user's quota used up.
bool out_of_room(int err);

// Writes bytes at an offset of the stream's file without moving any stream: several threads may
// write their pieces of one file at once; or why a write failed.
Status write_at(std::FILE* stream, std::int64_t offset, std::span<const std::uint8_t> bytes);

}  // namespace druvisk
