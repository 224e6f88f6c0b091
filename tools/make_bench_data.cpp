// Writes the archives the whole-process benchmarks run on:
//   adpcm.kwq  about 18,000 ADPCM blocks of realistic sound in a few records
//   adpcm.cdxa the same blocks as raw CD-ROM XA sectors in a RIFF/CDXA file, for other programs
//   pcm.kwq    about 100 MB of 16-bit PCM in 48 records
//   large.kwq  one large 16-bit AIFF record (about 100 MB)
//   short.kwq  3,000 sound effects: each 1 to 8 ADPCM blocks or 2 to 8 KB of 16-bit PCM, mixed
#include <cmath>
#include <cstdio>
#include <random>
#include <string>

#include "adpcm_encoder.hpp"
#include "archive_builder.hpp"

namespace {

using kwq::Bytes;

// Many short records, as archives of sound effects hold them. The choices come straight from the
// generator's output (no distribution, whose mapping each standard library picks for itself), so
// every build writes the same archive.
Bytes short_records_archive() {
  constexpr int RECORDS = 3000;
  constexpr std::uint32_t MAX_ADPCM_BLOCKS = 8;
  constexpr std::uint32_t MIN_PCM_BYTES = 2048, MAX_PCM_BYTES = 8192;
  constexpr std::int64_t PCM_RATES[] = {22050, 44100};
  std::mt19937 rng(1847);
  const auto pick = [&rng](std::uint32_t count) {  // 0 to count - 1
    return static_cast<std::uint32_t>(rng() % count);
  };
  std::vector<Bytes> records;
  records.reserve(RECORDS);
  for (std::uint32_t r = 0; r < RECORDS; ++r) {
    if (pick(2) == 0) {
      const auto blocks = static_cast<int>(1 + pick(MAX_ADPCM_BLOCKS));
      const Bytes data =
          kwq::encode_adpcm(kwq::realistic_sound(blocks * druvisk::ADPCM_BLOCK_SAMPLES, 100 + r));
      records.push_back(kwq::adpcm_record(data, 37800));
    } else {
      const auto channels = static_cast<std::uint16_t>(1 + pick(2));
      const std::int64_t rate = PCM_RATES[pick(2)];
      const std::uint32_t bytes = MIN_PCM_BYTES + pick(MAX_PCM_BYTES - MIN_PCM_BYTES + 1);
      const auto frames = static_cast<int>(bytes / (2u * channels));
      const double hz = 200.0 + pick(1800);
      records.push_back(kwq::pcm_record(
          kwq::tone(frames, channels, hz, static_cast<double>(rate), 9000, 400.0, r), channels,
          rate));
    }
  }
  return kwq::archive(records);
}

void make_archives(const std::string& folder) {
  std::vector<Bytes> adpcm_records;
  Bytes all_blocks;
  for (std::uint32_t r = 0; r < 6; ++r) {
    const Bytes blocks =
        kwq::encode_adpcm(kwq::realistic_sound(3000 * druvisk::ADPCM_BLOCK_SAMPLES, r));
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

  kwq::write_file(folder + "/short.kwq", short_records_archive());
}

}  // namespace

int main(int argc, char** argv) {
  return kwq::generator_main(argc, argv, "make-bench-data FOLDER", make_archives);
}
