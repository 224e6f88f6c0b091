// The fixtures of helpers.hpp on Windows: streams over temporary files that go when closed, scratch
// folders under the user's temporary folder, and the tool started with CreateProcessW, its
// standard output and error in files.
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#include <winioctl.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <mutex>
#include <random>
#include <stdexcept>

#include "helpers.hpp"

namespace testing_support {

namespace {

std::wstring wide(const std::string& utf8) {
  return from_utf8(utf8).wstring();
}

// A name in the temporary folder that another thread or run is unlikely to pick too: the stem and
// a random number. The caller creates it, and tries again when it exists.
std::filesystem::path random_temporary_name(const std::string& stem) {
  static std::mutex lock;
  static std::mt19937_64 rng(std::random_device{}() ^ GetCurrentProcessId());
  const std::lock_guard<std::mutex> held(lock);
  return std::filesystem::temp_directory_path() / (stem + std::to_string(rng() % 1000000000));
}

// A read and write stream over a new file in the temporary folder, removed when it is closed.
std::FILE* temporary_stream() {
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::filesystem::path name = random_temporary_name("druvisk-stream-");
    name += ".tmp";
    const HANDLE file =
        CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE,
                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, CREATE_NEW,
                    FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
      if (GetLastError() == ERROR_FILE_EXISTS) continue;
      break;
    }
    const int fd = _open_osfhandle(reinterpret_cast<std::intptr_t>(file), 0);
    if (fd < 0) {
      CloseHandle(file);
      break;
    }
    std::FILE* stream = _fdopen(fd, "w+b");
    if (stream == nullptr) _close(fd);
    return stream;
  }
  throw std::runtime_error("temporary stream");
}

Bytes read_back(std::FILE* file) {
  std::fflush(file);
  std::fpos_t at;
  std::fgetpos(file, &at);
  std::fseek(file, 0, SEEK_SET);
  Bytes bytes;
  std::uint8_t buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, file)) > 0;)
    bytes.insert(bytes.end(), buffer, buffer + n);
  std::fsetpos(file, &at);
  return bytes;
}

// One argument of a command line, quoted so that the C library's parser gives it back as it was.
std::wstring command_line_argument(const std::wstring& a) {
  if (!a.empty() && a.find_first_of(L" \t\n\v\"") == std::wstring::npos) return a;
  std::wstring q = L"\"";
  for (auto it = a.begin();; ++it) {
    std::size_t backslashes = 0;
    for (; it != a.end() && *it == L'\\'; ++it) ++backslashes;
    if (it == a.end()) {
      q.append(backslashes * 2, L'\\');
      break;
    }
    if (*it == L'"') {
      q.append(backslashes * 2 + 1, L'\\');
    } else {
      q.append(backslashes, L'\\');
    }
    q.push_back(*it);
  }
  q.push_back(L'"');
  return q;
}

// Started processes by the id spawn_druvisk gave, until they are waited for. A child inherits its
// three standard handles and nothing else: the C library opens every file inheritable, and a file
// of the tests held open by a child could not be removed while it runs.
std::mutex spawn_lock;
std::map<pid_t, HANDLE> started;
thread_local DWORD last_spawn_error = 0;  // why the thread's last start failed

HANDLE inheritable(HANDLE h) {
  HANDLE copy = nullptr;
  if (!DuplicateHandle(GetCurrentProcess(), h, GetCurrentProcess(), &copy, 0, TRUE,
                       DUPLICATE_SAME_ACCESS)) {
    return nullptr;
  }
  return copy;
}

}  // namespace

InputStream::InputStream(const Bytes& bytes) : file_(temporary_stream()) {
  if (!bytes.empty()) std::fwrite(bytes.data(), 1, bytes.size(), file_);
  std::rewind(file_);
}

InputStream::~InputStream() {
  std::fclose(file_);
}

OutputStream::OutputStream() : file_(temporary_stream()) {}

OutputStream::~OutputStream() {
  std::fclose(file_);
}

Bytes OutputStream::contents() const {
  return read_back(file_);
}

// Windows has no other user to run the tool as here: every folder serves.
const std::string& why_no_folder_for_everyone() {
  static const std::string none;
  return none;
}

ScratchDir::ScratchDir(Reach) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::filesystem::path candidate = random_temporary_name("druvisk-test-");
    std::error_code error;
    if (std::filesystem::create_directory(candidate, error)) {
      path_ = candidate;
      return;
    }
  }
  throw std::runtime_error("scratch folder");
}

std::vector<std::string> druvisk_command(const std::vector<std::string>& args,
                                         const std::string& program) {
  // The tests already run inside the emulator of a cross build: the tool is started directly.
  std::vector<std::string> command = {program};
  command.insert(command.end(), args.begin(), args.end());
  return command;
}

namespace {

// Starts the command line; with DETACHED_PROCESS it has no console, where none is wanted: the
// system would make a console for each run otherwise, which takes as long as the run.
pid_t spawn_line(std::wstring line, const std::filesystem::path& cwd, int out_fd, int err_fd,
                 DWORD flags) {
  const std::lock_guard<std::mutex> held(spawn_lock);
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  const HANDLE in = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                                OPEN_EXISTING, 0, nullptr);
  const HANDLE out = inheritable(reinterpret_cast<HANDLE>(_get_osfhandle(out_fd)));
  const HANDLE err = inheritable(reinterpret_cast<HANDLE>(_get_osfhandle(err_fd)));
  HANDLE inherited[] = {in, out, err};
  SIZE_T list_size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &list_size);
  std::vector<std::uint8_t> list_bytes(list_size);
  const auto list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(list_bytes.data());
  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = in;
  startup.StartupInfo.hStdOutput = out;
  startup.StartupInfo.hStdError = err;
  startup.lpAttributeList = list;
  PROCESS_INFORMATION process{};
  const bool listed = InitializeProcThreadAttributeList(list, 1, 0, &list_size) != 0;
  bool ok = listed && in != INVALID_HANDLE_VALUE && out != nullptr && err != nullptr &&
            UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited,
                                      sizeof inherited, nullptr, nullptr);
  DWORD error = ok ? 0 : GetLastError();
  // Wine's CreateProcessW now and then fails with ERROR_INTERNAL_ERROR when many processes start
  // and end at once; a later try goes through, the later the busier the machine: tries at longer
  // and longer spaces, some seconds in all.
  for (DWORD attempt = 1; ok; ++attempt) {
    ok = CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE,
                        EXTENDED_STARTUPINFO_PRESENT | flags, nullptr, cwd.c_str(),
                        &startup.StartupInfo, &process) != 0;
    error = ok ? 0 : GetLastError();
    if (ok || error != ERROR_INTERNAL_ERROR || attempt == 40) break;
    ok = true;
    Sleep(std::min<DWORD>(10 * attempt, 250));
  }
  if (listed) DeleteProcThreadAttributeList(list);
  for (HANDLE h : {in, out, err}) {
    if (h != nullptr && h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
  if (!ok) {
    last_spawn_error = error;
    return -1;
  }
  CloseHandle(process.hThread);
  // An id of the helpers' own, never given twice in a run, whatever the system does with its ids.
  static pid_t last_id = 0;
  started[++last_id] = process.hProcess;
  return last_id;
}

// Starts the program with the arguments, each quoted for the C library's parser.
pid_t spawn(const std::vector<std::string>& args, const std::filesystem::path& cwd, int out_fd,
            int err_fd, const std::string& program, DWORD flags) {
  std::wstring line;
  for (const std::string& a : druvisk_command(args, program)) {
    if (!line.empty()) line += L' ';
    line += command_line_argument(wide(a));
  }
  return spawn_line(std::move(line), cwd, out_fd, err_fd, flags);
}

}  // namespace

// A started program takes the process's environment block, which this changes.
void set_environment(const char* name, const char* value) {
  SetEnvironmentVariableA(name, value);
}

pid_t spawn_druvisk(const std::vector<std::string>& args, const std::filesystem::path& cwd,
                    int out_fd, int err_fd, const std::string& program) {
  // On the tests' console, if they have one: console events reach the run.
  return spawn(args, cwd, out_fd, err_fd, program, 0);
}

int wait_druvisk(pid_t pid) {
  HANDLE process = nullptr;
  {
    const std::lock_guard<std::mutex> held(spawn_lock);
    const auto it = started.find(pid);
    if (it == started.end()) return -1;
    process = it->second;
    started.erase(it);
  }
  WaitForSingleObject(process, INFINITE);
  DWORD code = 0;
  const bool known = GetExitCodeProcess(process, &code) != 0;
  CloseHandle(process);
  return known ? static_cast<int>(code) : -1;
}

bool druvisk_ends_within(pid_t pid, unsigned long milliseconds) {
  HANDLE process = nullptr;
  {
    const std::lock_guard<std::mutex> held(spawn_lock);
    const auto it = started.find(pid);
    if (it == started.end()) return false;
    process = it->second;
  }
  return WaitForSingleObject(process, milliseconds) == WAIT_OBJECT_0;
}

namespace {

std::string text(const Bytes& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

// A run with its standard output in a temporary file, or on out_fd where one is given.
RunResult run_program(const std::vector<std::string>& args, const std::filesystem::path& cwd,
                      const std::string& program, int out_fd = -1) {
  std::FILE* out = out_fd < 0 ? temporary_stream() : nullptr;
  std::FILE* err = temporary_stream();
  const pid_t pid =
      spawn(args, cwd, out ? _fileno(out) : out_fd, _fileno(err), program, DETACHED_PROCESS);
  RunResult r;
  if (pid > 0) r.status = wait_druvisk(pid);
  if (out) r.out = text(read_back(out));
  r.err = text(read_back(err));
  if (pid <= 0) r.err = "not started: error " + std::to_string(last_spawn_error);
  if (out) std::fclose(out);
  std::fclose(err);
  return r;
}

}  // namespace

RunResult run_druvisk(const std::vector<std::string>& args, const std::filesystem::path& cwd) {
  return run_program(args, cwd, DRUVISK_BINARY);
}

RunResult run_into_file(const std::vector<std::string>& args, const std::filesystem::path& cwd,
                        const std::filesystem::path& path) {
  const int fd = _wopen(path.c_str(), _O_WRONLY | _O_BINARY);
  if (fd < 0 || _lseeki64(fd, 0, SEEK_END) < 0) throw std::runtime_error("open " + to_utf8(path));
  const RunResult r = run_program(args, cwd, DRUVISK_BINARY, fd);
  _close(fd);
  return r;
}

RunResult run_onto_file(const std::vector<std::string>& args, const std::filesystem::path& cwd,
                        const std::filesystem::path& path, int flags) {
  const int fd = _wopen(path.c_str(), flags | _O_BINARY);
  if (fd < 0) throw std::runtime_error("open " + to_utf8(path));
  const RunResult r = run_program(args, cwd, DRUVISK_BINARY, fd);
  _close(fd);
  return r;
}

RunResult run_piped(const std::vector<std::string>& args, const std::filesystem::path& cwd,
                    std::size_t keep) {
  int fds[2];
  RunResult r;
  if (_pipe(fds, 65536, _O_BINARY) != 0) return r;
  std::FILE* err = temporary_stream();
  const pid_t pid = spawn(args, cwd, fds[1], _fileno(err), DRUVISK_BINARY, DETACHED_PROCESS);
  _close(fds[1]);
  char buffer[65536];
  for (int n; r.out.size() < keep && (n = _read(fds[0], buffer, sizeof buffer)) > 0;) {
    r.out.append(buffer, static_cast<std::size_t>(n));
  }
  _close(fds[0]);
  if (pid > 0) r.status = wait_druvisk(pid);
  r.err = text(read_back(err));
  if (pid <= 0) r.err = "not started: error " + std::to_string(last_spawn_error);
  std::fclose(err);
  return r;
}

std::pair<int, std::string> shell_in(const ScratchDir& dir, const std::string& command) {
  // cmd.exe /s /c takes the line after it as it is but for the first and the last quote. It goes
  // as UTF-16, so that names outside the ANSI code page arrive whole. On the tests' console: the
  // programs cmd.exe starts would each get a console of their own otherwise, and print there.
  std::FILE* printed = temporary_stream();
  const int fd = _fileno(printed);
  // cmd.exe by its full path: a search for it would look in the working folder first.
  wchar_t system_folder[MAX_PATH];
  const UINT length = GetSystemDirectoryW(system_folder, MAX_PATH);
  const std::wstring cmd = length == 0 || length >= MAX_PATH
                               ? L"cmd.exe"
                               : L"\"" + std::wstring(system_folder) + L"\\cmd.exe\"";
  const pid_t pid =
      spawn_line(cmd + L" /d /s /c \"" + wide(command) + L"\"", dir.path(), fd, fd, 0);
  const int status = pid > 0 ? wait_druvisk(pid) : -1;
  std::string said = text(read_back(printed));
  std::fclose(printed);
  // The programs' texts end their lines with CR LF there.
  std::size_t kept = 0;
  for (std::size_t i = 0; i < said.size(); ++i) {
    if (said[i] != '\r' || i + 1 == said.size() || said[i + 1] != '\n') said[kept++] = said[i];
  }
  said.resize(kept);
  return {status, said};
}

namespace {

// Where the program is found, as SearchPathW finds it: the program's folder, the working folder,
// the system's folders, then the PATH. Empty when it is not found.
std::filesystem::path found_program(const char* name) {
  wchar_t found[MAX_PATH];
  const DWORD length = SearchPathW(nullptr, wide(name).c_str(), L".exe", MAX_PATH, found, nullptr);
  if (length == 0 || length >= MAX_PATH) return {};
  return std::filesystem::path(found);
}

}  // namespace

std::string missing_program(std::initializer_list<const char*> programs) {
  for (const char* p : programs) {
    if (found_program(p).empty()) return p;
  }
  return "";
}

std::string shell_program(const char* name) {
  const std::filesystem::path found = found_program(name);
  return found.empty() ? std::string(name) : quoted(to_utf8(found));
}

RunResult run_unprivileged(const std::vector<std::string>& args, const std::filesystem::path& cwd) {
  // No other user to become here: the tests' own user runs it.
  return run_druvisk(args, cwd);
}

bool write_sparse_file(const std::string& path,
                       const std::vector<std::pair<std::int64_t, Bytes>>& pieces) {
  const HANDLE file = CreateFileW(wide(path).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                  CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  // Without the sparse attribute NTFS would give the gaps real clusters.
  DWORD returned = 0;
  DeviceIoControl(file, FSCTL_SET_SPARSE, nullptr, 0, nullptr, 0, &returned, nullptr);
  bool written = true;
  for (const auto& [offset, bytes] : pieces) {
    LARGE_INTEGER at;
    at.QuadPart = offset;
    DWORD n = 0;
    written = written && SetFilePointerEx(file, at, nullptr, FILE_BEGIN) &&
              WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &n, nullptr) &&
              n == bytes.size();
  }
  return CloseHandle(file) && written;
}

std::string quoted(const std::string& word) {
  return "\"" + word + "\"";
}

std::string shell_command(const std::string& program, const std::string& arguments) {
  // cmd.exe /c takes off the first and the last quote of a line that begins with one.
  std::string line = "\"";
  line += quoted(program);
  line += ' ';
  line += arguments;
  line += '"';
  return line;
}

}  // namespace testing_support
