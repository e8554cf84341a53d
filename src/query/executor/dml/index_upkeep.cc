#include "query/executor/dml/index_upkeep.h"

#include <arrow/record_batch.h>

#include <functional>
#include <unordered_map>

#include "common/ascii.h"
#include "storage/api/index_reads.h"
#include "storage/api/merged_reads.h"
#include "storage/api/scan_kernels.h"

namespace zarn::query {

namespace {

// Up to this many rows are read one by one (each a read of its own row);
// more by one read of the indexed columns of every row.
constexpr size_t kRowsReadById = 64;

// The indexed values of the live rows whose ids `at` maps, by row id.
Status read_indexed(storage::TableStorage& table, const std::vector<std::string>& columns,
                    const std::unordered_map<uint64_t, size_t>& at,
                    const std::function<void(size_t, const storage::RowValues&)>& take) {
  std::vector<std::string> wanted{"_id"};
  for (const auto& c : columns)
    if (table.has_column(c)) wanted.push_back(c);
  auto visit = [&](uint64_t id, const storage::RowValues& values) {
    if (auto it = at.find(id); it != at.end()) take(it->second, values);
    return ok_status();
  };
  if (at.size() <= kRowsReadById) {
    for (const auto& [id, i] : at) {
      ZARN_ASSIGN_OR_RETURN(storage::OneRowBatch row, storage::read_row_projected_by_id(table, id, wanted));
      if (row) ZARN_TRY(storage::visit_batch_rows(**row, columns, visit));
    }
    return ok_status();
  }
  ZARN_ASSIGN_OR_RETURN(auto batch, storage::read_rows_to_arrow(table, wanted, 0, std::nullopt));
  return storage::visit_batch_rows(*batch, columns, visit);
}

}  // namespace

bool IndexUpkeep::changes_keys(const std::filesystem::path& table_path, std::span<const storage::CellUpdate> cells) {
  if (cells.empty() || !storage::table_has_indexes(table_path)) return false;
  const std::vector<std::string> columns = storage::indexed_columns(table_path);
  // Compared as a column lookup compares names, so that no spelling of an
  // indexed column passes as unindexed.
  for (const auto& cell : cells)
    for (const std::string& column : columns)
      if (iequals_ascii(column, cell.column)) return true;
  return false;
}

Result<IndexUpkeep> IndexUpkeep::before(storage::TableStorage& table, const std::filesystem::path& table_path,
                                        std::span<const uint64_t> ids, bool deleting) {
  IndexUpkeep upkeep;
  upkeep.path_ = table_path;
  upkeep.deleting_ = deleting;
  if (ids.empty() || !storage::table_has_indexes(table_path)) return upkeep;
  upkeep.columns_ = storage::indexed_columns(table_path);
  std::unordered_map<uint64_t, size_t> at;
  for (uint64_t id : ids) at.emplace(id, at.size());
  std::vector<std::optional<storage::RowValues>> found(at.size());
  ZARN_TRY(read_indexed(table, upkeep.columns_, at,
                        [&](size_t i, const storage::RowValues& values) { found[i] = values; }));
  for (const auto& [id, i] : at)
    if (found[i]) upkeep.rows_.push_back(storage::ChangedRow{id, std::move(*found[i]), std::nullopt});
  return upkeep;
}

Status IndexUpkeep::check_unique(std::span<const storage::CellUpdate> cells) const {
  if (rows_.empty()) return ok_status();
  std::vector<storage::ChangedRow> planned = rows_;
  std::unordered_map<uint64_t, size_t> at;
  for (size_t i = 0; i < planned.size(); ++i) {
    at.emplace(planned[i].id, i);
    planned[i].after = planned[i].before;
  }
  for (const auto& cell : cells)
    if (auto it = at.find(cell.row_id); it != at.end()) (*planned[it->second].after)[cell.column] = cell.value;
  return storage::check_unique_keys_after_change(path_, planned);
}

Status IndexUpkeep::after(storage::TableStorage& table) {
  if (rows_.empty()) return ok_status();
  if (!deleting_) {
    std::unordered_map<uint64_t, size_t> at;
    for (size_t i = 0; i < rows_.size(); ++i) at.emplace(rows_[i].id, i);
    Status read = read_indexed(table, columns_, at,
                               [&](size_t i, const storage::RowValues& values) { rows_[i].after = values; });
    if (!read.ok()) {
      // New values that cannot be read back: the old keys still leave, and
      // the read by id that fails again leaves every index stale.
      std::vector<uint64_t> ids;
      for (auto& row : rows_) {
        row.after.reset();
        ids.push_back(row.id);
      }
      (void)storage::maintain_indexes_after_change(path_, rows_);
      (void)storage::maintain_indexes_after_store(path_, ids);
      return read;
    }
  }
  return storage::maintain_indexes_after_change(path_, rows_);
}

}  // namespace zarn::query
