// The sound of a record of NEW: the file's samples compared with what the split gives of the
// base's record, written as PCM, or made into ADPCM blocks a batch at a time.
#pragma once

#include "pack/pack.hpp"

namespace druvisk {

// Writes bytes into NEW, counting them.
bool put(Packer& packer, std::span<const std::uint8_t> bytes);

// Copies the base's bytes [from, to) into NEW.
PackFailure copy_base(Packer& packer, std::int64_t from, std::int64_t to);

// The bytes of a frame of the file's samples.
std::int64_t frame_bytes(const SampleFormat& format);

// What a comparison of a file with the split of the base's sound chunk found.
struct Comparison {
  bool same = true;
  std::int64_t matched = 0;  // the bytes of the file's samples read and found the same
  // The piece read after them that differed (or that the file ended in), in the file's buffer.
  std::span<const std::uint8_t> differing;
};

// Where the split of the base's sound is read: the base's stream, room for a fill of a file's
// samples, for the split's samples of as many (a codec's in place read there) and for the base's
// blocks that give them, decoded on the threads where there are some.
struct SplitView {
  std::FILE* base = nullptr;
  std::span<std::uint8_t> file_bytes;
  std::span<std::uint8_t> base_bytes;
  std::span<std::uint8_t> base_blocks;
  ParallelItems* threads = nullptr;
};

// The pack's own: its base, its buffers, the run's threads.
SplitView split_view(const Packer& packer);

// Whether the file's samples are exactly those the split gives of the sound chunk planned at
// sound_at in the base, read side by side as far as they are the same.
PackFailure same_samples(const SplitView& view, const SoundPlan& plan, std::int64_t sound_at,
                         PackSource& file, Comparison& compared);

// A file's samples from the first again, after a comparison read some of them: those found the
// same are the split's of the base's chunk and are given again from the base, the piece that
// differed from where it is kept, and the rest from the file as it reads on. So every file is read
// once, whatever the comparison found. The room holds a fill of the file's buffer.
class ReplayedSource final : public PackSource {
 public:
  ReplayedSource(Packer& packer, std::span<std::uint8_t> room);
  void start(PackSource& file, const SoundPlan& plan, std::int64_t sound_at,
             const Comparison& compared);
  SampleFormat format() const override { return file_->format(); }
  std::int64_t frames() const override { return file_->frames(); }
  std::size_t read(std::span<std::uint8_t> into) override;

 private:
  Packer& packer_;
  std::span<std::uint8_t> room_;
  PackSource* file_ = nullptr;
  const SoundPlan* plan_ = nullptr;
  std::int64_t sound_at_ = 0;
  std::int64_t matched_ = 0;
  std::span<const std::uint8_t> held_;
  std::int64_t at_ = 0;  // the bytes of samples given so far
};

// The blocks that hold the frames: the last filled with silence.
constexpr std::int64_t adpcm_blocks(std::int64_t frames) {
  return (frames + ADPCM_BLOCK_SAMPLES - 1) / ADPCM_BLOCK_SAMPLES;
}

// Writes the file's samples as the codec's sound: bytes of PCM in the archive's order for the
// layout, or blocks. A block whose samples are those of the base's block at its place (of the
// chunk planned at sound_at in the base, where base is not null) is copied; the others are made
// anew.
PackFailure write_sound(Packer& packer, const SoundCodec& codec, PackSource& file,
                        std::int64_t bytes, const PcmLayout& layout, const SoundPlan* base,
                        std::int64_t sound_at, PackStep& step);

}  // namespace druvisk
