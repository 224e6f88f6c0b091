// The reader of the sound files that become records: WAV files by their RIFF chunks, as editors
// and converters write them and as the split writes them, FLAC files through libFLAC, and the
// files it refuses, with what it says of them. (wav_reader_test.py is another test: Python's own
// WAV reader over the split's outputs.)
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <random>

#include "adpcm_encoder.hpp"
#include "flac/flac_output.hpp"
#include "helpers.hpp"
#include "wav/sound_input.hpp"
#include "wav_builder.hpp"

namespace {

using druvisk::InputProblem;
using druvisk::SoundInput;
using kwq::Bytes;
using kwq::WavFormat;
using testing_support::run_druvisk;
using testing_support::ScratchDir;

constexpr std::uint16_t EXTENSIBLE = 0xFFFE;

Bytes random_bytes(std::size_t count, std::uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes b(count);
  for (std::uint8_t& x : b) x = static_cast<std::uint8_t>(rng());
  return b;
}

std::uint32_t le32_at(const Bytes& b, std::size_t at) {
  return std::uint32_t{b[at]} | std::uint32_t{b[at + 1]} << 8 | std::uint32_t{b[at + 2]} << 16 |
         std::uint32_t{b[at + 3]} << 24;
}

std::uint16_t le16_at(const Bytes& b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] | b[at + 1] << 8);
}

// What a file read to its end gave.
struct Read {
  bool opened = false;
  druvisk::InputFormat format;
  Bytes samples;
  InputProblem problem = InputProblem::NONE;
  std::string text;
};

// Opens the file and pulls its samples through a span of `room` frames, a few at a time, so that
// every file is read in many pulls (and a FLAC frame over several).
Read read_file(SoundInput& input, const std::string& path, std::size_t room = 7,
               std::optional<std::uint64_t> counted_before = std::nullopt) {
  Read r;
  r.opened = input.open(path.c_str(), counted_before);
  if (r.opened) {
    r.format = input.format();
    const std::size_t frame = r.format.frame_bytes();
    Bytes block(room * frame + 3);  // a part-frame of room more that must stay unused
    while (input.frames_left() > 0) {
      const std::size_t n = input.read_frames(block);
      r.samples.insert(r.samples.end(), block.begin(),
                       block.begin() + static_cast<std::ptrdiff_t>(n * frame));
      if (n == 0) break;
    }
  }
  r.problem = input.refusal().problem;
  r.text = input.refusal().text;
  return r;
}

Read read_bytes(const ScratchDir& dir, const Bytes& file, std::size_t room = 7) {
  kwq::write_file(dir / "in.wav", file);
  SoundInput input;
  return read_file(input, dir / "in.wav", room);
}

// A file read whole, with nothing refused.
void expect_whole(const Read& r) {
  EXPECT_TRUE(r.opened) << r.text;
  EXPECT_EQ(r.problem, InputProblem::NONE) << r.text;
  EXPECT_EQ(r.samples.size(), r.format.frames * r.format.frame_bytes());
}

// A file that is refused, and what its refusal says after "NAME: ".
struct Refusal {
  const char* what;
  Bytes file;
  InputProblem problem;
  const char* says;
};

void expect_refused(const Read& r, const std::string& name, const Refusal& c) {
  SCOPED_TRACE(c.what);
  EXPECT_EQ(r.problem, c.problem);
  EXPECT_EQ(r.text.rfind(name + ": ", 0), 0u) << r.text;
  EXPECT_NE(r.text.find(c.says), std::string::npos) << r.text;
}

// Integer PCM of every width in words of its own width, as each form of the fmt chunk says it: the
// samples as the file holds them. (Words wider than their samples: ValidBitsAtTheirTrueValue.)
TEST(WavReader, PcmOfEveryWidthAndChannelCount) {
  struct Case {
    const char* what;
    WavFormat format;
    std::uint16_t bits;   // what the reader says
    std::uint16_t width;  // bytes a sample it gives
    bool empty_extension = false;
  };
  const Case cases[] = {
      {"8-bit mono", {1, 1, 11025, 8}, 8, 1},
      {"8-bit stereo", {1, 2, 22050, 8}, 8, 1},
      {"16-bit mono", {1, 1, 44100, 16}, 16, 2},
      {"16-bit, 6 channels", {1, 6, 48000, 16}, 16, 2},
      {"16-bit, 255 channels", {1, 255, 8000, 16}, 16, 2},
      {"24-bit stereo", {1, 2, 96000, 24}, 24, 3},
      {"32-bit mono", {1, 1, 192000, 32}, 32, 4},
      {"32-bit, 8 channels", {1, 8, 44100, 32}, 32, 4},
      {"a frame size of 0 (left out)", {1, 2, 44100, 16, 0xFFFF}, 16, 2},
      {"an 18-byte fmt chunk, its extension empty", {1, 2, 44100, 16}, 16, 2, true},
      {"the rate 0 (a record that had none)", {1, 1, 0, 16}, 16, 2},
      {"extensible 8-bit", {EXTENSIBLE, 1, 8000, 8, 0, 8}, 8, 1},
      {"extensible 16-bit stereo", {EXTENSIBLE, 2, 44100, 16, 0, 16}, 16, 2},
      {"extensible, valid bits 0 (the whole word)", {EXTENSIBLE, 2, 44100, 16, 0, 0}, 16, 2},
      {"extensible 32-bit, 6 channels", {EXTENSIBLE, 6, 48000, 32, 0, 32}, 32, 4},
  };
  ScratchDir dir;
  std::uint32_t seed = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WavFormat f = c.format;
    const bool no_align = f.block_align == 0xFFFF;
    if (no_align) f.block_align = 0;
    const std::size_t frames = 50;
    const Bytes data = random_bytes(frames * f.channels * c.width, seed++);
    Bytes fmt = kwq::fmt_body(f, c.empty_extension);
    if (no_align) fmt[12] = fmt[13] = 0;
    const Read r = read_bytes(
        dir, kwq::wav_file({kwq::riff_chunk("fmt ", fmt), kwq::riff_chunk("data", data)}));
    expect_whole(r);
    EXPECT_EQ(r.format.rate, f.rate);
    EXPECT_EQ(r.format.channels, f.channels);
    EXPECT_EQ(r.format.bits_per_sample, c.bits);
    EXPECT_EQ(r.format.valid_bits, c.bits);
    EXPECT_EQ(r.format.width, c.width);
    EXPECT_FALSE(r.format.from_float);
    EXPECT_EQ(r.format.frames, frames);
    EXPECT_FALSE(r.format.data_to_end || r.format.part_frame);
    EXPECT_TRUE(r.samples == data);
  }
}

// Integer samples in words wider than their significant bits, as a WAV file lays them out: the
// bits, the word's bytes, the channels, and whether WAVE_FORMAT_EXTENSIBLE says the bits (its
// valid bits, the word's bits in wBitsPerSample) or the plain fmt chunk does (the bits in
// wBitsPerSample, the word in the frame's size).
struct Layout {
  std::uint16_t valid;
  std::uint16_t word;
  std::uint16_t channels;
  bool extensible;
};

std::string layout_name(const Layout& l) {
  return std::to_string(l.valid) + " bits in " + std::to_string(8 * l.word) + "-bit words, " +
         std::to_string(l.channels) + " channels, " + (l.extensible ? "extensible" : "plain");
}

// Every layout a file can have: 1 to 32 bits in the narrowest word and in each wider one up to 4
// bytes (and 8 bytes, which only WAVE_FORMAT_EXTENSIBLE can say), on 1, 2 and 3 channels.
std::vector<Layout> every_layout() {
  std::vector<Layout> layouts;
  for (const int valid : {4, 8, 12, 16, 20, 24, 31, 32}) {
    for (const int word : {1, 2, 3, 4, 8}) {
      if (8 * word < valid) continue;
      for (const int channels : {1, 2, 3}) {
        const Layout l{static_cast<std::uint16_t>(valid), static_cast<std::uint16_t>(word),
                       static_cast<std::uint16_t>(channels), true};
        layouts.push_back(l);
        if (word <= 4) layouts.push_back({l.valid, l.word, l.channels, false});
      }
    }
  }
  return layouts;
}

// A WAV file of a layout and what its record holds: random true values (the extremes first), at
// the top of their words; where padding is asked, random bits below them.
struct LayoutFile {
  Bytes wav;
  Bytes samples;  // the true values at the top of the narrowest of 1 to 4 bytes, in WAV's order
  std::size_t frames;
};

LayoutFile layout_file(const Layout& l, std::size_t frames, bool padding, std::uint32_t seed) {
  std::mt19937_64 rng(seed);
  const unsigned width = (l.valid + 7u) / 8u;
  const unsigned below = 8u * l.word - l.valid;  // the padding bits in the file's words
  Bytes data;
  LayoutFile made{{}, {}, frames};
  for (std::size_t i = 0; i < frames * l.channels; ++i) {
    const std::int64_t least = -(std::int64_t{1} << (l.valid - 1));
    const std::int64_t value = i == 0 ? least
                               : i == 1
                                   ? -least - 1
                                   : least + static_cast<std::int64_t>(rng() >> (64 - l.valid));
    std::uint64_t word = static_cast<std::uint64_t>(value) << below;
    if (padding && below > 0) word |= rng() >> (64 - below);
    if (l.word == 1) word ^= 0x80;  // WAV's 8-bit samples are unsigned
    for (unsigned b = 0; b < l.word; ++b)
      data.push_back(static_cast<std::uint8_t>(word >> (8 * b)));
    std::uint64_t sample = static_cast<std::uint64_t>(value) << (8 * width - l.valid);
    if (width == 1) sample ^= 0x80;
    for (unsigned b = 0; b < width; ++b) {
      made.samples.push_back(static_cast<std::uint8_t>(sample >> (8 * b)));
    }
  }
  const auto frame = static_cast<std::uint16_t>(l.channels * l.word);
  const WavFormat f = l.extensible ? WavFormat{EXTENSIBLE, l.channels,
                                               44100,      static_cast<std::uint16_t>(8 * l.word),
                                               frame,      l.valid}
                                   : WavFormat{1, l.channels, 44100, l.valid, frame};
  made.wav = kwq::plain_wav(f, data);
  return made;
}

// Every layout is read at its true value, in the narrowest width that holds its bits, whatever
// the padding below them holds: 24 bits in 32-bit words as 24-bit samples, 12 in 16 as 16-bit,
// 16 in 24 as 16-bit, 8 in 16 as 8-bit, 24 in 64 as 24-bit.
TEST(WavReader, ValidBitsAtTheirTrueValue) {
  ScratchDir dir;
  std::uint32_t seed = 1;
  for (const Layout& l : every_layout()) {
    SCOPED_TRACE(layout_name(l));
    const LayoutFile clean = layout_file(l, 37, false, seed);
    const LayoutFile padded = layout_file(l, 37, true, seed++);
    for (const LayoutFile* file : {&clean, &padded}) {
      const Read r = read_bytes(dir, file->wav, 5);
      expect_whole(r);
      EXPECT_EQ(r.format.width, (l.valid + 7) / 8);
      EXPECT_EQ(r.format.bits_per_sample, r.format.width * 8);
      EXPECT_EQ(r.format.valid_bits, l.valid);
      EXPECT_EQ(r.format.channels, l.channels);
      EXPECT_EQ(r.format.frames, 37u);
      EXPECT_TRUE(r.samples == file->samples) << (file == &padded ? "with padding" : "clean");
    }
  }
}

// Float samples become 16-bit: times 32768, rounded to the nearest (ties to even), clipped; NaN
// is silence. Each value in 32- and 64-bit float (where a float holds it exactly), in the plain
// fmt chunk and in WAVE_FORMAT_EXTENSIBLE, on two channels.
TEST(WavReader, FloatRoundsToTheNearest16BitValueAndClips) {
  const double inf = std::numeric_limits<double>::infinity();
  const double q = 1.0 / 32768;
  const std::pair<double, std::int16_t> values[] = {
      {0.0, 0},
      {-0.0, 0},
      {0.5, 16384},
      {-0.5, -16384},
      {q, 1},
      {-q, -1},
      {0.25 * q, 0},
      {0.75 * q, 1},
      {-0.75 * q, -1},
      {0.5 * q, 0},  // ties go to the even neighbour
      {1.5 * q, 2},
      {2.5 * q, 2},
      {-0.5 * q, 0},
      {-1.5 * q, -2},
      {-2.5 * q, -2},
      {(0.5 + 0x1p-30) * q, 1},  // just past a tie: 64-bit only
      {(2.5 - 0x1p-30) * q, 2},
      {32766.5 * q, 32766},
      {32767 * q, 32767},
      {1.0, 32767},  // clipped
      {-1.0, -32768},
      {-32767.5 * q, -32768},
      {-32768.5 * q, -32768},
      {2.0, 32767},
      {-2.0, -32768},
      {1e300, 32767},
      {-1e300, -32768},
      {inf, 32767},
      {-inf, -32768},
      {std::numeric_limits<double>::quiet_NaN(), 0},
      {-std::numeric_limits<double>::quiet_NaN(), 0},
      {std::numeric_limits<double>::denorm_min(), 0},
      {std::numeric_limits<float>::denorm_min(), 0},
  };
  ScratchDir dir;
  for (const unsigned bytes : {4u, 8u}) {
    for (const std::uint16_t tag : {std::uint16_t{3}, EXTENSIBLE}) {
      SCOPED_TRACE(std::to_string(bytes * 8) + "-bit float, format tag " + std::to_string(tag));
      Bytes data;
      Bytes expected;
      for (const auto& [value, want] : values) {
        const auto as_float = static_cast<float>(value);
        if (bytes == 4 && !std::isnan(value) && static_cast<double>(as_float) != value) continue;
        if (bytes == 4) {
          kwq::put_le32(data, std::bit_cast<std::uint32_t>(as_float));
        } else {
          const auto bits = std::bit_cast<std::uint64_t>(value);
          kwq::put_le32(data, static_cast<std::uint32_t>(bits));
          kwq::put_le32(data, static_cast<std::uint32_t>(bits >> 32));
        }
        kwq::put_le16(expected, static_cast<std::uint16_t>(want));
      }
      if (expected.size() % 4 != 0) {  // a whole last frame of two channels
        data.resize(data.size() + bytes, 0);
        kwq::put_le16(expected, 0);
      }
      const WavFormat f{tag, 2, 48000, static_cast<std::uint16_t>(bytes * 8), 0, 0, 3};
      const Read r = read_bytes(dir, kwq::plain_wav(f, data), 3);
      expect_whole(r);
      EXPECT_TRUE(r.format.from_float);
      EXPECT_EQ(r.format.bits_per_sample, 16);
      EXPECT_EQ(r.format.width, 2);
      EXPECT_EQ(r.format.channels, 2);
      EXPECT_EQ(r.format.frames, expected.size() / 4);
      ASSERT_EQ(r.samples.size(), expected.size());
      for (std::size_t i = 0; i < expected.size(); i += 2) {
        EXPECT_EQ(static_cast<std::int16_t>(le16_at(r.samples, i)),
                  static_cast<std::int16_t>(le16_at(expected, i)))
            << "sample " << i / 2;
      }
    }
  }
}

// The chunks as writers lay them out, and the sizes that writers on a pipe leave: every case
// gives the samples its data chunk holds, as far as the file holds them.
TEST(WavReader, ChunksAsWritersLayThemOut) {
  const Bytes mono = kwq::riff_chunk("fmt ", kwq::fmt_body({1, 1, 8000, 16}));
  const Bytes stereo = kwq::riff_chunk("fmt ", kwq::fmt_body({1, 2, 8000, 16}));
  const Bytes eight = kwq::riff_chunk("fmt ", kwq::fmt_body({1, 1, 8000, 8}));
  const Bytes samples = random_bytes(20, 7);
  const Bytes data = kwq::riff_chunk("data", samples);
  const Bytes odd_samples = random_bytes(7, 8);
  const Bytes cut_inside = random_bytes(23, 5);  // five frames of two 16-bit channels, and 3 bytes
  const Bytes ragged = random_bytes(22, 6);      // five frames, and 2 bytes
  const Bytes list = kwq::riff_chunk("LIST", {'I', 'N', 'F', 'O', 'I', 'S', 'F', 'T', 3, 0, 0, 0,
                                              'S', 'o', 'X'});  // 15 bytes: a pad byte after it
  const Bytes unpadded_list = kwq::riff_chunk("LIST", {'I', 'N', 'F', 'O', 'x'}, false);
  Bytes ds64;
  kwq::put_le32(ds64, 0);
  kwq::put_le32(ds64, 0);  // the RIFF size, not read
  kwq::put_le32(ds64, 20);
  kwq::put_le32(ds64, 0);  // the data size
  kwq::append(ds64, Bytes(12, 0));
  const auto with_riff_size = [](Bytes file, std::uint32_t size) {
    file[4] = static_cast<std::uint8_t>(size);
    file[5] = static_cast<std::uint8_t>(size >> 8);
    file[6] = static_cast<std::uint8_t>(size >> 16);
    file[7] = static_cast<std::uint8_t>(size >> 24);
    return file;
  };
  struct Case {
    const char* what;
    Bytes file;
    Bytes samples;
    bool data_to_end = false;
    bool part_frame = false;
  };
  const Case cases[] = {
      {"an odd LIST chunk and its pad byte before fmt", kwq::wav_file({list, mono, data}), samples},
      {"JUNK, fact, bext and unknown chunks between",
       kwq::wav_file({kwq::riff_chunk("JUNK", Bytes(28, 0)), mono,
                      kwq::riff_chunk("fact", {10, 0, 0, 0}),
                      kwq::riff_chunk("bext", random_bytes(602, 9)),
                      kwq::riff_chunk("x\x01yz", {1, 2, 3}), data}),
       samples},
      {"chunks after the data chunk",
       kwq::wav_file({mono, data, list, kwq::riff_chunk("id3 ", random_bytes(33, 4))}), samples},
      {"the data chunk before the fmt chunk", kwq::wav_file({data, list, mono}), samples},
      {"an odd data chunk before the fmt chunk",
       kwq::wav_file({kwq::riff_chunk("data", odd_samples), eight}), odd_samples},
      {"an odd data chunk and its pad byte, then LIST",
       kwq::wav_file({eight, kwq::riff_chunk("data", odd_samples), list}), odd_samples},
      {"a pad byte left out after an odd chunk", kwq::wav_file({unpadded_list, mono, data}),
       samples},
      {"a second fmt and data chunk, not read",
       kwq::wav_file({mono, data, stereo, kwq::riff_chunk("data", random_bytes(8, 3))}), samples},
      {"a RIFF size of 0", with_riff_size(kwq::wav_file({mono, data}), 0), samples},
      {"a RIFF size past the end", with_riff_size(kwq::wav_file({mono, data}), 0xFFFFFFFF),
       samples},
      {"sizes left unknown on a pipe (0xFFFFFFFF)",
       with_riff_size(kwq::wav_file({mono, kwq::riff_chunk_with_size("data", 0xFFFFFFFF, samples)}),
                      0xFFFFFFFF),
       samples, true},
      {"a data size past the end: the file was cut short",
       kwq::wav_file({mono, kwq::riff_chunk_with_size("data", 4000, samples)}), samples, true},
      {"cut short inside a frame",
       kwq::wav_file({stereo, kwq::riff_chunk_with_size("data", 4000, cut_inside)}),
       Bytes(cut_inside.begin(), cut_inside.begin() + 20), true, true},
      {"a data chunk that ends inside a frame",
       kwq::wav_file({stereo, kwq::riff_chunk("data", ragged), list}),
       Bytes(ragged.begin(), ragged.begin() + 20), false, true},
      {"an empty data chunk", kwq::wav_file({mono, kwq::riff_chunk("data", {})}), Bytes()},
      {"RF64 with its ds64 chunk",
       kwq::wav_file({kwq::riff_chunk("ds64", ds64), mono,
                      kwq::riff_chunk_with_size("data", 0xFFFFFFFF, samples)},
                     "RF64"),
       samples},
  };
  ScratchDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Read r = read_bytes(dir, c.file);
    expect_whole(r);
    EXPECT_TRUE(r.samples == c.samples) << r.samples.size() << " bytes, not " << c.samples.size();
    EXPECT_EQ(r.format.data_to_end, c.data_to_end);
    EXPECT_EQ(r.format.part_frame, c.part_frame);
  }
}

// A data chunk that says more than the file holds: the whole frames there are read. Where a
// writer meant the size, the file was cut short, and the warning says both sizes; where a writer
// on a pipe left it unknown (0xFFFFFFFF as the data's or the RIFF's size, SoX's 0x7FFFF000),
// nothing is said.
TEST(WavReader, CutShortIsReadAndWarnedOfUnlessAPipeLeftTheSize) {
  const Bytes stereo = kwq::riff_chunk("fmt ", kwq::fmt_body({1, 2, 8000, 16}));
  const Bytes samples = random_bytes(23, 11);  // 5 frames of two 16-bit channels, and 3 bytes
  const Bytes frames(samples.begin(), samples.begin() + 20);
  const auto riff = [&](std::uint32_t riff_size, std::uint32_t data_size) {
    Bytes file = kwq::wav_file({stereo, kwq::riff_chunk_with_size("data", data_size, samples)});
    file[4] = static_cast<std::uint8_t>(riff_size);
    file[5] = static_cast<std::uint8_t>(riff_size >> 8);
    file[6] = static_cast<std::uint8_t>(riff_size >> 16);
    file[7] = static_cast<std::uint8_t>(riff_size >> 24);
    return file;
  };
  const auto rf64 = [&](std::uint64_t ds64_data) {
    Bytes ds64(8, 0);  // the RIFF size, not read
    kwq::put_le32(ds64, static_cast<std::uint32_t>(ds64_data));
    kwq::put_le32(ds64, static_cast<std::uint32_t>(ds64_data >> 32));
    kwq::append(ds64, Bytes(12, 0));
    return kwq::wav_file({kwq::riff_chunk("ds64", ds64), stereo,
                          kwq::riff_chunk_with_size("data", 0xFFFFFFFF, samples)},
                         "RF64");
  };
  struct Case {
    const char* what;
    Bytes file;
    const char* says;  // after "NAME: ", or nullptr for no warning
  };
  const Case cases[] = {
      {"a data size past the end", riff(36 + 4000, 4000),
       "cut short: its data chunk says 4000 bytes of samples, and the file holds 23 of them; the "
       "5 whole frames there are read"},
      {"a RIFF size of 0 and a data size past the end", riff(0, 4000),
       "its data chunk says 4000 bytes"},
      {"the RIFF size right, the data chunk cut", riff(36 + 23, 30000), "says 30000 bytes"},
      {"RF64, its ds64 chunk's data size past the end", rf64(0x100000000), "says 4294967296 bytes"},
      {"the data size 0xFFFFFFFF", riff(36 + 23, 0xFFFFFFFF), nullptr},
      {"both sizes 0xFFFFFFFF", riff(0xFFFFFFFF, 0xFFFFFFFF), nullptr},
      {"the RIFF size 0xFFFFFFFF, the data size past the end", riff(0xFFFFFFFF, 4000), nullptr},
      {"SoX on a pipe", riff(0x7FFFF024, 0x7FFFF000), nullptr},
      {"RF64 without a ds64 chunk, the data size 0xFFFFFFFF",
       kwq::wav_file({stereo, kwq::riff_chunk_with_size("data", 0xFFFFFFFF, samples)}, "RF64"),
       nullptr},
  };
  ScratchDir dir;
  const std::string name = dir / "in.wav";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    kwq::write_file(name, c.file);
    SoundInput input;
    const Read r = read_file(input, name);
    expect_whole(r);
    EXPECT_TRUE(r.samples == frames) << r.samples.size() << " bytes";
    EXPECT_TRUE(r.format.data_to_end);
    EXPECT_TRUE(r.format.part_frame);
    EXPECT_EQ(r.format.cut_short, c.says != nullptr);
    if (c.says == nullptr) {
      EXPECT_EQ(input.warning(), "");
    } else {
      EXPECT_EQ(input.warning().rfind(name + ": cut short: ", 0), 0u) << input.warning();
      EXPECT_NE(input.warning().find(c.says), std::string::npos) << input.warning();
    }
    // The next file starts without it.
    kwq::write_file(dir / "whole.wav", kwq::plain_wav({1, 1, 8000, 16}, samples));
    expect_whole(read_file(input, dir / "whole.wav"));
    EXPECT_EQ(input.warning(), "");
  }
}

// What cannot be read is refused, saying what is wrong; where another program could make a file
// that can be read, how.
TEST(WavReader, RefusesWhatItCannotRead) {
  const Bytes data = kwq::riff_chunk("data", random_bytes(16, 2));
  const auto with = [&](const WavFormat& f) { return kwq::plain_wav(f, random_bytes(16, 2)); };
  Bytes odd_guid = kwq::fmt_body({EXTENSIBLE, 1, 8000, 16, 0, 16});
  odd_guid[39] ^= 0xFF;
  Bytes short_extensible = kwq::fmt_body({EXTENSIBLE, 1, 8000, 16, 0, 16});
  short_extensible.resize(18);
  Bytes aiff;
  kwq::put_id(aiff, "FORM");
  kwq::put_be32(aiff, 4);
  kwq::put_id(aiff, "AIFF");
  Bytes avi = kwq::wav_file({data});
  std::memcpy(&avi[8], "AVI ", 4);
  const Refusal cases[] = {
      {"IMA ADPCM", with({0x11, 1, 22050, 4, 256}), InputProblem::COMPRESSED,
       "its samples are compressed (format 0x0011, IMA ADPCM), not PCM; convert it with: ffmpeg "},
      {"Microsoft ADPCM", with({0x02, 2, 22050, 4, 512}), InputProblem::COMPRESSED,
       "(format 0x0002, Microsoft ADPCM)"},
      {"A-law", with({0x06, 1, 8000, 8}), InputProblem::COMPRESSED, "(format 0x0006, A-law)"},
      {"mu-law", with({0x07, 1, 8000, 8}), InputProblem::COMPRESSED, "(format 0x0007, mu-law)"},
      {"an unknown format", with({0x1234, 1, 8000, 16}), InputProblem::COMPRESSED,
       "(format 0x1234), not PCM"},
      {"extensible ADPCM", with({EXTENSIBLE, 1, 8000, 4, 256, 4, 2}), InputProblem::COMPRESSED,
       "(format 0x0002, Microsoft ADPCM)"},
      {"extensible, a subformat of another family",
       kwq::wav_file({kwq::riff_chunk("fmt ", odd_guid), data}), InputProblem::COMPRESSED,
       "a WAVE_FORMAT_EXTENSIBLE subformat that is not PCM or float"},
      {"16-bit float", with({3, 1, 8000, 16}), InputProblem::UNSUPPORTED,
       "16-bit float samples are not read (32- and 64-bit float are); convert it with: ffmpeg "},
      {"extensible 24-bit float", with({EXTENSIBLE, 1, 8000, 24, 0, 24, 3}),
       InputProblem::UNSUPPORTED, "24-bit float samples are not read"},
      {"48-bit integers", with({1, 1, 8000, 48}), InputProblem::UNSUPPORTED,
       "48-bit integer samples are not read (32 bits at the most); convert it with: ffmpeg -i "},
      {"64-bit integers", with({EXTENSIBLE, 1, 8000, 64, 0, 64}), InputProblem::UNSUPPORTED,
       "64-bit integer samples are not read"},
      {"0 channels", with({1, 0, 8000, 16, 2}), InputProblem::BROKEN, "it has 0 channels"},
      {"0 bits", with({1, 1, 8000, 0, 2}), InputProblem::BROKEN,
       "its samples have 0 bits in words of 0 bits"},
      {"valid bits above the word", with({EXTENSIBLE, 1, 8000, 16, 0, 20}), InputProblem::BROKEN,
       "its samples have 20 bits in words of 16 bits"},
      {"a frame too small for its samples", with({1, 2, 8000, 16, 3}), InputProblem::BROKEN,
       "a frame of 3 bytes for 2 channels of 16-bit samples"},
      {"a frame too large for its samples", with({1, 2, 8000, 16, 10}), InputProblem::BROKEN,
       "a frame of 10 bytes for 2 channels of 16-bit samples"},
      {"a float frame of another size", with({3, 2, 8000, 32, 6}), InputProblem::BROKEN,
       "a frame of 6 bytes for 2 channels of 32-bit samples"},
      {"no fmt chunk", kwq::wav_file({data}), InputProblem::BROKEN,
       "a broken WAV file: it has no fmt chunk"},
      {"no data chunk", kwq::wav_file({kwq::riff_chunk("fmt ", kwq::fmt_body({}))}),
       InputProblem::BROKEN, "a broken WAV file: it has no data chunk"},
      {"the header alone", kwq::wav_file({}), InputProblem::BROKEN, "it has no fmt chunk"},
      {"a fmt chunk of 14 bytes", kwq::wav_file({kwq::riff_chunk("fmt ", Bytes(14, 1)), data}),
       InputProblem::BROKEN, "its fmt chunk has 14 bytes, not 16 or more"},
      {"an extensible fmt chunk of 18 bytes",
       kwq::wav_file({kwq::riff_chunk("fmt ", short_extensible), data}), InputProblem::BROKEN,
       "its WAVE_FORMAT_EXTENSIBLE fmt chunk has 18 bytes, not 40 or more"},
      {"a fmt chunk past the end",
       kwq::wav_file({kwq::riff_chunk_with_size("fmt ", 16, Bytes(10, 1))}), InputProblem::BROKEN,
       "its fmt chunk runs past the end of the file"},
      {"an AIFF file", aiff, InputProblem::NOT_SOUND, "not a WAV or FLAC file; convert it with"},
      {"RIFF of another form", avi, InputProblem::NOT_SOUND, "not a WAV or FLAC file"},
      {"big-endian WAV", kwq::wav_file({kwq::riff_chunk("fmt ", kwq::fmt_body({})), data}, "RIFX"),
       InputProblem::UNSUPPORTED, "a big-endian WAV file (RIFX) is not read; convert it with"},
      {"an empty file", Bytes(), InputProblem::NOT_SOUND, "too short for a WAV file"},
      {"a RIFF header cut short", Bytes{'R', 'I', 'F', 'F', 0, 0, 0, 0}, InputProblem::NOT_SOUND,
       "too short for a WAV file"},
  };
  ScratchDir dir;
  const std::string name = dir / "in.wav";
  for (const Refusal& c : cases) {
    const Read r = read_bytes(dir, c.file);
    EXPECT_FALSE(r.opened);
    expect_refused(r, name, c);
  }
}

// The whole text, with the conversion's names quoted where a shell would split them.
TEST(WavReader, RefusalSaysHowToConvert) {
  ScratchDir dir;
  const std::string name = dir / "my voice.wav";
  kwq::write_file(name, kwq::plain_wav({0x11, 1, 22050, 4, 256}, random_bytes(256, 1)));
  SoundInput input;
  EXPECT_FALSE(input.open(name.c_str()));
  EXPECT_EQ(input.refusal().text,
            name +
                ": its samples are compressed (format 0x0011, IMA ADPCM), not PCM; convert it "
                "with: ffmpeg -i \"" +
                name + "\" -c:a pcm_s16le \"" + dir / "my voice-pcm.wav" + "\"");
  const std::string plain = dir / "v.1.wav";
  kwq::write_file(plain, kwq::plain_wav({1, 1, 8000, 40}, random_bytes(10, 1)));
  EXPECT_FALSE(input.open(plain.c_str()));
  EXPECT_EQ(input.refusal().text,
            plain +
                ": 40-bit integer samples are not read (32 bits at the most); convert it with: "
                "ffmpeg -i " +
                plain + " -c:a pcm_s32le " + dir / "v.1-pcm.wav");
}

// Names are UTF-8 on every platform; what the system refuses is told in its words.
TEST(WavReader, OpensByUtf8NamesAndTellsWhatTheSystemRefuses) {
  ScratchDir dir;
  const Bytes samples = random_bytes(12, 3);
  const std::filesystem::path path =
      dir.path() / testing_support::from_utf8("s\xC3\xB6n \xE2\x9C\x93.wav");
  const std::string name = testing_support::to_utf8(path);
  {
    const Bytes file = kwq::plain_wav({1, 2, 8000, 8}, samples);
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(file.data()),
              static_cast<std::streamsize>(file.size()));
  }
  SoundInput input;
  const Read r = read_file(input, name);
  expect_whole(r);
  EXPECT_TRUE(r.samples == samples);

  const std::string missing = dir / "missing.wav";
  EXPECT_FALSE(input.open(missing.c_str()));
  EXPECT_EQ(input.refusal().problem, InputProblem::CANNOT_OPEN);
  EXPECT_EQ(input.refusal().text, missing + ": " + std::strerror(ENOENT));
  EXPECT_FALSE(input.open(dir.path().string().c_str()));
  EXPECT_EQ(input.refusal().text, dir.path().string() + ": " + std::strerror(EISDIR));
#if defined(_WIN32)
  const char* device = "NUL";
#else
  const char* device = "/dev/null";
#endif
  EXPECT_FALSE(input.open(device));
  EXPECT_EQ(input.refusal().problem, InputProblem::NOT_A_FILE);
  EXPECT_EQ(input.refusal().text,
            std::string(device) +
                ": not a regular file (a pipe or a device), whose size cannot "
                "be known before it is read; save it to a file first");
  // The reader serves the next file as if it were its first.
  const Read again = read_file(input, name);
  expect_whole(again);
  EXPECT_TRUE(again.samples == samples);
}

#if !defined(_WIN32)
// A file cut short after it was opened: the samples up to the cut, and the reason.
TEST(WavReader, FileCutShortWhileReadIsRefused) {
  ScratchDir dir;
  const std::string name = dir / "cut.wav";
  kwq::write_file(name, kwq::plain_wav({1, 1, 8000, 16}, random_bytes(100000, 1)));
  SoundInput input;
  ASSERT_TRUE(input.open(name.c_str()));
  std::filesystem::resize_file(name, 44 + 10001);  // past what the stream has read ahead
  Bytes block(40000);
  EXPECT_EQ(input.read_frames(block), 5000u);
  EXPECT_EQ(input.refusal().problem, InputProblem::ENDED_EARLY);
  EXPECT_EQ(input.refusal().text,
            name + ": the file ended inside its samples (cut short while read)");
  EXPECT_EQ(input.read_frames(block), 0u);
}
#endif

// A record of random samples of the given width: every bit pattern, both signs.
Bytes random_record(std::uint16_t channels, std::uint16_t bits, std::uint32_t frames,
                    std::int64_t rate, std::uint32_t seed) {
  const Bytes samples = random_bytes(std::size_t{frames} * channels * ((bits + 7u) / 8u), seed);
  return kwq::form(
      {kwq::comm_chunk(channels, frames, bits, rate), kwq::sound_chunk("SSND", samples)});
}

// What the split writes, of every kind of record.
Bytes every_kind_of_record() {
  std::mt19937 rng(4);
  return kwq::archive({
      kwq::form({kwq::sound_chunk("SSND", random_bytes(40, 1))}),  // no COMM: 0 Hz
      random_record(1, 8, 41, 11025, 2),                           // odd: a pad byte
      random_record(2, 8, 300, 22050, 3),
      random_record(1, 12, 200, 8000, 4),
      random_record(2, 16, 5000, 44100, 5),
      random_record(2, 24, 3001, 48000, 6),
      random_record(1, 32, 999, 96000, 7),
      random_record(6, 16, 700, 48000, 8),
      kwq::adpcm_record(kwq::random_adpcm_blocks(2, 9), 37800),
  });
}

// The samples of a WAV file as the split writes it: the data chunk after the 44-byte header.
Bytes split_data_chunk(const Bytes& wav) {
  const std::size_t size = le32_at(wav, 40);
  return Bytes(wav.begin() + 44, wav.begin() + 44 + static_cast<std::ptrdiff_t>(size));
}

// Every WAV file the split writes reads back to its format and its data chunk's very bytes.
TEST(WavReader, ReadsWhatTheSplitWrites) {
  ScratchDir dir;
  kwq::write_file(dir / "a.kwq", every_kind_of_record());
  const testing_support::RunResult run = run_druvisk({"a.kwq", "w"}, dir.path());
  ASSERT_EQ(run.status, 0) << run.err;
  struct Want {
    std::uint32_t rate;
    std::uint16_t channels, bits;
  };
  const Want wants[] = {{0, 1, 16},     {11025, 1, 8},  {22050, 2, 8},
                        {8000, 1, 16},  {44100, 2, 16}, {48000, 2, 24},
                        {96000, 1, 32}, {48000, 6, 16}, {37800, 1, 16}};
  SoundInput input;
  for (std::size_t i = 0; i < std::size(wants); ++i) {
    const std::string name = dir / ("w000" + std::to_string(i) + ".wav");
    SCOPED_TRACE(name);
    const Bytes wav = kwq::read_file(name);
    const Read r = read_file(input, name, 1000);
    expect_whole(r);
    EXPECT_EQ(r.format.rate, wants[i].rate);
    EXPECT_EQ(r.format.channels, wants[i].channels);
    EXPECT_EQ(r.format.bits_per_sample, wants[i].bits);
    EXPECT_EQ(r.format.width * 8, wants[i].bits);
    EXPECT_FALSE(r.format.from_float || r.format.data_to_end || r.format.part_frame);
    EXPECT_TRUE(r.samples == split_data_chunk(wav));
    EXPECT_FALSE(input.is_flac());
  }
}

// The command line as the C library's shell is to get it. cmd.exe /c takes off the first and the
// last quote of a line that begins with one, as a line beginning with a quoted program does.
std::string shell_line(const std::string& command) {
#if defined(_WIN32)
  return "\"" + command + "\"";
#else
  return command;
#endif
}

// Whether the command line found and ran well, for the black boxes the FLAC tests use.
bool shell(const std::string& command) {
  return std::system(shell_line(command).c_str()) == 0;
}

std::string quoted(const std::string& word) {
  return testing_support::quoted(word);
}

// Runs a command line (by sh, or cmd.exe on Windows) with its standard output on a pipe, which
// cannot be rewound, and keeps what came down it in the file at path. Whether it ran well.
bool shell_piped_into(const std::string& command, const std::string& path) {
#if defined(_WIN32)
  std::FILE* pipe = _popen(shell_line(command).c_str(), "rb");
#else
  std::FILE* pipe = popen(shell_line(command).c_str(), "r");
#endif
  if (pipe == nullptr) return false;
  Bytes bytes;
  char buffer[65536];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) {
    bytes.insert(bytes.end(), buffer, buffer + n);
  }
#if defined(_WIN32)
  const int status = _pclose(pipe);
#else
  const int status = pclose(pipe);
#endif
  kwq::write_file(path, bytes);
  return status == 0;
}

// The FLAC files druvisk writes read back to the samples of its WAV files, 8-bit made unsigned;
// so does one written down a pipe (no MD5).
TEST(FlacReader, ReadsWhatFlacOutputWrites) {
  if (!druvisk::flac_built()) GTEST_SKIP() << "this build has no FLAC output (no libFLAC)";
  ScratchDir dir;
  kwq::write_file(dir / "a.kwq", every_kind_of_record());
  ASSERT_EQ(run_druvisk({"a.kwq", "w"}, dir.path()).status, 0);
  const testing_support::RunResult run = run_druvisk({"--flac", "a.kwq", "f", "#1"}, dir.path());
  ASSERT_EQ(run.status, 0) << run.err;
  std::vector<std::pair<std::string, std::string>> pairs;
  for (int i = 1; i <= 8; ++i) {
    pairs.emplace_back(dir / ("f000" + std::to_string(i) + ".flac"),
                       dir / ("w000" + std::to_string(i) + ".wav"));
  }
  const std::string piped = dir / "piped.flac";
  const testing_support::RunResult down_a_pipe =
      testing_support::run_piped({"--flac", "-c", "a.kwq", "#5:1"}, dir.path());
  ASSERT_EQ(down_a_pipe.status, 0) << down_a_pipe.err;
  kwq::write_file(piped, Bytes(down_a_pipe.out.begin(), down_a_pipe.out.end()));
  pairs.emplace_back(piped, dir / "w0005.wav");
  SoundInput input;
  for (const auto& [flac, wav_name] : pairs) {
    SCOPED_TRACE(flac);
    const Bytes wav = kwq::read_file(wav_name);
    const Read r = read_file(input, flac);
    expect_whole(r);
    EXPECT_TRUE(input.is_flac());
    EXPECT_EQ(r.format.rate, le32_at(wav, 24));
    EXPECT_EQ(r.format.channels, le16_at(wav, 22));
    EXPECT_EQ(r.format.bits_per_sample, le16_at(wav, 34));
    EXPECT_EQ(r.format.width * 8, le16_at(wav, 34));
    EXPECT_TRUE(r.samples == split_data_chunk(wav));
  }
}

// Written by the flac tool: samples of 12 bits given at the top of 16-bit words, as the WAV file
// it was made from holds them; a stream written down a pipe, which does not say how many frames
// it holds, counted.
TEST(FlacReader, ReadsWhatTheFlacToolWrites) {
  if (!druvisk::flac_built()) GTEST_SKIP() << "this build has no FLAC output (no libFLAC)";
  if (!testing_support::missing_program({"flac"}).empty()) GTEST_SKIP() << "no flac";
  ScratchDir dir;
  Bytes twelve;
  std::mt19937 rng(12);
  for (int i = 0; i < 9000; ++i) {
    kwq::put_le16(twelve, static_cast<std::uint16_t>((rng() & 0xFFF) << 4));
  }
  kwq::write_file(dir / "12.wav", kwq::plain_wav({EXTENSIBLE, 2, 8000, 16, 0, 12}, twelve));
  const Bytes raw = random_bytes(3 * 10001, 13);
  kwq::write_file(dir / "raw", raw);
  const std::string flac = testing_support::shell_program("flac");
  ASSERT_TRUE(
      shell(flac + " --silent " + quoted(dir / "12.wav") + " -o " + quoted(dir / "12.flac")));
#if defined(_WIN32)
  const char* no_warnings = " 2>NUL";
#else
  const char* no_warnings = " 2>/dev/null";
#endif
  ASSERT_TRUE(shell_piped_into(flac +
                                   " --silent --force-raw-format --endian=little --sign=signed "
                                   "--channels=1 --bps=24 --sample-rate=44100 - -c < " +
                                   quoted(dir / "raw") + no_warnings,
                               dir / "piped.flac"));
  const Bytes piped = kwq::read_file(dir / "piped.flac");
  ASSERT_GT(piped.size(), 26u);
  ASSERT_EQ(piped[21] & 0x0F, 0);  // the STREAMINFO block's frame count: 0, not said
  ASSERT_EQ(le32_at(piped, 22), 0u);

  SoundInput input;
  const Read r12 = read_file(input, dir / "12.flac");
  expect_whole(r12);
  EXPECT_EQ(r12.format.bits_per_sample, 16);
  EXPECT_EQ(r12.format.valid_bits, 12);
  EXPECT_EQ(r12.format.width, 2);
  EXPECT_TRUE(r12.samples == twelve);
  const Read wav12 = read_file(input, dir / "12.wav");
  expect_whole(wav12);
  EXPECT_EQ(wav12.format.bits_per_sample, 16);
  EXPECT_EQ(wav12.format.valid_bits, 12);
  EXPECT_TRUE(wav12.samples == twelve);
  const Read r24 = read_file(input, dir / "piped.flac", 5000);
  expect_whole(r24);
  EXPECT_EQ(r24.format.frames, 10001u);
  EXPECT_EQ(r24.format.width, 3);
  EXPECT_TRUE(r24.samples == raw);
  // Its frames counted when it was opened before (as the pack's check counts them): taken as they
  // were counted, the file not decoded again to count them; so a count one short reads one short.
  const Read counted = read_file(input, dir / "piped.flac", 5000, 10001);
  expect_whole(counted);
  EXPECT_TRUE(counted.samples == raw);
  const Read one_short = read_file(input, dir / "piped.flac", 5000, 10000);
  EXPECT_EQ(one_short.format.frames, 10000u);
  EXPECT_TRUE(one_short.samples == Bytes(raw.begin(), raw.end() - 3));
  // A file that says its frames goes by what it says.
  EXPECT_EQ(read_file(input, dir / "12.flac", 7, 5).format.frames, 4500u);
}

// A damaged FLAC file is refused: a frame that fails its CRC, samples that fail the MD5, a file
// cut short, a stream with nothing after its signature.
TEST(FlacReader, RefusesDamagedFiles) {
  if (!druvisk::flac_built()) GTEST_SKIP() << "this build has no FLAC output (no libFLAC)";
  ScratchDir dir;
  kwq::write_file(dir / "a.kwq", kwq::archive({random_record(2, 16, 30000, 44100, 3)}));
  ASSERT_EQ(run_druvisk({"--flac", "a.kwq", "f"}, dir.path()).status, 0);
  const Bytes good = kwq::read_file(dir / "f0000.flac");
  ASSERT_GT(good.size(), 100000u);
  Bytes crc = good;
  crc[crc.size() / 2] ^= 0x10;
  Bytes md5 = good;
  md5[30] ^= 0x01;  // inside the STREAMINFO block's MD5 (bytes 26 to 41)
  const Bytes cut(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(good.size() * 2 / 3));
  const Bytes bare = {'f', 'L', 'a', 'C', 0, 0};
  const Refusal cases[] = {
      {"a byte changed in a frame", crc, InputProblem::BROKEN, "a damaged FLAC file: "},
      {"the MD5 changed", md5, InputProblem::ENDED_EARLY,
       "a damaged FLAC file: its samples do not match the MD5 signature it carries"},
      {"cut short", cut, InputProblem::ENDED_EARLY, " of the 30000 frames it says it holds"},
      {"nothing after the signature", bare, InputProblem::BROKEN, "a broken FLAC file"},
  };
  SoundInput input;
  for (const Refusal& c : cases) {
    kwq::write_file(dir / "in.flac", c.file);
    const Read r = read_file(input, dir / "in.flac", 4096);
    expect_refused(r, dir / "in.flac", c);
    EXPECT_LE(r.samples.size(), 30000u * 4);
  }
  const Read r = read_file(input, dir / "f0000.flac");
  expect_whole(r);
}

// A file too short to say what it is is told of as the kind its bytes begin, or else its name
// says: a FLAC file as FLAC, whatever else as WAV.
TEST(FlacReader, AFileTooShortIsToldOfAsItsKind) {
  if (!druvisk::flac_built()) GTEST_SKIP() << "this build reads no FLAC files (no libFLAC)";
  ScratchDir dir;
  struct Case {
    const char* name;
    Bytes file;
    const char* says;  // after "NAME: "
  };
  const Case cases[] = {
      {"a.flac", {'f', 'L', 'a'}, "too short for a FLAC file"},
      {"b.FLAC", {}, "too short for a FLAC file"},
      {"c.wav", {'f', 'L'}, "too short for a FLAC file"},
      {"d.flac", {'I', 'D', '3'}, "too short for a FLAC file"},
      {"e.wav", {'R', 'I', 'F'}, "too short for a WAV file; convert it with: ffmpeg "},
      {"f.sound", {'x'}, "too short for a WAV file; convert it with: ffmpeg "},
  };
  SoundInput input;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = dir / c.name;
    kwq::write_file(name, c.file);
    EXPECT_FALSE(input.open(name.c_str()));
    EXPECT_EQ(input.refusal().problem, InputProblem::NOT_SOUND);
    EXPECT_EQ(input.refusal().text.rfind(name + ": " + c.says, 0), 0u) << input.refusal().text;
  }
}

// Without libFLAC a FLAC file is refused as --flac is, with the way to a WAV file meanwhile.
TEST(FlacReader, RefusedInABuildWithoutLibFlac) {
  if (druvisk::flac_built()) GTEST_SKIP() << "this build reads FLAC files: FlacReader.* above";
  ScratchDir dir;
  const std::string name = dir / "x.flac";
  kwq::write_file(name, Bytes{'f', 'L', 'a', 'C', 0, 0, 0, 34});
  SoundInput input;
  EXPECT_FALSE(input.open(name.c_str()));
  EXPECT_EQ(input.refusal().problem, InputProblem::NO_FLAC);
  EXPECT_EQ(input.refusal().text,
            name +
                ": a FLAC file: this druvisk was built without libFLAC (Debian: apt-get install "
                "libflac-dev pkg-config, then build again); convert it with: flac -d " +
                name + " -o " + dir / "x-pcm.wav");
}

// A record's COMM chunk as the pack writes it, first in its form.
struct Comm {
  std::uint16_t channels;
  std::uint32_t frames;
  std::uint16_t sample_size;
};

// The COMM chunk of each record of an archive that the pack made without a base.
std::vector<Comm> comm_chunks(const Bytes& archive) {
  const auto be = [&](std::size_t at, unsigned bytes) {
    std::uint32_t v = 0;
    for (unsigned b = 0; b < bytes; ++b) v = v << 8 | archive[at + b];
    return v;
  };
  std::vector<Comm> comms;
  for (std::size_t at = 0; at + 28 <= archive.size();) {
    EXPECT_EQ(std::memcmp(&archive[at], "FORM", 4), 0) << at;
    EXPECT_EQ(std::memcmp(&archive[at + 12], "COMM", 4), 0) << at;
    comms.push_back({static_cast<std::uint16_t>(be(at + 20, 2)), be(at + 22, 4),
                     static_cast<std::uint16_t>(be(at + 26, 2))});
    at = (at + 8 + be(at + 4, 4) + 2047) / 2048 * 2048;
  }
  return comms;
}

// A name with a number in it, as a printf format says it.
std::string numbered(const char* format, std::size_t n) {
  char name[32];
  std::snprintf(name, sizeof name, format, n);
  return name;
}

// Every layout packed makes a record of the narrowest width that holds its bits (what COMM says),
// and the split of that record gives the true values; so do FLAC files of 12 and 20 bits.
TEST(PackedLayouts, RecordsOfTheNarrowestWidthSplitToTheTrueValues) {
  ScratchDir dir;
  std::vector<std::string> line = {"-q", "--pack=new.kwq"};
  std::vector<LayoutFile> files;
  std::vector<std::string> names;
  std::uint32_t seed = 100;
  for (const Layout& l : every_layout()) {
    files.push_back(layout_file(l, 1 + seed % 5 * 20, true, seed));
    names.push_back(layout_name(l));
    line.push_back(numbered("l%zu.wav", seed++));
    kwq::write_file(dir / line.back(), files.back().wav);
  }
  const bool flac = druvisk::flac_built() && testing_support::missing_program({"flac"}).empty();
  for (const Layout& l : {Layout{12, 2, 2, true}, Layout{20, 3, 1, true}}) {
    if (!flac) break;
    files.push_back(layout_file(l, 3000, false, seed));  // flac takes no padding
    names.push_back(layout_name(l) + ", as FLAC");
    const std::string wav = dir / numbered("f%zu.wav", seed);
    line.push_back(numbered("f%zu.flac", seed++));
    kwq::write_file(wav, files.back().wav);
    ASSERT_TRUE(shell("flac --silent " + quoted(wav) + " -o " + quoted(dir / line.back())));
  }
  const testing_support::RunResult packed = run_druvisk(line, dir.path());
  ASSERT_EQ(packed.status, 0) << packed.err;
  EXPECT_EQ(packed.err, "");
  const std::vector<Comm> comms = comm_chunks(kwq::read_file(dir / "new.kwq"));
  ASSERT_EQ(comms.size(), files.size());
  const testing_support::RunResult split = run_druvisk({"-q", "new.kwq", "s"}, dir.path());
  ASSERT_EQ(split.status, 0) << split.err;
  for (std::size_t k = 0; k < files.size(); ++k) {
    SCOPED_TRACE(names[k]);
    const Bytes wav = kwq::read_file(dir / numbered("s%04zu.wav", k));
    const std::size_t width = files[k].samples.size() / files[k].frames / comms[k].channels;
    EXPECT_EQ(comms[k].sample_size, 8 * width);
    EXPECT_EQ(comms[k].frames, files[k].frames);
    EXPECT_EQ(le16_at(wav, 34), 8 * width);
    EXPECT_TRUE(split_data_chunk(wav) == files[k].samples);
  }
}

// The samples of a split's WAV file (width bytes a sample) at the top of wider words, with
// WAVE_FORMAT_EXTENSIBLE's valid bits saying their width: the same sound in another layout.
Bytes widened(const Bytes& wav, std::uint16_t word) {
  const std::uint16_t channels = le16_at(wav, 22);
  const std::uint16_t bits = le16_at(wav, 34);
  const Bytes samples = split_data_chunk(wav);
  Bytes data;
  for (std::size_t i = 0; i < samples.size(); i += bits / 8u) {
    data.insert(data.end(), word - bits / 8u, 0);
    data.insert(data.end(), samples.begin() + static_cast<std::ptrdiff_t>(i),
                samples.begin() + static_cast<std::ptrdiff_t>(i + bits / 8u));
    if (bits == 8) data.back() ^= 0x80;  // a wider word is signed
  }
  return kwq::plain_wav(
      {EXTENSIBLE, channels, le32_at(wav, 24), static_cast<std::uint16_t>(8 * word),
       static_cast<std::uint16_t>(channels * word), bits},
      data);
}

// Over a base, a file in a wider layout whose true values are the record's own is its record
// unchanged: 24-bit samples in 32-bit words of a 24-bit record, 16 in 24 and in 32, 8 in 16.
TEST(PackedLayouts, TheSameSoundInWiderWordsCopiesTheBaseRecord) {
  ScratchDir dir;
  const Bytes base =
      kwq::archive({random_record(2, 24, 3001, 48000, 21), random_record(1, 16, 2000, 22050, 22),
                    random_record(3, 16, 700, 8000, 23), random_record(2, 8, 999, 11025, 24)});
  kwq::write_file(dir / "old.kwq", base);
  ASSERT_EQ(run_druvisk({"-q", "old.kwq", "w"}, dir.path()).status, 0);
  const std::pair<const char*, std::uint16_t> wider[] = {
      {"w0000.wav", 4}, {"w0001.wav", 3}, {"w0002.wav", 4}, {"w0003.wav", 2}};
  std::vector<std::string> line = {"--pack=new.kwq", "--base=old.kwq"};
  for (const auto& [name, word] : wider) {
    line.push_back(std::string("wide-") + name);
    kwq::write_file(dir / line.back(), widened(kwq::read_file(dir / name), word));
  }
  const testing_support::RunResult r = run_druvisk(line, dir.path());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(testing_support::after_banner(r.out),
            "(offset:0x00000000) wide-w0000.wav ... 48000 Hz copied ok!\n"
            "(offset:0x00004800) wide-w0001.wav ... 22050 Hz copied ok!\n"
            "(offset:0x00005800) wide-w0002.wav ... 8000 Hz copied ok!\n"
            "(offset:0x00007000) wide-w0003.wav ... 11025 Hz copied ok!\n");
  EXPECT_TRUE(kwq::read_file(dir / "new.kwq") == base);
}

// A WAV file cut short is packed with the whole frames it holds and a warning; one written down a
// pipe, its sizes unknown, is packed without a word.
TEST(PackedLayouts, AWavFileCutShortIsPackedWithAWarning) {
  ScratchDir dir;
  const Bytes samples = random_bytes(10000, 31);
  Bytes cut = kwq::plain_wav({1, 2, 22050, 16}, samples);
  cut.resize(3000);  // 2956 bytes of samples: 739 frames
  kwq::write_file(dir / "cut.wav", cut);
  Bytes piped =
      kwq::wav_file({kwq::riff_chunk("fmt ", kwq::fmt_body({1, 2, 22050, 16})),
                     kwq::riff_chunk_with_size("data", 0xFFFFFFFF,
                                               Bytes(samples.begin(), samples.begin() + 2956))});
  std::fill(piped.begin() + 4, piped.begin() + 8, 0xFF);
  kwq::write_file(dir / "piped.wav", piped);
  const testing_support::RunResult r =
      run_druvisk({"--pack=new.kwq", "cut.wav", "piped.wav"}, dir.path());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err,
            "druvisk: warning: cut.wav: cut short: its data chunk says 10000 bytes of samples, and "
            "the file holds 2956 of them; the 739 whole frames there are read\n");
  EXPECT_NE(r.out.find("cut.wav ... 22050 Hz new record ok!"), std::string::npos) << r.out;
  ASSERT_EQ(run_druvisk({"-q", "new.kwq", "s"}, dir.path()).status, 0);
  const Bytes whole(samples.begin(), samples.begin() + 2956);
  EXPECT_TRUE(split_data_chunk(kwq::read_file(dir / "s0000.wav")) == whole);
  EXPECT_TRUE(split_data_chunk(kwq::read_file(dir / "s0001.wav")) == whole);
}

}  // namespace
