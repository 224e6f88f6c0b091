#include "wav/wav_reader.hpp"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <string_view>

#include "common/byteorder.hpp"
#include "common/compat.hpp"

namespace druvisk {

namespace {

// Samples read at a time where they are converted: a whole frame of the widest (65535 bytes) fits.
constexpr std::size_t HELD_BYTES = 64 * 1024;

// A data size that SoX writes where it cannot know it (on a pipe), as others write 0xFFFFFFFF.
constexpr std::uint32_t SOX_UNKNOWN_SIZE = 0x7FFFF000;

// The longest single seek: within a long on every platform.
constexpr std::int64_t LONGEST_SEEK = std::int64_t{1} << 30;

// The fmt chunk as far as it is read: the plain format's 16 bytes, its extension's size, and
// WAVE_FORMAT_EXTENSIBLE's valid bits, channel mask and subformat.
constexpr std::uint32_t FMT_READ = 40;

constexpr std::uint16_t FORMAT_PCM = 0x0001;
constexpr std::uint16_t FORMAT_FLOAT = 0x0003;
constexpr std::uint16_t FORMAT_EXTENSIBLE = 0xFFFE;

// A subformat GUID is a format tag in its first two bytes followed by these.
constexpr std::uint8_t SUBFORMAT_TAIL[14] = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80,
                                             0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};

struct FormatName {
  std::uint16_t tag;
  const char* name;
};

// The compressed formats met most, by name in the refusal.
constexpr FormatName COMPRESSED_FORMATS[] = {
    {0x0002, "Microsoft ADPCM"},
    {0x0006, "A-law"},
    {0x0007, "mu-law"},
    {0x0011, "IMA ADPCM"},
    {0x0031, "GSM 6.10"},
    {0x0050, "MPEG audio"},
    {0x0055, "MP3"},
    {0x00FF, "AAC"},
    {0x2000, "AC-3"},
};

std::uint16_t le16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] | p[1] << 8);
}

std::uint32_t le32(const std::uint8_t* p) {
  return std::uint32_t{le16(p)} | std::uint32_t{le16(p + 2)} << 16;
}

std::uint64_t le64(const std::uint8_t* p) {
  return std::uint64_t{le32(p)} | std::uint64_t{le32(p + 4)} << 32;
}

bool is_id(const std::uint8_t* p, const char* id) {
  return std::memcmp(p, id, 4) == 0;
}

// Whether four bytes can be a chunk's id: printable ASCII, as every registered id is.
bool printable_id(const std::uint8_t* p) {
  return std::all_of(p, p + 4, [](std::uint8_t c) { return c >= 0x20 && c <= 0x7E; });
}

// A name as a word that sh, cmd.exe and PowerShell all take as it is, quoted where it needs it.
std::string command_word(std::string_view name) {
  const bool plain = !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u >= 0x80 || (u >= '0' && u <= '9') || (u >= 'A' && u <= 'Z') ||
           (u >= 'a' && u <= 'z') || std::strchr("._/+,:=@%-\\", c) != nullptr;
  });
  std::string word(plain ? "" : "\"");
  word.append(name).append(plain ? "" : "\"");
  return word;
}

}  // namespace

void SoundReader::start(const char* name) {
  name_ = name;
  format_ = InputFormat{};
  left_ = 0;
  refusal_.problem = InputProblem::NONE;
  refusal_.text.clear();
  warning_.clear();
}

bool SoundReader::refuse(InputProblem problem, const std::string& text) {
  if (failed()) return false;  // the first reason stands
  refusal_.problem = problem;
  refusal_.text.assign(name_).append(": ").append(text);
  left_ = 0;
  return false;
}

bool SoundReader::refuse_by_errno(InputProblem problem) {
  return refuse(problem, std::strerror(errno != 0 ? errno : EIO));
}

std::string SoundReader::quoted_name() const {
  return command_word(name_);
}

std::string SoundReader::converted_name() const {
  const std::string_view name(name_);
  const std::size_t folder_end = name.find_last_of("/\\") + 1;  // 0 where no folder is named
  const std::size_t dot = name.rfind('.');
  const std::string_view stem =
      dot != std::string_view::npos && dot > folder_end ? name.substr(0, dot) : name;
  return command_word(std::string(stem) + "-pcm.wav");
}

std::string SoundReader::conversion(const char* codec) const {
  return "; convert it with: ffmpeg -i " + quoted_name() + " -c:a " + codec + " " +
         converted_name();
}

bool SoundReader::refuse_unopened(const char* name) {
  start(name);
  return refuse_by_errno(InputProblem::CANNOT_OPEN);
}

bool SoundReader::measured(const InputFile& file) {
  if (file.length >= 0) return true;
  return refuse(InputProblem::NOT_A_FILE,
                "not a regular file (a pipe or a device), whose size cannot be known before it is "
                "read; save it to a file first");
}

std::int16_t float_to_16(double sample) {
  if (std::isnan(sample)) return 0;
  // Exact: the scale is a power of two, and a product too large for a double clips all the same.
  const double scaled = sample * 32768.0;
  if (scaled >= 32767.0) return 32767;
  if (scaled <= -32768.0) return -32768;
  const double down = std::floor(scaled);
  const double rest = scaled - down;  // exact: both lie within 2^16 of each other and of 0
  auto whole = static_cast<int>(down);
  if (rest > 0.5 || (rest == 0.5 && (whole & 1) != 0)) ++whole;
  return static_cast<std::int16_t>(whole);
}

WavReader::WavReader() : held_(HELD_BYTES) {}

bool WavReader::read_bytes(std::uint8_t* to, std::size_t count) {
  const std::size_t got = std::fread(to, 1, count, file_.stream.get());
  at_ += static_cast<std::int64_t>(got);
  if (got == count) return true;
  if (std::ferror(file_.stream.get())) return refuse_by_errno(InputProblem::READ_FAILED);
  // The file was measured when opened: it has been cut short since.
  return refuse(InputProblem::ENDED_EARLY, "the file ended while it was read");
}

bool WavReader::skip(std::int64_t bytes) {
  while (bytes != 0) {
    const std::int64_t step = std::clamp(bytes, -LONGEST_SEEK, LONGEST_SEEK);
    if (std::fseek(file_.stream.get(), static_cast<long>(step), SEEK_CUR) != 0) {
      return refuse_by_errno(InputProblem::READ_FAILED);
    }
    at_ += step;
    bytes -= step;
  }
  return true;
}

bool WavReader::read_format(std::uint32_t size) {
  if (size < 16) {
    return refuse(InputProblem::BROKEN, "a broken WAV file: its fmt chunk has " +
                                            std::to_string(size) + " bytes, not 16 or more");
  }
  std::uint8_t f[FMT_READ] = {};
  const std::uint32_t read = std::min(size, FMT_READ);
  if (!read_bytes(f, read) || !skip(std::int64_t{size} - read)) return false;
  std::uint16_t tag = le16(f);
  const std::uint16_t channels = le16(f + 2);
  const std::uint16_t block_align = le16(f + 12);
  // The bits of the word a sample lies in, as the fmt chunk says them, and its significant bits:
  // WAVE_FORMAT_EXTENSIBLE's valid bits, else all of them.
  const std::uint16_t container = le16(f + 14);
  std::uint16_t bits = container;
  if (tag == FORMAT_EXTENSIBLE) {
    if (size < FMT_READ || le16(f + 16) < 22) {
      return refuse(InputProblem::BROKEN,
                    "a broken WAV file: its WAVE_FORMAT_EXTENSIBLE fmt chunk has " +
                        std::to_string(size) + " bytes, not 40 or more");
    }
    if (le16(f + 18) != 0) bits = le16(f + 18);  // the valid bits; 0 where the word is full
    if (std::memcmp(f + 26, SUBFORMAT_TAIL, sizeof SUBFORMAT_TAIL) != 0) {
      return refuse(InputProblem::COMPRESSED,
                    "its samples are in a WAVE_FORMAT_EXTENSIBLE "
                    "subformat that is not PCM or float" +
                        conversion());
    }
    tag = le16(f + 24);
  }
  if (tag != FORMAT_PCM && tag != FORMAT_FLOAT) {
    const auto* known = std::find_if(std::begin(COMPRESSED_FORMATS), std::end(COMPRESSED_FORMATS),
                                     [tag](const FormatName& n) { return n.tag == tag; });
    char what[96];
    std::snprintf(what, sizeof what, "its samples are compressed (format 0x%04X%s%s), not PCM", tag,
                  known != std::end(COMPRESSED_FORMATS) ? ", " : "",
                  known != std::end(COMPRESSED_FORMATS) ? known->name : "");
    return refuse(InputProblem::COMPRESSED, what + conversion());
  }
  if (channels == 0) return refuse(InputProblem::BROKEN, "a broken WAV file: it has 0 channels");
  if (container == 0 || bits == 0 || bits > container) {
    return refuse(InputProblem::BROKEN, "a broken WAV file: its samples have " +
                                            std::to_string(bits) + " bits in words of " +
                                            std::to_string(container) + " bits");
  }
  const std::uint32_t least_bytes = (std::uint32_t{container} + 7) / 8;
  // The word a sample, in bytes: as the frame's size says it, or where it says nothing (0), the
  // least that holds the bits.
  const std::uint32_t word = block_align == 0 ? least_bytes : block_align / channels;
  if (tag == FORMAT_FLOAT) {
    if (container != 32 && container != 64) {
      return refuse(InputProblem::UNSUPPORTED,
                    std::to_string(container) +
                        "-bit float samples are not read (32- and 64-bit float are)" +
                        conversion());
    }
    float_bytes_ = static_cast<std::uint16_t>(container / 8);
  } else if (bits > 32) {
    return refuse(InputProblem::UNSUPPORTED,
                  std::to_string(bits) + "-bit integer samples are not read (32 bits at the most)" +
                      conversion("pcm_s32le"));
  }
  // A word wider than 4 bytes only as wide as the fmt chunk's bits say (valid bits in a 64-bit
  // word): a frame that says more is no layout a writer makes.
  if ((block_align != 0 && block_align % channels != 0) || word < least_bytes ||
      (float_bytes_ == 0 && word > std::max(4u, least_bytes)) ||
      (float_bytes_ != 0 && word != float_bytes_)) {
    return refuse(InputProblem::BROKEN, "a broken WAV file: a frame of " +
                                            std::to_string(block_align) + " bytes for " +
                                            std::to_string(channels) + " channels of " +
                                            std::to_string(container) + "-bit samples");
  }
  if (word * channels > 65535) {
    return refuse(InputProblem::BROKEN, "a broken WAV file: a frame of " +
                                            std::to_string(word * channels) +
                                            " bytes (65535 at the most)");
  }
  file_frame_ = static_cast<std::uint16_t>(word * channels);
  word_ = static_cast<std::uint16_t>(word);
  format_.rate = le32(f + 4);
  format_.channels = channels;
  format_.from_float = float_bytes_ != 0;
  // The narrowest record that holds the significant bits: every one of them kept.
  format_.width = static_cast<std::uint16_t>(format_.from_float ? 2 : (bits + 7) / 8);
  format_.bits_per_sample = static_cast<std::uint16_t>(8 * format_.width);
  format_.valid_bits = format_.from_float ? std::uint16_t{16} : bits;
  as_held_ = !format_.from_float && word == format_.width && bits == format_.bits_per_sample;
  return true;
}

bool WavReader::open(InputFile& file, const char* name) {
  start(name);
  file_ = std::move(file);
  at_ = 0;
  file_frame_ = 0;
  float_bytes_ = 0;
  word_ = 0;
  as_held_ = false;
  const std::int64_t length = file_.length;
  if (!measured(file_)) return false;
  std::uint8_t head[12];
  if (length < 12)
    return refuse(InputProblem::NOT_SOUND, "too short for a WAV file" + conversion());
  if (!read_bytes(head, sizeof head)) return false;
  if (is_id(head, "RIFX")) {
    return refuse(InputProblem::UNSUPPORTED,
                  "a big-endian WAV file (RIFX) is not read" + conversion());
  }
  const bool rf64 = is_id(head, "RF64") || is_id(head, "BW64");
  if ((!is_id(head, "RIFF") && !rf64) || !is_id(head + 8, "WAVE")) {
    return refuse(InputProblem::NOT_SOUND, "not a WAV or FLAC file" + conversion());
  }

  // The chunks, up to the data chunk once the fmt chunk has been read. The RIFF size is not
  // trusted: the file's length bounds the chunks, as writers on a pipe leave the size unknown.
  // RF64 says 0xFFFFFFFF there always: its size is in the ds64 chunk.
  const bool riff_size_unknown = !rf64 && le32(head + 4) == 0xFFFFFFFF;
  bool have_fmt = false;
  std::uint64_t ds64_data = 0;
  bool have_ds64 = false;
  std::int64_t data_at = -1;
  std::uint64_t data_bytes = 0;
  std::uint64_t data_said = 0;
  bool odd = false;  // the chunk before was of an odd size: its pad byte comes first
  while (at_ + 8 <= length) {
    // After an odd chunk its pad byte, as RIFF wants, unless it is missing: a writer that leaves
    // it out puts the next chunk's id there, printable where a pad byte is 0.
    std::uint8_t h[9];
    const bool padded = odd && at_ + 9 <= length;
    if (!read_bytes(h, padded ? 9 : 8)) return false;
    const std::uint8_t* header = h;
    if (padded && !printable_id(h)) {
      header = h + 1;
    } else if (padded && !skip(-1)) {
      return false;
    }
    const std::uint32_t size = le32(header + 4);
    const std::int64_t body = at_;
    odd = (size & 1) != 0;
    if (is_id(header, "fmt ") && !have_fmt) {
      if (body + size > length) {
        return refuse(InputProblem::BROKEN,
                      "a broken WAV file: its fmt chunk runs past the end of the file");
      }
      if (!read_format(size)) return false;
      have_fmt = true;
    } else if (is_id(header, "ds64") && rf64 && !have_ds64 && size >= 16 && body + size <= length) {
      std::uint8_t d[16];
      if (!read_bytes(d, sizeof d) || !skip(std::int64_t{size} - 16)) return false;
      ds64_data = le64(d + 8);
      have_ds64 = true;
    } else if (is_id(header, "data") && data_at < 0) {
      data_at = body;
      const std::uint64_t said = rf64 && have_ds64 && size == 0xFFFFFFFF ? ds64_data : size;
      const auto there = static_cast<std::uint64_t>(length - body);
      const bool size_unknown =
          riff_size_unknown || (!have_ds64 && (size == 0xFFFFFFFF || size == SOX_UNKNOWN_SIZE));
      format_.data_to_end = said > there || (!have_ds64 && size == 0xFFFFFFFF);
      format_.cut_short = said > there && !size_unknown;
      data_bytes = format_.data_to_end ? there : said;
      data_said = said;
      if (have_fmt) break;
      if (!skip(static_cast<std::int64_t>(data_bytes))) return false;  // the fmt chunk follows
      if (format_.data_to_end) break;
    } else {
      if (!skip(size)) return false;
    }
  }
  if (!have_fmt) return refuse(InputProblem::BROKEN, "a broken WAV file: it has no fmt chunk");
  if (data_at < 0) return refuse(InputProblem::BROKEN, "a broken WAV file: it has no data chunk");
  if (!skip(data_at - at_)) return false;
  format_.frames = data_bytes / file_frame_;
  format_.part_frame = data_bytes % file_frame_ != 0;
  left_ = format_.frames;
  if (format_.cut_short) {
    warning_.assign(name_)
        .append(": cut short: its data chunk says ")
        .append(std::to_string(data_said))
        .append(" bytes of samples, and the file holds ")
        .append(std::to_string(data_bytes))
        .append(" of them; the ")
        .append(std::to_string(format_.frames))
        .append(format_.frames == 1 ? " whole frame there is read"
                                    : " whole frames there are read");
  }
  return true;
}

std::size_t WavReader::short_read() {
  if (std::ferror(file_.stream.get())) {
    refuse_by_errno(InputProblem::READ_FAILED);
  } else {
    refuse(InputProblem::ENDED_EARLY, "the file ended inside its samples (cut short while read)");
  }
  return 0;
}

std::size_t WavReader::read_pcm(std::span<std::uint8_t> out, std::size_t frames) {
  const std::size_t wanted = frames * file_frame_;
  const std::size_t got = std::fread(out.data(), 1, wanted, file_.stream.get());
  if (got == wanted) return frames;
  short_read();
  return got / file_frame_;
}

void WavReader::convert(const std::uint8_t* from, std::size_t samples, std::uint8_t* to) const {
  if (float_bytes_ != 0) {
    for (std::size_t i = 0; i < samples; ++i, from += float_bytes_, to += 2) {
      const double value = float_bytes_ == 4 ? double{std::bit_cast<float>(le32(from))}
                                             : std::bit_cast<double>(le64(from));
      store_le16(to, static_cast<std::uint16_t>(float_to_16(value)));
    }
    return;
  }
  // The top bytes of each word, the bits below the significant ones cleared: the true value,
  // which no padding of the file's changes.
  const unsigned width = format_.width;
  const unsigned below = word_ - width;
  const std::uint32_t kept = ~std::uint32_t{0} << (8 * width - format_.valid_bits);
  // A wider word is signed; WAV's 8-bit samples are unsigned.
  const std::uint32_t flip = width == 1 && word_ > 1 ? 0x80 : 0;
  for (std::size_t i = 0; i < samples; ++i, from += word_) {
    std::uint32_t sample = 0;
    for (unsigned b = 0; b < width; ++b) sample |= std::uint32_t{from[below + b]} << (8 * b);
    sample = (sample & kept) ^ flip;
    for (unsigned b = 0; b < width; ++b) *to++ = static_cast<std::uint8_t>(sample >> (8 * b));
  }
}

std::size_t WavReader::read_converted(std::span<std::uint8_t> out, std::size_t frames) {
  const std::size_t per_read = held_.size() / file_frame_;
  std::size_t done = 0;
  std::uint8_t* to = out.data();
  while (done < frames) {
    const std::size_t n = std::min(frames - done, per_read);
    const std::size_t got = std::fread(held_.data(), 1, n * file_frame_, file_.stream.get());
    const std::size_t whole = got / file_frame_;
    convert(held_.data(), whole * format_.channels, to);
    to += whole * format_.frame_bytes();
    done += whole;
    if (whole != n) {
      short_read();
      break;
    }
  }
  return done;
}

std::size_t WavReader::read_frames(std::span<std::uint8_t> out) {
  if (failed() || left_ == 0) return 0;
  const std::size_t fit = out.size() / format_.frame_bytes();
  const auto frames = static_cast<std::size_t>(std::min<std::uint64_t>(fit, left_));
  const std::size_t done = as_held_ ? read_pcm(out, frames) : read_converted(out, frames);
  left_ = failed() ? 0 : left_ - done;
  return done;
}

}  // namespace druvisk
