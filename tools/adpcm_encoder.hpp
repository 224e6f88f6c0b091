// A small encoder of 16-bit mono sound into ADPCM blocks, for test data and the demo. It picks each
// unit's filter and shift by trying them against the decoder's own arithmetic.
#pragma once

#include <cstdint>
#include <random>
#include <span>

#include "adpcm/adpcm.hpp"
#include "archive_builder.hpp"

namespace kwq {

// Blocks of 2324 bytes; the last block is filled up with silence.
Bytes encode_adpcm(std::span<const std::int16_t> samples);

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
