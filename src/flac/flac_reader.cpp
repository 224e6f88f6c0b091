#include "flac/flac_reader.hpp"

#include <FLAC/stream_decoder.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

namespace druvisk {

struct FlacReader::State {
  FLAC__StreamDecoder* decoder = FLAC__stream_decoder_new();
  FlacReader* reader = nullptr;
  InputFile file;
  FLAC__StreamMetadata_StreamInfo info{};
  bool have_info = false;
  bool counting = false;  // the pass that counts the frames of a file that does not say them
  std::uint64_t counted = 0;
  unsigned width = 2;  // bytes a sample
  unsigned shift = 0;  // bits a sample moves up to the top of its word
  std::size_t frame_bytes = 2;
  // Where a decoded frame goes: the caller's span while it has room, then the carry.
  std::uint8_t* out = nullptr;
  std::size_t out_room = 0;         // frames
  std::size_t put = 0;              // frames put into out
  std::vector<std::uint8_t> carry;  // the rest of the frame decoded last, kept for the run
  std::size_t carry_at = 0;
  std::size_t carry_end = 0;
  // What went wrong in a callback: libFLAC's error, a frame unlike the stream, a read error.
  int error = -1;
  // The decoder lost its place in the stream: the file's damaged if a frame is found after, and
  // cut short if none is (libFLAC tells a frame that the file's end cuts in two so).
  bool lost_sync = false;
  bool unlike = false;
  int read_errno = 0;

  ~State() {
    if (decoder != nullptr) FLAC__stream_decoder_delete(decoder);
  }

  // The samples from frame i to end of a decoded frame, in WAV order, in words of Width bytes.
  template <unsigned Width>
  std::uint8_t* put_words(const FLAC__int32* const buffer[], std::size_t i, std::size_t end,
                          std::uint8_t* to) const {
    const unsigned channels = info.channels;
    for (; i < end; ++i) {
      for (unsigned c = 0; c < channels; ++c) {
        auto word = static_cast<std::uint32_t>(buffer[c][i]) << shift;
        if constexpr (Width == 1) word ^= 0x80;  // WAV's 8-bit samples are unsigned
        for (unsigned b = 0; b < Width; ++b) *to++ = static_cast<std::uint8_t>(word >> (8 * b));
      }
    }
    return to;
  }

  std::uint8_t* put_samples(const FLAC__int32* const buffer[], std::size_t i, std::size_t end,
                            std::uint8_t* to) const {
    switch (width) {
      case 1:
        return put_words<1>(buffer, i, end, to);
      case 2:
        return put_words<2>(buffer, i, end, to);
      case 3:
        return put_words<3>(buffer, i, end, to);
      default:
        return put_words<4>(buffer, i, end, to);
    }
  }

  // A decoded frame: into the caller's span as far as it has room, the rest into the carry.
  void put_frame(const FLAC__Frame* frame, const FLAC__int32* const buffer[]) {
    const std::size_t frames = frame->header.blocksize;
    const std::size_t direct = std::min(frames, out_room - put);
    if (carry.size() < (frames - direct) * frame_bytes) carry.resize(frames * frame_bytes);
    put_samples(buffer, 0, direct, out + put * frame_bytes);
    put_samples(buffer, direct, frames, carry.data());
    put += direct;
    carry_at = 0;
    carry_end = (frames - direct) * frame_bytes;
  }
};

namespace {

using State = FlacReader::State;

FLAC__StreamDecoderReadStatus read_from(const FLAC__StreamDecoder*, FLAC__byte buffer[],
                                        std::size_t* bytes, void* client) {
  auto* state = static_cast<State*>(client);
  std::FILE* in = state->file.stream.get();
  *bytes = std::fread(buffer, 1, *bytes, in);
  if (*bytes > 0) return FLAC__STREAM_DECODER_READ_STATUS_CONTINUE;
  if (!std::ferror(in)) return FLAC__STREAM_DECODER_READ_STATUS_END_OF_STREAM;
  state->read_errno = errno != 0 ? errno : EIO;  // kept: libFLAC may change errno after
  return FLAC__STREAM_DECODER_READ_STATUS_ABORT;
}

FLAC__bool at_end(const FLAC__StreamDecoder*, void* client) {
  return std::feof(static_cast<State*>(client)->file.stream.get()) != 0;
}

FLAC__StreamDecoderWriteStatus write_to(const FLAC__StreamDecoder*, const FLAC__Frame* frame,
                                        const FLAC__int32* const buffer[], void* client) {
  auto* state = static_cast<State*>(client);
  // Found again after the place was lost: the frames between are lost, and the samples after
  // them would come too early.
  if (state->lost_sync) {
    state->error = FLAC__STREAM_DECODER_ERROR_STATUS_LOST_SYNC;
    return FLAC__STREAM_DECODER_WRITE_STATUS_ABORT;
  }
  // Every frame must be as the STREAMINFO block says, which sized the words and the frames.
  if (frame->header.channels != state->info.channels ||
      frame->header.bits_per_sample != state->info.bits_per_sample) {
    state->unlike = true;
    return FLAC__STREAM_DECODER_WRITE_STATUS_ABORT;
  }
  if (state->counting) {
    state->counted += frame->header.blocksize;
  } else {
    state->put_frame(frame, buffer);
  }
  return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
}

void on_metadata(const FLAC__StreamDecoder*, const FLAC__StreamMetadata* block, void* client) {
  auto* state = static_cast<State*>(client);
  if (block->type != FLAC__METADATA_TYPE_STREAMINFO) return;
  state->info = block->data.stream_info;
  state->have_info = true;
}

void on_error(const FLAC__StreamDecoder*, FLAC__StreamDecoderErrorStatus status, void* client) {
  auto* state = static_cast<State*>(client);
  if (state->error >= 0) return;  // the first error is the one told
  if (status == FLAC__STREAM_DECODER_ERROR_STATUS_LOST_SYNC && !state->lost_sync) {
    state->lost_sync = true;  // told once it is known whether a frame follows
    return;
  }
  state->error = state->lost_sync ? FLAC__STREAM_DECODER_ERROR_STATUS_LOST_SYNC : status;
}

// libFLAC's error in words for the user.
std::string error_text(int status) {
  switch (status) {
    case FLAC__STREAM_DECODER_ERROR_STATUS_LOST_SYNC:
      return "a damaged FLAC file: the decoder lost its place in the stream";
    case FLAC__STREAM_DECODER_ERROR_STATUS_BAD_HEADER:
      return "a damaged FLAC file: a frame's header is broken";
    case FLAC__STREAM_DECODER_ERROR_STATUS_FRAME_CRC_MISMATCH:
      return "a damaged FLAC file: a frame fails its CRC check";
    case FLAC__STREAM_DECODER_ERROR_STATUS_UNPARSEABLE_STREAM:
      return "a FLAC stream that libFLAC cannot parse";
    default:
      return std::string("a damaged FLAC file: libFLAC says ") +
             FLAC__StreamDecoderErrorStatusString[status];
  }
}

}  // namespace

FlacReader::FlacReader() : state_(std::make_unique<State>()) {
  state_->reader = this;
}

FlacReader::~FlacReader() = default;

bool FlacReader::open(InputFile& file, const char* name) {
  start(name);
  State& s = *state_;
  if (s.decoder == nullptr) return refuse(InputProblem::READ_FAILED, std::strerror(ENOMEM));
  // The file before, read to its end or not.
  if (FLAC__stream_decoder_get_state(s.decoder) != FLAC__STREAM_DECODER_UNINITIALIZED) {
    FLAC__stream_decoder_finish(s.decoder);
  }
  s.file = std::move(file);
  s.have_info = false;
  s.counting = false;
  s.counted = 0;
  s.carry_at = s.carry_end = 0;
  s.error = -1;
  s.lost_sync = false;
  s.unlike = false;
  s.read_errno = 0;
  if (!measured(s.file)) return false;
  if (s.file.length < 4) return refuse(InputProblem::NOT_SOUND, "too short for a FLAC file");
  FLAC__stream_decoder_set_md5_checking(s.decoder, true);
  const FLAC__StreamDecoderInitStatus init = FLAC__stream_decoder_init_stream(
      s.decoder, read_from, nullptr, nullptr, nullptr, at_end, write_to, on_metadata, on_error, &s);
  if (init != FLAC__STREAM_DECODER_INIT_STATUS_OK) {
    return refuse(InputProblem::READ_FAILED, std::string("libFLAC cannot start: ") +
                                                 FLAC__StreamDecoderInitStatusString[init]);
  }
  const auto metadata_read = [&] {
    return FLAC__stream_decoder_process_until_end_of_metadata(s.decoder) && s.error < 0 &&
           s.read_errno == 0 && s.have_info;
  };
  if (!metadata_read()) return fail_decoding();
  if (s.info.bits_per_sample < 4 || s.info.bits_per_sample > 32 || s.info.channels == 0) {
    return refuse(InputProblem::BROKEN, "a broken FLAC file: its STREAMINFO block says " +
                                            std::to_string(s.info.channels) + " channels of " +
                                            std::to_string(s.info.bits_per_sample) +
                                            "-bit samples");
  }
  s.width = (s.info.bits_per_sample + 7) / 8;
  s.shift = 8 * s.width - s.info.bits_per_sample;
  s.frame_bytes = std::size_t{s.width} * s.info.channels;
  std::uint64_t frames = s.info.total_samples;
  const std::optional<std::uint64_t> counted_before = counted_before_;
  counted_before_.reset();
  if (frames == 0 && counted_before) {
    frames = *counted_before;
  } else if (frames == 0) {
    // Not said: counted by decoding the file once, then read again from its start.
    s.counting = true;
    // A stream that says no count is taken as far as its last whole frame only where the
    // decoder did not lose its place before its end: else it was cut short, or damaged.
    if (!FLAC__stream_decoder_process_until_end_of_stream(s.decoder) || s.error >= 0 ||
        s.lost_sync || s.read_errno != 0) {
      return fail_decoding();
    }
    s.counting = false;
    frames = s.counted;
    s.have_info = false;
    if (std::fseek(s.file.stream.get(), 0, SEEK_SET) != 0) {
      return refuse_by_errno(InputProblem::READ_FAILED);
    }
    if (!FLAC__stream_decoder_reset(s.decoder) || !metadata_read()) return fail_decoding();
  }
  format_.rate = s.info.sample_rate;
  format_.channels = static_cast<std::uint16_t>(s.info.channels);
  format_.bits_per_sample = static_cast<std::uint16_t>(8 * s.width);
  format_.valid_bits = static_cast<std::uint16_t>(s.info.bits_per_sample);
  format_.width = static_cast<std::uint16_t>(s.width);
  format_.frames = frames;
  left_ = frames;
  return true;
}

bool FlacReader::fail_decoding() {
  const State& s = *state_;
  if (s.read_errno != 0) {
    errno = s.read_errno;
    return refuse_by_errno(InputProblem::READ_FAILED);
  }
  if (s.unlike) {
    return refuse(InputProblem::BROKEN,
                  "a broken FLAC file: a frame's channels or sample size differ from its "
                  "STREAMINFO block's");
  }
  if (s.error >= 0) return refuse(InputProblem::BROKEN, error_text(s.error));
  if (s.lost_sync) {
    return refuse(InputProblem::BROKEN, error_text(FLAC__STREAM_DECODER_ERROR_STATUS_LOST_SYNC));
  }
  if (!s.have_info) return refuse(InputProblem::BROKEN, "a broken FLAC file: no STREAMINFO block");
  return refuse(
      InputProblem::BROKEN,
      std::string("a broken FLAC file: libFLAC says ") +
          FLAC__StreamDecoderStateString[FLAC__stream_decoder_get_state(state_->decoder)]);
}

std::size_t FlacReader::read_frames(std::span<std::uint8_t> out) {
  if (failed() || left_ == 0) return 0;
  State& s = *state_;
  const std::size_t fit =
      static_cast<std::size_t>(std::min<std::uint64_t>(out.size() / s.frame_bytes, left_));
  // The frames decoded ahead first.
  std::size_t done = std::min(fit, (s.carry_end - s.carry_at) / s.frame_bytes);
  if (done > 0) {
    std::memcpy(out.data(), s.carry.data() + s.carry_at, done * s.frame_bytes);
    s.carry_at += done * s.frame_bytes;
  }
  while (done < fit) {
    s.out = out.data() + done * s.frame_bytes;
    s.out_room = fit - done;
    s.put = 0;
    const bool decoded = FLAC__stream_decoder_process_single(s.decoder);
    done += s.put;
    const bool faulty = !decoded || s.error >= 0 || s.unlike || s.read_errno != 0;
    const bool ended =
        FLAC__stream_decoder_get_state(s.decoder) == FLAC__STREAM_DECODER_END_OF_STREAM;
    if (faulty && !(ended && s.error < 0 && !s.unlike && s.read_errno == 0)) {
      fail_decoding();
      return done;
    }
    // The file ends before its frames do: after a frame, or inside one, where the decoder lost
    // its place (as it does where damage takes a last frame's start).
    if (ended && (faulty || s.put == 0)) {
      refuse(InputProblem::ENDED_EARLY,
             "the file ends after " + std::to_string(format_.frames - left_ + done) + " of the " +
                 std::to_string(format_.frames) + " frames it says it holds " +
                 (s.lost_sync ? "(cut short, or damaged where its next frame begins)"
                              : "(a file cut short)"));
      return done;
    }
  }
  left_ -= done;
  // The last frame: the samples' MD5 is checked as the decoder finishes.
  if (left_ == 0 && !FLAC__stream_decoder_finish(s.decoder)) {
    refuse(InputProblem::ENDED_EARLY,
           "a damaged FLAC file: its samples do not match the MD5 signature it carries");
  }
  return done;
}

}  // namespace druvisk
