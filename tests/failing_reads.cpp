// Loaded into a run with LD_PRELOAD, it makes the reads of one file fail part-way, as a disk's
// bad sector does: once a read of the file named by FAILING_READ (its last part) would reach past
// byte FAILING_READ_AFTER, the file's descriptor is made a folder's, and every read from the
// system after it fails (with EISDIR, the system's reason, which the run tells as it is).
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

void fail_if_past(std::FILE* stream, std::size_t bytes) {
  const char* name = std::getenv("FAILING_READ");
  const char* after = std::getenv("FAILING_READ_AFTER");
  if (name == nullptr || after == nullptr) return;
  const long at = std::ftell(stream);
  if (at < 0 || static_cast<std::size_t>(at) + bytes <= std::strtoul(after, nullptr, 10)) return;
  const int fd = fileno(stream);
  char link[64];
  char path[4096];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t length = readlink(link, path, sizeof path - 1);
  if (length <= 0) return;
  path[length] = '\0';
  const std::size_t n = std::strlen(name);
  const auto got = static_cast<std::size_t>(length);
  if (got <= n || path[got - n - 1] != '/' || std::strcmp(path + got - n, name) != 0) return;
  const int folder = open("/", O_RDONLY | O_DIRECTORY);
  if (folder < 0) return;
  dup2(folder, fd);
  close(folder);
}

}  // namespace

extern "C" std::size_t fread(void* to, std::size_t size, std::size_t count, std::FILE* stream) {
  using Read = std::size_t (*)(void*, std::size_t, std::size_t, std::FILE*);
  static const Read real = reinterpret_cast<Read>(dlsym(RTLD_NEXT, "fread"));
  fail_if_past(stream, size * count);
  return real(to, size, count, stream);
}
