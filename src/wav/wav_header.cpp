/*
 * Builds the header in memory, so WavOutput can send it ahead of the samples with the planned
 * count and overwrite it in place once the real count differs.
 */
#include "wav/wav_header.hpp"

#include <cstring>

#include "common/byteorder.hpp"

namespace druvisk {

WavHeader wav_header(std::int32_t rate, std::int32_t data_bytes, std::uint16_t channels,
                     std::uint16_t bits_per_sample) {
  // The division drops leftover bits, so widths must be multiples of 8: 2 channels of 24 bits give
  // 6.
  const auto block_align = static_cast<std::uint16_t>(channels * (bits_per_sample / 8));
  WavHeader h{};
  std::memcpy(&h[0], "RIFF", 4);
  // Leaves out the first 8 bytes of the file: 5 bytes of samples give 5 + 36 + 1 = 42, in a file
  // of 50.
  store_le32(&h[4], static_cast<std::uint32_t>(wrapping_add(
                        data_bytes, static_cast<std::int32_t>(36 + wav_pad_bytes(data_bytes)))));
  std::memcpy(&h[8], "WAVEfmt ", 8);
  store_le32(&h[16], 16);  // size of the format block
  store_le16(&h[20], 1);   // PCM
  store_le16(&h[22], channels);
  store_le32(&h[24], static_cast<std::uint32_t>(rate));
  store_le32(&h[28], static_cast<std::uint32_t>(wrapping_mul(rate, block_align)));
  store_le16(&h[32], block_align);
  store_le16(&h[34], bits_per_sample);
  std::memcpy(&h[36], "data", 4);
  store_le32(&h[40], static_cast<std::uint32_t>(data_bytes));
  return h;
}

void write_wav_header(std::FILE* output, std::int32_t rate, std::int32_t data_bytes,
                      std::uint16_t channels, std::uint16_t bits_per_sample, long start) {
  const WavHeader h = wav_header(rate, data_bytes, channels, bits_per_sample);
  std::fseek(output, start, SEEK_SET);
  // The stream then stands just past the header, not after the samples, so appending more needs
  // another seek.
  std::fwrite(h.data(), 1, h.size(), output);
}

}  // namespace druvisk
