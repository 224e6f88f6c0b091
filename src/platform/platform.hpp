// What the walk needs of the operating system, behind one small interface: opening the archive,
// asking whether a name is the archive itself, folders for the outputs, interrupts, and the
// temporary file each record is written to before it takes its name. platform_posix.cpp and
// platform_windows.cpp each give all of it, stream.hpp what the streams need beyond stdio, and
// windows_entry.hpp what the entry point on Windows sets up; the rest of the tool never asks the
// system itself, and only this folder asks which system it runs on.
//
// Names are UTF-8 text, as the arguments arrive on POSIX; on Windows they are turned into the
// system's wide names here. A step that can fail says why in its Status.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <span>

#include "common/result.hpp"

namespace druvisk {

struct CloseFile {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using FilePtr = std::unique_ptr<std::FILE, CloseFile>;

// Which file a name leads to, whatever the name: the device and inode on POSIX, the volume serial
// number and file index on Windows. Two names of one file (hard links too) have one identity.
struct FileIdentity {
  std::uint64_t volume = 0;
  std::uint64_t file = 0;
  bool operator==(const FileIdentity&) const = default;
};

struct Archive {
  FilePtr stream;
  std::int64_t length = 0;
  FileIdentity identity;
};

// Why a folder or a device is refused as an archive.
inline constexpr const char* NOT_AN_ARCHIVE_TEXT = "not a regular file, so not an archive";

// Opens the null device (NUL on Windows) on each of standard input, output and error that the
// run was started without, before anything else is opened. Else the first files opened would take
// their places: the archive standard input's, an output standard output's, and the progress texts
// would go into the output.
void open_missing_standard_streams();

// What standard output is, for the samples of -c and the progress of a long record.
struct StandardOutput {
  bool terminal;    // a console or terminal: refused for samples, shown progress
  bool rewindable;  // a regular file opened for writing from where it stands, not for appending
  std::optional<FileIdentity> file;  // the regular file it is, should it be one
};

// Looks at standard output. (On Windows it is in binary mode from the start, so samples written
// there keep every byte.)
StandardOutput look_at_standard_output();

// How many outputs may be in work at once: their temporaries are kept in a table for the
// signal handler.
int most_outputs_in_work();

// How many processors this process may run on: its affinity and, on Linux, its cgroup's share of
// CPU time. At least 1.
int usable_processors();

// Opens the archive for binary reading, front to back, and measures it. Whatever is no regular file
// is refused without waiting on it (a FIFO with no writer) and unread. The archive is read under a
// shared lock while it is open (a byte far past its end on Windows), so that no run's sweep for
// stale temporaries removes it, and any number of runs read it at once.
Status open_archive(const char* path, Archive& archive);

// The identity of the file a name leads to, links followed; nothing when no file has the name.
std::optional<FileIdentity> identify_file(const char* name);

// Whether anything has the name (a file, a folder, a link that leads nowhere).
bool name_taken(const char* name);

// The same, or ENAMETOOLONG where a part of the name is longer than its file system holds.
Result<bool> look_up_name(const char* name);

// Whether a character of a name separates folders: "/", and on Windows "\\" too.
bool is_folder_separator(char c);

// Whether a name leads to its file from the root ("/x", and on Windows "C:x" or "\\x" too), not
// from the current folder.
bool is_absolute_name(const char* name);

// Makes the folder and the folders above it that are missing.
Status make_directories(const char* path);

// Makes the folder the current one, where the outputs go.
Status enter_directory(const char* path);

// A record's WAV file is written under a temporary name beside its final name and renamed over it
// only when complete, so an output name never holds a broken file and an older file of that name
// stays as it was until the new one is whole.
//
// The stream writes through a buffer of its own, large and a power of two, so that the system
// is handed the file in whole aligned pieces: the page cache takes those at a fraction of what
// the decoder's smaller, unaligned writes would cost it. It is declared before the stream, which
// is closed first.
struct PendingOutput {
  std::span<char> buffer;  // the stream's buffer, the run's own: large, and set up once
  FilePtr stream;
  const char* final_name = nullptr;
  int slot = -1;  // its place in the platform's table of outputs in work
  int kept = -1;  // once prepared, a descriptor that keeps the file until it has its name

  // Without a buffer of the run's (a long record's, written in pieces each at its place), the
  // stream keeps the C library's.
  void adopt(std::FILE* opened) {
    stream.reset(opened);
    if (!buffer.empty()) std::setvbuf(opened, buffer.data(), _IOFBF, buffer.size());
  }
};

// Before the first output of a run, on the walk's thread: the mode new files get, and the files the
// run reads (the archive; a pack's base and files) that no sweep for stale temporaries may remove,
// whatever their names. Each run (the fuzzer makes many in one process) begins afresh: the folders
// are read again for stale temporaries.
void begin_outputs(std::span<const FileIdentity> inputs);

// From here on an interrupt (SIGINT, SIGTERM, SIGHUP and SIGPIPE; Ctrl-C and Ctrl-Break on
// Windows) removes the temporary files of the records in work and ends the run with status 128 +
// the signal's number. A signal the run was started with ignored stays ignored.
void install_interrupt_handlers();

// Creates the temporary file for final_name. An existing file of that name that the user may not
// write fails as opening it for writing would (EACCES) and stays untouched; one that may be
// written is later replaced by a file with its permission bits, where the file system keeps them.
Status open_pending_output(PendingOutput& pending, const char* final_name);

// Closes the temporary file and renames it over the final name, unless a write, the flush or the
// close failed; on failure the temporary is removed.
Status commit_pending_output(PendingOutput& pending);

// Closes and removes the temporary file.
void discard_pending_output(PendingOutput& pending);

// Removes the temporaries of final_name that a run left when it was killed while one had a name
// and that no run holds now, writing it or reading it. open_pending_output does it for its own
// name; a run that keeps an existing file (-n) asks for it, so that every run that comes to a name
// clears what is stale. Only a file of a temporary's form of name that could be one is removed
// (temporary_name.hpp).
void remove_stale_temporaries(const char* final_name);

// commit_pending_output in two steps, so that a writing thread can close its output and make it
// ready while the walk gives the names in order: the close (on failure the output is still to be
// discarded), and the rename over the final name.
Status prepare_pending_output(PendingOutput& pending);
Status commit_prepared_output(PendingOutput& pending);

// A sound file to read (a WAV or FLAC file that becomes a record), open for binary reading.
struct InputFile {
  FilePtr stream;
  std::int64_t length = -1;  // its size, or -1 where it is no regular file (a pipe, a device)
};

// Opens a sound file by its name for reading and measures it, under a shared lock as the archive
// is. A folder fails with EISDIR; a pipe or a device is opened without waiting on it (a FIFO with
// no writer) and left unmeasured, for its reader to refuse unread.
Status open_input(const char* name, InputFile& input);

}  // namespace druvisk
