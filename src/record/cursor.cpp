/*
 * The walk's place is an offset and an index, which pass_over and step_past move together. scan
 * moves neither, so the walk must step on afterwards with the length it returned.
 */
#include "record/cursor.hpp"

#include "platform/stream.hpp"

namespace druvisk {

bool ArchiveCursor::take_next() {
  if (left_-- > 0 && offset_ < end_) return true;
  // With a count of 2, the third call takes left_ from 0 to -1, which marks the count as used up;
  // stopping at the archive's end sooner leaves left_ at 0 or more.
  count_used_up_ = left_ < 0;
  return false;
}

bool ArchiveCursor::go_to(std::FILE* archive) const {
  return seek_to(archive, offset_);
}

std::int32_t ArchiveCursor::scan(RecordContext& context, std::FILE* archive, RecordReport& report) {
  if (!go_to(archive)) {
    report.rates.clear();
    report.planned = false;
    return RECORD_NOT_FORM;
  }
  const std::int32_t length = scan_record(context, archive, report);
  if (!report.planned) return length;
  extent_.offset = offset_;
  extent_.next = next_record_offset(offset_, length);
  extent_.sound_at = offset_ + report.sound_chunk_at + 16;  // after the id and three fields
  extent_.read_end = extent_.sound_at + report.sound.to_read;
  const std::int64_t more = reads_more_from(report.sound);
  extent_.reads_more_at = more < 0 ? -1 : extent_.sound_at + more;
  return length;
}

std::int32_t ArchiveCursor::pass_over(std::FILE* archive) {
  const std::optional<std::int32_t> length =
      go_to(archive) ? read_record_length(archive) : std::nullopt;
  if (!length) return RECORD_NOT_FORM;
  offset_ = next_record_offset(offset_, *length);
  ++index_;
  return *length;
}

void ArchiveCursor::step_past(std::int32_t length) {
  offset_ = next_record_offset(offset_, length);
  ++index_;
}

}  // namespace druvisk
