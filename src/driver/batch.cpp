#include "driver/batch.hpp"

#include <string>
#include <string_view>

#include "common/console.hpp"
#include "platform/current_folder.hpp"

namespace druvisk {

namespace {

// Every archive's files have names of their own: the template says which archive (%a), and no two
// archives have one %a. Told before anything is written.
bool names_kept_apart(const Options& options, const NameTemplate& name_template) {
  if (!name_template.names_archive) {
    complain(
        "--name=%s: no %%a for the archive's name, so the %d archives' files would have the "
        "same names",
        options.name_template, options.archive_count);
    return false;
  }
  for (int i = 0; i < options.archive_count; ++i) {
    for (int j = 0; j < i; ++j) {
      const std::string_view stem = archive_stem(options.archives[i]);
      if (stem != archive_stem(options.archives[j])) continue;
      complain("%s and %s have one %%a (\"%.*s\"), so their files would have the same names",
               options.archives[j], options.archives[i], static_cast<int>(stem.size()),
               stem.data());
      return false;
    }
  }
  return true;
}

}  // namespace

int split_archives(Split& run, Settings& settings) {
  const Options& options = run.options;
  if (!read_range(options, settings) || !check_outputs(run, settings) ||
      !names_kept_apart(options, run.name_template)) {
    return 1;
  }
  // Each archive is opened by its name from where the run began; its outputs go into -C's folder.
  KeptFolder start;
  const bool enters_folder = options.directory != nullptr && !options.list;
  if (enters_folder) {
    if (const std::error_code error = keep_current_folder(start); error) {
      complain("the current folder: %s", error.message().c_str());
      return 1;
    }
  }
  // The `ARCHIVE:` line before each archive's records and the count at the end, on standard
  // output with the progress lines or the tables; not in a JSON document.
  const bool json = options.list && options.json;
  const Progress told{!json && (options.list || run.progress.shown)};
  if (json) begin_batch_listing();
  int split_count = 0;
  std::string failed;
  for (int i = 0; i < options.archive_count; ++i) {
    // A run of its own for the archive: its records' format, its stream, its listing and its
    // readers fresh; the walk's buffers and writer handed on.
    Options own = options;
    own.archive = options.archives[i];
    Split split(own, settings);
    split.progress = run.progress;
    split.standard_output = run.standard_output;
    split.name_template = run.name_template;
    split.name_template.archive = archive_stem(own.archive);
    split.listing.in_batch = json;
    split.records.buffers = std::move(run.records.buffers);
    split.writer = std::move(run.writer);
    if (json && i > 0) between_batch_listings();
    told.say("%s:\n", own.archive);
    int status = 1;
    if (open_split_archive(split)) {
      status = walk_archive(split);
    } else if (json) {
      // An archive that cannot be opened has its document all the same, with no records.
      begin_listing(split.listing, own.archive, true);
      end_listing(split.listing, false);
    }
    run.records.buffers = std::move(split.records.buffers);
    run.writer = std::move(split.writer);
    if (status == 0) {
      ++split_count;
    } else {
      if (!failed.empty()) failed += ", ";
      failed += own.archive;
    }
    if (enters_folder) {
      if (const std::error_code error = return_to_folder(start); error) {
        complain("the folder the run began in: %s", error.message().c_str());
        return 1;
      }
    }
  }
  if (json) end_batch_listing();
  const char* done = options.list ? "listed" : "split";
  if (failed.empty()) {
    told.say("%d of %d archives %s\n", split_count, options.archive_count, done);
    return 0;
  }
  complain("%d of %d archives %s; failed: %s", split_count, options.archive_count, done,
           failed.c_str());
  return 1;
}

}  // namespace druvisk
