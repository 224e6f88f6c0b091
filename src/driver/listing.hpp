// --list: what each record holds and what its WAV file would be, as a table or as JSON. The
// listing is the split's walk, its very plan and checks, carried out by an executor that writes
// nothing: it asks the system whether each output could be made, and lists the record where the
// split would give the output its name.
#pragma once

#include <cstdint>
#include <memory>

#include "record/record.hpp"

namespace druvisk {

struct Split;
class Executor;

struct Listing {
  bool json = false;
  bool flac = false;  // the outputs are FLAC files: their own sizes beside the WAV files'
  int rows = 0;
  bool in_batch = false;  // one of several archives' documents: the batch's document ends the line
};

// The table's header line, or the start of the JSON document; names tells whether the records
// will have output names (a prefix was given).
void begin_listing(Listing& listing, const char* archive_path, bool names);

// One record: its number, offset and what convert_record found; name is null without a prefix.
// flac_bytes is the size of its FLAC file, with --flac.
void list_record(Listing& listing, int number, std::int64_t offset, const RecordReport& report,
                 const char* name, std::uint64_t flac_bytes);

// The end of the JSON document, which says whether the walk went through.
void end_listing(const Listing& listing, bool complete);

// The listing's executor. Under --flac each record is encoded, into nothing, for the size of its
// file and for what FLAC refuses.
std::unique_ptr<Executor> listing_executor(Split& split);

// With several archives, --json's one document holds each archive's in turn: its start, what
// comes between two archives' documents, and its end.
void begin_batch_listing();
void between_batch_listings();
void end_batch_listing();

}  // namespace druvisk
