#include "driver/walk.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>

#include "driver/warnings.hpp"
#include "flac/flac_sink.hpp"
#include "platform/stream.hpp"

namespace druvisk {

int record_failed(const Split& split, const RecordPlan& plan, std::int32_t code) {
  if (split.progress.shown) {
    split.progress.say("unknown format!(%ld)\n", static_cast<long>(code));
  } else {
    complain("record %d at offset 0x%08llx: unknown format!(%ld)", plan.index, printed(plan.offset),
             static_cast<long>(code));
  }
  return 1;
}

namespace {

constexpr const char* IS_THE_ARCHIVE_TEXT = "is the archive itself; not written over";

// An output that cannot be made, or may not be: "NAME: reason" on standard error, with the
// record's number and offset when there is no progress line. With -C the name is told as the user
// sees it, inside that folder. 1.
int output_failed(const Split& split, const RecordPlan& plan, const char* reason) {
  char seen[2 * sizeof plan.name];
  const char* directory = split.options.directory;
  if (directory == nullptr || directory[0] == '\0') {
    std::snprintf(seen, sizeof seen, "%s", plan.name);
  } else {
    const bool separated = is_folder_separator(directory[std::strlen(directory) - 1]);
    std::snprintf(seen, sizeof seen, "%s%s%s", directory, separated ? "" : "/", plan.name);
  }
  if (split.progress.shown) {
    report(seen, reason);
  } else {
    complain("record %d at offset 0x%08llx: %s: %s", plan.index, printed(plan.offset), seen,
             reason);
  }
  return 1;
}

// The refusal of an output, with what the user can do instead. 1.
int output_refused(const Split& split, const RecordPlan& plan, const char* refusal) {
  char text[320];
  std::snprintf(text, sizeof text, "%s; without --flac the record is split to a WAV file", refusal);
  return output_failed(split, plan, split.options.flac ? text : refusal);
}

int told(const Split& split, const RecordPlan& plan, const Failure& failure) {
  switch (failure.cause) {
    case Failure::Cause::RECORD:
      return record_failed(split, plan, failure.record_code);
    case Failure::Cause::REASON:
      return output_failed(split, plan, failure.reason);
    case Failure::Cause::SYSTEM:
      break;
  }
  return output_failed(split, plan, system_error_text(failure.system_error));
}

// -n: the record whose output exists is passed over, by its length alone.
void pass_over_existing(Split& split, Cursor& cursor, RecordPlan& plan) {
  // What a killed run left beside the kept file goes all the same.
  remove_stale_temporaries(plan.name);
  const std::optional<std::int32_t> length = read_record_length(split.archive.stream.get());
  if (!length || *length <= 0) {
    plan.kind = JobKind::FAILED;
    plan.failure = Failure::record(length ? *length : RECORD_NOT_FORM);
    return;
  }
  plan.kind = JobKind::KEPT;
  cursor.offset = next_record_offset(cursor.offset, *length);
}

// The checks before a record's output is made, in their order: its name fits, -n keeps the file
// of that name, that file is not the archive itself, the template's folders can be made. False
// when the plan is settled by them.
bool checked_before_output(Split& split, Cursor& cursor, RecordPlan& plan, bool named) {
  const auto fail = [&](Failure failure) {
    plan.kind = JobKind::FAILED;
    plan.failure = failure;
    return false;
  };
  if (!named) return fail(Failure::system(ENAMETOOLONG));
  if (split.options.no_clobber && name_taken(plan.name)) {
    pass_over_existing(split, cursor, plan);
    return false;
  }
  if (const std::optional<FileIdentity> existing = identify_file(plan.name);
      existing && *existing == split.archive.identity) {
    return fail(Failure::because(IS_THE_ARCHIVE_TEXT));
  }
  // A template's folders are made when missing, as -C makes its folder, in the record's turn;
  // none for a name that the system would refuse, as they would stay behind.
  if (split.options.name_template != nullptr && !folders_exist_above(plan.name)) {
    if (!system_takes_name(nullptr, plan.name)) return fail(Failure::system(ENAMETOOLONG));
    plan.make_folders = true;
  }
  return true;
}

}  // namespace

bool open_archive_told(const char* path, Archive& archive) {
  switch (open_archive(path, archive)) {
    case ArchiveOpen::OPENED:
      return true;
    case ArchiveOpen::FAILED:
      report_system_error(path, errno);
      return false;
    case ArchiveOpen::NOT_REGULAR:
      report(path, "not a regular file, so not an archive");
      return false;
  }
  return false;
}

unsigned long long printed(std::int64_t offset) {
  return static_cast<unsigned long long>(offset);
}

bool go_to_record(Split& split, const Cursor& cursor, OutputName& name) {
  seek_to(split.archive.stream.get(), cursor.offset);
  if (split.options.name_template != nullptr) {
    return format_template_name(name, split.name_template, cursor.index);
  }
  if (split.options.prefix != nullptr) {
    format_prefix_name(name, split.options.prefix, cursor.index, split.settings.extension);
  }
  return true;
}

FlacSource flac_source(const Split& split, const Cursor& cursor) {
  return FlacSource{archive_file_name(split.options.archive), cursor.index, cursor.offset,
                    "druvisk " DRUVISK_VERSION};
}

void plan_record(Split& split, Cursor& cursor, RecordJob& job) {
  RecordPlan& plan = job.plan;
  plan.kind = JobKind::WRITE;
  plan.index = cursor.index;
  plan.offset = cursor.offset;
  plan.failure = {};
  plan.length = 0;
  plan.make_folders = false;
  job.report.rates.clear();
  job.report.planned = false;
  job.forget_results();
  const bool named = go_to_record(split, cursor, plan.name);
  if (split.settings.to_stdout) {
    std::snprintf(plan.name, sizeof plan.name, "standard output");
  } else if (!checked_before_output(split, cursor, plan, named)) {
    return;
  }
  std::FILE* archive = split.archive.stream.get();
  plan.length = scan_record(split.records, archive, job.report);
  if (!job.report.planned) {
    plan.kind = JobKind::NO_SOUND;
    plan.failure = Failure::record(plan.length);
    return;
  }
  plan.sound_at = split.archive.length - bytes_left(archive, split.archive.length);
  plan.source = flac_source(split, cursor);
  // A record of length 0 or less would be converted again under every following number: it fails
  // once its samples are written, and the walk ends there.
  if (plan.length > 0) cursor.offset = next_record_offset(cursor.offset, plan.length);
}

namespace {

// Whether the walk goes on after a record so planned.
bool goes_on(const RecordPlan& plan) {
  return plan.kind == JobKind::KEPT || (plan.kind == JobKind::WRITE && plan.length > 0);
}

// The start of a record's line: its offset and its name.
void show_line(const Split& split, const RecordPlan& plan) {
  split.progress.say("(offset:0x%08llx) %s ... ", printed(plan.offset), plan.name);
}

void show_rates(const Split& split, const RecordReport& report) {
  for (const std::int32_t rate : report.rates)
    split.progress.say("%ld Hz ", static_cast<long>(rate));
}

// A write to standard output that failed is told at the end of the run, as every one is.
int standard_output_failed(const Split& split, const RecordPlan& plan, int err) {
  if (std::ferror(stdout) != 0) {
    keep_standard_output_error(err);
    return 1;
  }
  return output_failed(split, plan, system_error_text(err));
}

// The record in its turn: its texts, its output given its name, "ok!" and the warnings. 0 when the
// walk goes on, else the run's status.
int finish_record(Split& split, Executor& executor, RecordJob& job, PlanAhead& ahead) {
  const RecordPlan& plan = job.plan;
  if (!job.start_shown) show_line(split, plan);
  if (plan.kind == JobKind::KEPT) {
    split.progress.say("exists, kept\n");
    return 0;
  }
  if (plan.kind == JobKind::FAILED) return told(split, plan, plan.failure);
  executor.make_output(job, ahead);
  if (job.open_errno != 0) {
    return output_failed(split, plan, system_error_text(job.open_errno));
  }
  if (!job.start_shown) show_rates(split, job.report);
  job.start_shown = true;
  executor.complete(job, ahead);
  const Carried& carried = job.carried;
  if (carried.refusal[0] != '\0') {
    job.discard();
    return output_refused(split, plan, carried.refusal);
  }
  if (carried.write_errno != 0) {
    job.discard();
    return split.settings.to_stdout
               ? standard_output_failed(split, plan, carried.write_errno)
               : output_failed(split, plan, system_error_text(carried.write_errno));
  }
  if (plan.kind == JobKind::NO_SOUND || plan.length <= 0) {
    job.discard();
    return told(split, plan,
                plan.kind == JobKind::NO_SOUND ? plan.failure : Failure::record(plan.length));
  }
  if (carried.close_errno != 0) {
    job.discard();
    return output_failed(split, plan, system_error_text(carried.close_errno));
  }
  if (!split.settings.to_stdout) {
    job.output_open = false;
    if (const Status named = commit_prepared_output(job.output); !named) {
      return told(split, plan, named.failure());
    }
  }
  job.report.data_bytes = static_cast<std::int32_t>(carried.written);
  if (carried.short_read) note_archive_cut_short(job.report.sound, job.report.data_bytes);
  split.progress.say("ok!\n");
  warn_of(plan.index, job.report, split.settings.output_kind);
  return 0;
}

// The records read ahead, in a ring, from the one whose turn it is on.
class Walk final : public PlanAhead {
 public:
  Walk(Split& split, Cursor& cursor, Executor& executor)
      : split_(split), cursor_(cursor), executor_(executor), ring_(executor.room()) {
    for (auto& job : ring_) job = std::make_unique<RecordJob>();
  }

  int run() {
    for (;;) {
      while (plan_next()) {
      }
      if (turn_ == planned_) return 0;
      if (const int status = finish_record(split_, executor_, job_at(turn_), *this); status != 0) {
        executor_.end_early();
        return status;
      }
      ++turn_;
    }
  }

  bool plan_next() override {
    if (done_ || planned_ - turn_ >= ring_.size()) return false;
    if (!(cursor_.left-- > 0 && cursor_.offset < split_.archive.length)) {
      cursor_.count_used_up = cursor_.left < 0;
      done_ = true;
      return false;
    }
    RecordJob& job = job_at(planned_++);
    plan_record(split_, cursor_, job);
    job.start_shown = false;
    executor_.start(job);
    if (goes_on(job.plan)) {
      ++cursor_.index;
    } else {
      done_ = true;  // the walk ends in that record's turn
    }
    return true;
  }

 private:
  RecordJob& job_at(std::size_t n) { return *ring_[n % ring_.size()]; }

  Split& split_;
  Cursor& cursor_;
  Executor& executor_;
  std::vector<std::unique_ptr<RecordJob>> ring_;
  std::size_t turn_ = 0;     // the record whose turn it is
  std::size_t planned_ = 0;  // the records planned so far
  bool done_ = false;
};

// One record of a listing, and where the split would fail on it. Under --flac it is encoded, into
// nothing, for the size of its file and for what FLAC refuses. 0 when the walk goes on.
int list_one(Split& split, Cursor& cursor, RecordJob& job) {
  RecordPlan& plan = job.plan;
  plan.index = cursor.index;
  plan.offset = cursor.offset;
  const bool named = go_to_record(split, cursor, plan.name);
  if (!named || (split.options.name_template != nullptr &&
                 !system_takes_name(split.options.directory, plan.name))) {
    return output_failed(split, plan, system_error_text(ENAMETOOLONG));
  }
  std::optional<FlacSink> flac;
  if (split.flac) flac.emplace(*split.flac, nullptr, false, flac_source(split, cursor));
  errno = 0;
  const std::int32_t length = convert_record(split.records, split.archive.stream.get(),
                                             flac ? &*flac : nullptr, job.report);
  if (length == RECORD_OUTPUT_REFUSED) {
    const int err = errno != 0 ? errno : EIO;
    return flac->refusal() != nullptr ? output_refused(split, plan, flac->refusal())
                                      : output_failed(split, plan, system_error_text(err));
  }
  if (length <= 0) return record_failed(split, plan, length);
  const bool names = split.options.prefix != nullptr || split.options.name_template != nullptr;
  list_record(split.listing, plan.index, plan.offset, job.report, names ? plan.name : nullptr,
              split.flac ? split.flac->bytes_out() : 0);
  warn_of(plan.index, job.report, split.settings.output_kind);
  cursor.offset = next_record_offset(cursor.offset, length);
  return 0;
}

}  // namespace

int walk_records(Split& split, Cursor& cursor, Executor& executor) {
  Walk walk(split, cursor, executor);
  return walk.run();
}

int list_records(Split& split, Cursor& cursor) {
  RecordJob job;
  for (; cursor.left-- > 0 && cursor.offset < split.archive.length; ++cursor.index) {
    if (const int status = list_one(split, cursor, job); status != 0) return status;
  }
  cursor.count_used_up = cursor.left < 0;
  return 0;
}

}  // namespace druvisk
