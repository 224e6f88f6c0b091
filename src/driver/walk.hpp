// The walk over the archive's records: what the options ask for, where the walk stands, and the
// steps of one record (its name, its conversion, the texts of its failures), which the walk on one
// thread and the walk on several share.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "driver/listing.hpp"
#include "driver/names.hpp"
#include "driver/options.hpp"
#include "flac/flac_output.hpp"
#include "platform/platform.hpp"
#include "record/record.hpp"

#ifndef DRUVISK_VERSION
#define DRUVISK_VERSION "unknown"
#endif

namespace druvisk {

// The run: what the options ask for, the archive, where the walk stands, what the records keep
// from one to the next, and what the outputs need.
struct Walk {
  explicit Walk(const Options& given)
      : options(given),
        listing{given.json, given.flac},
        extension(given.flac ? ".flac" : ".wav"),
        output_kind(given.flac ? "FLAC" : "WAV") {}

  const Options& options;
  Archive archive;
  Listing listing;
  RecordContext records;
  int index = 0;  // the number of the record about to be converted
  std::int64_t offset = 0;
  OutputName name = "";
  const char* extension;
  const char* output_kind;  // what the texts call the outputs: "WAV" or "FLAC"
  NameTemplate name_template;
  StandardOutput standard_output{};
  std::unique_ptr<FlacEncoder> flac;  // with --flac, one encoder for the run
  FlacRefusal refusal = "";           // why the last output refused its record
  std::vector<FilePtr> readers;       // the archive again for each writing thread, with -j
};

// An offset as the progress lines print it.
unsigned long long printed(std::int64_t offset);

const Progress& progress(const Walk& walk);

// A record that cannot be read: on its progress line, or with its number and offset on standard
// error when there is no progress line. Returns the run's status, 1.
int record_failed(const Walk& walk, std::int32_t code);

// An output that cannot be made, or may not be: "NAME: reason" on standard error, with the
// record's number and offset when there is no progress line. With -C the name is told as the user
// sees it, inside that folder. Returns 1.
int output_failed(const Walk& walk, const char* reason);

// The refusal of an output, with what the user can do instead. Returns 1.
int output_refused(const Walk& walk, const char* refusal);

// What the checks before a record's output is made found, in their order: whether its name fits,
// whether -n keeps the file of that name, whether that file is the archive itself.
enum class BeforeOutput { WRITE, NAME_TOO_LONG, KEEP, IS_THE_ARCHIVE };
BeforeOutput check_before_output(const Walk& walk, bool named);

inline constexpr const char* IS_THE_ARCHIVE_TEXT = "is the archive itself; not written over";

// --no-clobber: the record at the walk's offset, whose output exists, is passed over by its length
// alone ("exists, kept" on its line). Nothing when the walk goes on, else the code its failure is
// told with.
std::optional<std::int32_t> pass_over_existing(Walk& walk);

// Positions the archive at the walk's record and names its output. False when the template's
// name for it is longer than a name can be.
bool go_to_record(Walk& walk);

// Whether the walk's outputs have names: from a prefix or a template.
bool names_outputs(const Walk& walk);

// What the tags of a FLAC output say of where its samples came from.
FlacSource flac_source(const Walk& walk);

// Converts the record at the walk's offset into its output file on this thread. 0 when the walk
// goes on, else the run's status.
int convert_one(Walk& walk);

// The records from the walk's index and offset on, one after another on this thread, until count
// (the records left, decremented at every test as the walk's loop does) or the archive ends.
int walk_on_one_thread(Walk& walk, int& count);

}  // namespace druvisk
