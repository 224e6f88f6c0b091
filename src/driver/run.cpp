#include "driver/run.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "common/byteorder.hpp"
#include "common/console.hpp"
#include "driver/output_file.hpp"
#include "record/record.hpp"

namespace druvisk {

namespace {

constexpr const char* BANNER = "druvisk - splits a sound archive of AIFF records into WAV files\n";
constexpr const char* USAGE = "usage: druvisk KWQ_File WAV_File [#n:m]\n";

// Record numbers and the record count are 16-bit values.
constexpr long RECORD_NUMBER_MIN = -32768;
constexpr long RECORD_NUMBER_MAX = 32767;

// One "%d" of "%d:%d": optional blanks and sign, then decimal digits. Sets value and moves text on
// past the number when there is one.
bool scan_number(const char*& text, long long& value) {
  char* end = nullptr;
  errno = 0;
  const long long v = std::strtoll(text, &end, 10);
  if (end == text) return false;
  // A number too long for any integer is out of range all the same.
  value = errno == ERANGE ? (v < 0 ? RECORD_NUMBER_MIN - 1 : RECORD_NUMBER_MAX + 1) : v;
  text = end;
  return true;
}

bool in_record_range(long long v) {
  return v >= RECORD_NUMBER_MIN && v <= RECORD_NUMBER_MAX;
}

// The text after "#": the first record number, then after a colon the count. Scanning stops at the
// first field that does not match, leaving what follows as it was. False when a number read lies
// outside the 16-bit range.
bool scan_range(const char* text, int& first, int& count) {
  long long value = 0;
  if (!scan_number(text, value)) return true;
  if (!in_record_range(value)) return false;
  first = static_cast<int>(value);
  if (*text != ':') return true;
  ++text;
  if (!scan_number(text, value)) return true;
  if (!in_record_range(value)) return false;
  count = static_cast<int>(value);
  return true;
}

bool read_form_tag(std::FILE* archive) {
  char tag[4];
  return std::fread(tag, 1, 4, archive) == 4 && std::memcmp(tag, "FORM", 4) == 0;
}

unsigned long long printed(std::int64_t offset) {
  return static_cast<unsigned long long>(offset);
}

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace

std::int64_t skip_records(std::FILE* archive, int n) {
  std::int64_t offset = 0;
  std::rewind(archive);
  for (int i = 0; i < n; ++i) {
    say("(offset:0x%08llx) #%04d seek ... ", printed(offset), i);
    // A negative form size can move the offset below the archive's start.
    if (offset < 0 || fseeko(archive, offset, SEEK_SET) != 0 || !read_form_tag(archive)) return -1;
    const std::int32_t length = wrapping_add(read_be32(archive), 8);
    offset = next_record_offset(offset, length);
    say("ok!\n");
  }
  return offset;
}

int run(int argc, char** argv) {
  say("%s", BANNER);
  if (argc < 3) {
    say("%s", USAGE);
    return 1;
  }
  const char* archive_path = argv[1];
  const char* prefix = argv[2];

  const FilePtr archive(std::fopen(archive_path, "rb"));
  if (!archive) {
    report_system_error(archive_path, errno);
    return 1;
  }
  struct stat archive_stat {};
  if (fstat(fileno(archive.get()), &archive_stat) != 0) {
    report_system_error(archive_path, errno);
    return 1;
  }
  if (!S_ISREG(archive_stat.st_mode)) {
    std::fflush(stdout);
    std::fprintf(stderr, "%s: not a regular file, so not an archive\n", archive_path);
    return 1;
  }

  // The walk reads the archive front to back: ask for a long read-ahead.
  posix_fadvise(fileno(archive.get()), 0, 0, POSIX_FADV_SEQUENTIAL);

  int first = 0;
  int count = DEFAULT_RECORD_COUNT;
  if (argc > 3 && argv[3][0] == '#' && !scan_range(argv[3] + 1, first, count)) {
    std::fflush(stdout);
    std::fprintf(stderr, "%s: record numbers and counts lie between %ld and %ld\n", argv[3],
                 RECORD_NUMBER_MIN, RECORD_NUMBER_MAX);
    return 1;
  }

  const std::int64_t archive_length = archive_stat.st_size;
  std::int64_t record_offset = skip_records(archive.get(), first);
  if (record_offset < 0) {
    say("unknown format!(-1)\n");
    return 1;
  }

  install_interrupt_handlers();
  for (int index = first; count-- > 0 && record_offset < archive_length; ++index) {
    fseeko(archive.get(), record_offset, SEEK_SET);
    char name[32];
    std::snprintf(name, sizeof name, "%.4s%04d.wav", prefix, index);
    say("(offset:0x%08llx) %s ... ", printed(record_offset), name);

    struct stat output_stat {};
    if (stat(name, &output_stat) == 0 && same_file(output_stat, archive_stat)) {
      std::fflush(stdout);
      std::fprintf(stderr, "%s: is the archive itself; not written over\n", name);
      return 1;
    }
    PendingOutput output;
    if (!open_pending_output(output, name)) {
      report_system_error(name, errno);
      return 1;
    }
    errno = 0;
    const std::int32_t length = convert_record(archive.get(), output.stream.get());
    // A record of length 0 would be converted again under every following number.
    if (length <= 0) {
      discard_pending_output(output);
      say("unknown format!(%ld)\n", static_cast<long>(length));
      return 1;
    }
    if (!commit_pending_output(output)) {
      report_system_error(name, errno);
      return 1;
    }
    record_offset = next_record_offset(record_offset, length);
    say("ok!\n");
  }
  return 0;
}

}  // namespace druvisk
