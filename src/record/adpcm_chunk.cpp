// The handler for "APCM": the chunk's blocks read from the archive a batch at a time, decoded in
// memory and handed on.
#include <algorithm>

#include "record/record.hpp"

namespace druvisk {

std::int32_t decode_adpcm_chunk(const SoundPlan& plan, std::FILE* archive, SampleSink& output,
                                RecordBuffers& buffers) {
  std::int64_t blocks_left = plan.to_read / ADPCM_BLOCK_SIZE;
  std::uint32_t total = 0;
  while (blocks_left > 0) {
    const auto ask =
        static_cast<std::size_t>(std::min<std::int64_t>(blocks_left, ADPCM_BATCH_BLOCKS));
    // A block the archive cannot give whole after all ends the chunk.
    const std::size_t got =
        std::fread(buffers.blocks.data(), 1, ask * ADPCM_BLOCK_SIZE, archive) / ADPCM_BLOCK_SIZE;
    const std::span<std::uint8_t> pcm(buffers.decoded.data(), got * ADPCM_BLOCK_PCM_BYTES);
    decode_adpcm_blocks(std::span(buffers.blocks.data(), got * ADPCM_BLOCK_SIZE), pcm);
    if (!output.put(pcm)) break;  // the driver reports it
    total += static_cast<std::uint32_t>(pcm.size());
    if (got < ask) break;
    blocks_left -= static_cast<std::int64_t>(got);
  }
  return static_cast<std::int32_t>(total);
}

}  // namespace druvisk
