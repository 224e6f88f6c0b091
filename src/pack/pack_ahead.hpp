// The files compared with the records they replace ahead of NEW's writing, several at once on the
// run's threads: NEW is still written in order on one, but a file found exactly its record's split
// is then copied from the base without being read in its turn. Every thread has its own reader of
// the files and its own stream of the base, set up once for the run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "pack/pack.hpp"
#include "platform/platform.hpp"

namespace druvisk {

// The files compared ahead at a time, in order, while NEW waits: enough to keep every thread busy
// on records of a few blocks, few enough that the first of them is written soon.
inline constexpr std::size_t PACK_AHEAD_FILES = 48;

class AheadReaders {
 public:
  // One reader for each stream of the base (the base opened again, one a thread).
  explicit AheadReaders(std::vector<FilePtr> bases);
  ~AheadReaders();
  AheadReaders(const AheadReaders&) = delete;
  AheadReaders& operator=(const AheadReaders&) = delete;

  // A thread's reader: its own for as long as it compares a file.
  struct Reader;
  Reader& claim();
  void give_back(Reader& reader);

 private:
  std::vector<std::unique_ptr<Reader>> readers_;
  std::mutex mutex_;
  std::vector<Reader*> free_;
};

// Compares the files [from, from + count) with the records they replace, each a task on the run's
// threads, and keeps in packer.ahead those exactly their record's split. A file that differs or
// cannot be read is left to its turn, which reads it again and tells what it found.
void compare_ahead(Packer& packer, AheadReaders& readers, std::size_t from, std::size_t count,
                   const char* const* names, std::span<const PackInput> files);

}  // namespace druvisk
