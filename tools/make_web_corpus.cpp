// Writes archives of every kind the tests build into a folder, for the comparison of the
// WebAssembly build with the native one (tools/test-web): PCM of 8 to 32 bits, mono and stereo,
// ADPCM, records without COMM, chunks of other ids and odd sizes, rates that are no whole number,
// bad or huge sizes, and archives cut short. Each archive is made from its number alone, so a
// failure names the archive that shows it.
//
//   make-web-corpus FOLDER [COUNT]    (default 300 archives: FOLDER/a000.kwq, ...)
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

#include "adpcm_encoder.hpp"
#include "archive_builder.hpp"

namespace {

using kwq::Bytes;

struct Maker {
  std::mt19937 rng;

  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); }

  Bytes random_bytes(int count) {
    Bytes out(static_cast<std::size_t>(count));
    for (std::uint8_t& b : out) b = static_cast<std::uint8_t>(pick(256));
    return out;
  }

  // PCM of a sample size from 1 to 32 bits, in the bytes that size takes.
  Bytes pcm_of_width(std::uint16_t channels, std::uint16_t bits, int frames, std::int64_t rate) {
    const int bytes = frames * channels * ((bits + 7) / 8);
    return kwq::form({kwq::comm_chunk(channels, static_cast<std::uint32_t>(frames), bits, rate),
                      kwq::sound_chunk("SSND", random_bytes(bytes))});
  }

  // A rate field that is no whole number, or out of range, or not a number: its text is in the
  // warning.
  Bytes odd_rate() {
    std::array<std::uint8_t, 10> field{};
    for (std::uint8_t& b : field) b = static_cast<std::uint8_t>(pick(256));
    if (pick(3) != 0) {
      field[0] = static_cast<std::uint8_t>(0x40 | pick(2) << 7);  // near the usual rates
      field[1] = static_cast<std::uint8_t>(0x0A + pick(8));
      field[2] |= 0x80;
    }
    return kwq::form(
        {kwq::comm_chunk_with_field(1, 40, 16, field), kwq::sound_chunk("SSND", random_bytes(80))});
  }

  Bytes record(std::uint32_t seed, int r) {
    switch (pick(16)) {
      case 0:
        return kwq::form({kwq::sound_chunk("SSND", random_bytes(100 + pick(900)))});
      case 1:
      case 2:
        return kwq::adpcm_record(kwq::random_adpcm_blocks(1 + pick(3), seed * 31 + r),
                                 pick(2) == 0 ? 37800 : 18900);
      case 3:
        return pcm_of_width(static_cast<std::uint16_t>(1 + pick(2)), 8, 50 + pick(400), 11025);
      case 4:
        return pcm_of_width(static_cast<std::uint16_t>(1 + pick(2)), 24, 50 + pick(300), 48000);
      case 5:
        return pcm_of_width(1, 32, 50 + pick(200), 96000);
      case 6:
        return pcm_of_width(1, static_cast<std::uint16_t>(1 + pick(32)), 20 + pick(100), 8000);
      case 7:
        return odd_rate();
      case 8:  // chunks of other ids, one of odd size, before and after the sound
        return kwq::form({kwq::chunk("NAME", random_bytes(1 + pick(9))),
                          kwq::comm_chunk(1, 60, 16, 22050), kwq::chunk("ANNO", random_bytes(3)),
                          kwq::sound_chunk("SSND", random_bytes(120))});
      case 9:  // a COMM of the wrong size
        return kwq::form({kwq::chunk("COMM", random_bytes(10)), kwq::sound_chunk("SSND", {1, 2})});
      case 10:  // a sound chunk that claims more than the record holds
        return kwq::form({kwq::comm_chunk(1, 30, 16, 22050),
                          kwq::sound_chunk_with_size("SSND", 60 + pick(100000), random_bytes(60))});
      case 11:  // an ADPCM chunk of a size that is no whole number of blocks
        return kwq::form(
            {kwq::comm_chunk(1, 1, 4, 37800),
             kwq::sound_chunk_with_size("APCM", 2333, kwq::random_adpcm_blocks(1, seed + r))});
      case 12:
        return pcm_of_width(2, 16, 0, 44100);  // no frames
      case 13: {                               // a rate of 0, a channel count no WAV file holds
        const std::uint16_t channels = pick(2) == 0 ? 0 : static_cast<std::uint16_t>(3 + pick(6));
        return pcm_of_width(channels == 0 ? 1 : channels, 16, 30, pick(2) == 0 ? 0 : 22050);
      }
      default:
        return kwq::pcm_record(kwq::tone(100 + pick(2000), 1 + (r & 1), 200 + 31 * r, 22050, 7000,
                                         pick(2) == 0 ? 0.0 : 0.1, seed),
                               static_cast<std::uint16_t>(1 + (r & 1)), 22050);
    }
  }
};

Bytes generated_archive(std::uint32_t seed) {
  Maker m{std::mt19937(seed)};
  std::vector<Bytes> records;
  const int count = 1 + m.pick(6);
  for (int r = 0; r < count; ++r) records.push_back(m.record(seed, r));
  Bytes archive = kwq::archive(records);
  switch (seed % 7) {
    case 1:  // cut inside the last record
      archive.resize(archive.size() - std::min<std::size_t>(archive.size() - 1, 1 + m.pick(200)));
      break;
    case 2:  // garbage on the grid after the last record
      archive.resize((archive.size() + 2047) / 2048 * 2048, 0);
      kwq::append(archive, m.random_bytes(1 + m.pick(64)));
      break;
    default:
      break;
  }
  return archive;
}

}  // namespace

int main(int argc, char** argv) {
  static int count = 300;
  if (argc == 3) count = std::atoi(argv[2]);
  return kwq::generator_main(
      argc == 3 ? 2 : argc, argv, "make-web-corpus FOLDER [COUNT]", [](const std::string& folder) {
        for (int n = 0; n < count; ++n) {
          char name[32];
          std::snprintf(name, sizeof name, "/a%03d.kwq", n);
          kwq::write_file(folder + name, generated_archive(static_cast<std::uint32_t>(n)));
        }
      });
}
