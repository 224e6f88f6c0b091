/*
 * Seeks by 64-bit offsets, counts the bytes left in a file and closes a written one, telling of
 * failed writes.
 */
#include "common/stream.hpp"

#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>

namespace druvisk {

bool seek_to(std::FILE* stream, std::int64_t offset) {
  if (offset < 0) return false;
#if defined(_WIN32)
  return _fseeki64(stream, offset, SEEK_SET) == 0;
#else
  return fseeko(stream, static_cast<off_t>(offset), SEEK_SET) == 0;
#endif
}

bool seek_by(std::FILE* stream, std::int64_t count) {
#if defined(_WIN32)
  // Microsoft's fseek takes a 32-bit offset and would go wrong past 2 GiB.
  return _fseeki64(stream, count, SEEK_CUR) == 0;
#else
  return fseeko(stream, static_cast<off_t>(count), SEEK_CUR) == 0;
#endif
}

std::int64_t bytes_left(std::FILE* stream) {
#if defined(_WIN32)
  struct _stat64 s {};
  if (_fstat64(_fileno(stream), &s) != 0) return 0;
  const std::int64_t at = _ftelli64(stream);
#else
  struct stat s {};
  if (fstat(fileno(stream), &s) != 0) return 0;
  const std::int64_t at = ftello(stream);
#endif
  // A position past the end, or one that cannot be told (-1), gives 0; at 100 of 260 bytes, 160
  // are left.
  return at < 0 || at > s.st_size ? 0 : s.st_size - at;
}

int close_written(std::FILE* stream) {
  int err = 0;
  if (std::ferror(stream) != 0) err = errno != 0 ? errno : EIO;
  // fclose writes what is still buffered, so a full disk may show only here; an earlier error
  // keeps its number.
  if (std::fclose(stream) != 0 && err == 0) err = errno != 0 ? errno : EIO;
  return err;
}

}  // namespace druvisk
