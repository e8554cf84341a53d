#include "storage/api/log_append.h"

#include <optional>

#include "storage/api/index_presence.h"
#include "storage/api/write_shape.h"
#include "storage/durability/table_lock.h"
#include "storage/engine/engine_writes.h"
#include "storage/engine/row_change_hooks.h"
#include "storage/engine/storage_engine.h"
#include "storage/engine/table_owner_registry.h"
#include "storage/index/index_maintenance.h"
#include "storage/index/index_stale_marker.h"
#include "storage/table/table_row_log.h"
#include "storage/table/table_storage.h"

namespace zarn::storage {

namespace fs = std::filesystem;

namespace {

bool kind_fits(StorageTypeCode code, const data::Value& v) {
  using K = data::ValueKind;
  if (code == 1) return v.kind() == K::Bool;
  if (is_int64_code(code)) return v.kind() == K::Int64;
  if (is_float_code(code)) return v.kind() == K::Int64 || v.kind() == K::Float64;
  if (code == 12) return v.kind() == K::String;
  return false;
}

// The rows name exactly the table's columns, each with a value of a kind
// its column takes. Every log road checks the kinds: the log keeps a value
// its column cannot hold as null, so such a row must go to the general
// stores instead.
bool rows_match(const std::vector<std::pair<std::string, StorageTypeCode>>& columns,
                std::span<const ValueRow> rows) {
  if (columns.empty()) return false;
  for (const auto& row : rows) {
    if (row.size() != columns.size()) return false;
    for (const auto& [name, code] : columns) {
      auto it = row.find(name);
      if (it == row.end() || !kind_fits(code, it->second)) return false;
    }
  }
  return true;
}

}  // namespace

FastPath<std::vector<uint64_t>> append_fitting_rows(const fs::path& path, std::string_view name,
                                                    std::span<const ValueRow> rows, Durability durability,
                                                    LogStore mode, LogOrder order, LogIndexes indexes) {
  const bool indexed = table_has_secondary_indexes_held(path, name);
  if (indexed && indexes == LogIndexes::Refuse) return not_applicable;
  std::unique_lock write_lock(table_write_lock(path));
  auto opened = open_table_for_write(path, durability);
  if (!opened.ok()) return std::move(opened).error();
  SharedTable table = std::move(opened).value();
  OnDemandStorage& t = table->file_object();
  {
    auto schema = t.read_schema();
    bool constrained = false;
    for (const auto& meta : schema->column_meta) constrained = constrained || meta.has_constraints();
    // Derived quantized columns are computed by the general stores only.
    const bool derives = !schema->vector_derivations.empty();
    if (t.footer_offset() == 0 || constrained || derives || !rows_match(schema->columns, rows))
      return not_applicable;
  }
  if (order == LogOrder::BehindEveryRow) {
    // Rows the file does not hold yet, or rows held in memory, would be
    // read after these, which have later ids.
    if (t.rows_live_in_memory() || t.holds_rows_in_memory()) return not_applicable;
    const SharedFooter footer = t.footer_snapshot();
    uint64_t stored = 0;
    if (footer)
      for (const RowGroupMeta& g : footer->row_groups) stored += g.row_count;
    if (stored == 0) return not_applicable;
  }
  // The indexes take the rows' keys after they landed, as the general
  // stores do; a row a unique index refuses is left to the general stores,
  // which refuse it.
  std::optional<IndexedWrite> upkeep;
  if (indexed) {
    auto begun = IndexedWrite::begin(path, mode == LogStore::Durable ||
                                                        durability == Durability::Max);
    if (!begun.ok()) return std::move(begun).error();
    upkeep.emplace(std::move(begun).value());
    if (!check_unique_index_keys(path, rows).ok()) {
      upkeep->abandon();
      return not_applicable;
    }
  }
  // A plain append leaves the table file as it is, so the shape kept before
  // it is carried over its counter move; a durable one's flush may rewrite
  // the file.
  ShapeCarry carry = mode == LogStore::Plain ? shape_before_log_append(path) : ShapeCarry{};
  notify_rows_changing(path);
  auto appended = append_delta_rows(*table, rows);
  if (!appended.ok()) return std::move(appended).error();
  std::vector<uint64_t> ids = std::move(appended).value();
  // The rows stand either way: an index that cannot take them is marked stale.
  if (upkeep) (void)upkeep->finish(maintain_indexes_after_store(path, ids, rows));
  if (mode == LogStore::Durable) {
    Status synced = table->flush();
    if (!synced.ok()) return other_error("Failed to durable-insert: {}", synced.error().message);
  }
  // The table's owner appended the rows itself, so it stays current: the
  // next call reuses it instead of opening the table again. A durable store's
  // flush may have saved the rows into the table file.
  if (mode == LogStore::Durable) {
    stamp_kept_writer(path);
  } else {
    restamp_table_owner_after_log_append(path);
  }
  // As after the general stores: the next store of this process converts
  // against this shape without a round of the locks of its own.
  if (mode == LogStore::Durable) {
    keep_write_shape(path, *table);
  } else {
    keep_write_shape_after_log_append(path, *table, std::move(carry));
  }
  keep_secondary_index_presence(path, indexed);
  notify_rows_changed(path, RowChangeKind::Stored, ids, rows);
  return ids;
}

}  // namespace zarn::storage
