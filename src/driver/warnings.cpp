/*
 * Tells the user, from a record's report alone, where its output differs from what the record
 * claims. The byte counts of the sound chunk are tested first, then the rate, channel count and
 * offset field. The tests are independent, so one record can give several warnings, but a missing
 * COMM chunk ends them early. Nothing here changes the report or the run's status.
 */
#include "driver/warnings.hpp"

#include "adpcm/adpcm.hpp"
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
  const bool adpcm = sound.kind == SoundKind::ADPCM;
  if (sound.present < sound.declared) {
    warn("record %d: the archive ends inside its sound chunk, after %lld of its %lld bytes", index,
         static_cast<long long>(sound.present), static_cast<long long>(sound.declared));
  }
  if (adpcm && sound.declared % ADPCM_BLOCK_SIZE != 0) {
    const std::int64_t partial = sound.declared % ADPCM_BLOCK_SIZE;
    // Rounding up or down decides the text. With B as ADPCM_BLOCK_SIZE, a declared size of 2B + 3
    // and 3B to read give a partial of 3 and B - 3 bytes from after the chunk.
    if (sound.to_read >= sound.declared) {
      warn(
          "record %d: its APCM chunk ends with %lld bytes of a block; the block is decoded "
          "whole, with the %lld bytes that follow the chunk",
          index, static_cast<long long>(partial),
          static_cast<long long>(sound.to_read - sound.declared));
    } else {
      warn(
          "record %d: its APCM chunk's size leaves a partial block at its end: %lld of its bytes "
          "are not decoded",
          index, static_cast<long long>(sound.declared - sound.to_read));
    }
  }
  // A chunk the archive holds whole whose size ends inside a frame: the WAV file holds whole
  // frames, as the FLAC file does.
  if (!adpcm && sound.present == sound.declared && sound.to_read < sound.declared) {
    // Requiring present to equal declared keeps a cut-off chunk, already told above, from being
    // told again here. With 4-byte frames, 10 bytes declared and 8 to read leave 2.
    warn(
        "record %d: its SSND chunk's size leaves a partial frame at its end: %lld of its bytes "
        "are not copied",
        index, static_cast<long long>(sound.declared - sound.to_read));
  }
  if (!report.format_known) {
    warn("record %d: no COMM chunk came before its sound chunk, so its %s file says 0 Hz", index,
         output_kind);
    return;
  }
  warn_of_rate(index, report.format, output_kind);
  if (adpcm && report.format.channels > 1) {
    warn(
        "record %d: its COMM chunk says %u channels, but its APCM sound groups are decoded as "
        "the archive lays them out, into one channel",
        index, unsigned{report.format.channels});
  }
  // An offset of 0 is silent, and so is any offset of an APCM chunk.
  const std::int32_t padding = sound.header.offset;
  if (!adpcm && padding > 0) {
    warn(
        "record %d: its SSND offset field is %ld: the samples are copied from the field's end, "
        "so the first %ld bytes may be padding",
        index, static_cast<long>(padding), static_cast<long>(padding));
  } else if (!adpcm && padding < 0) {
    warn(
        "record %d: its SSND offset field is %ld, not a count of bytes; the samples are copied "
        "from the field's end",
        index, static_cast<long>(padding));
  }
}

// The caller must have compared first with records; nothing is checked here.
void warn_past_the_end(int first, int records) {
  warn("record %d: the archive has only %d records, so nothing is converted", first, records);
}

}  // namespace druvisk
