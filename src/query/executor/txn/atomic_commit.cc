/*
 * Turns a transaction's buffered writes into table changes in two phases. prepare_share runs
 * fill_share inside storage::prepare_commit, and the PreparedShare it fills carries what the
 * second phase needs: ids, rows, index keys, index marks and the finished store.
 * show_prepared_shares then decides how the shares become visible and calls publish_share for
 * each, which also brings the indexes up to date. The two apply functions chain these phases for
 * one table or for several.
 */
#include "query/executor/txn/atomic_commit.h"

#include <arrow/record_batch.h>

#include <algorithm>
#include <unordered_set>
#include <vector>

#include "common/format.h"
#include "query/executor/core/open_storage_cache.h"
#include "query/executor/dml/dml_table.h"
#include "query/executor/dml/index_upkeep.h"
#include "query/executor/dml/insert_rows.h"
#include "query/executor/dml/unique_keys.h"
#include "query/executor/dml/update_delete.h"
#include "storage/api/change_marks.h"
#include "storage/api/commit.h"
#include "storage/api/index_reads.h"
#include "storage/api/merged_reads.h"

namespace zarn::query {

namespace fs = std::filesystem;
using txn::BufferedWrite;

namespace {

// Inserted rows with one column set.
struct InsertRun {
  uint64_t first_id = 0;
  std::vector<std::string> columns;
  std::vector<sql::InsertRow> rows;
  // Runs parallel to `writes`: the id given to stored[i] is written back into writes[i], so the
  // two must keep the same order.
  std::vector<storage::ValueRow> stored;
  std::vector<BufferedWrite*> writes;
};

// Names come out in the iteration order of `values`, the same order in which fill_share copies the
// values, so each name lines up with its value.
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
    // Values are gathered from all runs into one list, so two inserts of key 7 meet here even when
    // their column sets differ. A row without the column adds nothing.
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

// Every check and conversion of the share's writes, then its rows written
// hidden through the draft.
Status fill_share(const fs::path& path, std::span<BufferedWrite* const> writes, storage::CommitDraft& draft,
                  PreparedShare& share) {
  storage::TableStorage& table = draft.table();
  const storage::TableSchema schema = *table.file_object().read_schema();

  // Everything is checked and converted before the first change.
  std::vector<InsertRun> runs;
  std::vector<storage::CellUpdate> cells;
  for (BufferedWrite* w : writes) {
    if (w->kind == BufferedWrite::Kind::Update) {
      // An update becomes one cell per column it sets, all under the same row id.
      for (const auto& [name, value] : w->values) cells.push_back({name, w->row_id, value});
    } else if (w->kind == BufferedWrite::Kind::Delete) {
      share.deleted_ids.push_back(w->row_id);
    } else {
      std::vector<std::string> columns = column_set(*w);
      // Only a change of column set from the previous insert opens a run, which keeps the inserts
      // in their order: sets A, A, B, A make three runs. Updates and deletes in between do not
      // split one.
      if (runs.empty() || runs.back().columns != columns) runs.push_back(InsertRun{0, std::move(columns), {}, {}, {}});
      sql::InsertRow row;
      for (const auto& [name, value] : w->values) row.emplace_back(value);
      runs.back().rows.push_back(std::move(row));
      runs.back().writes.push_back(w);
    }
  }
  // Given to the uniqueness checks so that a commit may delete the row holding key 7 and insert a
  // new row with key 7.
  const std::unordered_set<uint64_t> deleted(share.deleted_ids.begin(), share.deleted_ids.end());
  AutoIncrementNext next_values;  // one sequence across the runs
  for (auto& run : runs) {
    ZARN_ASSIGN_OR_RETURN(run.stored,
                          rows_to_store(path, table, schema, run.columns, run.rows, deleted, &next_values));
    if (!schema.vector_derivations.empty()) ZARN_TRY(storage::derive_vector_cells(path, run.stored));
  }
  ZARN_TRY(check_unique_across_runs(table, schema, runs, deleted));
  ZARN_ASSIGN_OR_RETURN(cells, checked_cell_updates(table, std::move(cells)));
  // Built from the checked cells, which may include more than the writes named. The set folds
  // several cells of one row into one id: cells of rows 5, 5 and 2 give 2, 5.
  std::unordered_set<uint64_t> touched;
  for (const auto& c : cells) touched.insert(c.row_id);
  share.updated_ids.assign(touched.begin(), touched.end());
  std::sort(share.updated_ids.begin(), share.updated_ids.end());
  ZARN_ASSIGN_OR_RETURN(share.indexes, storage::IndexedWrite::begin(path));
  // The keys of updated and deleted rows have to be captured now, while the table still holds the
  // old values; publish_share uses them to correct the indexes.
  ZARN_ASSIGN_OR_RETURN(share.updated_keys, IndexUpkeep::before(table, path, share.updated_ids, false));
  ZARN_ASSIGN_OR_RETURN(share.deleted_keys, IndexUpkeep::before(table, path, share.deleted_ids, true));
  // Flattened in run order, the order in which the ids are appended to inserted_ids below, so that
  // both lists match entry by entry.
  for (const auto& run : runs) share.inserted.insert(share.inserted.end(), run.stored.begin(), run.stored.end());
  Status unique = share.updated_keys.check_unique(cells);
  if (unique.ok()) unique = storage::check_unique_index_keys(path, share.inserted);
  if (!unique.ok()) {
    share.indexes.abandon();  // refused before any change
    return std::move(unique).error();
  }
  // The rows take the table's next ids, then are stored hidden.
  std::vector<storage::HiddenRun> hidden;
  for (auto& run : runs) {
    // A run takes one consecutive block of ids: three rows starting at 40 get 40, 41 and 42.
    run.first_id = draft.take_ids(run.stored.size());
    for (size_t i = 0; i < run.stored.size(); ++i) {
      run.writes[i]->row_id = run.first_id + i;
      share.inserted_ids.push_back(run.first_id + i);
    }
    hidden.push_back({run.first_id, run.stored});
  }
  ZARN_ASSIGN_OR_RETURN(share.store, draft.write_hidden(hidden, share.inserted_ids, cells, share.deleted_ids));
  return ok_status();
}

}  // namespace

Result<std::optional<PreparedShare>> prepare_share(const fs::path& path, std::span<BufferedWrite* const> writes) {
  const storage::Durability durability = statement_durability();
  // An in-memory table has no crash to survive: its rows stay where they
  // are, and the last step swaps the store in memory.
  const bool memory = storage::is_memory_table_path(path);
  std::error_code ec;
  // An in-memory table takes this path every time. A file test that fails with an error counts as
  // a missing file, leaving require_table to decide.
  if (memory || !fs::exists(path, ec)) {
    // A table created in SQL gets its file, without rows, here; one dropped
    // meanwhile takes none of the writes.
    Status present = require_table(path, writes.empty() ? path.stem().string() : writes.front()->table_name);
    if (!present.ok()) {
      if (present.error().kind != ErrorKind::NotFound) return std::move(present).error();
      // A dropped table is tolerated only when the whole share is inserts; a single update or
      // delete turns it into the not-found error.
      for (const BufferedWrite* w : writes)
        if (w->kind != BufferedWrite::Kind::Insert) return std::move(present).error();
      return std::optional<PreparedShare>();
    }
  }
  PreparedShare share;
  share.path = path;
  share.count = int64_t(writes.size());
  Status prepared = storage::prepare_commit(path, durability, [&](storage::CommitDraft& draft) {
    Status filled = fill_share(path, writes, draft, share);
    // A refused or failed share lets go of its index marks under the
    // table's locks, where it took them.
    if (!filled.ok()) share = PreparedShare();
    return filled;
  });
  // Done before the status is looked at, so that a failed preparation drops the cached table too.
  evict_table_storage(path);
  if (!prepared.ok()) return std::move(prepared).error();
  return std::optional<PreparedShare>(std::move(share));
}

Status publish_share(PreparedShare& share, storage::MultiTableCommit* multi) {
  const storage::CommittedRows rows{share.inserted_ids, share.inserted, share.updated_ids, share.deleted_ids};
  Status published = storage::publish_commit(
      share.path, statement_durability(), share.store, multi, rows, [&](storage::TableStorage& table) {
        // All three index steps run even if an earlier one fails. The first error, in the order
        // updated, deleted, inserted, goes to finish(); it does not change the status of the
        // publication.
        Status upkeep = share.updated_keys.after(table);
        Status removed = share.deleted_keys.after(table);
        Status added = storage::maintain_indexes_after_store(share.path, share.inserted_ids, share.inserted);
        if (upkeep.ok()) upkeep = !removed.ok() ? removed : added;
        (void)share.indexes.finish(std::move(upkeep));
      });
  evict_table_storage(share.path);
  return published;
}

Status show_prepared_shares(std::vector<PreparedShare>& shares, bool& past_point) {
  auto on_disk = [](const PreparedShare& s) { return !storage::is_memory_table_path(s.path); };
  // On-disk shares move to the front, so indexes below `disk` are files and the rest are in
  // memory: memory, disk, disk becomes disk, disk, memory with `disk` at 2.
  std::stable_partition(shares.begin(), shares.end(), on_disk);
  const size_t disk = size_t(std::count_if(shares.begin(), shares.end(), on_disk));
  if (disk == 1) {
    ZARN_TRY(publish_share(shares[0], nullptr));
  } else if (disk > 1) {
    std::vector<std::string> tables;
    for (size_t i = 0; i < disk; ++i) tables.push_back(shares[i].path.string());
    storage::MultiTableCommit multi(std::move(tables), statement_durability() != storage::Durability::Fast);
    for (size_t i = 0; i < disk; ++i) {
      // Keeps the encoded store alive for the call, as stage() receives only a view of it.
      const std::vector<uint8_t> bytes = shares[i].store.encode();
      ZARN_TRY(multi.stage(shares[i].path.string(),
                           std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())));
    }
    ZARN_TRY(multi.commit());
    // Set right after commit() succeeds and before the first share is published, so a failure
    // while staging or committing still reports that nothing was changed.
    past_point = true;
    for (size_t i = 0; i < disk; ++i) ZARN_TRY(publish_share(shares[i], &multi));
    // Reached only when every share has been published; an earlier failure returns with the record
    // unfinished.
    ZARN_TRY(multi.finish());
  }
  for (size_t i = disk; i < shares.size(); ++i) {
    // Any share before this one has already been published, so only a failure at index 0 can still
    // count as nothing changed.
    past_point = past_point || i > 0;
    ZARN_TRY(publish_share(shares[i], nullptr));
  }
  past_point = true;
  return ok_status();
}

Result<int64_t> apply_commit_atomically(const fs::path& path, std::span<BufferedWrite* const> writes) {
  ZARN_ASSIGN_OR_RETURN(std::optional<PreparedShare> share, prepare_share(path, writes));
  if (!share) return int64_t(0);
  ZARN_TRY(publish_share(*share, nullptr));
  return share->count;
}

Result<int64_t> apply_commits_atomically(std::span<const TableWrites> tables) {
  std::vector<PreparedShare> shares;
  for (const auto& [path, writes] : tables) {
    // A refusal here returns before any share is shown; rows stored for the tables prepared
    // earlier stay hidden.
    ZARN_ASSIGN_OR_RETURN(std::optional<PreparedShare> share, prepare_share(path, writes));
    if (share) shares.push_back(std::move(*share));
  }
  bool past_point = false;
  // Before the commit point the cause is returned unchanged. After it the error keeps its kind,
  // but the text says that the change stands, so a caller must not take it for a rollback.
  if (Status shown = show_prepared_shares(shares, past_point); !shown.ok()) {
    if (!past_point) return std::move(shown).error();
    return Error(shown.error().kind,
                 format("the change was made but not every table shows it yet (the next open of each table "
                        "finishes it): {}",
                        shown.error().message));
  }
  // Shares may have been reordered while being shown, which a sum does not notice. Tables skipped
  // as dropped add nothing.
  int64_t count = 0;
  for (const auto& share : shares) count += share.count;
  return count;
}

}  // namespace zarn::query
