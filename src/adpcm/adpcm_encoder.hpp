// Making ADPCM blocks from 16-bit samples, on the decoder's own arithmetic: the exact recovery of
// the bytes a block's decoded samples came from, and a fresh encoding of any other sound.
//
// Both write the whole block: each unit's parameter byte and nibbles where the decoder reads
// them, the parameter bytes once more in group bytes 0 to 3 and 12 to 15 as CD-ROM XA sound
// groups have them, and zeros in the last 20 bytes.
#pragma once

#include <cstdint>
#include <span>

#include "adpcm/adpcm.hpp"

namespace druvisk {

// Finds parameter bytes and nibbles that the decoder turns into exactly these samples, and writes
// them. Units are searched in order with the history carried as the decoder carries it; where a
// unit has several solutions that leave different histories (clamped samples, the nibbles of a
// scale of 1 around 0), the others are kept to come back to. Of equal solutions it takes the one
// an encoder aiming at the truncation would have written, so that blocks made by this encoder
// come back byte for byte. Returns false, with the block's contents unspecified, when no solution
// turns up within a bounded effort: a block that no decoder output matches returns soon.
bool recover_adpcm_block(AdpcmBlockSamples samples, AdpcmBlockOut block);

// How hard the fresh encoding searches: 0 tries every filter and shift of a unit with the nibbles
// that aim best one by one; each level above keeps more paths of nibbles over more of a unit's
// best filters and shifts.
inline constexpr int FASTEST_ADPCM_QUALITY = 0;
inline constexpr int DEFAULT_ADPCM_QUALITY = 1;
inline constexpr int BEST_ADPCM_QUALITY = 3;

// Encodes the samples afresh, each unit with the filter, shift and nibbles whose decoded samples
// come nearest (least squared error), and gives the samples the decoder will make of the block.
// A quality outside 0 to 3 is taken as the nearest of those.
void encode_adpcm_block(AdpcmBlockSamples samples, AdpcmBlockOut block, AdpcmSamples decoded,
                        int quality = DEFAULT_ADPCM_QUALITY);
void encode_adpcm_block(AdpcmBlockSamples samples, AdpcmBlockOut block,
                        int quality = DEFAULT_ADPCM_QUALITY);

// How a block was made.
enum class AdpcmBlockMade { recovered, encoded };

// A block for the samples: recovered where they are exactly a decoder's output, else encoded
// afresh at that quality.
AdpcmBlockMade make_adpcm_block(AdpcmBlockSamples samples, AdpcmBlockOut block,
                                int quality = DEFAULT_ADPCM_QUALITY);

// Writes one unit: its parameter byte (with its copy) and its 28 nibbles, into a block whose
// nibbles of that unit are still zero.
void store_adpcm_unit(AdpcmBlockOut block, int unit, int filter, int shift,
                      std::span<const std::int8_t, ADPCM_UNIT_SAMPLES> nibbles);

}  // namespace druvisk
