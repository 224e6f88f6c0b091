#include "driver/run.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "adpcm/adpcm.hpp"
#include "common/console.hpp"
#include "common/stream.hpp"
#include "driver/listing.hpp"
#include "driver/options.hpp"
#include "driver/platform.hpp"
#include "record/record.hpp"

#ifndef DRUVISK_VERSION
#define DRUVISK_VERSION "unknown"
#endif

namespace druvisk {

namespace {

constexpr const char* BANNER = "druvisk - splits a sound archive of AIFF records into WAV files\n";
constexpr const char* USAGE = "usage: druvisk KWQ_File WAV_File [#n:m]\n";

// Only this much of the prefix starts the output names.
constexpr int PREFIX_LENGTH = 4;

unsigned long long printed(std::int64_t offset) {
  return static_cast<unsigned long long>(offset);
}

using OutputName = char[32];

// The prefix's first four characters, the record's number in at least four digits, ".wav".
void format_name(OutputName& name, const char* prefix, int index) {
  std::snprintf(name, sizeof name, "%.4s%04d.wav", prefix, index);
}

// Progress lines on standard output, as without options; not with --quiet, nor for --list.
bool shows_progress(const Options& options) {
  return !options.quiet && !options.list;
}

// The run: what the options ask for, the archive, and where the walk stands.
struct Walk {
  const Options& options;
  Archive archive;
  Listing listing;
  int index = 0;  // the number of the record about to be converted
  std::int64_t offset = 0;
  OutputName name = "";
};

// A record that cannot be read: on its progress line, or with its number and offset on standard
// error when there is no progress line.
int record_failed(const Walk& walk, std::int32_t code) {
  if (shows_progress(walk.options)) {
    say("unknown format!(%ld)\n", static_cast<long>(code));
  } else {
    complain("record %d at offset 0x%08llx: unknown format!(%ld)", walk.index, printed(walk.offset),
             static_cast<long>(code));
  }
  return 1;
}

// An output that cannot be made, or may not be: "NAME: reason" on standard error, with the
// record's number and offset when there is no progress line.
int output_failed(const Walk& walk, const char* reason) {
  if (shows_progress(walk.options)) {
    report(walk.name, reason);
  } else {
    complain("record %d at offset 0x%08llx: %s: %s", walk.index, printed(walk.offset), walk.name,
             reason);
  }
  return 1;
}

// What a record's WAV file says that the user would not guess.
void warn_of(const Walk& walk, const RecordReport& report) {
  if (report.sound_bytes_present < report.sound_bytes) {
    warn("record %d: the archive ends inside its sound chunk, after %lld of its %lld bytes",
         walk.index, static_cast<long long>(report.sound_bytes_present),
         static_cast<long long>(report.sound_bytes));
  }
  if (!report.format_known) {
    warn("record %d: no COMM chunk came before its sound chunk, so its WAV file says 0 Hz",
         walk.index);
  }
}

// The first four characters of the prefix start every name. When the cut drops a folder
// separator, the files would land in a folder the user never named: refused. When it drops other
// characters, two prefixes can give the same names: said.
bool check_prefix(const Walk& walk) {
  const char* prefix = walk.options.prefix;
  if (prefix == nullptr || std::strlen(prefix) <= PREFIX_LENGTH) return true;
  const char* last_separator = nullptr;
  for (const char* c = prefix; *c != '\0'; ++c) {
    if (is_folder_separator(*c)) last_separator = c;
  }
  OutputName first_name;
  format_name(first_name, prefix, walk.options.first);
  OutputName second_name;
  format_name(second_name, prefix, walk.options.first + 1);
  if (last_separator != nullptr && last_separator >= prefix + PREFIX_LENGTH) {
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
  say("exists, kept\n");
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
  const std::int32_t length = convert_record(walk.archive.stream.get(), nullptr, &report);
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
  say("(offset:0x%08llx) %s ... ", printed(walk.offset), walk.name);
  if (walk.options.no_clobber && name_taken(walk.name)) return keep_existing(walk);
  const std::optional<FileIdentity> existing = identify_file(walk.name);
  if (existing && *existing == walk.archive.identity) {
    return output_failed(walk, "is the archive itself; not written over");
  }
  PendingOutput output;
  if (!open_pending_output(output, walk.name)) return output_failed(walk, system_error_text(errno));
  errno = 0;
  RecordReport report;
  const std::int32_t length =
      convert_record(walk.archive.stream.get(), output.stream.get(), &report);
  // A record of length 0 would be converted again under every following number.
  if (length <= 0) {
    discard_pending_output(output);
    return record_failed(walk, length);
  }
  if (!commit_pending_output(output)) return output_failed(walk, system_error_text(errno));
  walk.offset = next_record_offset(walk.offset, length);
  say("ok!\n");
  warn_of(walk, report);
  return 0;
}

// Passes over the records before the first one wanted.
int skip_to_first(Walk& walk) {
  SkipStop stop;
  walk.offset = skip_records(walk.archive.stream.get(), walk.options.first, &stop);
  if (walk.offset >= 0) return 0;
  walk.index = stop.record;
  walk.offset = stop.offset;
  return record_failed(walk, RECORD_NOT_FORM);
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

}  // namespace

std::int64_t skip_records(std::FILE* archive, int n, SkipStop* stop) {
  std::int64_t offset = 0;
  std::rewind(archive);
  for (int i = 0; i < n; ++i) {
    say("(offset:0x%08llx) #%04d seek ... ", printed(offset), i);
    // A negative form size can move the offset below the archive's start.
    const std::optional<std::int32_t> length =
        seek_to(archive, offset) ? read_record_length(archive) : std::nullopt;
    if (!length) {
      if (stop != nullptr) *stop = SkipStop{i, offset};
      return -1;
    }
    offset = next_record_offset(offset, *length);
    say("ok!\n");
  }
  return offset;
}

int run(int argc, char** argv) {
  Options options;
  const CommandLine command = read_command_line(argc, argv, options);
  if (command == CommandLine::HELP) {
    print_help();
    return 0;
  }
  if (command == CommandLine::VERSION) {
    std::printf("druvisk %s\n", DRUVISK_VERSION);
    return 0;
  }
  if (command == CommandLine::REFUSED) return 1;
  const char* kernel = std::getenv("DRUVISK_KERNEL");
  if (const AdpcmKernelChoice choice = choose_adpcm_kernel(kernel); !choice.valid) {
    complain("DRUVISK_KERNEL=%s: %s: %s", kernel, choice.refusal, choice.runs_here);
    return 1;
  }

  Walk walk{options, {}, {options.json}};
  show_progress(shows_progress(options));
  say("%s", BANNER);
  if (command == CommandLine::USAGE) {
    std::fputs(USAGE, stdout);
    return 1;
  }
  if (const int status = open_the_archive(walk); status != 0) return status;
  if (!read_range(options) || !check_prefix(walk)) return 1;
  if (const int status = enter_output_directory(walk); status != 0) return status;

  if (options.list) begin_listing(walk.listing, options.archive, options.prefix != nullptr);
  install_interrupt_handlers();
  int status = skip_to_first(walk);
  if (status == 0) status = walk_records(walk);
  if (options.list) end_listing(walk.listing, status == 0);
  return status;
}

}  // namespace druvisk
