#include "storage/index/index_maintenance.h"

#include <algorithm>
#include <set>
#include <unordered_set>

#include "common/files/fs.h"
#include "storage/durability/change_counter.h"
#include "storage/index/index_cache.h"
#include "storage/index/index_catalog.h"
#include "storage/index/index_domains.h"
#include "storage/index/index_stale_marker.h"

namespace zarn::storage {

namespace {

// The indexes whose columns the row carries, each once.
std::set<std::string> affected_indexes(const IndexManager& manager, const RowValues& values) {
  std::set<std::string> names;
  for (const auto& [column, value] : values) {
    auto it = manager.column_indexes.find(column);
    if (it != manager.column_indexes.end()) names.insert(it->second.begin(), it->second.end());
  }
  return names;
}

std::optional<IndexKey> row_key(const IndexDef& def, const RowValues& values) {
  return index_row_key(def.column_names(), def.data_type, values);
}

bool holds_key(const IndexData& index, const IndexKey& key) {
  const RowIds* ids = index_btree_lookup(index, key);
  return ids && !ids->empty();
}

// index_insert_rows, passing over the indexes named in `skip`.
Status insert_row_keys(IndexManager& manager, uint64_t row_id, const RowValues& values,
                       const std::set<std::string>& skip) {
  std::vector<std::pair<IndexData*, IndexKey>> adds;
  for (const std::string& name : affected_indexes(manager, values)) {
    if (skip.contains(name)) continue;
    const IndexDef* def = find_index(manager, name);
    if (!def) continue;
    std::optional<IndexKey> key = row_key(*def, values);
    if (!key) continue;
    ZARN_ASSIGN_OR_RETURN(IndexData * index, ensure_index_loaded(manager, name));
    if (index->unique && holds_key(*index, *key)) return duplicate_key_error(*index);
    adds.emplace_back(index, std::move(*key));
  }
  for (auto& [index, key] : adds) index->add(key, row_id);
  return ok_status();
}

// Whether the index's contents can be brought in without a rebuild. A
// rebuild reads the table, which already holds the new rows: such an index
// is left to be rebuilt on its next use instead of being given them twice.
bool loadable_without_rebuild(const IndexManager& manager, const std::string& name, const IndexDef& def) {
  if (manager.loaded.contains(name)) return true;
  return !manager.in_memory && fs::exists(index_file_path(manager, name, def.kind).native());
}

// Runs `use` on the table's shared manager under its mutex; a table without
// indexes is passed over.
template <class Use>
Status with_table_indexes(const std::filesystem::path& table_path, Use&& use) {
  auto [dir, table] = split_table_path(table_path);
  ZARN_ASSIGN_OR_RETURN(std::shared_ptr<IndexManagerHandle> handle, get_or_load_index_manager(dir, table));
  std::lock_guard lock(handle->mutex);
  if (handle->manager.defs.empty()) return ok_status();
  return use(*handle);
}

}  // namespace

Status index_insert_rows(IndexManager& manager, uint64_t row_id, const RowValues& values) {
  return insert_row_keys(manager, row_id, values, {});
}

Status check_unique_keys(IndexManager& manager, std::span<const RowValues> rows) {
  for (const auto& [name, def] : manager.defs) {
    if (!def.unique) continue;
    std::vector<IndexKey> keys;
    for (const RowValues& values : rows) {
      if (std::optional<IndexKey> key = row_key(def, values)) keys.push_back(std::move(*key));
    }
    if (keys.empty()) continue;
    auto loaded = ensure_index_loaded(manager, name);
    if (!loaded.ok() && loaded.error().kind == ErrorKind::InvalidData && manager.row_reader) {
      // A damaged index would refuse every write: it is rebuilt from the
      // table, which does not hold the new rows yet.
      ZARN_TRY(mark_index_stale(manager, name));
      loaded = ensure_index_loaded(manager, name);
    }
    if (!loaded.ok()) return std::move(loaded).error();
    IndexData* index = *loaded;
    // Keys of the batch compared as the index compares them.
    IndexData batch = IndexData::new_of_kind(def.kind, def.column, true, {});
    for (const IndexKey& key : keys) {
      if (holds_key(*index, key) || holds_key(batch, key)) return duplicate_key_error(*index);
      batch.add(key, 0);
    }
  }
  return ok_status();
}

Status check_unique_index_keys(const std::filesystem::path& table_path, std::span<const RowValues> rows) {
  if (rows.empty()) return ok_status();
  return with_table_indexes(table_path,
                            [&](IndexManagerHandle& handle) { return check_unique_keys(handle.manager, rows); });
}

namespace {

// Saves the catalog and the changed indexes under the handle's mutex, held
// by the caller; an index that cannot be written is marked stale. The manager
// then reflects the write it was kept in step with. Answers `failure` when
// it is one, else the save's failure.
Status save_in_step(IndexManagerHandle& handle, const std::filesystem::path& table_path, Status failure) {
  IndexManager& manager = handle.manager;
  Status saved = manager.in_memory ? save_index_catalog(manager) : save_index_catalog_held(manager);
  if (!saved.ok()) {
    if (failure.ok()) failure = saved;
    std::vector<std::string> unwritten;
    for (const auto& [name, index] : manager.loaded)
      if (index.dirty) unwritten.push_back(name);
    for (const std::string& name : unwritten) (void)mark_index_stale(manager, name);
  }
  // Stamped with the value the write leaves, so that the manager stays in
  // use after the write's counter moves.
  handle.epoch.store(table_epoch_after_write(table_path));
  return failure;
}

// Adds the rows' keys under the handle's mutex, held by the caller, and
// saves; see maintain_indexes_after_store.
Status keep_in_step(IndexManagerHandle& handle, const std::filesystem::path& table_path,
                    std::span<const uint64_t> ids, std::span<const RowValues> rows,
                    std::optional<Error> unread) {
  IndexManager& manager = handle.manager;
  Status first_failure;
  std::set<std::string> stale;
  auto make_stale = [&](const std::string& name, Status cause) {
    if (first_failure.ok()) first_failure = std::move(cause);
    stale.insert(name);
    Status st = mark_index_stale(manager, name);
    if (!st.ok() && first_failure.ok()) first_failure = std::move(st);
  };
  for (const auto& [name, def] : manager.defs) {
    if (!loadable_without_rebuild(manager, name, def)) {
      stale.insert(name);
      continue;
    }
    // Rows that could not be read back leave every index short of them.
    if (unread) {
      make_stale(name, *unread);
      continue;
    }
    auto loaded = ensure_index_loaded(manager, name);
    if (!loaded.ok()) make_stale(name, std::move(loaded).error());
  }
  for (size_t i = 0; i < rows.size(); ++i) {
    Status st = insert_row_keys(manager, ids[i], rows[i], stale);
    if (st.ok()) continue;
    // Which of the row's indexes took its keys is not known: all of them
    // are rebuilt.
    for (const std::string& name : affected_indexes(manager, rows[i])) {
      if (!stale.contains(name)) make_stale(name, st);
    }
  }
  return save_in_step(handle, table_path, std::move(first_failure));
}

}  // namespace

Status maintain_indexes_after_store(const std::filesystem::path& table_path, std::span<const uint64_t> ids,
                                    std::span<const RowValues> rows) {
  if (ids.empty() || rows.empty()) return ok_status();
  if (ids.size() != rows.size()) {
    return invalid_input("{} row ids given for {} stored rows", ids.size(), rows.size());
  }
  return with_table_indexes(table_path, [&](IndexManagerHandle& handle) {
    return keep_in_step(handle, table_path, ids, rows, std::nullopt);
  });
}

Status maintain_indexes_after_store(const std::filesystem::path& table_path, std::span<const uint64_t> ids) {
  if (ids.empty()) return ok_status();
  auto [dir, table] = split_table_path(table_path);
  ZARN_ASSIGN_OR_RETURN(std::shared_ptr<IndexManagerHandle> handle, get_or_load_index_manager(dir, table));
  std::lock_guard lock(handle->mutex);
  IndexManager& manager = handle->manager;
  if (manager.defs.empty()) return ok_status();
  std::vector<std::string> columns;
  for (const auto& [name, def] : manager.defs) {
    for (const std::string& c : def.column_names()) columns.push_back(c);
  }
  std::sort(columns.begin(), columns.end());
  columns.erase(std::unique(columns.begin(), columns.end()), columns.end());
  const std::unordered_set<uint64_t> wanted(ids.begin(), ids.end());
  std::vector<uint64_t> found_ids;
  std::vector<RowValues> rows;
  Status read = manager.row_reader ? manager.row_reader(columns, [&](uint64_t id, const RowValues& values) {
    if (wanted.contains(id)) {
      found_ids.push_back(id);
      rows.push_back(values);
    }
    return ok_status();
  })
                                   : invalid_data("rows of table '{}' cannot be read for indexing", manager.table);
  std::optional<Error> unread;
  if (!read.ok()) {
    unread = read.error();
    found_ids.clear();
    rows.clear();
  }
  return keep_in_step(*handle, table_path, found_ids, rows, std::move(unread));
}

Status check_unique_keys_after_change(const std::filesystem::path& table_path, std::span<const ChangedRow> rows) {
  if (rows.empty()) return ok_status();
  return with_table_indexes(table_path, [&](IndexManagerHandle& handle) -> Status {
    IndexManager& manager = handle.manager;
    std::unordered_set<uint64_t> changed;
    for (const ChangedRow& row : rows) changed.insert(row.id);
    for (const auto& [name, def] : manager.defs) {
      if (!def.unique) continue;
      ZARN_ASSIGN_OR_RETURN(IndexData * index, ensure_index_loaded(manager, name));
      IndexData batch = IndexData::new_of_kind(def.kind, def.column, true, {});
      for (const ChangedRow& row : rows) {
        if (!row.after) continue;
        std::optional<IndexKey> key = row_key(def, *row.after);
        if (!key) continue;
        if (holds_key(batch, *key)) return duplicate_key_error(*index);
        batch.add(*key, row.id);
        // Ids under the key that the change moves away from it do not count.
        if (const RowIds* held = index_btree_lookup(*index, *key))
          for (uint64_t id : *held)
            if (!changed.contains(id)) return duplicate_key_error(*index);
      }
    }
    return ok_status();
  });
}

Status maintain_indexes_after_change(const std::filesystem::path& table_path, std::span<const ChangedRow> rows) {
  if (rows.empty()) return ok_status();
  return with_table_indexes(table_path, [&](IndexManagerHandle& handle) -> Status {
    IndexManager& manager = handle.manager;
    Status first_failure;
    auto make_stale = [&](const std::string& name, Status cause) {
      if (first_failure.ok()) first_failure = std::move(cause);
      Status st = mark_index_stale(manager, name);
      if (!st.ok() && first_failure.ok()) first_failure = std::move(st);
    };
    std::vector<std::string> names;
    for (const auto& [name, def] : manager.defs) names.push_back(name);
    for (const std::string& name : names) {
      const IndexDef def = manager.defs.at(name);
      // An index not loaded yet is rebuilt from the changed table on its next
      // use, which already holds the change.
      if (!loadable_without_rebuild(manager, name, def)) continue;
      auto loaded = ensure_index_loaded(manager, name);
      if (!loaded.ok()) {
        make_stale(name, std::move(loaded).error());
        continue;
      }
      IndexData* index = *loaded;
      // Old keys leave first, so a key moving between changed rows is never
      // held twice.
      for (const ChangedRow& row : rows)
        if (std::optional<IndexKey> key = row_key(def, row.before)) index->remove(*key, row.id);
      bool refused = false;
      for (const ChangedRow& row : rows) {
        if (!row.after) continue;
        std::optional<IndexKey> key = row_key(def, *row.after);
        if (!key) continue;
        if (index->unique && holds_key(*index, *key)) {
          refused = true;
          break;
        }
        index->add(*key, row.id);
      }
      if (refused) make_stale(name, duplicate_key_error(*index));
    }
    return save_in_step(handle, table_path, std::move(first_failure));
  });
}

Status fold_index_logs(const std::filesystem::path& table_path) {
  return with_table_indexes(table_path, [&](IndexManagerHandle& handle) -> Status {
    IndexManager& manager = handle.manager;
    if (manager.in_memory || manager.write_open || indexes_behind(manager)) return ok_status();
    for (const auto& [name, def] : manager.defs) {
      if (!index_log_holds_changes(index_file_path(manager, name, def.kind))) continue;
      ZARN_ASSIGN_OR_RETURN(IndexData * index, ensure_index_loaded(manager, name));
      index->dirty = true;  // outside a write, a save writes it whole
    }
    // The save moves the counter for other processes; this manager is what
    // it wrote.
    const bool current = handle.epoch.load() == table_epoch(table_path);
    Status saved = save_index_catalog_held(manager);
    if (current) handle.epoch.store(table_epoch(table_path));
    return saved;
  });
}

bool table_has_indexes(const std::filesystem::path& table_path) {
  auto [dir, table] = split_table_path(table_path);
  auto handle = get_or_load_index_manager(dir, table);
  if (!handle.ok()) return true;
  std::lock_guard lock((*handle)->mutex);
  return !(*handle)->manager.defs.empty();
}

std::vector<std::string> indexed_columns(const std::filesystem::path& table_path) {
  std::vector<std::string> columns;
  auto [dir, table] = split_table_path(table_path);
  auto handle = get_or_load_index_manager(dir, table);
  if (!handle.ok()) return columns;
  std::lock_guard lock((*handle)->mutex);
  for (const auto& [name, def] : (*handle)->manager.defs)
    for (const std::string& c : def.column_names()) columns.push_back(c);
  std::sort(columns.begin(), columns.end());
  columns.erase(std::unique(columns.begin(), columns.end()), columns.end());
  return columns;
}

Status drop_indexes_on_column(const std::filesystem::path& table_path, const std::string& column) {
  auto [dir, table] = split_table_path(table_path);
  ZARN_ASSIGN_OR_RETURN(std::shared_ptr<IndexManagerHandle> handle, get_or_load_index_manager(dir, table));
  std::lock_guard lock(handle->mutex);
  IndexManager& manager = handle->manager;
  auto named = manager.column_indexes.find(column);
  if (named == manager.column_indexes.end()) return ok_status();
  const std::vector<std::string> names = named->second;  // drop_index edits the list
  for (const std::string& name : names) ZARN_TRY(drop_index(manager, name));
  return save_index_catalog_held(manager);
}

}  // namespace zarn::storage
