// Reading the sound files that become records: what they hold and their samples, pulled a block
// at a time, in the byte order of a WAV file's data chunk (little-endian, 8-bit samples unsigned).
// WavReader reads WAV files by their RIFF chunks; FlacReader (flac/flac_reader.hpp) gives FLAC
// files through the same interface, and SoundInput (wav/sound_input.hpp) opens a file by its name
// and picks the reader its first bytes ask for.
//
// A file that cannot be read is refused with a text for the user: its name, what is wrong and,
// where a conversion helps, the command that makes a file that can be read. The readers print
// nothing themselves.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "platform/platform.hpp"

namespace druvisk {

// What an input's samples are, as read_frames gives them.
struct InputFormat {
  std::uint32_t rate = 0;
  std::uint16_t channels = 0;
  // The bits a sample as read_frames gives it, and as its record holds it: 8, 16, 24 or 32, the
  // narrowest that holds the file's significant bits (16 for float input).
  std::uint16_t bits_per_sample = 0;
  // The significant bits a sample, as the file says them: 12 for 12-bit samples, which
  // read_frames gives at the top of 16-bit words with zeros below. 16 for float input.
  std::uint16_t valid_bits = 0;
  std::uint16_t width = 0;  // bytes a sample as read_frames gives it: 1 to 4
  bool from_float = false;  // the file held IEEE float samples, given rounded to 16 bits
  std::uint64_t frames = 0;
  // The data chunk's size ran past the end of the file (0xFFFFFFFF, or any size, as a file
  // written down a pipe says it; or a file cut short): the samples are those up to the end.
  bool data_to_end = false;
  // Of those, a size that a writer meant (not one a pipe left unknown): the file was cut short,
  // and SoundReader::warning() says so.
  bool cut_short = false;
  // The data chunk ended inside a frame: the part-frame is not read.
  bool part_frame = false;

  std::uint32_t frame_bytes() const { return std::uint32_t{channels} * width; }
};

enum class InputProblem {
  NONE,
  CANNOT_OPEN,  // the system's reason
  NOT_A_FILE,   // a pipe or a device: its sizes cannot be known before it is read
  READ_FAILED,  // the system's reason
  NOT_SOUND,    // neither a WAV nor a FLAC file
  BROKEN,       // its structure is damaged: sizes, a missing chunk, a format that cannot be
  COMPRESSED,   // WAV samples in a compressed format (ADPCM, A-law, mu-law, MP3, ...)
  UNSUPPORTED,  // a sample format that no record holds (integers above 32 bits, 16-bit float)
  NO_FLAC,      // a FLAC file, in a build without libFLAC
  ENDED_EARLY,  // fewer samples than the file said, or samples that fail the file's own check
};

struct InputRefusal {
  InputProblem problem = InputProblem::NONE;
  std::string text;  // "NAME: what is wrong; how to convert it", kept from file to file
};

// The pull interface both readers give. One reader serves every file of a run in turn: its
// buffers are set up once.
class SoundReader {
 public:
  virtual ~SoundReader() = default;

  // Takes the file (its stream at the start) and reads what its samples are, up to the first.
  // False when it cannot be read; refusal() says why.
  virtual bool open(InputFile& file, const char* name) = 0;

  // Puts as many whole frames as out holds, and as are left, at its front, and gives their
  // number. Fewer than that only once a read failed (refusal() says why). Out holds at least one
  // frame. After the last frame, refusal() also tells whether the file's own check of its
  // samples held (a FLAC file's MD5).
  virtual std::size_t read_frames(std::span<std::uint8_t> out) = 0;

  const InputFormat& format() const { return format_; }
  std::uint64_t frames_left() const { return left_; }
  bool failed() const { return refusal_.problem != InputProblem::NONE; }
  const InputRefusal& refusal() const { return refusal_; }
  // What the user is told of a file that is read all the same ("NAME: what"), or empty: a WAV
  // file cut short is read as far as it goes. Said once open() has read the format.
  const std::string& warning() const { return warning_; }

  // Refuses a file that could not be opened, errno saying why; returns false.
  bool refuse_unopened(const char* name);

 protected:
  // Starts a file: no format, no refusal.
  void start(const char* name);
  // Refuses the file with "NAME: " and the text; returns false.
  bool refuse(InputProblem problem, const std::string& text);
  // The same with errno's text, for what the system refused.
  bool refuse_by_errno(InputProblem problem);
  // False, refusing the file, where it is no regular file, whose length could be known.
  bool measured(const InputFile& file);
  // The file's name, and the name of a converted copy beside it, as words of a command line.
  std::string quoted_name() const;
  std::string converted_name() const;
  // The text that tells how to make a file that can be read: "; convert it with: ffmpeg ...".
  std::string conversion(const char* codec = "pcm_s16le") const;

  InputFormat format_;
  std::uint64_t left_ = 0;
  InputRefusal refusal_;
  std::string warning_;
  const char* name_ = "";
};

// WAV files, as audio editors and converters write them and as the split writes them: RIFF (or
// RF64, BW64) chunks in any order, each odd one followed by its pad byte (or, where a writer left
// it out, the next chunk's printable id in its place), the chunks other than fmt and data (LIST,
// fact, bext, JUNK, ...) passed over; the first fmt and the first data chunk count. Samples:
// integer PCM of 1 to 32 significant bits, and 32- or 64-bit IEEE float, given as 16-bit
// (float_to_16), in the plain format or in WAVE_FORMAT_EXTENSIBLE. An integer sample's significant
// bits (WAVE_FORMAT_EXTENSIBLE's valid bits, else the fmt chunk's bits) are the top of its word,
// however wide the word: they are given at the top of the narrowest of 1 to 4 bytes that holds
// them, with every bit below them zero whatever the file holds there (padding, as WAV has it), and
// 8-bit samples unsigned as WAV's are. So 24 valid bits in 32-bit words are given as 24-bit
// samples, 20 in 24 as 24-bit, 12 in 16 as 16-bit, 16 in 24 as 16-bit, and the same sound in any
// of these words gives the same samples.
// The RIFF size is never trusted: the file's length bounds the chunks. A data size of 0xFFFFFFFF
// (without an RF64 ds64 chunk), or one running past the end of the file, stands for the samples up
// to the end (InputFormat::data_to_end). Where a writer on a pipe left the size unknown, that is
// silent: a data size of 0xFFFFFFFF, a RIFF size of 0xFFFFFFFF (in RIFF; RF64 always says that),
// or SoX's 0x7FFFF000. Any other size past the end is a file cut short (InputFormat::cut_short),
// read to its last whole frame, and warning() tells both sizes. A data size of 0 is an empty sound.
class WavReader final : public SoundReader {
 public:
  WavReader();
  bool open(InputFile& file, const char* name) override;
  std::size_t read_frames(std::span<std::uint8_t> out) override;

 private:
  // What the fmt chunk says; false once refused.
  bool read_format(std::uint32_t size);
  bool skip(std::int64_t bytes);
  bool read_bytes(std::uint8_t* to, std::size_t count);
  std::size_t read_pcm(std::span<std::uint8_t> out, std::size_t frames);
  // Samples read into held_ and put as they are given: float rounded, integers narrowed.
  std::size_t read_converted(std::span<std::uint8_t> out, std::size_t frames);
  void convert(const std::uint8_t* from, std::size_t samples, std::uint8_t* to) const;
  std::size_t short_read();

  InputFile file_;
  std::int64_t at_ = 0;             // where the stream stands in the file
  std::uint16_t file_frame_ = 0;    // bytes a frame in the file
  std::uint16_t float_bytes_ = 0;   // 4 or 8 for float input, 0 for PCM
  std::uint16_t word_ = 0;          // bytes a sample in the file
  bool as_held_ = false;            // the file's samples are given as they are: no conversion
  std::vector<std::uint8_t> held_;  // float samples as read, before they are rounded
};

// A float sample as a 16-bit one: times 32768, rounded to the nearest integer (ties to even) and
// clipped to -32768..32767; NaN gives 0.
std::int16_t float_to_16(double sample);

}  // namespace druvisk
