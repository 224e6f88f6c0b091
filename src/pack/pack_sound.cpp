#include "pack/pack_sound.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include "common/worker_pool.hpp"
#include "platform/stream.hpp"

namespace druvisk {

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
bool read_base(Packer& packer, std::int64_t at, std::span<std::uint8_t> into) {
  return seek_to(packer.base, at) &&
         std::fread(into.data(), 1, into.size(), packer.base) == into.size();
}

// Reads the next bytes of the file's samples; false when it ends before them.
bool read_file(PackSource& file, std::span<std::uint8_t> into) {
  return file.read(into) == into.size();
}

// Decodes the blocks in pieces of a kernel's batch, each piece perhaps on a thread of its own.
void decode_in_pieces(const PackSettings& settings, std::span<const std::uint8_t> blocks,
                      std::span<std::uint8_t> pcm) {
  static constexpr std::size_t PIECE = ADPCM_BATCH_BLOCKS;
  const std::size_t count = blocks.size() / ADPCM_BLOCK_SIZE;
  for_each_item(settings.threads, (count + PIECE - 1) / PIECE, [&](std::size_t i) {
    const std::size_t first = i * PIECE;
    const std::size_t n = std::min(PIECE, count - first);
    decode_adpcm_blocks(blocks.subspan(first * ADPCM_BLOCK_SIZE, n * ADPCM_BLOCK_SIZE),
                        pcm.subspan(first * ADPCM_BLOCK_PCM_BYTES, n * ADPCM_BLOCK_PCM_BYTES));
  });
}

// The split's samples of a piece of the base's sound chunk: PCM put in WAV's order, or ADPCM
// blocks decoded. units are bytes of PCM or blocks.
PackFailure split_of_base(Packer& packer, SoundKind kind, const PcmLayout& layout, std::int64_t at,
                          std::size_t units, std::span<const std::uint8_t>& samples) {
  if (kind == SoundKind::PCM) {
    const std::span<std::uint8_t> pcm = packer.base_bytes.first(units);
    if (!read_base(packer, at, pcm)) return PackFailure::BASE_ENDED;
    to_wav_order(pcm, layout);
    samples = pcm;
  } else {
    const std::span<std::uint8_t> blocks = packer.base_blocks.first(units * ADPCM_BLOCK_SIZE);
    if (!read_base(packer, at, blocks)) return PackFailure::BASE_ENDED;
    const std::span<std::uint8_t> pcm = packer.base_bytes.first(units * ADPCM_BLOCK_PCM_BYTES);
    decode_in_pieces(packer.settings, blocks, pcm);
    samples = pcm;
  }
  return PackFailure::NONE;
}

// The bytes of PCM read at a time: whole frames of the file's.
std::int64_t pcm_fill(const Packer& packer, const PackSource& file) {
  const std::int64_t frame = std::max<std::int64_t>(1, frame_bytes(file.format()));
  return std::ssize(packer.file_bytes) / frame * frame;
}

}  // namespace

PackFailure copy_base(Packer& packer, std::int64_t from, std::int64_t to) {
  while (from < to) {
    const std::span<std::uint8_t> piece = packer.base_bytes.first(
        static_cast<std::size_t>(std::min<std::int64_t>(to - from, std::ssize(packer.base_bytes))));
    if (!read_base(packer, from, piece)) return PackFailure::BASE_ENDED;
    if (!put(packer, piece)) return PackFailure::WRITE_FAILED;
    from += std::ssize(piece);
  }
  return PackFailure::NONE;
}

std::int64_t frame_bytes(const SampleFormat& format) {
  return std::int64_t{format.channels} * (format.bits_per_sample / 8);
}

PackFailure same_samples(Packer& packer, const SoundPlan& plan, std::int64_t sound_at,
                         PackSource& file, bool& same) {
  same = true;
  const bool pcm = plan.kind == SoundKind::PCM;
  // A piece is a fill of the buffers: whole frames of PCM, or blocks.
  const std::int64_t total = pcm ? plan.to_read : plan.to_read / ADPCM_BLOCK_SIZE;
  const std::int64_t most = pcm ? pcm_fill(packer, file) : PACK_BATCH_BLOCKS;
  for (std::int64_t done = 0; done < total;) {
    const auto units = static_cast<std::size_t>(std::min(total - done, most));
    std::span<const std::uint8_t> split;
    const std::int64_t at = sound_at + done * (pcm ? 1 : ADPCM_BLOCK_SIZE);
    if (const PackFailure failure = split_of_base(packer, plan.kind, plan.layout, at, units, split);
        failure != PackFailure::NONE) {
      return failure;
    }
    const std::span<std::uint8_t> given = packer.file_bytes.first(split.size());
    if (!read_file(file, given) || std::memcmp(given.data(), split.data(), split.size()) != 0) {
      same = false;
      return PackFailure::NONE;
    }
    done += static_cast<std::int64_t>(units);
  }
  return PackFailure::NONE;
}

PackFailure write_pcm(Packer& packer, PackSource& file, std::int64_t bytes,
                      const PcmLayout& layout) {
  const std::int64_t fill = pcm_fill(packer, file);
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

namespace {

// Each block made: recovered where its samples are a decoder's output, else encoded afresh.
void make_blocks(const PackSettings& settings, std::span<AdpcmBlockTask> tasks) {
  for_each_item(settings.threads, tasks.size(), [&](std::size_t i) {
    AdpcmBlockTask& task = tasks[i];
    task.made = make_adpcm_block(AdpcmBlockSamples(task.samples, ADPCM_BLOCK_SAMPLES),
                                 AdpcmBlockOut(task.block, ADPCM_BLOCK_SIZE), settings.quality);
  });
}

}  // namespace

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
      const PackFailure failure = split_of_base(packer, SoundKind::ADPCM, MONO_16_BIT,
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

}  // namespace druvisk
