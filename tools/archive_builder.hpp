// Builds archives, records and chunks in memory, for the tests, the demo and the benchmarks.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kwq {

using Bytes = std::vector<std::uint8_t>;

void put_be16(Bytes& out, std::uint16_t v);
void put_be32(Bytes& out, std::uint32_t v);
void put_id(Bytes& out, std::string_view id);
void append(Bytes& out, std::span<const std::uint8_t> more);

// An IEEE 754 extended field holding a whole number exactly; negative values set the sign bit.
std::array<std::uint8_t, 10> extended_field(std::int64_t whole);

// A chunk: id, a 32-bit size (the body's length unless given), the body.
Bytes chunk(std::string_view id, const Bytes& body);
Bytes chunk_with_size(std::string_view id, std::int32_t size, const Bytes& body);

Bytes comm_chunk(std::uint16_t channels, std::uint32_t frames, std::uint16_t sample_size,
                 std::int64_t rate);
Bytes comm_chunk_with_field(std::uint16_t channels, std::uint32_t frames, std::uint16_t sample_size,
                            std::span<const std::uint8_t, 10> rate);

// "SSND" or "APCM": size (data + 8), offset 0, block size 0, then the data.
Bytes sound_chunk(std::string_view id, const Bytes& data);
Bytes sound_chunk_with_size(std::string_view id, std::int32_t size, const Bytes& data);

// "FORM", the form size (what follows it, unless given), "AIFF", the chunks.
Bytes form(const std::vector<Bytes>& chunks);
Bytes form_with_size(std::int32_t form_size, const std::vector<Bytes>& chunks);

// Records one after another, each starting on the 2048-byte grid; the last is not padded.
Bytes archive(const std::vector<Bytes>& records);

// A PCM record of 16-bit big-endian samples.
Bytes pcm_record(std::span<const std::int16_t> samples, std::uint16_t channels, std::int64_t rate);

// Interleaved frames of a sine tone (a little noise on it when noise > 0).
std::vector<std::int16_t> tone(int frames, int channels, double hz, double rate, double amplitude,
                               double noise = 0.0, std::uint32_t seed = 1);

// Big-endian bytes of 16-bit samples.
Bytes be16_samples(std::span<const std::int16_t> samples);

Bytes read_file(const std::string& path);

// The main of a generator that takes one path to write to: usage, and failures reported with
// status 1.
int generator_main(int argc, char** argv, const char* usage, void (*generate)(const std::string&));
void write_file(const std::string& path, const Bytes& bytes);

}  // namespace kwq
