// The 44-byte RIFF WAVE header in front of each record's samples.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>

namespace druvisk {

inline constexpr int WAV_HEADER_SIZE = 44;

using WavHeader = std::array<std::uint8_t, WAV_HEADER_SIZE>;

// The header for data_bytes of PCM with the given channel count and sample width. The derived
// sizes (data_bytes + 36, rate × block alignment) are 32-bit sums and written as their low bits.
WavHeader wav_header(std::int32_t rate, std::int32_t data_bytes, std::uint16_t channels = 1,
                     std::uint16_t bits_per_sample = 16);

// Goes back to the start of the output, at offset start of its stream, and writes the header
// there. It seeks rather than rewinds: a rewind would clear the stream's error state, and the
// caller must still see whether the samples before it went out whole.
void write_wav_header(std::FILE* output, std::int32_t rate, std::int32_t data_bytes,
                      std::uint16_t channels = 1, std::uint16_t bits_per_sample = 16,
                      long start = 0);

}  // namespace druvisk
