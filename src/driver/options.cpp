#include "driver/options.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "common/console.hpp"
#include "common/numbers.hpp"

namespace druvisk {

namespace {

// Record numbers and the record count are 16-bit values.
constexpr long RECORD_NUMBER_MIN = -32768;
constexpr long RECORD_NUMBER_MAX = 32767;

// One "%d" of "%d:%d": optional blanks and sign, then decimal digits. Sets value and moves text on
// past the number when there is one.
bool scan_number(const char*& text, long long& value) {
  const WholeNumber n = read_whole_number(text);
  if (n.end == text) return false;
  // A number too long for any integer is out of range all the same.
  value = n.out_of_range ? (n.value < 0 ? RECORD_NUMBER_MIN - 1 : RECORD_NUMBER_MAX + 1) : n.value;
  text = n.end;
  return true;
}

bool in_record_range(long long v) {
  return v >= RECORD_NUMBER_MIN && v <= RECORD_NUMBER_MAX;
}

// The text after "#": the first record number, then after a colon the count. Scanning stops at the
// first field that does not match, leaving what follows as it was, and rest points there. False
// when a number read lies outside the 16-bit range.
bool scan_range(const char* text, Settings& settings, const char*& rest) {
  long long value = 0;
  rest = text;
  if (!scan_number(text, value)) return true;
  if (!in_record_range(value)) return false;
  settings.first = static_cast<int>(value);
  rest = text;
  if (*text != ':') return true;
  ++text;
  if (!scan_number(text, value)) return true;
  if (!in_record_range(value)) return false;
  settings.count = static_cast<int>(value);
  settings.count_given = true;
  rest = text;
  return true;
}

}  // namespace

bool read_range(const Options& options, Settings& settings) {
  for (int i = 0; i < options.ignored_count; ++i) {
    warn("\"%s\" is ignored: nothing is read after #n:m", options.ignored[i]);
  }
  const char* argument = options.range;
  if (argument == nullptr) return true;
  if (argument[0] != '#') {
    warn("\"%s\" is ignored: a record range begins with \"#\" (#n:m)", argument);
    return true;
  }
  const char* rest = nullptr;
  if (!scan_range(argument + 1, settings, rest)) {
    char bounds[64];
    std::snprintf(bounds, sizeof bounds, "record numbers and counts lie between %ld and %ld",
                  RECORD_NUMBER_MIN, RECORD_NUMBER_MAX);
    report(argument, bounds);
    return false;
  }
  if (*rest != '\0') {
    warn("\"%s\": \"%s\" was not read as a number; the range read is #%d:%d", argument, rest,
         settings.first, settings.count);
  }
  return true;
}

namespace {

// What an option does once read, with its value when it takes one. HELP or VERSION end the
// reading at once. An option of a kind not yet here (a count, a number) brings its action.
using OptionAction = CommandLine (*)(Options& options, const char* value);

template <bool Options::*field>
CommandLine set_flag(Options& options, const char*) {
  options.*field = true;
  return CommandLine::RUN;
}

template <const char* Options::*field>
CommandLine set_text(Options& options, const char* value) {
  options.*field = value;
  return CommandLine::RUN;
}

template <int Options::*field>
CommandLine count_up(Options& options, const char*) {
  ++(options.*field);
  return CommandLine::RUN;
}

// -j N: a whole number of threads, 1 to 64.
CommandLine set_jobs(Options& options, const char* value) {
  const WholeNumber n = read_whole_number(value);
  if (n.end == value || *n.end != '\0' || n.out_of_range || n.value < 1 || n.value > MOST_JOBS) {
    complain_of_command_line("'%s' is no number of jobs: give 1 to %d", value, MOST_JOBS);
    return CommandLine::REFUSED;
  }
  options.jobs = static_cast<int>(n.value);
  return CommandLine::RUN;
}

// --quality=N: 0 (fastest) to 3 (the widest search).
CommandLine set_quality(Options& options, const char* value) {
  if (value[0] < '0' || value[0] > '3' || value[1] != '\0') {
    complain_of_command_line("'%s' is no quality: give 0 (fastest) to 3 (best), 1 unless told",
                             value);
    return CommandLine::REFUSED;
  }
  options.quality = value[0] - '0';
  return CommandLine::RUN;
}

// -C DIR: an empty name is no folder, whatever the system would say of it.
CommandLine set_directory(Options& options, const char* value) {
  if (value[0] == '\0') {
    complain_of_command_line("-C '' names no folder: give a folder's name (-C . for this one)");
    return CommandLine::REFUSED;
  }
  options.directory = value;
  return CommandLine::RUN;
}

template <CommandLine command>
CommandLine end_with(Options&, const char*) {
  return command;
}

// The value an option takes: its name in --help, and what a missing one is called.
struct OptionValue {
  const char* name;
  const char* noun;
};

constexpr OptionValue NO_VALUE = {nullptr, nullptr};
constexpr OptionValue FOLDER = {"DIR", "a folder"};
constexpr OptionValue TEMPLATE = {"TEMPLATE", "a template"};
constexpr OptionValue JOBS = {"N", "a number of jobs"};
constexpr OptionValue ARCHIVE = {"NEW", "an archive's name"};
constexpr OptionValue BASE = {"OLD", "an archive's name"};
constexpr OptionValue QUALITY = {"N", "a quality"};

constexpr unsigned ANY_COMMAND = SPLIT_COMMAND | LIST_COMMAND | PACK_COMMAND;
constexpr unsigned SPLITS = SPLIT_COMMAND | LIST_COMMAND;

// One option: all that the reading, the messages and --help know of it. A new option is a row
// here (in the order --help lists them) and its field in Options.
struct OptionRow {
  char letter;  // the short form, or '\0' for a long name alone
  const char* name;
  OptionValue value;
  const char* help;
  OptionAction action;
  unsigned commands;  // the commands it belongs to
};

constexpr OptionRow OPTION_ROWS[] = {
    {'C', "directory", FOLDER, "write the WAV files into DIR, made when missing", set_directory,
     ANY_COMMAND},
    {'l', "list", NO_VALUE, "list the records and what their WAV files would hold; write nothing",
     set_flag<&Options::list>, ANY_COMMAND},
    {'\0', "json", NO_VALUE, "with --list: one JSON document instead of the table",
     set_flag<&Options::json>, SPLITS},
    {'n', "no-clobber", NO_VALUE,
     "keep the WAV files that exist; convert only the records without one",
     set_flag<&Options::no_clobber>, ANY_COMMAND},
    {'q', "quiet", NO_VALUE, "no banner and no progress lines; failures are still reported",
     set_flag<&Options::quiet>, ANY_COMMAND},
    {'c', "stdout", NO_VALUE, "one record (#n:1) to standard output; -cc for a terminal",
     count_up<&Options::to_stdout>, SPLIT_COMMAND},
    {'\0', "name", TEMPLATE, "name outputs by TEMPLATE, %d or %03d the record's number",
     set_text<&Options::name_template>, ANY_COMMAND},
    {'\0', "flac", NO_VALUE, "write FLAC files (.flac) instead of WAV files",
     set_flag<&Options::flac>, SPLITS},
    {'j', "jobs", JOBS, "N threads write (default: the processors here, at most 8)", set_jobs,
     ANY_COMMAND},
    {'\0', "pack", ARCHIVE, "write the archive NEW from WAV and FLAC files, one a record",
     set_text<&Options::pack>, PACK_COMMAND},
    {'\0', "base", BASE, "with --pack: the archive the files came out of", set_text<&Options::base>,
     PACK_COMMAND},
    {'\0', "adpcm", NO_VALUE, "with --pack: new records in ADPCM, from 16-bit mono files",
     set_flag<&Options::adpcm>, PACK_COMMAND},
    {'\0', "quality", QUALITY, "with --pack: the ADPCM encoder's search, 0 to 3 (default 1)",
     set_quality, PACK_COMMAND},
    {'h', "help", NO_VALUE, "show this help and end", end_with<CommandLine::HELP>, ANY_COMMAND},
    {'V', "version", NO_VALUE, "show the version and end", end_with<CommandLine::VERSION>,
     ANY_COMMAND},
};

static_assert(std::size(OPTION_ROWS) <= 32, "Options::given has a bit for each row");

const OptionRow* find_letter(char letter) {
  for (const OptionRow& row : OPTION_ROWS) {
    if (row.letter != '\0' && row.letter == letter) return &row;
  }
  return nullptr;
}

const OptionRow* find_name(const char* name, std::size_t length) {
  for (const OptionRow& row : OPTION_ROWS) {
    if (std::strlen(row.name) == length && std::strncmp(row.name, name, length) == 0) return &row;
  }
  return nullptr;
}

// The option's action, once it is known to be given.
CommandLine take(const OptionRow& row, Options& options, const char* value) {
  options.given |= 1u << (&row - OPTION_ROWS);
  return row.action(options, value);
}

CommandLine missing_value(const OptionRow& row, const char* spelled) {
  complain_of_command_line("option '%s' needs %s", spelled, row.value.noun);
  return CommandLine::REFUSED;
}

// "--name" or "--name=value". The value of an option that takes one may be the next argument,
// argv[next]; then taken is 2.
CommandLine read_long_option(const char* argument, char** argv, int next, int argc, int& taken,
                             Options& options) {
  const char* name = argument + 2;
  const char* equals = std::strchr(name, '=');
  const std::size_t length =
      equals != nullptr ? static_cast<std::size_t>(equals - name) : std::strlen(name);
  const OptionRow* row = find_name(name, length);
  if (row == nullptr) {
    complain_of_command_line("unknown option '%s'", argument);
    return CommandLine::REFUSED;
  }
  const char* value = nullptr;
  if (row->value.name != nullptr) {
    if (equals != nullptr) {
      value = equals + 1;
    } else if (next < argc) {
      value = argv[next];
      taken = 2;
    } else {
      return missing_value(*row, argument);
    }
  } else if (equals != nullptr) {
    complain_of_command_line("option '--%s' takes no value", row->name);
    return CommandLine::REFUSED;
  }
  return take(*row, options, value);
}

// Short options, several in one argument if need be: -nq, -Cout. A value is the rest of the
// argument, or the next one, argv[next]; then taken is 2.
CommandLine read_short_options(const char* argument, char** argv, int next, int argc, int& taken,
                               Options& options) {
  for (const char* c = argument + 1; *c != '\0'; ++c) {
    const OptionRow* row = find_letter(*c);
    if (row == nullptr) {
      const char letter[] = {'-', *c, '\0'};
      complain_of_command_line("unknown option '%s'", letter);
      return CommandLine::REFUSED;
    }
    if (row->value.name == nullptr) {
      const CommandLine result = take(*row, options, nullptr);
      if (result != CommandLine::RUN) return result;
      continue;
    }
    if (c[1] != '\0') return take(*row, options, c + 1);
    if (next >= argc) {
      const char spelled[] = {'-', *c, '\0'};
      return missing_value(*row, spelled);
    }
    taken = 2;
    return take(*row, options, argv[next]);
  }
  return CommandLine::RUN;
}

// Reads every option, wherever it stands, as GNU getopt does: the options met after arguments
// are moved before them, so that the arguments end up together and in their order from
// argv[first_argument] on. "--" ends the options, and so does the first argument when
// POSIXLY_CORRECT is set.
CommandLine read_options(int argc, char** argv, Options& options, int& first_argument) {
  const bool options_first = std::getenv("POSIXLY_CORRECT") != nullptr;
  first_argument = 1;
  for (int i = 1; i < argc;) {
    const char* a = argv[i];
    const bool ends_options = std::strcmp(a, "--") == 0;
    if (!ends_options && (a[0] != '-' || a[1] == '\0')) {  // an argument; "-" is a name
      if (options_first) break;
      ++i;
      continue;
    }
    int taken = 1;
    if (!ends_options) {
      const CommandLine result = a[1] == '-'
                                     ? read_long_option(a, argv, i + 1, argc, taken, options)
                                     : read_short_options(a, argv, i + 1, argc, taken, options);
      if (result != CommandLine::RUN) return result;
    }
    std::rotate(argv + first_argument, argv + i, argv + i + taken);
    first_argument += taken;
    i += taken;
    if (ends_options) break;
  }
  return CommandLine::RUN;
}

// An option given that belongs to another command than the one the line asks for: refused, with
// the command it belongs to. False when one is.
bool options_fit_the_command(const Options& options) {
  const unsigned command = options.pack != nullptr ? PACK_COMMAND
                           : options.list          ? LIST_COMMAND
                                                   : SPLIT_COMMAND;
  for (const OptionRow& row : OPTION_ROWS) {
    const bool given = (options.given & 1u << (&row - OPTION_ROWS)) != 0;
    if (!given || (row.commands & command) != 0) continue;
    if (row.commands == PACK_COMMAND) {
      complain_of_command_line("option '--%s' goes with --pack", row.name);
    } else {
      complain_of_command_line("option '--%s' goes with the split, not with --pack", row.name);
    }
    return false;
  }
  return true;
}

// --pack=NEW --base=OLD --name=TEMPLATE [-C DIR] ['#n:m']: the files' names are the split's,
// so no file is given.
CommandLine read_mirror_arguments(int positional, char** arguments, Options& options) {
  if (options.base == nullptr) {
    complain_of_command_line(
        "--name goes with --base in a pack: the names are those the split of OLD gives");
    return CommandLine::REFUSED;
  }
  int next = 0;
  if (positional > 0 && arguments[0][0] == '#') options.range = arguments[next++];
  if (next < positional) {
    complain_of_command_line("--name gives the files' names: no FILE is given ('%s')",
                             arguments[next]);
    return CommandLine::REFUSED;
  }
  return CommandLine::RUN;
}

// --pack=NEW [--base=OLD] ['#n'] FILE...: the range only with a base, then one file at least.
CommandLine read_pack_arguments(int positional, char** arguments, Options& options) {
  if (options.name_template != nullptr)
    return read_mirror_arguments(positional, arguments, options);
  if (options.directory != nullptr) {
    complain_of_command_line(
        "-C goes with --name in a pack: the folder the names are looked for in");
    return CommandLine::REFUSED;
  }
  int next = 0;
  if (positional > 0 && arguments[0][0] == '#') {
    if (options.base == nullptr) {
      complain_of_command_line(
          "'%s' goes with --base: with --pack, '#n' is the base's record the first file replaces",
          arguments[0]);
      return CommandLine::REFUSED;
    }
    options.range = arguments[next++];
  }
  if (next >= positional) {
    complain_of_command_line("--pack=%s needs the files to pack: give one FILE or more",
                             options.pack);
    return CommandLine::REFUSED;
  }
  options.files = arguments + next;
  options.file_count = positional - next;
  return CommandLine::RUN;
}

}  // namespace

CommandLine read_command_line(int argc, char** argv, Options& options) {
  int first_argument = 1;
  if (const CommandLine result = read_options(argc, argv, options, first_argument);
      result != CommandLine::RUN)
    return result;
  if (!options_fit_the_command(options)) return CommandLine::REFUSED;
  if (options.pack != nullptr) {
    return read_pack_arguments(argc - first_argument, argv + first_argument, options);
  }
  if (options.json && !options.list) {
    complain_of_command_line("--json goes with --list");
    return CommandLine::REFUSED;
  }

  if (options.to_stdout > 0 && (options.list || options.directory != nullptr ||
                                options.no_clobber || options.name_template != nullptr)) {
    complain_of_command_line(
        "-c writes to standard output: it goes with none of --list, -C, -n "
        "and --name");
    return CommandLine::REFUSED;
  }

  const int positional = argc - first_argument;
  char** arguments = argv + first_argument;
  // The outputs' names come from a prefix unless they come from a template or go to standard
  // output; with --list the prefix may be left out.
  const bool named_otherwise = options.name_template != nullptr || options.to_stdout > 0;
  if (positional < (options.list || named_otherwise ? 1 : 2)) return CommandLine::USAGE;
  options.archive = arguments[0];
  options.archives = arguments;
  // Without a prefix, a second argument that begins with "#" is the range. A template names the
  // files of any archive: every argument before the range is one.
  int next = 1;
  if (options.name_template != nullptr) {
    while (next < positional && arguments[next][0] != '#') ++next;
  } else if (positional > 1 && !((options.list || named_otherwise) && arguments[1][0] == '#')) {
    if (named_otherwise) {
      complain_of_command_line("-c writes to standard output: no PREFIX is given ('%s')",
                               arguments[1]);
      return CommandLine::REFUSED;
    }
    options.prefix = arguments[next++];
  }
  options.archive_count = options.prefix != nullptr ? 1 : next;
  if (next < positional) options.range = arguments[next++];
  options.ignored = arguments + next;
  options.ignored_count = positional - next;
  return CommandLine::RUN;
}

namespace {

using HelpColumn = char[40];

// The left column of an option's line in --help: "-C, --directory=DIR" or "    --json".
void format_help_column(HelpColumn& column, const OptionRow& row) {
  const char short_form[] = {'-', row.letter, ',', ' ', '\0'};
  std::snprintf(column, sizeof column, "%s--%s%s%s", row.letter != '\0' ? short_form : "    ",
                row.name, row.value.name != nullptr ? "=" : "",
                row.value.name != nullptr ? row.value.name : "");
}

void print_help_line(int width, const char* left, const char* text) {
  std::printf("  %-*s%s\n", width, left, text);
}

}  // namespace

void print_help() {
  // The texts start two columns after the longest option.
  int width = 0;
  HelpColumn column;
  for (const OptionRow& row : OPTION_ROWS) {
    format_help_column(column, row);
    width = std::max(width, static_cast<int>(std::strlen(column)) + 2);
  }
  std::fputs(
      "usage: druvisk [OPTION]... ARCHIVE PREFIX [#n:m]\n"
      "       druvisk --list [--json] [OPTION]... ARCHIVE [PREFIX] [#n:m]\n"
      "       druvisk --name=TEMPLATE [OPTION]... ARCHIVE... [#n:m]\n"
      "       druvisk -c [OPTION]... ARCHIVE [#n:m]\n"
      "       druvisk --pack=NEW --base=OLD --name=TEMPLATE [-C DIR] [OPTION]... ['#n:m']\n"
      "       druvisk --pack=NEW [--base=OLD] [OPTION]... ['#n'] FILE...\n"
      "Splits a sound archive of AIFF records into WAV files, one a record, each named by the\n"
      "first four characters of PREFIX and the record's number: trac0000.wav, trac0001.wav, ...\n"
      "With --pack, writes the archive NEW from WAV and FLAC files, one a record; with --base and\n"
      "--name, the file the split names for a record takes its place where it is there; with\n"
      "--base and FILE..., file k takes the place of record n + k of OLD. Every record whose file\n"
      "is unchanged or missing is copied as it stands.\n"
      "With --name, each ARCHIVE is split in turn as a run of its own would split it, and %a in\n"
      "TEMPLATE is its file name without its folders and extension: --name='%a/%04d.wav' a.kwq\n"
      "b.kwq writes a/0000.wav, a/0001.wav, ..., b/0000.wav, ...\n"
      "\n",
      stdout);
  print_help_line(width, "#n:m", "convert at most m records, starting with record n (from 0)");
  for (const OptionRow& row : OPTION_ROWS) {
    format_help_column(column, row);
    print_help_line(width, column, row.help);
  }
  print_help_line(width, "--", "end of the options");
  std::fputs(
      "\n"
      "Exit status: 0 when the archive has been walked, 1 at the first failure, 128 + the\n"
      "signal's number when a signal ends the run.\n",
      stdout);
}

}  // namespace druvisk
