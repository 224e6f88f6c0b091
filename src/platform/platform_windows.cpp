// The walk's needs of the system on Windows: wide names, the console's Ctrl-C and Ctrl-Break, the
// volume serial number and file index of a file, the read-only attribute, and what the entry point
// sets up around the run.
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <span>
#include <vector>

#include "platform/platform.hpp"
#include "platform/stream.hpp"
#include "platform/system_calls.hpp"
#include "platform/temporary_name.hpp"
#include "platform/windows_entry.hpp"

namespace druvisk {

namespace {

// Long enough for any name the system takes without the "\\?\" form.
constexpr int WIDE_NAME_MAX = 4096;
// A temporary's name: its output's folder and a name of its own there (temporary_name.hpp).
constexpr int TEMP_NAME_MAX = WIDE_NAME_MAX + static_cast<int>(FOLDER_ENTRY_MAX) + 1;

using WideName = wchar_t[WIDE_NAME_MAX];

// The errno for a system error, as the C library maps it, so that the report of a failed open
// reads as for a failed fopen.
int errno_of(DWORD error) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_NO_MORE_FILES:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
    case ERROR_BAD_PATHNAME:
      return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_WRITE_PROTECT:
    case ERROR_CURRENT_DIRECTORY:
    case ERROR_NETWORK_ACCESS_DENIED:
    case ERROR_CANNOT_MAKE:
    case ERROR_DRIVE_LOCKED:
      return EACCES;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return EEXIST;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return ENOSPC;
    case ERROR_DIRECTORY:
      return ENOTDIR;
    case ERROR_DIR_NOT_EMPTY:
      return ENOTEMPTY;
    case ERROR_NOT_SAME_DEVICE:
      return EXDEV;
    case ERROR_TOO_MANY_OPEN_FILES:
      return EMFILE;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      return ENOMEM;
    case ERROR_FILENAME_EXCED_RANGE:
      return ENAMETOOLONG;
    case ERROR_BROKEN_PIPE:
    case ERROR_NO_DATA:
      return EPIPE;
    case ERROR_INVALID_NAME:
    case ERROR_INVALID_PARAMETER:
      return EINVAL;
    default:
      return EIO;
  }
}

void set_errno_from_system() {
  errno = errno_of(GetLastError());
}

// A UTF-8 name as the system's wide name. A name that is no UTF-8 (a prefix cut inside a
// character) fails with EILSEQ.
bool to_wide(const char* name, wchar_t* wide, int capacity) {
  if (MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, name, -1, wide, capacity) == 0) {
    errno = GetLastError() == ERROR_INSUFFICIENT_BUFFER ? ENAMETOOLONG : EILSEQ;
    return false;
  }
  return true;
}

bool to_wide(const char* name, WideName& wide) {
  return to_wide(name, wide, WIDE_NAME_MAX);
}

FileIdentity identity_of(const BY_HANDLE_FILE_INFORMATION& info) {
  return FileIdentity{info.dwVolumeSerialNumber,
                      std::uint64_t{info.nFileIndexHigh} << 32 | info.nFileIndexLow};
}

// The outputs in work, each with its temporary file and the final name it is to take, for the
// console's handler, which runs on a thread of its own and removes every temporary that exists. A
// table set up once, so that several outputs may be in work at once. A slot is only changed while
// the handler is held off by this lock; the handler takes it and never gives it back.
constexpr int OUTPUTS_IN_WORK = 64;
struct TemporaryInWork {
  bool taken = false;
  bool exists = false;  // the temporary file has been created and not yet renamed or removed
  wchar_t temp_name[TEMP_NAME_MAX];
  WideName final_wide;
};
SRWLOCK temp_lock = SRWLOCK_INIT;
TemporaryInWork temporaries[OUTPUTS_IN_WORK];

class TempHeld {
 public:
  TempHeld() { AcquireSRWLockExclusive(&temp_lock); }
  ~TempHeld() { ReleaseSRWLockExclusive(&temp_lock); }
  TempHeld(const TempHeld&) = delete;
  TempHeld& operator=(const TempHeld&) = delete;
};

// Ctrl-C and Ctrl-Break end the run as SIGINT does elsewhere; closing the console window, as the
// hang-up of a terminal does.
BOOL WINAPI on_console_event(DWORD event) {
  DWORD status = 0;
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      status = 128 + 2;
      break;
    case CTRL_CLOSE_EVENT:
      status = 128 + 1;
      break;
    default:
      return FALSE;
  }
  AcquireSRWLockExclusive(&temp_lock);
  for (const TemporaryInWork& t : temporaries) {
    if (t.exists) DeleteFileW(t.temp_name);
  }
  restore_console();
  // At once, as _exit does: the main thread may be anywhere in the C library.
  TerminateProcess(GetCurrentProcess(), status);
  return TRUE;
}

// A lock on a byte far past any end, so that no write meets it. It goes with the last handle of
// the file, also when the run is killed.
bool lock_far_byte(HANDLE file, DWORD flags) {
  OVERLAPPED at{};
  at.Offset = 0xFFFFFFFF;
  at.OffsetHigh = 0x7FFFFFFF;
  return LockFileEx(file, flags | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at) != 0;
}

// Every run holds it alone on its temporary while it writes it.
bool lock_temp(HANDLE file) {
  return lock_far_byte(file, LOCKFILE_EXCLUSIVE_LOCK);
}

// A file the run reads holds a shared lock on that byte while it is open: no run's sweep can then
// take it for a temporary of its own, whatever its name, and any number of runs read it at once.
// A file system without locks is read all the same.
void lock_for_reading(std::FILE* stream) {
  lock_far_byte(reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream))), 0);
}

// The files this run reads (the archive, a pack's base and files), which no sweep of its own
// removes whatever their names: set when the outputs begin.
std::vector<FileIdentity> inputs_read;

// Whether the file open as file could be a temporary that a run left: a plain file (no folder, no
// link) with no other name, none that this run reads, whose first bytes an output's could be, and
// which no run holds, writing it or reading it (the lock is then this run's until the handle is
// closed).
bool is_stale_temp(HANDLE file) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(file, &info) ||
      (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0 ||
      info.nNumberOfLinks != 1 ||
      std::find(inputs_read.begin(), inputs_read.end(), identity_of(info)) != inputs_read.end()) {
    return false;
  }
  std::uint8_t first[4];
  DWORD got = 0;
  OVERLAPPED at{};
  if (!ReadFile(file, first, sizeof first, &got, &at) && GetLastError() != ERROR_HANDLE_EOF) {
    return false;
  }
  return could_be_an_output_in_work(std::span(first, got)) && lock_temp(file);
}

// Where a name's last part begins.
std::size_t last_part(const char* name) {
  std::size_t base = 0;
  for (std::size_t i = 0; name[i] != '\0'; ++i) {
    if (is_folder_separator(name[i])) base = i + 1;
  }
  return base;
}

// The folder part of final_name followed by name, as a wide name.
bool wide_in_folder(const char* final_name, const char* name, wchar_t (&wide)[TEMP_NAME_MAX]) {
  const std::size_t base = last_part(final_name);
  char joined[TEMP_NAME_MAX * 3];
  if (base + std::strlen(name) >= sizeof joined) {
    errno = ENAMETOOLONG;
    return false;
  }
  std::memcpy(joined, final_name, base);
  std::strcpy(joined + base, name);
  return to_wide(joined, wide, TEMP_NAME_MAX);
}

// Removes the temporaries of the final name that no run holds: those left by a run that was
// killed (from the task manager, or a power cut). The temporaries this run has in work are held,
// each by its own handle. Called with the lock held.
void remove_stale_temps(const char* final_name, const TemporaryStem& stem) {
  // The names searched for and found are put together here, apart from every slot's.
  wchar_t temp_name[TEMP_NAME_MAX];
  char pattern[FOLDER_ENTRY_MAX + 2];
  std::snprintf(pattern, sizeof pattern, "%s*", stem.text);
  if (!wide_in_folder(final_name, pattern, temp_name)) return;
  WIN32_FIND_DATAW found;
  const HANDLE search = FindFirstFileW(temp_name, &found);
  if (search == INVALID_HANDLE_VALUE) return;
  do {
    char entry[4 * MAX_PATH];
    if (WideCharToMultiByte(CP_UTF8, 0, found.cFileName, -1, entry, sizeof entry, nullptr,
                            nullptr) == 0 ||
        !is_temporary_of(entry, stem) || !wide_in_folder(final_name, entry, temp_name)) {
      continue;
    }
    const HANDLE stale = CreateFileW(temp_name, GENERIC_READ | DELETE,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                     nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (stale == INVALID_HANDLE_VALUE) continue;
    FILE_DISPOSITION_INFO remove{TRUE};
    if (is_stale_temp(stale))
      SetFileInformationByHandle(stale, FileDispositionInfo, &remove, sizeof remove);
    CloseHandle(stale);
  } while (FindNextFileW(search, &found));
  FindClose(search);
}

// Creates a new temporary beside final_name, under the slot's temporary name, locked, shared for
// deletion so that the handler can remove it while it is open. Called with the lock held.
HANDLE create_temp(TemporaryInWork& temporary, const char* final_name) {
  const TemporaryStem stem = temporary_stem(final_name + last_part(final_name));
  remove_stale_temps(final_name, stem);
  for (unsigned attempt = 0; attempt < 100; ++attempt) {
    char name[FOLDER_ENTRY_MAX + 1];
    make_temporary_name(stem,
                        GetTickCount64() * 0x9E3779B97F4A7C15ull ^
                            std::uint64_t{GetCurrentProcessId()} << 20 ^
                            attempt * 0x632BE59BD9B4E019ull,
                        name);
    if (!wide_in_folder(final_name, name, temporary.temp_name)) return INVALID_HANDLE_VALUE;
    const HANDLE file =
        CreateFileW(temporary.temp_name, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                    nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE && GetLastError() == ERROR_FILE_EXISTS) continue;
    if (file == INVALID_HANDLE_VALUE) return file;
    // Another run may have taken the new file for a stale one and be removing it: another name.
    FILE_STANDARD_INFO standard{};
    if (lock_temp(file) &&
        GetFileInformationByHandleEx(file, FileStandardInfo, &standard, sizeof standard) &&
        !standard.DeletePending) {
      return file;
    }
    CloseHandle(file);
  }
  SetLastError(ERROR_FILE_EXISTS);
  return INVALID_HANDLE_VALUE;
}

// A free slot, taken. Called with the lock held.
int take_slot() {
  for (int i = 0; i < OUTPUTS_IN_WORK; ++i) {
    if (!temporaries[i].taken) {
      temporaries[i].taken = true;
      return i;
    }
  }
  return -1;
}

// Gives the slot back, and removes its temporary, should it still exist. Called with the lock
// held.
void release_slot(int slot) {
  TemporaryInWork& temporary = temporaries[slot];
  if (temporary.exists) DeleteFileW(temporary.temp_name);
  temporary.exists = false;
  temporary.taken = false;
}

UINT saved_output_code_page = 0;

}  // namespace

void prepare_console() {
  // The texts are written as they are, LF and all, as on every other platform.
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
  // Names are UTF-8 inside the tool: the console shows them as the user typed them.
  saved_output_code_page = GetConsoleOutputCP();
  if (saved_output_code_page != 0 && saved_output_code_page != CP_UTF8) {
    SetConsoleOutputCP(CP_UTF8);
  }
}

void restore_console() {
  if (saved_output_code_page != 0 && saved_output_code_page != CP_UTF8) {
    SetConsoleOutputCP(saved_output_code_page);
  }
}

void set_x87_precision_to_64_bits() {
#if defined(__x86_64__) || defined(__i386__)
  unsigned short control = 0;
  __asm__ volatile("fnstcw %0" : "=m"(control));
  control = static_cast<unsigned short>(control | 0x0300);
  __asm__ volatile("fldcw %0" : : "m"(control));
#endif
}

void open_missing_standard_streams() {
  // A run started without a standard handle has no descriptor behind its stream.
  struct Standard {
    DWORD handle;
    std::FILE* stream;
    const wchar_t* mode;
  };
  const Standard streams[] = {{STD_INPUT_HANDLE, stdin, L"rb"},
                              {STD_OUTPUT_HANDLE, stdout, L"wb"},
                              {STD_ERROR_HANDLE, stderr, L"wb"}};
  for (const Standard& s : streams) {
    const HANDLE handle = GetStdHandle(s.handle);
    if (handle != nullptr && handle != INVALID_HANDLE_VALUE && _fileno(s.stream) >= 0) continue;
    _wfreopen(L"NUL", s.mode, s.stream);
  }
}

StandardOutput look_at_standard_output() {
  const int fd = _fileno(stdout);
  StandardOutput out{_isatty(fd) != 0, false, std::nullopt};
  const HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
  out.rewindable = handle != INVALID_HANDLE_VALUE && GetFileType(handle) == FILE_TYPE_DISK;
  BY_HANDLE_FILE_INFORMATION info{};
  if (out.rewindable && GetFileInformationByHandle(handle, &info) &&
      (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    out.file = identity_of(info);
  }
  return out;
}

Status prepare_pending_output(PendingOutput& pending) {
  // The close and the rename are one step here, in the commit. A writing thread's buffer goes on
  // to its next output before the walk's thread commits this one: what this one holds in it is
  // written now, and a stream that cannot write it is closed now, while the buffer is its own.
  if (std::fflush(pending.stream.get()) == 0) return {};
  const int err = errno != 0 ? errno : EIO;
  pending.stream.reset();
  return Failure::system(err);
}

Status commit_prepared_output(PendingOutput& pending) {
  return commit_pending_output(pending);
}

int most_outputs_in_work() {
  return OUTPUTS_IN_WORK;
}

int usable_processors() {
  DWORD_PTR process = 0;
  DWORD_PTR system = 0;
  int count = 0;
  if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system)) {
    for (; process != 0; process &= process - 1) ++count;
  }
  return count < 1 ? 1 : count;
}

ArchiveOpen open_archive_file(const char* path, Archive& archive) {
  WideName wide;
  if (!to_wide(path, wide)) return ArchiveOpen::FAILED;
  // "S": the walk reads the archive front to back, so ask for a long read-ahead.
  archive.stream.reset(_wfopen(wide, L"rbS"));
  if (!archive.stream) {
    // A folder cannot be opened at all here; say what it is, as elsewhere.
    const int err = errno;
    const DWORD attributes = GetFileAttributesW(wide);
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
      return ArchiveOpen::NOT_REGULAR;
    }
    errno = err;
    return ArchiveOpen::FAILED;
  }
  const HANDLE file = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(archive.stream.get())));
  if (GetFileType(file) != FILE_TYPE_DISK) return ArchiveOpen::NOT_REGULAR;
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(file, &info)) {
    set_errno_from_system();
    return ArchiveOpen::FAILED;
  }
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return ArchiveOpen::NOT_REGULAR;
  archive.length =
      static_cast<std::int64_t>(std::uint64_t{info.nFileSizeHigh} << 32 | info.nFileSizeLow);
  archive.identity = identity_of(info);
  lock_for_reading(archive.stream.get());
  return ArchiveOpen::OPENED;
}

std::optional<FileIdentity> identify_file(const char* name) {
  WideName wide;
  if (!to_wide(name, wide)) return std::nullopt;
  // No access asked for: only the file's information is read. Links are followed.
  const HANDLE file = CreateFileW(wide, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                  nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (file == INVALID_HANDLE_VALUE) return std::nullopt;
  BY_HANDLE_FILE_INFORMATION info{};
  const bool known = GetFileInformationByHandle(file, &info) != 0;
  CloseHandle(file);
  if (!known) return std::nullopt;
  return identity_of(info);
}

bool name_taken(const char* name) {
  WideName wide;
  if (!to_wide(name, wide)) return false;
  // A part of the name longer than a folder's entry is too long, as lstat says elsewhere: the
  // system here tells it otherwise (under Wine as a name it cannot find).
  std::size_t part = 0;
  for (const wchar_t* c = wide; *c != L'\0'; ++c) {
    part = *c == L'/' || *c == L'\\' ? 0 : part + 1;
    if (part > FOLDER_ENTRY_MAX) {
      errno = ENAMETOOLONG;
      return false;
    }
  }
  if (GetFileAttributesW(wide) != INVALID_FILE_ATTRIBUTES) return true;
  set_errno_from_system();
  return false;
}

bool is_folder_separator(char c) {
  return c == '/' || c == '\\';
}

bool is_absolute_name(const char* name) {
  const bool drive =
      ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z')) && name[1] == ':';
  return is_folder_separator(name[0]) || drive;
}

bool make_directories_here(const char* path) {
  WideName wide;
  if (!to_wide(path, wide)) return false;
  // Each folder on the way, from the top: one that cannot be made may exist already (a drive's
  // root, the share of a network name); only the last one's failure counts, and what stopped the
  // one before it tells why.
  int on_the_way = 0;
  const std::size_t length = std::wcslen(wide);
  for (std::size_t i = 1; i < length; ++i) {
    if (wide[i] != L'/' && wide[i] != L'\\') continue;
    const wchar_t separator = wide[i];
    wide[i] = L'\0';
    if (!CreateDirectoryW(wide, nullptr)) {
      const DWORD error = GetLastError();
      const DWORD attributes = GetFileAttributesW(wide);
      const bool folder =
          attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
      if (!folder && error != ERROR_ALREADY_EXISTS) on_the_way = errno_of(error);
      if (!folder && attributes != INVALID_FILE_ATTRIBUTES) on_the_way = ENOTDIR;
    }
    wide[i] = separator;
  }
  if (CreateDirectoryW(wide, nullptr)) return true;
  const DWORD error = GetLastError();
  const DWORD attributes = GetFileAttributesW(wide);
  if (attributes != INVALID_FILE_ATTRIBUTES) {
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return true;
    errno = EEXIST;
    return false;
  }
  errno = on_the_way != 0 && error == ERROR_PATH_NOT_FOUND ? on_the_way : errno_of(error);
  return false;
}

bool enter_directory_here(const char* path) {
  WideName wide;
  return to_wide(path, wide) && _wchdir(wide) == 0;
}

void begin_outputs(std::span<const FileIdentity> inputs) {
  inputs_read.assign(inputs.begin(), inputs.end());
}

void install_interrupt_handlers() {
  // A run started with Ctrl-C ignored (a process group of its own) keeps it ignored: the system
  // then calls no handler for it.
  SetConsoleCtrlHandler(on_console_event, TRUE);
}

Status open_pending_output(PendingOutput& pending, const char* final_name) {
  WideName wide;
  if (!to_wide(final_name, wide)) return Failure::system(errno);
  const DWORD attributes = GetFileAttributesW(wide);
  if (attributes != INVALID_FILE_ATTRIBUTES) {
    // A folder is no file to write; a read-only file may not be written: opening either for
    // writing would fail so.
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
      errno = EISDIR;
      return Failure::system(errno);
    }
    if ((attributes & FILE_ATTRIBUTE_READONLY) != 0) {
      errno = EACCES;
      return Failure::system(errno);
    }
  }
  int slot = -1;
  HANDLE file = INVALID_HANDLE_VALUE;
  {
    TempHeld held;
    slot = take_slot();
    if (slot < 0) {
      errno = EMFILE;
      return Failure::system(errno);
    }
    TemporaryInWork& temporary = temporaries[slot];
    std::wmemcpy(temporary.final_wide, wide, std::wcslen(wide) + 1);
    errno = 0;
    file = create_temp(temporary, final_name);
    if (file == INVALID_HANDLE_VALUE) {
      if (errno == 0) set_errno_from_system();
      release_slot(slot);
      return Failure::system(errno);
    }
    temporary.exists = true;
  }
  const int fd = _open_osfhandle(reinterpret_cast<std::intptr_t>(file), 0);
  std::FILE* stream = fd < 0 ? nullptr : _fdopen(fd, "wb");
  if (stream == nullptr) {
    const int err = errno;
    if (fd < 0) {
      CloseHandle(file);
    } else {
      _close(fd);
    }
    TempHeld held;
    release_slot(slot);
    errno = err;
    return Failure::system(errno);
  }
  pending.adopt(stream);
  pending.final_name = final_name;
  pending.slot = slot;
  return {};
}

Status commit_pending_output(PendingOutput& pending) {
  std::FILE* stream = pending.stream.release();
  // A second handle keeps the temporary's lock past the stream's close, until it has its name.
  HANDLE kept = nullptr;
  const HANDLE file = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream)));
  DuplicateHandle(GetCurrentProcess(), file, GetCurrentProcess(), &kept, 0, FALSE,
                  DUPLICATE_SAME_ACCESS);
  const Status closed = close_written(stream);
  int err = closed ? 0 : closed.failure().system_error;
  TemporaryInWork& temporary = temporaries[pending.slot];
  TempHeld held;
  if (err == 0 && MoveFileExW(temporary.temp_name, temporary.final_wide,
                              MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    temporary.exists = false;  // the name is the output's now
  } else if (err == 0) {
    err = errno_of(GetLastError());
  }
  release_slot(pending.slot);
  if (kept != nullptr) CloseHandle(kept);
  pending.slot = -1;
  if (err != 0) return Failure::system(err);
  return {};
}

void discard_pending_output(PendingOutput& pending) {
  pending.stream.reset();
  if (pending.slot < 0) return;
  TempHeld held;
  release_slot(pending.slot);
  pending.slot = -1;
}

void remove_stale_temporaries(const char* final_name) {
  TempHeld held;
  remove_stale_temps(final_name, temporary_stem(final_name + last_part(final_name)));
}

bool open_input_file(const char* name, InputFile& input) {
  input.length = -1;
  WideName wide;
  if (!to_wide(name, wide)) return false;
  input.stream.reset(_wfopen(wide, L"rb"));
  if (!input.stream) {
    // A folder cannot be opened at all here; say what it is, as on POSIX.
    const int err = errno;
    const DWORD attributes = GetFileAttributesW(wide);
    const bool folder =
        attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    errno = folder ? EISDIR : err;
    return false;
  }
  const HANDLE file = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(input.stream.get())));
  LARGE_INTEGER size{};
  if (GetFileType(file) == FILE_TYPE_DISK && GetFileSizeEx(file, &size)) {
    input.length = size.QuadPart;
    lock_for_reading(input.stream.get());
  }
  return true;
}

}  // namespace druvisk
