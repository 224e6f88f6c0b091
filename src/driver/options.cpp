#include "driver/options.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/console.hpp"

namespace druvisk {

namespace {

// Record numbers and the record count are 16-bit values.
constexpr long RECORD_NUMBER_MIN = -32768;
constexpr long RECORD_NUMBER_MAX = 32767;

// One "%d" of "%d:%d": optional blanks and sign, then decimal digits. Sets value and moves text on
// past the number when there is one.
bool scan_number(const char*& text, long long& value) {
  char* end = nullptr;
  errno = 0;
  const long long v = std::strtoll(text, &end, 10);
  if (end == text) return false;
  // A number too long for any integer is out of range all the same.
  value = errno == ERANGE ? (v < 0 ? RECORD_NUMBER_MIN - 1 : RECORD_NUMBER_MAX + 1) : v;
  text = end;
  return true;
}

bool in_record_range(long long v) {
  return v >= RECORD_NUMBER_MIN && v <= RECORD_NUMBER_MAX;
}

// The text after "#": the first record number, then after a colon the count. Scanning stops at the
// first field that does not match, leaving what follows as it was, and rest points there. False
// when a number read lies outside the 16-bit range.
bool scan_range(const char* text, Options& options, const char*& rest) {
  long long value = 0;
  rest = text;
  if (!scan_number(text, value)) return true;
  if (!in_record_range(value)) return false;
  options.first = static_cast<int>(value);
  rest = text;
  if (*text != ':') return true;
  ++text;
  if (!scan_number(text, value)) return true;
  if (!in_record_range(value)) return false;
  options.count = static_cast<int>(value);
  options.count_given = true;
  rest = text;
  return true;
}

}  // namespace

bool read_range(Options& options) {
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
  if (!scan_range(argument + 1, options, rest)) {
    std::fflush(stdout);
    std::fprintf(stderr, "%s: record numbers and counts lie between %ld and %ld\n", argument,
                 RECORD_NUMBER_MIN, RECORD_NUMBER_MAX);
    return false;
  }
  if (*rest != '\0') {
    warn("\"%s\": \"%s\" was not read as a number; the range read is #%d:%d", argument, rest,
         options.first, options.count);
  }
  return true;
}

namespace {

CommandLine refuse(const char* format, const char* what) {
  std::fflush(stdout);
  std::fputs("druvisk: ", stderr);
  std::fprintf(stderr, format, what);
  std::fputs("\nTry 'druvisk --help' for more information.\n", stderr);
  return CommandLine::REFUSED;
}

// The long options, each with the short letter it stands for.
struct LongOption {
  const char* name;
  char letter;
};

constexpr LongOption LONG_OPTIONS[] = {
    {"directory", 'C'}, {"list", 'l'}, {"json", 'j'},    {"no-clobber", 'n'},
    {"quiet", 'q'},     {"help", 'h'}, {"version", 'V'},
};

bool takes_value(char letter) {
  return letter == 'C';
}

// Sets the option a letter stands for. HELP or VERSION end the reading at once.
CommandLine set_option(char letter, const char* value, Options& options) {
  switch (letter) {
    case 'C':
      options.directory = value;
      break;
    case 'l':
      options.list = true;
      break;
    case 'j':
      options.json = true;
      break;
    case 'n':
      options.no_clobber = true;
      break;
    case 'q':
      options.quiet = true;
      break;
    case 'h':
      return CommandLine::HELP;
    case 'V':
      return CommandLine::VERSION;
    default:
      break;
  }
  return CommandLine::RUN;
}

}  // namespace

CommandLine read_command_line(int argc, char** argv, Options& options) {
  int i = 1;
  for (; i < argc; ++i) {
    const char* a = argv[i];
    if (std::strcmp(a, "--") == 0) {
      ++i;
      break;
    }
    if (a[0] != '-' || a[1] == '\0') break;  // the first positional argument; "-" is a name
    CommandLine result = CommandLine::RUN;
    if (a[1] == '-') {
      const char* name = a + 2;
      const char* equals = std::strchr(name, '=');
      const std::size_t length =
          equals != nullptr ? static_cast<std::size_t>(equals - name) : std::strlen(name);
      const LongOption* option = nullptr;
      for (const LongOption& o : LONG_OPTIONS) {
        if (std::strlen(o.name) == length && std::strncmp(o.name, name, length) == 0) option = &o;
      }
      if (option == nullptr) return refuse("unknown option '%s'", a);
      const char* value = nullptr;
      if (takes_value(option->letter)) {
        if (equals != nullptr) {
          value = equals + 1;
        } else if (i + 1 < argc) {
          value = argv[++i];
        } else {
          return refuse("option '%s' needs a folder", a);
        }
      } else if (equals != nullptr) {
        return refuse("option '--%s' takes no value", option->name);
      }
      result = set_option(option->letter, value, options);
    } else {
      // Short options, several in one argument if need be: -nq, -Cout.
      for (const char* c = a + 1; *c != '\0' && result == CommandLine::RUN; ++c) {
        if (std::strchr("ClnqhV", *c) == nullptr) {
          const char letter[] = {'-', *c, '\0'};
          return refuse("unknown option '%s'", letter);
        }
        const char* value = nullptr;
        if (takes_value(*c)) {  // the rest of the argument, or the next one
          if (c[1] != '\0') {
            value = c + 1;
          } else if (i + 1 < argc) {
            value = argv[++i];
          } else {
            return refuse("option '%s' needs a folder", "-C");
          }
        }
        result = set_option(*c, value, options);
        if (value != nullptr) break;
      }
    }
    if (result != CommandLine::RUN) return result;
  }
  if (options.json && !options.list) return refuse("%s goes with --list", "--json");

  const int positional = argc - i;
  char** arguments = argv + i;
  if (positional < (options.list ? 1 : 2)) return CommandLine::USAGE;
  options.archive = arguments[0];
  // With --list the prefix may be left out: a second argument that begins with "#" is the range.
  int next = 1;
  if (positional > 1 && !(options.list && arguments[1][0] == '#'))
    options.prefix = arguments[next++];
  if (next < positional) options.range = arguments[next++];
  options.ignored = arguments + next;
  options.ignored_count = positional - next;
  return CommandLine::RUN;
}

void print_help() {
  std::fputs(
      "usage: druvisk [OPTION]... KWQ_File WAV_File [#n:m]\n"
      "       druvisk --list [--json] [OPTION]... KWQ_File [WAV_File] [#n:m]\n"
      "Splits a sound archive of AIFF records into WAV files, one a record, each named by the\n"
      "first four characters of WAV_File and the record's number: trac0000.wav, trac0001.wav, ...\n"
      "\n"
      "  #n:m                 convert at most m records, starting with record n (from 0)\n"
      "  -C, --directory=DIR  write the WAV files into DIR, made when missing\n"
      "  -l, --list           list the records and what their WAV files would hold; write nothing\n"
      "      --json           with --list: one JSON document instead of the table\n"
      "  -n, --no-clobber     keep the WAV files that exist; convert only the records without one\n"
      "  -q, --quiet          no banner and no progress lines; failures are still reported\n"
      "  -h, --help           show this help and end\n"
      "  -V, --version        show the version and end\n"
      "  --                   end of the options\n"
      "\n"
      "Exit status: 0 when the archive has been walked, 1 at the first failure, 128 + the\n"
      "signal's number when a signal ends the run.\n",
      stdout);
}

}  // namespace druvisk
