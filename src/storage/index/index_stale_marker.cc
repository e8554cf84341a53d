#include "storage/index/index_stale_marker.h"

#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "common/files/fs.h"
#include "common/registry.h"
#include "storage/durability/change_counter.h"
#include "storage/durability/path_registry.h"
#include "storage/index/index_cache.h"
#include "storage/index/index_catalog.h"

namespace zarn::storage {

namespace {

constexpr std::string_view kMarkText = "index maintenance incomplete\n";

struct MemoryMarks {
  std::mutex mutex;
  std::set<std::string> paths;
};

Lazy<MemoryMarks> g_memory_marks;

// Rebuilds, from the table's rows, every index when the mark of an earlier
// write is still there, else those whose contents are missing, and saves
// them. Under the handle's mutex and the table's lock, so no read sees a
// rebuild half-done. An index that cannot be rebuilt is left without
// contents (its lookups decline); the write goes on.
Status catch_up(IndexManagerHandle& handle, const std::filesystem::path& table_path, bool marked) {
  IndexManager& manager = handle.manager;
  if (!manager.row_reader) return ok_status();
  std::vector<std::string> behind;
  for (const auto& [name, def] : manager.defs) {
    if (marked) {
      behind.push_back(name);
    } else if (!manager.loaded.contains(name) &&
               (manager.in_memory || !fs::exists(index_file_path(manager, name, def.kind).native()))) {
      behind.push_back(name);
    }
  }
  if (behind.empty()) return ok_status();
  for (const std::string& name : behind) {
    ZARN_TRY(mark_index_stale(manager, name));
    (void)rebuild_index(manager, name);
  }
  Status saved = manager.in_memory ? save_index_catalog(manager) : save_index_catalog_held(manager);
  handle.epoch.store(table_epoch(table_path));
  return saved;
}

}  // namespace

std::filesystem::path index_stale_marker_path(const std::filesystem::path& table_path) {
  std::filesystem::path marker = table_path;
  marker += ".index.stale";
  return marker;
}

Status mark_table_indexes_stale(const std::filesystem::path& table_path) {
  if (is_memory_table_path(table_path)) {
    MemoryMarks& marks = g_memory_marks.get();
    std::lock_guard lock(marks.mutex);
    marks.paths.insert(path_key(table_path));
    return ok_status();
  }
  return fs::write_file_atomic(index_stale_marker_path(table_path).native(), kMarkText);
}

Status clear_table_indexes_stale(const std::filesystem::path& table_path) {
  if (is_memory_table_path(table_path)) {
    MemoryMarks& marks = g_memory_marks.get();
    std::lock_guard lock(marks.mutex);
    marks.paths.erase(path_key(table_path));
    return ok_status();
  }
  std::error_code ec;
  std::filesystem::remove(index_stale_marker_path(table_path), ec);
  if (ec) return os_error("remove " + index_stale_marker_path(table_path).string(), ec.value());
  return ok_status();
}

bool table_indexes_stale(const std::filesystem::path& table_path) {
  if (is_memory_table_path(table_path)) {
    MemoryMarks& marks = g_memory_marks.get();
    std::lock_guard lock(marks.mutex);
    return marks.paths.contains(path_key(table_path));
  }
  return fs::exists(index_stale_marker_path(table_path).native());
}

Result<IndexedWrite> IndexedWrite::begin(const std::filesystem::path& table_path) {
  IndexedWrite write;
  write.path_ = table_path;
  auto [dir, table] = split_table_path(table_path);
  ZARN_ASSIGN_OR_RETURN(std::shared_ptr<IndexManagerHandle> handle, get_or_load_index_manager(dir, table));
  std::lock_guard lock(handle->mutex);
  if (handle->manager.defs.empty()) return write;
  const bool marked = table_indexes_stale(table_path);
  // The mark goes down first: a stop during the rebuild leaves it.
  if (!marked) ZARN_TRY(mark_table_indexes_stale(table_path));
  write.marked_ = true;
  ZARN_TRY(catch_up(*handle, table_path, marked));
  return write;
}

Status IndexedWrite::finish(Status upkeep) {
  if (marked_ && upkeep.ok()) {
    marked_ = false;
    Status cleared = clear_table_indexes_stale(path_);
    if (!cleared.ok()) return cleared;
  }
  return upkeep;
}

void IndexedWrite::abandon() {
  if (marked_) (void)clear_table_indexes_stale(path_);
  marked_ = false;
}

}  // namespace zarn::storage
