#include "pack/pack.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include "common/compat.hpp"
#include "pack/pack_sound.hpp"
#include "platform/stream.hpp"

namespace druvisk {

MemorySource::MemorySource(SampleFormat format, std::span<const std::uint8_t> samples)
    : format_(format), samples_(samples) {
  const std::int64_t frame = frame_bytes(format);
  frames_ = frame > 0 ? std::ssize(samples) / frame : 0;
}

std::size_t MemorySource::read(std::span<std::uint8_t> into) {
  const std::size_t n = std::min(into.size(), samples_.size() - at_);
  std::memcpy(into.data(), samples_.data() + at_, n);
  at_ += n;
  return n;
}

bool InputSource::open() {
  if (checked_ == nullptr) return input_.open(name_);
  return input_.open(name_, static_cast<std::uint64_t>(checked_->frames));
}

SampleFormat InputSource::format() const {
  const InputFormat& f = input_.format();
  return SampleFormat{f.rate, f.channels, f.bits_per_sample};
}

std::int64_t InputSource::frames() const {
  return static_cast<std::int64_t>(input_.format().frames);
}

std::size_t InputSource::read(std::span<std::uint8_t> into) {
  return input_.read_frames(into) * input_.format().frame_bytes();
}

const char* pack_failure_text(PackFailure failure) {
  switch (failure) {
    case PackFailure::NONE:
    case PackFailure::BASE_UNREADABLE:  // told as the split tells the record
    case PackFailure::WRITE_FAILED:     // told by the system's reason
      return "";
    case PackFailure::START_PAST_BASE:
      return "the first record to replace lies past the last record of the base";
    case PackFailure::FORMAT_UNSUPPORTED:
      return "not PCM of 8, 16, 24 or 32 bits";
    case PackFailure::NOT_16_BIT_MONO:
      return "ADPCM takes 16-bit mono samples";
    case PackFailure::TOO_LONG:
      return "too long for one record, which holds less than 2 GiB";
    case PackFailure::FILE_ENDED:
      return "ended before the samples it says it holds";
    case PackFailure::BASE_ENDED:
      return "ended before the records found in it";
    case PackFailure::BASE_CUT_SHORT:
      return "so no record can follow it";
    case PackFailure::SOUND_CUT_SHORT:
      return "so NEW cannot run on past where the base ends: the split would read what follows as "
             "more of its samples";
    case PackFailure::SOUND_READS_ON:
      return "so it can only be copied as it stands";
  }
  return "";
}

Packer::Packer(const PackSettings& given)
    : settings(given), new_codec(&sound_codec(given.adpcm ? SoundKind::ADPCM : SoundKind::PCM)) {
  // A fill of PCM (a multiple of every sample width) is the size of a batch of decoded blocks.
  constexpr std::size_t fill = std::size_t{PACK_BATCH_BLOCKS} * ADPCM_BLOCK_PCM_BYTES;
  static_assert(fill % 12 == 0);
  constexpr std::size_t blocks = std::size_t{PACK_BATCH_BLOCKS} * ADPCM_BLOCK_SIZE;
  // The held pieces are touched only where a file differs from its split after a first fill.
  storage_ = std::make_unique_for_overwrite<std::uint8_t[]>(5 * fill + 2 * blocks);
  std::uint8_t* at = storage_.get();
  file_bytes = std::span(at, fill);
  held_bytes[0] = std::span(at += fill, fill);
  held_bytes[1] = std::span(at += fill, fill);
  base_bytes = std::span(at += fill, fill);
  base_blocks = std::span(at += fill, blocks);
  new_blocks = std::span(at += blocks, blocks);
  block_samples = std::span(reinterpret_cast<std::int16_t*>(at + blocks), fill / 2);
}

namespace {

// The bytes of a record's head, put together before they are written.
struct Head {
  std::array<std::uint8_t, 64> bytes{};
  std::size_t size = 0;

  void id(const char (&text)[5]) { add(std::span(reinterpret_cast<const std::uint8_t*>(text), 4)); }
  void be16(std::uint16_t v) { add(std::array{std::uint8_t(v >> 8), std::uint8_t(v)}); }
  void be32(std::uint32_t v) {
    be16(static_cast<std::uint16_t>(v >> 16));
    be16(static_cast<std::uint16_t>(v));
  }
  void add(std::span<const std::uint8_t> more) {
    std::memcpy(bytes.data() + size, more.data(), more.size());
    size += more.size();
  }
  // The body of a "COMM" chunk: channels, frames, sample size, rate.
  void comm_body(const SoundFormat& format) {
    be16(format.channels);
    be32(static_cast<std::uint32_t>(format.frames));
    be16(format.sample_size);
    add(format.rate_field);
  }
  void comm(const SoundFormat& format) {
    id("COMM");
    be32(COMM_BODY);
    comm_body(format);
  }
  std::span<const std::uint8_t> written() const { return std::span(bytes).first(size); }

  static constexpr std::uint32_t COMM_BODY = 18;
};

constexpr std::int64_t COMM_CHUNK = 8 + Head::COMM_BODY;
constexpr std::int64_t SOUND_HEADER = 16;  // id, size, offset, block size
constexpr std::int64_t MOST_LENGTH = INT32_MAX;

// A record of the base, scanned as the split scans it.
struct BaseRecord {
  std::int32_t length = 0;  // form size + 8
  RecordExtent extent;      // where it lies, and how far its split reads
  std::int64_t end = 0;     // its bytes as copied: to the next record, or the base's end
  RecordReport report;
  std::int64_t sound_chunk = 0;  // its sound chunk's id, in the base
};

// Scans the base's record where the walk stands: its length, or the split's failure code.
std::int32_t scan_base(Packer& packer, BaseRecord& record) {
  record.length = 0;
  const std::int32_t length =
      packer.base_cursor.scan(packer.base_records, packer.base, record.report);
  if (!record.report.planned || length <= 0) return length;
  record.length = length;
  record.extent = packer.base_cursor.extent();
  record.end = std::min(record.extent.next, packer.base_records.archive_length);
  record.sound_chunk = record.extent.offset + record.report.sound_chunk_at;
  return length;
}

std::int64_t sound_bytes(const PackInput& input, const SoundCodec& codec) {
  return codec.bytes_for_frames(input.frames, frame_bytes(input.format));
}

// The length of a record of its own for the file: "FORM", "AIFF", "COMM" and the sound chunk.
std::int64_t new_record_length(const PackInput& input, const SoundCodec& codec) {
  return 12 + COMM_CHUNK + SOUND_HEADER + sound_bytes(input, codec);
}

// Whether the file can make a record of that codec.
PackFailure check_file(const PackInput& input, const SoundCodec& codec) {
  const SampleFormat& f = input.format;
  const bool whole_bytes =
      f.bits_per_sample % 8 == 0 && f.bits_per_sample >= 8 && f.bits_per_sample <= 32;
  if (!whole_bytes || f.channels == 0 || frame_bytes(f) > 0xFFFF || input.frames < 0) {
    return PackFailure::FORMAT_UNSUPPORTED;
  }
  // A codec of its own layout takes samples in that layout (ADPCM: 16-bit mono) alone.
  const PcmLayout own = codec.layout_of(SoundFormat{});
  if (codec.own_layout &&
      (f.channels != own.channels || f.bits_per_sample != own.bits_per_sample)) {
    return PackFailure::NOT_16_BIT_MONO;
  }
  // Room for the chunks around the sound; the split's samples in a WAV size too.
  const std::int64_t most = std::min(MOST_LENGTH - 0x10000, codec.archive_bytes(MOST_LENGTH));
  return sound_bytes(input, codec) > most ? PackFailure::TOO_LONG : PackFailure::NONE;
}

}  // namespace

SampleFormat split_format(const SoundFormat& format, const SoundCodec& codec) {
  const PcmLayout layout = codec.layout_of(format);
  return SampleFormat{static_cast<std::uint32_t>(format.rate), layout.channels,
                      layout.bits_per_sample};
}

namespace {

// The WAV header's view of a format: what the split of a record tells of its samples. (A file for
// ADPCM is 16-bit mono, or refused before.)
bool tells_alike(const SoundFormat& format, const SoundCodec& codec, const SampleFormat& file) {
  const SampleFormat told = split_format(format, codec);
  return told.rate == file.rate && told.channels == file.channels &&
         told.bits_per_sample == file.bits_per_sample;
}

}  // namespace

bool told_as_split(const SoundFormat& format, const SoundPlan& plan, const PackInput& file) {
  // (A file for a codec of its own layout is in that layout, or refused before.)
  return tells_alike(format, *plan.codec, file.format) &&
         file.frames * frame_bytes(file.format) == plan.codec->samples_bytes(plan.to_read);
}

namespace {

// Whether two formats make the split give the same samples of the same sound chunk.
bool splits_alike(const SoundFormat& a, const SoundFormat& b, const SoundCodec& codec) {
  return a.rate == b.rate && codec.layout_of(a) == codec.layout_of(b);
}

// The rate field that says the file's rate: the one given, where its whole part is that rate
// (18900.5 Hz stays), else the rate exactly.
std::array<std::uint8_t, 10> rate_field_for(const SoundFormat& given, std::uint32_t rate) {
  return static_cast<std::uint32_t>(given.rate) == rate ? given.rate_field : extended_field(rate);
}

// The format a "COMM" chunk says for the file, starting from the one it replaces: each field
// only where the split would otherwise tell the file's samples otherwise.
SoundFormat format_for(SoundFormat format, const SoundCodec& codec, const PackInput& input) {
  const SampleFormat& f = input.format;
  format.frames = static_cast<std::int32_t>(input.frames);
  format.rate_field = rate_field_for(format, f.rate);
  format.rate = extended_rate(format.rate_field);
  if (!codec.own_layout && !tells_alike(format, codec, f)) {
    const PcmLayout layout = codec.layout_of(format);
    if (layout.channels != f.channels) format.channels = f.channels;
    if (layout.bits_per_sample != f.bits_per_sample) format.sample_size = f.bits_per_sample;
    // A sample size that gives no layout of its own is replaced too.
    if (!tells_alike(format, codec, f)) {
      format.channels = f.channels;
      format.sample_size = f.bits_per_sample;
    }
  }
  return format;
}

PackFailure zero_filler(Packer& packer) {
  static constexpr std::array<std::uint8_t, RECORD_ALIGNMENT> zeros{};
  const std::int64_t n = ArchiveCursor::filler_after(packer.written);
  return put(packer, std::span(zeros).first(static_cast<std::size_t>(n)))
             ? PackFailure::NONE
             : PackFailure::WRITE_FAILED;
}

PackStep failed(PackStep step, PackFailure failure) {
  step.failure = failure;
  return step;
}

// A step begins where the split of NEW looks for its record: on the grid after the one before,
// the filler before it written now, as the split of an earlier record may read it.
PackStep begin_step(Packer& packer) {
  PackStep step;
  step.record = packer.record;
  if (zero_filler(packer) != PackFailure::NONE) return failed(step, PackFailure::WRITE_FAILED);
  step.offset = packer.written;
  if (packer.written != packer.next_at) {
    // The form of the record before runs on past the base's end: the split looks for the next
    // record there.
    step.reader = packer.record - 1;
    return failed(step, PackFailure::BASE_CUT_SHORT);
  }
  return step;
}

// Whether NEW has come as far as where a record's split would read more of its sound than it
// read in the base: then that record's samples would not be what they were.
bool runs_into_cut_sound(const Packer& packer, PackStep& step) {
  if (packer.written < packer.ends_before) return false;
  step.reader = packer.cut_reader;
  return true;
}

// A step ends with the record whole in NEW and the split's next record found after it.
PackStep end_step(Packer& packer, PackStep step, std::int64_t next_at, PackFailure failure) {
  step.rate = packer.new_format.rate;
  if (failure == PackFailure::NONE && packer.out != nullptr && std::ferror(packer.out) != 0) {
    failure = PackFailure::WRITE_FAILED;
  }
  if (failure == PackFailure::NONE && runs_into_cut_sound(packer, step)) {
    failure = PackFailure::SOUND_CUT_SHORT;
  }
  packer.next_at = next_at;
  packer.filler_at_end = step.made != PackMade::COPIED;
  ++packer.record;
  return failed(step, failure);
}

// Whether the split of a record before the step's reads on into the bytes where the step begins,
// which the step would then not write as the base holds them.
bool is_read_by_record_before(const Packer& packer, PackStep& step) {
  if (packer.held_to <= step.offset) return false;
  step.reader = packer.held_by;
  return true;
}

// How a record of the base is written anew.
struct Rewrite {
  bool add_comm = false;    // a "COMM" chunk after the form type
  bool patch_comm = false;  // the record's own last "COMM" chunk says comm instead
  SoundFormat comm{};
  PackSource* file = nullptr;  // the sound: the file's, or the base's as it stands
  std::int64_t sound_bytes = 0;
};

// Writes the base's record anew: its chunks as they stand but for the "COMM" chunk and the
// sound, the chunks after the sound chunk within the form.
PackFailure rewrite_record(Packer& packer, const BaseRecord& record, const Rewrite& how,
                           PackStep& step) {
  if (is_read_by_record_before(packer, step)) return PackFailure::SOUND_READS_ON;
  const std::int64_t base_end = packer.base_records.archive_length;
  const SoundPlan& plan = record.report.sound;
  const std::int64_t form_end = std::min(record.extent.offset + record.length, base_end);
  // With the base's sound, every byte of the record that its split reads; with the file's, the
  // chunks after the sound chunk.
  std::int64_t rest_from = record.extent.sound_at + plan.declared;
  std::int64_t rest_to = form_end;
  if (how.file == nullptr) {
    rest_from = record.extent.sound_at;
    rest_to = std::max(form_end, record.extent.sound_at + std::max(plan.present, plan.to_read));
  }
  rest_to = std::max(rest_to, rest_from);
  // Copied as it stands after the "COMM" chunk: to the sound chunk's size, or with the base's
  // sound through the sound chunk's header.
  const std::int64_t through =
      how.file != nullptr ? record.sound_chunk + 4 : record.extent.sound_at;
  const std::int64_t length = (through - record.extent.offset) + (how.add_comm ? COMM_CHUNK : 0) +
                              (how.file != nullptr ? 12 + how.sound_bytes : 0) +
                              (rest_to - rest_from);
  if (length > MOST_LENGTH) return PackFailure::TOO_LONG;

  Head form;
  form.id("FORM");
  form.be32(static_cast<std::uint32_t>(length - 8));
  if (!put(packer, form.written())) return PackFailure::WRITE_FAILED;
  std::int64_t at = record.extent.offset + 8;  // the form type
  const auto copy_to = [&](std::int64_t to) {
    const PackFailure failure = copy_base(packer, at, to);
    at = to;
    return failure;
  };
  PackFailure failure = copy_to(at + 4);
  Head comm;
  if (how.add_comm) comm.comm(how.comm);
  if (how.patch_comm) comm.comm_body(how.comm);
  if (how.patch_comm && failure == PackFailure::NONE) {
    failure = copy_to(record.extent.offset + record.report.comm_at + 8);
    at += Head::COMM_BODY;
  }
  if (failure == PackFailure::NONE && !put(packer, comm.written())) {
    failure = PackFailure::WRITE_FAILED;
  }
  if (failure == PackFailure::NONE) failure = copy_to(through);
  if (failure != PackFailure::NONE || how.file == nullptr) {
    return failure != PackFailure::NONE ? failure : copy_base(packer, rest_from, rest_to);
  }

  // The sound chunk's size, its offset and block size as they were, the file's samples.
  Head size;
  size.be32(static_cast<std::uint32_t>(how.sound_bytes + 8));
  if (!put(packer, size.written())) return PackFailure::WRITE_FAILED;
  at += 4;
  failure = copy_to(record.extent.sound_at);
  if (failure != PackFailure::NONE) return failure;
  failure =
      write_sound(packer, *plan.codec, *how.file, how.sound_bytes,
                  plan.codec->layout_of(packer.new_format), &plan, record.extent.sound_at, step);
  return failure != PackFailure::NONE ? failure : copy_base(packer, rest_from, rest_to);
}

// What the split of a record of NEW reads beyond its own bytes there, kept for the steps after it:
// the base's bytes its sound reads on into (the record after it, copied as it stands, gives them),
// and where the base's end cut its sound short (NEW may not come so far).
void note_reads_beyond(Packer& packer, const BaseRecord& record, std::int64_t shift,
                       bool reads_on) {
  const RecordExtent& extent = record.extent;
  const int number = packer.record;
  if (reads_on && extent.read_end > record.end) {
    packer.held_to = extent.read_end + shift;
    packer.held_shift = shift;
    packer.held_by = number;
  }
  if (extent.reads_more_at >= 0 && extent.reads_more_at + shift < packer.ends_before) {
    packer.ends_before = extent.reads_more_at + shift;
    packer.cut_reader = number;
  }
}

// The base's record with its own sound: as it stands, unless the format in force in NEW would
// make its split otherwise (a record before it changed its format, and it has no "COMM" chunk
// of its own): then with a "COMM" chunk of the format its split had, and its form taking in all
// that its split reads.
PackStep keep_base_record(Packer& packer, const BaseRecord& record, PackStep step) {
  const SoundFormat& format = record.report.format;
  const bool own_comm = record.report.comm_at >= 0;
  PackFailure failure = PackFailure::NONE;
  std::int64_t shift = step.offset - record.extent.offset;
  std::int64_t next_at = record.extent.next + shift;
  step.codec = record.report.sound.codec;
  if (own_comm || splits_alike(packer.new_format, format, *step.codec)) {
    // The bytes an earlier record's split reads on into are the base's at their place.
    if (packer.held_to > step.offset && shift != packer.held_shift) {
      failure = PackFailure::SOUND_READS_ON;
      step.reader = packer.held_by;
    } else {
      failure = copy_base(packer, record.extent.offset, record.end);
    }
    note_reads_beyond(packer, record, shift, true);
  } else {
    step.made = PackMade::COMM_ADDED;
    Rewrite how;
    how.add_comm = true;
    how.comm = format;
    failure = rewrite_record(packer, record, how, step);
    next_at = next_record_at(packer);
    note_reads_beyond(packer, record, shift + COMM_CHUNK, false);
  }
  if (step.made == PackMade::COMM_ADDED || own_comm) packer.new_format = format;
  packer.base_cursor.step_past(record.length);
  return end_step(packer, step, next_at, failure);
}

// The base's next record, scanned again as begin_pack found it.
bool next_base_record(Packer& packer, BaseRecord& record, PackStep& step) {
  const std::int32_t code = scan_base(packer, record);
  if (code > 0) return true;
  step.failure = PackFailure::BASE_UNREADABLE;
  step.code = code;
  return false;
}

// A record of its own for the file: "COMM" and one sound chunk.
PackStep new_record(Packer& packer, PackSource& file, PackStep step) {
  const PackInput input{file.format(), file.frames()};
  const SoundCodec& codec = *packer.new_codec;
  step.codec = &codec;
  step.made = PackMade::NEW_RECORD;
  if (const PackFailure failure = check_file(input, codec); failure != PackFailure::NONE) {
    return failed(step, failure);
  }
  if (is_read_by_record_before(packer, step)) return failed(step, PackFailure::SOUND_READS_ON);
  SoundFormat format{};
  format.channels = input.format.channels;
  format.frames = static_cast<std::int32_t>(input.frames);
  format.sample_size = input.format.bits_per_sample;
  format.rate_field = extended_field(input.format.rate);
  format.rate = extended_rate(format.rate_field);
  const std::int64_t bytes = sound_bytes(input, codec);
  Head head;
  head.id("FORM");
  head.be32(static_cast<std::uint32_t>(new_record_length(input, codec) - 8));
  head.id("AIFF");
  head.comm(format);
  head.id(codec.id);
  head.be32(static_cast<std::uint32_t>(bytes + 8));
  head.be32(0);  // offset
  head.be32(0);  // block size
  packer.new_format = format;
  PackFailure failure = put(packer, head.written()) ? PackFailure::NONE : PackFailure::WRITE_FAILED;
  if (failure == PackFailure::NONE) {
    failure = write_sound(packer, codec, file, bytes, codec.layout_of(format), nullptr, 0, step);
  }
  return end_step(packer, step, next_record_at(packer), failure);
}

// Whether the file's samples are exactly those the split gives of the base's record in that format
// by that plan. Where the comparison read some of them and they are not, the file's samples are
// given again from the first by replayed, and file then names it.
PackFailure is_split_of(Packer& packer, const BaseRecord& record, const SoundFormat& format,
                        const SoundPlan& plan, PackSource*& file, const SampleFormat& file_format,
                        ReplayedSource& replayed, bool& same) {
  same = false;
  if (!told_as_split(format, plan, PackInput{file_format, file->frames()})) {
    return PackFailure::NONE;
  }
  Comparison compared;
  if (const PackFailure failure =
          same_samples(split_view(packer), plan, record.extent.sound_at, *file, compared);
      failure != PackFailure::NONE) {
    return failure;
  }
  same = compared.same;
  if (!same) {
    replayed.start(*file, plan, record.extent.sound_at, compared);
    file = &replayed;
  }
  return PackFailure::NONE;
}

// Whether the comparison ahead found the file exactly the split of this very record.
bool compared_same_ahead(const Packer& packer, const BaseRecord& record) {
  const std::ptrdiff_t k = packer.record - packer.settings.first;
  if (k < 0 || k >= std::ssize(packer.ahead)) return false;
  const AheadRecord& ahead = packer.ahead[static_cast<std::size_t>(k)];
  return ahead.planned && ahead.same && ahead.sound_at == record.extent.sound_at &&
         ahead.plan.codec == record.report.sound.codec &&
         ahead.plan.to_read == record.report.sound.to_read &&
         ahead.plan.layout == record.report.sound.layout;
}

// The file in place of the base's record: the record as it stands where the file is exactly its
// split (also as a split with a range gives it), else its chunks with the file's samples as its
// sound.
PackStep replace_record(Packer& packer, const BaseRecord& record, PackSource& file, PackStep step) {
  const SoundPlan& plan = record.report.sound;
  const PackInput input{file.format(), file.frames()};
  const SoundCodec& codec = *plan.codec;
  step.codec = &codec;
  if (const PackFailure failure = check_file(input, codec); failure != PackFailure::NONE) {
    return failed(step, failure);
  }
  bool same = false;
  PackSource* samples = &file;  // the file's samples from the first, whatever a comparison read
  ReplayedSource replayed(packer, packer.held_bytes[0]);
  ReplayedSource replayed_again(packer, packer.held_bytes[1]);
  PackFailure failure = PackFailure::NONE;
  if (compared_same_ahead(packer, record)) {
    same = true;
  } else {
    failure = is_split_of(packer, record, record.report.format, plan, samples, input.format,
                          replayed, same);
  }
  // A split with a range reads no "COMM" chunk of the records it skips: a record without one of
  // its own has the start's zeros as its format there, and the file may be its samples so.
  SoundPlan plan_of_range;  // kept while replayed_again gives the file's samples by it
  if (failure == PackFailure::NONE && !same && record.report.comm_at < 0) {
    plan_of_range = plan_sound_chunk(codec, plan.header, SoundFormat{},
                                     packer.base_records.archive_length - record.extent.sound_at);
    failure = is_split_of(packer, record, SoundFormat{}, plan_of_range, samples, input.format,
                          replayed_again, same);
    step.split_format = split_format(record.report.format, codec);
    step.range_split = same;
  }
  if (failure != PackFailure::NONE) return failed(step, failure);
  if (same) return keep_base_record(packer, record, step);

  Rewrite how;
  how.file = samples;
  how.sound_bytes = sound_bytes(input, codec);
  if (record.report.comm_at >= 0) {
    how.patch_comm = true;
    how.comm = format_for(record.report.format, codec, input);
  } else if (!tells_alike(packer.new_format, codec, input.format)) {
    how.add_comm = true;
    SoundFormat fresh = packer.new_format;
    fresh.channels = input.format.channels;
    fresh.sample_size = input.format.bits_per_sample;
    how.comm = format_for(fresh, codec, input);
  }
  if (how.patch_comm || how.add_comm) packer.new_format = how.comm;
  step.made = PackMade::NEW_SOUND;
  failure = rewrite_record(packer, record, how, step);
  packer.base_cursor.step_past(record.length);
  return end_step(packer, step, next_record_at(packer), failure);
}

}  // namespace

PackStep begin_pack(Packer& packer, std::FILE* out, std::FILE* base, std::int64_t base_length,
                    std::span<const PackInput> files, int& file) {
  packer.out = out;
  packer.base = base;
  packer.base_records.archive_length = base != nullptr ? base_length : 0;
  packer.base_cursor = ArchiveCursor(packer.base_records.archive_length);
  file = -1;
  PackStep step;
  const int first = packer.settings.first;
  const auto files_count = std::ssize(files);
  // The base's records to its end, each file checked against the record it replaces.
  int records = 0;
  BaseRecord record;
  packer.ahead.assign(packer.settings.threads != nullptr ? files.size() : 0, AheadRecord{});
  std::int64_t ends_before = INT64_MAX;  // as note_reads_beyond keeps it, with NEW the base
  int cut_reader = -1;
  for (; base_records_left(packer); ++records) {
    step.record = records;
    step.offset = packer.base_cursor.offset();
    if (!next_base_record(packer, record, step)) return step;
    const std::ptrdiff_t k = records - first;
    if (k >= 0 && k < files_count && !files[static_cast<std::size_t>(k)].none) {
      step.failure = check_file(files[static_cast<std::size_t>(k)], *record.report.sound.codec);
      if (step.failure != PackFailure::NONE) {
        file = static_cast<int>(k);
        return step;
      }
      if (!packer.ahead.empty()) {
        packer.ahead[static_cast<std::size_t>(k)] = AheadRecord{
            true, false, record.extent.sound_at, record.report.format, record.report.sound};
      }
    }
    if (record.extent.reads_more_at >= 0 && record.extent.reads_more_at < ends_before) {
      ends_before = record.extent.reads_more_at;
      cut_reader = records;
    }
    packer.base_cursor.step_past(record.length);
  }
  step = PackStep{};
  if (first > records) return failed(step, PackFailure::START_PAST_BASE);
  const SoundCodec& codec = *packer.new_codec;
  for (std::ptrdiff_t k = std::max(0, records - first); k < files_count; ++k) {
    step.failure = check_file(files[static_cast<std::size_t>(k)], codec);
    if (step.failure != PackFailure::NONE) {
      file = static_cast<int>(k);
      return step;
    }
  }
  // Files past the base's end where no record of it is replaced: NEW is the base as it stands,
  // then the new records, and the split of NEW must read the base's records as it read them.
  if (first >= records && first + files_count > records) {
    PackStep past{};
    past.record = records;
    past.reader = records - 1;
    const std::int64_t base_end = packer.base_records.archive_length;
    if (records > 0 && packer.base_cursor.looks_past_end()) {
      return failed(past, PackFailure::BASE_CUT_SHORT);
    }
    past.reader = cut_reader;
    for (std::int64_t end = base_end, k = 0; k < files_count; ++k, ++past.record) {
      end = ArchiveCursor::record_start_after(end) +
            new_record_length(files[static_cast<std::size_t>(k)], codec);
      if (end >= ends_before) return failed(past, PackFailure::SOUND_CUT_SHORT);
    }
  }
  // NEW begins with the base's first record, the format in force the start's zeros, nothing read
  // beyond a record yet.
  packer.base_cursor = ArchiveCursor(packer.base_records.archive_length);
  packer.held_to = 0;
  packer.ends_before = INT64_MAX;
  packer.filler_at_end = false;
  packer.base_records.format = SoundFormat{};
  packer.base_records.format_read = false;
  return step;
}

bool base_records_left(const Packer& packer) {
  return packer.base != nullptr && !packer.base_cursor.at_end();
}

std::int64_t next_record_at(const Packer& packer) {
  return ArchiveCursor::record_start_after(packer.written);
}

PackStep copy_base_record(Packer& packer) {
  PackStep step = begin_step(packer);
  BaseRecord record;
  if (step.failure != PackFailure::NONE || !next_base_record(packer, record, step)) return step;
  return keep_base_record(packer, record, step);
}

PackStep pack_file(Packer& packer, PackSource& file) {
  PackStep step = begin_step(packer);
  if (step.failure != PackFailure::NONE) return step;
  if (!base_records_left(packer)) return new_record(packer, file, step);
  BaseRecord record;
  if (!next_base_record(packer, record, step)) return step;
  return replace_record(packer, record, file, step);
}

PackFailure end_pack(Packer& packer) {
  // A record written anew ends on the grid, as the records before it do; not where the split of
  // a sound that the base's end cut short would read the filler as more samples.
  if (packer.filler_at_end && next_record_at(packer) < packer.ends_before &&
      zero_filler(packer) != PackFailure::NONE) {
    return PackFailure::WRITE_FAILED;
  }
  if (packer.out == nullptr) return PackFailure::NONE;
  return std::fflush(packer.out) == 0 && std::ferror(packer.out) == 0 ? PackFailure::NONE
                                                                      : PackFailure::WRITE_FAILED;
}

}  // namespace druvisk
