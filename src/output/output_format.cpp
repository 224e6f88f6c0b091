/*
 * Fills in the two format tables and the writers they make. Each writer keeps its sink in an
 * optional that is rebuilt in place for every record, so the reference from sink() dies at the
 * next call. The FLAC writer's sinks share its one encoder, which also counts the bytes.
 */
#include "output/output_format.hpp"

#include <array>
#include <optional>

#include "flac/flac_sink.hpp"
#include "platform/stream.hpp"
#include "wav/wav_header.hpp"
#include "wav/wav_output.hpp"

namespace druvisk {

namespace {

class WavWriter final : public FormatWriter {
 public:
  SampleSink& sink(std::FILE* out, bool rewindable, const OutputSource&) override {
    return sink_.emplace(out, rewindable);
  }
  // No measured size: WAV_OUTPUT has a null size_key, as its size needs no trial writing.
  std::uint64_t bytes_out() const override { return 0; }

 private:
  std::optional<WavOutput> sink_;
};

class FlacWriter final : public FormatWriter {
 public:
  SampleSink& sink(std::FILE* out, bool rewindable, const OutputSource& source) override {
    return sink_.emplace(encoder_, out, rewindable, source);
  }
  std::uint64_t bytes_out() const override { return encoder_.bytes_out(); }

 private:
  // Declared before sink_, which refers to it, so it is destroyed after it.
  FlacEncoder encoder_;
  std::optional<FlacSink> sink_;
};

// The pad byte after an odd count of samples, then the header that counts them.
Status finish_wav(std::FILE* out, const SampleFormat& format, std::int32_t data_bytes) {
  if (wav_pad_bytes(data_bytes) != 0) {
    // Widened before the sum, which could pass INT32_MAX; 5 data bytes put the pad at
    // WAV_HEADER_SIZE + 5.
    const std::int64_t pad_at = WAV_HEADER_SIZE + std::int64_t{data_bytes};
    if (const Status padded = write_at(out, pad_at, WAV_PAD_BYTE); !padded) return padded;
  }
  const WavHeader header = wav_header(static_cast<std::int32_t>(format.rate), data_bytes,
                                      format.channels, format.bits_per_sample);
  return write_at(out, 0, header);
}

constexpr PieceLayout WAV_PIECES{WAV_HEADER_SIZE, wav_file_bytes, finish_wav};

const char* always_there(FlacRefusal&) {
  return nullptr;
}

const char* unless_built(FlacRefusal& text) {
  return flac_built() ? nullptr : flac_refusal({}, text);
}

template <typename Writer>
std::unique_ptr<FormatWriter> make_writer() {
  return std::make_unique<Writer>();
}

}  // namespace

// Values follow the field order of OutputFormat; two swapped strings would still compile.
const OutputFormat WAV_OUTPUT{".wav",     "WAV",   nullptr,      "wav bytes",
                              nullptr,    nullptr, always_there, make_writer<WavWriter>,
                              &WAV_PIECES};
const OutputFormat FLAC_OUTPUT{".flac",      "FLAC",
                               "--flac",     "flac bytes",
                               "flac_bytes", "without --flac the record is split to a WAV file",
                               unless_built, make_writer<FlacWriter>,
                               nullptr};

std::span<const OutputFormat* const> output_formats() {
  // Static, so the returned span outlives the call.
  static constexpr std::array<const OutputFormat*, 2> ALL{&WAV_OUTPUT, &FLAC_OUTPUT};
  return ALL;
}

}  // namespace druvisk
