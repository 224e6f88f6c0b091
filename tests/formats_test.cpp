// The output formats as values: a WAV file written in pieces, each at its place, and made whole
// by its format, is the very file WavOutput writes front to back; FLAC, whose frames one encoder
// makes in order, is written by one thread alone; each format's writer gives its sink.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "helpers.hpp"
#include "output/output_format.hpp"
#include "platform/stream.hpp"

namespace {

using kwq::Bytes;
using testing_support::ScratchDir;

// Samples that differ from byte to byte.
std::vector<std::uint8_t> samples(std::size_t n) {
  std::vector<std::uint8_t> bytes(n);
  for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + 3);
  return bytes;
}

Bytes written_whole(const std::string& path, const druvisk::SampleFormat& format,
                    const std::vector<std::uint8_t>& data) {
  std::FILE* out = std::fopen(path.c_str(), "wb");
  const auto writer = druvisk::WAV_OUTPUT.writer();
  druvisk::SampleSink& sink = writer->sink(out, true, druvisk::OutputSource{});
  const auto bytes = static_cast<std::int32_t>(data.size());
  EXPECT_TRUE(sink.begin(format, bytes));
  EXPECT_TRUE(sink.put(data));
  EXPECT_TRUE(sink.end(bytes));
  std::fclose(out);
  return kwq::read_file(path);
}

// The samples in two pieces, the later one first, then the file made whole around them.
Bytes written_in_pieces(const std::string& path, const druvisk::SampleFormat& format,
                        const std::vector<std::uint8_t>& data) {
  const druvisk::PieceLayout& layout = *druvisk::WAV_OUTPUT.pieces;
  std::FILE* out = std::fopen(path.c_str(), "wb");
  const std::size_t half = data.size() / 2;
  const std::span<const std::uint8_t> all(data);
  EXPECT_TRUE(druvisk::write_at(out, layout.samples_at + static_cast<std::int64_t>(half),
                                all.subspan(half)));
  EXPECT_TRUE(druvisk::write_at(out, layout.samples_at, all.first(half)));
  EXPECT_TRUE(layout.finish(out, format, static_cast<std::int32_t>(data.size())));
  std::fclose(out);
  const Bytes file = kwq::read_file(path);
  EXPECT_EQ(file.size(), layout.file_bytes(static_cast<std::int32_t>(data.size())));
  return file;
}

TEST(Formats, AWavFileInPiecesIsTheFileWrittenWhole) {
  ScratchDir dir;
  struct Case {
    druvisk::SampleFormat format;
    std::size_t bytes;
  };
  const Case cases[] = {
      {{22050, 1, 16}, 4000},  // even
      {{11025, 1, 8}, 3001},   // odd: a pad byte after the samples
      {{44100, 2, 16}, 8},
      {{48000, 2, 24}, 6006},
  };
  for (const Case& c : cases) {
    const std::vector<std::uint8_t> data = samples(c.bytes);
    EXPECT_EQ(written_in_pieces(dir / "pieces.wav", c.format, data),
              written_whole(dir / "whole.wav", c.format, data))
        << c.bytes << " bytes at " << c.format.rate << " Hz";
  }
}

TEST(Formats, OnlyAFormatWhoseSamplesHaveTheirPlacesIsWrittenInPieces) {
  EXPECT_NE(druvisk::WAV_OUTPUT.pieces, nullptr);
  EXPECT_EQ(druvisk::FLAC_OUTPUT.pieces, nullptr);
  // Every format is one of the run's choices, the default (chosen by no option) first.
  const auto all = druvisk::output_formats();
  ASSERT_FALSE(all.empty());
  EXPECT_EQ(all.front()->option, nullptr);
  for (const druvisk::OutputFormat* format : all.subspan(1)) EXPECT_NE(format->option, nullptr);
}

}  // namespace
