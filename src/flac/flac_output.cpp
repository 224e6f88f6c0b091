#include "flac/flac_output.hpp"

#include <FLAC/metadata.h>
#include <FLAC/stream_encoder.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <string>
#include <vector>

#include "common/utf8.hpp"

namespace druvisk {

namespace {

// flac's own default: a good ratio at a speed that keeps up with the decoder.
constexpr unsigned COMPRESSION_LEVEL = 5;

// Frames converted a call: a few hundred kilobytes of 32-bit samples at the most channels.
constexpr std::size_t FRAMES_A_CALL = 8192;

// A sample of the given width in WAV's order as a signed value: 8-bit samples are unsigned there.
std::int32_t sample_at(const std::uint8_t* p, int width) {
  switch (width) {
    case 1:
      return std::int32_t{p[0]} - 128;
    case 2:
      return static_cast<std::int16_t>(p[0] | p[1] << 8);
    case 3:
      return static_cast<std::int32_t>(
                 static_cast<std::uint32_t>(p[0] << 8 | p[1] << 16 | p[2] << 24)) >>
             8;
    default:
      return static_cast<std::int32_t>(std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 |
                                       std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24);
  }
}

}  // namespace

struct FlacEncoder::State {
  FLAC__StreamEncoder* encoder = FLAC__stream_encoder_new();
  FLAC__StreamMetadata* tags = nullptr;
  std::FILE* out = nullptr;  // none: the stream is only counted
  std::uint64_t bytes_out = 0;
  bool rewindable = false;
  long start = 0;  // where the stream began in out: standard output need not be at 0
  int width = 2;
  std::size_t frame_bytes = 2;
  std::array<std::uint8_t, 32> carry{};  // a frame split between two calls: at most 8 × 4 bytes
  std::size_t carried = 0;
  std::vector<FLAC__int32> samples = std::vector<FLAC__int32>(FRAMES_A_CALL * FLAC__MAX_CHANNELS);
  std::string album;  // the tags' texts, kept for the run so that their room is made once
  std::string comment;
  bool failed = false;  // an encode or a write failed since the stream began
  int write_error = 0;  // the error number of the write, seek or tell that failed first, or 0

  // The system's reason for the call on out that failed, kept here: libFLAC goes on after the
  // failure and may change errno, and tells the failure itself only as a "client error".
  void keep_system_error() {
    if (write_error == 0) write_error = errno != 0 ? errno : EIO;
  }

  ~State() {
    if (encoder != nullptr) FLAC__stream_encoder_delete(encoder);
    if (tags != nullptr) FLAC__metadata_object_delete(tags);
  }

  // Encodes whole frames.
  bool encode(const std::uint8_t* bytes, std::size_t frames) {
    const std::size_t channels = frame_bytes / static_cast<std::size_t>(width);
    while (frames > 0) {
      const std::size_t n = std::min(frames, FRAMES_A_CALL);
      for (std::size_t i = 0; i < n * channels; ++i) {
        samples[i] = sample_at(bytes + i * static_cast<std::size_t>(width), width);
      }
      if (!FLAC__stream_encoder_process_interleaved(encoder, samples.data(),
                                                    static_cast<std::uint32_t>(n))) {
        failed = true;
        return false;
      }
      bytes += n * frame_bytes;
      frames -= n;
    }
    return true;
  }
};

namespace {

FLAC__StreamEncoderWriteStatus write_to(const FLAC__StreamEncoder*, const FLAC__byte buffer[],
                                        std::size_t bytes, std::uint32_t, std::uint32_t,
                                        void* client) {
  auto* state = static_cast<FlacEncoder::State*>(client);
  state->bytes_out += bytes;
  std::FILE* out = state->out;
  if (out == nullptr || std::fwrite(buffer, 1, bytes, out) == bytes)
    return FLAC__STREAM_ENCODER_WRITE_STATUS_OK;
  state->keep_system_error();
  return FLAC__STREAM_ENCODER_WRITE_STATUS_FATAL_ERROR;
}

// libFLAC seeks and tells only within the metadata blocks at the file's start, which lie far
// below what a long offset reaches on every platform.
FLAC__StreamEncoderSeekStatus seek_back(const FLAC__StreamEncoder*, FLAC__uint64 offset,
                                        void* client) {
  auto* state = static_cast<FlacEncoder::State*>(client);
  if (!state->rewindable) return FLAC__STREAM_ENCODER_SEEK_STATUS_UNSUPPORTED;
  // A seek writes out what the stream holds first: on a full disk it fails as a write does.
  if (std::fseek(state->out, state->start + static_cast<long>(offset), SEEK_SET) == 0) {
    return FLAC__STREAM_ENCODER_SEEK_STATUS_OK;
  }
  state->keep_system_error();
  return FLAC__STREAM_ENCODER_SEEK_STATUS_ERROR;
}

FLAC__StreamEncoderTellStatus tell(const FLAC__StreamEncoder*, FLAC__uint64* offset, void* client) {
  auto* state = static_cast<FlacEncoder::State*>(client);
  if (!state->rewindable) return FLAC__STREAM_ENCODER_TELL_STATUS_UNSUPPORTED;
  const long at = std::ftell(state->out);
  if (at < 0) {
    state->keep_system_error();
    return FLAC__STREAM_ENCODER_TELL_STATUS_ERROR;
  }
  *offset = static_cast<FLAC__uint64>(at - state->start);
  return FLAC__STREAM_ENCODER_TELL_STATUS_OK;
}

bool add_tag(FLAC__StreamMetadata* tags, const char* name, const char* value) {
  FLAC__StreamMetadata_VorbisComment_Entry entry;
  return FLAC__metadata_object_vorbiscomment_entry_from_name_value_pair(&entry, name, value) &&
         FLAC__metadata_object_vorbiscomment_append_comment(tags, entry, false);
}

// The tags a reader shows: the archive as the album, the record as the track, where it lay, and
// what wrote it. Tags are UTF-8: a byte of the archive's name that begins no character of it
// becomes U+FFFD, as in a JSON listing.
FLAC__StreamMetadata* tags_for(FlacEncoder::State& s, const FlacSource& source) {
  FLAC__StreamMetadata* tags = FLAC__metadata_object_new(FLAC__METADATA_TYPE_VORBIS_COMMENT);
  if (tags == nullptr) return nullptr;
  char number[16];
  std::snprintf(number, sizeof number, "%d", source.record);
  s.album.clear();
  append_valid_utf8(s.album, source.archive);
  char where[64];
  std::snprintf(where, sizeof where, "record %d at offset 0x%08llx of ", source.record,
                static_cast<unsigned long long>(source.offset));
  s.comment.assign(where);
  s.comment.append(s.album);
  if (!add_tag(tags, "ALBUM", s.album.c_str()) || !add_tag(tags, "TRACKNUMBER", number) ||
      !add_tag(tags, "COMMENT", s.comment.c_str()) || !add_tag(tags, "ENCODER", source.encoder)) {
    FLAC__metadata_object_delete(tags);
    return nullptr;
  }
  return tags;
}

// One of libFLAC's status names in words: FLAC__STREAM_ENCODER_INIT_STATUS_INVALID_SAMPLE_RATE
// is "invalid sample rate".
void say_status(FlacRefusal& why, const char* lead, const char* status) {
  for (const char* prefix : {"FLAC__STREAM_ENCODER_", "INIT_STATUS_"}) {
    if (std::strncmp(status, prefix, std::strlen(prefix)) == 0) status += std::strlen(prefix);
  }
  const int at = std::snprintf(why, sizeof why, "%s", lead);
  for (std::size_t i = at < 0 ? sizeof why : static_cast<std::size_t>(at);
       i + 1 < sizeof why && *status != '\0'; ++i, ++status) {
    why[i] =
        *status == '_' ? ' ' : static_cast<char>(std::tolower(static_cast<unsigned char>(*status)));
    why[i + 1] = '\0';
  }
}

}  // namespace

bool flac_built() {
  return true;
}

const char* flac_refusal(const FlacFormat& format, FlacRefusal& text) {
  if (!FLAC__format_sample_rate_is_valid(format.rate)) {
    std::snprintf(text, sizeof text, "FLAC cannot hold a rate of %lu Hz (1 to %u Hz)",
                  static_cast<unsigned long>(format.rate), FLAC__MAX_SAMPLE_RATE);
    return text;
  }
  if (format.channels > FLAC__MAX_CHANNELS) {
    std::snprintf(text, sizeof text, "FLAC cannot hold %u channels (at most %u)",
                  unsigned{format.channels}, FLAC__MAX_CHANNELS);
    return text;
  }
  return nullptr;
}

FlacEncoder::FlacEncoder() : state_(std::make_unique<State>()) {}

FlacEncoder::~FlacEncoder() = default;

bool FlacEncoder::begin(std::FILE* out, bool rewindable, const FlacFormat& format,
                        const FlacSource& source, FlacRefusal& why) {
  State& s = *state_;
  if (s.encoder == nullptr) {
    std::snprintf(why, sizeof why, "libFLAC could not make an encoder: %s", std::strerror(ENOMEM));
    return false;
  }
  s.out = out;
  s.bytes_out = 0;
  s.start = rewindable ? std::ftell(out) : 0;
  s.rewindable = rewindable && s.start >= 0;
  s.width = format.bits_per_sample / 8;
  s.frame_bytes = std::size_t{format.channels} * static_cast<std::size_t>(s.width);
  s.carried = 0;
  s.failed = false;
  s.write_error = 0;
  if (s.tags != nullptr) FLAC__metadata_object_delete(s.tags);
  s.tags = tags_for(s, source);
  if (s.tags == nullptr) {
    std::snprintf(why, sizeof why, "libFLAC could not make the tags: %s", std::strerror(ENOMEM));
    return false;
  }
  FLAC__StreamEncoder* e = s.encoder;
  const bool set = FLAC__stream_encoder_set_channels(e, format.channels) &&
                   FLAC__stream_encoder_set_bits_per_sample(e, format.bits_per_sample) &&
                   FLAC__stream_encoder_set_sample_rate(e, format.rate) &&
                   FLAC__stream_encoder_set_compression_level(e, COMPRESSION_LEVEL) &&
                   FLAC__stream_encoder_set_total_samples_estimate(e, format.frames) &&
                   FLAC__stream_encoder_set_metadata(e, &s.tags, 1);
  if (!set) {
    say_status(why, "libFLAC would not take the stream's settings: ",
               FLAC__stream_encoder_get_resolved_state_string(e));
    return false;
  }
  const FLAC__StreamEncoderInitStatus status =
      FLAC__stream_encoder_init_stream(e, write_to, seek_back, tell, nullptr, &s);
  if (status == FLAC__STREAM_ENCODER_INIT_STATUS_OK) return true;
  say_status(why, "libFLAC would not start the stream: ",
             status == FLAC__STREAM_ENCODER_INIT_STATUS_ENCODER_ERROR
                 ? FLAC__stream_encoder_get_resolved_state_string(e)
                 : FLAC__StreamEncoderInitStatusString[status]);
  return false;
}

bool FlacEncoder::put(std::span<const std::uint8_t> wav_bytes) {
  State& s = *state_;
  const std::uint8_t* p = wav_bytes.data();
  std::size_t n = wav_bytes.size();
  if (s.carried > 0) {
    const std::size_t more = std::min(n, s.frame_bytes - s.carried);
    std::memcpy(s.carry.data() + s.carried, p, more);
    s.carried += more;
    p += more;
    n -= more;
    if (s.carried < s.frame_bytes) return true;
    s.carried = 0;
    if (!s.encode(s.carry.data(), 1)) return false;
  }
  const std::size_t frames = n / s.frame_bytes;
  if (!s.encode(p, frames)) return false;
  s.carried = n - frames * s.frame_bytes;
  std::memcpy(s.carry.data(), p + frames * s.frame_bytes, s.carried);
  return true;
}

bool FlacEncoder::finish(FlacRefusal& why) {
  State& s = *state_;
  why[0] = '\0';
  // A part-frame left at the end has no place in FLAC, as a WAV reader drops it too.
  s.carried = 0;
  const bool failed =
      s.failed || FLAC__stream_encoder_get_state(s.encoder) != FLAC__STREAM_ENCODER_OK;
  if (failed && s.write_error == 0) {
    say_status(why, "libFLAC failed: ", FLAC__stream_encoder_get_resolved_state_string(s.encoder));
  }
  // The stream is ended whatever happened, so that the encoder serves the next record.
  const bool finished = FLAC__stream_encoder_finish(s.encoder) != 0;
  if (!finished && !failed && s.write_error == 0) {
    say_status(why, "libFLAC failed: ", FLAC__stream_encoder_get_resolved_state_string(s.encoder));
  }
  if (s.write_error != 0) errno = s.write_error;
  const bool whole = finished && !failed && s.write_error == 0;
  // An encoder whose stream failed is not trusted with another: the next record gets a new one.
  if (!whole) {
    FLAC__stream_encoder_delete(s.encoder);
    s.encoder = FLAC__stream_encoder_new();
  }
  return whole;
}

std::uint64_t FlacEncoder::bytes_out() const {
  return state_->bytes_out;
}

}  // namespace druvisk
