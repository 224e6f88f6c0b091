// FLAC output in a build without libFLAC: every record asked for as FLAC is refused, saying how to
// get a build that has it.
#include "flac/flac_output.hpp"

namespace druvisk {

struct FlacEncoder::State {};

bool flac_built() {
  return false;
}

const char* flac_refusal(const FlacFormat&, FlacRefusal& text) {
  std::snprintf(text, sizeof text,
                "this druvisk was built without libFLAC (Debian: apt-get install libflac-dev "
                "pkg-config, then build again)");
  return text;
}

FlacEncoder::FlacEncoder() = default;
FlacEncoder::~FlacEncoder() = default;

bool FlacEncoder::begin(std::FILE*, bool, const FlacFormat& format, const FlacSource&,
                        FlacRefusal& why) {
  flac_refusal(format, why);
  return false;
}

bool FlacEncoder::put(std::span<const std::uint8_t>) {
  return false;
}

bool FlacEncoder::finish(FlacRefusal& why) {
  why[0] = '\0';
  return false;
}

std::uint64_t FlacEncoder::bytes_out() const {
  return 0;
}

}  // namespace druvisk
