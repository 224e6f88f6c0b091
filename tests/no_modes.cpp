// Loaded into a run with LD_PRELOAD, it makes the file system one that keeps no permission bits,
// as a FAT mount through FUSE is: every fchmod fails, with the error number NO_MODES_ERRNO names
// (ENOSYS where it names none).
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>

extern "C" int fchmod(int, mode_t) {
  const char* given = std::getenv("NO_MODES_ERRNO");
  errno = given != nullptr ? std::atoi(given) : ENOSYS;
  return -1;
}
