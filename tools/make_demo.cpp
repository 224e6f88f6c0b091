// Writes the bundled demo archive: a 16-bit mono tone, a 16-bit stereo record, an 8-bit record,
// a record with a chunk of its own before "COMM", and an ADPCM tone.
//
// The ADPCM tone keeps the bytes of the small encoder the archive was first made with: for each
// unit, every filter with the three shifts around the one its residual's peak asks for, nibbles
// rounded to the nearest. The tool's own encoder (src/adpcm) would choose other bytes, and the
// bundled archive stays as it is.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <span>

#include "adpcm/adpcm.hpp"
#include "adpcm/arithmetic.hpp"
#include "adpcm_encoder.hpp"
#include "archive_builder.hpp"

namespace {

struct UnitChoice {
  int filter = 0;
  int shift = 12;
  std::array<int, druvisk::ADPCM_UNIT_SAMPLES> nibbles{};
  double s1 = 0, s2 = 0;
  double error = INFINITY;
};

UnitChoice try_unit(const std::int16_t* x, double s1, double s2, int filter, int shift) {
  UnitChoice c;
  c.filter = filter;
  c.shift = shift;
  c.error = 0;
  const double scale = druvisk::adpcm_scale(shift);
  const auto f = static_cast<std::size_t>(filter);
  for (int j = 0; j < druvisk::ADPCM_UNIT_SAMPLES; ++j) {
    const druvisk::AdpcmFilter& k = druvisk::ADPCM_FILTERS[f];
    const double guess = k.k0 * s1 + k.k1 * s2;
    const int n = static_cast<int>(std::clamp(std::lround((x[j] - guess) / scale), -8L, 7L));
    const double d = druvisk::predict(k, s1, s2, n * druvisk::adpcm_scale(shift));
    s2 = s1;
    s1 = d;
    const double e = druvisk::to_pcm(d) - x[j];
    c.error += e * e;
    c.nibbles[static_cast<std::size_t>(j)] = n & 0x0F;
  }
  c.s1 = s1;
  c.s2 = s2;
  return c;
}

UnitChoice best_unit(const std::int16_t* x, double s1, double s2) {
  UnitChoice best;
  for (int filter = 0; filter < 4; ++filter) {
    const auto f = static_cast<std::size_t>(filter);
    double peak = 0, p1 = s1, p2 = s2;
    for (int j = 0; j < druvisk::ADPCM_UNIT_SAMPLES; ++j) {
      const druvisk::AdpcmFilter& k = druvisk::ADPCM_FILTERS[f];
      peak = std::max(peak, std::fabs(x[j] - (k.k0 * p1 + k.k1 * p2)));
      p2 = p1;
      p1 = x[j];
    }
    int shift = 12;
    while (shift > 0 && peak > 7.0 * druvisk::adpcm_scale(shift)) --shift;
    for (int s = std::max(0, shift - 1); s <= std::min(12, shift + 1); ++s) {
      UnitChoice c = try_unit(x, s1, s2, filter, s);
      if (c.error < best.error) best = c;
    }
  }
  return best;
}

// The demo's ADPCM record, encoded as it was when the bundled archive was made.
kwq::Bytes encode_demo_adpcm(std::span<const std::int16_t> samples) {
  using kwq::Bytes;
  const std::size_t blocks =
      (samples.size() + druvisk::ADPCM_BLOCK_SAMPLES - 1) / druvisk::ADPCM_BLOCK_SAMPLES;
  std::vector<std::int16_t> padded(samples.begin(), samples.end());
  padded.resize(blocks * druvisk::ADPCM_BLOCK_SAMPLES, 0);
  Bytes out(blocks * druvisk::ADPCM_BLOCK_SIZE, 0);
  for (std::size_t b = 0; b < blocks; ++b) {
    double s1 = 0, s2 = 0;  // the decoder starts every block at rest
    for (int g = 0; g < druvisk::ADPCM_GROUPS; ++g) {
      std::uint8_t* group = &out[b * druvisk::ADPCM_BLOCK_SIZE +
                                 static_cast<std::size_t>(g * druvisk::ADPCM_GROUP_SIZE)];
      for (int u = 0; u < druvisk::ADPCM_UNITS; ++u) {
        const std::int16_t* x = &padded[b * druvisk::ADPCM_BLOCK_SAMPLES +
                                        static_cast<std::size_t>(g * druvisk::ADPCM_GROUP_SAMPLES +
                                                                 u * druvisk::ADPCM_UNIT_SAMPLES)];
        const UnitChoice c = best_unit(x, s1, s2);
        s1 = c.s1;
        s2 = c.s2;
        const auto parameter = static_cast<std::uint8_t>(c.filter << 4 | c.shift);
        group[druvisk::ADPCM_PARAMETERS_AT + u] = parameter;
        // The copies an XA sound group keeps of its parameters; the decoder reads only 4 to 11.
        if (u < 4) group[u] = parameter;
        if (u >= 4) group[12 + u - 4] = parameter;
        for (int j = 0; j < druvisk::ADPCM_UNIT_SAMPLES; ++j) {
          const int nibble = c.nibbles[static_cast<std::size_t>(j)];
          group[druvisk::ADPCM_SAMPLES_AT + 4 * j + u / 2] |=
              static_cast<std::uint8_t>(u % 2 == 0 ? nibble : nibble << 4);
        }
      }
    }
  }
  return out;
}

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
  const Bytes record_adpcm = adpcm_record(encode_demo_adpcm(xa_tone), 37800);

  return archive({pcm_record(mono, 1, 22050), pcm_record(stereo, 2, 44100), record_8bit,
                  record_named, record_adpcm});
}

}  // namespace

int main(int argc, char** argv) {
  return kwq::generator_main(argc, argv, "make-demo OUTPUT.kwq", [](const std::string& path) {
    kwq::write_file(path, demo_archive());
  });
}
