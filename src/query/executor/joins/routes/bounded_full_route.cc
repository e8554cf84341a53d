/*
 * Answers a FULL join under LIMIT by joining a growing share of the FROM table to the whole joined
 * table. The WHERE is first split by table; the joined table is then read and filtered once, while
 * each round of the loop reads more FROM rows, joins the new ones and applies the whole WHERE. The
 * rounds' rows are put together at the end and the rest of the statement, its LIMIT included, runs
 * over them.
 */
#include "query/executor/joins/routes/bounded_full_route.h"

#include <arrow/api.h>

#include "query/executor/aggregation/driver.h"
#include "query/executor/aggregation/memory_budget.h"
#include "query/executor/joins/hashing/join_keys.h"
#include "query/executor/joins/hashing/keyed_join.h"
#include "query/executor/joins/predicate_placement.h"
#include "query/executor/joins/routes/route_support.h"
#include "query/executor/select/expressions.h"
#include "query/executor/select/generic_path.h"
#include "query/executor/select/scan_pushdown.h"
#include "query/executor/select/select_shape.h"
#include "storage/api/merged_reads.h"

namespace zarn::query::joins {

using sql::SqlExpr;

FastPath<ExecutionResult> join_bounded_full_outer(const sql::SelectStatement& s, const std::filesystem::path& base_dir,
                                                  const std::filesystem::path& default_table_path) {
  if (s.joins.size() != 1 || s.joins[0].join_type != sql::JoinType::Full || !s.limit || s.offset ||
      !s.order_by.empty() || s.distinct || s.distinct_on || !s.where_clause || statement_aggregates(s) ||
      needs_unbuilt_stage(s))
    return not_applicable;
  FastPath<KeyedTables> opened = open_keyed_tables(s, base_dir, default_table_path);
  if (!opened.ok()) return opened.is_error() ? FastPath<ExecutionResult>(std::move(opened).error()) : not_applicable;
  TwoTables& two = opened.value().two;
  const auto& keys = opened.value().keys;

  std::vector<SqlExpr> from_conds, joined_conds;
  bool rejects_missing_from = false;
  // A condition on the joined table is applied early only if it rejects NULL. Filtering by b.x IS
  // NULL before the join would remove a partner with b.x = 5, and its FROM row would then come out
  // NULL-extended and wrongly pass. With b.x > 3 a FROM row that loses its partners is
  // NULL-extended too, but the whole WHERE drops it after the join.
  for (auto& c : split_conjuncts(*s.where_clause)) {
    auto read = sources_of_expr(two.sources, c, 2);
    if (!read || read->size() != 1) return not_applicable;
    if ((*read)[0] == 0) {
      rejects_missing_from = rejects_missing_from || is_null_rejecting(c);
      from_conds.push_back(std::move(c));
    } else if (is_null_rejecting(c)) {
      joined_conds.push_back(std::move(c));  // also applied before the join
    }
  }
  if (!rejects_missing_from) return not_applicable;
  // At least one condition was found on the FROM table, so and_all has something to join and the
  // result can be dereferenced.
  const SqlExpr from_where = *and_all(from_conds);

  const auto* joined_item = s.joins[0].right.as<sql::FromItem::Table>();
  std::vector<std::string> from_names = two.sources.sources()[0].names;

  // Read once and whole, since a FROM row of any round may have its partner anywhere in this
  // table.
  auto joined = storage::read_rows_to_arrow(*two.tables[1], std::nullopt, 0, std::nullopt);
  if (!joined.ok()) return std::move(joined).error();
  BatchPtr right = *joined;
  {
    auto dropped = drop_named_columns(right, {"_id"});
    if (!dropped.ok()) return std::move(dropped).error();
    right = tag_source_columns(*dropped, 1);
  }
  if (!joined_conds.empty()) {
    SqlExpr p = *and_all(joined_conds);
    ReferenceRewriter(two.sources, *right->schema(), 2).rewrite_expr(p);
    auto kept = filter_by_predicate(right, p, default_table_path);
    if (!kept.ok()) return std::move(kept).error();
    right = *kept;
  }

  // One budget serves every round, so the rounds' joins are held to a common limit.
  AggregationBudget budget = AggregationBudget::from_environment();
  const uint64_t limit = *s.limit;
  std::vector<BatchPtr> parts;
  uint64_t produced = 0;
  int64_t done = 0;  // FROM rows joined so far
  // LIMIT 10 asks for 16, 64, 256 rows and so on; LIMIT 100 for 100, 400, 1600. The floor of 16
  // spares small limits a run of tiny rounds.
  uint64_t wanted = std::max<uint64_t>(limit, 16);
  std::shared_ptr<arrow::Schema> schema;
  while (true) {
    FastPath<BatchPtr> read = read_pushed_where(*two.tables[0], from_where, from_names, wanted);
    if (read.is_error()) return std::move(read).error();
    if (!read.ok()) return not_applicable;
    BatchPtr rows = std::move(read).value();
    // Fewer rows than asked for means the table has no more. When exactly as many come back,
    // another round is needed to find that out.
    const bool exhausted = static_cast<uint64_t>(rows->num_rows()) < wanted;
    // Each read starts again from the first passing row, so the rows joined in earlier rounds are
    // sliced off; joining them again would repeat them in the answer.
    auto fresh = drop_named_columns(rows->Slice(done), {"_id"});
    if (!fresh.ok()) return std::move(fresh).error();
    done = rows->num_rows();
    BatchPtr left = tag_source_columns(*fresh, 0);
    auto lf = two.sources.field_of(*left->schema(), keys[0]);
    auto rf = two.sources.field_of(*right->schema(), keys[1]);
    if (!lf || !rf) return not_applicable;
    KeyedJoinInputs in{left->schema()->field(*lf)->name(), right->schema()->field(*rf)->name(),
                       joined_item->alias.value_or(joined_item->table), {}, {}};
    // The FROM side is never missing from a passing row: LEFT is the FULL
    // join's share that WHERE can keep.
    auto joined_rows = run_equi_join(left, right, in, sql::JoinType::Left, &budget);
    if (!joined_rows.ok()) return std::move(joined_rows).error();
    // The rewriter changes the expression in place, so each round works on a fresh copy.
    SqlExpr where = *s.where_clause;
    ReferenceRewriter(two.sources, *(*joined_rows)->schema(), 2).rewrite_expr(where);
    auto kept = filter_by_predicate(*joined_rows, where, default_table_path);
    if (!kept.ok()) return std::move(kept).error();
    // The loop body runs at least once before it breaks, so the schema is set when the parts are
    // put together, even if no row passed.
    schema = (*kept)->schema();
    produced += static_cast<uint64_t>((*kept)->num_rows());
    parts.push_back(std::move(*kept));
    if (produced >= limit || exhausted) break;
    // Stops at UINT64_MAX instead of wrapping round to a smaller request.
    wanted = wanted > UINT64_MAX / 4 ? UINT64_MAX : wanted * 4;
  }
  auto all = concat_batches(schema, parts);
  if (!all.ok()) return std::move(all).error();
  // The join and WHERE are already done and are taken off the copy. LIMIT stays, because the last
  // round may bring more rows than were asked for.
  sql::SelectStatement rest = s;
  rest.where_clause.reset();
  rest.joins.clear();
  ReferenceRewriter(two.sources, *(*all)->schema(), 2).rewrite_statement(rest);
  auto result = run_generic_path(strip_source_tags(*all), rest, default_table_path);
  if (!result.ok()) return std::move(result).error();
  return std::move(*result);
}

}  // namespace zarn::query::joins
