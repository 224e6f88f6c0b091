// ADPCM test data: sound of several kinds, made in code, encoded by the tool's encoder into
// blocks and records; random blocks; the same blocks as raw CD-ROM XA sectors.
#pragma once

#include <cstdint>
#include <random>
#include <span>
#include <string_view>

#include "adpcm/adpcm.hpp"
#include "adpcm/adpcm_encoder.hpp"
#include "archive_builder.hpp"

namespace kwq {

// The samples with the last block filled up with silence.
std::vector<std::int16_t> padded_to_blocks(std::span<const std::int16_t> samples);

// Blocks of 2324 bytes; the last block is filled up with silence.
Bytes encode_adpcm(std::span<const std::int16_t> samples,
                   int quality = druvisk::DEFAULT_ADPCM_QUALITY);

// Another encoder, plainer: for each unit every filter 0 to 3 and shift 0 to 12 with each nibble
// the nearest to what its sample asks (rounded, not aimed at the truncation), the choice with the
// least squared error. The baseline the tool's encoder is measured against.
Bytes encode_adpcm_by_rounding(std::span<const std::int16_t> samples);

// Kinds of mono sound at 37800 Hz that ask different things of an encoder.
enum class SoundKind {
  music,       // realistic_sound below
  speech,      // voiced syllables through formants, with pauses and hiss
  sines,       // three steady tones
  noise,       // white noise
  quiet,       // the music's tones at a peak of 200, a faint hiss
  square,      // a loud square wave clipped at full scale
  transients,  // clicks and struck sounds out of silence
  sparse,      // digital silence, a few faint samples at the end of each block
};
inline constexpr SoundKind SOUND_KINDS[] = {
    SoundKind::music, SoundKind::speech, SoundKind::sines,      SoundKind::noise,
    SoundKind::quiet, SoundKind::square, SoundKind::transients, SoundKind::sparse};
std::string_view sound_kind_name(SoundKind kind);
std::vector<std::int16_t> sound_of_kind(SoundKind kind, int frames, std::uint32_t seed);

// Music-like mono sound at 37800 Hz: a few tones that come and go, with noise, quiet passages and
// loud peaks, clipped.
std::vector<std::int16_t> realistic_sound(int frames, std::uint32_t seed);

// A block of random bytes: every parameter byte (filters 0 to 15, shifts 0 to 15) and nibble.
Bytes random_adpcm_block(std::mt19937& rng);

// count such blocks one after another, from a generator seeded with seed.
Bytes random_adpcm_blocks(int count, std::uint32_t seed);

// The same blocks as a RIFF/CDXA file of raw 2352-byte CD-ROM XA sectors (Mode 2 Form 2, the
// audio bit set, mono, 37800 Hz, 4-bit), as other programs read sound groups: a peer for timing.
Bytes cdxa_file(const Bytes& blocks);

// A mono ADPCM record of the given blocks.
Bytes adpcm_record(const Bytes& blocks, std::int64_t rate);

}  // namespace kwq
