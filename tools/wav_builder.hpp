// Builds WAV files in memory, chunk by chunk, as audio editors and converters write them and as
// they should not be written, for the reader's tests and fuzz seeds.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "archive_builder.hpp"

namespace kwq {

void put_le16(Bytes& out, std::uint16_t v);
void put_le32(Bytes& out, std::uint32_t v);

// A RIFF chunk: id, little-endian size (the body's length unless given), the body, and after an
// odd body its pad byte (unless pad is false, as some writers leave it out).
Bytes riff_chunk(std::string_view id, const Bytes& body, bool pad = true);
Bytes riff_chunk_with_size(std::string_view id, std::uint32_t size, const Bytes& body);

struct WavFormat {
  std::uint16_t tag = 1;  // 1 PCM, 3 IEEE float, 0xFFFE WAVE_FORMAT_EXTENSIBLE, others compressed
  std::uint16_t channels = 1;
  std::uint32_t rate = 44100;
  std::uint16_t bits = 16;  // the word's bits (wBitsPerSample)
  // The frame's bytes (nBlockAlign), or where 0 here, channels times the least bytes for bits.
  std::uint16_t block_align = 0;
  // For WAVE_FORMAT_EXTENSIBLE: the valid bits and the subformat's tag.
  std::uint16_t valid_bits = 0;
  std::uint16_t subformat = 1;
};

// The fmt chunk's body: 16 bytes for PCM and float, 18 (an empty extension) where asked, 40 for
// WAVE_FORMAT_EXTENSIBLE.
Bytes fmt_body(const WavFormat& format, bool empty_extension = false);

// "RIFF" (or riff: "RF64", "RIFX", ...), the size of what follows, "WAVE", the chunks.
Bytes wav_file(const std::vector<Bytes>& chunks, std::string_view riff = "RIFF");

// The usual file: fmt, then data.
Bytes plain_wav(const WavFormat& format, const Bytes& data);

}  // namespace kwq
