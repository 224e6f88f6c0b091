/*
 * Passes samples on to another sink and shows the share of bytes done as a percentage on the
 * progress line. begin restarts the clock and the count, put adds to the count and may redraw, and
 * end erases the text. begin must come first, since update measures from the time it stored.
 */
#include "driver/progress_meter.hpp"

#include <cstdio>

namespace druvisk {

void ProgressLine::start(std::int64_t planned_bytes) {
  started_ = now_();
  planned_ = static_cast<double>(planned_bytes);
  shown_width_ = 0;
}

void ProgressLine::update(std::int64_t done_bytes) {
  const Clock::time_point t = now_();
  if (!progress_.shown || planned_ <= 0 || t - started_ < SHOWN_AFTER) return;
  if (shown_width_ > 0 && t - shown_ < UPDATED_EVERY) return;
  shown_ = t;
  // The text, then as many backspaces: the cursor stays where "ok!" is to go.
  char text[16];
  const int percent = static_cast<int>(100 * static_cast<double>(done_bytes) / planned_);
  const int width = std::snprintf(text, sizeof text, "%d%%", percent > 100 ? 100 : percent);
  erase();
  progress_.say("%s%.*s", text, width, "\b\b\b\b\b\b\b\b");
  shown_width_ = width;
}

void ProgressLine::erase() {
  if (shown_width_ == 0) return;
  // Blanks overwrite the text, then the cursor steps back: "42%" takes three of each. The width is
  // at most 4, for "100%".
  progress_.say("%.*s%.*s", shown_width_, "        ", shown_width_, "\b\b\b\b\b\b\b\b");
  shown_width_ = 0;
}

bool ProgressMeter::begin(const SampleFormat& format, std::int32_t planned_bytes) {
  line_.start(std::int64_t{static_cast<std::uint32_t>(planned_bytes)});
  done_ = 0;
  return output_.begin(format, planned_bytes);
}

bool ProgressMeter::put(std::span<const std::uint8_t> samples) {
  const bool put = output_.put(samples);
  done_ += std::ssize(samples);
  line_.update(done_);
  return put;
}

bool ProgressMeter::end(std::int32_t written) {
  line_.erase();
  return output_.end(written);
}

}  // namespace druvisk
