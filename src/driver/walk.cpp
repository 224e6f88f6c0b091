#include "driver/walk.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>

#include "driver/warnings.hpp"
#include "platform/stream.hpp"

namespace druvisk {

int record_failed(const Split& split, const RecordPlan& plan, std::int32_t code) {
  FailureText text;
  failure_text(Failure::record(code), text);
  if (split.progress.shown) {
    split.progress.say("%s\n", text);
  } else {
    complain("record %d at offset 0x%08llx: %s", plan.index, printed(plan.offset), text);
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
  const char* otherwise = split.settings.format->otherwise;
  if (otherwise == nullptr) return output_failed(split, plan, refusal);
  char text[320];
  std::snprintf(text, sizeof text, "%s; %s", refusal, otherwise);
  return output_failed(split, plan, text);
}

int told(const Split& split, const RecordPlan& plan, const Failure& failure) {
  if (failure.cause == Failure::Cause::RECORD) {
    return record_failed(split, plan, failure.record_code);
  }
  FailureText text;
  return output_failed(split, plan, failure_text(failure, text));
}

// Whether the system takes the record's name: asked before its samples are read, of the folder
// -C names (made by then, or in a listing counted as made), where the template's folders would
// be made.
bool system_takes(const Split& split, const RecordPlan& plan) {
  return split.options.name_template == nullptr ||
         system_takes_name(split.folder_to_make ? split.options.directory : nullptr, plan.name);
}

// The checks of a record's output once its record is scanned, in their order: -n keeps the file
// of its name, that file is not the archive itself, the template's folders are missing. Nothing
// lies in a folder the listing counts as made.
void check_output(Split& split, RecordPlan& plan) {
  const bool nothing_there = split.folder_to_make;
  if (split.options.no_clobber && !nothing_there && name_taken(plan.name)) {
    plan.keeps = true;
    // -n decides whether the output is written, not whether the record fails: one that fails
    // fails as it would without -n, its output kept.
    if (plan.kind == JobKind::WRITE && plan.length > 0) {
      plan.kind = JobKind::KEPT;
    } else if (plan.kind == JobKind::WRITE) {
      plan.kind = JobKind::NO_SOUND;
      plan.failure = Failure::record(plan.length);
    }
    return;
  }
  if (const std::optional<FileIdentity> existing =
          nothing_there ? std::nullopt : identify_file(plan.name);
      existing && *existing == split.archive.identity) {
    plan.kind = JobKind::FAILED;
    plan.failure = Failure::because(IS_THE_ARCHIVE_TEXT);
    return;
  }
  // A template's folders are made when missing, as -C makes its folder, in the record's turn.
  if (split.options.name_template != nullptr) {
    OutputName above;
    plan.make_folders =
        nothing_there ? folder_above(plan.name, above) : !folders_exist_above(plan.name);
  }
}

}  // namespace

bool lines_onto_input(const char* name) {
  const std::optional<FileIdentity> out = look_at_standard_output().file;
  if (!out || identify_file(name) != out) return false;
  complain(
      "standard output is %s itself, which the run reads; its lines are not written onto it: "
      "give -q, or send them elsewhere",
      name);
  return true;
}

bool open_archive_told(const char* path, Archive& archive,
                       void (*tell)(const char* path, const char* text)) {
  const Status opened = open_archive(path, archive);
  if (opened) return true;
  FailureText text;
  tell(path, failure_text(opened.failure(), text));
  return false;
}

unsigned long long printed(std::int64_t offset) {
  return static_cast<unsigned long long>(offset);
}

bool name_record(const Split& split, const Cursor& cursor, OutputName& name) {
  if (split.options.name_template != nullptr) {
    return format_template_name(name, split.name_template, cursor.index());
  }
  if (split.options.prefix != nullptr) {
    format_prefix_name(name, split.options.prefix, cursor.index(),
                       split.settings.format->extension);
  }
  return true;
}

OutputSource output_source(const Split& split, const Cursor& cursor) {
  return OutputSource{archive_file_name(split.options.archive), cursor.index(), cursor.offset(),
                      "druvisk " DRUVISK_VERSION};
}

namespace {

// Whether the walk goes on after a record so planned.
bool goes_on(const RecordPlan& plan) {
  return plan.kind == JobKind::KEPT || (plan.kind == JobKind::WRITE && plan.length > 0);
}

// Whether the run's records have outputs: not in a listing without a prefix or a template.
bool has_outputs(const Split& split) {
  return split.settings.to_stdout || split.options.prefix != nullptr ||
         split.options.name_template != nullptr;
}

}  // namespace

void plan_record(Split& split, Cursor& cursor, RecordJob& job) {
  RecordPlan& plan = job.plan;
  plan.kind = JobKind::WRITE;
  plan.index = cursor.index();
  plan.offset = cursor.offset();
  plan.failure = {};
  plan.length = 0;
  plan.make_folders = false;
  plan.keeps = false;
  job.report.rates.clear();
  job.report.planned = false;
  job.forget_results();
  plan.name[0] = '\0';
  const bool named = name_record(split, cursor, plan.name);
  const bool outputs = has_outputs(split);
  if (split.settings.to_stdout) {
    std::snprintf(plan.name, sizeof plan.name, "standard output");
  } else if (outputs && (!named || !system_takes(split, plan))) {
    // Known before anything is read: the walk ends in this record's turn.
    plan.kind = JobKind::FAILED;
    plan.failure = Failure::system(ENAMETOOLONG);
    return;
  }
  std::FILE* archive = split.archive.stream.get();
  plan.length = cursor.scan(split.records, archive, job.report);
  if (job.report.planned) {
    plan.sound_at = cursor.extent().sound_at;
    plan.source = output_source(split, cursor);
  } else {
    plan.kind = JobKind::NO_SOUND;
    plan.failure = Failure::record(plan.length);
  }
  if (outputs && !split.settings.to_stdout) check_output(split, plan);
  // A record of length 0 or less would be converted again under every following number: it fails
  // once its samples are written, and the walk ends there.
  if (goes_on(plan)) cursor.step_past(plan.length);
}

Status Executor::name_output(RecordJob& job) {
  job.output_open = false;
  return commit_prepared_output(job.output);
}

void Executor::keep_output(RecordJob& job) {
  // What a killed run left beside the kept file goes all the same.
  remove_stale_temporaries(job.plan.name);
}

namespace {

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
  if (plan.keeps) executor.keep_output(job);
  if (plan.kind == JobKind::KEPT) {
    split.progress.say("exists, kept\n");
    return 0;
  }
  if (plan.kind == JobKind::FAILED) return told(split, plan, plan.failure);
  if (!plan.keeps) executor.make_output(job, ahead);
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
  job.report.data_bytes = static_cast<std::int32_t>(carried.written);
  if (carried.short_read) note_archive_cut_short(job.report.sound, job.report.data_bytes);
  if (!split.settings.to_stdout) {
    if (const Status named = executor.name_output(job); !named) {
      return told(split, plan, named.failure());
    }
  }
  split.progress.say("ok!\n");
  warn_of(plan.index, job.report, split.settings.format->name);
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
    if (!cursor_.take_next()) {
      done_ = true;
      return false;
    }
    RecordJob& job = job_at(planned_++);
    plan_record(split_, cursor_, job);
    job.start_shown = false;
    executor_.start(job);
    done_ = !goes_on(job.plan);  // the walk ends in that record's turn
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

}  // namespace

int walk_records(Split& split, Cursor& cursor, Executor& executor) {
  Walk walk(split, cursor, executor);
  return walk.run();
}

}  // namespace druvisk
