#include "driver/executors.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>

#include "driver/names.hpp"
#include "driver/progress_meter.hpp"
#include "flac/flac_sink.hpp"
#include "platform/stream.hpp"
#include "wav/wav_header.hpp"
#include "wav/wav_output.hpp"

namespace druvisk {

namespace {

// A record this long is written in pieces by several threads at once; a shorter one by one.
constexpr std::int64_t PIECES_FROM = std::int64_t{4} << 20;
// The buffers of a writing thread: smaller than the walk's own, as several are in work.
constexpr std::size_t THREAD_PCM_BYTES = 12 * 10923;  // about 128 KiB
constexpr std::size_t THREAD_STREAM_BYTES = std::size_t{1} << 17;

// Writes a planned record's samples into out through the sink the options ask for (a WAV file or
// stream, or FLAC), with wrap's sink between (a meter, a count), and keeps in carried what came
// of it. The archive is positioned here; the job's plan and report are only read.
template <typename Wrap>
void write_samples(const RecordJob& job, Carried& carried, std::FILE* archive, std::FILE* out,
                   bool rewindable, FlacEncoder* flac, RecordBuffers& buffers, Wrap&& wrap) {
  WavOutput wav(out, rewindable);
  std::optional<FlacSink> flac_sink;
  SampleSink* sink = &wav;
  if (flac != nullptr) sink = &flac_sink.emplace(*flac, out, rewindable, job.plan.source);
  seek_to(archive, job.plan.sound_at);
  errno = 0;
  const std::int32_t written = write_sound(job.report, archive, wrap(*sink), buffers);
  if (written == RECORD_OUTPUT_REFUSED) {
    if (const char* why = sink->refusal(); why != nullptr) {
      std::snprintf(carried.refusal, sizeof carried.refusal, "%s", why);
    } else {
      carried.write_errno = errno != 0 ? errno : EIO;
    }
    return;
  }
  carried.written = written;
  // Fewer samples and the archive at its end: it was cut short while the record was read.
  carried.short_read = written < job.report.sound.data_bytes && std::feof(archive) != 0;
}

// Whether nothing failed while the samples were written.
bool written_whole(const Carried& carried) {
  return carried.refusal[0] == '\0' && carried.write_errno == 0;
}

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
    if (job.plan.make_folders && !make_folders_above(job.plan.name)) {
      job.open_errno = errno;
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
    write_samples(job, job.carried, split_.archive.stream.get(), out, rewindable, split_.flac.get(),
                  buffers(), [&](SampleSink& sink) -> SampleSink& {
                    return metered ? meter.emplace(sink, split_.progress) : sink;
                  });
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

// A piece of work for a writing thread: a whole record, or one of its pieces.
struct Task {
  RecordJob* job;
  int piece;
};

// The writing threads, each with its own view of the archive, its buffers and its encoder.
class Writers {
 public:
  Writers(Split& split, std::size_t most_tasks) : tasks_(most_tasks) {
    for (FilePtr& reader : split.readers) {
      auto& w = writers_.emplace_back();
      w.archive = std::move(reader);
      w.buffers = std::make_unique<RecordBuffers>(THREAD_PCM_BYTES, THREAD_STREAM_BYTES);
      if (split.options.flac) w.flac = std::make_unique<FlacEncoder>();
    }
    split.readers.clear();
    for (Writer& w : writers_) w.thread = std::thread([this, &w] { work(w); });
  }

  ~Writers() { stop(); }
  Writers(const Writers&) = delete;
  Writers& operator=(const Writers&) = delete;

  int count() const { return static_cast<int>(writers_.size()); }

  // The record's tasks (its pieces, or itself whole), to be taken in the order given.
  void hand_over(RecordJob& job) {
    std::lock_guard lock(mutex_);
    const int tasks = std::max(job.pieces, 1);
    job.pieces_left = tasks;
    for (int p = 0; p < tasks; ++p) push(Task{&job, p});
    // As many threads woken as there are tasks: the others sleep on.
    if (tasks > 1) {
      work_ready_.notify_all();
    } else {
      work_ready_.notify_one();
    }
  }

  // Waits a while for the job to be finished (or only to have its output made): true when it is.
  bool wait_for(const RecordJob& job, std::chrono::milliseconds most, bool until_opened = false) {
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
      if (task.job->pieces == 0) {
        write_whole(w, *task.job);
      } else {
        write_one_piece(w, task);
      }
    }
  }

  // The record through its output's sink, into an output made here: a WAV or FLAC file, made
  // ready for its name.
  void write_whole(Writer& w, RecordJob& job) {
    const int open_errno = make_temporary(job, w.buffers->stream);
    const bool opened = open_errno == 0;
    {
      std::lock_guard lock(mutex_);
      job.output_open = opened;
      job.open_errno = open_errno;
      job.opened = true;
      job_done_.notify_one();
    }
    Carried carried;
    std::optional<Counted> counted;
    if (opened) {
      write_samples(job, carried, w.archive.get(), job.output.stream.get(), true, w.flac.get(),
                    *w.buffers, [&](SampleSink& sink) -> SampleSink& {
                      return counted.emplace(sink, job.done_bytes, cancelled_);
                    });
      close_for_its_name(job, carried);
    }
    std::lock_guard lock(mutex_);
    job.carried = carried;
    finish(job);
  }

  // One piece of a long record, at its place in the output.
  void write_one_piece(Writer& w, const Task& task) {
    RecordJob& job = *task.job;
    const SoundPlan& plan = job.report.sound;
    const SoundPiece piece = sound_piece(plan, task.piece, job.pieces);
    int err = 0;
    const std::int64_t written =
        write_piece(plan, job.plan.sound_at, piece, w.archive.get(), job.output.stream.get(),
                    *w.buffers, job.done_bytes, cancelled_, err);
    const std::int64_t expected =
        plan.kind == SoundKind::ADPCM
            ? (piece.to - piece.from) / ADPCM_BLOCK_SIZE * ADPCM_BLOCK_PCM_BYTES
            : piece.to - piece.from;
    std::lock_guard lock(mutex_);
    job.carried.written += written;
    if (job.carried.write_errno == 0) job.carried.write_errno = err;
    if (err == 0 && written < expected) job.carried.short_read = true;
    if (--job.pieces_left == 0) finish(job);
  }

  void finish(RecordJob& job) {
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
        started_(room_) {}

  std::size_t room() const override { return room_; }

  void start(RecordJob& job) override {
    job.pieces = 0;
    job.opened = false;
    job.finished = false;
    job.done_bytes = 0;
    started_[(first_ + in_ring_++) % started_.size()] = &job;
    const RecordPlan& plan = job.plan;
    job.handed_over =
        !all_inline_ && plan.kind == JobKind::WRITE && plan.length > 0 && !plan.make_folders;
    if (!job.handed_over) return;
    const SoundPlan& sound = job.report.sound;
    // A long record is written in pieces at once, into one output made here before them; any
    // other's output is made by the writing thread that writes it.
    if (sound.to_read >= PIECES_FROM && !split_.flac) {
      job.opened = true;
      job.open_errno = make_temporary(job, {});
      job.output_open = job.open_errno == 0;
      if (!job.output_open) {
        job.finished = true;
        return;
      }
      job.pieces = 2 * writers_.count();
      reserve_room(job.output.stream.get(),
                   static_cast<std::int64_t>(wav_file_bytes(sound.data_bytes)));
    }
    writers_.hand_over(job);
  }

  void make_output(RecordJob& job, PlanAhead& ahead) override {
    if (!job.handed_over) return inline_.make(job);
    while (!writers_.wait_for(job, std::chrono::milliseconds(ahead.plan_next() ? 0 : 100), true)) {
    }
  }

  void complete(RecordJob& job, PlanAhead& ahead) override {
    retire_through(job);
    if (!job.handed_over) return inline_.carry_out(job);
    wait_for(job, ahead);
    if (job.pieces > 0) end_pieces(job);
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
    for (std::size_t i = 0; i < in_ring_; ++i) started(i).discard();
  }

 private:
  RecordJob& started(std::size_t i) { return *started_[(first_ + i) % started_.size()]; }

  // The records started up to this one have had their turns.
  void retire_through(const RecordJob& job) {
    while (in_ring_ > 0) {
      const RecordJob* retired = started_[first_];
      first_ = (first_ + 1) % started_.size();
      --in_ring_;
      if (retired == &job) return;
    }
  }

  // The samples written, on the record's line while it is the one in work.
  void wait_for(RecordJob& job, PlanAhead& ahead) {
    const bool shown = split_.standard_output.terminal && split_.progress.shown;
    if (shown) line_.start(std::int64_t{static_cast<std::uint32_t>(job.report.sound.data_bytes)});
    while (!writers_.wait_for(job, std::chrono::milliseconds(ahead.plan_next() ? 0 : 100))) {
      if (shown) line_.update(job.done_bytes.load());
    }
    if (shown) line_.erase();
  }

  // A long record's pieces are all written: its pad byte and header, then the close.
  void end_pieces(RecordJob& job) {
    Carried& c = job.carried;
    if (c.write_errno != 0 || c.short_read) return;
    const SoundPlan& sound = job.report.sound;
    const auto written = static_cast<std::int32_t>(c.written);
    const WavHeader header = wav_header(job.report.format.rate, written, sound.layout.channels,
                                        sound.layout.bits_per_sample);
    std::FILE* out = job.output.stream.get();
    const bool padded =
        wav_pad_bytes(written) == 0 || write_at(out, WAV_HEADER_SIZE + c.written, WAV_PAD_BYTE);
    if (!padded || !write_at(out, 0, header)) {
      c.write_errno = errno;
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
      started(i).forget_results();
      started(i).handed_over = false;
    }
  }

  Split& split_;
  std::size_t room_;
  Writers writers_;
  Inline inline_;
  ProgressLine line_;
  // The records started and not yet completed, in their order: a ring as large as the walk's.
  std::vector<RecordJob*> started_;
  std::size_t first_ = 0;
  std::size_t in_ring_ = 0;
  bool all_inline_ = false;
};

}  // namespace

void open_readers(Split& split, int jobs) {
  for (int t = 0; t < jobs; ++t) {
    Archive archive;
    // The archive again, by its name, for reading at a place of each thread's own: only when it
    // is the very file the walk reads. Else the walk stays on one thread.
    if (open_archive(split.options.archive, archive) != ArchiveOpen::OPENED ||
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
