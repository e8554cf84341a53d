/*
 * Finds the rows a WHERE selects, reduces them to row ids, and deletes rows by id. ids_matching
 * builds on rows_matching when there is a WHERE, and returns ids in the form soft_delete_ids
 * takes. The ids are a snapshot of one read of the table.
 */
#include "query/executor/row_deletes.h"

#include "storage/engine/table_changes.h"

#include <arrow/api.h>

#include "query/executor/select/expressions.h"
#include "query/executor/select/scan_pushdown.h"
#include "storage/durability/change_counter.h"
#include "storage/file/log/row_log.h"
#include "storage/file/write/cell_overlay.h"
#include "storage/file/delete/soft_deletes.h"
#include "storage/file/read/id_reads.h"
#include "storage/table/merging_reader.h"
#include "storage/table/table_storage.h"
#include "storage/table/table_deletes.h"
#include "storage/table/table_writes.h"

namespace zarn::query {

using Batch = std::shared_ptr<arrow::RecordBatch>;

Result<Batch> rows_matching(storage::TableStorage& table, const std::optional<sql::SqlExpr>& where,
                            const std::string& table_name, const std::filesystem::path& table_path) {
  // No WHERE selects the whole table, so nothing is evaluated.
  if (!where) return storage::read_rows_to_arrow(table, std::nullopt, 0, std::nullopt);
  // Three outcomes: an error ends the call, an applicable answer is already the filtered rows, and
  // otherwise the table is read whole and filtered below.
  FastPath<Batch> pushed = read_pushed_where(table, *where, {table_name});
  if (pushed.is_error()) return std::move(pushed).error();
  if (pushed.applicable()) return std::move(pushed).value();
  ZARN_ASSIGN_OR_RETURN(Batch rows, storage::read_rows_to_arrow(table, std::nullopt, 0, std::nullopt));
  if (rows->num_rows() == 0) return rows;
  return filter_by_predicate(rows, *where, table_path);
}

Result<std::vector<uint64_t>> ids_matching(storage::TableStorage& table, const std::optional<sql::SqlExpr>& where,
                                           const std::string& table_name, const std::filesystem::path& table_path) {
  // Without a WHERE the ids alone are needed, so only that column is read.
  ZARN_ASSIGN_OR_RETURN(Batch rows, where ? rows_matching(table, where, table_name, table_path)
                                          : storage::read_rows_to_arrow(table, std::vector<std::string>{"_id"}, 0,
                                                                        std::nullopt));
  std::vector<uint64_t> ids;
  auto column = rows->GetColumnByName("_id");
  // This precedes the type check because a missing column is null; it gives an empty list, not an
  // error.
  if (!column || rows->num_rows() == 0) return ids;
  if (column->type_id() != arrow::Type::INT64) return invalid_data("Row ids are not 64-bit integers");
  const auto& values = static_cast<const arrow::Int64Array&>(*column);
  ids.reserve(size_t(values.length()));
  // Null and negative ids are skipped: 4, NULL, -1, 7 gives 4 and 7. Cast unsigned, -1 would
  // become 18446744073709551615.
  for (int64_t k = 0; k < values.length(); ++k)
    if (values.IsValid(k) && values.Value(k) >= 0) ids.push_back(uint64_t(values.Value(k)));
  return ids;
}

Result<uint64_t> soft_delete_ids(storage::TableStorage& table, const std::vector<uint64_t>& ids) {
  // Row ids come from the table itself, so each fits a signed 64-bit id.
  std::vector<int64_t> signed_ids(ids.begin(), ids.end());
  return storage::delete_table_rows(table, signed_ids);
}

}  // namespace zarn::query
