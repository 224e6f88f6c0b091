#include "record/record.hpp"

#include <algorithm>
#include <cstring>

#include "adpcm/adpcm.hpp"
#include "common/console.hpp"
#include "platform/stream.hpp"
#include "wav/wav_header.hpp"

namespace druvisk {

SoundFormat sound_format{};

namespace {

// Whether sound_format comes from a "COMM" chunk, or is still the zeros of the run's start.
bool sound_format_read = false;

using ChunkId = char[4];

bool read_id(std::FILE* archive, ChunkId& id) {
  return std::fread(id, 1, 4, archive) == 4;
}

bool is(const ChunkId& id, const char (&literal)[5]) {
  return std::memcmp(id, literal, 4) == 0;
}

constexpr std::int32_t COMM_SIZE = 18;

}  // namespace

void forget_sound_format() {
  sound_format = {};
  sound_format_read = false;
}

std::optional<std::int32_t> read_record_length(std::FILE* archive) {
  ChunkId id;
  if (!read_id(archive, id) || !is(id, "FORM")) return std::nullopt;
  return wrapping_add(read_be32(archive), 8);
}

std::int32_t pcm_data_bytes(const SoundChunkHeader& header, const PcmLayout& layout,
                            std::int64_t present) {
  const std::int64_t remaining = std::int64_t{header.size} - 8;
  if (remaining <= 0) return 0;
  // The last part-sample is taken whole; a sample the archive cannot give whole is left out.
  const std::int64_t w = layout.width;
  const std::int64_t wanted = (remaining + w - 1) / w * w;
  const std::int64_t copied = std::min(wanted, present / w * w);
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(copied));
}

std::int32_t adpcm_data_bytes(const SoundChunkHeader& header, std::int64_t present) {
  const std::int64_t remaining = std::int64_t{header.size} - 8;
  if (remaining <= 0) return 0;
  const std::int64_t wanted = (remaining + ADPCM_BLOCK_SIZE - 1) / ADPCM_BLOCK_SIZE;
  const std::int64_t blocks = std::min(wanted, present / ADPCM_BLOCK_SIZE);
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(blocks * ADPCM_BLOCK_PCM_BYTES));
}

std::int32_t convert_record(std::FILE* archive, std::int64_t archive_length, std::FILE* output,
                            RecordReport* report) {
  const std::optional<std::int32_t> length = read_record_length(archive);
  if (!length) return RECORD_NOT_FORM;
  ChunkId id;
  if (!read_id(archive, id) || !is(id, "AIFF")) return RECORD_NOT_AIFF;
  if (output != nullptr) std::fseek(output, WAV_HEADER_SIZE, SEEK_SET);

  // The scan is not bounded by the form size: it runs on until a sound chunk or the end of input.
  RecordReport found;
  PcmLayout layout{1, 16, 2, false, true};
  for (;;) {
    if (!read_id(archive, id)) return RECORD_NO_SOUND_CHUNK;
    if (is(id, "COMM")) {
      if (read_be32(archive) != COMM_SIZE) return RECORD_BAD_COMM_SIZE;
      SoundFormat format{};
      format.channels = read_be16(archive);
      format.frames = read_be32(archive);
      format.sample_size = read_be16(archive);
      const std::optional<std::int32_t> rate = read_extended_rate(archive);
      if (!rate) return RECORD_NO_SOUND_CHUNK;
      format.rate = *rate;
      sound_format = format;
      sound_format_read = true;
      say("%ld Hz ", static_cast<long>(format.rate));
    } else if (is(id, "SSND") || is(id, "APCM")) {
      const SoundChunkHeader header = read_sound_chunk_header(archive);
      found.kind = is(id, "SSND") ? SoundKind::PCM : SoundKind::ADPCM;
      found.sound_bytes = std::max<std::int64_t>(0, std::int64_t{header.size} - 8);
      const std::int64_t present = bytes_left(archive, archive_length);
      found.sound_bytes_present = std::min(found.sound_bytes, present);
      if (found.kind == SoundKind::PCM) layout = pcm_layout(sound_format);  // ADPCM: 16-bit mono
      const std::int32_t expected = found.kind == SoundKind::PCM
                                        ? pcm_data_bytes(header, layout, present)
                                        : adpcm_data_bytes(header, present);
      if (output == nullptr) {
        found.data_bytes = expected;
      } else {
        reserve_room(output, WAV_HEADER_SIZE +
                                 static_cast<std::int64_t>(static_cast<std::uint32_t>(expected)));
        found.data_bytes = found.kind == SoundKind::PCM
                               ? copy_pcm_samples(header, archive, output)
                               : decode_adpcm_chunk(header, archive, output);
      }
      break;
    } else {
      const std::int32_t size = read_be32(archive);
      if (size < 0) return RECORD_BAD_CHUNK_SIZE;
      seek_by(archive, size);  // no pad byte, even for an odd size
    }
  }
  if (output != nullptr) {
    write_wav_header(output, sound_format.rate, found.data_bytes, layout.channels,
                     layout.bits_per_sample);
  }
  if (report != nullptr) {
    found.format_known = sound_format_read;
    found.channels = layout.channels;
    found.bits_per_sample = layout.bits_per_sample;
    found.rate = sound_format.rate;
    *report = found;
  }
  return *length;
}

}  // namespace druvisk
