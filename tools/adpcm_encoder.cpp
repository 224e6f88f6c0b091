#include "adpcm_encoder.hpp"

#include <algorithm>
#include <cmath>

#include "adpcm/adpcm.hpp"
#include "adpcm/arithmetic.hpp"

namespace kwq {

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

}  // namespace

Bytes encode_adpcm(std::span<const std::int16_t> samples) {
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

// Music-like sound: a few tones that come and go, with noise, quiet passages and loud peaks.
std::vector<std::int16_t> realistic_sound(int frames, std::uint32_t seed) {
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

Bytes random_adpcm_block(std::mt19937& rng) {
  Bytes block(druvisk::ADPCM_BLOCK_SIZE);
  for (std::uint8_t& b : block) b = static_cast<std::uint8_t>(rng());
  return block;
}

Bytes random_adpcm_blocks(int count, std::uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes blocks;
  for (int i = 0; i < count; ++i) append(blocks, random_adpcm_block(rng));
  return blocks;
}

Bytes cdxa_file(const Bytes& blocks) {
  constexpr std::size_t SECTOR = 2352;
  const std::size_t count = blocks.size() / druvisk::ADPCM_BLOCK_SIZE;
  Bytes sectors;
  sectors.reserve(count * SECTOR);
  for (std::size_t b = 0; b < count; ++b) {
    // Sync, address (minute, second, frame in BCD, from 00:02:00), mode 2.
    const std::size_t at = b + 150;
    const auto bcd = [](std::size_t v) { return static_cast<std::uint8_t>(v / 10 << 4 | v % 10); };
    sectors.push_back(0x00);
    for (int i = 0; i < 10; ++i) sectors.push_back(0xFF);
    sectors.push_back(0x00);
    for (std::uint8_t byte :
         {bcd(at / 75 / 60), bcd(at / 75 % 60), bcd(at % 75), std::uint8_t{2}}) {
      sectors.push_back(byte);
    }
    // The subheader, twice: file 1, channel 0, submode audio + Form 2 + real time (+ end of
    // record on the last), coding: mono, 37800 Hz, 4 bits.
    const std::uint8_t submode = b + 1 == count ? 0xE5 : 0x64;
    for (int copy = 0; copy < 2; ++copy) {
      for (std::uint8_t byte : {std::uint8_t{1}, std::uint8_t{0}, submode, std::uint8_t{0}}) {
        sectors.push_back(byte);
      }
    }
    append(sectors,
           std::span(blocks).subspan(b * druvisk::ADPCM_BLOCK_SIZE, druvisk::ADPCM_BLOCK_SIZE));
    for (int i = 0; i < 4; ++i) sectors.push_back(0);  // no error detection code
  }
  // The RIFF form CD-ROM drivers give a Mode 2 file: "fmt " holds the file's XA attributes.
  // RIFF sizes are little-endian.
  const auto riff_chunk = [](Bytes& out, std::string_view id, const Bytes& body) {
    put_id(out, id);
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(body.size() >> (8 * i)));
    append(out, body);
  };
  const Bytes fmt = {0, 0, 0, 0, 0x15, 0x55, 'X', 'A', 1, 0, 0, 0, 0, 0, 0, 0};
  Bytes body;
  put_id(body, "CDXA");
  riff_chunk(body, "fmt ", fmt);
  riff_chunk(body, "data", sectors);
  Bytes out;
  riff_chunk(out, "RIFF", body);
  return out;
}

Bytes adpcm_record(const Bytes& blocks, std::int64_t rate) {
  const auto frames = static_cast<std::uint32_t>(blocks.size() / druvisk::ADPCM_BLOCK_SIZE *
                                                 druvisk::ADPCM_BLOCK_SAMPLES);
  return form({comm_chunk(1, frames, 4, rate), sound_chunk("APCM", blocks)});
}

}  // namespace kwq
