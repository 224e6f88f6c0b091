/*
 * Makes mono test sound from a seed, turns 16-bit samples into ADPCM blocks, and wraps finished
 * blocks either as CD-ROM XA sectors in a RIFF file or as a sound record. Samples are first padded
 * to whole blocks, so the encoders and wrappers can count in blocks and derive lengths by
 * division. One encoding path hands each block to the druvisk library; the other searches filters
 * and shifts itself, using the library's prediction to follow the decoder. Each generator seeds
 * its own random engine and draws from it in frame order, so the order of draws is part of what a
 * seed means.
 */
#include "adpcm_encoder.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include "adpcm/adpcm.hpp"
#include "adpcm/adpcm_encoder.hpp"
#include "adpcm/arithmetic.hpp"

namespace kwq {

std::vector<std::int16_t> padded_to_blocks(std::span<const std::int16_t> samples) {
  // Rounds up: one sample more than a block gives two blocks, an exact multiple gains nothing, and
  // empty input gives zero blocks and so an empty result.
  const std::size_t blocks =
      (samples.size() + druvisk::ADPCM_BLOCK_SAMPLES - 1) / druvisk::ADPCM_BLOCK_SAMPLES;
  std::vector<std::int16_t> padded(samples.begin(), samples.end());
  // The new size is at least the old one, so this can append zeros but cannot cut samples off.
  padded.resize(blocks * druvisk::ADPCM_BLOCK_SAMPLES, 0);
  return padded;
}

Bytes encode_adpcm(std::span<const std::int16_t> samples, int quality) {
  const std::vector<std::int16_t> padded = padded_to_blocks(samples);
  const std::size_t blocks = padded.size() / druvisk::ADPCM_BLOCK_SAMPLES;
  Bytes out(blocks * druvisk::ADPCM_BLOCK_SIZE, 0);
  for (std::size_t b = 0; b < blocks; ++b) {
    druvisk::encode_adpcm_block(
        druvisk::AdpcmBlockSamples(padded.data() + b * druvisk::ADPCM_BLOCK_SAMPLES,
                                   druvisk::ADPCM_BLOCK_SAMPLES),
        druvisk::AdpcmBlockOut(out.data() + b * druvisk::ADPCM_BLOCK_SIZE,
                               druvisk::ADPCM_BLOCK_SIZE),
        quality);
  }
  return out;
}

Bytes encode_adpcm_by_rounding(std::span<const std::int16_t> samples) {
  using druvisk::ADPCM_BLOCK_SAMPLES;
  using druvisk::ADPCM_BLOCK_SIZE;
  const std::vector<std::int16_t> x = padded_to_blocks(samples);
  const std::size_t blocks = x.size() / ADPCM_BLOCK_SAMPLES;
  Bytes out(blocks * ADPCM_BLOCK_SIZE, 0);
  for (std::size_t b = 0; b < blocks; ++b) {
    const druvisk::AdpcmBlockOut block(out.data() + b * ADPCM_BLOCK_SIZE, ADPCM_BLOCK_SIZE);
    // The last two decoded values, newest first. They carry over from unit to unit but start at
    // zero in each block, so a block can be encoded without its predecessor.
    double s1 = 0, s2 = 0;
    for (int unit = 0; unit < druvisk::ADPCM_BLOCK_UNITS; ++unit) {
      const std::int16_t* y = x.data() + b * ADPCM_BLOCK_SAMPLES +
                              static_cast<std::size_t>(unit * druvisk::ADPCM_UNIT_SAMPLES);
      // Infinity lets the first finite error win. The comparison below is strict, so on a tie the
      // lower filter stays, and within it the lower shift.
      double best = INFINITY, best_s1 = 0, best_s2 = 0;
      int best_filter = 0, best_shift = 0;
      std::array<std::int8_t, druvisk::ADPCM_UNIT_SAMPLES> nibbles{}, best_nibbles{};
      for (int filter = 0; filter < druvisk::ADPCM_PREDICTING_FILTERS; ++filter) {
        for (int shift = 0; shift < druvisk::ADPCM_SCALING_SHIFTS; ++shift) {
          const druvisk::AdpcmFilter& k = druvisk::ADPCM_FILTERS[filter];
          const std::int32_t scale = druvisk::adpcm_scale(shift);
          // Every trial starts from copies of the same history, so a rejected filter and shift
          // leave no trace in the next trial.
          double p1 = s1, p2 = s2, error = 0;
          for (int j = 0; j < druvisk::ADPCM_UNIT_SAMPLES; ++j) {
            const double guess = k.k0 * p1 + k.k1 * p2;
            // The nibble is the remaining distance in units of the scale, limited to the signed
            // 4-bit range. With a sample of 1000, a guess of 900 and a scale of 16, 100 / 16 =
            // 6.25 gives 6; with a scale of 8, 12.5 rounds to 13 and is held at 7.
            const auto n =
                static_cast<int>(std::clamp(std::lround((y[j] - guess) / scale), -8L, 7L));
            // The history takes the decoded value, not the wanted sample, so rounding errors feed
            // into later guesses just as they do in a decoder. The error is measured on the PCM
            // value, while the unrounded double goes on as history.
            const double d = druvisk::predict(k, p1, p2, n * scale);
            p2 = p1;
            p1 = d;
            const double e = druvisk::to_pcm(d) - y[j];
            error += e * e;
            nibbles[static_cast<std::size_t>(j)] = static_cast<std::int8_t>(n);
          }
          if (error < best) {
            best = error, best_s1 = p1, best_s2 = p2, best_filter = filter, best_shift = shift;
            best_nibbles = nibbles;
          }
        }
      }
      druvisk::store_adpcm_unit(block, unit, best_filter, best_shift, best_nibbles);
      // The next unit must continue from the chosen trial's end, not from that of the last trial
      // run.
      s1 = best_s1, s2 = best_s2;
    }
  }
  return out;
}

namespace {

// Limits before rounding, since a plain cast would wrap: 40000 becomes 32767, not a negative
// number. A NaN comes out as 32767, because fmin returns its other argument.
std::int16_t clipped(double v) {
  return static_cast<std::int16_t>(std::lround(std::fmax(-32768, std::fmin(32767, v))));
}

}  // namespace

// Music-like sound: a few tones that come and go, with noise, quiet passages and loud peaks.
std::vector<std::int16_t> realistic_sound(int frames, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> noise(0.0, 1.0);
  std::vector<std::int16_t> out(static_cast<std::size_t>(frames));
  const double pi = std::acos(-1.0);
  const double base = 110.0 * (1 + seed % 5);
  for (int i = 0; i < frames; ++i) {
    const double t = i / 37800.0;
    // Runs between 0 and 1 about every 4.8 seconds; the seed shifts where in the swell the sound
    // starts.
    const double swell = 0.5 + 0.5 * std::sin(2 * pi * 0.21 * t + seed);
    double v = 9000 * swell * std::sin(2 * pi * base * t) +
               4000 * std::sin(2 * pi * base * 1.5 * t) * std::exp(-std::fmod(t, 1.7)) +
               1500 * std::sin(2 * pi * base * 4.01 * t) + 600 * noise(rng);
    // This needs more than 10 seconds of sound (378000 frames) to show, while the peak below
    // already covers the first 0.05 seconds.
    if (std::fmod(t, 11.0) > 10.0) v *= 0.01;  // a quiet passage
    if (std::fmod(t, 7.0) < 0.05) v *= 4;      // a loud peak, clipped
    out[static_cast<std::size_t>(i)] = clipped(v);
  }
  return out;
}

namespace {

// Syllables of a voice: a pulse train whose pitch wanders, through three formant resonators that
// move from syllable to syllable, under an envelope with pauses; some syllables hiss instead.
std::vector<std::int16_t> speech_like(int frames, std::mt19937& rng) {
  std::normal_distribution<double> noise(0.0, 1.0);
  std::uniform_real_distribution<double> uniform(0.0, 1.0);
  const double pi = std::acos(-1.0);
  const double rate = 37800.0;
  std::vector<std::int16_t> out(static_cast<std::size_t>(frames));
  double phase = 0;
  // For each resonator, its last output and the one before. They are not reset between syllables,
  // so the ringing runs on while the formants jump.
  double y[3][2] = {};
  double formant[3] = {700, 1200, 2600};
  int syllable_left = 0;
  double loudness = 0;
  bool hiss = false;
  for (int i = 0; i < frames; ++i) {
    // Zero at the start, so frame 0 draws the first syllable. Lengths run from 0.08 to 0.33
    // seconds.
    if (syllable_left-- <= 0) {
      syllable_left = static_cast<int>(rate * (0.08 + 0.25 * uniform(rng)));
      // One syllable in five on average is a pause. The resonators still run through it; the
      // loudness is applied at the output.
      loudness = uniform(rng) < 0.2 ? 0.0 : 0.3 + 0.7 * uniform(rng);
      hiss = uniform(rng) < 0.15;
      formant[0] = 300 + 600 * uniform(rng);
      formant[1] = 900 + 1400 * uniform(rng);
      formant[2] = 2300 + 900 * uniform(rng);
    }
    const double t = i / rate;
    const double pitch = 140 + 40 * std::sin(2 * pi * 0.7 * t) + 10 * std::sin(2 * pi * 5.1 * t);
    // Adding up phase, rather than computing it from t, keeps the pulse spacing smooth while the
    // pitch moves between 90 and 190 Hz. A step is about 0.005 at most, so subtracting 1 once is
    // enough to wrap.
    phase += pitch / rate;
    double source = 0;
    if (phase >= 1) {
      phase -= 1;
      source = 1;
    }
    if (hiss) source = 0.15 * noise(rng);
    double v = 0;
    for (int f = 0; f < 3; ++f) {
      // A radius below 1 makes each resonator's ringing die away; at 1 or more it would not.
      // Higher formants get a smaller radius and die sooner.
      const double r = 0.985 - 0.01 * f;
      const double c = 2 * r * std::cos(2 * pi * formant[f] / rate);
      const double next = source + c * y[f][0] - r * r * y[f][1];
      // The older value must be saved before the newest is overwritten.
      y[f][1] = y[f][0];
      y[f][0] = next;
      v += next / (1 + f);
    }
    out[static_cast<std::size_t>(i)] = clipped(1500 * loudness * v + 30 * noise(rng));
  }
  return out;
}

}  // namespace

std::string_view sound_kind_name(SoundKind kind) {
  // Indexed by the enumerator's value, so the names must stand in the order of SoundKind. The
  // assertion compares counts and would not notice two names swapped.
  constexpr std::string_view NAMES[] = {"music", "speech", "sines",      "noise",
                                        "quiet", "square", "transients", "sparse"};
  static_assert(std::size(NAMES) == std::size(SOUND_KINDS));
  return NAMES[static_cast<std::size_t>(kind)];
}

std::vector<std::int16_t> sound_of_kind(SoundKind kind, int frames, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> noise(0.0, 1.0);
  std::uniform_real_distribution<double> uniform(0.0, 1.0);
  const double pi = std::acos(-1.0);
  std::vector<std::int16_t> out(static_cast<std::size_t>(frames));
  // Calls value once per frame, in rising order. The noisy kinds draw from rng inside it and
  // transients keeps a decaying level there, so another order would change the sound.
  const auto each = [&](auto value) {
    for (int i = 0; i < frames; ++i) out[static_cast<std::size_t>(i)] = clipped(value(i / 37800.0));
  };
  switch (kind) {
    case SoundKind::music:
      return realistic_sound(frames, seed);
    case SoundKind::speech:
      return speech_like(frames, rng);
    case SoundKind::sines: {
      const double hz = 200 + 50.0 * (seed % 7);
      each([&](double t) {
        return 9000 * std::sin(2 * pi * hz * t) + 5000 * std::sin(2 * pi * hz * 2.71 * t) +
               2000 * std::sin(2 * pi * 5003.0 * t);
      });
      break;
    }
    case SoundKind::noise:
      each([&](double) { return 6000 * noise(rng); });
      break;
    case SoundKind::quiet: {
      // The music kind's tones, swelling and fading, at a peak of 200, with a faint hiss.
      const double base = 110.0 * (1 + seed % 5);
      each([&](double t) {
        const double swell = 0.5 + 0.5 * std::sin(2 * pi * 0.21 * t + seed);
        return 120 * swell * std::sin(2 * pi * base * t) +
               53 * std::sin(2 * pi * base * 1.5 * t) * std::exp(-std::fmod(t, 1.7)) +
               20 * std::sin(2 * pi * base * 4.01 * t) + 0.5 * noise(rng);
      });
      // Starting at 1 avoids a division by zero when there are no frames or all are zero. With a
      // peak of 160, a sample of 80 becomes 80 * 200 / 160 = 100.
      int peak = 1;
      for (std::int16_t v : out) peak = std::max(peak, std::abs(static_cast<int>(v)));
      for (std::int16_t& v : out) v = clipped(v * 200.0 / peak);
      break;
    }
    case SoundKind::square: {
      const double hz = 220 + 20.0 * (seed % 5);
      each([&](double t) {
        double v = 0;
        // Odd harmonics 1 to 29 of at most 300 Hz reach 8700 Hz, well under half the sample rate,
        // so none folds back. The flat parts sum to about 0.785, which times 60000 is about 47000,
        // beyond the 16-bit range.
        for (int h = 1; h < 30; h += 2) v += std::sin(2 * pi * hz * h * t) / h;
        return 60000 * v;  // a full-scale square is 4/pi times the sum: this clips
      });
      break;
    }
    case SoundKind::transients: {
      // Kept outside the lambda so that a strike rings on over later frames. Until the first
      // strike the level is 0 and the output silent.
      double level = 0, tone = 0;
      each([&](double t) {
        if (uniform(rng) < 8.0 / 37800) {  // about eight strikes a second
          level = 3000 + 25000 * uniform(rng);
          tone = 100 + 3000 * uniform(rng);
        }
        // Halves the level about every 990 frames, or 26 milliseconds.
        level *= 0.9993;
        return level * (0.6 * noise(rng) + std::sin(2 * pi * tone * t));
      });
      break;
    }
    case SoundKind::sparse: {
      // What an editor leaves where a sound was cut out: exact zeros, then a few small samples
      // just before each block ends (a fade's tail, a click), which no decoder output can hold.
      std::uniform_int_distribution<int> faint(-40, 40);
      for (int i = 0; i < frames; ++i) {
        const int block = druvisk::ADPCM_BLOCK_SAMPLES;
        // True for the last 12 samples of a block. Counting from frame 0 matches the encoders'
        // blocks as long as the sound is encoded from its start.
        const bool tail = i % block >= block - 12;
        out[static_cast<std::size_t>(i)] = tail ? static_cast<std::int16_t>(faint(rng)) : 0;
      }
      break;
    }
  }
  return out;
}

// Takes the generator by reference, so successive calls continue its sequence and give different
// blocks.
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
  // 12 bytes of sync, 4 of header, 8 of subheader, 2324 of block and 4 of trailing zeros make
  // 2352.
  constexpr std::size_t SECTOR = 2352;
  const std::size_t count = blocks.size() / druvisk::ADPCM_BLOCK_SIZE;
  Bytes sectors;
  sectors.reserve(count * SECTOR);
  for (std::size_t b = 0; b < count; ++b) {
    // Sync, address (minute, second, frame in BCD, from 00:02:00), mode 2.
    const std::size_t at = b + 150;
    // One decimal digit per half byte: 59 becomes 0x59. At 75 frames a second, sector 150 is
    // minute 0, second 2, frame 0.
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
    // A size of 2352, 0x0930, is written as 30 09 00 00. Every body passed here has an even
    // length, so no RIFF pad byte is needed.
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(body.size() >> (8 * i)));
    append(out, body);
  };
  const Bytes fmt = {0, 0, 0, 0, 0x15, 0x55, 'X', 'A', 1, 0, 0, 0, 0, 0, 0, 0};
  Bytes body;
  // The form type must come before the chunks. The body is built first because the outer size
  // precedes it: one block gives 4 + 24 + 2360 = 2388.
  put_id(body, "CDXA");
  riff_chunk(body, "fmt ", fmt);
  riff_chunk(body, "data", sectors);
  Bytes out;
  riff_chunk(out, "RIFF", body);
  return out;
}

Bytes adpcm_record(const Bytes& blocks, std::int64_t rate) {
  // Dividing first counts whole blocks, so the frame count includes any silence that filled up the
  // last block.
  const auto frames = static_cast<std::uint32_t>(blocks.size() / druvisk::ADPCM_BLOCK_SIZE *
                                                 druvisk::ADPCM_BLOCK_SAMPLES);
  return form({comm_chunk(1, frames, 4, rate), sound_chunk("APCM", blocks)});
}

}  // namespace kwq
