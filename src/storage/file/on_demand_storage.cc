/*
 * Builds the lock-guarded state of one open table and answers small questions about it. The
 * constructor gives locks their ranks, and the two row views then take the requested row locks in
 * ascending rank, keeping them until the view is destroyed. The remaining methods lock one field
 * at a time, so an answer that combines several fields is not a single consistent moment. The free
 * functions touch no shared state.
 */
#include "storage/file/on_demand_storage.h"

#include <algorithm>
#include <cassert>

#include "common/ascii.h"

namespace zarn::storage {

std::optional<Durability> durability_from_name(std::string_view name) {
  const std::string lower = ascii_lower(name);
  if (lower == "fast") return Durability::Fast;
  if (lower == "safe") return Durability::Safe;
  if (lower == "max") return Durability::Max;
  // Unknown names, the empty one and padded ones such as "safe " included, give none rather than a
  // default level, so the caller decides what to do.
  return std::nullopt;
}

// Searching backwards from position 0 can match only at the very start, which makes this a prefix
// test: "x/zarndb_memory:a" is false.
bool is_memory_path(const std::string& path) { return path.rfind("zarndb_memory:", 0) == 0; }

std::optional<uint64_t> max_stored_id(const std::vector<RowGroupMeta>& row_groups) {
  std::optional<uint64_t> best;
  for (const RowGroupMeta& g : row_groups) {
    // A group without rows must not contribute its last id. Groups ending at 40, 90 and 120, the
    // last with no rows, give 90; when no group has rows the result is none, not 0.
    if (g.row_count == 0) continue;
    if (!best || g.last_id > *best) best = g.last_id;
  }
  return best;
}

std::vector<ColumnData> empty_column_buffers(const std::vector<std::pair<std::string, StorageTypeCode>>& columns) {
  std::vector<ColumnData> out;
  out.reserve(columns.size());
  for (const auto& [name, code] : columns) out.push_back(ColumnData::new_empty(code));
  return out;
}

DeltaStore empty_delta_store(const std::string& table_path) { return DeltaStore(table_path); }

// Ranks in the lock order of the header; a TableStorage's locks rank above.
OnDemandStorage::OnDemandStorage()
    : file_(LockRank{1}),
      aux_file_(LockRank{2}),
      delta_file_(LockRank{3}),
      mmap_(LockRank{4}),
      header_(LockRank{12}),
      column_locations_(LockRank{11}),
      wal_writer_(LockRank{15}),
      wal_pending_(LockRank{16}),
      footer_(LockRank{13}),
      delta_store_(LockRank{14}),
      page_cache_(LockRank{17}),
      decoded_cache_(LockRank{18}),
      schema_(LockRank{5}),
      ids_(LockRank{6}),
      columns_(LockRank{7}),
      null_bitmaps_(LockRank{8}),
      deleted_(LockRank{9}),
      id_to_row_(LockRank{10}) {}

// Each lock in the header's order: the ranks rise field by field.
OnDemandStorage::RowsRead::RowsRead(const OnDemandStorage& t, RowFields fields) {
  // A field that was not asked for leaves its guard empty, and the accessors dereference without
  // checking, so callers must name each field they will touch. For example, kSchema | kIds is 3
  // and locks just those two.
  if (fields & row_field::kSchema) schema_.emplace(t.schema_.read());
  if (fields & row_field::kIds) ids_.emplace(t.ids_.read());
  if (fields & row_field::kColumns) columns_.emplace(t.columns_.read());
  if (fields & row_field::kNullBitmaps) null_bitmaps_.emplace(t.null_bitmaps_.read());
  if (fields & row_field::kDeleted) deleted_.emplace(t.deleted_.read());
  if (fields & row_field::kIdToRow) id_to_row_.emplace(t.id_to_row_.read());
}

OnDemandStorage::RowsWrite::RowsWrite(OnDemandStorage& t, RowFields fields) {
  // `ids` changes only together with every field that must agree with it.
  assert(!(fields & row_field::kIds) || (fields & row_field::kRowData) == row_field::kRowData);
  if (fields & row_field::kSchema) schema_.emplace(t.schema_.write());
  if (fields & row_field::kIds) ids_.emplace(t.ids_.write());
  if (fields & row_field::kColumns) columns_.emplace(t.columns_.write());
  if (fields & row_field::kNullBitmaps) null_bitmaps_.emplace(t.null_bitmaps_.write());
  if (fields & row_field::kDeleted) deleted_.emplace(t.deleted_.write());
  if (fields & row_field::kIdToRow) id_to_row_.emplace(t.id_to_row_.write());
}

// The guards are members, so they are released after this body has run and the checks still see
// locked fields.
OnDemandStorage::RowsWrite::~RowsWrite() {
#ifndef NDEBUG
  // Cheap checks only: no buffer or null bitmap for a column the schema
  // lacks.
  if (schema_ && columns_) assert((**columns_).size() <= (**schema_).columns.size());
  if (schema_ && null_bitmaps_) assert((**null_bitmaps_).size() <= (**schema_).columns.size());
#endif
}

OnDemandStorage::~OnDemandStorage() {
  // The map goes before the files it maps.
  invalidate_mmap(*mmap_.write());
}

bool OnDemandStorage::holds_rows_in_memory() const {
  auto buffers = columns_.read();
  // Looks at every buffer because a vector column of unknown dimension may be shorter than the
  // others. With no columns the answer is false.
  return std::any_of(buffers->begin(), buffers->end(), [](const ColumnData& c) { return c.len() > 0; });
}

void OnDemandStorage::invalidate_read_caches() {
  page_cache_.write()->clear();
  // The exchange resets the flag in one atomic step, so a cache that was never used costs no write
  // lock.
  if (decoded_cache_used_.exchange(false)) decoded_cache_.write()->clear();
}

uint64_t OnDemandStorage::estimate_memory_bytes() const {
  uint64_t total = 0;
  {
    auto cols = columns_.read();
    for (const ColumnData& c : *cols) {
      std::visit(
          [&](const auto& v) {
            using K = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<K, ColumnData::Bool>) {
              total += v.data.size();
            } else if constexpr (std::is_same_v<K, ColumnData::Int64> || std::is_same_v<K, ColumnData::Float64>) {
              total += 8 * v.values.size();
            } else if constexpr (std::is_same_v<K, ColumnData::String> || std::is_same_v<K, ColumnData::Binary>) {
              // Element counts are used, not capacities: 10 data bytes and 4 offsets add 10 + 16 =
              // 26.
              total += v.data.size() + 4 * v.offsets.size();
            } else if constexpr (std::is_same_v<K, ColumnData::StringDict>) {
              total += v.dict_data.size() + 4 * (v.indices.size() + v.dict_offsets.size());
            } else {
              total += v.data.size();
            }
          },
          c.variant());
    }
  }
  // `ids_` ranks below `columns_`, so the block above must have dropped its guard before this lock
  // is taken.
  total += 8 * ids_.read()->size();
  {
    auto bitmaps = null_bitmaps_.read();
    for (const auto& b : *bitmaps) total += b.size();
  }
  total += deleted_.read()->size();
  return total;
}

// The lock is gone once this returns, so another thread may change the answer before the caller
// acts on it.
bool OnDemandStorage::has_pending_delta_store() const { return !delta_store_.read()->empty(); }

}  // namespace zarn::storage
