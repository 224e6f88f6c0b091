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

// Whether the file's samples are exactly those the split gives of the sound chunk planned at
// sound_at in the base, read side by side.
PackFailure same_samples(Packer& packer, const SoundPlan& plan, std::int64_t sound_at,
                         PackSource& file, bool& same);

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
