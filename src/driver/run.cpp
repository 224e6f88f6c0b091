#include "driver/run.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "adpcm/adpcm.hpp"
#include "common/console.hpp"
#include "common/utf8.hpp"
#include "driver/jobs.hpp"
#include "driver/walk.hpp"
#include "driver/warnings.hpp"
#include "flac/flac_output.hpp"
#include "platform/stream.hpp"

namespace druvisk {

namespace {

constexpr const char* USAGE = "usage: druvisk KWQ_File WAV_File [#n:m]\n";

// Progress lines on standard output, as without options; not with --quiet, nor for --list, nor
// when the samples go there.
bool shows_progress(const Options& options) {
  return !options.quiet && !options.list && options.to_stdout == 0;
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
  // A record whose length is negative moved the offset below the archive's start: no record
  // begins there, whatever the count.
  if (walk.offset < 0) return record_failed(walk, RECORD_NOT_FORM);
  if (walk.options.first > 0 && walk.options.count > 0 && walk.offset >= walk.archive.length) {
    warn_past_the_end(walk.options.first, walk.options.first);
  }
  return 0;
}

// Whether the walk's outputs are written on several threads: files (not standard output, not a
// listing), where the platform can have several in work at once.
bool on_jobs(const Walk& walk) {
  return walk.options.jobs > 1 && !walk.options.list && walk.options.to_stdout == 0 &&
         most_outputs_in_work() > 1;
}

// The records from the first one wanted, on their grid, until the count or the archive ends.
int walk_records(Walk& walk) {
  int count = walk.options.count;
  walk.index = walk.options.first;
  const int status = on_jobs(walk) && !walk.readers.empty()
                         ? convert_on_jobs(walk, count, walk.options.jobs)
                         : walk_on_one_thread(walk, count);
  if (status != 0) return status;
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
    const bool says_flac = has_extension(options.name_template, ".flac");
    if (options.flac && !says_flac) {
      warn("the names of --name=%s do not end in \".flac\", but the files are FLAC",
           options.name_template);
    } else if (!options.flac && says_flac) {
      warn("the names of --name=%s end in \".flac\", but the files are WAV (--flac writes FLAC)",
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
  if (options.jobs == 0) options.jobs = std::min(usable_processors(), DEFAULT_MOST_JOBS);
  Walk walk(options);
  walk.records.progress.shown = shows_progress(options);
  // The banner names the files the run writes.
  progress(walk).say("druvisk - splits a sound archive of AIFF records into %s files\n",
                     walk.output_kind);
  if (command == CommandLine::USAGE) {
    std::fputs(USAGE, stdout);
    return 1;
  }
  if (const int status = open_the_archive(walk); status != 0) return status;
  walk.records.archive_length = walk.archive.length;
  if (!read_range(options) || !check_prefix(walk) || !check_outputs(walk, options)) return 1;
  if (on_jobs(walk)) open_readers(walk, walk.options.jobs);
  if (const int status = enter_output_directory(walk); status != 0) return status;

  // The writers' buffers and encoder, once for the whole run; a listing of FLAC files encodes too,
  // into nothing, for their sizes.
  if ((!options.list || options.flac) && walk.readers.empty())
    walk.records.buffers = std::make_unique<RecordBuffers>();
  if (options.flac) walk.flac = std::make_unique<FlacEncoder>();
  if (options.list) begin_listing(walk.listing, options.archive, names_outputs(walk));
  install_interrupt_handlers();
  int status = skip_to_first(walk);
  if (status == 0) status = walk_records(walk);
  if (options.list) end_listing(walk.listing, status == 0);
  return status;
}

// DRUVISK_KERNEL names the vector kernel to decode with, for timing one machine as another.
bool check_kernel() {
  const char* kernel = std::getenv("DRUVISK_KERNEL");
  const AdpcmKernelChoice choice = choose_adpcm_kernel(kernel);
  if (!choice.valid)
    complain("DRUVISK_KERNEL=%s: %s: %s", kernel, choice.refusal, choice.runs_here);
  return choice.valid;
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
  } else if (!check_kernel()) {
    status = 1;
  } else {
    status = split(options, command);
  }
  return finish_standard_output(status);
}

}  // namespace druvisk
