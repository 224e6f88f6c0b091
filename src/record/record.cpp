#include "record/record.hpp"

#include <algorithm>
#include <cstring>

#include "common/compat.hpp"
#include "platform/stream.hpp"

namespace druvisk {

namespace {

using ChunkId = char[4];

bool read_id(std::FILE* archive, ChunkId& id) {
  return std::fread(id, 1, 4, archive) == 4;
}

bool is(const ChunkId& id, const char (&literal)[5]) {
  return std::memcmp(id, literal, 4) == 0;
}

constexpr std::int32_t COMM_SIZE = 18;

// The rest of a "COMM" chunk after its size: channels, frames, sample size and rate. Nothing when
// the archive ends inside the rate field.
std::optional<SoundFormat> read_comm(std::FILE* archive) {
  SoundFormat format{};
  format.channels = read_be16(archive);
  format.frames = read_be32(archive);
  format.sample_size = read_be16(archive);
  const std::optional<std::array<std::uint8_t, 10>> field = read_rate_field(archive);
  if (!field) return std::nullopt;
  format.rate_field = *field;
  format.rate = extended_rate(*field);
  return format;
}

// The samples' format as the record's WAV header says it.
SampleFormat sample_format(const SoundPlan& plan, const SoundFormat& format) {
  // The header holds the rate's low 32 bits.
  return SampleFormat{static_cast<std::uint32_t>(format.rate), plan.layout.channels,
                      plan.layout.bits_per_sample};
}

// A size as the WAV header says it: the low 32 bits of the count.
std::int32_t low_32_bits(std::int64_t count) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(count));
}

}  // namespace

SoundChunkHeader read_sound_chunk_header(std::FILE* in) {
  SoundChunkHeader header{};
  header.size = read_be32(in);
  header.offset = read_be32(in);
  header.block_size = read_be32(in);
  return header;
}

std::optional<std::int32_t> read_record_length(std::FILE* archive) {
  ChunkId id;
  if (!read_id(archive, id) || !is(id, "FORM")) return std::nullopt;
  return wrapping_add(read_be32(archive), 8);
}

namespace {

// The archive's bytes the writer takes of sound data declared so long when so many lie after the
// chunk's header (see SoundPlan::to_read).
std::int64_t bytes_to_read(const SoundCodec& codec, const PcmLayout& layout, std::int64_t declared,
                           std::int64_t available) {
  // The count is tested once per unit (a sample, a block), so a last part-unit is still taken
  // whole, as far as the archive holds it, a block running on into the bytes after the chunk; a
  // unit the archive cannot give whole is left out.
  const std::int64_t unit = codec.unit(layout);
  const std::int64_t wanted = (declared + unit - 1) / unit * unit;
  const std::int64_t units = std::min(wanted, available / unit * unit);
  // A WAV file holds whole frames, as its block alignment says them: a part-frame at the end
  // is left out, as a reader of the file would drop it.
  const std::int64_t frame = codec.frame(layout);
  return units / frame * frame;
}

}  // namespace

SoundPlan plan_sound_chunk(const SoundCodec& codec, const SoundChunkHeader& header,
                           const SoundFormat& format, std::int64_t bytes_after_header) {
  SoundPlan plan;
  plan.codec = &codec;
  plan.header = header;
  // Formed in 64 bits, so that no negative size wraps round to a long chunk.
  plan.declared = std::max<std::int64_t>(0, std::int64_t{header.size} - 8);
  plan.present = std::min(plan.declared, bytes_after_header);
  plan.layout = codec.layout_of(format);
  plan.to_read = bytes_to_read(codec, plan.layout, plan.declared, bytes_after_header);
  plan.data_bytes = low_32_bits(codec.samples_bytes(plan.to_read));
  return plan;
}

std::int64_t reads_more_from(const SoundPlan& plan) {
  // The declared size is below 2 GiB, so an archive as long as this gives all of it.
  constexpr std::int64_t ENDLESS = std::int64_t{1} << 40;
  const SoundCodec& codec = *plan.codec;
  if (bytes_to_read(codec, plan.layout, plan.declared, ENDLESS) <= plan.to_read) return -1;
  return plan.to_read + codec.frame(plan.layout);
}

std::int32_t scan_record(RecordContext& context, std::FILE* archive, RecordReport& report) {
  report.rates.clear();
  report.planned = false;
  const std::optional<std::int32_t> length = read_record_length(archive);
  if (!length) return RECORD_NOT_FORM;
  ChunkId id;
  if (!read_id(archive, id) || !is(id, "AIFF")) return RECORD_NOT_AIFF;

  // The scan is not bounded by the form size: it runs on until a sound chunk or the end of input.
  std::int64_t at = 12;  // the chunk's place in the record
  for (;; at += 8) {
    if (!read_id(archive, id)) return RECORD_NO_SOUND_CHUNK;
    if (is(id, "COMM")) {
      report.comm_at = at;
      at += COMM_SIZE;
      if (read_be32(archive) != COMM_SIZE) return RECORD_BAD_COMM_SIZE;
      const std::optional<SoundFormat> format = read_comm(archive);
      if (!format) return RECORD_NO_SOUND_CHUNK;
      context.format = *format;
      context.format_read = true;
      report.rates.push_back(format->rate);
    } else if (const SoundCodec* codec = codec_of_chunk(id)) {
      const SoundChunkHeader header = read_sound_chunk_header(archive);
      report.sound = plan_sound_chunk(*codec, header, context.format,
                                      bytes_left(archive, context.archive_length));
      report.sound_chunk_at = at;
      break;
    } else {
      const std::int32_t size = read_be32(archive);
      if (size < 0) return RECORD_BAD_CHUNK_SIZE;
      seek_by(archive, size);  // no pad byte, even for an odd size
      at += size;
    }
  }
  report.planned = true;
  report.data_bytes = report.sound.data_bytes;
  report.format = context.format;
  report.format_known = context.format_read;
  return *length;
}

std::int32_t write_sound(const RecordReport& report, std::FILE* archive, SampleSink& output,
                         RecordBuffers& buffers) {
  const SoundPlan& plan = report.sound;
  if (!output.begin(sample_format(plan, report.format), plan.data_bytes)) {
    return RECORD_OUTPUT_REFUSED;
  }
  const std::int32_t written = write_chunk_samples(plan, archive, output, buffers);
  return output.end(written) ? written : RECORD_OUTPUT_REFUSED;
}

void note_archive_cut_short(SoundPlan& plan, std::int32_t written) {
  // A last part-sample or part-block aside.
  const std::int64_t read = plan.codec->archive_bytes(written);
  plan.present = std::min(plan.present, read);
}

std::int32_t write_chunk_samples(const SoundPlan& plan, std::FILE* archive, SampleSink& output,
                                 RecordBuffers& buffers) {
  const SoundCodec& codec = *plan.codec;
  const std::span<std::uint8_t> in = codec.in_place ? buffers.pcm : buffers.blocks;
  const auto unit = static_cast<std::size_t>(codec.unit(plan.layout));
  // Whole units a fill: a unit the archive cannot give whole after all ends the chunk.
  const std::size_t fill = in.size() / unit * unit;
  auto wanted = static_cast<std::uint64_t>(plan.to_read);
  std::uint64_t written = 0;
  while (wanted > 0) {
    const auto ask = static_cast<std::size_t>(std::min<std::uint64_t>(wanted, fill));
    const std::size_t got = std::fread(in.data(), 1, ask, archive);
    const std::span<const std::uint8_t> samples =
        codec.to_samples(plan.layout, in.first(got - got % unit), buffers.decoded);
    if (!output.put(samples)) break;  // the driver reports it
    written += samples.size();
    if (got < ask) break;
    wanted -= got;
  }
  return low_32_bits(static_cast<std::int64_t>(written));
}

std::int32_t convert_record(RecordContext& context, std::FILE* archive, SampleSink* output,
                            RecordReport& report) {
  const std::int32_t length = scan_record(context, archive, report);
  if (!report.planned || output == nullptr) return length;
  const std::int32_t written = write_sound(report, archive, *output, *context.buffers);
  if (written == RECORD_OUTPUT_REFUSED) return RECORD_OUTPUT_REFUSED;
  report.data_bytes = written;
  // Fewer samples and the archive at its end (not an output that failed): it was cut short.
  if (written < report.sound.data_bytes && std::feof(archive)) {
    note_archive_cut_short(report.sound, written);
  }
  return length;
}

RecordBuffers::RecordBuffers(std::size_t pcm_bytes, std::size_t stream_bytes) {
  const std::size_t pcm_size = std::max<std::size_t>(12, pcm_bytes / 12 * 12);
  const std::size_t blocks_size = std::size_t{ADPCM_BATCH_BLOCKS} * ADPCM_BLOCK_SIZE;
  const std::size_t decoded_size = std::size_t{ADPCM_BATCH_BLOCKS} * ADPCM_BLOCK_PCM_BYTES;
  storage_ = std::make_unique_for_overwrite<std::uint8_t[]>(pcm_size + blocks_size + decoded_size +
                                                            stream_bytes);
  std::uint8_t* at = storage_.get();
  pcm = std::span(at, pcm_size);
  blocks = std::span(at += pcm_size, blocks_size);
  decoded = std::span(at += blocks_size, decoded_size);
  stream = std::span(reinterpret_cast<char*>(at + decoded_size), stream_bytes);
}

}  // namespace druvisk
