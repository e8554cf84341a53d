/*
 * Keeps the in-memory state of one table's indexes: definitions by name, a reverse map from column
 * to index names, and the contents loaded so far. Creating or dropping an index changes these
 * together and sets the manager's dirty flag, leaving the catalog itself to a separate save.
 * Contents are fetched on demand: an entry in memory is used first, then the index file with its
 * change log replayed over it, and failing both a rebuild from the table's rows. Marking an index
 * stale removes the first two sources but keeps the definition, which steers the next use into
 * that rebuild.
 */
#include "storage/index/index_manager.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <unistd.h>

#include "common/files/fs.h"
#include "storage/durability/change_counter.h"
#include "storage/index/index_catalog.h"
#include "storage/index/index_domains.h"
#include "storage/file/io/table_names.h"

namespace zarn::storage {

namespace {

// Succeeds when the file is already absent, including when a parent in its path is not a directory
// (ENOTDIR); other unlink errors are returned.
Status remove_file_if_present(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) == 0 || errno == ENOENT || errno == ENOTDIR) return ok_status();
  return os_error("remove " + path.native(), errno);
}

// An unknown name gives false, as does a composite index. With `ordered_only`, a hash index is
// turned down too.
bool is_single_column(const IndexManager& manager, const std::string& name, bool ordered_only) {
  auto it = manager.defs.find(name);
  if (it == manager.defs.end() || it->second.is_composite()) return false;
  return !ordered_only || it->second.kind == IndexKind::BTree;
}

}  // namespace

Result<IndexManager> IndexManager::make_new(std::string table, const std::filesystem::path& database_dir) {
  ZARN_TRY(check_path_name(table, "table"));
  IndexManager m;
  m.table = std::move(table);
  m.database_dir = database_dir;
  m.index_dir = database_dir / "indexes";
  m.in_memory = database_dir.native().starts_with(kMemoryPathPrefix);
  return m;
}

std::filesystem::path IndexManager::table_path() const { return database_dir / (table + ".zarn"); }

// The checks and the directory creation come before any change to the manager, so a failure leaves
// it as it was. The new index starts empty: rows already in the table are not read here.
Status create_index(IndexManager& manager, const std::string& name, const std::vector<std::string>& columns,
                    IndexKind kind, bool unique, DataType data_type) {
  if (columns.empty()) return invalid_input("Index requires at least one column");
  if (manager.defs.contains(name)) return already_exists("Index '{}' already exists", name);
  ZARN_TRY(check_path_name(name, "index"));
  if (!manager.in_memory) {
    std::error_code ec;
    std::filesystem::create_directories(manager.index_dir, ec);
    if (ec) return os_error("create directory " + manager.index_dir.native(), ec.value());
  }
  IndexDef def;
  def.name = name;
  def.column = columns.front();
  def.kind = kind;
  def.unique = unique;
  def.data_type = data_type;
  def.created_at = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  def.columns = columns;
  // 0 for a single column, 1 for a composite index: columns {a} give 0, {a, b} give 1.
  def.key_format = columns.size() == 1 ? 0 : 1;

  IndexData contents = IndexData::new_of_kind(kind, columns.front(), unique, index_file_path(manager, name, kind));
  // Written at the next save even while empty: a defined index without a
  // file is one whose contents were lost, and is rebuilt.
  contents.dirty = true;
  for (const std::string& column : columns) manager.column_indexes[column].push_back(name);
  manager.defs.insert_or_assign(name, std::move(def));
  manager.loaded.insert_or_assign(name, std::move(contents));
  manager.dirty = true;
  return ok_status();
}

// `name` must not refer into `defs` or a `column_indexes` list, because both are edited before its
// last use.
Status drop_index(IndexManager& manager, const std::string& name) {
  auto it = manager.defs.find(name);
  if (it == manager.defs.end()) return not_found("Index '{}' not found", name);
  // A copy, since the columns and the kind are still needed after the entry is erased.
  const IndexDef def = it->second;
  for (const std::string& column : def.column_names()) {
    auto list = manager.column_indexes.find(column);
    if (list == manager.column_indexes.end()) continue;
    std::erase(list->second, name);
    // An emptied list goes away, so a column present in the map has at least one index.
    if (list->second.empty()) manager.column_indexes.erase(list);
  }
  manager.defs.erase(it);
  manager.loaded.erase(name);
  if (!manager.in_memory) {
    // The file may never have been written; a stale file is harmless once
    // the catalog no longer names it.
    const std::filesystem::path path = index_file_path(manager, name, def.kind);
    (void)remove_file_if_present(path);
    (void)remove_file_if_present(index_log_path(path));
  }
  manager.dirty = true;
  return ok_status();
}

// The pointers lead into `defs` and hold until the definition is erased; the order is that of the
// hash map, so unspecified.
std::vector<const IndexDef*> list_table_indexes(const IndexManager& manager) {
  std::vector<const IndexDef*> out;
  out.reserve(manager.defs.size());
  for (const auto& [name, def] : manager.defs) out.push_back(&def);
  return out;
}

const IndexDef* find_index(const IndexManager& manager, const std::string& name) {
  auto it = manager.defs.find(name);
  return it == manager.defs.end() ? nullptr : &it->second;
}

Result<IndexData*> ensure_index_loaded(IndexManager& manager, const std::string& name) {
  if (auto it = manager.loaded.find(name); it != manager.loaded.end()) return &it->second;
  const IndexDef* def = find_index(manager, name);
  if (!def) return not_found("Index '{}' not found", name);
  const std::filesystem::path path = index_file_path(manager, name, def->kind);
  if (!manager.in_memory && fs::exists(path.native())) {
    ZARN_ASSIGN_OR_RETURN(std::string bytes, fs::read_file(path.native()));
    const std::span<const uint8_t> base(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    ZARN_ASSIGN_OR_RETURN(IndexData index, decode_index_file(base, def->kind, path));
    // The changes saved since the file was written whole.
    ZARN_ASSIGN_OR_RETURN(IndexLogReplay replay, read_index_log(path, base));
    // Replayed in the log's order, because adding and then removing a key ends differently from
    // the reverse.
    for (const IndexChange& change : replay.changes) {
      if (change.add) {
        index.add(change.key, change.row_id);
      } else {
        (void)index.remove(change.key, change.row_id);
      }
    }
    // The contents now match the file plus its log, so the replay itself gives a save nothing to
    // write.
    index.dirty = false;
    index.file_bytes = base.size();
    if (replay.extends) index.log_end = replay.end;
    return &manager.loaded.insert_or_assign(name, std::move(index)).first->second;
  }
  ZARN_TRY(rebuild_index(manager, name));
  // A successful rebuild has just inserted the entry, so the lookup cannot miss.
  return &manager.loaded.find(name)->second;
}

// The rows go into a separate index that replaces the loaded one only after the whole walk
// succeeds.
Status rebuild_index(IndexManager& manager, const std::string& name) {
  const IndexDef* def = find_index(manager, name);
  if (!def) return not_found("Index '{}' not found", name);
  if (!manager.row_reader) {
    return invalid_data("Index '{}' of table '{}' has no contents and no table rows to rebuild it from", name,
                        manager.table);
  }
  const std::vector<std::string> columns = def->column_names();
  IndexData fresh =
      IndexData::new_of_kind(def->kind, def->column, def->unique, index_file_path(manager, name, def->kind));
  ZARN_TRY(manager.row_reader(columns, [&](uint64_t row_id, const RowValues& values) -> Status {
    std::optional<IndexKey> key = index_row_key(columns, def->data_type, values);
    if (!key) return ok_status();
    // If rows 4 and 9 share a key, row 4 is added, row 9 finds it, and the error ends the walk.
    if (fresh.unique && index_btree_lookup(fresh, *key)) return duplicate_key_error(fresh);
    fresh.add(*key, row_id);
    return ok_status();
  }));
  fresh.dirty = true;  // an empty rebuild is written too
  manager.loaded.insert_or_assign(name, std::move(fresh));
  return ok_status();
}

Status mark_index_stale(IndexManager& manager, const std::string& name) {
  const IndexDef* def = find_index(manager, name);
  if (!def) return not_found("Index '{}' not found", name);
  // Invalidates pointers obtained from ensure_index_loaded for this index. For an in-memory table
  // this alone forces the rebuild, as there is no file to fall back on.
  manager.loaded.erase(name);
  if (manager.in_memory) return ok_status();
  const std::filesystem::path path = index_file_path(manager, name, def->kind);
  ZARN_TRY(remove_file_if_present(path));
  return remove_file_if_present(index_log_path(path));
}

bool has_index_on_column(const IndexManager& manager, const std::string& column) {
  return has_usable_index_on_column(manager, column, /*for_range=*/false);
}

// One suitable index is enough: a column with only a single-column hash index gives true without
// `for_range` and false with it.
bool has_usable_index_on_column(const IndexManager& manager, const std::string& column, bool for_range) {
  auto it = manager.column_indexes.find(column);
  if (it == manager.column_indexes.end()) return false;
  return std::any_of(it->second.begin(), it->second.end(),
                     [&](const std::string& name) { return is_single_column(manager, name, for_range); });
}

Error duplicate_key_error(const IndexData& index) {
  if (index.kind() == IndexKind::Hash) return already_exists("Duplicate key in unique hash index '{}'", index.column);
  return already_exists("Duplicate key in unique index '{}'", index.column);
}

}  // namespace zarn::storage
