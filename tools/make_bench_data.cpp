// Writes the archives the whole-process benchmarks run on:
//   adpcm.kwq  about 18,000 ADPCM blocks of realistic sound in a few records
//   adpcm.cdxa the same blocks as raw CD-ROM XA sectors in a RIFF/CDXA file, for other programs
//   pcm.kwq    about 100 MB of 16-bit PCM in 48 records
//   large.kwq  one large 16-bit AIFF record (about 100 MB)
#include <cmath>
#include <cstdio>
#include <random>
#include <string>

#include "adpcm_encoder.hpp"
#include "archive_builder.hpp"

namespace {

using kwq::Bytes;

// Music-like sound: a few tones that come and go, with noise, quiet passages and loud peaks.
std::vector<std::int16_t> realistic(int frames, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> noise(0.0, 1.0);
  std::vector<std::int16_t> out(static_cast<std::size_t>(frames));
  const double pi = std::acos(-1.0);
  const double base = 110.0 * (1 + seed % 5);
  for (int i = 0; i < frames; ++i) {
    const double t = i / 37800.0;
    const double swell = 0.5 + 0.5 * std::sin(2 * pi * 0.21 * t + seed);
    double v = 9000 * swell * std::sin(2 * pi * base * t) +
               4000 * std::sin(2 * pi * base * 1.5 * t) * std::exp(-std::fmod(t, 1.7)) +
               1500 * std::sin(2 * pi * base * 4.01 * t) + 600 * noise(rng);
    if (std::fmod(t, 11.0) > 10.0) v *= 0.01;  // a quiet passage
    if (std::fmod(t, 7.0) < 0.05) v *= 4;      // a loud peak, clipped
    out[static_cast<std::size_t>(i)] =
        static_cast<std::int16_t>(std::lround(std::fmax(-32768, std::fmin(32767, v))));
  }
  return out;
}

void make_archives(const std::string& folder) {
  std::vector<Bytes> adpcm_records;
  Bytes all_blocks;
  for (std::uint32_t r = 0; r < 6; ++r) {
    const Bytes blocks = kwq::encode_adpcm(realistic(3000 * druvisk::ADPCM_BLOCK_SAMPLES, r));
    adpcm_records.push_back(kwq::adpcm_record(blocks, 37800));
    kwq::append(all_blocks, blocks);
  }
  kwq::write_file(folder + "/adpcm.kwq", kwq::archive(adpcm_records));
  kwq::write_file(folder + "/adpcm.cdxa", kwq::cdxa_file(all_blocks));

  std::vector<Bytes> pcm_records;
  const std::vector<std::int16_t> music = kwq::tone(520000, 2, 440.0, 44100, 12000, 300.0, 3);
  for (int r = 0; r < 48; ++r) pcm_records.push_back(kwq::pcm_record(music, 2, 44100));
  kwq::write_file(folder + "/pcm.kwq", kwq::archive(pcm_records));

  const std::vector<std::int16_t> long_music =
      kwq::tone(25'000'000, 2, 330.0, 44100, 12000, 300.0, 4);
  kwq::write_file(folder + "/large.kwq", kwq::pcm_record(long_music, 2, 44100));
}

}  // namespace

int main(int argc, char** argv) {
  return kwq::generator_main(argc, argv, "make-bench-data FOLDER", make_archives);
}
