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
}

}  // namespace

int main(int argc, char** argv) {
  return kwq::generator_main(argc, argv, "make-bench-data FOLDER", make_archives);
}
