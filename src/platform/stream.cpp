// The part of the streams that is the same on every platform.
#include "platform/stream.hpp"

#include <cerrno>

namespace druvisk {

Status close_written(std::FILE* stream) {
  const auto failure = [] { return errno != 0 ? errno : EIO; };
  int err = std::ferror(stream) != 0 ? failure() : 0;
  if (std::fclose(stream) != 0 && err == 0) err = failure();
  if (err != 0) return Failure::system(err);
  return {};
}

}  // namespace druvisk
