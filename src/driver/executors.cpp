#include "driver/executors.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>

#include "common/worker_pool.hpp"
#include "driver/names.hpp"
#include "driver/progress_meter.hpp"
#include "platform/stream.hpp"

namespace druvisk {

namespace {

// A record this long is written in pieces by several threads at once; a shorter one by one.
constexpr std::int64_t PIECES_FROM = std::int64_t{4} << 20;
// The buffers of a writing thread: smaller than the walk's own, as several are in work.
constexpr std::size_t THREAD_PCM_BYTES = 12 * 10923;  // about 128 KiB
constexpr std::size_t THREAD_STREAM_BYTES = std::size_t{1} << 17;

// Makes the record's temporary, through the buffer given (none: the C library's): 0, or why it
// cannot be made.
int make_temporary(RecordJob& job, std::span<char> buffer) {
  job.output.buffer = buffer;
  const Status made = open_pending_output(job.output, job.plan.name);
  return made ? 0 : made.failure().system_error;
}

// The output closed, ready for its name, once its samples are written whole.
void close_for_its_name(RecordJob& job, Carried& carried) {
  if (!written_whole(carried)) return;
  if (const Status ready = prepare_pending_output(job.output); !ready) {
    carried.close_errno = ready.failure().system_error;
  }
}

// The inline executor: each record in its turn, on the walk's thread.
class Inline final : public Executor {
 public:
  explicit Inline(Split& split) : split_(split) {}

  std::size_t room() const override { return 1; }
  void start(RecordJob&) override {}

  void make_output(RecordJob& job, PlanAhead&) override { make(job); }

  void complete(RecordJob& job, PlanAhead&) override { carry_out(job); }

  void end_early() override {}

  // The two steps for any record, also one that another executor hands back.
  void make(RecordJob& job) {
    if (split_.settings.to_stdout) return;
    if (const Status made = job.plan.make_folders ? make_folders_above(job.plan.name) : Status{};
        !made) {
      job.open_errno = made.failure().system_error;
      return;
    }
    job.open_errno = make_temporary(job, buffers().stream);
    job.output_open = job.open_errno == 0;
  }

  void carry_out(RecordJob& job) {
    if (job.plan.kind != JobKind::WRITE) return;
    const bool to_stdout = split_.settings.to_stdout;
    std::FILE* out = to_stdout ? stdout : job.output.stream.get();
    const bool rewindable = !to_stdout || split_.standard_output.rewindable;
    // On a terminal, the percentage of a long record on its line while it is written.
    const bool metered = split_.standard_output.terminal && split_.progress.shown;
    std::optional<ProgressMeter> meter;
    SampleSink& sink = split_.writer->sink(out, rewindable, job.plan.source);
    write_samples(job, job.carried, split_.archive.stream.get(),
                  metered ? meter.emplace(sink, split_.progress) : sink, buffers());
    if (!to_stdout) close_for_its_name(job, job.carried);
  }

 private:
  // The walk's buffers, made once: with -j only once a record is carried out here.
  RecordBuffers& buffers() {
    if (!split_.records.buffers) split_.records.buffers = std::make_unique<RecordBuffers>();
    return *split_.records.buffers;
  }

  Split& split_;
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

// The threaded executor's own account of a record it was given: whether the writing threads
// carry it out, and how far they are. Written under the writers' lock once handed over.
struct InWork {
  RecordJob* job = nullptr;
  bool handed_over = false;  // to the writing threads, not carried out inline
  int pieces = 0;            // the long record's pieces, or 0 when it is written whole
  int pieces_left = 0;
  bool opened = false;
  bool finished = false;
  std::atomic<std::int64_t> done_bytes{0};
};

// A piece of work for a writing thread: a whole record, or one of its pieces.
struct Task {
  InWork* work;
  int piece;
};

// The writing threads, each with its own view of the archive, its buffers and its format's
// writer, which the worker of its index uses.
class Writers final : WorkerPool<Task>::Runner {
 public:
  Writers(Split& split, std::size_t most_tasks)
      : format_(*split.settings.format),
        writers_(one_for_each_reader(split)),
        pool_(static_cast<int>(writers_.size()), most_tasks, *this) {}

  ~Writers() { stop(); }
  Writers(const Writers&) = delete;
  Writers& operator=(const Writers&) = delete;

  int count() const { return static_cast<int>(writers_.size()); }

  // The record's tasks (its pieces, or itself whole), to be taken in the order given.
  void hand_over(InWork& work) {
    const int tasks = std::max(work.pieces, 1);
    work.pieces_left = tasks;
    pool_.hand_over(static_cast<std::size_t>(tasks), [&](std::size_t p) {
      return Task{&work, static_cast<int>(p)};
    });
  }

  // Waits a while for the record to be finished (or only to have its output made): true when it
  // is.
  bool wait_for(const InWork& work, std::chrono::milliseconds most, bool until_opened = false) {
    std::unique_lock lock(mutex_);
    return job_done_.wait_for(lock, most,
                              [&] { return work.finished || (until_opened && work.opened); });
  }

  // Ends the writing: no task is taken any more, and those in work end early. Returns once every
  // thread has stopped.
  void stop() {
    cancelled_ = true;
    pool_.stop();
  }

 private:
  struct Writer {
    FilePtr archive;
    std::unique_ptr<RecordBuffers> buffers;
    std::unique_ptr<FormatWriter> output;
  };

  static std::vector<Writer> one_for_each_reader(Split& split) {
    std::vector<Writer> writers;
    for (FilePtr& reader : split.readers) {
      writers.push_back(Writer{
          std::move(reader), std::make_unique<RecordBuffers>(THREAD_PCM_BYTES, THREAD_STREAM_BYTES),
          split.settings.format->writer()});
    }
    split.readers.clear();
    return writers;
  }

  void run(const Task& task, int worker) override {
    Writer& w = writers_[static_cast<std::size_t>(worker)];
    if (task.work->pieces == 0) {
      write_whole(w, *task.work);
    } else {
      write_one_piece(w, task);
    }
  }

  // The record through its output's sink, into an output made here, made ready for its name.
  void write_whole(Writer& w, InWork& work) {
    RecordJob& job = *work.job;
    const int open_errno = make_temporary(job, w.buffers->stream);
    const bool opened = open_errno == 0;
    {
      std::lock_guard lock(mutex_);
      job.output_open = opened;
      job.open_errno = open_errno;
      work.opened = true;
      job_done_.notify_one();
    }
    Carried carried;
    if (opened) {
      Counted counted(w.output->sink(job.output.stream.get(), true, job.plan.source),
                      work.done_bytes, cancelled_);
      write_samples(job, carried, w.archive.get(), counted, *w.buffers);
      close_for_its_name(job, carried);
    }
    std::lock_guard lock(mutex_);
    job.carried = carried;
    finish(work);
  }

  // One piece of a long record, at its place in the output.
  void write_one_piece(Writer& w, const Task& task) {
    InWork& work = *task.work;
    RecordJob& job = *work.job;
    const SoundPlan& plan = job.report.sound;
    const SoundPiece piece = sound_piece(plan, task.piece, work.pieces);
    int err = 0;
    const std::int64_t written =
        write_piece(plan, job.plan.sound_at, piece, w.archive.get(), job.output.stream.get(),
                    format_.pieces->samples_at, *w.buffers, work.done_bytes, cancelled_, err);
    const std::int64_t expected = plan.codec->samples_bytes(piece.to - piece.from);
    std::lock_guard lock(mutex_);
    job.carried.written += written;
    if (job.carried.write_errno == 0) job.carried.write_errno = err;
    if (err == 0 && written < expected) job.carried.short_read = true;
    if (--work.pieces_left == 0) finish(work);
  }

  void finish(InWork& work) {
    work.finished = true;
    job_done_.notify_one();  // only the walk's thread waits for a record
  }

  const OutputFormat& format_;
  std::mutex mutex_;  // over the records' results and the accounts of them
  std::condition_variable job_done_;
  std::atomic<bool> cancelled_{false};
  std::vector<Writer> writers_;  // one for each worker, by its index
  WorkerPool<Task> pool_;        // last: its workers start once the rest is set up
};

// The executor on threads: the writing threads carry the records out while the walk reads ahead.
// A record whose folders are made in its turn, or that ends the walk, is carried out inline in
// its turn; so is every record after one that ran short of room while later ones were written.
class Threaded final : public Executor {
 public:
  explicit Threaded(Split& split)
      : split_(split),
        room_(std::min<std::size_t>(4 * split.readers.size(),
                                    static_cast<std::size_t>(most_outputs_in_work()) * 3 / 4)),
        writers_(split, room_ * 2 * split.readers.size()),
        inline_(split),
        line_(split.progress, &ProgressLine::Clock::now),
        // One more than the walk's ring: the record whose turn it is keeps its account while the
        // walk plans the next in its place.
        started_(room_ + 1) {}

  std::size_t room() const override { return room_; }

  void start(RecordJob& job) override {
    InWork& work = started_[(first_ + in_ring_++) % started_.size()];
    work.job = &job;
    work.pieces = 0;
    work.opened = false;
    work.finished = false;
    work.done_bytes = 0;
    const RecordPlan& plan = job.plan;
    work.handed_over =
        !all_inline_ && plan.kind == JobKind::WRITE && plan.length > 0 && !plan.make_folders;
    if (!work.handed_over) return;
    const SoundPlan& sound = job.report.sound;
    // A long record is written in pieces at once, where its format can be, into one output made
    // here before them; any other's output is made by the writing thread that writes it.
    if (const PieceLayout* layout = split_.settings.format->pieces;
        layout != nullptr && sound.to_read >= PIECES_FROM) {
      work.opened = true;
      job.open_errno = make_temporary(job, {});
      job.output_open = job.open_errno == 0;
      if (!job.output_open) {
        work.finished = true;
        return;
      }
      work.pieces = 2 * writers_.count();
      reserve_room(job.output.stream.get(),
                   static_cast<std::int64_t>(layout->file_bytes(sound.data_bytes)));
    }
    writers_.hand_over(work);
  }

  void make_output(RecordJob& job, PlanAhead& ahead) override {
    const InWork& work = account_of(job);
    if (!work.handed_over) return inline_.make(job);
    while (!writers_.wait_for(work, std::chrono::milliseconds(ahead.plan_next() ? 0 : 100), true)) {
    }
  }

  void complete(RecordJob& job, PlanAhead& ahead) override {
    InWork& work = retire_through(job);
    if (!work.handed_over) return inline_.carry_out(job);
    wait_for(work, ahead);
    if (work.pieces > 0) end_pieces(job);
    const Carried& c = job.carried;
    bool later_in_flight = false;
    for (std::size_t i = 0; i < in_ring_; ++i) later_in_flight |= started(i).handed_over;
    // Room that the records written at the same time took could be what this one lacked, and an
    // archive cut short is read again as one thread reads it: the record is done again alone, and
    // the run goes on on one thread.
    if (c.short_read ||
        ((out_of_room(c.write_errno) || out_of_room(c.close_errno)) && later_in_flight)) {
      go_on_inline();
      job.forget_results();
      inline_.make(job);
      if (job.open_errno == 0) inline_.carry_out(job);
    }
  }

  void end_early() override {
    writers_.stop();
    for (std::size_t i = 0; i < in_ring_; ++i) started(i).job->discard();
  }

 private:
  InWork& started(std::size_t i) { return started_[(first_ + i) % started_.size()]; }

  InWork& account_of(const RecordJob& job) {
    for (std::size_t i = 0;; ++i) {
      if (started(i).job == &job) return started(i);
    }
  }

  // The records started up to this one have had their turns: its account, which stays until the
  // next record's turn.
  InWork& retire_through(const RecordJob& job) {
    for (;;) {
      InWork& retired = started_[first_];
      first_ = (first_ + 1) % started_.size();
      --in_ring_;
      if (retired.job == &job) return retired;
    }
  }

  // The samples written, on the record's line while it is the one in work.
  void wait_for(InWork& work, PlanAhead& ahead) {
    const bool shown = split_.standard_output.terminal && split_.progress.shown;
    const RecordJob& job = *work.job;
    if (shown) line_.start(std::int64_t{static_cast<std::uint32_t>(job.report.sound.data_bytes)});
    while (!writers_.wait_for(work, std::chrono::milliseconds(ahead.plan_next() ? 0 : 100))) {
      if (shown) line_.update(work.done_bytes.load());
    }
    if (shown) line_.erase();
  }

  // A long record's pieces are all written: its format makes the file whole around them, then the
  // close.
  void end_pieces(RecordJob& job) {
    Carried& c = job.carried;
    if (c.write_errno != 0 || c.short_read) return;
    const SoundPlan& sound = job.report.sound;
    const SampleFormat format{static_cast<std::uint32_t>(job.report.format.rate),
                              sound.layout.channels, sound.layout.bits_per_sample};
    if (const Status whole = split_.settings.format->pieces->finish(
            job.output.stream.get(), format, static_cast<std::int32_t>(c.written));
        !whole) {
      c.write_errno = whole.failure().system_error;
      return;
    }
    close_for_its_name(job, c);
  }

  // From here on every record is carried out inline: the writing stops, and the records handed
  // over after this one are made again in their turns.
  void go_on_inline() {
    writers_.stop();
    all_inline_ = true;
    for (std::size_t i = 0; i < in_ring_; ++i) {
      started(i).job->forget_results();
      started(i).handed_over = false;
    }
  }

  Split& split_;
  std::size_t room_;
  Writers writers_;
  Inline inline_;
  ProgressLine line_;
  // The records started and not yet completed, in their order, with the one whose turn it is.
  std::vector<InWork> started_;
  std::size_t first_ = 0;
  std::size_t in_ring_ = 0;
  bool all_inline_ = false;
};

}  // namespace

bool written_whole(const Carried& carried) {
  return carried.refusal[0] == '\0' && carried.write_errno == 0;
}

void write_samples(const RecordJob& job, Carried& carried, std::FILE* archive, SampleSink& sink,
                   RecordBuffers& buffers) {
  seek_to(archive, job.plan.sound_at);
  std::int32_t written = 0;
  const Status wrote = system_step([&] {
    written = write_sound(job.report, archive, sink, buffers);
    return written != RECORD_OUTPUT_REFUSED;
  });
  if (!wrote) {
    if (const char* why = sink.refusal(); why != nullptr) {
      std::snprintf(carried.refusal, sizeof carried.refusal, "%s", why);
    } else {
      carried.write_errno = wrote.failure().system_error;
    }
    return;
  }
  carried.written = written;
  // Fewer samples and the archive at its end: it was cut short while the record was read.
  carried.short_read = written < job.report.sound.data_bytes && std::feof(archive) != 0;
}

void open_readers(Split& split, int jobs) {
  for (int t = 0; t < jobs; ++t) {
    Archive archive;
    // The archive again, by its name, for reading at a place of each thread's own: only when it
    // is the very file the walk reads. Else the walk stays on one thread.
    if (!open_archive(split.options.archive, archive) ||
        !(archive.identity == split.archive.identity)) {
      split.readers.clear();
      return;
    }
    split.readers.push_back(std::move(archive.stream));
  }
}

std::unique_ptr<Executor> inline_executor(Split& split) {
  return std::make_unique<Inline>(split);
}

std::unique_ptr<Executor> threaded_executor(Split& split) {
  return std::make_unique<Threaded>(split);
}

}  // namespace druvisk
