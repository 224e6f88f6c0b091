#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <io.h>
#include <windows.h>

#include <algorithm>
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

void give_back_room(std::FILE*) {
  // Nothing was set aside.
}

bool out_of_room(int err) {
  return err == ENOSPC;  // the C library here has no errno of its own for a used-up quota
}

Status write_at(std::FILE* stream, std::int64_t offset, std::span<const std::uint8_t> bytes) {
  const auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream)));
  while (!bytes.empty()) {
    // An offset of its own for each write, whatever the handle's position: here the system moves
    // that past each such write, but no stream writes the file while its pieces are written.
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(static_cast<std::uint64_t>(offset));
    at.OffsetHigh = static_cast<DWORD>(static_cast<std::uint64_t>(offset) >> 32);
    const DWORD ask = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
    DWORD written = 0;
    if (!WriteFile(handle, bytes.data(), ask, &written, &at) || written == 0) {
      return Failure::system(GetLastError() == ERROR_DISK_FULL ? ENOSPC : EIO);
    }
    bytes = bytes.subspan(written);
    offset += written;
  }
  return {};
}

}  // namespace druvisk
