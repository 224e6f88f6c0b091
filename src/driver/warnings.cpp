#include "driver/warnings.hpp"

#include "common/console.hpp"

namespace druvisk {

namespace {

// The rate a WAV header holds: the low 32 bits of the rate read.
std::uint32_t header_rate(const SoundFormat& format) {
  // The conversion wraps modulo 2^32: a rate of -1 would become 4294967295.
  return static_cast<std::uint32_t>(format.rate);
}

// A rate field that the WAV header (or FLAC's, which holds the same) cannot say as it stands.
void warn_of_rate(int index, const SoundFormat& format, const char* output_kind) {
  // The test uses the raw field, not format.rate, so a lost fraction shows: a field of 22050.5
  // equals no whole number and is told.
  if (extended_is_exactly(format.rate_field, header_rate(format))) return;
  ExtendedText value;
  describe_extended(format.rate_field, value);
  warn("record %d: its COMM rate field holds %s, so its %s header says %lu Hz", index, value,
       output_kind, static_cast<unsigned long>(header_rate(format)));
}

}  // namespace

void warn_of(int index, const RecordReport& report, const char* output_kind) {
  const SoundPlan& sound = report.sound;
  // A block codec reads a last part-block whole; PCM leaves a last part-frame out.
  const std::int64_t block = sound.codec->block_bytes;
  if (sound.present < sound.declared) {
    warn("record %d: the archive ends inside its sound chunk, after %lld of its %lld bytes", index,
         static_cast<long long>(sound.present), static_cast<long long>(sound.declared));
  }
  if (block > 0 && sound.declared % block != 0) {
    const std::int64_t partial = sound.declared % block;
    if (sound.to_read >= sound.declared) {
      warn(
          "record %d: its %s chunk ends with %lld bytes of a block; the block is decoded "
          "whole, with the %lld bytes that follow the chunk",
          index, sound.codec->id, static_cast<long long>(partial),
          static_cast<long long>(sound.to_read - sound.declared));
    } else {
      warn(
          "record %d: its %s chunk's size leaves a partial block at its end: %lld of its bytes "
          "are not decoded",
          index, sound.codec->id, static_cast<long long>(sound.declared - sound.to_read));
    }
  }
  // A chunk the archive holds whole whose size ends inside a frame: the WAV file holds whole
  // frames, as the FLAC file does.
  if (block == 0 && sound.present == sound.declared && sound.to_read < sound.declared) {
    warn(
        "record %d: its %s chunk's size leaves a partial frame at its end: %lld of its bytes "
        "are not copied",
        index, sound.codec->id, static_cast<long long>(sound.declared - sound.to_read));
  }
  if (!report.format_known) {
    warn("record %d: no COMM chunk came before its sound chunk, so its %s file says 0 Hz", index,
         output_kind);
    return;
  }
  warn_of_rate(index, report.format, output_kind);
  if (sound.codec->own_layout && report.format.channels > sound.layout.channels) {
    warn(
        "record %d: its COMM chunk says %u channels, but its %s sound groups are decoded as "
        "the archive lays them out, into one channel",
        index, unsigned{report.format.channels}, sound.codec->id);
  }
  const std::int32_t padding = sound.header.offset;
  if (block == 0 && padding > 0) {
    warn(
        "record %d: its %s offset field is %ld: the samples are copied from the field's end, "
        "so the first %ld bytes may be padding",
        index, sound.codec->id, static_cast<long>(padding), static_cast<long>(padding));
  } else if (block == 0 && padding < 0) {
    warn(
        "record %d: its %s offset field is %ld, not a count of bytes; the samples are copied "
        "from the field's end",
        index, sound.codec->id, static_cast<long>(padding));
  }
}

// The caller must have compared first with records; nothing is checked here.
void warn_past_the_end(int first, int records) {
  warn("record %d: the archive has only %d records, so nothing is converted", first, records);
}

}  // namespace druvisk
