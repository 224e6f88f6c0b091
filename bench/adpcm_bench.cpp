// The ADPCM block decoder: one block at a time with each arithmetic, and blocks side by side with
// the build's arithmetic, on blocks encoded from realistic sound.
#include <benchmark/benchmark.h>

#include "adpcm/adpcm.hpp"
#include "adpcm_encoder.hpp"

namespace {

const kwq::Bytes& encoded_blocks() {
  static const kwq::Bytes blocks = kwq::encode_adpcm(
      kwq::tone(64 * druvisk::ADPCM_BLOCK_SAMPLES, 1, 440.0, 37800, 12000, 300.0));
  return blocks;
}

template <druvisk::AdpcmPath Path>
void decode_block_by_block(benchmark::State& state) {
  const kwq::Bytes& blocks = encoded_blocks();
  std::array<std::int16_t, 4032> samples{};
  const std::size_t count = blocks.size() / druvisk::ADPCM_BLOCK_SIZE;
  for (auto _ : state) {
    for (std::size_t b = 0; b < count; ++b) {
      druvisk::decode_adpcm_samples_with(
          Path, druvisk::AdpcmUnit::scalar,
          druvisk::AdpcmBlock(blocks.data() + b * druvisk::ADPCM_BLOCK_SIZE,
                              druvisk::ADPCM_BLOCK_SIZE),
          samples);
      benchmark::DoNotOptimize(samples.data());
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * count * 4032));
}

void BM_DecodeBlocksSideBySide(benchmark::State& state) {
  const kwq::Bytes& blocks = encoded_blocks();
  std::vector<std::uint8_t> pcm(blocks.size() / druvisk::ADPCM_BLOCK_SIZE *
                                druvisk::ADPCM_BLOCK_PCM_BYTES);
  for (auto _ : state) {
    druvisk::decode_adpcm_blocks(blocks, pcm);
    benchmark::DoNotOptimize(pcm.data());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * pcm.size() / 2));
}

}  // namespace

BENCHMARK(decode_block_by_block<druvisk::AdpcmPath::integer>)->Name("BM_DecodeBlock/portable");
#if DRUVISK_HAVE_X87
BENCHMARK(decode_block_by_block<druvisk::AdpcmPath::x87>)->Name("BM_DecodeBlock/x87");
#endif
BENCHMARK(BM_DecodeBlocksSideBySide);
