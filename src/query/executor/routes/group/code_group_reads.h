// What a GROUP BY answered from group codes reads of its statement, decided
// before any code is folded: the aggregate calls as value columns (indicator
// sums and conditional counts as ranges of cells the fold counts), a WHERE as
// one test the fused kernels run on the stored codes, a key derived from one
// text column, and whether the select items, HAVING and ORDER BY read only
// keys and aggregates. Each answers "none" (or false) for what the fold cannot
// answer exactly as the general road would; code_group_by then declines.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "kernels/group_kernels.h"
#include "query/executor/aggregation/driver.h"
#include "query/executor/binder/bound_select.h"
#include "storage/api/mapped_kernels.h"
#include "storage/api/scan_kernels.h"

namespace zarn::query::routes::code_groups {

// A column or key name without its table qualifier and quotes.
std::string bare(std::string_view text);

// The aggregate calls as value columns: per call the column it reads
// (SIZE_MAX for COUNT(*)); none for a call the fold cannot answer exactly.
struct Values {
  std::vector<std::string> columns;
  std::vector<bool> floats;
  std::vector<bool> float_sums;  // read by SUM or AVG
  std::vector<bool> extremes;    // read by MIN or MAX
  std::vector<size_t> of_call;
  // SUM(CASE WHEN <range> THEN 1 ELSE 0 END): the rows in range, the sum
  // of the counts of the call's ranges (none: not such a call).
  std::vector<storage::GroupCodeRange> counted;
  std::vector<std::vector<size_t>> counted_of_call;
};

// The ranges of cells a test keeps: one, or for a UInt64 range across 2^63
// two (the values below it and those from it on), whose counts add up.
using CellRanges = std::vector<storage::GroupCodeRange>;

// The cell ranges a conditional count, COUNT(CASE WHEN c <range> THEN v END)
// or COUNT(IF(c <range>, v, NULL)), counts: v is c itself or a literal other
// than NULL, so v is non-NULL exactly on the rows in range.
std::optional<CellRanges> case_count_range(const BoundSelect& bound, const AggregateCall& call);

// The value columns of the statement's aggregate calls; none when a call is
// DISTINCT, reads a column of another kind than Int64 or Float64, or is not
// one the fold answers.
std::optional<Values> value_columns(const BoundSelect& bound, const AggregationPlan& aggregation);

// The WHERE as AND, OR and NOT over leaves the storage filter answers
// exactly; none when a leaf is not such a test.
std::optional<storage::FusedWhere> fused_where(const BoundSelect& bound, const sql::SqlExpr& expr);

// Whether a select item holds a window function.
bool has_window(const sql::SelectStatement& stmt);

// The derived key of a GROUP BY: its expression and the name the general
// road gives the key column, the expression's text, or a select item's
// alias that GROUP BY names (the general road evaluates that item then).
struct DerivedKey {
  const sql::SqlExpr* expr = nullptr;
  const sql::SqlExpr::Function* call = nullptr;
  std::string name;
};

// The GROUP BY's one key as SUBSTR/SUBSTRING (integer literal bounds), UPPER
// or LOWER of a text column of the table, named by its text or by a select
// item's alias; none for any other key.
std::optional<DerivedKey> derived_key(const BoundSelect& bound, const sql::SelectStatement& stmt);

// The select items read the keys (by name, or a key expression by its
// text) and aggregates only: any other column would need the group's first
// row. HAVING and ORDER BY read aggregates, output names and the keys.
bool items_fit(const sql::SelectStatement& stmt, const AggregationPlan& aggregation,
               const std::set<std::string>& key_columns, const std::set<std::string>& key_texts);

}  // namespace zarn::query::routes::code_groups
