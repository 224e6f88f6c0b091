// Writes seed inputs for the fuzzer: a range byte, then an archive of PCM and ADPCM records,
// unknown chunks and bad sizes.
#include <cstdio>
#include <random>

#include "adpcm_encoder.hpp"
#include "archive_builder.hpp"

namespace {

using kwq::Bytes;

std::vector<Bytes> seeds() {
  // The fixed seed starts each run from the same generator state, from which the random ADPCM
  // blocks are drawn.
  std::mt19937 rng(5);
  const std::vector<std::int16_t> samples = kwq::tone(300, 1, 440, 22050, 9000);
  const Bytes pcm = kwq::pcm_record(samples, 1, 22050);
  const Bytes stereo = kwq::pcm_record(samples, 2, 44100);
  Bytes small(kwq::be16_samples(samples));
  // 40 bytes of 16-bit samples, reused as the 40 one-byte frames that eight declares.
  small.resize(40);
  const Bytes eight =
      kwq::form({kwq::comm_chunk(1, 40, 8, 11025), kwq::sound_chunk("SSND", small)});
  // COMM declares 2 frames of 16 bits, so 4 bytes, but the sound holds 3; NAME's body has an odd
  // length too.
  const Bytes odd = kwq::form({kwq::chunk("NAME", {'x', 'y', 'z'}), kwq::comm_chunk(1, 2, 16, 8000),
                               kwq::sound_chunk("SSND", {1, 2, 3})});
  const Bytes adpcm = kwq::adpcm_record(kwq::random_adpcm_block(rng), 37800);
  // The stated size includes 8 bytes ahead of the data, so 2333 claims 2325 bytes of ADPCM.
  const Bytes partial =
      kwq::form({kwq::comm_chunk(1, 1, 4, 18900),
                 kwq::sound_chunk_with_size("APCM", 2333, kwq::random_adpcm_block(rng))});
  const Bytes bad_comm =
      kwq::form({kwq::chunk("COMM", Bytes(20, 0)), kwq::sound_chunk("SSND", {})});
  const Bytes negative = kwq::form({kwq::chunk_with_size("ANNO", -4, {})});
  // A form size leaves out the 8 bytes of id and size, so -8 gives the record a total length of 0,
  // and a reader stepping by it would not move on.
  const Bytes zero_length = kwq::form_with_size(-8, {kwq::sound_chunk("SSND", {})});
  const Bytes no_sound = kwq::form({kwq::comm_chunk(1, 0, 16, 22050)});
  // Adding 8 header bytes to INT32_MAX overflows a signed 32-bit sum.
  const Bytes huge_pcm = kwq::form(
      {kwq::comm_chunk(1, 4, 16, 8000), kwq::sound_chunk_with_size("SSND", INT32_MAX, small)});
  const Bytes huge_adpcm =
      kwq::form({kwq::comm_chunk(1, 4, 4, 37800),
                 kwq::sound_chunk_with_size("APCM", INT32_MAX, kwq::random_adpcm_block(rng))});
  const Bytes lowest = kwq::form({kwq::sound_chunk_with_size("SSND", INT32_MIN, small)});
  const std::vector<std::pair<std::uint8_t, Bytes>> inputs = {
      {0x00, kwq::archive({pcm, stereo, eight})},
      {0x8B, kwq::archive({pcm, odd, pcm})},  // #1:-1
      {0x00, kwq::archive({adpcm, partial})},
      {0x9A, kwq::archive({pcm, adpcm, eight, odd})},
      {0x00, kwq::archive({pcm, bad_comm})},
      {0x00, kwq::archive({negative})},
      {0xA3, kwq::archive({pcm, zero_length})},
      {0x00, kwq::archive({no_sound})},
      {0x00, kwq::archive({huge_pcm, huge_adpcm, lowest})},
  };
  std::vector<Bytes> out;
  for (const auto& [range, archive] : inputs) {
    // Braces make one byte holding range; parentheses would make that many zero bytes.
    Bytes input = {range};
    kwq::append(input, archive);
    out.push_back(input);
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  // generator_main takes a plain function pointer, so this lambda can't capture; the counter lives
  // inside it and numbers the files seed0 to seed8.
  return kwq::generator_main(argc, argv, "make-fuzz-corpus FOLDER", [](const std::string& folder) {
    int n = 0;
    for (const Bytes& seed : seeds()) kwq::write_file(folder + "/seed" + std::to_string(n++), seed);
  });
}
