#include "storage/table/table_writes.h"

#include <algorithm>

#include "storage/durability/change_counter.h"
#include "storage/file/write/cell_overlay.h"
#include "storage/file/log/row_log.h"
#include "storage/file/write/row_log_fold.h"
#include "storage/file/write/persist.h"
#include "storage/table/table_flush.h"

namespace zarn::storage {

namespace {

// Counts one write of the table: only marked inside this thread's deferral
// scope of the path, else the counter moves at once.
void note_write(const std::string& path) {
  if (mark_deferred_write(path)) {
    (void)table_epoch(path);
  } else {
    bump_table_epoch(path);
  }
}

std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& n : names) out += (out.empty() ? "" : ", ") + n;
  return out;
}

}  // namespace

Result<std::vector<uint64_t>> append_rows(TableStorage& storage, std::span<const ValueRow> rows,
                                          std::optional<uint64_t> taken_first_id) {
  if (rows.empty()) return std::vector<uint64_t>();
  ZARN_ASSIGN_OR_RETURN(std::vector<uint64_t> ids, insert_rows_wal(storage.file_object(), rows, taken_first_id));
  // Keys that only later rows carry are columns too.
  storage.add_missing_columns(first_value_types(rows));
  storage.add_cached_rows(rows.size());
  clear_storage_caches(storage);
  storage.mark_dirty();
  return ids;
}

uint64_t mark_rows_deleted(TableStorage& storage, std::span<const uint64_t> ids) {
  // An id not handed out yet is passed over: recorded, it would hide the
  // row that later gets it.
  const uint64_t next_id = storage.file_object().next_id();
  std::vector<uint64_t> existing;
  for (uint64_t id : ids)
    if (id < next_id) existing.push_back(id);
  uint64_t added = 0;
  {
    auto store = storage.file_object().edit_delta_store();
    const size_t before = store->deleted().size();
    std::vector<uint64_t> fresh;
    for (uint64_t id : existing)
      if (!store->deleted().contains(id)) fresh.push_back(id);
    if (!fresh.empty()) store->delete_rows(fresh);
    added = store->deleted().size() - before;
  }
  if (added == 0) return 0;
  note_write(storage.path());
  clear_storage_caches(storage);
  storage.mark_dirty();
  return added;
}

void record_delta_updates(TableStorage& storage, std::span<const CellUpdate> updates) {
  if (updates.empty()) {
    clear_storage_caches(storage);
    return;
  }
  OnDemandStorage& t = storage.file_object();
  {
    auto store = t.edit_delta_store();
    for (const CellUpdate& u : updates) store->put(u.row_id, u.column, u.value);
  }
  if (t.is_memory()) {
    // An in-memory table's rows take the updates now; values its column data
    // does not hold as they are stay pending, where reads show them. Nothing
    // is written for an in-memory table, so nothing can fail. The store's
    // deletes move into the rows' marks and leave the store, which counted
    // them off the live rows until now: the live count takes them instead.
    uint64_t marked = 0;
    const DeltaStore::Updates kept = apply_delta_store(t, &marked);
    t.active_count_fetch_sub(std::min(marked, t.active_count()));
    (void)keep_untaken_updates(t, kept);
  }
  note_write(storage.path());
  clear_storage_caches(storage);
}

Status drop_table_column(TableStorage& storage, std::string_view name) {
  OnDemandStorage& t = storage.file_object();
  {
    auto held = t.write_rows(row_field::kSchema);
    auto& schema = held.schema();
    std::vector<std::string> dependents;
    for (const VectorDerivation& d : schema.vector_derivations)
      if (d.source == name) dependents.push_back(d.target);
    if (!dependents.empty())
      return invalid_input("Cannot drop source vector column '{}'; quantized columns depend on it: {}", name,
                           joined(dependents));
    const std::optional<size_t> found = schema.column_index(name);
    if (!found) return not_found("Column '{}' not found", name);
    const size_t i = *found;
    schema.columns.erase(schema.columns.begin() + static_cast<ptrdiff_t>(i));
    std::erase_if(schema.vector_derivations, [&](const VectorDerivation& d) { return d.target == name; });
    if (i < schema.column_meta.size()) schema.column_meta.erase(schema.column_meta.begin() + static_cast<ptrdiff_t>(i));
    schema.name_index.clear();
    for (size_t p = 0; p < schema.columns.size(); ++p) schema.name_index.emplace(schema.columns[p].first, p);
    {
      auto buffers_held = t.write_rows(row_field::kColumns | row_field::kNullBitmaps);
      auto& buffers = buffers_held.columns();
      auto& bitmaps = buffers_held.null_bitmaps();
      if (i < buffers.size()) buffers.erase(buffers.begin() + static_cast<ptrdiff_t>(i));
      if (i < bitmaps.size()) bitmaps.erase(bitmaps.begin() + static_cast<ptrdiff_t>(i));
    }
    t.edit_header()->column_count = static_cast<uint32_t>(schema.columns.size());
  }
  storage.drop_listed_column(name);
  clear_storage_caches(storage);
  storage.mark_dirty();
  return ok_status();
}

}  // namespace zarn::storage
