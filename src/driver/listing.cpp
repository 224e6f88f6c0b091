#include "driver/listing.hpp"

#include <cstdio>

#include "common/console.hpp"
#include "common/utf8.hpp"
#include "wav/wav_header.hpp"

namespace druvisk {

namespace {

// A JSON string: quotes, backslashes and control characters escaped, UTF-8 characters as they
// stand, and each byte that is not part of one as U+FFFD, so that the document is valid UTF-8
// whatever bytes a name holds.
void print_json_string(const char* text) {
  std::putchar('"');
  for_each_utf8(
      text,
      [](const char* at, std::size_t length) {
        const auto byte = static_cast<unsigned char>(*at);
        if (byte == '"' || byte == '\\') {
          std::printf("\\%c", byte);
        } else if (byte < 0x20) {
          std::printf("\\u%04x", byte);
        } else {
          std::fwrite(at, 1, length, stdout);
        }
      },
      [](const char*) { std::fputs("\\ufffd", stdout); });
  std::putchar('"');
}

const char* kind_name(SoundKind kind) {
  return kind == SoundKind::PCM ? "PCM" : "ADPCM";
}

}  // namespace

void begin_listing(Listing& listing, const char* archive_path, bool names) {
  listing.rows = 0;
  if (listing.json) {
    std::fputs("{\n  \"archive\": ", stdout);
    print_json_string(archive_path);
    std::fputs(",\n  \"records\": [", stdout);
  } else {
    std::printf("%6s  %-10s  %-5s  %8s  %4s  %6s  %9s  %8s  %10s%s\n", "record", "offset", "sound",
                "channels", "bits", "rate", "frames", "seconds",
                listing.flac ? "flac bytes" : "wav bytes", names ? "  name" : "");
  }
  flush_standard_output();
}

void list_record(Listing& listing, int number, std::int64_t offset, const RecordReport& report,
                 const char* name, std::uint64_t flac_bytes) {
  const PcmLayout& layout = report.sound.layout;
  const auto data_bytes = static_cast<std::uint32_t>(report.data_bytes);
  const std::uint32_t frame_bytes = std::uint32_t{layout.channels} * layout.bits_per_sample / 8;
  const std::uint32_t frames = frame_bytes == 0 ? 0 : data_bytes / frame_bytes;
  const std::uint64_t wav_bytes = wav_file_bytes(report.data_bytes);
  // The rate as the WAV header holds it: its low 32 bits.
  const auto rate = static_cast<unsigned long>(static_cast<std::uint32_t>(report.format.rate));
  const bool timed = rate > 0;
  const double seconds = timed ? frames / static_cast<double>(rate) : 0.0;
  const auto at = static_cast<unsigned long long>(offset);
  if (listing.json) {
    std::printf(
        "%s\n    {\"record\": %d, \"offset\": %llu, \"sound\": \"%s\", \"channels\": %u, "
        "\"bits\": %u, \"rate\": %lu, \"frames\": %lu, ",
        listing.rows == 0 ? "" : ",", number, at, kind_name(report.sound.kind),
        unsigned{layout.channels}, unsigned{layout.bits_per_sample}, rate,
        static_cast<unsigned long>(frames));
    if (timed) {
      std::printf("\"seconds\": %.3f, ", seconds);
    } else {
      std::fputs("\"seconds\": null, ", stdout);
    }
    std::printf("\"wav_bytes\": %llu", static_cast<unsigned long long>(wav_bytes));
    if (listing.flac) {
      std::printf(", \"flac_bytes\": %llu", static_cast<unsigned long long>(flac_bytes));
    }
    if (name != nullptr) {
      std::fputs(", \"name\": ", stdout);
      print_json_string(name);
    }
    std::putchar('}');
  } else {
    char duration[32] = "-";
    if (timed) std::snprintf(duration, sizeof duration, "%.3f", seconds);
    std::printf("%6d  0x%08llx  %-5s  %8u  %4u  %6lu  %9lu  %8s  %10llu", number, at,
                kind_name(report.sound.kind), unsigned{layout.channels},
                unsigned{layout.bits_per_sample}, rate, static_cast<unsigned long>(frames),
                duration, static_cast<unsigned long long>(listing.flac ? flac_bytes : wav_bytes));
    if (name != nullptr) std::printf("  %s", name);
    std::putchar('\n');
  }
  ++listing.rows;
  flush_standard_output();
}

void end_listing(const Listing& listing, bool complete) {
  if (!listing.json) return;
  std::printf("%s],\n  \"complete\": %s\n}%s", listing.rows == 0 ? "" : "\n  ",
              complete ? "true" : "false", listing.in_batch ? "" : "\n");
  flush_standard_output();
}

void begin_batch_listing() {
  std::fputs("{\"archives\": [\n", stdout);
}

void between_batch_listings() {
  std::fputs(",\n", stdout);
}

void end_batch_listing() {
  std::fputs("\n]}\n", stdout);
  flush_standard_output();
}

}  // namespace druvisk
