// The split: the run's state, and the one pipeline every record goes through. Each record is
// planned on the walk's thread in the archive's order (its name, the checks before its output,
// what it holds), handed to an executor that makes its output and writes its samples (inline, or
// on writing threads), and finished in its turn on the walk's thread (its texts, its name, "ok!"
// and the warnings). What the user sees and what is on disk at the end are those of one thread,
// whichever executor carries the records out.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "common/console.hpp"
#include "common/result.hpp"
#include "driver/listing.hpp"
#include "driver/names.hpp"
#include "driver/options.hpp"
#include "output/output_format.hpp"
#include "platform/platform.hpp"
#include "record/cursor.hpp"
#include "record/record.hpp"

#ifndef DRUVISK_VERSION
#define DRUVISK_VERSION "unknown"
#endif

namespace druvisk {

// The run of a split or a listing: what the user asked and what follows from it, the archive,
// what the records keep from one to the next, and what the outputs need.
struct Split {
  Split(const Options& given, const Settings& derived)
      : options(given),
        settings(derived),
        listing{given.json, derived.format, 0},
        writer(derived.format->writer()) {}

  const Options& options;
  const Settings& settings;
  Archive archive;
  Progress progress;
  Listing listing;
  RecordContext records;
  NameTemplate name_template;
  StandardOutput standard_output{};
  std::unique_ptr<FormatWriter> writer;  // the walk's thread's writer of the outputs
  std::vector<FilePtr> readers;          // the archive again for each writing thread, with -j
  // A listing's -C folder that is missing, so not entered: the split would make it, so it counts
  // as made and empty.
  bool folder_to_make = false;
};

// Where the walk stands: the next record's number and offset, and how many the count leaves.
using Cursor = ArchiveCursor;

enum class JobKind {
  WRITE,     // its samples are written (a record whose length is not above 0 fails after)
  NO_SOUND,  // the record fails before its sound chunk: its output is made, then removed
  KEPT,      // -n: the output exists, and the record is passed over
  FAILED,    // it fails before its output is made
};

// A record as planned: set on the walk's thread, before it is handed over.
struct RecordPlan {
  JobKind kind = JobKind::WRITE;
  int index = 0;
  std::int64_t offset = 0;
  OutputName name = "";
  Failure failure;  // FAILED and NO_SOUND
  std::int32_t length = 0;
  std::int64_t sound_at = 0;  // where its sound data starts in the archive
  OutputSource source{};
  bool make_folders = false;  // its name's folders are missing: made in its turn
  bool keeps = false;         // -n: a file of its name exists and stays, whatever the record is
};

// What writing a record's samples gave: set by its executor, read in its turn.
struct Carried {
  char refusal[256] = "";  // the output refused its samples, in words
  int write_errno = 0;     // a write of its samples failed
  int close_errno = 0;     // the close that makes it ready for its name failed
  std::int64_t written = 0;
  bool short_read = false;  // the archive gave fewer bytes than planned
};

// One record from its plan to its end: the plan, and what carrying it out gave. What an executor
// keeps of the record while it carries it out is its own.
struct RecordJob {
  RecordPlan plan;
  RecordReport report;
  PendingOutput output;
  bool output_open = false;
  int open_errno = 0;  // its output could not be made: why
  Carried carried;
  bool start_shown = false;  // its line and its rates are on the screen

  void discard() {
    if (output_open) discard_pending_output(output);
    output_open = false;
  }

  // As before it was carried out: no output, no results.
  void forget_results() {
    discard();
    open_errno = 0;
    carried = {};
  }
};

// While an executor waits for a record, the walk may read more records ahead.
class PlanAhead {
 public:
  virtual bool plan_next() = 0;

 protected:
  ~PlanAhead() = default;
};

// What carries planned records out: makes their outputs and writes their samples, into
// temporaries that the walk names in order.
class Executor {
 public:
  virtual ~Executor() = default;
  // How many records may be planned and handed over ahead of the one whose turn it is, itself
  // counted.
  virtual std::size_t room() const = 0;
  // A record just planned.
  virtual void start(RecordJob& job) = 0;
  // In its turn: its output made, or why not in job.open_errno.
  virtual void make_output(RecordJob& job, PlanAhead& ahead) = 0;
  // In its turn, its output made: its samples written and its output closed, ready for its name.
  virtual void complete(RecordJob& job, PlanAhead& ahead) = 0;
  // The run ends in this turn: the writing stops, and every later record's temporary goes.
  virtual void end_early() = 0;
  // In its turn, its samples written whole and its report told what they came to: its output
  // given its name.
  virtual Status name_output(RecordJob& job);
  // In its turn: -n keeps the file of the record's name, which is sound.
  virtual void keep_output(RecordJob& job);
};

// Opens an archive (the split's, or a pack's base); false when it cannot be, told on standard
// error (by tell: "PATH: TEXT") as the system reports a failed open, or as a folder or device
// that is no archive.
bool open_archive_told(const char* path, Archive& archive,
                       void (*tell)(const char* path, const char* text) = report);

// The lines a run prints go to standard output: when the shell has pointed it at a file the run
// reads (`druvisk a.kwq x >> a.kwq`), they would be written onto that file. Told, and true.
bool lines_onto_input(const char* name);

// An offset as the progress lines print it.
unsigned long long printed(std::int64_t offset);

// A record that cannot be read: "unknown format!(CODE)" on its progress line, or with its number
// and offset on standard error when there is no progress line. The run's status, 1.
int record_failed(const Split& split, const RecordPlan& plan, std::int32_t code);

// Names the output of the cursor's record. False when the template's name for it is longer than a
// name can be.
bool name_record(const Split& split, const Cursor& cursor, OutputName& name);

// What the tags of an output say of where its samples came from.
OutputSource output_source(const Split& split, const Cursor& cursor);

// Plans the record at the cursor, in the one order of checks for every record, the split's and
// the listing's: its name fits the system, the record is scanned (its chunks, not its samples),
// -n keeps an existing file of its name, that file is not the archive itself, the template's
// folders are missing. The cursor moves on past it when it does not end the walk.
void plan_record(Split& split, Cursor& cursor, RecordJob& job);

// The records from the cursor on, planned in order and carried out by the executor, until the
// count or the archive ends or a record fails: the run's status. The listing is this walk with
// an executor that writes nothing.
int walk_records(Split& split, Cursor& cursor, Executor& executor);

}  // namespace druvisk
