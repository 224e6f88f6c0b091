// A sound chunk in pieces, written at once by several threads: every ADPCM block starts at rest
// and every PCM sample stands alone, so each piece is read, put in WAV's order or decoded, and
// written at its own place in the output, whatever the others are doing.
#include <algorithm>

#include "platform/stream.hpp"
#include "record/record.hpp"

namespace druvisk {

namespace {

// Where the samples of a piece go in the output: after what comes before the samples, at their
// place.
std::int64_t piece_output_offset(const SoundPlan& plan, const SoundPiece& piece,
                                 std::int64_t samples_at) {
  return samples_at + plan.codec->samples_bytes(piece.from);
}

}  // namespace

SoundPiece sound_piece(const SoundPlan& plan, int piece, int pieces) {
  const std::int64_t unit = plan.codec->piece_unit;
  const std::int64_t units = (plan.to_read + unit - 1) / unit;
  const auto at = [&](int p) { return std::min(plan.to_read, units * p / pieces * unit); };
  return SoundPiece{at(piece), at(piece + 1)};
}

std::int64_t write_piece(const SoundPlan& plan, std::int64_t sound_at, const SoundPiece& piece,
                         std::FILE* archive, std::FILE* output, std::int64_t samples_at,
                         RecordBuffers& buffers, std::atomic<std::int64_t>& done,
                         const std::atomic<bool>& cancelled, int& err) {
  const SoundCodec& codec = *plan.codec;
  const std::span<std::uint8_t> in = codec.in_place ? buffers.pcm : buffers.blocks;
  const auto unit = static_cast<std::size_t>(codec.unit(plan.layout));
  std::int64_t at = piece.from;
  std::int64_t out = piece_output_offset(plan, piece, samples_at);
  std::int64_t written = 0;
  if (!seek_to(archive, sound_at + at)) return 0;
  while (at < piece.to && !cancelled.load(std::memory_order_relaxed)) {
    const auto ask =
        static_cast<std::size_t>(std::min<std::int64_t>(piece.to - at, std::ssize(in)));
    const std::size_t got = std::fread(in.data(), 1, ask, archive);
    const std::span<const std::uint8_t> samples =
        codec.to_samples(plan.layout, in.first(got - got % unit), buffers.decoded);
    if (const Status put = write_at(output, out, samples); !put) {
      err = put.failure().system_error;
      break;
    }
    written += std::ssize(samples);
    out += std::ssize(samples);
    done += std::ssize(samples);
    if (got < ask) break;  // the archive is shorter than it was when planned
    at += static_cast<std::int64_t>(got);
  }
  return written;
}

}  // namespace druvisk
