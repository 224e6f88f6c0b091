// The record pipeline driven by a scripted executor: records carried out in an order of the
// script's, one of them failing as the script says. Whatever the order and however many are in
// flight, the texts, the status and the files are those of the run on one thread with the same
// failure, and no temporary is left.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "adpcm_encoder.hpp"
#include "driver/executors.hpp"
#include "driver/walk.hpp"
#include "helpers.hpp"

namespace {

using kwq::Bytes;
using testing_support::ScratchDir;

enum class Fault { NONE, OPEN_FAILS, WRITE_FAILS, NO_ROOM_AT_CLOSE, REFUSED };
enum class Order { AS_PLANNED, REVERSED };

// When a record's turn comes, every record handed over by then is carried out at once, by the
// inline executor's own steps, in the script's order; the record `faulty` then fails as the
// script says.
class Scripted final : public druvisk::Executor {
 public:
  Scripted(druvisk::Split& split, std::size_t room, Order order, int faulty, Fault fault)
      : inner_(druvisk::inline_executor(split)),
        room_(room),
        order_(order),
        faulty_(faulty),
        fault_(fault) {}

  std::size_t room() const override { return room_; }
  void start(druvisk::RecordJob& job) override { waiting_.push_back(&job); }

  void make_output(druvisk::RecordJob&, druvisk::PlanAhead& ahead) override {
    while (ahead.plan_next()) {
    }
    if (order_ == Order::REVERSED) std::reverse(waiting_.begin(), waiting_.end());
    for (druvisk::RecordJob* job : waiting_) carry_out(*job, ahead);
    in_flight_.insert(in_flight_.end(), waiting_.begin(), waiting_.end());
    waiting_.clear();
  }

  void complete(druvisk::RecordJob&, druvisk::PlanAhead&) override {}

  void end_early() override {
    for (druvisk::RecordJob* job : in_flight_) job->discard();
  }

 private:
  void carry_out(druvisk::RecordJob& job, druvisk::PlanAhead& ahead) {
    const bool kept_or_failed =
        job.plan.kind == druvisk::JobKind::KEPT || job.plan.kind == druvisk::JobKind::FAILED;
    if (kept_or_failed) return;
    inner_->make_output(job, ahead);
    const bool faulty = job.plan.index == faulty_;
    if (faulty && fault_ == Fault::OPEN_FAILS) {
      job.discard();
      job.open_errno = EACCES;
      return;
    }
    if (job.open_errno == 0) inner_->complete(job, ahead);
    if (!faulty) return;
    if (fault_ == Fault::WRITE_FAILS) job.carried.write_errno = EIO;
    if (fault_ == Fault::NO_ROOM_AT_CLOSE) job.carried.close_errno = ENOSPC;
    if (fault_ == Fault::REFUSED) std::strcpy(job.carried.refusal, "the script refuses it");
  }

  std::unique_ptr<druvisk::Executor> inner_;
  std::size_t room_;
  Order order_;
  int faulty_;
  Fault fault_;
  std::vector<druvisk::RecordJob*> waiting_;
  std::vector<druvisk::RecordJob*> in_flight_;
};

struct Outcome {
  int status = -1;
  std::string out, err;
  std::vector<std::pair<std::string, Bytes>> files;
};

// Splits the archive in dir into dir/out with the scripted executor, in this process.
Outcome split_scripted(const ScratchDir& dir, std::size_t room, Order order, int faulty,
                       Fault fault) {
  std::filesystem::remove_all(dir / "out");
  std::filesystem::create_directory(dir / "out");
  const std::string archive = dir / "a.kwq";
  const std::string name_template = dir / "out/%d.wav";
  druvisk::Options options;
  options.archive = archive.c_str();
  options.name_template = name_template.c_str();
  druvisk::Settings settings;
  druvisk::Split split(options, settings);
  const char* problem = nullptr;
  EXPECT_TRUE(druvisk::read_name_template(options.name_template, split.name_template, problem));
  EXPECT_TRUE(druvisk::open_archive(options.archive, split.archive));
  split.records.archive_length = split.archive.length;
  druvisk::begin_outputs(std::span(&split.archive.identity, 1));
  druvisk::Cursor cursor(split.archive.length, settings.first, settings.count);
  Scripted executor(split, room, order, faulty, fault);
  Outcome outcome;
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  outcome.status = druvisk::walk_records(split, cursor, executor);
  outcome.out = ::testing::internal::GetCapturedStdout();
  outcome.err = ::testing::internal::GetCapturedStderr();
  for (const std::string& name : testing_support::names_in(dir / "out")) {
    outcome.files.emplace_back(name, kwq::read_file(dir / ("out/" + name)));
  }
  // Every temporary of the run is gone, also those that have no name: the platform's table of
  // outputs in work is free again.
  const std::string probe = dir / "probe";
  std::vector<druvisk::PendingOutput> free(
      static_cast<std::size_t>(druvisk::most_outputs_in_work()));
  for (druvisk::PendingOutput& output : free) {
    EXPECT_TRUE(druvisk::open_pending_output(output, probe.c_str())) << "a temporary is left";
  }
  for (druvisk::PendingOutput& output : free) druvisk::discard_pending_output(output);
  return outcome;
}

TEST(Pipeline, AnyOrderAndAnyFailureEndAsOnOneThread) {
  ScratchDir dir;
  std::vector<Bytes> records;
  for (int r = 0; r < 20; ++r) {
    const std::vector<std::int16_t> tone = kwq::tone(500 + 37 * r, 1, 300 + 20 * r, 22050, 6000);
    records.push_back(r % 3 == 0 ? kwq::adpcm_record(kwq::random_adpcm_blocks(1 + r % 2, r), 37800)
                                 : kwq::pcm_record(tone, 1, 22050));
  }
  kwq::write_file(dir / "a.kwq", kwq::archive(records));
  struct Case {
    const char* what;
    int faulty;
    Fault fault;
  };
  const Case cases[] = {
      {"no failure", -1, Fault::NONE},
      {"the first output cannot be made", 0, Fault::OPEN_FAILS},
      {"record 7's output cannot be made", 7, Fault::OPEN_FAILS},
      {"a write of record 5 fails", 5, Fault::WRITE_FAILS},
      {"record 12 runs out of room at its close", 12, Fault::NO_ROOM_AT_CLOSE},
      {"record 19, the last, is refused", 19, Fault::REFUSED},
  };
  for (const Case& c : cases) {
    const Outcome one = split_scripted(dir, 1, Order::AS_PLANNED, c.faulty, c.fault);
    EXPECT_EQ(one.status, c.fault == Fault::NONE ? 0 : 1) << c.what;
    EXPECT_EQ(one.files.size(), c.fault == Fault::NONE ? 20u : static_cast<std::size_t>(c.faulty))
        << c.what << ": the records before the failure, no temporary";
    for (const std::size_t room : {2u, 8u, 48u}) {
      for (const Order order : {Order::AS_PLANNED, Order::REVERSED}) {
        const std::string what = std::string(c.what) + ", " + std::to_string(room) + " in flight" +
                                 (order == Order::REVERSED ? ", reversed" : "");
        const Outcome many = split_scripted(dir, room, order, c.faulty, c.fault);
        EXPECT_EQ(many.status, one.status) << what;
        EXPECT_EQ(many.out, one.out) << what;
        EXPECT_EQ(many.err, one.err) << what;
        EXPECT_EQ(many.files, one.files) << what;
      }
    }
  }
}

}  // namespace
