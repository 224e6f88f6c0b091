// How far a long record has got, on its progress line while it is written: a percentage, shown
// once the record has taken about a second and updated a few times a second, then erased, so that
// the line reads as it always does once the record is done. Only for a terminal.
#pragma once

#include <chrono>

#include "common/console.hpp"
#include "common/sample_sink.hpp"

namespace druvisk {

// The percentage on the line, by the bytes of samples done of those planned.
class ProgressLine {
 public:
  using Clock = std::chrono::steady_clock;
  using Now = Clock::time_point (*)();

  static constexpr Clock::duration SHOWN_AFTER = std::chrono::seconds(1);
  static constexpr Clock::duration UPDATED_EVERY = std::chrono::milliseconds(250);

  ProgressLine(const Progress& progress, Now now) : progress_(progress), now_(now) {}

  void start(std::int64_t planned_bytes);
  void update(std::int64_t done_bytes);
  void erase();

 private:
  const Progress& progress_;
  Now now_;
  Clock::time_point started_{};
  Clock::time_point shown_{};
  double planned_ = 0;
  int shown_width_ = 0;  // the characters of the percentage on the line now
};

// The line's percentage for a record written through a sink on this thread.
class ProgressMeter final : public SampleSink {
 public:
  ProgressMeter(SampleSink& output, const Progress& progress,
                ProgressLine::Now now = &ProgressLine::Clock::now)
      : output_(output), line_(progress, now) {}

  bool begin(const SampleFormat& format, std::int32_t planned_bytes) override;
  bool put(std::span<const std::uint8_t> samples) override;
  bool end(std::int32_t written) override;
  const char* refusal() const override { return output_.refusal(); }

 private:
  SampleSink& output_;
  ProgressLine line_;
  std::int64_t done_ = 0;
};

}  // namespace druvisk
