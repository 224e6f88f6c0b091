// "APCM" sound chunks: 4-bit ADPCM in 2324-byte blocks, each the user data of a CD-ROM XA
// Mode 2 Form 2 sector holding 18 sound groups of 8 units of 28 samples.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace druvisk {

// The block and its sound groups.
inline constexpr int ADPCM_BLOCK_SIZE = 2324;
inline constexpr int ADPCM_GROUPS = 18;  // at 128 × g; the last 20 bytes are not read
inline constexpr int ADPCM_GROUP_SIZE = 128;
inline constexpr int ADPCM_UNITS = 8;          // units of a group
inline constexpr int ADPCM_UNIT_SAMPLES = 28;  // samples of a unit
// In a group: the parameter byte of unit u at 4 + u (shift low, filter high); sample row j, the
// j-th sample of all eight units, at 16 + 4 × j, unit u's 4 bits at bit 4 × u of the row read
// least significant byte first.
inline constexpr int ADPCM_PARAMETERS_AT = 4;
inline constexpr int ADPCM_SAMPLES_AT = 16;
// Bytes a group has that the decoder does not read: 0 to 3 repeat the parameter bytes of units 0
// to 3 and 12 to 15 those of units 4 to 7, as in CD-ROM XA sound groups.
inline constexpr int ADPCM_PARAMETER_COPIES_AT[2] = {0, 12};
inline constexpr int ADPCM_UNREAD_AT = ADPCM_GROUPS * ADPCM_GROUP_SIZE;        // 2304
inline constexpr int ADPCM_UNREAD_BYTES = ADPCM_BLOCK_SIZE - ADPCM_UNREAD_AT;  // 20

// The filters that predict (0 to 3; the others predict nothing, as 0) and the shifts that scale
// (0 to 12; 13 to 15 silence the nibbles).
inline constexpr int ADPCM_PREDICTING_FILTERS = 4;
inline constexpr int ADPCM_SCALING_SHIFTS = 13;
inline constexpr int ADPCM_LOWEST_NIBBLE = -8;
inline constexpr int ADPCM_HIGHEST_NIBBLE = 7;

inline constexpr int ADPCM_GROUP_SAMPLES = ADPCM_UNITS * ADPCM_UNIT_SAMPLES;    // 224
inline constexpr int ADPCM_BLOCK_SAMPLES = ADPCM_GROUPS * ADPCM_GROUP_SAMPLES;  // 4032
inline constexpr int ADPCM_GROUP_PCM_BYTES = 2 * ADPCM_GROUP_SAMPLES;           // 448
inline constexpr int ADPCM_BLOCK_PCM_BYTES = 2 * ADPCM_BLOCK_SAMPLES;           // 8064
inline constexpr int ADPCM_BLOCK_UNITS = ADPCM_GROUPS * ADPCM_UNITS;            // 144

using AdpcmBlock = std::span<const std::uint8_t, ADPCM_BLOCK_SIZE>;
using AdpcmGroup = std::span<const std::uint8_t, ADPCM_GROUP_SIZE>;
using AdpcmSamples = std::span<std::int16_t, ADPCM_BLOCK_SAMPLES>;
using AdpcmBlockSamples = std::span<const std::int16_t, ADPCM_BLOCK_SAMPLES>;
using AdpcmBlockOut = std::span<std::uint8_t, ADPCM_BLOCK_SIZE>;

// Decodes whole blocks into 8064 bytes of little-endian samples each, several side by side, on
// the tool's kernel.
void decode_adpcm_blocks(std::span<const std::uint8_t> blocks, std::span<std::uint8_t> pcm);

// The kernel the tool decodes with, as DRUVISK_KERNEL names it (its names are the rows of
// kernels.hpp): chosen before the first block, else the widest this processor runs is taken.
struct AdpcmKernelChoice {
  bool valid = true;
  // Why the name was refused: a clause that the names of the kernels this processor runs follow.
  const char* refusal = "";
  char runs_here[64] = "";  // those names, widest first, a blank between two
};

// Makes the kernel of that name the tool's, or for no name (null or empty) the widest here.
// Refuses a name that is no kernel of this build, or of one this processor cannot run, and then
// leaves the widest.
AdpcmKernelChoice choose_adpcm_kernel(const char* name);

// Blocks best decoded together: a whole number of every kernel's lanes, so that no lane decodes a
// spare block; and, for the chunk handler, fewer, larger reads and writes.
inline constexpr int ADPCM_BATCH_BLOCKS = 16;

// Sample j of a unit: its 4-bit field read as two's complement, -8 to 7.
constexpr int adpcm_nibble(AdpcmGroup group, int unit, int j) {
  const std::uint8_t byte = group[static_cast<std::size_t>(ADPCM_SAMPLES_AT + 4 * j + unit / 2)];
  const int field = (unit % 2 == 0) ? (byte & 0x0F) : (byte >> 4);
  return field >= 8 ? field - 16 : field;
}

// A unit's scale: the 16-bit integer 1 shifted left by 12 - shift; shifts 13 to 15 leave nothing,
// so silence.
constexpr std::int32_t adpcm_scale(int shift) {
  return shift <= 12 ? 1 << (12 - shift) : 0;
}

}  // namespace druvisk
