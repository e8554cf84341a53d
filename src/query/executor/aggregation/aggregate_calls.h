// The aggregate calls of one statement: select items, HAVING and ORDER BY
// name them; each distinct call is computed once per group into a hidden
// column "__zarn_agg_{n}", and the expressions that mention it are rewritten
// to read that column.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "query/executor/aggregation/aggregate_functions.h"
#include "query/sql_parser/ast.h"

namespace zarn::query {

struct AggregateCall {
  AggFunc func = AggFunc::Count;
  bool distinct = false;
  // None: the rows of the group (COUNT(*)). `counts_nothing`: COUNT(NULL).
  std::optional<sql::SqlExpr> arg;
  bool counts_nothing = false;
  double fraction = 0.5;  // PERCENTILE_APPROX
  std::string display;  // "SUM(x)": the output name of an unaliased item
  std::string hidden;   // the column holding one value per group
};

class AggregateCalls {
 public:
  // The hidden column of a select-list aggregate item.
  std::string add_item(const sql::SelectColumn::Aggregate& item);
  // The expression with every aggregate call replaced by its hidden column.
  // COLLECT_SET, COLLECT_LIST and PERCENTILE_APPROX(x, p) are computed
  // here too. Errors: "Unsupported aggregate function {}", "{} requires an
  // argument" (invalid input).
  Result<sql::SqlExpr> rewrite(const sql::SqlExpr& expr);
  // An ORDER BY text such as "SUM(x)" or "count(*)": the hidden column of
  // the call it names (added when new), or none when it names no aggregate.
  std::optional<std::string> add_label(std::string_view text);

  const std::vector<AggregateCall>& calls() const { return calls_; }

 private:
  std::string add(AggregateCall call, const std::string& key);
  std::vector<AggregateCall> calls_;
  std::vector<std::string> keys_;
};

// COUNT(*), or COUNT/SUM/AVG/MIN/MAX of an argument, without DISTINCT: the
// calls a route that keeps per group only counts, sums and extremes folds.
bool is_foldable_call(const AggregateCall& call);

// Display name of an aggregate over a column text (none: "*"): "SUM(x)",
// "COUNT(DISTINCT x)" (DISTINCT named, so that it never shares a name with
// the plain aggregate of the same column).
std::string aggregate_display_name(sql::AggregateFunction func, const std::optional<std::string>& column,
                                   bool distinct = false);

}  // namespace zarn::query
