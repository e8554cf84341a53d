/*
 * Executes a UNION, INTERSECT or EXCEPT statement down to its final batch. It first tries
 * set_operation_by_ranges, and only when that does not apply runs both branches and combines them.
 * Either result then passes through the same tail: dictionary decoding, ordering, and last the
 * limit and offset. INTERSECT and EXCEPT share one routine that groups the rows of both sides
 * together.
 */
#include "query/executor/set_operations/set_operation.h"

#include <arrow/api.h>

#include "query/executor/aggregation/group_keys.h"
#include "query/executor/core/execution_result.h"
#include "query/executor/core/statement_road.h"
#include "query/executor/select/ordering.h"
#include "query/executor/select/projection.h"
#include "query/executor/set_operations/range_set_paths.h"
#include "query/executor/set_operations/row_sets.h"

namespace zarn::query {

namespace {

Result<BatchPtr> run_branch(const sql::SqlStatement& branch, const std::filesystem::path& base_dir,
                            const std::filesystem::path& default_table_path) {
  ZARN_ASSIGN_OR_RETURN(auto result, execute_statement(branch, base_dir, default_table_path));
  return execution_result_to_batch(std::move(result));
}

// The left rows that have (INTERSECT) or lack (EXCEPT) an equal right row;
// without ALL each distinct left row once.
Result<BatchPtr> filter_left_rows(const BatchPtr& left, const BatchPtr& right, bool intersect, bool all) {
  // Joining the sides first gives each column pair a common type, so a 32-bit 5 on the left and a
  // 64-bit 5 on the right fall into one group. Left rows hold positions 0 to n_left - 1, right
  // rows the rest.
  ZARN_ASSIGN_OR_RETURN(BatchPtr both, concatenate_rows(left, right));
  const int64_t n_left = left->num_rows();
  AggregationBudget budget = AggregationBudget::from_environment();
  ZARN_ASSIGN_OR_RETURN(Groups groups, assign_groups(both->columns(), both->num_rows(), GroupRoute::Auto, &budget));
  std::vector<uint8_t> on_right(groups.count(), 0), taken(groups.count(), 0);
  // Marks each group that has a right row. For left a, a, b and right a, only the group of a is
  // marked: without ALL, INTERSECT keeps row 0 and EXCEPT keeps row 2.
  for (int64_t r = n_left; r < both->num_rows(); ++r) on_right[groups.group_of_row[r]] = 1;
  std::vector<int64_t> keep;
  for (int64_t r = 0; r < n_left; ++r) {
    const uint32_t g = groups.group_of_row[r];
    if ((on_right[g] != 0) != intersect) continue;
    if (!all && taken[g]) continue;
    taken[g] = 1;
    keep.push_back(r);
  }
  // Columns typed by the concatenation (a NULL column may have taken a type).
  ZARN_ASSIGN_OR_RETURN(BatchPtr rows, take_batch_rows(both, keep));
  return rows;
}

// Both branches run, then combined by the set operation.
Result<BatchPtr> combine_branches(const sql::UnionStatement& stmt, const std::filesystem::path& base_dir,
                                  const std::filesystem::path& default_table_path) {
  ZARN_ASSIGN_OR_RETURN(BatchPtr left, run_branch(*stmt.left, base_dir, default_table_path));
  ZARN_ASSIGN_OR_RETURN(BatchPtr right, run_branch(*stmt.right, base_dir, default_table_path));
  // Checked before the switch, because a UNION with an empty side skips concatenate_rows and its
  // own check.
  if (left->num_columns() != right->num_columns())
    return invalid_data("Set operation requires same number of columns");
  BatchPtr out;
  switch (stmt.set_op) {
    case sql::SetOperation::Union:
      // An empty side adds no rows, so the other batch is used as it stands, without a copy or a
      // type conversion.
      if (left->num_rows() == 0) out = right;
      else if (right->num_rows() == 0) out = left;
      else {
        ZARN_ASSIGN_OR_RETURN(out, concatenate_rows(left, right));
      }
      if (!stmt.all) {
        ZARN_ASSIGN_OR_RETURN(out, distinct_batch_rows(out));
      }
      break;
    case sql::SetOperation::Intersect:
    case sql::SetOperation::Except: {
      ZARN_ASSIGN_OR_RETURN(out, filter_left_rows(left, right, stmt.set_op == sql::SetOperation::Intersect, stmt.all));
      break;
    }
  }
  return out;
}

}  // namespace

Result<BatchPtr> execute_set_operation(const sql::UnionStatement& stmt, const std::filesystem::path& base_dir,
                                       const std::filesystem::path& default_table_path) {
  BatchPtr out;
  FastPath<BatchPtr> by_ranges = set_operation_by_ranges(stmt, base_dir, default_table_path);
  // An error ends the statement here; only "not applicable" falls through to running the branches.
  if (by_ranges.is_error()) return std::move(by_ranges).error();
  if (by_ranges.ok()) {
    out = std::move(by_ranges).value();
  } else {
    ZARN_ASSIGN_OR_RETURN(out, combine_branches(stmt, base_dir, default_table_path));
  }
  out = decode_dictionary_columns(out);
  if (!stmt.order_by.empty()) {
    std::optional<uint64_t> budget;
    if (stmt.limit) {
      const uint64_t off = stmt.offset.value_or(0);
      // The sort has to keep the rows that OFFSET will skip as well: LIMIT 10 OFFSET 5 needs the
      // first 15. A sum past the 64-bit range is held at UINT64_MAX. Without a LIMIT the budget
      // stays empty, even if there is an OFFSET.
      budget = *stmt.limit > UINT64_MAX - off ? UINT64_MAX : *stmt.limit + off;
    }
    // Read before ordering, so that columns found past this width afterwards can be dropped from
    // the result.
    const int width = out->num_columns();
    ZARN_ASSIGN_OR_RETURN(out, apply_order_by_with_limit(out, stmt.order_by, budget, width));
    ZARN_ASSIGN_OR_RETURN(out, drop_columns_past(out, width));
  }
  // Comes after the ordering, since the offset counts rows in their final order.
  if (stmt.limit || stmt.offset) out = apply_limit_offset(out, stmt.limit, stmt.offset);
  return out;
}

}  // namespace zarn::query
