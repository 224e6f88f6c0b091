// The handler for "APCM": the chunk's blocks read from the archive a batch at a time, decoded in
// memory and written out.
#include <algorithm>
#include <array>

#include "adpcm/adpcm.hpp"
#include "common/byteorder.hpp"
#include "record/record.hpp"

namespace druvisk {

std::int32_t decode_adpcm_chunk(const SoundChunkHeader& header, std::FILE* archive,
                                std::FILE* output) {
  // Formed in 64 bits, so that no size wraps round to a count of blocks the chunk does not have.
  std::int64_t remaining = std::int64_t{header.size} - 8;
  std::int32_t total = 0;
  std::array<std::uint8_t, ADPCM_BATCH_BLOCKS * ADPCM_BLOCK_SIZE> blocks;
  std::array<std::uint8_t, ADPCM_BATCH_BLOCKS * ADPCM_BLOCK_PCM_BYTES> pcm;
  while (remaining > 0) {
    // The blocks the count still asks for, the last of them partial perhaps: it is read whole,
    // running on into the bytes after the chunk. A block the archive cannot give whole ends it.
    const std::int64_t wanted = (remaining + ADPCM_BLOCK_SIZE - 1) / ADPCM_BLOCK_SIZE;
    const std::size_t ask =
        static_cast<std::size_t>(std::min<std::int64_t>(wanted, ADPCM_BATCH_BLOCKS)) *
        ADPCM_BLOCK_SIZE;
    const std::size_t got = std::fread(blocks.data(), 1, ask, archive) / ADPCM_BLOCK_SIZE;
    decode_adpcm_blocks(std::span(blocks.data(), got * ADPCM_BLOCK_SIZE),
                        std::span(pcm.data(), got * ADPCM_BLOCK_PCM_BYTES));
    if (std::fwrite(pcm.data(), 1, got * ADPCM_BLOCK_PCM_BYTES, output) !=
        got * ADPCM_BLOCK_PCM_BYTES) {
      break;  // the driver reports it
    }
    total = wrapping_add(total, static_cast<std::int32_t>(got * ADPCM_BLOCK_PCM_BYTES));
    if (got * ADPCM_BLOCK_SIZE < ask) break;
    remaining -= static_cast<std::int64_t>(got * ADPCM_BLOCK_SIZE);
  }
  return total;
}

}  // namespace druvisk
