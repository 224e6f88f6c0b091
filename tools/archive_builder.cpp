/*
 * Builds AIFF-style records and archives of them in memory, with integers written big-endian, and
 * reads and writes whole files. The pieces nest from the inside out: a body is filled first, chunk
 * puts the id and size before it, form joins chunks under one header, and archive lays records one
 * after another. The variants ending in _with_size or _with_field write the value they are given,
 * so a header can disagree with its data; the plain ones work it out and call them.
 */
#include "archive_builder.hpp"

#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>

#include "record/record.hpp"

namespace kwq {

void put_be16(Bytes& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

void put_be32(Bytes& out, std::uint32_t v) {
  put_be16(out, static_cast<std::uint16_t>(v >> 16));
  put_be16(out, static_cast<std::uint16_t>(v));
}

void put_id(Bytes& out, std::string_view id) {
  for (char c : id) out.push_back(static_cast<std::uint8_t>(c));
}

void append(Bytes& out, std::span<const std::uint8_t> more) {
  out.insert(out.end(), more.begin(), more.end());
}

std::array<std::uint8_t, 10> extended_field(std::int64_t whole) {
  return druvisk::extended_field(whole);
}

// The size isn't checked against the body, and a negative one keeps its bit pattern: -1 is written
// as FF FF FF FF.
Bytes chunk_with_size(std::string_view id, std::int32_t size, const Bytes& body) {
  Bytes c;
  put_id(c, id);
  put_be32(c, static_cast<std::uint32_t>(size));
  append(c, body);
  return c;
}

Bytes chunk(std::string_view id, const Bytes& body) {
  return chunk_with_size(id, static_cast<std::int32_t>(body.size()), body);
}

// The body is 2 + 4 + 2 + 10 = 18 bytes in this fixed order; the span's extent holds the rate to
// 10.
Bytes comm_chunk_with_field(std::uint16_t channels, std::uint32_t frames, std::uint16_t sample_size,
                            std::span<const std::uint8_t, 10> rate) {
  Bytes body;
  put_be16(body, channels);
  put_be32(body, frames);
  put_be16(body, sample_size);
  append(body, rate);
  return chunk("COMM", body);
}

Bytes comm_chunk(std::uint16_t channels, std::uint32_t frames, std::uint16_t sample_size,
                 std::int64_t rate) {
  return comm_chunk_with_field(channels, frames, sample_size, extended_field(rate));
}

Bytes sound_chunk_with_size(std::string_view id, std::int32_t size, const Bytes& data) {
  Bytes body;
  put_be32(body, 0);  // offset
  put_be32(body, 0);  // block size
  append(body, data);
  return chunk_with_size(id, size, body);
}

// The 8 covers the two fields that go before the data: 100 bytes of data give a size of 108.
Bytes sound_chunk(std::string_view id, const Bytes& data) {
  return sound_chunk_with_size(id, static_cast<std::int32_t>(data.size() + 8), data);
}

Bytes form_with_size(std::int32_t form_size, const std::vector<Bytes>& chunks) {
  Bytes r;
  put_id(r, "FORM");
  put_be32(r, static_cast<std::uint32_t>(form_size));
  put_id(r, "AIFF");
  for (const Bytes& c : chunks) append(r, c);
  return r;
}

Bytes form(const std::vector<Bytes>& chunks) {
  // Counts the form type but not the 8 bytes of id and size before it: chunks of 26 and 116 bytes
  // give 146, in a record of 154.
  std::size_t size = 4;
  for (const Bytes& c : chunks) size += c.size();
  return form_with_size(static_cast<std::int32_t>(size), chunks);
}

Bytes archive(const std::vector<Bytes>& records) {
  Bytes a;
  for (std::size_t i = 0; i < records.size(); ++i) {
    // Pads before a record rather than after, so each starts on a multiple of 2048 and the last
    // gets no filling: 3000 rounds up to 4096, 4096 stays.
    if (i > 0) a.resize((a.size() + 2047) / 2048 * 2048, 0);
    append(a, records[i]);
  }
  return a;
}

Bytes be16_samples(std::span<const std::int16_t> samples) {
  Bytes b;
  b.reserve(samples.size() * 2);
  for (std::int16_t s : samples) put_be16(b, static_cast<std::uint16_t>(s));
  return b;
}

// Samples are interleaved, and channels must not be 0, since it divides: 10 samples in 2 channels
// are 5 frames.
Bytes pcm_record(std::span<const std::int16_t> samples, std::uint16_t channels, std::int64_t rate) {
  const auto frames = static_cast<std::uint32_t>(samples.size() / channels);
  return form({comm_chunk(channels, frames, 16, rate), sound_chunk("SSND", be16_samples(samples))});
}

std::vector<std::int16_t> tone(int frames, int channels, double hz, double rate, double amplitude,
                               double noise, std::uint32_t seed) {
  std::mt19937 rng(seed);
  // A normal distribution needs a deviation above 0, so 1.0 stands in when there is no noise; it
  // is then never drawn from.
  std::normal_distribution<double> jitter(0.0, noise > 0 ? noise : 1.0);
  std::vector<std::int16_t> out;
  out.reserve(static_cast<std::size_t>(frames * channels));
  const double pi = std::acos(-1.0);
  for (int i = 0; i < frames; ++i) {
    for (int c = 0; c < channels; ++c) {
      double v = amplitude * std::sin(2 * pi * hz * (1 + 0.5 * c) * i / rate);
      if (noise > 0) v += jitter(rng);
      out.push_back(static_cast<std::int16_t>(std::lround(std::fmax(-32768, std::fmin(32767, v)))));
    }
  }
  return out;
}

int generator_main(int argc, char** argv, const char* usage, void (*generate)(const std::string&)) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s\n", usage);
    return 2;
  }
  try {
    generate(argv[1]);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: %s\n", argv[0], e.what());
    return 1;
  }
  return 0;
}

Bytes read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_file(const std::string& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  // One test covers both steps, as writing to a stream that failed to open leaves it failed.
  if (!out) throw std::runtime_error("cannot write " + path);
}

}  // namespace kwq
