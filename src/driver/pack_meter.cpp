/*
 * Passes each read through to the wrapped source and adds up the bytes it returned, which drive
 * the percentage.
 */
#include "driver/pack_meter.hpp"

#include "pack/pack_sound.hpp"

namespace druvisk {

MeteredSource::MeteredSource(PackSource& file, const Progress& progress, bool shown,
                             ProgressLine::Now now)
    : file_(file), line_(progress, now), shown_(shown) {
  // Planned in bytes, the unit read() counts in: 100 frames of 4 bytes plan 400.
  line_.start(file.frames() * frame_bytes(file.format()));
}

std::size_t MeteredSource::read(std::span<std::uint8_t> into) {
  const std::size_t n = file_.read(into);
  done_ += static_cast<std::int64_t>(n);
  if (shown_) line_.update(done_);
  return n;
}

}  // namespace druvisk
