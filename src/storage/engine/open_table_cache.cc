#include "storage/engine/open_table_cache.h"

#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <mutex>

#include "storage/durability/change_counter.h"
#include "storage/engine/table_owner_registry.h"
#include "storage/file/io/file_access.h"
#include "storage/file/format/header.h"
#include "storage/file/mmap_scan/unwritten_count.h"
#include "storage/file/log/row_log.h"
#include "storage/file/format/row_group.h"
#include "storage/file/read/settled_layout.h"

namespace zarn::storage {

OpenTableCache::Shard& OpenTableCache::shard_for(const std::string& key) {
  return shards_[std::hash<std::string>{}(key) % shards_.size()];
}

std::shared_ptr<TableStorage> OpenTableCache::get(const std::string& key) {
  std::string path;
  {
    Shard& shard = shard_for(key);
    std::shared_lock lock(shard.lock);
    auto it = shard.paths.find(key);
    if (it == shard.paths.end()) return nullptr;
    path = it->second;
  }
  if (auto owner = current_table_owner(path)) return owner;
  auto entered = entered_table_owner(path);
  return entered && holds_unwritten_changes(*entered) ? entered : nullptr;
}

std::shared_ptr<TableStorage> OpenTableCache::insert(const std::string& key, std::shared_ptr<TableStorage> table) {
  const std::string path = table->path();
  {
    Shard& shard = shard_for(key);
    std::unique_lock lock(shard.lock);
    shard.paths[key] = path;
  }
  if (is_memory_path(path)) return table;
  return offer_table_owner(path, std::move(table));
}

void OpenTableCache::clear() {
  for (Shard& shard : shards_) {
    std::unique_lock lock(shard.lock);
    shard.paths.clear();
  }
}

std::string storage_cache_key(const std::string& table_path, const std::string& table_name) {
  std::string key = table_path;
  key.push_back('\0');
  key += table_name;
  return key;
}

bool holds_unwritten_changes(TableStorage& table) {
  // A table without row groups counts no pending rows, yet its unsaved rows
  // live only in this object: the unsaved flag covers them. Cell updates and
  // deletes count only while the store has not been written: those loaded
  // from its file are the file's, and an object kept for them would hide
  // later changes of other objects. One lock at a time: the unsaved flag
  // ranks after the file object's.
  const bool unsaved = table.is_dirty();
  if (unsaved || table.file_object().read_delta_store()->dirty()) return true;
  return pending_row_count(table.file_object()) > 0;
}

namespace {

bool same_file(int fd, const std::string& path) {
  struct stat held {}, current {};
  return ::fstat(fd, &held) == 0 && ::stat(path.c_str(), &current) == 0 && held.st_dev == current.st_dev &&
         held.st_ino == current.st_ino;
}

// The object's columns begin with every column of the file, in the file's
// order: its in-memory rows then line up with the file's row groups.
bool columns_extend(const TableSchema& ours, const TableSchema& file) {
  if (file.columns.size() > ours.columns.size()) return false;
  return std::equal(file.columns.begin(), file.columns.end(), ours.columns.begin());
}

}  // namespace

Status refresh_kept_table(TableStorage& table) {
  OnDemandStorage& t = table.file_object();
  if (t.is_memory()) return ok_status();
  const std::string& path = t.path();
  ZARN_ASSIGN_OR_RETURN(OpenFile file, OpenFile::open_read_only(path));
  ZARN_ASSIGN_OR_RETURN(FileLayout layout, read_file_layout_settled(path, file.fd()));
  {
    const FileHeader held = *t.read_header();
    auto held_file = t.read_file();
    const bool unchanged = held_file->has_value() && same_file((*held_file)->fd(), path) &&
                           held.footer_offset == layout.header.footer_offset &&
                           held.row_count == layout.header.row_count;
    if (unchanged) return ok_status();
  }
  // The object takes on the other writer's file and renumbers its own rows.
  RowMoves::Scope moving(t.row_moves);
  auto conflict = [&] {
    return invalid_data("table '{}' was changed by another writer while it held unsaved rows", path);
  };
  // Rows loaded from the old file would be written back whole, over the
  // other writer's rows.
  if (t.fully_loaded() || !columns_extend(*t.read_schema(), layout.footer.schema)) return conflict();

  // The in-memory rows are in no row group of either file: only the file's
  // description changes, and ids the other writer used are not given twice.
  // Ids loaded from the old file go; the pending rows' ids stay last.
  const uint64_t pending = t.footer_offset() == 0 ? t.read_ids()->size() : pending_row_count(t);
  uint64_t next = max_stored_id(layout.footer.row_groups).value_or(0) + 1;
  const std::string log = delta_file_path(path);
  if (has_delta_file(path)) {
    ZARN_ASSIGN_OR_RETURN(uint64_t logged, delta_max_id_at_open(log));
    next = std::max(next, logged + 1);
  }
  {
    auto held = t.write_rows(row_field::kRowData);
    auto& ids = held.ids();
    if (ids.size() > pending) ids.erase(ids.begin(), ids.end() - static_cast<std::ptrdiff_t>(pending));
    const bool clash = std::any_of(ids.begin(), ids.end(), [&](uint64_t id) { return id < next; });
    if (clash) {
      for (uint64_t& id : ids) id = next++;
    }
    next = std::max(next, t.next_id());
    t.set_next_id(next);
    held.id_to_row() = std::nullopt;
    held.deleted().clear();  // none held is deleted (see OnDemandStorage::open_file)
  }
  t.set_footer(nullptr);
  invalidate_mmap(*t.edit_mmap());
  t.set_file(std::move(file));
  t.set_footer_offset(layout.header.footer_offset);
  t.set_header(layout.header);
  t.set_active_count(layout.live_rows + t.read_ids()->size());
  t.invalidate_read_caches();
  clear_storage_caches(table);
  return ok_status();
}

}  // namespace zarn::storage
