#include "driver/pack_command.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "common/console.hpp"
#include "common/numbers.hpp"
#include "common/worker_pool.hpp"
#include "driver/pack_meter.hpp"
#include "driver/pack_mirror.hpp"
#include "driver/walk.hpp"
#include "pack/pack.hpp"
#include "pack/pack_ahead.hpp"
#include "platform/stream.hpp"

namespace druvisk {

namespace {

// The run of a pack: what the options ask, the base, the files' reader and NEW.
struct Pack {
  Options options;  // with --name, its files those of the names looked for
  Progress progress;
  Archive base;
  SoundInput input;
  std::vector<PackInput> files;
  PendingOutput output;
  bool output_open = false;
  MirrorFiles mirror;
  bool metered = false;  // a long record's percentage on its line: on a terminal
  // With threads: the files compared with their records ahead of their turns.
  std::optional<AheadReaders> ahead;
};

// "druvisk: NAME: text" on standard error: a failure told in a line of its own.
int failed(const char* name, const char* text) {
  complain("%s: %s", name, text);
  return 1;
}

// A file that cannot be read, as its reader tells it.
int input_refused(const Pack& pack) {
  complain("%s", pack.input.refusal().text.c_str());
  return 1;
}

void tell_failed(const char* name, const char* text) {
  failed(name, text);
}

// NEW could not be written: the system's reason, and that an older NEW is as it was, since NEW
// is named only once it is whole.
int new_failed(const Options& options, int err) {
  const char* reason = system_error_text(err != 0 ? err : EIO);
  if (!name_taken(options.pack)) return failed(options.pack, reason);
  complain("%s: %s; the older %s is kept as it was", options.pack, reason, options.pack);
  return 1;
}

// '#n': the base's record that the first file replaces.
bool read_first_record(const Options& options, int& first) {
  first = 0;
  // With --name the range is the split's, read as the names are looked for.
  if (options.range == nullptr || options.name_template != nullptr) return true;
  const char* digits = options.range + 1;
  const WholeNumber n = read_whole_number(digits);
  if (n.end == digits || *n.end != '\0' || n.out_of_range || n.value < 0 || n.value > 32767) {
    complain_of_command_line(
        "'%s' is no first record: with --pack, '#n' is the base's record the first file "
        "replaces, from 0 to 32767",
        options.range);
    return false;
  }
  first = static_cast<int>(n.value);
  return true;
}

// Opens the base and reads every file far enough to know its samples: nothing is written before
// each of them can be read.
bool open_inputs(Pack& pack) {
  const Options& options = pack.options;
  if (options.base != nullptr && !open_archive_told(options.base, pack.base, tell_failed)) {
    return false;
  }
  if (options.name_template != nullptr &&
      !find_mirror_files(pack.options, pack.base, pack.mirror)) {
    return false;
  }
  pack.files.reserve(static_cast<std::size_t>(options.file_count));
  for (int k = 0; k < options.file_count; ++k) {
    if (!mirror_file_found(pack.mirror, options, k)) {
      pack.files.push_back(PackInput{SampleFormat{}, 0, true});
      continue;
    }
    if (!pack.input.open(options.files[k])) return input_refused(pack) == 0;
    // Told once, here: the file is opened again as it is packed, one at a time (a pack of
    // thousands of files would run out of descriptors held open), and only then read.
    if (!pack.input.warning().empty()) warn("%s", pack.input.warning().c_str());
    const InputFormat& f = pack.input.format();
    pack.files.push_back(PackInput{SampleFormat{f.rate, f.channels, f.bits_per_sample},
                                   static_cast<std::int64_t>(f.frames)});
  }
  return true;
}

// NEW is never the base nor one of the files, by whatever name.
bool new_is_no_input(const Pack& pack) {
  const Options& options = pack.options;
  const std::optional<FileIdentity> existing = identify_file(options.pack);
  if (!existing) return true;
  if (options.base != nullptr && *existing == pack.base.identity) {
    failed(options.pack, "is the base archive itself; not written over");
    return false;
  }
  for (int k = 0; k < options.file_count; ++k) {
    if (identify_file(options.files[k]) == existing) {
      complain("%s: is %s, a file to pack; not written over", options.pack, options.files[k]);
      return false;
    }
  }
  return true;
}

// The base and the files, which no sweep for stale temporaries removes, whatever their names.
std::vector<FileIdentity> files_read(const Pack& pack) {
  std::vector<FileIdentity> read;
  if (pack.options.base != nullptr) read.push_back(pack.base.identity);
  for (int k = 0; k < pack.options.file_count; ++k) {
    if (const std::optional<FileIdentity> file = identify_file(pack.options.files[k])) {
      read.push_back(*file);
    }
  }
  return read;
}

// A pack's failure, with the name it concerns; wrote says why NEW could not be written.
int step_failed(const Pack& pack, const PackStep& step, const char* file, const Status& wrote) {
  const Options& options = pack.options;
  const char* base = options.base != nullptr ? options.base : "";
  switch (step.failure) {
    case PackFailure::NONE:
      return 0;
    case PackFailure::BASE_UNREADABLE: {
      FailureText text;
      complain("%s: record %d at offset 0x%08llx: %s", base, step.record, printed(step.offset),
               failure_text(Failure::record(step.code), text));
      return 1;
    }
    case PackFailure::START_PAST_BASE:
    case PackFailure::BASE_ENDED:
      return failed(base, pack_failure_text(step.failure));
    case PackFailure::BASE_CUT_SHORT:
    case PackFailure::SOUND_CUT_SHORT:
      complain("%s: the base ends inside %srecord %d, %s", base,
               step.failure == PackFailure::SOUND_CUT_SHORT ? "the sound of " : "", step.reader,
               pack_failure_text(step.failure));
      return 1;
    case PackFailure::SOUND_READS_ON:
      complain("%s: the sound of record %d reads on into record %d, %s",
               file != nullptr ? file : base, step.reader, step.record,
               pack_failure_text(step.failure));
      return 1;
    case PackFailure::FORMAT_UNSUPPORTED:
    case PackFailure::NOT_16_BIT_MONO:
      complain("%s: %s; convert it first, e.g. with sox %s %s converted.wav", file,
               pack_failure_text(step.failure), file,
               step.failure == PackFailure::NOT_16_BIT_MONO ? "-b 16 -c 1" : "-b 16");
      return 1;
    case PackFailure::TOO_LONG:
    case PackFailure::FILE_ENDED:
      return failed(file, pack_failure_text(step.failure));
    case PackFailure::WRITE_FAILED:
      return new_failed(options, wrote ? 0 : wrote.failure().system_error);
  }
  return 1;
}

// How a record was made, as its line ends: for ADPCM, with how its blocks were made; for a
// record copied since its file is missing, the name looked for.
void show_made(const Pack& pack, const PackStep& step, const char* missing) {
  pack.progress.say("%ld Hz ", static_cast<long>(step.rate));
  const char* made = step.made == PackMade::COMM_ADDED   ? "copied, with its format's COMM chunk"
                     : step.made == PackMade::NEW_RECORD ? "new record"
                     : step.made == PackMade::NEW_SOUND  ? "new sound"
                                                         : "copied";
  pack.progress.say("%s", made);
  if (missing != nullptr) pack.progress.say(" (no %s)", missing);
  const bool blocks_made = step.made == PackMade::NEW_RECORD || step.made == PackMade::NEW_SOUND;
  if (blocks_made) {  // only a chunk of blocks counts its blocks
    const std::pair<int, const char*> counts[] = {{step.blocks_copied, "copied"},
                                                  {step.blocks_recovered, "recovered"},
                                                  {step.blocks_encoded, "encoded"}};
    const char* between = ": ";
    for (const auto& [count, how] : counts) {
      if (count == 0) continue;
      pack.progress.say("%s%d %s %s", between, count, count == 1 ? "block" : "blocks", how);
      between = ", ";
    }
  }
  pack.progress.say(" ok!\n");
}

// A format as the warnings tell it: "16-bit stereo at 22050 Hz".
using FormatText = char[64];
const char* describe(const SampleFormat& format, FormatText& text) {
  char channels[24];
  if (format.channels <= 2) {
    std::snprintf(channels, sizeof channels, "%s", format.channels == 1 ? "mono" : "stereo");
  } else {
    std::snprintf(channels, sizeof channels, "%u channels", unsigned{format.channels});
  }
  std::snprintf(text, sizeof text, "%u-bit %s at %lu Hz", unsigned{format.bits_per_sample},
                channels, static_cast<unsigned long>(format.rate));
  return text;
}

// A file that is its record's samples as a split with a range gave them, in a format the record's
// own split does not give: the record is kept, and the user told why the formats differ.
void warn_of_range_split(const Pack& pack, const PackStep& step, const char* file) {
  const InputFormat& f = pack.input.format();
  FormatText given;
  FormatText own;
  warn(
      "%s: %s, the format a split with a range gives record %d, which has no COMM chunk of its "
      "own (such a split reads no COMM chunk of the records it skips); the samples are the "
      "record's own, of %s: the record is copied unchanged",
      file, describe(SampleFormat{f.rate, f.channels, f.bits_per_sample}, given), step.record,
      describe(step.split_format, own));
}

// One record of NEW: its line, the step, and how it was made. A metered file's percentage goes
// before the result.
template <typename Step>
int record_step(const Pack& pack, const Packer& packer, const char* file, Step&& step_of,
                const char* missing = nullptr, MeteredSource* meter = nullptr) {
  // The record begins on the grid after what NEW holds so far.
  const std::int64_t at = next_record_at(packer);
  if (file != nullptr) {
    pack.progress.say("(offset:0x%08llx) %s ... ", printed(at), file);
  } else {
    pack.progress.say("(offset:0x%08llx) #%04d ... ", printed(at), packer.record);
  }
  PackStep step;
  const Status wrote = system_step([&] {
    step = step_of();
    return step.failure != PackFailure::WRITE_FAILED;
  });
  if (meter != nullptr) meter->erase();
  // A file whose reader failed is refused with the reader's reason: a read error, and what shows
  // only once the file is read to its end (a FLAC frame that fails its CRC, a FLAC file's MD5).
  // Whatever the step made of its samples is not kept, for it was no success.
  if (file != nullptr && pack.input.failed()) return input_refused(pack);
  if (step.failure != PackFailure::NONE) return step_failed(pack, step, file, wrote);
  show_made(pack, step, missing);
  if (step.range_split) warn_of_range_split(pack, step, file);
  return 0;
}

// The base again, by its name, one stream a thread, for the files' comparisons ahead: only when it
// is the very file the pack walked. Else each file is compared in its turn.
void open_ahead_readers(Pack& pack, int jobs) {
  if (pack.options.base == nullptr) return;
  std::vector<FilePtr> bases;
  for (int t = 0; t < jobs; ++t) {
    Archive again;
    if (!open_archive(pack.options.base, again) || !(again.identity == pack.base.identity)) return;
    bases.push_back(std::move(again.stream));
  }
  pack.ahead.emplace(std::move(bases));
}

// The records of NEW, in order: the base's before the first replaced, the files', the base's
// after them.
int pack_records(Pack& pack, Packer& packer) {
  for (int status = 0; base_records_left(packer) && packer.record < packer.settings.first;) {
    status = record_step(pack, packer, nullptr, [&] { return copy_base_record(packer); });
    if (status != 0) return status;
  }
  int compared_to = 0;  // the files before it compared ahead
  for (int k = 0; k < pack.options.file_count; ++k) {
    const char* name = pack.options.files[k];
    if (!mirror_file_found(pack.mirror, pack.options, k)) {
      const int status = record_step(
          pack, packer, nullptr, [&] { return copy_base_record(packer); }, name);
      if (status != 0) return status;
      continue;
    }
    if (pack.ahead && k >= compared_to) {
      compare_ahead(packer, *pack.ahead, static_cast<std::size_t>(k), PACK_AHEAD_FILES,
                    pack.options.files, pack.files);
      compared_to = k + static_cast<int>(PACK_AHEAD_FILES);
    }
    InputSource source(pack.input, name, &pack.files[static_cast<std::size_t>(k)]);
    if (!source.open()) return input_refused(pack);
    MeteredSource metered(source, pack.progress, pack.metered);
    const int status = record_step(
        pack, packer, name, [&] { return pack_file(packer, metered); }, nullptr, &metered);
    if (status != 0) return status;
  }
  while (base_records_left(packer)) {
    const int status = record_step(pack, packer, nullptr, [&] { return copy_base_record(packer); });
    if (status != 0) return status;
  }
  return 0;
}

// NEW is written as every output is: a temporary beside its name, named only when whole.
int write_new(Pack& pack, Packer& packer, std::span<char> stream_buffer) {
  const Options& options = pack.options;
  std::FILE* out = nullptr;
  if (!options.list) {
    pack.output.buffer = stream_buffer;
    if (const Status opened = open_pending_output(pack.output, options.pack); !opened) {
      return new_failed(options, opened.failure().system_error);
    }
    pack.output_open = true;
    out = pack.output.stream.get();
  }
  int file = -1;
  PackStep started;
  const Status wrote = system_step([&] {
    started = begin_pack(packer, out, pack.base.stream.get(), pack.base.length, pack.files, file);
    return started.failure != PackFailure::WRITE_FAILED;
  });
  int status = step_failed(pack, started, file >= 0 ? options.files[file] : nullptr, wrote);
  if (status == 0) status = pack_records(pack, packer);
  if (status == 0) {
    const Status ended = system_step([&] { return end_pack(packer) == PackFailure::NONE; });
    if (!ended) status = new_failed(options, ended.failure().system_error);
  }
  if (!pack.output_open) return status;
  pack.output_open = false;
  if (status != 0) {
    discard_pending_output(pack.output);
    return status;
  }
  if (const Status named = commit_pending_output(pack.output); !named) {
    return new_failed(options, named.failure().system_error);
  }
  return 0;
}

}  // namespace

int pack_command(const Options& options, int jobs) {
  Pack pack{options, Progress{!options.quiet}, {}, {}, {}, {}, false, {}, false, {}};
  pack.metered = pack.progress.shown && look_at_standard_output().terminal;
  if (!options.quiet) {
    if (options.base != nullptr && lines_onto_input(options.base)) return 1;
    for (int k = 0; k < options.file_count; ++k) {
      if (lines_onto_input(options.files[k])) return 1;
    }
  }
  pack.progress.say("druvisk - packs WAV and FLAC files into a sound archive of AIFF records\n");
  PackSettings settings;
  settings.adpcm = options.adpcm;
  if (options.quality >= 0) settings.quality = options.quality;
  if (!read_first_record(options, settings.first) || !open_inputs(pack) || !new_is_no_input(pack)) {
    return 1;
  }
  if (options.name_template != nullptr) settings.first = pack.mirror.first;
  warn_of_pairing(pack.options, settings.first);
  begin_outputs(files_read(pack));
  if (options.no_clobber && !options.list && name_taken(options.pack)) {
    remove_stale_temporaries(options.pack);
    pack.progress.say("%s exists, kept\n", options.pack);
    return 0;
  }
  std::optional<ParallelItems> threads;
  if (jobs > 1) {
    settings.threads = &threads.emplace(jobs);
    open_ahead_readers(pack, jobs);
  }
  Packer packer(settings);
  const auto stream_buffer = std::make_unique<char[]>(RecordBuffers::STREAM_BYTES);
  install_interrupt_handlers();
  return write_new(pack, packer, std::span(stream_buffer.get(), RecordBuffers::STREAM_BYTES));
}

}  // namespace druvisk
