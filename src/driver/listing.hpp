// --list: what each record holds and what its WAV file would be, as a table or as JSON. The
// listing is the split's walk, its very plan and checks, carried out by an executor that writes
// nothing: it asks the system whether each output could be made, and lists the record where the
// split would give the output its name.
#pragma once

#include <cstdint>
#include <memory>

#include "output/output_format.hpp"
#include "record/record.hpp"

namespace druvisk {

struct Split;
class Executor;

struct Listing {
  bool json = false;
  const OutputFormat* format = &WAV_OUTPUT;  // of the outputs: the size of its files is listed
  int rows = 0;
  bool in_batch = false;  // one of several archives' documents: the batch's document ends the line
};

// Whether the size of a format's file is known only once its samples are written (into nothing):
// a listing then writes them, and lists that size beside the WAV file's.
bool sized_by_writing(const OutputFormat& format);

// The table's header line, or the start of the JSON document; names tells whether the records
// will have output names (a prefix was given).
void begin_listing(Listing& listing, const char* archive_path, bool names);

// One record: its number, offset and what convert_record found; name is null without a prefix.
// written_bytes is the size of its file where it is sized by writing.
void list_record(Listing& listing, int number, std::int64_t offset, const RecordReport& report,
                 const char* name, std::uint64_t written_bytes);

// The end of the JSON document, which says whether the walk went through.
void end_listing(const Listing& listing, bool complete);

// The listing's executor. Where the format's files are sized by writing, each record is written
// into nothing, for the size of its file and for what the format refuses.
std::unique_ptr<Executor> listing_executor(Split& split);

// With several archives, --json's one document holds each archive's in turn: its start, what
// comes between two archives' documents, and its end.
void begin_batch_listing();
void between_batch_listings();
void end_batch_listing();

}  // namespace druvisk
