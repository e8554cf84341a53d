// Whether a grouped statement reads nothing but its keys and aggregates:
// what a route that folds groups itself (without keeping any group's rows)
// can hand to `finish_aggregation`. A select item, HAVING or ORDER BY that
// names any other column needs the group's first row, which such a route
// does not keep.
#pragma once

#include <set>
#include <string>

#include "query/executor/aggregation/driver.h"
#include "query/sql_parser/ast.h"

namespace zarn::query {

// The names the groups batch holds (bare names: no table qualifier, no
// surrounding double quotes).
struct GroupReadable {
  std::set<std::string> names;
  bool covers(const sql::SqlExpr& e) const;
};

bool reads_keys_and_aggregates(const sql::SelectStatement& stmt, const AggregationPlan& plan,
                               const GroupReadable& readable);

}  // namespace zarn::query
