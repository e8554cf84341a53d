#include "storage/catalog/dropped_tables.h"

#include <string>

#include "storage/file/delete/delete_patches.h"
#include "storage/file/io/stale_temp.h"
#include "storage/file/log/row_log.h"

namespace zarn::storage {

namespace {

// The side files of a table, as suffixes of its path. ".lock" is not among
// them on purpose (see the header).
constexpr const char* kSideFileSuffixes[] = {
    ".wal", ".wal.meta", ".tmp", ".stats", ".cbo_stats", ".delta", ".delta.meta", ".deltastore", ".deltastore.tmp", ".plan_feedback",
    ".index.stale", ".inplace", ".inplace.tmp", ".dvredo", ".txn.meta", ".txn.deltastore",
};

}  // namespace

void remove_table_files(const std::filesystem::path& table_path) {
  std::error_code ignored;
  std::filesystem::remove(table_path, ignored);
  const std::string text = table_path.string();
  // The log goes first through its own removal: this process's caches of it
  // (row counts, scans) are kept by path and by file stamp, and a log made
  // anew for a table created again may take the old one's inode and size.
  remove_delta_files(text);
  for (const char* suffix : kSideFileSuffixes) std::filesystem::remove(text + suffix, ignored);
  std::filesystem::remove_all(text + ".blobs", ignored);
  remove_stale_temp_files(text);
  discard_staged_patches_under(table_path);
}

}  // namespace zarn::storage
