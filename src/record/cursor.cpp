#include "record/cursor.hpp"

#include "platform/stream.hpp"

namespace druvisk {

bool ArchiveCursor::take_next() {
  if (left_-- > 0 && offset_ < end_) return true;
  count_used_up_ = left_ < 0;
  return false;
}

bool ArchiveCursor::go_to(std::FILE* archive) const {
  return seek_to(archive, offset_);
}

std::int32_t ArchiveCursor::scan(RecordContext& context, std::FILE* archive,
                                 RecordReport& report) const {
  if (!go_to(archive)) {
    report.rates.clear();
    report.planned = false;
    return RECORD_NOT_FORM;
  }
  return scan_record(context, archive, report);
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
