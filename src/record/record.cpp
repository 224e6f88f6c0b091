#include "record/record.hpp"

#include <cstring>

#include "adpcm/adpcm.hpp"
#include "common/console.hpp"
#include "wav/wav_header.hpp"

namespace druvisk {

SoundFormat sound_format{};

namespace {

using ChunkId = char[4];

bool read_id(std::FILE* archive, ChunkId& id) {
  return std::fread(id, 1, 4, archive) == 4;
}

bool is(const ChunkId& id, const char (&literal)[5]) {
  return std::memcmp(id, literal, 4) == 0;
}

constexpr std::int32_t COMM_SIZE = 18;

}  // namespace

std::int32_t convert_record(std::FILE* archive, std::FILE* output) {
  ChunkId id;
  if (!read_id(archive, id) || !is(id, "FORM")) return RECORD_NOT_FORM;
  const std::int32_t form_size = read_be32(archive);
  if (!read_id(archive, id) || !is(id, "AIFF")) return RECORD_NOT_AIFF;
  std::fseek(output, WAV_HEADER_SIZE, SEEK_SET);

  // The scan is not bounded by the form size: it runs on until a sound chunk or the end of input.
  std::int32_t data_bytes = 0;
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
      say("%ld Hz ", static_cast<long>(format.rate));
    } else if (is(id, "SSND")) {
      const SoundChunkHeader header = read_sound_chunk_header(archive);
      layout = pcm_layout(sound_format);
      data_bytes = copy_pcm_samples(header, archive, output);
      break;
    } else if (is(id, "APCM")) {
      const SoundChunkHeader header = read_sound_chunk_header(archive);
      data_bytes = decode_adpcm_chunk(header, archive, output);  // always 16-bit mono
      break;
    } else {
      const std::int32_t size = read_be32(archive);
      if (size < 0) return RECORD_BAD_CHUNK_SIZE;
      std::fseek(archive, size, SEEK_CUR);  // no pad byte, even for an odd size
    }
  }
  write_wav_header(output, sound_format.rate, data_bytes, layout.channels, layout.bits_per_sample);
  return wrapping_add(form_size, 8);
}

}  // namespace druvisk
