/*
 * Overwrites eight-byte numeric cells directly in the table's file. Both writers first ask
 * `file_holds_columns` whether unwritten state could shadow the result, leave out rows the delta
 * store marks deleted, and pass the rest to the file layer. Caches are dropped only when that
 * layer reports a write, and a refusal or error passes through before then.
 */
#include "storage/engine/in_place_updates.h"

#include <bit>

#include "storage/durability/change_counter.h"
#include "storage/engine/table_changes.h"
#include "storage/file/log/row_log.h"
#include "storage/file/mmap_scan/unwritten_count.h"

namespace zarn::storage {

namespace {

// Notes a write that changed the file: caches of the object and of the
// process name the old values. Full-text indexes need no word of it: only
// numeric cells change.
void note_in_place_write(TableStorage& table) {
  clear_storage_caches(table);
  note_table_write(table.file_object().path());
}

}  // namespace

std::optional<uint64_t> in_place_bits(const data::Value& v, StorageTypeCode code) {
  using K = data::ValueKind;
  if (is_float_code(code)) {
    // An integer value is refused here, not converted: its bits would read back as another number.
    // Float64 1.0 gives 0x3FF0000000000000.
    if (v.kind() != K::Float64) return std::nullopt;
    return std::bit_cast<uint64_t>(v.as_float64());
  }
  if (!is_int64_code(code)) return std::nullopt;
  switch (v.kind()) {
    case K::Int64: return uint64_t(v.as_int64());
    case K::Timestamp: return uint64_t(v.as_timestamp());
    // Widening keeps the sign, so a date of -1 becomes 0xFFFFFFFFFFFFFFFF.
    case K::Date: return uint64_t(int64_t(v.as_date()));
    default: return std::nullopt;
  }
}

bool file_holds_columns(TableStorage& table, std::span<const std::string> columns) {
  OnDemandStorage& t = table.file_object();

  if (is_memory_table(table) || t.rows_live_in_memory() || t.holds_rows_in_memory()) return false;
  if (table.is_dirty() || pending_row_count(t) > 0 || has_delta_file(t.path())) return false;
  // One read guard covers the whole loop, so every column is judged against the same store state.
  auto store = delta_store_read(t);
  for (const std::string& c : columns)
    if (store->has_updates_for_column(c)) return false;
  return true;
}

FastPath<std::vector<uint64_t>> write_cells_in_place(TableStorage& table, std::span<const uint64_t> ids,
                                                     std::span<const InPlaceColumn> columns) {
  std::vector<std::string> names;
  for (const InPlaceColumn& c : columns) names.push_back(c.name);
  if (!file_holds_columns(table, names)) return not_applicable;
  // Rows pending deletion are left out of the write.
  std::vector<uint64_t> live_ids;
  // Maps each live row back to its place in the request. For ids {5, 7, 9} with 7 deleted,
  // `live_ids` is {5, 9} and `asked_at` is {0, 2}; results {1, 1} become answers {1, 0, 1}.
  std::vector<size_t> asked_at;
  std::vector<InPlaceColumn> live_columns(columns.begin(), columns.end());
  for (InPlaceColumn& c : live_columns) c.bits.clear();
  {
    // The guard ends with this block, so the store is released before the file is written.
    auto store = delta_store_read(table.file_object());
    for (size_t k = 0; k < ids.size(); ++k) {
      if (store->deleted().contains(ids[k])) continue;
      live_ids.push_back(ids[k]);
      asked_at.push_back(k);
      for (size_t c = 0; c < columns.size(); ++c) live_columns[c].bits.push_back(columns[c].bits[k]);
    }
  }
  std::vector<uint64_t> answers(ids.size(), 0);
  // All zeros is a finished answer, not a refusal: there is no row left to update.
  if (live_ids.empty()) return answers;
  FastPath<InPlaceOutcome> done = update_numeric_in_place(table.file_object(), live_ids, live_columns);
  if (!done.ok()) return std::move(done).without_value<std::vector<uint64_t>>();
  if (done.value().written) note_in_place_write(table);
  for (size_t k = 0; k < live_ids.size(); ++k) answers[asked_at[k]] = done.value().rows[k];
  return answers;
}

FastPath<uint64_t> write_range_in_place(TableStorage& table, std::string_view filter, double lo, double hi,
                                        std::span<const InPlaceColumn> columns) {
  // The filter column is checked too: with 5 in the file and 50 pending, the range [0, 10] would
  // wrongly match.
  std::vector<std::string> names{std::string(filter)};
  for (const InPlaceColumn& c : columns) names.push_back(c.name);
  if (!file_holds_columns(table, names)) return not_applicable;
  // A copy: the write must not hold the store's lock.
  const RowIdSet pending_deletes = delta_store_read(table.file_object())->deleted();
  FastPath<InPlaceOutcome> done =
      update_numeric_in_place_by_range(table.file_object(), filter, lo, hi, columns, pending_deletes);
  if (!done.ok()) return std::move(done).without_value<uint64_t>();
  if (done.value().written) note_in_place_write(table);
  // A range write reports its row count in the first element, not one entry per id.
  return done.value().rows[0];
}

}  // namespace zarn::storage
