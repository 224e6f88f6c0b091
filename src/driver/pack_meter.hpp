// The percentage of a long record on its line while the pack reads its file, as the split shows
// it for a long record: on a terminal, once the record has taken about a second, erased before
// the line's result. The file is read once, compared with the base's record and written as its
// new sound as it comes: the percentage is of the file read so far.
#pragma once

#include "driver/progress_meter.hpp"
#include "pack/pack.hpp"

namespace druvisk {

class MeteredSource final : public PackSource {
 public:
  MeteredSource(PackSource& file, const Progress& progress, bool shown,
                ProgressLine::Now now = &ProgressLine::Clock::now);

  SampleFormat format() const override { return file_.format(); }
  std::int64_t frames() const override { return file_.frames(); }
  std::size_t read(std::span<std::uint8_t> into) override;

  // Before the record's result: the line as it was.
  void erase() { line_.erase(); }

 private:
  PackSource& file_;
  ProgressLine line_;
  bool shown_;
  std::int64_t done_ = 0;
};

}  // namespace druvisk
