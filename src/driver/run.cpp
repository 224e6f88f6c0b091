#include "driver/run.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "adpcm/adpcm.hpp"
#include "common/console.hpp"
#include "common/utf8.hpp"
#include "driver/batch.hpp"
#include "driver/executors.hpp"
#include "driver/pack_command.hpp"
#include "driver/version.hpp"
#include "driver/walk.hpp"
#include "driver/warnings.hpp"
#include "platform/file_patterns.hpp"
#include "platform/probe.hpp"
#include "platform/stream.hpp"

namespace druvisk {

namespace {

// Progress lines on standard output, as without options; not with --quiet, nor for --list, nor
// when the samples go there.
bool shows_progress(const Options& options) {
  return !options.quiet && !options.list && options.to_stdout == 0;
}

constexpr const char* USAGE = "usage: druvisk KWQ_File WAV_File [#n:m]\n";

// The first four characters of the prefix start every name. When the cut drops a folder
// separator, the files would land in a folder the user never named: refused. When it drops other
// characters, two prefixes can give the same names: said.
bool check_prefix(const Split& split) {
  const char* prefix = split.options.prefix;
  if (prefix == nullptr || utf8_characters(prefix) <= PREFIX_LENGTH) return true;
  const char* last_separator = nullptr;
  for (const char* c = prefix; *c != '\0'; ++c) {
    if (is_folder_separator(*c)) last_separator = c;
  }
  const char* extension = split.settings.format->extension;
  OutputName first_name;
  format_prefix_name(first_name, prefix, split.settings.first, extension);
  OutputName second_name;
  format_prefix_name(second_name, prefix, split.settings.first + 1, extension);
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

// With -C the outputs go into a folder of the user's choosing, made when missing. A listing enters
// it when it is there; else it only asks whether it could be made.
int enter_output_directory(Split& split) {
  const char* directory = split.options.directory;
  if (directory == nullptr) return 0;
  Status entered;
  if (split.options.list) {
    entered = folder_could_be_entered(directory);
    split.folder_to_make = entered && !name_taken(directory);
    if (entered && !split.folder_to_make) entered = enter_directory(directory);
  } else {
    entered = make_directories(directory);
    if (entered) entered = enter_directory(directory);
  }
  if (entered) return 0;
  report_failure(directory, entered.failure());
  return 1;
}

// Passes over the records before the first one wanted; prints a seek line for each. When one of
// them does not begin with "FORM" or cannot be sought, the cursor tells which.
int skip_to_first(Split& split, Cursor& cursor) {
  std::FILE* archive = split.archive.stream.get();
  const int first = split.settings.first;
  RecordPlan where;
  while (cursor.index() < first) {
    split.progress.say("(offset:0x%08llx) #%04d seek ... ", printed(cursor.offset()),
                       cursor.index());
    if (cursor.pass_over(archive) == RECORD_NOT_FORM) {
      where.index = cursor.index();
      where.offset = cursor.offset();
      const int status = record_failed(split, where, RECORD_NOT_FORM);
      if (cursor.at_end()) warn_past_the_end(first, cursor.index());
      return status;
    }
    split.progress.say("ok!\n");
  }
  // A record whose length is negative moved the cursor below the archive's start: no record
  // begins there, whatever the count.
  if (cursor.below_start()) {
    where.index = cursor.index();
    where.offset = cursor.offset();
    return record_failed(split, where, RECORD_NOT_FORM);
  }
  if (first > 0 && split.settings.count > 0 && cursor.at_end()) {
    warn_past_the_end(first, first);
  }
  return 0;
}

// Whether the outputs are written on several threads: files (not standard output, not a
// listing), where the platform can have several in work at once.
bool on_jobs(const Split& split) {
  return split.settings.jobs > 1 && !split.options.list && !split.settings.to_stdout &&
         most_outputs_in_work() > 1;
}

// The records from the first one wanted, on their grid, until the count or the archive ends.
int walk_from_first(Split& split, Cursor& cursor) {
  // Readers were opened for the writing threads only where the run is written on several.
  const std::unique_ptr<Executor> executor = split.options.list      ? listing_executor(split)
                                             : split.readers.empty() ? inline_executor(split)
                                                                     : threaded_executor(split);
  if (const int status = walk_records(split, cursor, *executor); status != 0) return status;
  if (cursor.count_used_up() && !split.settings.count_given && !cursor.at_end()) {
    warn(
        "stopped after %d records, as many as one run converts unless #n:m says more; the "
        "archive goes on at offset 0x%08llx: give '#%d' to go on from there",
        split.settings.count, printed(cursor.offset()), cursor.index());
  }
  return 0;
}

// A format chosen by an option says so in the names' extension; the default does not, but no
// name says another format's.
void warn_of_template_extension(const char* name_template, const OutputFormat& format) {
  if (format.option != nullptr) {
    if (!has_extension(name_template, format.extension)) {
      warn("the names of --name=%s do not end in \"%s\", but the files are %s", name_template,
           format.extension, format.name);
    }
    return;
  }
  for (const OutputFormat* other : output_formats()) {
    if (other->option != nullptr && has_extension(name_template, other->extension)) {
      warn("the names of --name=%s end in \"%s\", but the files are %s (%s writes %s)",
           name_template, other->extension, format.name, other->option, other->name);
      return;
    }
  }
}

}  // namespace

bool check_outputs(Split& split, Settings& settings) {
  const Options& options = split.options;
  split.standard_output = look_at_standard_output();
  const OutputFormat& format = *settings.format;
  if (FlacRefusal why; const char* unavailable = format.unavailable(why)) {
    complain("%s: %s", format.option, unavailable);
    return false;
  }
  if (options.name_template != nullptr) {
    const char* problem = nullptr;
    if (!read_name_template(options.name_template, split.name_template, problem)) {
      complain("--name=%s: %s", options.name_template, problem);
      return false;
    }
    split.name_template.archive = archive_stem(options.archive);
    warn_of_template_extension(options.name_template, format);
  }
  if (options.to_stdout == 0) return true;
  // As cat's "input file is output file": samples written onto the archive would overtake the
  // reads of the records they come from. A shell's '>' empties its file before the run begins, so
  // the archive may be gone already; then the refusal says so.
  if (split.standard_output.file == split.archive.identity) {
    complain(split.archive.length == 0
                 ? "standard output is the archive %s itself, empty now: a shell's '>' empties "
                   "its file before the run begins; send the samples to another file"
                 : "standard output is the archive %s itself; not written over",
             options.archive);
    return false;
  }
  if (settings.count_given && settings.count > 1) {
    complain("-c writes one record to standard output: give #%d:1 for record %d", settings.first,
             settings.first);
    return false;
  }
  if (split.standard_output.terminal && options.to_stdout < 2) {
    complain(
        "standard output is a terminal, and samples are no text for it: send them to a file "
        "or a pipe, or give -c twice to write them there all the same");
    return false;
  }
  settings.count = std::min(settings.count, 1);
  settings.count_given = true;
  return true;
}

bool open_split_archive(Split& split) {
  if (!open_archive_told(split.options.archive, split.archive)) return false;
  split.records.archive_length = split.archive.length;
  return true;
}

int walk_archive(Split& split) {
  const Options& options = split.options;
  if (on_jobs(split)) open_readers(split, split.settings.jobs);
  if (const int status = enter_output_directory(split); status != 0) return status;

  // The walk's buffers, once for the whole run (a split of several archives hands them on from
  // one to the next), for a listing of files sized by writing, which writes their samples into
  // nothing.
  if (options.list && sized_by_writing(*split.settings.format) && !split.records.buffers) {
    split.records.buffers = std::make_unique<RecordBuffers>();
  }
  const bool names = options.prefix != nullptr || options.name_template != nullptr;
  if (options.list) begin_listing(split.listing, options.archive, names);
  begin_outputs(std::span(&split.archive.identity, 1));
  install_interrupt_handlers();
  Cursor cursor(split.archive.length, split.settings.first, split.settings.count);
  int status = skip_to_first(split, cursor);
  if (status == 0) status = walk_from_first(split, cursor);
  if (options.list) end_listing(split.listing, status == 0);
  return status;
}

namespace {

// -j N, or as many threads as the run has processors, at most 8.
int jobs_asked(const Options& options) {
#if defined(__EMSCRIPTEN__) && !defined(__EMSCRIPTEN_PTHREADS__)
  (void)options;
  return 1;  // WebAssembly without threads: the outputs are the same on one job
#endif
  return options.jobs != 0 ? options.jobs : std::min(usable_processors(), DEFAULT_MOST_JOBS);
}

// The split (and the listing) once the command line is read: its status.
int split_command(const Options& options, CommandLine command) {
  Settings settings;
  settings.jobs = jobs_asked(options);
  settings.to_stdout = options.to_stdout > 0;
  settings.format = options.flac ? &FLAC_OUTPUT : &WAV_OUTPUT;
  Split split(options, settings);
  split.progress.shown = shows_progress(options);
  if (split.progress.shown || options.list) {
    // Every archive of the command line: the first is options.archive.
    for (int k = 0; k < options.archive_count; ++k) {
      if (lines_onto_input(options.archives[k])) return 1;
    }
  }
  // The banner names the files the run writes.
  split.progress.say("druvisk - splits a sound archive of AIFF records into %s files\n",
                     settings.format->name);
  if (command == CommandLine::USAGE) {
    std::fputs(USAGE, stdout);
    return 1;
  }
  if (options.archive_count > 1) return split_archives(split, settings);
  if (!open_split_archive(split)) return 1;
  if (!read_range(options, settings) || !check_prefix(split) || !check_outputs(split, settings)) {
    return 1;
  }
  return walk_archive(split);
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
    print_version();
  } else if (command == CommandLine::REFUSED) {
    status = 1;
  } else if (!check_kernel()) {
    status = 1;
  } else if (options.pack != nullptr) {
    // Each file's name lives here for the whole pack, the patterns a shell left expanded.
    std::vector<std::string> names = expand_file_patterns(
        std::span(options.files, static_cast<std::size_t>(options.file_count)));
    std::vector<char*> files;
    for (std::string& name : names) files.push_back(name.data());
    options.files = files.data();
    options.file_count = static_cast<int>(files.size());
    status = pack_command(options, jobs_asked(options));
  } else {
    status = split_command(options, command);
  }
  return finish_standard_output(status);
}

}  // namespace druvisk
