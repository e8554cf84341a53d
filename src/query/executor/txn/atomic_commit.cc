#include "query/executor/txn/atomic_commit.h"

#include <arrow/record_batch.h>

#include <algorithm>
#include <unordered_set>
#include <vector>

#include "query/executor/dml/dml_table.h"
#include "query/executor/dml/index_upkeep.h"
#include "query/executor/dml/insert_rows.h"
#include "query/executor/dml/unique_keys.h"
#include "query/executor/dml/update_delete.h"
#include "query/executor/open_storage_cache.h"
#include "storage/durability/change_counter.h"
#include "storage/engine/row_change_hooks.h"
#include "storage/engine/storage_engine.h"
#include "storage/engine/table_changes.h"
#include "storage/file/write/cell_overlay.h"
#include "storage/file/write/persist.h"
#include "storage/file/write/row_group_writer.h"
#include "storage/file/write/save_flush.h"
#include "storage/file/write/unwritten_count.h"
#include "storage/index/index_maintenance.h"
#include "storage/table/merging_reader.h"
#include "storage/table/table_storage.h"
#include "storage/table/table_writes.h"

namespace zarn::query {

namespace fs = std::filesystem;
using txn::BufferedWrite;

namespace {

// Inserted rows with one column set.
struct InsertRun {
  uint64_t first_id = 0;
  std::vector<std::string> columns;
  std::vector<sql::InsertRow> rows;
  std::vector<storage::ValueRow> stored;
  std::vector<BufferedWrite*> writes;
};

std::vector<std::string> column_set(const BufferedWrite& w) {
  std::vector<std::string> out;
  for (const auto& [name, value] : w.values) out.push_back(name);
  return out;
}

// UNIQUE and PRIMARY KEY across every inserted row of the commit, against
// the stored rows that stay (those it deletes do not).
Status check_unique_across_runs(storage::TableStorage& table, const storage::TableSchema& schema,
                                const std::vector<InsertRun>& runs, const std::unordered_set<uint64_t>& deleted) {
  for (size_t col = 0; col < schema.columns.size(); ++col) {
    const auto& meta = schema.column_meta[col];
    if (!meta.unique && !meta.primary_key) continue;
    const std::string& name = schema.columns[col].first;
    std::vector<data::Value> values;
    for (const auto& run : runs)
      for (const auto& row : run.stored)
        if (auto it = row.find(name); it != row.end()) values.push_back(it->second);
    if (values.empty()) continue;
    ZARN_ASSIGN_OR_RETURN(auto stored, storage::read_rows_to_arrow(table, std::vector<std::string>{"_id", name}, 0,
                                                                   std::nullopt));
    ZARN_TRY(check_unique_values(meta, name, values, *stored, deleted));
  }
  return ok_status();
}

}  // namespace

FastPath<int64_t> apply_commit_atomically(const fs::path& path, std::span<BufferedWrite* const> writes,
                                          CommitProgress& progress) {
  progress = {};
  const storage::Durability durability = statement_durability();
  std::error_code ec;
  if (storage::is_memory_table_path(path) || !fs::exists(path, ec)) return not_applicable;
  {
    ZARN_ASSIGN_OR_RETURN(storage::SharedTable owner, storage::open_table_for_write(path, durability));
    if (!owner->file_object().read_schema()->vector_derivations.empty()) return not_applicable;
    // An owner holding every row in memory deletes and saves by other roads:
    // a fresh one, which holds only rows not yet written, takes its place.
    if (owner->file_object().fully_loaded) storage::invalidate_engine_caches(path);
  }
  bool other_road = false;
  auto applied = storage::change_table<int64_t>(path, durability, [&](storage::TableStorage& table) -> Result<int64_t> {
    storage::OnDemandStorage& t = table.file_object();
    // Rows earlier writes left in memory reach disk first: from here on the
    // memory holds only this commit's rows.
    ZARN_TRY(table.save());
    if (t.fully_loaded || storage::pending_row_count(t) > 0) {
      other_road = true;
      return int64_t(0);
    }
    const storage::TableSchema schema = *t.read_schema();

    // Everything is checked and converted before the first change.
    std::vector<InsertRun> runs;
    std::vector<storage::CellUpdate> cells;
    std::vector<uint64_t> deletes;
    for (BufferedWrite* w : writes) {
      if (w->kind == BufferedWrite::Kind::Update) {
        for (const auto& [name, value] : w->values) cells.push_back({name, w->row_id, value});
      } else if (w->kind == BufferedWrite::Kind::Delete) {
        deletes.push_back(w->row_id);
      } else {
        std::vector<std::string> columns = column_set(*w);
        if (runs.empty() || runs.back().columns != columns) runs.push_back(InsertRun{0, std::move(columns), {}, {}, {}});
        sql::InsertRow row;
        for (const auto& [name, value] : w->values) row.emplace_back(value);
        runs.back().rows.push_back(std::move(row));
        runs.back().writes.push_back(w);
      }
    }
    const std::unordered_set<uint64_t> deleted(deletes.begin(), deletes.end());
    uint64_t inserted = 0;
    for (auto& run : runs) {
      ZARN_ASSIGN_OR_RETURN(run.stored, rows_to_store(path, table, schema, run.columns, run.rows, deleted));
      inserted += run.stored.size();
    }
    ZARN_TRY(check_unique_across_runs(table, schema, runs, deleted));
    ZARN_ASSIGN_OR_RETURN(cells, checked_cell_updates(table, std::move(cells)));
    std::unordered_set<uint64_t> touched;
    for (const auto& c : cells) touched.insert(c.row_id);
    ZARN_ASSIGN_OR_RETURN(IndexUpkeep updated_keys,
                          IndexUpkeep::before(table, path, std::vector<uint64_t>(touched.begin(), touched.end()), false));
    ZARN_TRY(updated_keys.check_unique(cells));
    ZARN_ASSIGN_OR_RETURN(IndexUpkeep deleted_keys, IndexUpkeep::before(table, path, deletes, true));
    std::vector<storage::ValueRow> all_inserted;
    for (const auto& run : runs) all_inserted.insert(all_inserted.end(), run.stored.begin(), run.stored.end());
    ZARN_TRY(storage::check_unique_index_keys(path, all_inserted));
    if (inserted > 0) {
      // Rows the row log refuses go into new row groups, which only a file
      // with live rows takes without being written anew (a rewrite would
      // drop the hidden rows).
      ZARN_ASSIGN_OR_RETURN(uint64_t live, storage::stored_live_rows(t));
      if (live == 0) {
        other_road = true;
        return int64_t(0);
      }
    }

    // The rows take the table's next ids, then are stored hidden.
    std::vector<uint64_t> new_ids;
    for (auto& run : runs) {
      run.first_id = t.next_id.fetch_add(run.stored.size());
      for (size_t i = 0; i < run.stored.size(); ++i) {
        run.writes[i]->row_id = run.first_id + i;
        new_ids.push_back(run.first_id + i);
      }
    }
    storage::notify_rows_changing(path);
    if (!new_ids.empty()) {
      t.delta_store.write()->delete_rows(new_ids);
      ZARN_TRY(storage::save_delta_store(t));
      for (const auto& run : runs) ZARN_TRY(storage::append_rows(table, run.stored, run.first_id));
      ZARN_ASSIGN_OR_RETURN(bool logged, storage::save_pending_rows_to_log(t, inserted));
      if (!logged) ZARN_TRY(storage::persist(t));
      ZARN_TRY(table.flush());
    }

    // The last step, one rename of the store: the rows shown, the cells
    // updated, the deleted rows marked, all at once.
    {
      auto store = t.delta_store.write();
      store->restore_rows(new_ids);
      for (const auto& c : cells) store->put(c.row_id, c.column, c.value);
      store->delete_rows(deletes);
    }
    ZARN_TRY(storage::save_delta_store(t));
    progress.committed = true;
    // Everything is on disk: an object marked as holding unsaved changes
    // would be kept over other processes' later writes.
    table.mark_clean();
    storage::note_table_write(path);
    storage::clear_storage_caches(table);
    updated_keys.after(table);
    deleted_keys.after(table);
    (void)storage::maintain_indexes_after_store(path, new_ids, all_inserted);
    if (!new_ids.empty()) storage::notify_rows_changed(path, storage::RowChangeKind::Stored, new_ids, all_inserted);
    if (!touched.empty()) {
      std::vector<uint64_t> ids(touched.begin(), touched.end());
      std::sort(ids.begin(), ids.end());
      storage::notify_rows_changed(path, storage::RowChangeKind::Replaced, ids);
    }
    if (!deletes.empty()) storage::notify_rows_changed(path, storage::RowChangeKind::Deleted, deletes);
    return int64_t(writes.size());
  });
  evict_table_storage(path);
  if (!applied.ok()) return std::move(applied).error();
  if (other_road) return not_applicable;
  return *applied;
}

}  // namespace zarn::query
