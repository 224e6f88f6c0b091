// Writes seed inputs for the readers' fuzzer: a byte choosing the frames a pull asks for, then a
// WAV file (PCM of every width, float, extensible, chunk layouts, pipe sizes, RF64, a compressed
// format, broken chunks) or, in a build with libFLAC, a FLAC file.
#include <cstdio>
#include <random>

#include "archive_builder.hpp"
#include "flac/flac_output.hpp"
#include "wav_builder.hpp"

namespace {

using kwq::Bytes;
using kwq::WavFormat;

Bytes noise(std::size_t count, std::uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes b(count);
  for (std::uint8_t& x : b) x = static_cast<std::uint8_t>(rng());
  return b;
}

// A FLAC file of the samples (WAV order), as the split writes one; empty where this build has
// no libFLAC.
Bytes flac_file(const druvisk::FlacFormat& format, const Bytes& samples) {
  if (!druvisk::flac_built()) return {};
  std::FILE* out = std::tmpfile();
  if (out == nullptr) return {};
  druvisk::FlacEncoder encoder;
  druvisk::FlacRefusal why;
  const druvisk::FlacSource source{"seed", 0, 0, "druvisk"};
  Bytes file;
  if (encoder.begin(out, true, format, source, why) && encoder.put(samples) &&
      encoder.finish(why)) {
    std::rewind(out);
    for (int c; (c = std::fgetc(out)) != EOF;) file.push_back(static_cast<std::uint8_t>(c));
  }
  std::fclose(out);
  return file;
}

std::vector<Bytes> seeds() {
  const Bytes list =
      kwq::riff_chunk("LIST", {'I', 'N', 'F', 'O', 'I', 'S', 'F', 'T', 3, 0, 0, 0, 'x', 'y', 'z'});
  const Bytes mono16 = kwq::riff_chunk("fmt ", kwq::fmt_body({1, 1, 22050, 16}));
  Bytes ds64(28, 0);
  ds64[8] = 64;  // the data size
  std::vector<std::pair<std::uint8_t, Bytes>> inputs = {
      {6, kwq::plain_wav({1, 1, 22050, 16}, noise(400, 1))},
      {0, kwq::plain_wav({1, 2, 11025, 8}, noise(61, 2))},
      {2, kwq::plain_wav({1, 2, 48000, 24}, noise(300, 3))},
      {3, kwq::plain_wav({1, 1, 8000, 12}, noise(100, 4))},
      {9, kwq::plain_wav({0xFFFE, 3, 48000, 32, 0, 24}, noise(240, 5))},
      {4, kwq::plain_wav({3, 2, 44100, 32}, noise(256, 6))},
      {4, kwq::plain_wav({0xFFFE, 1, 44100, 64, 0, 64, 3}, noise(256, 7))},
      {1, kwq::wav_file({kwq::riff_chunk("JUNK", Bytes(28, 0)), list, mono16,
                         kwq::riff_chunk("fact", {4, 0, 0, 0}),
                         kwq::riff_chunk("data", noise(9, 8)), list})},
      {5, kwq::wav_file({kwq::riff_chunk("data", noise(33, 9)), list, mono16})},
      {7, kwq::wav_file({kwq::riff_chunk("LIST", {'a', 'b', 'c'}, false), mono16,
                         kwq::riff_chunk_with_size("data", 0xFFFFFFFF, noise(90, 10))})},
      {2, kwq::wav_file({kwq::riff_chunk("ds64", ds64), mono16,
                         kwq::riff_chunk_with_size("data", 0xFFFFFFFF, noise(64, 11))},
                        "RF64")},
      {0, kwq::plain_wav({0x11, 1, 22050, 4, 256}, noise(256, 12))},
      {0, kwq::wav_file({kwq::riff_chunk("fmt ", Bytes(14, 1)), kwq::riff_chunk("data", {})})},
      {3, flac_file({22050, 2, 16, 300}, noise(1200, 13))},
      {200, flac_file({8000, 1, 8, 5000}, noise(5000, 14))},
      {1, flac_file({48000, 3, 24, 100}, noise(900, 15))},
  };
  std::vector<Bytes> out;
  for (const auto& [room, file] : inputs) {
    if (file.empty()) continue;  // a FLAC seed, in a build without libFLAC
    Bytes input = {room};
    kwq::append(input, file);
    out.push_back(input);
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  return kwq::generator_main(argc, argv, "make-reader-fuzz-corpus FOLDER",
                             [](const std::string& folder) {
                               int n = 0;
                               for (const Bytes& seed : seeds()) {
                                 kwq::write_file(folder + "/seed" + std::to_string(n++), seed);
                               }
                             });
}
