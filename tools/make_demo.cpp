// Writes the bundled demo archive: a 16-bit mono tone, a 16-bit stereo record, an 8-bit record,
// a record with a chunk of its own before "COMM", and an ADPCM tone.
#include <cstdio>

#include "adpcm_encoder.hpp"
#include "archive_builder.hpp"

namespace {

kwq::Bytes demo_archive() {
  using namespace kwq;
  const std::vector<std::int16_t> mono = tone(11025, 1, 440.0, 22050, 12000);
  const std::vector<std::int16_t> stereo = tone(8820, 2, 330.0, 44100, 9000);

  Bytes eight_bit;  // AIFF's 8-bit samples are signed
  for (std::int16_t s : tone(5512, 1, 220.0, 11025, 90))
    eight_bit.push_back(static_cast<std::uint8_t>(s));
  const Bytes record_8bit =
      form({comm_chunk(1, static_cast<std::uint32_t>(eight_bit.size()), 8, 11025),
            sound_chunk("SSND", eight_bit)});

  const std::string text = "druvisk demo: a record with a chunk before COMM";
  const Bytes name(text.begin(), text.end());
  const std::vector<std::int16_t> named_tone = tone(4410, 1, 660.0, 22050, 8000);
  const Bytes record_named = form({chunk("NAME", name), comm_chunk(1, 4410, 16, 22050),
                                   sound_chunk("SSND", be16_samples(named_tone))});

  const std::vector<std::int16_t> xa_tone =
      tone(5 * druvisk::ADPCM_BLOCK_SAMPLES, 1, 523.25, 37800, 10000, 40.0);
  const Bytes record_adpcm = adpcm_record(encode_adpcm(xa_tone), 37800);

  return archive({pcm_record(mono, 1, 22050), pcm_record(stereo, 2, 44100), record_8bit,
                  record_named, record_adpcm});
}

}  // namespace

int main(int argc, char** argv) {
  return kwq::generator_main(argc, argv, "make-demo OUTPUT.kwq", [](const std::string& path) {
    kwq::write_file(path, demo_archive());
  });
}
