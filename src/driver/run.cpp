#include "driver/run.hpp"

#include <cerrno>
#include <cstring>

#include "adpcm/adpcm.hpp"
#include "common/console.hpp"
#include "common/utf8.hpp"
#include "driver/listing.hpp"
#include "driver/options.hpp"
#include "platform/platform.hpp"
#include "platform/stream.hpp"
#include "record/record.hpp"
#include "wav/wav_output.hpp"

#ifndef DRUVISK_VERSION
#define DRUVISK_VERSION "unknown"
#endif

namespace druvisk {

namespace {

constexpr const char* BANNER = "druvisk - splits a sound archive of AIFF records into WAV files\n";
constexpr const char* USAGE = "usage: druvisk KWQ_File WAV_File [#n:m]\n";

// Only this many characters of the prefix start the output names.
constexpr std::size_t PREFIX_LENGTH = 4;

unsigned long long printed(std::int64_t offset) {
  return static_cast<unsigned long long>(offset);
}

using OutputName = char[32 + 4 * PREFIX_LENGTH];

// The prefix's first four characters (not bytes: a UTF-8 name keeps its characters whole), the
// record's number in at least four digits, ".wav".
void format_name(OutputName& name, const char* prefix, int index) {
  const int cut = static_cast<int>(utf8_prefix_bytes(prefix, PREFIX_LENGTH));
  std::snprintf(name, sizeof name, "%.*s%04d.wav", cut, prefix, index);
}

// Progress lines on standard output, as without options; not with --quiet, nor for --list.
bool shows_progress(const Options& options) {
  return !options.quiet && !options.list;
}

// The run: what the options ask for, the archive, where the walk stands, and what the records
// keep from one to the next.
struct Walk {
  const Options& options;
  Archive archive;
  Listing listing;
  RecordContext records;
  int index = 0;  // the number of the record about to be converted
  std::int64_t offset = 0;
  OutputName name = "";
};

const Progress& progress(const Walk& walk) {
  return walk.records.progress;
}

// A record that cannot be read: on its progress line, or with its number and offset on standard
// error when there is no progress line.
int record_failed(const Walk& walk, std::int32_t code) {
  if (progress(walk).shown) {
    progress(walk).say("unknown format!(%ld)\n", static_cast<long>(code));
  } else {
    complain("record %d at offset 0x%08llx: unknown format!(%ld)", walk.index, printed(walk.offset),
             static_cast<long>(code));
  }
  return 1;
}

// An output that cannot be made, or may not be: "NAME: reason" on standard error, with the
// record's number and offset when there is no progress line. With -C the name is told as the user
// sees it, inside that folder.
int output_failed(const Walk& walk, const char* reason) {
  char seen[4096 + sizeof walk.name];
  const char* directory = walk.options.directory;
  if (directory == nullptr || directory[0] == '\0') {
    std::snprintf(seen, sizeof seen, "%s", walk.name);
  } else {
    const bool separated = is_folder_separator(directory[std::strlen(directory) - 1]);
    std::snprintf(seen, sizeof seen, "%s%s%s", directory, separated ? "" : "/", walk.name);
  }
  if (progress(walk).shown) {
    report(seen, reason);
  } else {
    complain("record %d at offset 0x%08llx: %s: %s", walk.index, printed(walk.offset), seen,
             reason);
  }
  return 1;
}

// The rate a WAV header holds: the low 32 bits of the rate read.
std::uint32_t header_rate(const SoundFormat& format) {
  return static_cast<std::uint32_t>(format.rate);
}

// A rate field that the WAV header cannot say as it stands.
void warn_of_rate(const Walk& walk, const SoundFormat& format) {
  if (extended_is_exactly(format.rate_field, header_rate(format))) return;
  ExtendedText value;
  describe_extended(format.rate_field, value);
  warn("record %d: its COMM rate field holds %s, so its WAV header says %lu Hz", walk.index, value,
       static_cast<unsigned long>(header_rate(format)));
}

// What a record's WAV file says that the user would not guess.
void warn_of(const Walk& walk, const RecordReport& report) {
  const SoundPlan& sound = report.sound;
  const bool adpcm = sound.kind == SoundKind::ADPCM;
  if (sound.present < sound.declared) {
    warn("record %d: the archive ends inside its sound chunk, after %lld of its %lld bytes",
         walk.index, static_cast<long long>(sound.present), static_cast<long long>(sound.declared));
  }
  if (adpcm && sound.declared % ADPCM_BLOCK_SIZE != 0) {
    const std::int64_t partial = sound.declared % ADPCM_BLOCK_SIZE;
    if (sound.to_read >= sound.declared) {
      warn(
          "record %d: its APCM chunk ends with %lld bytes of a block; the block is decoded "
          "whole, with the %lld bytes that follow the chunk",
          walk.index, static_cast<long long>(partial),
          static_cast<long long>(sound.to_read - sound.declared));
    } else {
      warn(
          "record %d: its APCM chunk's size leaves a partial block at its end: %lld of its bytes "
          "are not decoded",
          walk.index, static_cast<long long>(sound.declared - sound.to_read));
    }
  }
  if (!report.format_known) {
    warn("record %d: no COMM chunk came before its sound chunk, so its WAV file says 0 Hz",
         walk.index);
    return;
  }
  warn_of_rate(walk, report.format);
  if (adpcm && report.format.channels > 1) {
    warn(
        "record %d: its COMM chunk says %u channels, but its APCM sound groups are decoded as "
        "the archive lays them out, into one channel",
        walk.index, unsigned{report.format.channels});
  }
  const std::int32_t padding = sound.header.offset;
  if (!adpcm && padding > 0) {
    warn(
        "record %d: its SSND offset field is %ld: the samples are copied from the field's end, "
        "so the first %ld bytes may be padding",
        walk.index, static_cast<long>(padding), static_cast<long>(padding));
  } else if (!adpcm && padding < 0) {
    warn(
        "record %d: its SSND offset field is %ld, not a count of bytes; the samples are copied "
        "from the field's end",
        walk.index, static_cast<long>(padding));
  }
}

// The first four characters of the prefix start every name. When the cut drops a folder
// separator, the files would land in a folder the user never named: refused. When it drops other
// characters, two prefixes can give the same names: said.
bool check_prefix(const Walk& walk) {
  const char* prefix = walk.options.prefix;
  if (prefix == nullptr || utf8_characters(prefix) <= PREFIX_LENGTH) return true;
  const char* last_separator = nullptr;
  for (const char* c = prefix; *c != '\0'; ++c) {
    if (is_folder_separator(*c)) last_separator = c;
  }
  OutputName first_name;
  format_name(first_name, prefix, walk.options.first);
  OutputName second_name;
  format_name(second_name, prefix, walk.options.first + 1);
  if (last_separator != nullptr &&
      last_separator >= prefix + utf8_prefix_bytes(prefix, PREFIX_LENGTH)) {
    const int folder = static_cast<int>(last_separator - prefix + 1);
    complain(
        "the prefix \"%s\" is cut to its first four characters, so the files would be %s, "
        "%s, ... outside the folder \"%.*s\"; to write into that folder, give -C %.*s and a "
        "prefix of at most four characters",
        prefix, first_name, second_name, folder, prefix, folder, prefix);
    return false;
  }
  warn("only the first four characters of the prefix \"%s\" are used: the files are %s, %s, ...",
       prefix, first_name, second_name);
  return true;
}

int open_the_archive(Walk& walk) {
  const char* path = walk.options.archive;
  switch (open_archive(path, walk.archive)) {
    case ArchiveOpen::OPENED:
      return 0;
    case ArchiveOpen::FAILED:
      report_system_error(path, errno);
      return 1;
    case ArchiveOpen::NOT_REGULAR:
      report(path, "not a regular file, so not an archive");
      return 1;
  }
  return 1;
}

// With -C the outputs go into a folder of the user's choosing, made when missing.
int enter_output_directory(const Walk& walk) {
  const char* directory = walk.options.directory;
  if (directory == nullptr || walk.options.list) return 0;
  if (!make_directories(directory) || !enter_directory(directory)) {
    report_system_error(directory, errno);
    return 1;
  }
  return 0;
}

// --no-clobber: a record whose file exists is passed over, by its length alone.
int keep_existing(Walk& walk) {
  const std::optional<std::int32_t> length = read_record_length(walk.archive.stream.get());
  if (!length) return record_failed(walk, RECORD_NOT_FORM);
  if (*length <= 0) return record_failed(walk, *length);
  walk.offset = next_record_offset(walk.offset, *length);
  progress(walk).say("exists, kept\n");
  return 0;
}

// Positions the archive at the walk's record and names its output.
void go_to_record(Walk& walk) {
  seek_to(walk.archive.stream.get(), walk.offset);
  if (walk.options.prefix != nullptr) format_name(walk.name, walk.options.prefix, walk.index);
}

// --list: what the record at the walk's offset holds. 0 when the walk goes on, else the status.
int list_one(Walk& walk) {
  go_to_record(walk);
  RecordReport report;
  const std::int32_t length =
      convert_record(walk.records, walk.archive.stream.get(), nullptr, &report);
  if (length <= 0) return record_failed(walk, length);
  list_record(walk.listing, walk.index, walk.offset, report,
              walk.options.prefix != nullptr ? walk.name : nullptr);
  warn_of(walk, report);
  walk.offset = next_record_offset(walk.offset, length);
  return 0;
}

// Converts the record at the walk's offset into its WAV file. 0 when the walk goes on, else the
// run's status.
int convert_one(Walk& walk) {
  go_to_record(walk);
  progress(walk).say("(offset:0x%08llx) %s ... ", printed(walk.offset), walk.name);
  if (walk.options.no_clobber && name_taken(walk.name)) return keep_existing(walk);
  const std::optional<FileIdentity> existing = identify_file(walk.name);
  if (existing && *existing == walk.archive.identity) {
    return output_failed(walk, "is the archive itself; not written over");
  }
  PendingOutput output;
  output.buffer = walk.records.buffers->stream;
  if (!open_pending_output(output, walk.name)) return output_failed(walk, system_error_text(errno));
  errno = 0;
  RecordReport report;
  WavOutput wav(output.stream.get(), true);
  const std::int32_t length =
      convert_record(walk.records, walk.archive.stream.get(), &wav, &report);
  if (length == RECORD_OUTPUT_REFUSED) {
    const int err = errno != 0 ? errno : EIO;
    discard_pending_output(output);
    return output_failed(walk, wav.refusal() != nullptr ? wav.refusal() : system_error_text(err));
  }
  // A record of length 0 would be converted again under every following number.
  if (length <= 0) {
    discard_pending_output(output);
    return record_failed(walk, length);
  }
  if (!commit_pending_output(output)) return output_failed(walk, system_error_text(errno));
  walk.offset = next_record_offset(walk.offset, length);
  progress(walk).say("ok!\n");
  warn_of(walk, report);
  return 0;
}

// A range that starts at or past the archive's last record converts nothing; the user is told how
// many records there are, which is where the skip ran out of them.
void warn_past_the_end(const Walk& walk, int records) {
  warn("record %d: the archive has only %d records, so nothing is converted", walk.options.first,
       records);
}

// Passes over the records before the first one wanted; prints a seek line for each. When one of
// them does not begin with "FORM" or cannot be sought, the walk's index and offset tell which.
int skip_to_first(Walk& walk) {
  std::FILE* archive = walk.archive.stream.get();
  std::rewind(archive);
  walk.offset = 0;
  for (walk.index = 0; walk.index < walk.options.first; ++walk.index) {
    progress(walk).say("(offset:0x%08llx) #%04d seek ... ", printed(walk.offset), walk.index);
    // A negative form size can move the offset below the archive's start.
    const std::optional<std::int32_t> length =
        seek_to(archive, walk.offset) ? read_record_length(archive) : std::nullopt;
    if (!length) {
      const int status = record_failed(walk, RECORD_NOT_FORM);
      if (walk.offset >= walk.archive.length) warn_past_the_end(walk, walk.index);
      return status;
    }
    walk.offset = next_record_offset(walk.offset, *length);
    progress(walk).say("ok!\n");
  }
  if (walk.options.first > 0 && walk.options.count > 0 && walk.offset >= walk.archive.length) {
    warn_past_the_end(walk, walk.options.first);
  }
  return 0;
}

// The records from the first one wanted, on their grid, until the count or the archive ends.
int walk_records(Walk& walk) {
  int count = walk.options.count;
  for (walk.index = walk.options.first; count-- > 0 && walk.offset < walk.archive.length;
       ++walk.index) {
    const int status = walk.options.list ? list_one(walk) : convert_one(walk);
    if (status != 0) return status;
  }
  if (count < 0 && !walk.options.count_given && walk.offset < walk.archive.length) {
    warn(
        "stopped after %d records, as many as one run converts unless #n:m says more; the "
        "archive goes on at offset 0x%08llx: give '#%d' to go on from there",
        walk.options.count, printed(walk.offset), walk.index);
  }
  return 0;
}

// The run once the command line is read: its status.
int split(Options& options, CommandLine command) {
  Walk walk{options, {}, {options.json}, {}};
  walk.records.progress.shown = shows_progress(options);
  progress(walk).say("%s", BANNER);
  if (command == CommandLine::USAGE) {
    std::fputs(USAGE, stdout);
    return 1;
  }
  if (const int status = open_the_archive(walk); status != 0) return status;
  walk.records.archive_length = walk.archive.length;
  if (!read_range(options) || !check_prefix(walk)) return 1;
  if (const int status = enter_output_directory(walk); status != 0) return status;

  // The writers' buffers, once for the whole run.
  if (!options.list) walk.records.buffers = std::make_unique<RecordBuffers>();
  if (options.list) begin_listing(walk.listing, options.archive, options.prefix != nullptr);
  install_interrupt_handlers();
  int status = skip_to_first(walk);
  if (status == 0) status = walk_records(walk);
  if (options.list) end_listing(walk.listing, status == 0);
  return status;
}

}  // namespace

int run(int argc, char** argv) {
  Options options;
  const CommandLine command = read_command_line(argc, argv, options);
  int status = 0;
  if (command == CommandLine::HELP) {
    print_help();
  } else if (command == CommandLine::VERSION) {
    std::printf("druvisk %s\n", DRUVISK_VERSION);
  } else if (command == CommandLine::REFUSED) {
    status = 1;
  } else {
    status = split(options, command);
  }
  return finish_standard_output(status);
}

}  // namespace druvisk
