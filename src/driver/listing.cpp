#include "driver/listing.hpp"

#include <cerrno>
#include <cstdio>

#include "common/console.hpp"
#include "common/utf8.hpp"
#include "driver/executors.hpp"
#include "driver/walk.hpp"
#include "platform/probe.hpp"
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
        // The first byte settles the case: in UTF-8 a longer character starts at 0x80 or above, so
        // it passes both tests and is written whole.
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

}  // namespace

void begin_listing(Listing& listing, const char* archive_path, bool names) {
  listing.rows = 0;
  if (listing.json) {
    std::fputs("{\n  \"archive\": ", stdout);
    print_json_string(archive_path);
    std::fputs(",\n  \"records\": [", stdout);
  } else {
    std::printf("%6s  %-10s  %-5s  %8s  %4s  %6s  %9s  %8s  %10s%s\n", "record", "offset", "sound",
                "channels", "bits", "rate", "frames", "seconds", listing.format->size_column,
                names ? "  name" : "");
  }
  flush_standard_output();
}

bool sized_by_writing(const OutputFormat& format) {
  return format.size_key != nullptr;
}

void list_record(Listing& listing, int number, std::int64_t offset, const RecordReport& report,
                 const char* name, std::uint64_t written_bytes) {
  const bool written = sized_by_writing(*listing.format);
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
        listing.rows == 0 ? "" : ",", number, at, report.sound.codec->name,
        unsigned{layout.channels}, unsigned{layout.bits_per_sample}, rate,
        static_cast<unsigned long>(frames));
    if (timed) {
      std::printf("\"seconds\": %.3f, ", seconds);
    } else {
      std::fputs("\"seconds\": null, ", stdout);
    }
    std::printf("\"wav_bytes\": %llu", static_cast<unsigned long long>(wav_bytes));
    if (written) {
      std::printf(", \"%s\": %llu", listing.format->size_key,
                  static_cast<unsigned long long>(written_bytes));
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
                report.sound.codec->name, unsigned{layout.channels},
                unsigned{layout.bits_per_sample}, rate, static_cast<unsigned long>(frames),
                duration, static_cast<unsigned long long>(written ? written_bytes : wav_bytes));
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

namespace {

// The dry run: each record in its turn on the walk's thread, as the inline executor carries it
// out, with the system asked instead of files made.
class Dry final : public Executor {
 public:
  explicit Dry(Split& split) : split_(split) {}

  std::size_t room() const override { return 1; }
  void start(RecordJob&) override {}

  void make_output(RecordJob& job, PlanAhead&) override {
    const RecordPlan& plan = job.plan;
    if (plan.name[0] == '\0') return;  // no prefix: no output to ask of
    if (split_.folder_to_make) {
      // Inside a folder the split makes, empty: only a template's folders are made in it.
      OutputName above;
      job.open_errno = folder_above(plan.name, above) && !plan.make_folders ? ENOENT : 0;
    } else {
      const Status could = output_could_be_made(plan.name, plan.make_folders);
      job.open_errno = could ? 0 : could.failure().system_error;
    }
  }

  void complete(RecordJob& job, PlanAhead&) override {
    if (job.plan.kind == JobKind::WRITE) encode(job);
  }

  void end_early() override {}

  Status name_output(RecordJob& job) override {
    list(job);
    return {};
  }

  // A kept record is listed as the split passes over it; its encoding, should FLAC refuse it, is
  // no failure, as the split writes nothing of it.
  void keep_output(RecordJob& job) override {
    if (job.plan.kind != JobKind::KEPT) return;
    encode(job);
    job.report.data_bytes = static_cast<std::int32_t>(job.carried.written);
    list(job);
  }

 private:
  // What writing the record's samples gives: where the format's files are sized by writing, its
  // samples written into nothing.
  void encode(RecordJob& job) {
    job.carried.written = job.report.sound.data_bytes;
    if (!sized_by_writing(*split_.settings.format)) return;
    write_samples(job, job.carried, split_.archive.stream.get(),
                  split_.writer->sink(nullptr, false, job.plan.source), *split_.records.buffers);
  }

  void list(const RecordJob& job) {
    const RecordPlan& plan = job.plan;
    list_record(split_.listing, plan.index, plan.offset, job.report,
                plan.name[0] != '\0' ? plan.name : nullptr,
                written_whole(job.carried) ? split_.writer->bytes_out() : 0);
  }

  Split& split_;
};

}  // namespace

std::unique_ptr<Executor> listing_executor(Split& split) {
  return std::make_unique<Dry>(split);
}

}  // namespace druvisk
