#include "storage/catalog/dropped_tables.h"

#include <mutex>
#include <string>
#include <unordered_map>

#include "common/registry.h"
#include "storage/file/io/stale_temp.h"
#include "storage/file/log/row_log.h"
#include "storage/durability/path_registry.h"

namespace zarn::storage {

namespace {

struct Pending {
  std::filesystem::path path;
  std::optional<FileIdentity> identity;
};

struct PendingRemovals {
  std::mutex mutex;
  std::unordered_map<std::string, Pending> entries;  // by path_key
};

Lazy<PendingRemovals> g_pending;

// The side files of a table, as suffixes of its path. ".lock" is not among
// them on purpose (see the header).
constexpr const char* kSideFileSuffixes[] = {
    ".wal", ".wal.meta", ".tmp", ".stats", ".cbo_stats", ".delta", ".delta.meta", ".deltastore", ".deltastore.tmp", ".plan_feedback",
    ".index.stale", ".inplace", ".inplace.tmp", ".dvredo", ".txn.meta", ".txn.deltastore",
};

// The file at the path is still the one that was dropped: the same identity,
// or, when none was recorded, no file at all.
bool still_the_dropped_file(const Pending& entry) {
  const std::optional<FileIdentity> now = file_identity(entry.path.string());
  if (!entry.identity) return !now.has_value();
  return !now || *now == *entry.identity;
}

}  // namespace

void schedule_table_removal(const std::filesystem::path& table_path, std::optional<FileIdentity> identity) {
  PendingRemovals& pending = g_pending.get();
  std::lock_guard lock(pending.mutex);
  pending.entries[path_key(table_path)] = {table_path, identity};
}

bool table_removal_pending(const std::filesystem::path& table_path) {
  PendingRemovals& pending = g_pending.get();
  std::lock_guard lock(pending.mutex);
  return pending.entries.contains(path_key(table_path));
}

size_t pending_removal_count() {
  PendingRemovals& pending = g_pending.get();
  std::lock_guard lock(pending.mutex);
  return pending.entries.size();
}

size_t sweep_pending_removals(size_t limit) {
  PendingRemovals& pending = g_pending.get();
  std::lock_guard lock(pending.mutex);
  size_t removed = 0;
  for (auto it = pending.entries.begin(); it != pending.entries.end() && removed < limit;) {
    // A file that is gone although an identity was recorded was deleted or
    // replaced by someone else; only a purge settles that entry.
    const bool gone_elsewhere = it->second.identity && !file_identity(it->second.path.string());
    if (gone_elsewhere || !still_the_dropped_file(it->second)) {
      ++it;
      continue;
    }
    remove_table_files(it->second.path);
    it = pending.entries.erase(it);
    ++removed;
  }
  return removed;
}

void purge_pending_removal(const std::filesystem::path& table_path) {
  PendingRemovals& pending = g_pending.get();
  std::lock_guard lock(pending.mutex);
  pending.entries.erase(path_key(table_path));
  remove_table_files(table_path);
}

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
