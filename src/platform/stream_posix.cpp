/*
 * Positions go through stdio's own offset calls, while reserved room and positional writes use the
 * descriptor beneath, past stdio's buffer. Failures to reserve or trim are ignored; write_at
 * reports its own as a Status.
 */
#include <sys/stat.h>
#include <sys/types.h>
#if defined(__linux__)
#include <fcntl.h>
#include <unistd.h>
#endif

#include <cerrno>

#include "common/compat.hpp"
#include "platform/stream.hpp"

namespace druvisk {

bool seek_to(std::FILE* stream, std::int64_t offset) {
  if (offset < 0) return false;
  return fseeko(stream, static_cast<off_t>(offset), SEEK_SET) == 0;
}

bool seek_by(std::FILE* stream, std::int64_t count) {
  return fseeko(stream, static_cast<off_t>(count), SEEK_CUR) == 0;
}

std::int64_t bytes_left(std::FILE* stream, std::int64_t length) {
  const std::int64_t at = ftello(stream);
  // A failed ftello gives -1 and counts as nothing left, as does a position past the end.
  return at < 0 || at > length ? 0 : length - at;
}

void reserve_room(std::FILE* stream, std::int64_t bytes) {
#if defined(__linux__)
  // Only a hint: a file system that cannot keep the length as it is says so and is left alone.
  const int reserved = fallocate(fileno(stream), FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(bytes));
  (void)reserved;
#else
  (void)stream;
  (void)bytes;
#endif
}

void give_back_room(std::FILE* stream) {
#if defined(__linux__)
  struct stat s {};
  // The flush comes first because st_size misses bytes still in stdio's buffer, and the cut would
  // then fall short of them.
  if (std::fflush(stream) == 0 && fstat(fileno(stream), &s) == 0) {
    const int trimmed = ftruncate(fileno(stream), s.st_size);
    (void)trimmed;  // room left past the end wastes space, nothing more
  }
#else
  (void)stream;
#endif
}

bool out_of_room(int err) {
  return err == ENOSPC || err == EDQUOT;
}

Status write_at(std::FILE* stream, std::int64_t offset, std::span<const std::uint8_t> bytes) {
  const int fd = fileno(stream);
  while (!bytes.empty()) {
    const ssize_t n = ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Failure::system(n == 0 ? EIO : errno);
    // A write may be partial: if 4 of 10 bytes go out at offset 100, the loop goes on with 6 at
    // 104.
    bytes = bytes.subspan(static_cast<std::size_t>(n));
    offset += n;
  }
  return {};
}

}  // namespace druvisk
