// The kinds of sound chunk a record holds, as values: one codec for each chunk id, chosen once
// when the chunk's id is read (or, for a record the pack makes, once from the options). Everything
// that differs between "SSND" and "APCM" is said here: the archive's bytes of a unit and the WAV
// bytes it gives, the layout of the WAV file, how whole units become WAV-order samples, and what
// the pack needs to make a chunk from a file's samples. The split, its pieces, the listing and the
// pack go by the codec and never ask which kind it is.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "adpcm/adpcm.hpp"

namespace druvisk {

// The sound format of the last "COMM" chunk read. It stays in force for later records that have no
// "COMM" chunk of their own, and is zero until the first one.
struct SoundFormat {
  std::uint16_t channels;
  std::int32_t frames;
  std::uint16_t sample_size;  // bits
  std::int32_t rate;
  std::array<std::uint8_t, 10> rate_field;  // as the chunk holds it, for telling what it says
};

// How the samples of a sound chunk are put into WAV's order, and what the header says of them.
struct PcmLayout {
  std::uint16_t channels;         // in the WAV header
  std::uint16_t bits_per_sample;  // in the WAV header
  int width;                      // bytes the copy takes as one sample, 1 to 4
  bool flip_sign;                 // AIFF's 8-bit samples are signed, WAV's unsigned
  bool reverse_bytes;             // AIFF is big-endian, WAV little-endian

  bool operator==(const PcmLayout&) const = default;
};

// 16-bit mono, pairs swapped: what ADPCM decodes to, and what a format no header can tell gets.
inline constexpr PcmLayout MONO_16_BIT{1, 16, 2, false, true};

PcmLayout pcm_layout(const SoundFormat& format);

// The bytes of one frame (a sample of every channel) in the WAV file: its block alignment.
constexpr std::int64_t pcm_frame_bytes(const PcmLayout& layout) {
  return std::int64_t{layout.channels} * (layout.bits_per_sample / 8);
}

// Puts PCM samples as the archive holds them into WAV's order, in place.
void to_wav_order(std::span<std::uint8_t> samples, const PcmLayout& layout);

enum class SoundKind { PCM, ADPCM };

struct SoundCodec {
  SoundKind kind;
  char id[5];        // the chunk's id
  const char* name;  // as the listing tells the sound
  // The archive's bytes that are read and turned into samples whole, and the WAV bytes they give:
  // a block of sound groups, or (0) one sample of the layout, which gives itself.
  int block_bytes;
  int block_pcm_bytes;
  int block_frames;  // the frames a block holds (0: a sample)
  // The layout of the WAV file for the format in force. A codec whose layout is its own says
  // nothing of the "COMM" chunk's channels and sample size, which the pack then leaves as they are.
  PcmLayout (*layout_of)(const SoundFormat& format);
  bool own_layout;
  // The bytes of a piece of a long record, which several threads write at once: a whole number of
  // units whatever the layout.
  int piece_unit;
  // Units turned into samples a task at a time where several threads share the work (0: all in
  // one, for work that costs less than a thread's turn).
  int units_a_task;
  // Whether the samples are put in WAV's order where they were read; else they are decoded into
  // a buffer of their own.
  bool in_place;
  // Turns whole units into WAV-order samples, in place or into out (which has room for them), and
  // gives the samples.
  std::span<const std::uint8_t> (*to_samples)(const PcmLayout& layout,
                                              std::span<std::uint8_t> units,
                                              std::span<std::uint8_t> out);

  // The archive's bytes of a unit in the layout.
  std::int64_t unit(const PcmLayout& layout) const {
    return block_bytes > 0 ? block_bytes : layout.width;
  }
  // The archive's bytes of a whole frame: the WAV file holds whole frames.
  std::int64_t frame(const PcmLayout& layout) const {
    return block_bytes > 0 ? block_bytes : pcm_frame_bytes(layout);
  }
  // The WAV bytes that whole units of the archive's bytes give, and back.
  std::int64_t samples_bytes(std::int64_t archive_bytes) const {
    return block_bytes > 0 ? archive_bytes / block_bytes * block_pcm_bytes : archive_bytes;
  }
  std::int64_t archive_bytes(std::int64_t samples_bytes) const {
    return block_bytes > 0 ? samples_bytes / block_pcm_bytes * block_bytes : samples_bytes;
  }
  // The archive's bytes that hold so many frames of frame_bytes each: the last block filled up.
  std::int64_t bytes_for_frames(std::int64_t frames, std::int64_t frame_bytes) const {
    return block_bytes > 0 ? (frames + block_frames - 1) / block_frames * block_bytes
                           : frames * frame_bytes;
  }
};

// "SSND": PCM samples of the "COMM" chunk's format, big-endian (8-bit signed).
extern const SoundCodec PCM_CODEC;
// "APCM": CD-ROM XA sound groups of 4-bit ADPCM, decoded to 16-bit mono.
extern const SoundCodec ADPCM_CODEC;

const SoundCodec& sound_codec(SoundKind kind);

// The codec of a sound chunk's id, or null where the id names none.
const SoundCodec* codec_of_chunk(const char (&id)[4]);

}  // namespace druvisk
