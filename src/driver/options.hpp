// The command line: ARCHIVE PREFIX [#n:m], or --name=TEMPLATE ARCHIVE... [#n:m], with options
// anywhere among them (GNU style: "--" ends them, and with POSIXLY_CORRECT set so does the first
// argument).
#pragma once

#include "output/output_format.hpp"

namespace druvisk {

inline constexpr int DEFAULT_RECORD_COUNT = 10000;

// The most threads a run takes, and the most it takes unless told.
inline constexpr int MOST_JOBS = 64;
inline constexpr int DEFAULT_MOST_JOBS = 8;

struct Options {
  const char* archive = nullptr;  // the archive being split: with --name, each in turn
  char** archives = nullptr;      // with --name, every ARCHIVE before the range
  int archive_count = 0;
  const char* prefix = nullptr;  // may be missing with --list
  const char* directory = nullptr;
  bool list = false;
  bool json = false;
  bool no_clobber = false;
  bool quiet = false;
  int to_stdout = 0;  // -c: one record to standard output; given twice, even to a terminal
  const char* name_template = nullptr;  // --name=TEMPLATE instead of a prefix
  bool flac = false;
  int jobs = 0;                // -j N: threads that write; 0 until the default is worked out
  const char* pack = nullptr;  // --pack=NEW: the archive to write from the files
  const char* base = nullptr;  // --base=OLD: the archive the files came out of
  bool adpcm = false;          // --adpcm: new records' sound as ADPCM
  int quality = -1;            // --quality=N: how hard the ADPCM encoder searches
  char** files = nullptr;      // --pack: the files, one a record
  int file_count = 0;
  unsigned given = 0;           // the options given, a bit for each row of the table
  const char* range = nullptr;  // the argument after the prefix: #n:m
  char** ignored = nullptr;     // the arguments after it
  int ignored_count = 0;
};

// The commands the tool has: each option belongs to some of them.
enum CommandBit : unsigned {
  SPLIT_COMMAND = 1,  // ARCHIVE PREFIX: WAV or FLAC files from the records
  LIST_COMMAND = 2,   // --list: what a split or a pack would write
  PACK_COMMAND = 4,   // --pack=NEW: an archive from WAV or FLAC files
};

// What follows from the options, worked out once they are read and then fixed for the run.
struct Settings {
  int jobs = 1;  // the threads that write: -j, or the processors here, at most 8
  int first = 0;
  int count = DEFAULT_RECORD_COUNT;
  bool count_given = false;
  bool to_stdout = false;
  const OutputFormat* format = &WAV_OUTPUT;  // of the outputs, for the whole run
};

enum class CommandLine {
  RUN,
  HELP,     // -h, --help
  VERSION,  // -V, --version
  USAGE,    // fewer than the positional arguments needed
  REFUSED,  // told on standard error already
};

// Reads the options and sorts out the arguments. argv is reordered as GNU getopt does: the options
// first, then the arguments in their order.
CommandLine read_command_line(int argc, char** argv, Options& options);

// Scans the #n:m argument into first and count, and warns of the text and the arguments that are
// ignored. False, told on standard error, when a number lies outside the 16-bit range.
bool read_range(const Options& options, Settings& settings);

// "usage: ..." with every option, as --help prints it.
void print_help();

}  // namespace druvisk
