#include "pack/pack_sound.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include "common/worker_pool.hpp"
#include "platform/stream.hpp"

namespace druvisk {

// After a short write, written still grows by what the stream took, so it keeps to the stream's
// count even on failure.
bool put(Packer& packer, std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return true;
  // Without NEW (a listing) the bytes are only counted.
  const std::size_t n =
      packer.out == nullptr ? bytes.size() : std::fwrite(bytes.data(), 1, bytes.size(), packer.out);
  packer.written += static_cast<std::int64_t>(n);
  return n == bytes.size();
}

namespace {

// Reads the base's bytes at an offset into the start of a buffer; false when fewer were there.
bool read_base(std::FILE* base, std::int64_t at, std::span<std::uint8_t> into) {
  return seek_to(base, at) && std::fread(into.data(), 1, into.size(), base) == into.size();
}

// Reads the next bytes of the file's samples; false when it ends before them.
bool read_file(PackSource& file, std::span<std::uint8_t> into) {
  return file.read(into) == into.size();
}

// Turns the units into samples, in tasks of the codec's size, each perhaps on a thread of its own.
std::span<const std::uint8_t> to_samples_in_tasks(ParallelItems* threads, const SoundCodec& codec,
                                                  const PcmLayout& layout,
                                                  std::span<std::uint8_t> units,
                                                  std::span<std::uint8_t> out) {
  const auto unit = static_cast<std::size_t>(codec.unit(layout));
  const std::size_t count = units.size() / unit;
  if (codec.units_a_task == 0 || count == 0) return codec.to_samples(layout, units, out);
  const auto per_task = static_cast<std::size_t>(codec.units_a_task);
  const auto out_unit =
      static_cast<std::size_t>(codec.samples_bytes(static_cast<std::int64_t>(unit)));
  for_each_item(threads, (count + per_task - 1) / per_task, [&](std::size_t i) {
    const std::size_t first = i * per_task;
    const std::size_t n = std::min(per_task, count - first);
    codec.to_samples(layout, units.subspan(first * unit, n * unit),
                     out.subspan(first * out_unit, n * out_unit));
  });
  return out.first(
      static_cast<std::size_t>(codec.samples_bytes(static_cast<std::int64_t>(count * unit))));
}

// The split's samples of so many units of the base's sound chunk at an offset of the base.
PackFailure split_of_base(const SplitView& view, const SoundCodec& codec, const PcmLayout& layout,
                          std::int64_t at, std::size_t units,
                          std::span<const std::uint8_t>& samples) {
  const std::span<std::uint8_t> in =
      (codec.in_place ? view.base_bytes : view.base_blocks)
          .first(units * static_cast<std::size_t>(codec.unit(layout)));
  if (!read_base(view.base, at, in)) return PackFailure::BASE_ENDED;
  samples = to_samples_in_tasks(view.threads, codec, layout, in, view.base_bytes);
  return PackFailure::NONE;
}

// The bytes of PCM read at a time into room for them: whole frames of the file's.
std::int64_t pcm_fill(std::span<const std::uint8_t> room, const PackSource& file) {
  const std::int64_t frame = std::max<std::int64_t>(1, frame_bytes(file.format()));
  return std::ssize(room) / frame * frame;
}

}  // namespace

PackFailure copy_base(Packer& packer, std::int64_t from, std::int64_t to) {
  while (from < to) {
    const std::span<std::uint8_t> piece = packer.base_bytes.first(
        static_cast<std::size_t>(std::min<std::int64_t>(to - from, std::ssize(packer.base_bytes))));
    if (!read_base(packer.base, from, piece)) return PackFailure::BASE_ENDED;
    if (!put(packer, piece)) return PackFailure::WRITE_FAILED;
    from += std::ssize(piece);
  }
  return PackFailure::NONE;
}

std::int64_t frame_bytes(const SampleFormat& format) {
  return std::int64_t{format.channels} * (format.bits_per_sample / 8);
}

SplitView split_view(const Packer& packer) {
  return SplitView{packer.base, packer.file_bytes, packer.base_bytes, packer.base_blocks,
                   packer.settings.threads};
}

PackFailure same_samples(const SplitView& view, const SoundPlan& plan, std::int64_t sound_at,
                         PackSource& file, Comparison& compared) {
  compared = Comparison{};
  const SoundCodec& codec = *plan.codec;
  // A piece is a fill of the file's buffer: whole frames of its samples, whole units of the base's.
  const std::int64_t unit = codec.unit(plan.layout);
  const std::int64_t total = plan.to_read / unit;
  const std::int64_t most = pcm_fill(view.file_bytes, file) / codec.samples_bytes(unit);
  for (std::int64_t done = 0; done < total;) {
    const auto units = static_cast<std::size_t>(std::min(total - done, most));
    // The file's piece first: a file that gives its samples again from the base (a ReplayedSource)
    // uses the base's buffers as it reads.
    const std::span<std::uint8_t> given = view.file_bytes.first(
        static_cast<std::size_t>(codec.samples_bytes(static_cast<std::int64_t>(units) * unit)));
    const std::size_t got = file.read(given);
    std::span<const std::uint8_t> split;
    const std::int64_t at = sound_at + done * unit;
    if (const PackFailure failure = split_of_base(view, codec, plan.layout, at, units, split);
        failure != PackFailure::NONE) {
      return failure;
    }
    if (got < given.size() || std::memcmp(given.data(), split.data(), split.size()) != 0) {
      compared.same = false;
      compared.differing = given.first(got);
      return PackFailure::NONE;
    }
    compared.matched += std::ssize(given);
    done += static_cast<std::int64_t>(units);
  }
  return PackFailure::NONE;
}

ReplayedSource::ReplayedSource(Packer& packer, std::span<std::uint8_t> room)
    : packer_(packer), room_(room) {}

void ReplayedSource::start(PackSource& file, const SoundPlan& plan, std::int64_t sound_at,
                           const Comparison& compared) {
  file_ = &file;
  plan_ = &plan;
  sound_at_ = sound_at;
  matched_ = compared.matched;
  // The differing piece stays in the file's buffer where it is the first: the next read of the
  // file's samples is into that buffer, from its start, and takes it whole where it lies (see
  // read). After samples given again from the base, which that buffer takes, it is kept aside.
  held_ = compared.differing;
  if (matched_ > 0) {
    std::memcpy(room_.data(), held_.data(), held_.size());
    held_ = room_.first(held_.size());
  }
  at_ = 0;
}

std::size_t ReplayedSource::read(std::span<std::uint8_t> into) {
  const SoundCodec& codec = *plan_->codec;
  const PcmLayout& layout = plan_->layout;
  const std::int64_t unit = codec.unit(layout);
  const std::int64_t unit_samples = codec.samples_bytes(unit);
  // The base's buffers hold so many units at a time, read and turned into samples.
  const std::int64_t room_units = std::min(
      (codec.in_place ? std::ssize(packer_.base_bytes) : std::ssize(packer_.base_blocks)) / unit,
      std::ssize(packer_.base_bytes) / unit_samples);
  std::size_t n = 0;
  while (n < into.size()) {
    const auto wanted = static_cast<std::int64_t>(into.size() - n);
    std::int64_t part = 0;
    if (at_ < matched_) {
      // The split of the base's units that hold the part, from the unit it starts in.
      const std::int64_t first = at_ / unit_samples;
      const std::int64_t skip = at_ - first * unit_samples;
      const std::int64_t end = std::min(at_ + wanted, matched_);
      const std::int64_t units =
          std::min((end - first * unit_samples + unit_samples - 1) / unit_samples, room_units);
      std::span<const std::uint8_t> split;
      if (split_of_base(split_view(packer_), codec, layout, sound_at_ + first * unit,
                        static_cast<std::size_t>(units), split) != PackFailure::NONE) {
        return n;  // the base ended since it was walked: NEW cannot have the file's samples
      }
      part = std::min(end, first * unit_samples + std::ssize(split)) - at_;
      std::memcpy(into.data() + n, split.data() + skip, static_cast<std::size_t>(part));
    } else if (at_ < matched_ + std::ssize(held_)) {
      part = std::min(wanted, matched_ + std::ssize(held_) - at_);
      std::memmove(into.data() + n, held_.data() + (at_ - matched_),
                   static_cast<std::size_t>(part));
    } else {
      part = static_cast<std::int64_t>(file_->read(into.subspan(n)));
      n += static_cast<std::size_t>(part);
      at_ += part;
      return n;
    }
    n += static_cast<std::size_t>(part);
    at_ += part;
  }
  return n;
}

namespace {

// Each block made: recovered where its samples are a decoder's output, else encoded afresh.
void make_blocks(const PackSettings& settings, std::span<AdpcmBlockTask> tasks) {
  for_each_item(settings.threads, tasks.size(), [&](std::size_t i) {
    AdpcmBlockTask& task = tasks[i];
    task.made = make_adpcm_block(AdpcmBlockSamples(task.samples, ADPCM_BLOCK_SAMPLES),
                                 AdpcmBlockOut(task.block, ADPCM_BLOCK_SIZE), settings.quality);
  });
}

PackFailure write_pcm(Packer& packer, PackSource& file, std::int64_t bytes,
                      const PcmLayout& layout) {
  const std::int64_t fill = pcm_fill(packer.file_bytes, file);
  while (bytes > 0) {
    const std::span<std::uint8_t> piece =
        packer.file_bytes.first(static_cast<std::size_t>(std::min(bytes, fill)));
    if (!read_file(file, piece)) return PackFailure::FILE_ENDED;
    // Putting samples in WAV's order undoes itself: it flips a sign bit or reverses bytes.
    to_wav_order(piece, layout);
    if (!put(packer, piece)) return PackFailure::WRITE_FAILED;
    bytes -= std::ssize(piece);
  }
  return PackFailure::NONE;
}

PackFailure write_adpcm(Packer& packer, PackSource& file, std::int64_t sound_at,
                        std::int64_t base_blocks, PackStep& step) {
  const std::int64_t frames = file.frames();
  const std::int64_t blocks = adpcm_blocks(frames);
  std::array<AdpcmBlockTask, PACK_BATCH_BLOCKS> tasks;
  for (std::int64_t b = 0; b < blocks; b += PACK_BATCH_BLOCKS) {
    const auto count =
        static_cast<std::size_t>(std::min<std::int64_t>(blocks - b, PACK_BATCH_BLOCKS));
    const std::span<std::uint8_t> given = packer.file_bytes.first(count * ADPCM_BLOCK_PCM_BYTES);
    const auto samples = static_cast<std::size_t>(
        std::min<std::int64_t>(frames - b * ADPCM_BLOCK_SAMPLES, std::ssize(given) / 2));
    if (!read_file(file, given.first(2 * samples))) return PackFailure::FILE_ENDED;
    std::fill(given.begin() + static_cast<std::ptrdiff_t>(2 * samples), given.end(), 0);

    // The base's blocks at the same places, as the split decodes them.
    const auto alike = static_cast<std::size_t>(
        std::clamp<std::int64_t>(base_blocks - b, 0, static_cast<std::int64_t>(count)));
    std::span<const std::uint8_t> split;
    if (alike > 0) {
      const PackFailure failure = split_of_base(split_view(packer), ADPCM_CODEC, MONO_16_BIT,
                                                sound_at + b * ADPCM_BLOCK_SIZE, alike, split);
      if (failure != PackFailure::NONE) return failure;
    }
    std::size_t to_make = 0;
    for (std::size_t i = 0; i < count; ++i) {
      std::uint8_t* block = packer.new_blocks.data() + i * ADPCM_BLOCK_SIZE;
      const std::uint8_t* pcm = given.data() + i * ADPCM_BLOCK_PCM_BYTES;
      if (i < alike &&
          std::memcmp(pcm, split.data() + i * ADPCM_BLOCK_PCM_BYTES, ADPCM_BLOCK_PCM_BYTES) == 0) {
        std::memcpy(block, packer.base_blocks.data() + i * ADPCM_BLOCK_SIZE, ADPCM_BLOCK_SIZE);
        ++step.blocks_copied;
        continue;
      }
      std::int16_t* s = packer.block_samples.data() + i * ADPCM_BLOCK_SAMPLES;
      for (int j = 0; j < ADPCM_BLOCK_SAMPLES; ++j) {
        s[j] =
            static_cast<std::int16_t>(static_cast<std::uint16_t>(pcm[2 * j] | pcm[2 * j + 1] << 8));
      }
      tasks[to_make++] = AdpcmBlockTask{s, block, AdpcmBlockMade::encoded};
    }
    const std::span<AdpcmBlockTask> made = std::span(tasks).first(to_make);
    make_blocks(packer.settings, made);
    for (const AdpcmBlockTask& task : made) {
      ++(task.made == AdpcmBlockMade::recovered ? step.blocks_recovered : step.blocks_encoded);
    }
    if (!put(packer, packer.new_blocks.first(count * ADPCM_BLOCK_SIZE))) {
      return PackFailure::WRITE_FAILED;
    }
  }
  return PackFailure::NONE;
}

}  // namespace

PackFailure write_sound(Packer& packer, const SoundCodec& codec, PackSource& file,
                        std::int64_t bytes, const PcmLayout& layout, const SoundPlan* base,
                        std::int64_t sound_at, PackStep& step) {
  // Samples stand as themselves in a chunk of samples; a chunk of blocks is made block by block.
  if (codec.block_bytes == 0) return write_pcm(packer, file, bytes, layout);
  const std::int64_t base_blocks = base != nullptr ? base->to_read / codec.block_bytes : 0;
  return write_adpcm(packer, file, sound_at, base_blocks, step);
}

}  // namespace druvisk
