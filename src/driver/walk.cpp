#include "driver/walk.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>

#include "common/console.hpp"
#include "driver/progress_meter.hpp"
#include "driver/warnings.hpp"
#include "flac/flac_sink.hpp"
#include "platform/stream.hpp"
#include "wav/wav_output.hpp"

namespace druvisk {

unsigned long long printed(std::int64_t offset) {
  return static_cast<unsigned long long>(offset);
}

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
  } else if (walk.name[0] == '\0') {  // a listing without names
    complain("record %d at offset 0x%08llx: %s", walk.index, printed(walk.offset), reason);
  } else {
    complain("record %d at offset 0x%08llx: %s: %s", walk.index, printed(walk.offset), seen,
             reason);
  }
  return 1;
}

// --no-clobber: a record whose file exists is passed over, by its length alone.
BeforeOutput check_before_output(const Walk& walk, bool named) {
  if (!named) return BeforeOutput::NAME_TOO_LONG;
  if (walk.options.no_clobber && name_taken(walk.name)) return BeforeOutput::KEEP;
  const std::optional<FileIdentity> existing = identify_file(walk.name);
  if (existing && *existing == walk.archive.identity) return BeforeOutput::IS_THE_ARCHIVE;
  return BeforeOutput::WRITE;
}

std::optional<std::int32_t> pass_over_existing(Walk& walk) {
  // What a killed run left beside the kept file goes all the same.
  remove_stale_temporaries(walk.name);
  const std::optional<std::int32_t> length = read_record_length(walk.archive.stream.get());
  if (!length) return RECORD_NOT_FORM;
  if (*length <= 0) return *length;
  walk.offset = next_record_offset(walk.offset, *length);
  progress(walk).say("exists, kept\n");
  return std::nullopt;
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

namespace {

// The archive's file name, for the tags of a FLAC file.
const char* archive_file_name(const char* path) {
  const char* name = path;
  for (const char* c = path; *c != '\0'; ++c) {
    if (is_folder_separator(*c)) name = c + 1;
  }
  return name;
}

}  // namespace

FlacSource flac_source(const Walk& walk) {
  return FlacSource{archive_file_name(walk.options.archive), walk.index, walk.offset,
                    "druvisk " DRUVISK_VERSION};
}

namespace {

// Converts the record into out through the sink the options ask for: a WAV file or stream, or
// FLAC; on a terminal with the meter of a long record between. rewindable says whether out can
// be rewound. refusal is set when the output refused the record: to a copy of the sink's text, as
// the sink is gone when it is told.
std::int32_t convert_into(Walk& walk, std::FILE* out, bool rewindable, RecordReport& report,
                          const char*& refusal) {
  WavOutput wav(out, rewindable);
  const FlacSource source = flac_source(walk);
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

}  // namespace

// The refusal of an output, with what the user can do instead.
int output_refused(const Walk& walk, const char* refusal) {
  char text[256];
  std::snprintf(text, sizeof text, "%s; without --flac the record is split to a WAV file", refusal);
  return output_failed(walk, walk.options.flac ? text : refusal);
}

// Converts the record at the walk's offset into its output file. 0 when the walk goes on, else
// the run's status.
int convert_one(Walk& walk) {
  const bool named = go_to_record(walk);
  progress(walk).say("(offset:0x%08llx) %s ... ", printed(walk.offset), walk.name);
  switch (check_before_output(walk, named)) {
    case BeforeOutput::NAME_TOO_LONG:
      return output_failed(walk, system_error_text(ENAMETOOLONG));
    case BeforeOutput::KEEP: {
      const std::optional<std::int32_t> failure = pass_over_existing(walk);
      return failure ? record_failed(walk, *failure) : 0;
    }
    case BeforeOutput::IS_THE_ARCHIVE:
      return output_failed(walk, IS_THE_ARCHIVE_TEXT);
    case BeforeOutput::WRITE:
      break;
  }
  // A template's folders are made when missing, as -C makes its folder; none for a name that the
  // system would refuse, as they would stay behind.
  if (walk.options.name_template != nullptr && !folders_exist_above(walk.name)) {
    if (!system_takes_name(nullptr, walk.name)) {
      return output_failed(walk, system_error_text(ENAMETOOLONG));
    }
    if (!make_folders_above(walk.name)) return output_failed(walk, system_error_text(errno));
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
  warn_of(walk.index, report, walk.output_kind);
  return 0;
}

namespace {

// --list: what the record at the walk's offset holds, and where the split would fail. Under
// --flac the record is encoded, into nothing, for the size of its file and for what FLAC refuses.
// 0 when the walk goes on, else the status.
int list_one(Walk& walk) {
  const bool named = go_to_record(walk);
  if (!named || (walk.options.name_template != nullptr &&
                 !system_takes_name(walk.options.directory, walk.name))) {
    return output_failed(walk, system_error_text(ENAMETOOLONG));
  }
  RecordReport report;
  std::optional<FlacSink> flac;
  if (walk.flac) flac.emplace(*walk.flac, nullptr, false, flac_source(walk));
  errno = 0;
  const std::int32_t length =
      convert_record(walk.records, walk.archive.stream.get(), flac ? &*flac : nullptr, &report);
  if (length == RECORD_OUTPUT_REFUSED) {
    const int err = errno != 0 ? errno : EIO;
    return flac->refusal() != nullptr ? output_refused(walk, flac->refusal())
                                      : output_failed(walk, system_error_text(err));
  }
  if (length <= 0) return record_failed(walk, length);
  list_record(walk.listing, walk.index, walk.offset, report,
              names_outputs(walk) ? walk.name : nullptr, walk.flac ? walk.flac->bytes_out() : 0);
  warn_of(walk.index, report, walk.output_kind);
  walk.offset = next_record_offset(walk.offset, length);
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
  if (length == RECORD_OUTPUT_REFUSED) {
    const int err = errno != 0 ? errno : EIO;
    if (refusal != nullptr) return output_refused(walk, refusal);
    // A write that failed is told at the end of the run, as every write to standard output is.
    if (std::ferror(stdout) != 0) {
      keep_standard_output_error(err);
      return 1;
    }
    return output_failed(walk, system_error_text(err));
  }
  if (length <= 0) return record_failed(walk, length);
  walk.offset = next_record_offset(walk.offset, length);
  warn_of(walk.index, report, walk.output_kind);
  return 0;
}

}  // namespace

int walk_on_one_thread(Walk& walk, int& count) {
  for (; count-- > 0 && walk.offset < walk.archive.length; ++walk.index) {
    const int status = walk.options.list            ? list_one(walk)
                       : walk.options.to_stdout > 0 ? send_one(walk)
                                                    : convert_one(walk);
    if (status != 0) return status;
  }
  return 0;
}

}  // namespace druvisk
