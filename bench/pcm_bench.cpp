// The PCM copy through its buffer, against the pair-at-a-time loop through the streams that it
// replaces: the same bytes, a different cost.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>

#include "archive_builder.hpp"
#include "record/record.hpp"
#include "wav/wav_output.hpp"

namespace {

constexpr std::int32_t DATA_BYTES = 16 << 20;

std::FILE* filled_input() {
  // The initialiser runs on the first call only, so later passes reuse one file of 8,388,608
  // two-byte samples.
  static std::FILE* in = [] {
    std::FILE* f = std::tmpfile();
    const kwq::Bytes data = kwq::be16_samples(kwq::tone(DATA_BYTES / 2, 1, 440.0, 44100, 9000));
    std::fwrite(data.data(), 1, data.size(), f);
    return f;
  }();
  // Filling leaves the position at the end, where a pass would read nothing; C also requires a
  // reposition between writing and reading one stream.
  std::rewind(in);
  return in;
}

std::FILE* null_output() {
  static std::FILE* out = std::fopen("/dev/null", "wb");
  return out;
}

void BM_PcmCopyBuffered(benchmark::State& state) {
  const druvisk::SoundPlan plan = druvisk::plan_sound_chunk(
      druvisk::PCM_CODEC, {DATA_BYTES + 8, 0, 0}, {1, 0, 16, 44100, {}}, DATA_BYTES);
  // Made before the loop, so that its allocation is not timed.
  const auto buffers = std::make_unique<druvisk::RecordBuffers>();
  druvisk::WavOutput out(null_output(), false);
  for (auto _ : state) {
    benchmark::DoNotOptimize(druvisk::write_chunk_samples(plan, filled_input(), out, *buffers));
  }
  state.SetBytesProcessed(state.iterations() * DATA_BYTES);
}

void BM_PcmCopyPairAtATime(benchmark::State& state) {
  for (auto _ : state) {
    std::FILE* in = filled_input();
    std::FILE* out = null_output();
    std::int32_t remaining = DATA_BYTES;
    std::int32_t written = 0;
    // Both bytes are read before either is written, so a trailing odd byte is dropped; int keeps
    // EOF apart from the byte 0xFF.
    for (int a, b; remaining > 0 && (a = std::getc(in)) != EOF && (b = std::getc(in)) != EOF;
         remaining -= 2, written += 2) {
      // Second byte first turns big-endian into little-endian: 12 34 goes out as 34 12.
      std::putc(b, out);
      std::putc(a, out);
    }
    benchmark::DoNotOptimize(written);
  }
  state.SetBytesProcessed(state.iterations() * DATA_BYTES);
}

}  // namespace

BENCHMARK(BM_PcmCopyBuffered);
BENCHMARK(BM_PcmCopyPairAtATime);
