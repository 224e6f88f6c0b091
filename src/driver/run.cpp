#include "driver/run.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>

#include "adpcm/adpcm.hpp"
#include "common/console.hpp"
#include "common/utf8.hpp"
#include "driver/listing.hpp"
#include "driver/names.hpp"
#include "driver/options.hpp"
#include "driver/progress_meter.hpp"
#include "driver/warnings.hpp"
#include "flac/flac_sink.hpp"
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

unsigned long long printed(std::int64_t offset) {
  return static_cast<unsigned long long>(offset);
}

// Progress lines on standard output, as without options; not with --quiet, nor for --list, nor
// when the samples go there.
bool shows_progress(const Options& options) {
  return !options.quiet && !options.list && options.to_stdout == 0;
}

// The run: what the options ask for, the archive, where the walk stands, what the records keep
// from one to the next, and what the outputs need.
struct Walk {
  explicit Walk(const Options& given)
      : options(given), listing{given.json}, extension(given.flac ? ".flac" : ".wav") {}

  const Options& options;
  Archive archive;
  Listing listing;
  RecordContext records;
  int index = 0;  // the number of the record about to be converted
  std::int64_t offset = 0;
  OutputName name = "";
  const char* extension;
  NameTemplate name_template;
  StandardOutput standard_output{};
  std::unique_ptr<FlacEncoder> flac;  // with --flac, one encoder for the run
  FlacRefusal refusal = "";           // why the last output refused its record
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
  char seen[2 * sizeof walk.name];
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
  format_prefix_name(first_name, prefix, walk.options.first, walk.extension);
  OutputName second_name;
  format_prefix_name(second_name, prefix, walk.options.first + 1, walk.extension);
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

// Positions the archive at the walk's record and names its output. False when the template's
// name for it is longer than a name can be.
bool go_to_record(Walk& walk) {
  seek_to(walk.archive.stream.get(), walk.offset);
  if (walk.options.name_template != nullptr) {
    return format_template_name(walk.name, walk.name_template, walk.index);
  }
  if (walk.options.prefix != nullptr) {
    format_prefix_name(walk.name, walk.options.prefix, walk.index, walk.extension);
  }
  return true;
}

// Whether the walk's outputs have names: from a prefix or a template.
bool names_outputs(const Walk& walk) {
  return walk.options.prefix != nullptr || walk.options.name_template != nullptr;
}

// The archive's file name, for the tags of a FLAC file.
const char* archive_file_name(const char* path) {
  const char* name = path;
  for (const char* c = path; *c != '\0'; ++c) {
    if (is_folder_separator(*c)) name = c + 1;
  }
  return name;
}

// Converts the record into out through the sink the options ask for: a WAV file or stream, or
// FLAC; on a terminal with the meter of a long record between. rewindable says whether out can
// be rewound. refusal is set when the output refused the record: to a copy of the sink's text, as
// the sink ends with this call.
std::int32_t convert_into(Walk& walk, std::FILE* out, bool rewindable, RecordReport& report,
                          const char*& refusal) {
  WavOutput wav(out, rewindable);
  const FlacSource source{archive_file_name(walk.options.archive), walk.index, walk.offset,
                          "druvisk " DRUVISK_VERSION};
  std::optional<FlacSink> flac;
  SampleSink* sink = &wav;
  if (walk.flac) sink = &flac.emplace(*walk.flac, out, rewindable, source);
  ProgressMeter meter(*sink, progress(walk));
  if (walk.standard_output.terminal && progress(walk).shown) sink = &meter;
  const std::int32_t length =
      convert_record(walk.records, walk.archive.stream.get(), sink, &report);
  refusal = nullptr;
  if (const char* why = sink->refusal(); why != nullptr) {
    std::snprintf(walk.refusal, sizeof walk.refusal, "%s", why);
    refusal = walk.refusal;
  }
  return length;
}

// The refusal of an output, with what the user can do instead.
int output_refused(const Walk& walk, const char* refusal) {
  char text[256];
  std::snprintf(text, sizeof text, "%s; without --flac the record is split to a WAV file", refusal);
  return output_failed(walk, walk.flac ? text : refusal);
}

// --list: what the record at the walk's offset holds. 0 when the walk goes on, else the status.
int list_one(Walk& walk) {
  if (!go_to_record(walk)) return output_failed(walk, system_error_text(ENAMETOOLONG));
  RecordReport report;
  const std::int32_t length =
      convert_record(walk.records, walk.archive.stream.get(), nullptr, &report);
  if (length <= 0) return record_failed(walk, length);
  list_record(walk.listing, walk.index, walk.offset, report,
              names_outputs(walk) ? walk.name : nullptr);
  warn_of(walk.index, report);
  walk.offset = next_record_offset(walk.offset, length);
  return 0;
}

// Converts the record at the walk's offset into its output file. 0 when the walk goes on, else
// the run's status.
int convert_one(Walk& walk) {
  const bool named = go_to_record(walk);
  progress(walk).say("(offset:0x%08llx) %s ... ", printed(walk.offset), walk.name);
  if (!named) return output_failed(walk, system_error_text(ENAMETOOLONG));
  if (walk.options.no_clobber && name_taken(walk.name)) return keep_existing(walk);
  const std::optional<FileIdentity> existing = identify_file(walk.name);
  if (existing && *existing == walk.archive.identity) {
    return output_failed(walk, "is the archive itself; not written over");
  }
  // A template's folders are made when missing, as -C makes its folder.
  if (walk.options.name_template != nullptr && !make_folders_above(walk.name)) {
    return output_failed(walk, system_error_text(errno));
  }
  PendingOutput output;
  output.buffer = walk.records.buffers->stream;
  if (!open_pending_output(output, walk.name)) return output_failed(walk, system_error_text(errno));
  errno = 0;
  RecordReport report;
  const char* refusal = nullptr;
  const std::int32_t length = convert_into(walk, output.stream.get(), true, report, refusal);
  if (length == RECORD_OUTPUT_REFUSED) {
    const int err = errno != 0 ? errno : EIO;
    discard_pending_output(output);
    return refusal != nullptr ? output_refused(walk, refusal)
                              : output_failed(walk, system_error_text(err));
  }
  // A record of length 0 would be converted again under every following number.
  if (length <= 0) {
    discard_pending_output(output);
    return record_failed(walk, length);
  }
  if (!commit_pending_output(output)) return output_failed(walk, system_error_text(errno));
  walk.offset = next_record_offset(walk.offset, length);
  progress(walk).say("ok!\n");
  warn_of(walk.index, report);
  return 0;
}

// -c: the record at the walk's offset to standard output. Write errors there are told at the
// end of the run.
int send_one(Walk& walk) {
  go_to_record(walk);
  std::snprintf(walk.name, sizeof walk.name, "standard output");
  RecordReport report;
  const char* refusal = nullptr;
  const std::int32_t length =
      convert_into(walk, stdout, walk.standard_output.rewindable, report, refusal);
  if (length == RECORD_OUTPUT_REFUSED && refusal != nullptr) return output_refused(walk, refusal);
  if (length <= 0 && length != RECORD_OUTPUT_REFUSED) return record_failed(walk, length);
  walk.offset = next_record_offset(walk.offset, length);
  warn_of(walk.index, report);
  return 0;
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
      if (walk.offset >= walk.archive.length) warn_past_the_end(walk.options.first, walk.index);
      return status;
    }
    walk.offset = next_record_offset(walk.offset, *length);
    progress(walk).say("ok!\n");
  }
  if (walk.options.first > 0 && walk.options.count > 0 && walk.offset >= walk.archive.length) {
    warn_past_the_end(walk.options.first, walk.options.first);
  }
  return 0;
}

// The records from the first one wanted, on their grid, until the count or the archive ends.
int walk_records(Walk& walk) {
  int count = walk.options.count;
  for (walk.index = walk.options.first; count-- > 0 && walk.offset < walk.archive.length;
       ++walk.index) {
    const int status = walk.options.list            ? list_one(walk)
                       : walk.options.to_stdout > 0 ? send_one(walk)
                                                    : convert_one(walk);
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

// What the options ask of the outputs, checked before anything is written: the template, FLAC,
// and for -c one record and a standard output that is no terminal.
bool check_outputs(Walk& walk, Options& options) {
  walk.standard_output = look_at_standard_output();
  if (options.flac && !flac_built()) {
    FlacRefusal why;
    complain("--flac: %s", flac_refusal({}, why));
    return false;
  }
  if (options.name_template != nullptr) {
    const char* problem = nullptr;
    if (!read_name_template(options.name_template, walk.name_template, problem)) {
      complain("--name=%s: %s", options.name_template, problem);
      return false;
    }
    if (options.flac && !has_extension(options.name_template, ".flac")) {
      warn("the names of --name=%s do not end in \".flac\", but the files are FLAC",
           options.name_template);
    }
  }
  if (options.to_stdout == 0) return true;
  if (options.count_given && options.count > 1) {
    complain("-c writes one record to standard output: give #%d:1 for record %d", options.first,
             options.first);
    return false;
  }
  if (walk.standard_output.terminal && options.to_stdout < 2) {
    complain(
        "standard output is a terminal, and samples are no text for it: send them to a file "
        "or a pipe, or give -c twice to write them there all the same");
    return false;
  }
  options.count = std::min(options.count, 1);
  options.count_given = true;
  return true;
}

// The run once the command line is read: its status.
int split(Options& options, CommandLine command) {
  Walk walk(options);
  walk.records.progress.shown = shows_progress(options);
  progress(walk).say("%s", BANNER);
  if (command == CommandLine::USAGE) {
    std::fputs(USAGE, stdout);
    return 1;
  }
  if (const int status = open_the_archive(walk); status != 0) return status;
  walk.records.archive_length = walk.archive.length;
  if (!read_range(options) || !check_prefix(walk) || !check_outputs(walk, options)) return 1;
  if (const int status = enter_output_directory(walk); status != 0) return status;

  // The writers' buffers and encoder, once for the whole run.
  if (!options.list) walk.records.buffers = std::make_unique<RecordBuffers>();
  if (!options.list && options.flac) walk.flac = std::make_unique<FlacEncoder>();
  if (options.list) begin_listing(walk.listing, options.archive, names_outputs(walk));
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
