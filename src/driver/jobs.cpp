#include "driver/jobs.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/console.hpp"
#include "driver/progress_meter.hpp"
#include "driver/warnings.hpp"
#include "flac/flac_sink.hpp"
#include "platform/stream.hpp"
#include "wav/wav_header.hpp"
#include "wav/wav_output.hpp"

namespace druvisk {

namespace {

// A record this long is written in pieces by several threads at once; a shorter one by one.
constexpr std::int64_t PIECES_FROM = std::int64_t{4} << 20;
// The buffers of a writing thread: smaller than the one-thread walk's, as several are in work.
constexpr std::size_t THREAD_PCM_BYTES = 12 * 10923;  // about 128 KiB
constexpr std::size_t THREAD_STREAM_BYTES = std::size_t{1} << 17;

enum class JobKind {
  WRITE,       // the samples through the output's sink, on one writing thread
  PIECES,      // the samples in pieces, on several writing threads at once
  KEPT,        // -n: the output exists
  FAILED,      // the record fails before its samples
  ONE_THREAD,  // done on this thread in its turn, as the walk on one thread does it
};

// One record read ahead, from its reading to its end.
struct Job {
  JobKind kind = JobKind::WRITE;
  int index = 0;
  std::int64_t offset = 0;
  int count = 0;         // the walk's count of records left, as the record's turn sees it
  SoundFormat format{};  // the format in force before the record, should it be done again
  bool format_read = false;
  OutputName name = "";
  std::string transcript;  // what the walk on one thread prints of it before its samples
  RecordReport report;
  std::int32_t length = 0;
  std::int64_t sound_at = 0;  // where its sound data starts in the archive
  FlacSource source{};
  PendingOutput output;
  bool output_open = false;
  bool open_on_writer = false;  // the writing thread opens the output, and makes it ready
  std::size_t line_end = 0;     // the transcript's length before the rates
  int open_errno = 0;
  std::int32_t failure = 0;  // FAILED: the code, unless a reason or an error number says more
  const char* reason = nullptr;
  int failure_errno = 0;

  // What the writing threads did: under the lock of the writers, but for done_bytes.
  int pieces_left = 0;
  std::int64_t written = 0;
  int write_errno = 0;
  bool short_read = false;
  char refusal[256] = "";
  bool finished = false;
  bool opened = false;  // the writing thread has made the output (or failed to): its turn may go on
  std::atomic<std::int64_t> done_bytes{0};

  void start(const Walk& walk, int count_left) {
    kind = JobKind::WRITE;
    index = walk.index;
    offset = walk.offset;
    count = count_left;
    format = walk.records.format;
    format_read = walk.records.format_read;
    transcript.clear();
    report = RecordReport{};
    length = 0;
    sound_at = 0;
    output_open = false;
    open_on_writer = false;
    line_end = 0;
    open_errno = 0;
    failure = 0;
    reason = nullptr;
    failure_errno = 0;
    pieces_left = 0;
    written = 0;
    write_errno = 0;
    short_read = false;
    refusal[0] = '\0';
    finished = false;
    opened = false;
    done_bytes = 0;
  }

  void fail(std::int32_t code, const char* why = nullptr, int err = 0) {
    kind = JobKind::FAILED;
    failure = code;
    reason = why;
    failure_errno = err;
  }

  void discard() {
    if (output_open) discard_pending_output(output);
    output_open = false;
  }
};

// A writer's sink between the writer and the output: it counts the samples for the progress
// line, and stops the writer when the run is being ended.
class Counted final : public SampleSink {
 public:
  Counted(SampleSink& output, std::atomic<std::int64_t>& done, const std::atomic<bool>& cancelled)
      : output_(output), done_(done), cancelled_(cancelled) {}
  bool begin(const SampleFormat& format, std::int32_t planned) override {
    return output_.begin(format, planned);
  }
  bool put(std::span<const std::uint8_t> samples) override {
    if (cancelled_.load(std::memory_order_relaxed)) return false;
    done_ += std::ssize(samples);
    return output_.put(samples);
  }
  bool end(std::int32_t written) override { return output_.end(written); }
  const char* refusal() const override { return output_.refusal(); }

 private:
  SampleSink& output_;
  std::atomic<std::int64_t>& done_;
  const std::atomic<bool>& cancelled_;
};

// A piece of work for a writing thread: a whole record, or one of its pieces.
struct Task {
  Job* job;
  int piece;
  int pieces;  // 0: the whole record through its sink
};

// The writing threads, each with its own view of the archive, its buffers and its encoder.
class Writers {
 public:
  Writers(Walk& walk, std::size_t most_tasks) : tasks_(most_tasks) {
    for (FilePtr& reader : walk.readers) {
      auto& w = writers_.emplace_back();
      w.archive = std::move(reader);
      w.buffers = std::make_unique<RecordBuffers>(THREAD_PCM_BYTES, THREAD_STREAM_BYTES);
      if (walk.options.flac) w.flac = std::make_unique<FlacEncoder>();
    }
    walk.readers.clear();
    for (Writer& w : writers_) w.thread = std::thread([this, &w] { work(w); });
  }

  ~Writers() { stop(); }
  Writers(const Writers&) = delete;
  Writers& operator=(const Writers&) = delete;

  bool ready() const { return !writers_.empty(); }
  int count() const { return static_cast<int>(writers_.size()); }

  // The record's tasks, to be taken in the order given.
  void hand_over(Job& job, int pieces) {
    std::lock_guard lock(mutex_);
    job.pieces_left = std::max(pieces, 1);
    for (int p = 0; p < std::max(pieces, 1); ++p) push(Task{&job, p, pieces});
    // As many threads woken as there are tasks: the others sleep on.
    if (pieces > 1) {
      work_ready_.notify_all();
    } else {
      work_ready_.notify_one();
    }
  }

  // Waits a while for the job to be finished (or only to have its output made): true when it is.
  bool wait_for(const Job& job, std::chrono::milliseconds most, bool until_opened = false) {
    std::unique_lock lock(mutex_);
    return job_done_.wait_for(lock, most,
                              [&] { return job.finished || (until_opened && job.opened); });
  }

  // Ends the writing: no task is taken any more, and those in work end early. Returns once every
  // thread has stopped.
  void stop() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      cancelled_ = true;
      work_ready_.notify_all();
    }
    for (Writer& w : writers_) {
      if (w.thread.joinable()) w.thread.join();
    }
  }

 private:
  struct Writer {
    FilePtr archive;
    std::unique_ptr<RecordBuffers> buffers;
    std::unique_ptr<FlacEncoder> flac;
    std::thread thread;
  };

  void push(const Task& task) {
    tasks_[(first_ + queued_) % tasks_.size()] = task;
    ++queued_;
  }

  void work(Writer& w) {
    for (;;) {
      Task task{};
      {
        std::unique_lock lock(mutex_);
        work_ready_.wait(lock, [&] { return stopping_ || queued_ > 0; });
        if (stopping_) return;
        task = tasks_[first_];
        first_ = (first_ + 1) % tasks_.size();
        --queued_;
      }
      if (task.pieces == 0) {
        write_whole(w, *task.job);
      } else {
        write_one_piece(w, task);
      }
    }
  }

  // The record through its output's sink: a WAV or FLAC file, made ready for its name.
  void write_whole(Writer& w, Job& job) {
    int err = 0;
    int open_err = 0;
    char refusal[sizeof job.refusal] = "";
    std::int32_t written = 0;
    bool opened = true;
    if (job.open_on_writer) {
      job.output.buffer = w.buffers->stream;
      opened = open_pending_output(job.output, job.name);
      if (!opened) open_err = errno;
      std::lock_guard lock(mutex_);
      job.output_open = opened;
      job.open_errno = open_err;
      job.opened = true;
      job_done_.notify_one();
    }
    // An output made by the walk is written through a stream of this thread's own.
    std::FILE* out = !opened              ? nullptr
                     : job.open_on_writer ? job.output.stream.get()
                                          : share_stream(job.output.stream.get());
    if (opened && out == nullptr) err = errno;
    if (out != nullptr) {
      if (!job.open_on_writer) {
        std::setvbuf(out, w.buffers->stream.data(), _IOFBF, w.buffers->stream.size());
      }
      seek_to(w.archive.get(), job.sound_at);
      WavOutput wav(out, true);
      std::optional<FlacSink> flac;
      SampleSink* sink = &wav;
      if (w.flac) sink = &flac.emplace(*w.flac, out, true, job.source);
      Counted counted(*sink, job.done_bytes, cancelled_);
      errno = 0;
      written = write_sound(job.report, w.archive.get(), counted, *w.buffers);
      if (written == RECORD_OUTPUT_REFUSED && sink->refusal() != nullptr) {
        std::snprintf(refusal, sizeof refusal, "%s", sink->refusal());
      }
      const int failed_with = errno;
      if (!job.open_on_writer) err = close_written(out);
      if (err == 0) err = prepare_pending_output(job.output);
      if (err == 0 && written == RECORD_OUTPUT_REFUSED && refusal[0] == '\0') {
        err = failed_with != 0 ? failed_with : EIO;
      }
    }
    std::lock_guard lock(mutex_);
    job.written = written;
    job.write_errno = err;
    std::memcpy(job.refusal, refusal, sizeof refusal);
    finish(job);
  }

  // One piece of a long record, at its place in the output.
  void write_one_piece(Writer& w, const Task& task) {
    Job& job = *task.job;
    const SoundPlan& plan = job.report.sound;
    const SoundPiece piece = sound_piece(plan, task.piece, task.pieces);
    int err = 0;
    const std::int64_t written =
        write_piece(plan, job.sound_at, piece, w.archive.get(), job.output.stream.get(), *w.buffers,
                    job.done_bytes, cancelled_, err);
    const std::int64_t expected =
        plan.kind == SoundKind::ADPCM
            ? (piece.to - piece.from) / ADPCM_BLOCK_SIZE * ADPCM_BLOCK_PCM_BYTES
            : piece.to - piece.from;
    std::lock_guard lock(mutex_);
    job.written += written;
    if (job.write_errno == 0) job.write_errno = err;
    if (err == 0 && written < expected) job.short_read = true;
    if (--job.pieces_left == 0) finish(job);
  }

  void finish(Job& job) {
    job.finished = true;
    job_done_.notify_one();  // only the walk's thread waits for a job
  }

  std::mutex mutex_;
  std::condition_variable work_ready_;
  std::condition_variable job_done_;
  std::vector<Task> tasks_;  // a ring, set up once
  std::size_t first_ = 0;
  std::size_t queued_ = 0;
  bool stopping_ = false;
  std::atomic<bool> cancelled_{false};
  std::vector<Writer> writers_;  // never grows once the threads run: they hold its elements
};

// The walk on several threads: the records read ahead in a ring of jobs, finished in order.
class Walker {
 public:
  Walker(Walk& walk, int& count, int jobs)
      : walk_(walk),
        count_(count),
        ring_(static_cast<std::size_t>(std::min(4 * jobs, 48))),
        writers_(walk, ring_.size() * static_cast<std::size_t>(2 * jobs)),
        line_(progress(walk), &ProgressLine::Clock::now) {
    for (auto& job : ring_) job = std::make_unique<Job>();
  }

  int walk() {
    if (!writers_.ready()) return walk_on_one_thread(walk_, count_);
    for (;;) {
      while (plan_next()) {
      }
      if (first_ == planned_) return 0;
      const int status = finish(job_at(first_));
      if (status == RESUME) return resume_on_one_thread(job_at(first_));
      if (status != 0) {
        end_early(first_);
        return status;
      }
      ++first_;
    }
  }

 private:
  static constexpr int RESUME = -1;

  Job& job_at(std::size_t n) { return *ring_[n % ring_.size()]; }

  // Reads the next record ahead when there is room and nothing holds the planning back. False
  // when no record was read.
  bool plan_next() {
    if (done_planning_ || paused_ || planned_ - first_ >= ring_.size()) return false;
    if (!(count_-- > 0 && walk_.offset < walk_.archive.length)) {
      done_planning_ = true;
      return false;
    }
    Job& job = job_at(planned_++);
    job.start(walk_, count_);
    plan(job);
    if (job.kind == JobKind::ONE_THREAD) {
      paused_ = true;  // its turn comes with the walk's index and offset where they stand
      return false;
    }
    if (job.kind == JobKind::FAILED) {
      done_planning_ = true;  // the walk ends there
    } else {
      ++walk_.index;
    }
    return true;
  }

  // Everything convert_one does before the samples, its texts kept in the job's transcript.
  void plan(Job& job) {
    walk_.records.progress.transcript = &job.transcript;
    plan_with_transcript(job);
    walk_.records.progress.transcript = nullptr;
  }

  void plan_with_transcript(Job& job) {
    const bool named = go_to_record(walk_);
    std::memcpy(job.name, walk_.name, sizeof job.name);
    // A template's missing folders are made in the record's turn, as the walk on one thread
    // makes them: a run that ends before it leaves none.
    if (named && walk_.options.name_template != nullptr && !folders_exist_above(walk_.name)) {
      job.kind = JobKind::ONE_THREAD;
      return;
    }
    progress(walk_).say("(offset:0x%08llx) %s ... ", printed(walk_.offset), walk_.name);
    switch (check_before_output(walk_, named)) {
      case BeforeOutput::NAME_TOO_LONG:
        return job.fail(0, nullptr, ENAMETOOLONG);
      case BeforeOutput::KEEP: {
        const std::optional<std::int32_t> failure = pass_over_existing(walk_);
        if (failure) return job.fail(*failure);
        job.kind = JobKind::KEPT;
        return;
      }
      case BeforeOutput::IS_THE_ARCHIVE:
        return job.fail(0, IS_THE_ARCHIVE_TEXT);
      case BeforeOutput::WRITE:
        break;
    }
    job.line_end = job.transcript.size();
    // Where the system allows, the writing thread makes the output; else it is made here, and
    // each writing thread writes through a stream of its own.
    job.open_on_writer = outputs_open_on_any_thread();
    if (!job.open_on_writer && !open_here(job)) return job.fail(0, nullptr, errno);
    std::FILE* archive = walk_.archive.stream.get();
    job.length = scan_record(walk_.records, archive, job.report);
    if (!job.report.planned || job.length <= 0) {
      // A record of length 0 or less would be converted again and again. Whether its output
      // could be made, and under --flac whether it would be refused, comes first on one thread:
      // where they are not known yet, the record is done there, in its turn.
      if (job.open_on_writer || (job.report.planned && walk_.flac)) {
        job.discard();
        restore_format(job);
        job.kind = JobKind::ONE_THREAD;
        return;
      }
      return job.fail(job.length);
    }
    job.sound_at = walk_.archive.length - bytes_left(archive, walk_.archive.length);
    job.source = flac_source(walk_);
    walk_.offset = next_record_offset(walk_.offset, job.length);
    const SoundPlan& sound = job.report.sound;
    const bool long_record = sound.to_read >= PIECES_FROM && !walk_.flac;
    job.kind = long_record ? JobKind::PIECES : JobKind::WRITE;
    if (long_record && job.open_on_writer) {
      // The pieces are written at once into one output, made here before them.
      job.open_on_writer = false;
      if (!open_here(job)) {
        job.transcript.resize(job.line_end);
        return job.fail(0, nullptr, errno);
      }
    }
    if (long_record) {
      reserve_room(job.output.stream.get(),
                   static_cast<std::int64_t>(wav_file_bytes(sound.data_bytes)));
    }
    writers_.hand_over(job, long_record ? 2 * writers_.count() : 0);
  }

  // Makes the record's output on this thread; each writing thread writes it through a stream of
  // its own. False, errno telling why, when it cannot be made.
  bool open_here(Job& job) {
    job.output.buffer = {};
    job.output_open = open_pending_output(job.output, job.name);
    return job.output_open;
  }

  void restore_format(const Job& job) {
    walk_.records.format = job.format;
    walk_.records.format_read = job.format_read;
  }

  // The walk's view of the record in its turn, for the texts of its failures.
  void stand_at(const Job& job) {
    walk_.index = job.index;
    walk_.offset = job.offset;
    std::memcpy(walk_.name, job.name, sizeof walk_.name);
  }

  // The record in its turn: 0 when the walk goes on, RESUME when the walk on one thread is to do
  // it again and go on from there, else the run's status.
  int finish(Job& job) {
    if (job.kind == JobKind::ONE_THREAD) return finish_on_this_thread(job);
    if (job.kind != JobKind::WRITE || !job.open_on_writer) {
      show_transcript(job.transcript);
    } else {
      // The walk on one thread makes the output before it reads the rates: they are shown once
      // the writing thread has made it, and not when it could not.
      show_transcript(std::string_view(job.transcript).substr(0, job.line_end));
      while (!writers_.wait_for(job, std::chrono::milliseconds(plan_next() ? 0 : 100), true)) {
      }
      if (job.open_errno == 0)
        show_transcript(std::string_view(job.transcript).substr(job.line_end));
    }
    if (job.kind == JobKind::KEPT) return 0;
    if (job.kind == JobKind::FAILED) {
      stand_at(job);
      job.discard();
      if (job.reason != nullptr) return output_failed(walk_, job.reason);
      if (job.failure_errno != 0) return output_failed(walk_, system_error_text(job.failure_errno));
      return record_failed(walk_, job.failure);
    }
    wait_for(job);
    // The reading ahead stands further on; the texts of this record are told from its own place.
    const int index = walk_.index;
    const std::int64_t offset = walk_.offset;
    stand_at(job);
    const int status = finish_written(job);
    if (status == 0) {
      walk_.index = index;
      walk_.offset = offset;
    }
    return status;
  }

  // The samples written, on the record's line while it is the one in work.
  void wait_for(Job& job) {
    const bool shown = walk_.standard_output.terminal && progress(walk_).shown;
    if (shown) line_.start(std::int64_t{static_cast<std::uint32_t>(job.report.sound.data_bytes)});
    while (!writers_.wait_for(job, std::chrono::milliseconds(plan_next() ? 0 : 100))) {
      if (shown) line_.update(job.done_bytes.load());
    }
    if (shown) line_.erase();
  }

  int finish_written(Job& job) {
    const bool in_flight_after = planned_ - first_ > 1;
    if (job.open_errno != 0) {
      return output_failed(walk_, system_error_text(job.open_errno));
    }
    if (job.refusal[0] != '\0') {
      job.discard();
      return output_refused(walk_, job.refusal);
    }
    // Room that the records written at the same time took could be what this one lacked: it is
    // done again alone, as the walk on one thread would have done it.
    if (job.short_read || (out_of_room(job.write_errno) && in_flight_after)) {
      return RESUME;
    }
    if (job.write_errno != 0) {
      job.discard();
      return output_failed(walk_, system_error_text(job.write_errno));
    }
    if (job.kind == JobKind::PIECES) {
      const SoundPlan& sound = job.report.sound;
      const auto written = static_cast<std::int32_t>(job.written);
      const WavHeader header = wav_header(job.report.format.rate, written, sound.layout.channels,
                                          sound.layout.bits_per_sample);
      std::FILE* out = job.output.stream.get();
      const bool padded =
          wav_pad_bytes(written) == 0 || write_at(out, WAV_HEADER_SIZE + job.written, WAV_PAD_BYTE);
      if (!padded || !write_at(out, 0, header)) {
        const int err = errno;
        job.discard();
        return output_failed(walk_, system_error_text(err));
      }
    }
    job.output_open = false;
    const bool named = job.kind == JobKind::PIECES ? commit_pending_output(job.output)
                                                   : commit_prepared_output(job.output);
    if (!named) return output_failed(walk_, system_error_text(errno));
    progress(walk_).say("ok!\n");
    warn_of(job.index, job.report, walk_.output_kind);
    return 0;
  }

  // A record that the walk on this thread does in its turn; the reading ahead goes on after it.
  int finish_on_this_thread(Job& job) {
    stand_at(job);
    ensure_buffers();
    if (const int status = convert_one(walk_); status != 0) return status;
    ++walk_.index;
    paused_ = false;
    return 0;
  }

  // The writing stopped, every later record's temporary removed.
  void end_early(std::size_t from) {
    writers_.stop();
    for (std::size_t n = from; n < planned_; ++n) job_at(n).discard();
  }

  // The record, and all after it, on this thread alone. Its line is on the screen already, as
  // far as the transcript went.
  int resume_on_one_thread(Job& job) {
    end_early(first_);
    stand_at(job);
    restore_format(job);
    count_ = job.count;
    ensure_buffers();
    walk_.records.progress.already_shown = job.transcript.size();
    const int status = convert_one(walk_);
    walk_.records.progress.already_shown = 0;
    if (status != 0) return status;
    ++walk_.index;
    return walk_on_one_thread(walk_, count_);
  }

  void ensure_buffers() {
    if (!walk_.records.buffers) walk_.records.buffers = std::make_unique<RecordBuffers>();
  }

  Walk& walk_;
  int& count_;
  std::vector<std::unique_ptr<Job>> ring_;
  Writers writers_;
  ProgressLine line_;
  std::size_t first_ = 0;    // the record whose turn it is
  std::size_t planned_ = 0;  // the records read ahead so far
  bool done_planning_ = false;
  bool paused_ = false;
};

}  // namespace

void open_readers(Walk& walk, int jobs) {
  for (int t = 0; t < jobs; ++t) {
    Archive archive;
    // The archive again, by its name, for reading at a place of each thread's own: only when it
    // is the very file the walk reads. Else the walk stays on one thread.
    if (open_archive(walk.options.archive, archive) != ArchiveOpen::OPENED ||
        !(archive.identity == walk.archive.identity)) {
      walk.readers.clear();
      return;
    }
    walk.readers.push_back(std::move(archive.stream));
  }
}

int convert_on_jobs(Walk& walk, int& count, int jobs) {
  Walker walker(walk, count, jobs);
  return walker.walk();
}

}  // namespace druvisk
