// Reads of the rows whose one numeric column compares with a constant, as
// projected Arrow batches, and the pieces the other filtered reads share.
// Every road answers exactly what the merged read filtered row by row
// answers: numbers compare exactly whatever their kinds (x < 2.5 on an
// integer column selects 2; integers beyond 2^53 never go through doubles),
// NULL never matches, and a request no road can answer is not applicable.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "storage/backend.h"
#include "storage/late_materialization.h"
#include "storage/merging_reader.h"
#include "storage/scan_filter.h"

namespace zarn::storage {

// What a filtered read hands back: "_id" first when wanted (no projection,
// or one naming "_id"), then the projected columns in projection order
// (normalised names, repeats and unknown names dropped), or every column.
struct FilterOutput {
  std::vector<std::string> columns;
  bool want_id = true;
};
FilterOutput filter_output(const TableStorage& storage, const ColumnNames& projection);

// The filter column as the table spells it (names normalised); not found
// "Filter column: {}" when the table lacks it.
Result<std::string> filter_column(const TableStorage& storage, std::string_view column);

// The rows of `batch` (which holds "_id", the output columns and the filter
// column) that pass the filter, with the output's columns. Not applicable
// when the filter cannot be evaluated over the batch.
FastPath<BatchPtr> filter_and_project(BatchPtr batch, const ScanFilter& filter, const FilterOutput& output);

// The general road: the merged read filtered and projected.
FastPath<BatchPtr> merged_filtered_read(TableStorage& storage, const ScanFilter& filter, const FilterOutput& output,
                                        const std::string& column);

// The rows at stored positions (ascending), with the output columns and the
// filter column, then filtered exactly.
FastPath<BatchPtr> positions_filtered_read(TableStorage& storage, const std::vector<uint64_t>& positions,
                                           const ScanFilter& filter, const FilterOutput& output,
                                           const std::string& column);

// The comparison operator of a text: ">", "<", "=", "==", ">=", "<=", "!=",
// "<>"; none for any other text.
std::optional<ScanOperator> comparison_operator(std::string_view text);

// Whether the table stores the column as 64-bit integers or floats that a
// numeric comparison reads.
bool is_numeric_column(const TableStorage& storage, const std::string& column);

// Stored positions (ascending) holding every row of the table file whose
// numeric column satisfies `column op c`, and perhaps more; not applicable
// when the file's filter cannot serve (rows outside the file, a pending
// update of the column).
FastPath<std::vector<uint64_t>> stored_candidates(TableStorage& storage, const std::string& column, ScanOperator op,
                                                  double c);

// The rows whose column compares true with the constant, projected (all
// columns without a projection). Not applicable for an operator text outside
// the list above or a column that is not numeric; not found "Filter column:
// {}" for a column the table lacks.
FastPath<BatchPtr> read_filtered_to_arrow(TableStorage& storage, const ColumnNames& projection,
                                          std::string_view column, std::string_view op, double constant);

}  // namespace zarn::storage
