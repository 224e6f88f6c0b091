// The ADPCM encoder: how near its blocks decode to the sound, per kind of sound and quality, beside
// a plain encoder that tries every filter and shift of a unit with nibbles rounded to the nearest
// (the baseline); how long a block takes; and how often, and how fast, the exact recovery finds
// the bytes of blocks made by both encoders.
//
// Counters: dB, the signal-to-noise ratio of the decoded blocks; baseline_dB and gain_dB, the
// baseline's and the gain over it; per_block, the time a block takes (median_block for the
// recovery's median block); recovered and same_bytes, the share of blocks recovered at all and
// of those byte for byte.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <string>
#include <vector>

#include "adpcm/adpcm_encoder.hpp"
#include "adpcm/arithmetic.hpp"
#include "adpcm/probes.hpp"
#include "adpcm_encoder.hpp"

namespace {

using druvisk::ADPCM_BLOCK_SAMPLES;
using druvisk::ADPCM_BLOCK_SIZE;

constexpr int BLOCKS = 40;

const std::vector<std::int16_t>& sound(kwq::SoundKind kind) {
  static std::vector<std::int16_t> sounds[std::size(kwq::SOUND_KINDS)];
  std::vector<std::int16_t>& s = sounds[static_cast<std::size_t>(kind)];
  if (s.empty()) s = kwq::sound_of_kind(kind, BLOCKS * ADPCM_BLOCK_SAMPLES, 7);
  return s;
}

std::vector<std::int16_t> decoded(const kwq::Bytes& blocks) {
  std::vector<std::int16_t> out(blocks.size() / ADPCM_BLOCK_SIZE * ADPCM_BLOCK_SAMPLES);
  for (std::size_t b = 0; b < blocks.size() / ADPCM_BLOCK_SIZE; ++b) {
    druvisk::decode_adpcm_samples(
        druvisk::AdpcmBlock(blocks.data() + b * ADPCM_BLOCK_SIZE, ADPCM_BLOCK_SIZE),
        druvisk::AdpcmSamples(out.data() + b * ADPCM_BLOCK_SAMPLES, ADPCM_BLOCK_SAMPLES));
  }
  return out;
}

double snr_db(const std::vector<std::int16_t>& x, const std::vector<std::int16_t>& y) {
  double signal = 0, noise = 0;
  for (std::size_t i = 0; i < x.size(); ++i) {
    signal += static_cast<double>(x[i]) * x[i];
    const double e = static_cast<double>(x[i]) - y[i];
    noise += e * e;
  }
  return 10 * std::log10(signal / noise);
}

const kwq::Bytes& baseline_blocks(kwq::SoundKind kind) {
  static kwq::Bytes blocks[std::size(kwq::SOUND_KINDS)];
  kwq::Bytes& b = blocks[static_cast<std::size_t>(kind)];
  if (b.empty()) b = kwq::encode_adpcm_by_rounding(sound(kind));
  return b;
}

double baseline_db(kwq::SoundKind kind) {
  return snr_db(sound(kind), decoded(baseline_blocks(kind)));
}

void per_block(benchmark::State& state, std::size_t blocks) {
  state.counters["per_block"] = benchmark::Counter(
      static_cast<double>(blocks),
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void encode(benchmark::State& state, kwq::SoundKind kind, int quality) {
  const std::vector<std::int16_t>& x = sound(kind);
  kwq::Bytes blocks;
  for (auto _ : state) {
    blocks = kwq::encode_adpcm(x, quality);
    benchmark::DoNotOptimize(blocks.data());
  }
  const double db = snr_db(x, decoded(blocks));
  state.counters["dB"] = db;
  state.counters["baseline_dB"] = baseline_db(kind);
  state.counters["gain_dB"] = db - baseline_db(kind);
  per_block(state, BLOCKS);
}

// Quiet sound at a given peak: a steady tone, or the music kind (tones in noise) scaled down. The
// encoder's gain over the rounding baseline at the default quality, where a few units of the
// 16-bit range are all the sound has.
std::vector<std::int16_t> quiet_at(bool tone, int peak) {
  std::vector<std::int16_t> x =
      tone ? kwq::sound_of_kind(kwq::SoundKind::sines, BLOCKS * ADPCM_BLOCK_SAMPLES, 3)
           : kwq::sound_of_kind(kwq::SoundKind::music, BLOCKS * ADPCM_BLOCK_SAMPLES, 3);
  int loudest = 1;
  for (const std::int16_t v : x) loudest = std::max(loudest, std::abs(static_cast<int>(v)));
  for (std::int16_t& v : x) v = static_cast<std::int16_t>(std::lround(v * double(peak) / loudest));
  return x;
}

void quiet(benchmark::State& state, bool tone, int peak) {
  const std::vector<std::int16_t> x = quiet_at(tone, peak);
  kwq::Bytes blocks;
  for (auto _ : state) {
    blocks = kwq::encode_adpcm(x, druvisk::DEFAULT_ADPCM_QUALITY);
    benchmark::DoNotOptimize(blocks.data());
  }
  const double db = snr_db(x, decoded(blocks));
  const double baseline = snr_db(x, decoded(kwq::encode_adpcm_by_rounding(x)));
  state.counters["dB"] = db;
  state.counters["baseline_dB"] = baseline;
  state.counters["gain_dB"] = db - baseline;
  per_block(state, BLOCKS);
}

// As the pack makes a block of an edited file: the exact recovery tried first, then the encoder.
// Each block timed, for the slowest; dB as the encoder's.
void make(benchmark::State& state, kwq::SoundKind kind, int quality) {
  const std::vector<std::int16_t>& x = sound(kind);
  std::vector<std::int16_t> out(x.size());
  std::vector<double> seconds(BLOCKS);
  std::array<std::uint8_t, ADPCM_BLOCK_SIZE> block;
  for (auto _ : state) {
    for (int b = 0; b < BLOCKS; ++b) {
      const auto at = static_cast<std::size_t>(b) * ADPCM_BLOCK_SAMPLES;
      const auto start = std::chrono::steady_clock::now();
      druvisk::make_adpcm_block(druvisk::AdpcmBlockSamples(x.data() + at, ADPCM_BLOCK_SAMPLES),
                                block, quality);
      seconds[static_cast<std::size_t>(b)] =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      druvisk::decode_adpcm_samples(druvisk::AdpcmBlock(block.data(), ADPCM_BLOCK_SIZE),
                                    druvisk::AdpcmSamples(out.data() + at, ADPCM_BLOCK_SAMPLES));
    }
  }
  state.counters["dB"] = snr_db(x, out);
  state.counters["slowest_block"] = *std::max_element(seconds.begin(), seconds.end());
  per_block(state, BLOCKS);
}

// Recovers each block of the encoding once a round, timing each.
void recover(benchmark::State& state, kwq::SoundKind kind, bool by_baseline) {
  const kwq::Bytes blocks = by_baseline ? baseline_blocks(kind) : kwq::encode_adpcm(sound(kind));
  const std::vector<std::int16_t> samples = decoded(blocks);
  std::vector<double> seconds(BLOCKS);
  std::array<std::uint8_t, ADPCM_BLOCK_SIZE> block;
  int recovered = 0, same = 0;
  for (auto _ : state) {
    recovered = same = 0;
    for (int b = 0; b < BLOCKS; ++b) {
      const auto at = static_cast<std::size_t>(b);
      const auto start = std::chrono::steady_clock::now();
      const bool found = druvisk::recover_adpcm_block(
          druvisk::AdpcmBlockSamples(samples.data() + at * ADPCM_BLOCK_SAMPLES,
                                     ADPCM_BLOCK_SAMPLES),
          block);
      seconds[at] = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      recovered += found;
      same +=
          found && std::equal(block.begin(), block.end(),
                              blocks.begin() + static_cast<std::ptrdiff_t>(at * ADPCM_BLOCK_SIZE));
    }
  }
  std::nth_element(seconds.begin(), seconds.begin() + BLOCKS / 2, seconds.end());
  state.counters["median_block"] = seconds[BLOCKS / 2];
  state.counters["slowest_block"] = *std::max_element(seconds.begin(), seconds.end());
  state.counters["recovered"] = static_cast<double>(recovered) / BLOCKS;
  state.counters["same_bytes"] = static_cast<double>(same) / BLOCKS;
  per_block(state, BLOCKS);
}

void register_all() {
  for (const kwq::SoundKind kind : kwq::SOUND_KINDS) {
    const std::string name(kwq::sound_kind_name(kind));
    for (int quality = druvisk::FASTEST_ADPCM_QUALITY; quality <= druvisk::BEST_ADPCM_QUALITY;
         ++quality) {
      benchmark::RegisterBenchmark(
          ("BM_Encode/" + name + "/quality:" + std::to_string(quality)).c_str(), encode, kind,
          quality)
          ->Unit(benchmark::kMillisecond)
          ->Iterations(quality < 3 ? 3 : 1);
    }
  }
  for (const kwq::SoundKind kind : kwq::SOUND_KINDS) {
    const std::string name(kwq::sound_kind_name(kind));
    for (int quality = druvisk::FASTEST_ADPCM_QUALITY; quality <= druvisk::BEST_ADPCM_QUALITY;
         ++quality) {
      benchmark::RegisterBenchmark(
          ("BM_Make/" + name + "/quality:" + std::to_string(quality)).c_str(), make, kind, quality)
          ->Unit(benchmark::kMillisecond)
          ->Iterations(quality < 3 ? 3 : 1);
    }
  }
  for (const bool tone : {true, false}) {
    for (const int peak : {30, 100, 200}) {
      benchmark::RegisterBenchmark(
          ("BM_Quiet/" + std::string(tone ? "tone" : "music") + "/peak:" + std::to_string(peak))
              .c_str(),
          quiet, tone, peak)
          ->Unit(benchmark::kMillisecond)
          ->Iterations(1);
    }
  }
  for (const kwq::SoundKind kind : kwq::SOUND_KINDS) {
    const std::string name(kwq::sound_kind_name(kind));
    for (const bool by_baseline : {false, true}) {
      benchmark::RegisterBenchmark(
          ("BM_Recover/" + name + (by_baseline ? "/baseline's blocks" : "/encoder's blocks"))
              .c_str(),
          recover, kind, by_baseline)
          ->Unit(benchmark::kMillisecond)
          ->Iterations(2);
    }
  }
}

const int registered = (register_all(), 0);

}  // namespace
