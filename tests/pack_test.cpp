#include "pack/pack.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <random>

#include "adpcm_encoder.hpp"
#include "helpers.hpp"
#include "platform/stream.hpp"

namespace {

using druvisk::PackFailure;
using druvisk::PackMade;
using druvisk::SampleFormat;
using kwq::Bytes;
using testing_support::InputStream;
using testing_support::OutputStream;

// A sound file: its format and its samples in WAV's byte order.
struct File {
  SampleFormat format;
  Bytes samples;
  bool operator==(const File& other) const {
    return format.rate == other.format.rate && format.channels == other.format.channels &&
           format.bits_per_sample == other.format.bits_per_sample && samples == other.samples;
  }
};

// The split of an archive, record after record as the walk goes, each record's WAV format and
// samples; failed holds the code of a record the split cannot read.
struct Split {
  std::vector<File> files;
  std::int32_t failed = 0;
};

Split split(const Bytes& archive) {
  InputStream in(archive);
  druvisk::RecordContext context;
  context.archive_length = std::ssize(archive);
  context.buffers = std::make_unique<druvisk::RecordBuffers>();
  druvisk::RecordReport report;
  Split result;
  for (std::int64_t offset = 0; offset < context.archive_length;) {
    druvisk::seek_to(in.get(), offset);
    testing_support::BytesSink sink;
    const std::int32_t length = druvisk::convert_record(context, in.get(), &sink, report);
    if (length <= 0) {
      result.failed = length;
      break;
    }
    result.files.push_back(File{sink.format, sink.bytes});
    offset = druvisk::next_record_offset(offset, length);
  }
  return result;
}

// Where each record of an archive lies: [offset, next).
std::vector<std::pair<std::int64_t, std::int64_t>> record_ranges(const Bytes& archive) {
  std::vector<std::pair<std::int64_t, std::int64_t>> ranges;
  const auto size = std::ssize(archive);
  for (std::int64_t at = 0; at < size;) {
    const auto byte = [&](std::int64_t i) { return std::uint32_t{archive[std::size_t(at + i)]}; };
    const auto length =
        static_cast<std::int32_t>(byte(4) << 24 | byte(5) << 16 | byte(6) << 8 | byte(7)) + 8;
    const std::int64_t next = std::min(druvisk::next_record_offset(at, length), size);
    ranges.emplace_back(at, next);
    at = next;
  }
  return ranges;
}

Bytes record_bytes(const Bytes& archive, std::pair<std::int64_t, std::int64_t> range) {
  return Bytes(archive.begin() + range.first, archive.begin() + range.second);
}

// A file's samples in memory that counts what is read of them.
class CountedSource final : public druvisk::PackSource {
 public:
  CountedSource(SampleFormat format, std::span<const std::uint8_t> samples)
      : memory_(format, samples) {}
  SampleFormat format() const override { return memory_.format(); }
  std::int64_t frames() const override { return memory_.frames(); }
  std::size_t read(std::span<std::uint8_t> into) override {
    const std::size_t n = memory_.read(into);
    read_ += n;
    return n;
  }
  std::size_t bytes_read() const { return read_; }

 private:
  druvisk::MemorySource memory_;
  std::size_t read_ = 0;
};

// A run of the packer over the files, as the driver makes it.
struct Packed {
  Bytes archive;
  std::vector<druvisk::PackStep> steps;
  druvisk::PackStep refused;  // the first step that failed, if any
  int file = -1;              // begin_pack: the file refused
};

Packed pack(const std::vector<File>& files, const Bytes* base = nullptr,
            druvisk::PackSettings settings = {}) {
  OutputStream out;
  std::optional<InputStream> in;
  if (base != nullptr) in.emplace(*base);
  druvisk::Packer packer(settings);
  std::vector<druvisk::PackInput> inputs;
  std::vector<CountedSource> sources;
  sources.reserve(files.size());
  for (const File& f : files) {
    sources.emplace_back(f.format, f.samples);
    inputs.push_back({f.format, sources.back().frames()});
  }
  Packed result;
  const auto done = [&](const druvisk::PackStep& step) {
    if (step.failure != PackFailure::NONE) result.refused = step;
    result.steps.push_back(step);
    return step.failure == PackFailure::NONE;
  };
  const druvisk::PackStep begun =
      druvisk::begin_pack(packer, out.get(), in ? in->get() : nullptr,
                          base != nullptr ? std::ssize(*base) : 0, inputs, result.file);
  if (begun.failure != PackFailure::NONE) {
    result.refused = begun;
    result.archive = out.contents();
    return result;
  }
  bool ok = true;
  while (ok && packer.record < settings.first) ok = done(druvisk::copy_base_record(packer));
  for (std::size_t k = 0; ok && k < sources.size(); ++k) {
    ok = done(druvisk::pack_file(packer, sources[k]));
  }
  while (ok && druvisk::base_records_left(packer)) ok = done(druvisk::copy_base_record(packer));
  EXPECT_EQ(druvisk::end_pack(packer), PackFailure::NONE);
  result.archive = out.contents();
  // Each file is read once at most, whatever the comparison with its record found.
  for (std::size_t k = 0; k < sources.size(); ++k) {
    EXPECT_LE(sources[k].bytes_read(), files[k].samples.size()) << "file " << k;
  }
  return result;
}

Bytes random_bytes(std::size_t n, std::uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes b(n);
  for (std::uint8_t& x : b) x = static_cast<std::uint8_t>(rng());
  return b;
}

Bytes le16_samples(std::span<const std::int16_t> samples) {
  Bytes b;
  for (std::int16_t s : samples) {
    b.push_back(static_cast<std::uint8_t>(s));
    b.push_back(static_cast<std::uint8_t>(static_cast<std::uint16_t>(s) >> 8));
  }
  return b;
}

std::vector<std::int16_t> samples_of(const Bytes& le16) {
  std::vector<std::int16_t> s(le16.size() / 2);
  for (std::size_t i = 0; i < s.size(); ++i) {
    s[i] = static_cast<std::int16_t>(le16[2 * i] | le16[2 * i + 1] << 8);
  }
  return s;
}

// What the split gives of the block made for these samples: they themselves where they are a
// decoder's output, else what the encoder says the decoder makes of its block.
std::vector<std::int16_t> split_of_block_made(std::span<const std::int16_t> samples) {
  std::array<std::uint8_t, druvisk::ADPCM_BLOCK_SIZE> block{};
  const druvisk::AdpcmBlockSamples in(samples.data(), druvisk::ADPCM_BLOCK_SAMPLES);
  if (druvisk::recover_adpcm_block(in, block)) return {samples.begin(), samples.end()};
  std::array<std::int16_t, druvisk::ADPCM_BLOCK_SAMPLES> out{};
  druvisk::encode_adpcm_block(in, block, out);
  return {out.begin(), out.end()};
}

TEST(ExtendedField, TheSplitReadsEveryWholeRateBackExactly) {
  for (std::int64_t rate : {1LL, 2LL, 3LL, 8000LL, 18900LL, 37800LL, 44100LL, 65535LL, 65536LL,
                            0x7FFFFFFFLL, 0x80000000LL, 0xFFFFFFFFLL}) {
    const auto field = druvisk::extended_field(rate);
    EXPECT_TRUE(druvisk::extended_is_exactly(field, static_cast<std::uint32_t>(rate))) << rate;
    EXPECT_EQ(druvisk::extended_rate(field), static_cast<std::int32_t>(rate & 0x7FFFFFFF));
    EXPECT_EQ(druvisk::extended_rate(druvisk::extended_field(-rate)),
              -static_cast<std::int32_t>(rate & 0x7FFFFFFF));
  }
  EXPECT_EQ(druvisk::extended_field(0), (std::array<std::uint8_t, 10>{}));
  // 44100 as AIFF files write it.
  EXPECT_EQ(druvisk::extended_field(44100),
            (std::array<std::uint8_t, 10>{0x40, 0x0E, 0xAC, 0x44, 0, 0, 0, 0, 0, 0}));
}

TEST(PackNew, PcmOfEveryWidthAndChannelCountSplitsBackAsTheFiles) {
  std::vector<File> files;
  std::uint32_t seed = 1;
  for (const std::uint16_t bits : std::array<std::uint16_t, 4>{8, 16, 24, 32}) {
    for (const std::uint16_t channels : std::array<std::uint16_t, 4>{1, 2, 3, 6}) {
      const std::uint32_t rate = std::array<std::uint32_t, 4>{0, 8000, 44100, 0x7FFFFFFF}[seed % 4];
      const std::size_t frames = 1 + 701 * seed % 3000;  // some of them odd
      files.push_back(
          File{{rate, channels, bits}, random_bytes(frames * channels * bits / 8, seed++)});
    }
  }
  files.push_back(File{{22050, 1, 16}, {}});  // no samples at all
  const Packed packed = pack(files);
  ASSERT_EQ(packed.refused.failure, PackFailure::NONE);
  const Split back = split(packed.archive);
  EXPECT_EQ(back.failed, 0);
  EXPECT_EQ(back.files, files);
  // Every record on the grid, with zero filler; the COMM chunk says the frames.
  ASSERT_EQ(packed.steps.size(), files.size());
  for (std::size_t k = 0; k < files.size(); ++k) {
    const druvisk::PackStep& step = packed.steps[k];
    EXPECT_EQ(step.made, PackMade::NEW_RECORD);
    EXPECT_EQ(step.offset % druvisk::RECORD_ALIGNMENT, 0);
    const auto at = static_cast<std::size_t>(step.offset);
    const Bytes comm(packed.archive.begin() + at + 12, packed.archive.begin() + at + 38);
    const SampleFormat& f = files[k].format;
    EXPECT_EQ(comm,
              kwq::comm_chunk(f.channels,
                              static_cast<std::uint32_t>(files[k].samples.size() /
                                                         (f.channels * f.bits_per_sample / 8)),
                              f.bits_per_sample, f.rate));
  }
  EXPECT_EQ(packed.archive.size() % druvisk::RECORD_ALIGNMENT, 0u);
}

// Decoder outputs (what a split of ADPCM gives) come back as the very blocks they came from;
// other sound is encoded, and its split is what the encoder says the decoder makes of it. The
// last block is filled with silence, and the split, which decodes whole blocks, gives it whole.
TEST(PackNew, AdpcmBlocksRecoveredOrEncoded) {
  const std::vector<std::int16_t> music = kwq::sound_of_kind(kwq::SoundKind::music, 3 * 4032, 7);
  const Bytes blocks = kwq::encode_adpcm(music);
  Bytes decoded(blocks.size() / druvisk::ADPCM_BLOCK_SIZE * druvisk::ADPCM_BLOCK_PCM_BYTES);
  druvisk::decode_adpcm_blocks(blocks, decoded);
  std::vector<std::int16_t> edited = kwq::sound_of_kind(kwq::SoundKind::speech, 4032 + 1000, 3);

  druvisk::PackSettings adpcm;
  adpcm.adpcm = true;
  const std::vector<File> files = {File{{37800, 1, 16}, decoded},
                                   File{{18900, 1, 16}, le16_samples(edited)}};
  const Packed packed = pack(files, nullptr, adpcm);
  ASSERT_EQ(packed.refused.failure, PackFailure::NONE);
  ASSERT_EQ(packed.steps.size(), 2u);
  EXPECT_EQ(packed.steps[0].blocks_recovered, 3);
  EXPECT_EQ(packed.steps[1].blocks_recovered + packed.steps[1].blocks_encoded, 2);
  EXPECT_EQ(Bytes(packed.archive.begin() + 54, packed.archive.begin() + 54 + std::ssize(blocks)),
            blocks);

  const Split back = split(packed.archive);
  ASSERT_EQ(back.files.size(), 2u);
  EXPECT_EQ(back.files[0], files[0]);
  edited.resize(2 * 4032, 0);
  Bytes expected;
  for (std::size_t b = 0; b < 2; ++b) {
    kwq::append(expected,
                le16_samples(split_of_block_made(std::span(edited).subspan(b * 4032, 4032))));
  }
  EXPECT_EQ(back.files[1].format.rate, 18900u);
  EXPECT_EQ(back.files[1].samples, expected);
}

// An archive of records of every kind the split reads: PCM of each width, a record without COMM
// that takes the one before's format, one before any COMM (0 Hz), chunks before and after the
// sound chunk, an odd sound chunk, a rate with a fraction, filler that is not zero, ADPCM (with a
// sound chunk that ends inside its last block), and a last record the archive ends inside.
Bytes varied_archive() {
  const auto pcm = [](std::uint16_t channels, std::uint16_t bits, std::size_t frames,
                      std::int64_t rate, std::uint32_t seed) {
    return kwq::form({kwq::comm_chunk(channels, static_cast<std::uint32_t>(frames), bits, rate),
                      kwq::sound_chunk("SSND", random_bytes(frames * channels * bits / 8, seed))});
  };
  const std::array<std::uint8_t, 10> fraction = {0x40, 0x0D, 0x93, 0xA8, 0x80, 0, 0, 0, 0, 0};
  const Bytes music = kwq::encode_adpcm(kwq::sound_of_kind(kwq::SoundKind::music, 2 * 4032, 5));
  Bytes short_apcm = music;
  short_apcm.resize(short_apcm.size() - 100);
  std::vector<Bytes> records = {
      kwq::form({kwq::sound_chunk("SSND", random_bytes(300, 1))}),  // before any COMM: 0 Hz
      pcm(1, 8, 1001, 11025, 2),
      pcm(2, 16, 700, 44100, 3),
      kwq::form({kwq::sound_chunk("SSND", random_bytes(64, 4))}),  // takes the format before
      pcm(3, 24, 333, 48000, 5),
      kwq::form({kwq::chunk("NAME", {'a', 'b', 'c'}), kwq::comm_chunk(1, 1, 8, 8000),
                 kwq::comm_chunk_with_field(2, 9, 32, fraction),
                 kwq::sound_chunk("SSND", random_bytes(999, 6)),  // ends inside a frame
                 kwq::chunk("ANNO", {'x', 'y'})}),
      kwq::adpcm_record(music, 37800),
      kwq::form({kwq::comm_chunk(1, 0, 16, 37800),
                 kwq::sound_chunk_with_size("APCM", std::int32_t(short_apcm.size() + 8), music)}),
      pcm(1, 16, 4000, 22050, 7),
  };
  Bytes archive;
  for (std::size_t i = 0; i < records.size(); ++i) {
    kwq::append(archive, records[i]);
    const std::uint8_t filler = i % 2 == 0 ? 0 : 0xA5;
    if (i + 1 < records.size()) archive.resize((archive.size() + 2047) / 2048 * 2048, filler);
  }
  archive.resize(archive.size() - 1000);  // the last record cut short
  return archive;
}

TEST(PackBase, UnchangedFilesGiveTheBaseByteForByte) {
  struct Case {
    const char* what;
    Bytes base;
  };
  const Case cases[] = {
      {"the demo", kwq::read_file(DEMO_ARCHIVE)},
      {"varied records", varied_archive()},
      {"tones, filler after the last",
       [] {
         Bytes a = testing_support::tone_records(3);
         a.resize(a.size() + 30, 0x11);  // filler that is not zero, to the archive's end
         return a;
       }()},
  };
  for (const Case& c : cases) {
    const Split files = split(c.base);
    ASSERT_EQ(files.failed, 0) << c.what;
    const Packed packed = pack(files.files, &c.base);
    EXPECT_EQ(packed.refused.failure, PackFailure::NONE) << c.what;
    EXPECT_TRUE(packed.archive == c.base) << c.what;
    for (const druvisk::PackStep& step : packed.steps) {
      EXPECT_EQ(step.made, PackMade::COPIED) << c.what << " record " << step.record;
    }
  }
}

// One file changed: every other record comes back as it was (where it has moved), the record
// splits to the file's samples (ADPCM: to what the encoder made of the blocks that changed), and
// the record keeps its kind, its other chunks and, where the file says the same, its rate field.
// The demo split by the tool into WAV files, and those files read back by the tool's reader:
// packed over the demo, they give it byte for byte; the edited one alone is written anew.
TEST(PackBase, TheDemoSplitIntoFilesPacksBackToItself) {
  testing_support::ScratchDir dir;
  const testing_support::RunResult r =
      testing_support::run_druvisk({DEMO_ARCHIVE, "demo"}, dir.path());
  ASSERT_EQ(r.status, 0) << r.err;
  const Bytes demo = kwq::read_file(DEMO_ARCHIVE);
  const auto pack_files = [&](const Bytes& base) {
    druvisk::SoundInput input;
    std::vector<std::string> names;
    for (const std::string& name : dir.files()) names.push_back(dir / name);
    std::vector<druvisk::InputSource> sources;
    std::vector<druvisk::PackInput> inputs;
    for (const std::string& name : names) {
      sources.emplace_back(input, name.c_str());
      EXPECT_TRUE(sources.back().open()) << input.refusal().text;
      inputs.push_back({sources.back().format(), sources.back().frames()});
    }
    OutputStream out;
    InputStream in(base);
    druvisk::Packer packer({});
    int file = 0;
    EXPECT_EQ(
        druvisk::begin_pack(packer, out.get(), in.get(), std::ssize(base), inputs, file).failure,
        PackFailure::NONE);
    std::vector<PackMade> made;
    for (druvisk::InputSource& source : sources) {
      EXPECT_TRUE(source.open());
      const druvisk::PackStep step = druvisk::pack_file(packer, source);
      EXPECT_EQ(step.failure, PackFailure::NONE);
      made.push_back(step.made);
    }
    EXPECT_EQ(druvisk::end_pack(packer), PackFailure::NONE);
    return std::pair(out.contents(), made);
  };
  const auto [same, made] = pack_files(demo);
  EXPECT_TRUE(same == demo);
  EXPECT_EQ(made, std::vector<PackMade>(5, PackMade::COPIED));

  // Record 2 (8-bit) edited: the others copied, it splits to the edited file.
  Bytes wav = kwq::read_file(dir / "demo0002.wav");
  wav[44 + 100] ^= 0x10;
  kwq::write_file(dir / "demo0002.wav", wav);
  const auto [edited, made_edited] = pack_files(demo);
  EXPECT_EQ(made_edited,
            (std::vector<PackMade>{PackMade::COPIED, PackMade::COPIED, PackMade::NEW_SOUND,
                                   PackMade::COPIED, PackMade::COPIED}));
  const Split back = split(edited);
  ASSERT_EQ(back.files.size(), 5u);
  EXPECT_EQ(back.files[2].samples, Bytes(wav.begin() + 44, wav.end()));
  EXPECT_EQ(back.files[4], split(demo).files[4]);
}

TEST(PackBase, OneFileChangedLeavesTheOtherRecordsAsTheyWere) {
  const Bytes base = varied_archive();
  const Split original = split(base);
  ASSERT_EQ(original.failed, 0);
  const auto base_ranges = record_ranges(base);
  ASSERT_EQ(base_ranges.size(), original.files.size());

  struct Case {
    const char* what;
    std::size_t record;
    File file;
  };
  const auto changed = [&](std::size_t k, std::size_t at, std::size_t extra) {
    File f = original.files[k];
    f.samples[at] ^= 0x40;
    kwq::append(f.samples, random_bytes(extra, 99));
    return f;
  };
  const std::vector<Case> cases = {
      {"0 Hz record, longer", 0, changed(0, 5, 4000)},
      {"8-bit, one sample", 1, changed(1, 1000, 0)},
      {"16-bit stereo as 24-bit mono", 2, File{{44100, 1, 24}, random_bytes(3 * 5000, 8)}},
      {"without COMM, another rate", 3, File{{96000, 2, 16}, random_bytes(40, 9)}},
      {"rate 18900.5 and chunks around", 5, changed(5, 7, 16)},
      {"ADPCM, second block", 6, changed(6, 4032 * 2 + 11, 0)},
      {"ADPCM, a block longer", 6, changed(6, 0, 2 * 4032)},
      {"ADPCM, shorter", 7,
       File{{37800, 1, 16},
            Bytes(original.files[7].samples.begin(), original.files[7].samples.begin() + 9000)}},
      {"the last, cut short", 8, changed(8, 3, 4)},
  };
  for (const Case& c : cases) {
    std::vector<File> files = original.files;
    files[c.record] = c.file;
    const Packed packed = pack(files, &base);
    ASSERT_EQ(packed.refused.failure, PackFailure::NONE) << c.what;
    EXPECT_EQ(packed.steps[c.record].made, PackMade::NEW_SOUND) << c.what;
    const Split back = split(packed.archive);
    ASSERT_EQ(back.failed, 0) << c.what;
    ASSERT_EQ(back.files.size(), files.size()) << c.what;
    const auto ranges = record_ranges(packed.archive);
    for (std::size_t k = 0; k < files.size(); ++k) {
      if (k == c.record) continue;
      EXPECT_EQ(back.files[k], original.files[k]) << c.what << ": record " << k;
      // A record without COMM after a record of another format gets one, to split as before.
      if (packed.steps[k].made == PackMade::COPIED) {
        EXPECT_EQ(record_bytes(packed.archive, ranges[k]), record_bytes(base, base_ranges[k]))
            << c.what << ": record " << k;
      } else {
        EXPECT_EQ(packed.steps[k].made, PackMade::COMM_ADDED) << c.what << ": record " << k;
      }
    }
    const File& got = back.files[c.record];
    const druvisk::PackStep& step = packed.steps[c.record];
    if (c.record == 5) {  // its other chunks kept, before and after the sound chunk
      const Bytes record = record_bytes(packed.archive, ranges[5]);
      const std::size_t end = 8 + (std::size_t{record[6]} << 8 | record[7]);
      EXPECT_EQ(Bytes(record.begin() + 12, record.begin() + 23),
                kwq::chunk("NAME", {'a', 'b', 'c'}));
      EXPECT_EQ(
          Bytes(record.begin() + std::ptrdiff_t(end) - 10, record.begin() + std::ptrdiff_t(end)),
          kwq::chunk("ANNO", {'x', 'y'}));
    }
    if (step.codec == &druvisk::PCM_CODEC) {
      EXPECT_EQ(got, c.file) << c.what;
      continue;
    }
    // ADPCM: each block copied where it was the same, else the encoder's, whole blocks.
    std::vector<std::int16_t> wanted = samples_of(c.file.samples);
    wanted.resize((wanted.size() + 4031) / 4032 * 4032, 0);
    const std::vector<std::int16_t> before = samples_of(original.files[c.record].samples);
    const std::vector<std::int16_t> after = samples_of(got.samples);
    ASSERT_EQ(after.size(), wanted.size()) << c.what;
    int copied = 0;
    for (std::size_t b = 0; b < wanted.size() / 4032; ++b) {
      const auto first = wanted.begin() + std::ptrdiff_t(b * 4032);
      const std::vector<std::int16_t> block(first, first + 4032);
      std::vector<std::int16_t> expected = block;
      if ((b + 1) * 4032 > before.size() ||
          !std::equal(block.begin(), block.end(), before.begin() + std::ptrdiff_t(b * 4032))) {
        expected = split_of_block_made(block);
      } else {
        ++copied;
      }
      EXPECT_TRUE(
          std::equal(expected.begin(), expected.end(), after.begin() + std::ptrdiff_t(b * 4032)))
          << c.what << ": block " << b;
    }
    EXPECT_EQ(step.blocks_copied, copied) << c.what;
    EXPECT_EQ(step.blocks_copied + step.blocks_recovered + step.blocks_encoded,
              int(wanted.size() / 4032))
        << c.what;
  }
}

// A file that is its record's split for a fill of samples or more and then differs: the file is
// read once, the samples the comparison read given again from the base, and NEW's record splits
// to the file, its ADPCM blocks that were found the same copied.
TEST(PackBase, AFileThatDiffersAfterAFillIsReadOnce) {
  constexpr std::size_t FILL = std::size_t{druvisk::PACK_BATCH_BLOCKS} * 8064;
  const Bytes pcm = random_bytes(FILL + FILL / 2, 11);  // 16-bit stereo, a fill and a half
  constexpr int BLOCKS = druvisk::PACK_BATCH_BLOCKS + 4;
  const Bytes blocks =
      kwq::encode_adpcm(kwq::sound_of_kind(kwq::SoundKind::music, BLOCKS * 4032, 9));
  const Bytes base = kwq::archive(
      {kwq::form({kwq::comm_chunk(2, static_cast<std::uint32_t>(pcm.size() / 4), 16, 44100),
                  kwq::sound_chunk("SSND", pcm)}),
       kwq::form(
           {kwq::comm_chunk(1, BLOCKS * 4032, 16, 37800), kwq::sound_chunk("APCM", blocks)})});
  const Split files = split(base);
  ASSERT_EQ(files.failed, 0);
  ASSERT_EQ(files.files.size(), 2u);
  struct Case {
    const char* what;
    std::size_t at;  // the sample byte changed, in the second fill
  };
  for (const Case& c : {Case{"PCM", FILL + 1000}, Case{"ADPCM", FILL + 3 * 8064 + 10}}) {
    std::vector<File> edited = files.files;
    File& file = edited[c.what == std::string_view("PCM") ? 0 : 1];
    file.samples[c.at] ^= 0x40;
    const Packed packed = pack(edited, &base);
    ASSERT_EQ(packed.refused.failure, PackFailure::NONE) << c.what;
    const Split back = split(packed.archive);
    ASSERT_EQ(back.files.size(), 2u) << c.what;
    if (c.what == std::string_view("PCM")) {
      EXPECT_EQ(back.files, edited) << c.what;
      EXPECT_EQ(packed.steps[0].made, PackMade::NEW_SOUND);
      EXPECT_EQ(packed.steps[1].made, PackMade::COPIED);
    } else {
      EXPECT_EQ(back.files[0], edited[0]);
      EXPECT_EQ(packed.steps[1].made, PackMade::NEW_SOUND);
      EXPECT_EQ(packed.steps[1].blocks_copied, BLOCKS - 1);
      // The changed block is what the encoder made of it; the others are the file's.
      const std::size_t block = c.at / 8064 * 8064;
      Bytes want = edited[1].samples;
      const std::vector<std::int16_t> all = samples_of(edited[1].samples);
      const std::vector<std::int16_t> made =
          split_of_block_made(std::span(all).subspan(block / 2, 4032));
      const Bytes made_bytes = le16_samples(made);
      std::copy(made_bytes.begin(), made_bytes.end(),
                want.begin() + static_cast<std::ptrdiff_t>(block));
      EXPECT_EQ(back.files[1].samples, want);
    }
  }
}

// A record without a COMM chunk of its own whose split and whose split with a range both tell
// 16-bit mono at 0 Hz (pairs swapped, and bytes as they stand): a file that is the range's split,
// its first fill the same both ways, is compared twice and read once; the record is kept. A file
// that is neither is written as its sound.
TEST(PackBase, AFileComparedWithTheRangesSplitTooIsReadOnce) {
  constexpr std::size_t FILL = std::size_t{druvisk::PACK_BATCH_BLOCKS} * 8064;
  Bytes sound(FILL, 0x5A);  // pairs that read the same swapped
  kwq::append(sound, random_bytes(FILL / 2, 21));
  const Bytes base = kwq::archive(
      {kwq::form({kwq::comm_chunk(1, 2, 16, 0), kwq::sound_chunk("SSND", {1, 2, 3, 4})}),
       kwq::form({kwq::sound_chunk("SSND", sound)})});
  const Split files = split(base);
  ASSERT_EQ(files.failed, 0);
  ASSERT_EQ(files.files.size(), 2u);
  ASSERT_NE(files.files[1].samples, sound);  // its own split swaps the pairs

  const File as_a_range{{0, 1, 16}, sound};
  druvisk::PackSettings second;
  second.first = 1;
  const Packed kept = pack({as_a_range}, &base, second);
  ASSERT_EQ(kept.refused.failure, PackFailure::NONE);
  ASSERT_EQ(kept.steps.size(), 2u);
  EXPECT_TRUE(kept.steps[1].range_split);
  EXPECT_EQ(kept.steps[1].made, PackMade::COPIED);
  EXPECT_TRUE(kept.archive == base);

  File neither = as_a_range;
  neither.samples.back() ^= 1;
  const Packed written = pack({neither}, &base, second);
  ASSERT_EQ(written.refused.failure, PackFailure::NONE);
  EXPECT_EQ(written.steps[1].made, PackMade::NEW_SOUND);
  const Split back = split(written.archive);
  ASSERT_EQ(back.files.size(), 2u);
  EXPECT_EQ(back.files[1], neither);
}

TEST(PackBase, CommUpdatedOnlyWhereTheFileSaysOtherwise) {
  const std::array<std::uint8_t, 10> fraction = {0x40, 0x0D, 0x93, 0xA8, 0x80, 0, 0, 0, 0, 0};
  const Bytes base = kwq::archive(
      {kwq::form({kwq::comm_chunk_with_field(1, 50, 12, fraction),  // 12 bits: 16 in WAV files
                  kwq::sound_chunk("SSND", random_bytes(100, 1))})});
  struct Case {
    SampleFormat format;
    Bytes comm_body;  // channels, frames, sample size, rate
  };
  const auto body = [](std::uint16_t channels, std::uint32_t frames, std::uint16_t bits,
                       std::span<const std::uint8_t, 10> rate) {
    Bytes b = kwq::comm_chunk_with_field(channels, frames, bits, rate);
    return Bytes(b.begin() + 8, b.end());
  };
  const Case cases[] = {
      {{18900, 1, 16}, body(1, 60, 12, fraction)},
      {{18901, 1, 16}, body(1, 60, 12, kwq::extended_field(18901))},
      {{18900, 2, 16}, body(2, 30, 12, fraction)},
      {{18900, 1, 8}, body(1, 120, 8, fraction)},
  };
  for (const Case& c : cases) {
    const Packed packed = pack({File{c.format, random_bytes(120, 2)}}, &base);
    ASSERT_EQ(packed.refused.failure, PackFailure::NONE);
    EXPECT_EQ(Bytes(packed.archive.begin() + 20, packed.archive.begin() + 38), c.comm_body)
        << c.format.rate << " " << c.format.channels << " " << c.format.bits_per_sample;
    EXPECT_EQ(split(packed.archive).files.at(0).format.rate, c.format.rate);
  }
}

TEST(PackBase, StartRecordAndFilesPastTheEnd) {
  const Bytes base = testing_support::tone_records(3);
  const Split original = split(base);
  const File a{{8000, 2, 8}, random_bytes(2 * 500, 3)};
  const File b{{16000, 1, 16}, random_bytes(2 * 700, 4)};
  druvisk::PackSettings from_2;
  from_2.first = 2;
  const Packed packed = pack({a, b}, &base, from_2);
  ASSERT_EQ(packed.refused.failure, PackFailure::NONE);
  const Split back = split(packed.archive);
  EXPECT_EQ(back.files, (std::vector<File>{original.files[0], original.files[1], a, b}));
  EXPECT_EQ(Bytes(packed.archive.begin(), packed.archive.begin() + 2 * 2048),
            Bytes(base.begin(), base.begin() + 2 * 2048));
  ASSERT_EQ(packed.steps.size(), 4u);
  EXPECT_EQ(packed.steps[2].made, PackMade::NEW_SOUND);
  EXPECT_EQ(packed.steps[3].made, PackMade::NEW_RECORD);
  EXPECT_EQ(packed.steps[3].offset % 2048, 0);

  // Files straight after the last record; none past a start beyond it.
  druvisk::PackSettings from_3;
  from_3.first = 3;
  EXPECT_EQ(split(pack({a}, &base, from_3).archive).files.back(), a);
  from_3.first = 4;
  EXPECT_EQ(pack({a}, &base, from_3).refused.failure, PackFailure::START_PAST_BASE);
}

// A record whose split reads beyond its own bytes (a partial block that the base's end cuts short,
// or one read on into the record after it) keeps its samples when the records after it change:
// what would give it others is refused, and names that record.
TEST(PackBase, ARecordThatReadsBeyondItselfKeepsItsSamples) {
  const Bytes short_pcm = kwq::pcm_record(kwq::tone(20, 1, 440, 22050, 5000), 1, 22050);
  const Bytes long_pcm = kwq::pcm_record(kwq::tone(3000, 1, 440, 22050, 5000), 1, 22050);
  const Bytes cut_by_end =
      kwq::archive({testing_support::partial_block_record(2, 1, 3), short_pcm});
  const Bytes reads_on = kwq::archive({testing_support::partial_block_record(2, 1, 4), long_pcm});
  const auto changed = [](const Bytes& base, std::size_t record, std::size_t samples) {
    std::vector<File> files = split(base).files;
    files[record].samples = random_bytes(samples, 9);
    return files;
  };
  druvisk::PackSettings past_the_end;
  past_the_end.first = 2;
  struct Case {
    const char* what;
    const Bytes& base;
    std::vector<File> files;
    druvisk::PackSettings settings;
    PackFailure failure;
    int record = 0;
    int reader = -1;
  };
  const Case cases[] = {
      {"the record after a cut block changed, no longer",
       cut_by_end,
       changed(cut_by_end, 1, 40),
       {},
       PackFailure::NONE},
      {"the record after a cut block made longer",
       cut_by_end,
       changed(cut_by_end, 1, 4000),
       {},
       PackFailure::SOUND_CUT_SHORT,
       1,
       0},
      {"a file past the end of a base that cuts a block",
       cut_by_end,
       {File{{22050, 1, 16}, random_bytes(40, 5)}},
       past_the_end,
       PackFailure::SOUND_CUT_SHORT,
       2,
       0},
      {"the record a block reads on into changed",
       reads_on,
       changed(reads_on, 1, 6000),
       {},
       PackFailure::SOUND_READS_ON,
       1,
       0},
      {"the record that reads on changed",
       reads_on,
       changed(reads_on, 0, 3 * 4032 * 2),
       {},
       PackFailure::NONE},
  };
  for (const Case& c : cases) {
    const Packed packed = pack(c.files, &c.base, c.settings);
    EXPECT_EQ(packed.refused.failure, c.failure) << c.what;
    if (c.failure != PackFailure::NONE) {
      EXPECT_EQ(packed.refused.record, c.record) << c.what;
      EXPECT_EQ(packed.refused.reader, c.reader) << c.what;
      continue;
    }
    const Split back = split(packed.archive);
    ASSERT_EQ(back.failed, 0) << c.what;
    ASSERT_EQ(back.files.size(), c.files.size()) << c.what;
    // The ADPCM record made anew holds what the encoder made of the file; the others are the files.
    for (std::size_t k = 0; k < c.files.size(); ++k) {
      if (c.files[k].format.rate == 37800 && c.files[k] != split(c.base).files[k]) continue;
      EXPECT_EQ(back.files[k], c.files[k]) << c.what << " record " << k;
    }
  }
  // Nothing is refused before anything is written that the base's records can hold.
  EXPECT_TRUE(
      pack({File{{22050, 1, 16}, random_bytes(40, 5)}}, &cut_by_end, past_the_end).archive.empty());
}

TEST(PackRefused, NothingIsWritten) {
  const Bytes base = varied_archive();  // record 6 is ADPCM, the last is cut short
  const File stereo{{37800, 2, 16}, random_bytes(400, 1)};
  const File twelve{{22050, 1, 12}, random_bytes(400, 2)};
  const File mono{{22050, 1, 16}, random_bytes(400, 3)};
  Bytes broken = testing_support::tone_records(2);
  broken.resize(4 * 2048, 0);
  kwq::append(broken, Bytes{'J', 'U', 'N', 'K'});  // no FORM where the split looks next
  Bytes bad_comm = testing_support::tone_records(1);
  bad_comm.resize(2 * 2048, 0);
  kwq::append(bad_comm, kwq::form({kwq::chunk("COMM", Bytes(20, 0))}));
  druvisk::PackSettings adpcm;
  adpcm.adpcm = true;
  druvisk::PackSettings from_6;
  from_6.first = 6;
  struct Case {
    const char* what;
    std::vector<File> files;
    const Bytes* base;
    druvisk::PackSettings settings;
    PackFailure failure;
    int file;
    std::int32_t code = 0;
    int record = 0;
  };
  const Case cases[] = {
      {"stereo for adpcm", {mono, stereo}, nullptr, adpcm, PackFailure::NOT_16_BIT_MONO, 1},
      {"stereo for an ADPCM record",
       {stereo},
       &base,
       from_6,
       PackFailure::NOT_16_BIT_MONO,
       0,
       0,
       6},
      {"12-bit", {twelve}, nullptr, {}, PackFailure::FORMAT_UNSUPPORTED, 0},
      {"junk after the records",
       {mono},
       &broken,
       {},
       PackFailure::BASE_UNREADABLE,
       -1,
       druvisk::RECORD_NOT_FORM,
       2},
      {"a COMM of 20 bytes",
       {mono},
       &bad_comm,
       {},
       PackFailure::BASE_UNREADABLE,
       -1,
       druvisk::RECORD_BAD_COMM_SIZE,
       1},
  };
  for (const Case& c : cases) {
    const Packed packed = pack(c.files, c.base, c.settings);
    EXPECT_EQ(packed.refused.failure, c.failure) << c.what;
    EXPECT_EQ(packed.file, c.file) << c.what;
    EXPECT_EQ(packed.refused.code, c.code) << c.what;
    EXPECT_EQ(packed.refused.record, c.record) << c.what;
    EXPECT_TRUE(packed.archive.empty()) << c.what;
  }
  // A file past a last record that the base ends inside, kept as it stands, cannot follow it:
  // the split of that record would take the file's record for its own samples. Refused before
  // anything is written where the record is not replaced; where its own samples replace it, once
  // they are found the same.
  druvisk::PackSettings past_the_end;
  past_the_end.first = 9;
  const Packed after_last = pack({mono}, &base, past_the_end);
  EXPECT_EQ(after_last.refused.failure, PackFailure::SOUND_CUT_SHORT);
  EXPECT_EQ(after_last.refused.reader, 8);
  EXPECT_TRUE(after_last.archive.empty());
  std::vector<File> files = split(base).files;
  files.push_back(mono);
  const Packed packed = pack(files, &base);
  EXPECT_EQ(packed.refused.failure, PackFailure::SOUND_CUT_SHORT);
  EXPECT_EQ(packed.refused.reader, 8);
  EXPECT_EQ(packed.refused.record, 9);
  files[8].samples[0] ^= 1;  // a last record written anew is whole
  EXPECT_EQ(split(pack(files, &base).archive).files, files);
}

}  // namespace
