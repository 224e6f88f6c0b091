#include "pack/pack_ahead.hpp"

#include <algorithm>
#include <cstring>

#include "common/worker_pool.hpp"
#include "pack/pack_sound.hpp"
#include "platform/stream.hpp"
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
  const SoundPlan& plan = record.plan;
  const SoundCodec& codec = *plan.codec;
  if (!tells_alike(record.format, codec, file.format) ||
      file.frames * frame_bytes(file.format) != codec.samples_bytes(plan.to_read) ||
      !reader.input.open(name, static_cast<std::uint64_t>(file.frames))) {
    return false;
  }
  const std::int64_t unit = codec.unit(plan.layout);
  const std::int64_t frame = std::max<std::int64_t>(1, frame_bytes(file.format));
  const std::int64_t fill = std::ssize(reader.file_bytes) / frame * frame;
  const std::int64_t room = codec.in_place ? std::ssize(reader.split_bytes) / unit
                                           : std::ssize(reader.base_blocks) / unit;
  const std::int64_t most = std::min(fill / codec.samples_bytes(unit), room);
  const std::int64_t total = plan.to_read / unit;
  for (std::int64_t done = 0; done < total;) {
    const auto units = static_cast<std::size_t>(std::min(total - done, most));
    const std::span<std::uint8_t> given = reader.file_bytes.first(
        static_cast<std::size_t>(codec.samples_bytes(static_cast<std::int64_t>(units) * unit)));
    if (reader.input.read_frames(given) * static_cast<std::size_t>(frame) != given.size()) {
      return false;
    }
    const std::span<std::uint8_t> in = (codec.in_place ? reader.split_bytes : reader.base_blocks)
                                           .first(units * static_cast<std::size_t>(unit));
    std::FILE* base = reader.base.get();
    if (!seek_to(base, record.sound_at + done * unit) ||
        std::fread(in.data(), 1, in.size(), base) != in.size()) {
      return false;
    }
    const std::span<const std::uint8_t> split =
        codec.to_samples(plan.layout, in, reader.split_bytes);
    if (split.size() != given.size() ||
        std::memcmp(given.data(), split.data(), split.size()) != 0) {
      return false;
    }
    done += static_cast<std::int64_t>(units);
  }
  return !reader.input.failed();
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
