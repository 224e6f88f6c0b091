#include <cerrno>

#include "platform/stream.hpp"

namespace druvisk {

bool seek_to(std::FILE* stream, std::int64_t offset) {
  if (offset < 0) return false;
  return _fseeki64(stream, offset, SEEK_SET) == 0;
}

bool seek_by(std::FILE* stream, std::int64_t count) {
  // Microsoft's fseek takes a 32-bit offset and would go wrong past 2 GiB.
  return _fseeki64(stream, count, SEEK_CUR) == 0;
}

std::int64_t bytes_left(std::FILE* stream, std::int64_t length) {
  const std::int64_t at = _ftelli64(stream);
  return at < 0 || at > length ? 0 : length - at;
}

void reserve_room(std::FILE*, std::int64_t) {
  // Nothing is asked of the system here: the outputs are written as they come.
}

int close_written(std::FILE* stream) {
  const auto failure = [] { return errno != 0 ? errno : EIO; };
  int err = std::ferror(stream) != 0 ? failure() : 0;
  if (std::fclose(stream) != 0 && err == 0) err = failure();
  return err;
}

}  // namespace druvisk
