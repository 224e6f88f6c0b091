// Reading FLAC files in a build without libFLAC: every one is refused, saying how to get a build
// that reads them, and how to make a WAV file of it meanwhile.
#include "flac/flac_output.hpp"
#include "flac/flac_reader.hpp"

namespace druvisk {

struct FlacReader::State {};

FlacReader::FlacReader() = default;
FlacReader::~FlacReader() = default;

bool FlacReader::open(InputFile& file, const char* name) {
  start(name);
  file.stream.reset();
  FlacRefusal why;
  return refuse(InputProblem::NO_FLAC,
                std::string("a FLAC file: ") + flac_refusal(FlacFormat{}, why) +
                    "; convert it with: flac -d " + quoted_name() + " -o " + converted_name());
}

std::size_t FlacReader::read_frames(std::span<std::uint8_t>) {
  return 0;
}

bool FlacReader::fail_decoding() {
  return false;
}

}  // namespace druvisk
