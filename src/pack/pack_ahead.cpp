#include "pack/pack_ahead.hpp"

#include "common/compat.hpp"
#include "common/worker_pool.hpp"
#include "pack/pack_sound.hpp"
#include "wav/sound_input.hpp"

namespace druvisk {

namespace {

// A fill of a reader's buffers: whole blocks of ADPCM, whole frames of every width of PCM. Small,
// as every thread has its own: 16 blocks, 126 KiB of samples.
constexpr std::size_t AHEAD_FILL_BLOCKS = 16;
constexpr std::size_t AHEAD_FILL = AHEAD_FILL_BLOCKS * ADPCM_BLOCK_PCM_BYTES;
static_assert(AHEAD_FILL % 12 == 0);
constexpr std::size_t AHEAD_BLOCKS = AHEAD_FILL_BLOCKS * ADPCM_BLOCK_SIZE;

}  // namespace

struct AheadReaders::Reader {
  explicit Reader(FilePtr stream)
      : base(std::move(stream)),
        storage(std::make_unique_for_overwrite<std::uint8_t[]>(2 * AHEAD_FILL + AHEAD_BLOCKS)),
        file_bytes(storage.get(), AHEAD_FILL),
        split_bytes(storage.get() + AHEAD_FILL, AHEAD_FILL),
        base_blocks(storage.get() + 2 * AHEAD_FILL, AHEAD_BLOCKS) {}

  SoundInput input;
  FilePtr base;
  std::unique_ptr<std::uint8_t[]> storage;
  std::span<std::uint8_t> file_bytes;
  std::span<std::uint8_t> split_bytes;  // the split's samples; a codec's in place read there
  std::span<std::uint8_t> base_blocks;  // the base's blocks, decoded into split_bytes
};

AheadReaders::AheadReaders(std::vector<FilePtr> bases) {
  readers_.reserve(bases.size());
  free_.reserve(bases.size());
  for (FilePtr& base : bases) {
    readers_.push_back(std::make_unique<Reader>(std::move(base)));
    free_.push_back(readers_.back().get());
  }
}

AheadReaders::~AheadReaders() = default;

AheadReaders::Reader& AheadReaders::claim() {
  // No more tasks run at once than there are threads, one reader each.
  std::lock_guard lock(mutex_);
  Reader* reader = free_.back();
  free_.pop_back();
  return *reader;
}

void AheadReaders::give_back(Reader& reader) {
  std::lock_guard lock(mutex_);
  free_.push_back(&reader);
}

namespace {

// Whether the file's samples are exactly the split's of the record, read side by side as the
// pack's own comparison reads them, and the file read to its end without a fault.
bool is_split_ahead(AheadReaders::Reader& reader, const AheadRecord& record, const char* name,
                    const PackInput& file) {
  if (!told_as_split(record.format, record.plan, file)) return false;
  InputSource source(reader.input, name, &file);
  if (!source.open()) return false;
  // The blocks of a fill are decoded on the thread that compares them.
  const SplitView view{reader.base.get(), reader.file_bytes, reader.split_bytes, reader.base_blocks,
                       nullptr};
  Comparison compared;
  return same_samples(view, record.plan, record.sound_at, source, compared) == PackFailure::NONE &&
         compared.same && !reader.input.failed();
}

}  // namespace

void compare_ahead(Packer& packer, AheadReaders& readers, std::size_t from, std::size_t count,
                   const char* const* names, std::span<const PackInput> files) {
  const std::size_t end = std::min(from + count, packer.ahead.size());
  if (from >= end) return;
  for_each_item(packer.settings.threads, end - from, [&](std::size_t i) {
    const std::size_t k = from + i;
    AheadRecord& record = packer.ahead[k];
    if (!record.planned) return;
    AheadReaders::Reader& reader = readers.claim();
    record.same = is_split_ahead(reader, record, names[k], files[k]);
    readers.give_back(reader);
  });
}

}  // namespace druvisk
