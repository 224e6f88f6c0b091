// The 44-byte RIFF WAVE header in front of each record's samples.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>

namespace druvisk {

inline constexpr int WAV_HEADER_SIZE = 44;

using WavHeader = std::array<std::uint8_t, WAV_HEADER_SIZE>;

// RIFF keeps its chunks at even lengths: a data chunk of an odd size is followed by a pad byte,
// which the RIFF size counts and the data size does not.
constexpr std::uint32_t wav_pad_bytes(std::int32_t data_bytes) {
  return static_cast<std::uint32_t>(data_bytes) & 1u;
}

// The size of the WAV file that holds data_bytes of samples: the header, the samples, the pad.
constexpr std::uint64_t wav_file_bytes(std::int32_t data_bytes) {
  return WAV_HEADER_SIZE + std::uint64_t{static_cast<std::uint32_t>(data_bytes)} +
         wav_pad_bytes(data_bytes);
}

// The pad byte of an odd data chunk.
inline constexpr std::array<std::uint8_t, 1> WAV_PAD_BYTE{0};

// The header for data_bytes of PCM with the given channel count and sample width. The derived
// sizes (data_bytes + 36 and the pad byte, rate × block alignment) are 32-bit sums and written as
// their low bits.
WavHeader wav_header(std::int32_t rate, std::int32_t data_bytes, std::uint16_t channels = 1,
                     std::uint16_t bits_per_sample = 16);

// Goes back to the start of the output, at offset start of its stream, and writes the header
// there. It seeks rather than rewinds: a rewind would clear the stream's error state, and the
// caller must still see whether the samples before it went out whole.
void write_wav_header(std::FILE* output, std::int32_t rate, std::int32_t data_bytes,
                      std::uint16_t channels = 1, std::uint16_t bits_per_sample = 16,
                      long start = 0);

}  // namespace druvisk
