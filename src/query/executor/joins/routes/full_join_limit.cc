/*
 * Tests the statement's shape first and then each WHERE conjunct in turn, giving up at the first
 * that fails, so LIMIT comes back as the number of FROM rows only when all of them hold.
 */
#include "query/executor/joins/routes/full_join_limit.h"

#include <arrow/api.h>

#include "query/executor/aggregation/driver.h"
#include "query/executor/joins/hashing/join_keys.h"
#include "query/executor/joins/predicate_placement.h"
#include "query/executor/joins/routes/route_support.h"
#include "query/executor/window/window_functions.h"

namespace zarn::query::joins {

std::optional<uint64_t> full_join_from_rows(const sql::SelectStatement& s, const SourceColumns& sc,
                                            const arrow::RecordBatch& from,
                                            const std::vector<std::string>& from_names) {
  if (s.joins.size() != 1 || s.joins[0].join_type != sql::JoinType::Full || !s.limit || s.offset ||
      !s.order_by.empty() || s.distinct || s.distinct_on || !s.where_clause || statement_aggregates(s) ||
      has_window_items(s))
    return std::nullopt;
  const int visible = static_cast<int>(sc.sources().size());
  for (const auto& c : split_conjuncts(*s.where_clause)) {
    auto read = sources_of_expr(sc, c, visible);
    // Sources are numbered with FROM as 0. A conjunct without any column, such as 1 = 1, yields an
    // empty list and is turned down as well.
    if (!read || read->size() != 1 || (*read)[0] != 0) return std::nullopt;
    if (!is_null_rejecting(c) || !expr_fits_side(from, c, from_names)) return std::nullopt;
  }
  return *s.limit;
}

}  // namespace zarn::query::joins
