/*
 * Answers a SELECT with joins by trying cheaper roads in order before one general road.
 * execute_join_select checks the statement, offers it to the special routes, then calls
 * general_path, first with a fold request if the grouping can be folded into a probe. general_path
 * carries one batch, `cur`, through the join clauses, while `where` holds the conjuncts still to
 * test; a step that applies one may take it out, and the rest goes to the generic path. Columns
 * keep their source tags until the last join is done. A FoldRequest's flags say whether the
 * returned result is an answer at all.
 */
#include "query/executor/joins/join_select.h"

#include "query/executor/joins/join_internals.h"

#include <arrow/api.h>

#include <algorithm>
#include <atomic>

#include "query/executor/core/context.h"
#include "query/executor/core/route_switches.h"
#include "query/executor/core/table_names.h"
#include "query/executor/joins/column_naming.h"
#include "query/executor/joins/hashing/hash_join.h"
#include "query/executor/joins/join_settings.h"
#include "query/executor/joins/predicate_placement.h"
#include "query/executor/joins/routes/bounded_full_route.h"
#include "query/executor/joins/routes/count_fast_path.h"
#include "query/executor/joins/routes/dimension_route.h"
#include "query/executor/joins/routes/full_join_limit.h"
#include "query/executor/joins/routes/groupby_count_route.h"
#include "query/executor/joins/routes/left_count_route.h"
#include "query/executor/joins/shared_join.h"
#include "query/executor/lateral/lateral_in_joins.h"
#include "query/executor/select/generic_path.h"
#include "query/executor/select/subqueries/subqueries.h"
#include "query/executor/window/window_functions.h"
#include "query/sql_parser/expr_text.h"

namespace zarn::query::joins::internals {

namespace fs = std::filesystem;
using sql::JoinType;
using sql::SqlExpr;

namespace {

std::string bare(std::string_view name) { return std::string(strip_table_qualifier(name)); }

}  // namespace

// A lateral item expands the rows joined so far, so its result depends on its place among the
// clauses. The inner-join shortcuts and the reordering leave statements with one alone.
bool is_lateral(const sql::FromItem& f) {
  return f.as<sql::FromItem::LateralExplode>() || f.as<sql::FromItem::LateralPosExplode>() ||
         f.as<sql::FromItem::LateralStack>();
}

// The qualifier is dropped before the duplicate test: a.id followed by b.id leaves the single
// entry id, so the list does not tell which source is meant.
void add_name(std::vector<std::string>& out, std::string_view name) {
  std::string b = bare(name);
  if (!b.empty() && std::find(out.begin(), out.end(), b) == out.end()) out.push_back(std::move(b));
}

// The bare column names the statement reads; none: every column.
Names needed_columns(const sql::SelectStatement& s) {
  // A star or column pattern can stand for names not written in the statement, so no list could be
  // complete.
  for (const auto& c : s.columns)
    if (c.as<sql::SelectColumn::All>() || c.as<sql::SelectColumn::AllExclude>() ||
        c.as<sql::SelectColumn::AllReplace>() || c.as<sql::SelectColumn::Columns>())
      return std::nullopt;
  auto required = sql::required_select_columns(s);
  if (!required) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& n : *required) add_name(out, n);
  auto add_expr = [&](const SqlExpr& e) {
    for (const auto& n : expr_column_names(e)) add_name(out, n);
  };
  // Columns read outside the select list must be listed too, or a join key or filter column could
  // be missing from the rows read.
  for (const auto& j : s.joins) add_expr(j.on);
  if (s.where_clause) add_expr(*s.where_clause);
  if (s.having) add_expr(*s.having);
  for (const auto& g : s.group_by) add_name(out, g);
  for (const auto& g : s.group_by_exprs)
    if (g) add_expr(*g);
  for (const auto& o : s.order_by) {
    if (o.expr) add_expr(*o.expr);
    else add_name(out, o.column);
  }
  // An empty list is never returned: a statement that names no column gets the answer that stands
  // for every column.
  if (out.empty()) return std::nullopt;
  return out;
}

// Also true for a statement without joins. Cross counts as inner because neither pads rows with
// NULLs.
bool inner_joins_only(const sql::SelectStatement& stmt) {
  for (const auto& j : stmt.joins)
    if ((j.join_type != JoinType::Inner && j.join_type != JoinType::Cross) || is_lateral(j.right)) return false;
  return true;
}

// A SELECT that hands its joined rows on one by one, each through its
// select list: nothing of it needs the rows together.
bool row_by_row(const sql::SelectStatement& s) {
  return s.group_by.empty() && !s.having && !s.distinct && !s.distinct_on && s.order_by.empty() && !s.limit &&
         !s.offset && !statement_aggregates(s) && !has_window_items(s);
}

namespace {

// SELECT COUNT(*) (or COUNT(1)) and nothing else.
bool counts_rows_only(const sql::SelectStatement& s) {
  // LIMIT and OFFSET are refused because they could drop the single result row, as LIMIT 0 does.
  // COUNT of a column is refused because it skips NULLs and so may be less than the number of
  // rows.
  if (!s.group_by.empty() || s.having || s.distinct || s.distinct_on || !s.order_by.empty() || s.limit || s.offset ||
      s.columns.size() != 1)
    return false;
  const auto* a = s.columns[0].as<sql::SelectColumn::Aggregate>();
  return a && a->func == sql::AggregateFunction::Count && !a->distinct &&
         (!a->column || *a->column == "*" || *a->column == "1");
}

// Call only when counts_rows_only holds: the first select item is dereferenced as an aggregate
// without a test.
Result<ExecutionResult> count_result(const sql::SelectStatement& s, uint64_t rows) {
  // The count is unsigned but the column is signed 64-bit; a larger count would turn negative in
  // the cast below.
  if (rows > static_cast<uint64_t>(INT64_MAX))
    return invalid_data("JOIN result cardinality exceeds the platform addressable range");
  const auto& a = *s.columns[0].as<sql::SelectColumn::Aggregate>();
  std::string name = a.alias.value_or(aggregate_display_name(a.func, a.column, a.distinct));
  arrow::Int64Builder b;
  std::shared_ptr<arrow::Array> column;
  arrow::Status st = b.Append(static_cast<int64_t>(rows));
  if (st.ok()) st = b.Finish(&column);
  if (!st.ok()) return invalid_data("{}", st.ToString());
  return ExecutionResult::of_batch(
      arrow::RecordBatch::Make(arrow::schema({arrow::field(name, arrow::int64(), false)}), 1, {column}));
}

// With `written` (the statement as written), the HAVING's subqueries over
// the same joined rows are answered from the rows this road forms.
Result<ExecutionResult> general_path(sql::SelectStatement stmt, const fs::path& base_dir,
                                     const fs::path& default_table_path, FoldRequest* fold = nullptr,
                                     const sql::SelectStatement* written = nullptr, bool by_rows_allowed = true) {
  JoinRun run{select_source_table_path(stmt, base_dir, default_table_path), {}, AggregationBudget::from_environment()};
  // A grouping by source rows that declines runs the statement again as written.
  by_rows_allowed = by_rows_allowed && !(fold && fold->outer) && !written && !stmt.group_by.empty() &&
                    join_fast_paths_enabled() && grouped_by_rows_enabled();
  // The steps below change the statement: conjuncts leave WHERE and comma joins become inner
  // joins. The second run at the end needs it as it was, so the copy is taken before the first
  // change.
  std::optional<sql::SelectStatement> as_written;
  if (by_rows_allowed) as_written = stmt;
  if (stmt.where_clause && join_fast_paths_enabled())
    stmt.where_clause = and_all(lift_common_conjuncts(split_conjuncts(*stmt.where_clause)));
  const Names needed = needed_columns(stmt);
  if (!stmt.from) return unsupported("Statement type not supported");
  ZARN_ASSIGN_OR_RETURN(std::vector<Source> sources, read_sources(stmt, needed, base_dir, default_table_path));
  // Source 0 is the FROM item and source k + 1 belongs to join clause k. run.sc is filled in the
  // same order, so one index serves both; a source without a batch is not tagged but still takes
  // its index.
  for (size_t i = 0; i < sources.size(); ++i) {
    if (sources[i].batch) sources[i].batch = tag_source_columns(sources[i].batch, static_cast<int>(i));
    run.sc.add_source(sources[i].info);
  }
  std::vector<std::string> applied_whole;
  // push_where leaves the statement's WHERE as it is and reports by text what it applied whole,
  // while push_uncorrelated_subqueries removes its conjuncts from the clause itself. Both run
  // before the clause is split into `where` below.
  ZARN_TRY(push_where(sources, stmt, run.sc, run, &applied_whole));
  if (join_fast_paths_enabled()) ZARN_TRY(push_uncorrelated_subqueries(sources, stmt, run));
  // This follows the pushed filters, so the rows kept are counted among those that passed them.
  // Cutting first could keep rows that a filter then drops and leave too few.
  if (join_fast_paths_enabled() && sources[0].plain_table)
    if (auto keep = full_join_from_rows(stmt, run.sc, *sources[0].batch, sources[0].info.names);
        keep && *keep < static_cast<uint64_t>(sources[0].batch->num_rows()))
      sources[0].batch = sources[0].batch->Slice(0, static_cast<int64_t>(*keep));
  // Lateral views expand the rows before them: their place stays.
  const bool lateral = std::any_of(stmt.joins.begin(), stmt.joins.end(),
                                   [](const sql::JoinClause& j) { return is_lateral(j.right); });
  if (join_fast_paths_enabled() && !lateral)
    ZARN_TRY(reorder_read_sources(stmt, sources, run, base_dir, default_table_path));

  std::vector<SqlExpr> where = stmt.where_clause ? split_conjuncts(*stmt.where_clause) : std::vector<SqlExpr>{};
  // Conjuncts every source row already passed need not be tested again.
  if (join_fast_paths_enabled())
    std::erase_if(where, [&](const SqlExpr& c) {
      // Matching is by text because the clause has been split anew and positions in the earlier
      // list no longer apply. With the fast paths off the conjuncts stay and are simply tested
      // again.
      return std::find(applied_whole.begin(), applied_whole.end(), sql::expr_text(c)) != applied_whole.end();
    });
  const bool keys_from_where = join_fast_paths_enabled();
  std::optional<GroupedByRows> by_rows;
  // Keys of few values are left to the fold into the probe, which forms no joined rows.
  if (by_rows_allowed && !lateral && !(fold && fold_takes_groups(run, stmt, sources)))
    by_rows = group_by_source_rows(stmt, where, sources, run.sc);
  // grouped_by_rows_answer needs the joined rows, so the fold is given up. The request then stays
  // neither answered nor declined, and execute_join_select returns this call's result. A request
  // with `outer` set cannot get here, since it rules out by_rows_allowed.
  if (by_rows) fold = nullptr;
  BatchPtr cur = sources[0].batch;
  for (size_t k = 0; k < stmt.joins.size(); ++k) {
    const int i = static_cast<int>(k) + 1;
    sql::JoinClause& clause = stmt.joins[k];
    BatchPtr right = sources[static_cast<size_t>(i)].batch;
    const auto& rq = sources[static_cast<size_t>(i)].qualifier;
    // Tested before the join type, because a lateral item expands `cur` itself and uses neither
    // `right` nor a join condition.
    if (is_lateral(clause.right)) {
      ZARN_ASSIGN_OR_RETURN(cur, expand_lateral_view(cur, clause.right, i, run.sc, run.table_path));
      continue;
    }
    // For FROM a, b WHERE a.k = b.k the call turns clause 0 into an inner join ON a.k = b.k and
    // empties `where`, so the switch below takes the default case instead of forming the product.
    // If a RIGHT or FULL join follows, the equality keys the join but also stays in `where`, to
    // reject rows padded with NULLs later.
    if (clause.join_type == JoinType::Cross && keys_from_where) {
      const bool padded_later = std::any_of(stmt.joins.begin() + static_cast<std::ptrdiff_t>(k) + 1, stmt.joins.end(),
                                            [](const sql::JoinClause& j) {
                                              return j.join_type == JoinType::Right || j.join_type == JoinType::Full;
                                            });
      take_key_from_where(run.sc, clause, i, where, padded_later);
    }
    switch (clause.join_type) {
      case JoinType::Cross: {
        std::optional<std::string> q = rq && !rq->empty() ? rq : std::nullopt;
        ZARN_ASSIGN_OR_RETURN(auto qualified, qualify_right_columns(*right, *cur->schema(), "", q, std::nullopt));
        ZARN_ASSIGN_OR_RETURN(cur, cross_join(cur, qualified, &run.budget));
        break;
      }
      case JoinType::Semi:
      case JoinType::Anti: {
        auto choice = choose_key(run.sc, clause.on, i);
        // extract_equi_join_keys is called only for the error it may give, which is returned in
        // place of the general message below.
        if (!choice) {
          ZARN_TRY(extract_equi_join_keys(clause.on));
          return unsupported("No equijoin condition found in JOIN ON clause");
        }
        // The rest of the condition must be applied to the right rows before matching. With ON a.k
        // = b.k AND b.x > 5, a right row with k = 1 and x = 3 is no match, so an anti join must
        // keep a left row with k = 1. Filtering after the join could not bring that row back.
        if (choice->residual) {
          ZARN_ASSIGN_OR_RETURN(right, filter(right, rewritten(*choice->residual, run.sc, *right->schema(), i + 1), run));
        }
        auto lf = run.sc.field_of(*cur->schema(), choice->left);
        auto rf = run.sc.field_of(*right->schema(), choice->right);
        if (!lf || !rf) return not_found("Join key '{}' not found", choice->left.second);
        ZARN_ASSIGN_OR_RETURN(cur, semi_anti_hash_join(cur, right, cur->schema()->field(*lf)->name(),
                                                       right->schema()->field(*rf)->name(),
                                                       clause.join_type == JoinType::Anti));
        break;
      }
      // Inner, left, right and full joins come here, and so do comma joins that were given a key
      // above.
      default: {
        std::optional<uint64_t> count;
        std::optional<JoinOutputShaper> shaper;
        // Positions in `where` of the conjuncts the shaper applies, in ascending order. They are
        // erased from the back: with {0, 2}, position 2 goes first, so 0 still points at the same
        // conjunct.
        std::vector<size_t> taken;
        std::atomic<bool> shaped{false};
        // `last` holds pointers to the locals above, so they must live until join_clause returns.
        // At most one of fold, count and shape is set.
        LastJoin last;
        std::unique_ptr<ProbeGroupFold> folding;
        // Only the last join can be counted, and only with no conjunct left: one such as a.x < b.y
        // would still drop joined rows, and testing it needs their values.
        const bool counted = join_fast_paths_enabled() && k + 1 == stmt.joins.size() && where.empty() &&
                             counts_rows_only(stmt);
        // A grouping of many joined rows takes them piece by piece through
        // the rest of the joins; declined, the joins go on here.
        if (fold && join_fast_paths_enabled() && probe_fold_enabled() && join_stream_enabled() &&
            !counts_rows_only(stmt) && streamed_joins_worth_it(stmt, sources, k, cur->num_rows())) {
          auto answer = streamed_joins_answer(run, stmt, where, sources, k, cur, right, *fold);
          // A FastPath has three outcomes. An error ends the statement, an answer is returned, and
          // anything else means not applicable, so the ordinary join goes on with the same inputs.
          if (answer.is_error()) return std::move(answer).error();
          if (answer.ok()) {
            fold->answered = true;
            append_route_detail(" (joins streamed, grouped in the last join's probe)");
            return std::move(answer).value();
          }
        }
        // A count of the joined rows is counted per key, never formed.
        if (fold && k + 1 == stmt.joins.size() && !counted) {
          if (join_fast_paths_enabled())
            folding = probe_fold_for(run, stmt, where, k, static_cast<int>(sources.size()), cur, right, clause, i,
                                     rq, *fold, &taken);
          // With `outer` set, the caller wants the outer grouping and has no use for plain joined
          // rows, so this declines before joining. Without it the join simply goes on below, with
          // no second run. The zero-row result is a placeholder that callers must discard when
          // `declined` is set.
          if (!folding && fold->outer) {
            fold->declined = true;
            return ExecutionResult::rows_affected(0);
          }
        }
        if (folding) {
          last.fold = &folding->pieces();
          // `cur` comes back null when the join has already fed its pieces to the fold.
          ZARN_ASSIGN_OR_RETURN(cur, join_clause(run, cur, right, clause, i, rq, last));
          // A road that formed the rows whole hands them over at once.
          if (cur) {
            ZARN_TRY(folding->pieces().fold(0, std::move(cur)));
            ZARN_TRY(folding->pieces().close(0));
          }
          auto answer = folding->finish();
          if (answer.is_error()) return std::move(answer).error();
          // By now the joined rows have gone into the fold and cannot be passed on, so a decline
          // here makes the caller run the statement again.
          if (!answer.ok()) {
            fold->declined = true;
            return ExecutionResult::rows_affected(0);
          }
          fold->answered = true;
          append_route_detail(" (grouped in the last join's probe)");
          return std::move(answer).value();
        }
        if (counted) {
          last.count = &count;
        } else if (join_fast_paths_enabled()) {
          bool narrows_only = false;
          std::vector<ColumnTag> kept;
          // Rows that answer the HAVING's subqueries carry the columns those read.
          const bool serving = written && shares_joined_rows(*written);
          shaper = clause_shaper(run, serving ? as_joined_rows_serve_it(stmt, *written) : stmt, where, k,
                                 static_cast<int>(sources.size()), &taken, &shaped, &narrows_only, &kept);
          if (shaper && narrows_only) {
            // Keeping every row, the join forms its rows whole from inputs
            // narrowed to the columns kept and those its condition reads,
            // rather than piece by piece put together again.
            ZARN_ASSIGN_OR_RETURN(cur, narrowed_input(run.sc, cur, kept, clause.on, i + 1));
            ZARN_ASSIGN_OR_RETURN(right, narrowed_input(run.sc, right, kept, clause.on, i + 1));
            ZARN_ASSIGN_OR_RETURN(cur, join_clause(run, cur, right, clause, i, rq, last));
            // The break skips the erasing of `taken` below: a shaper that keeps every row has
            // tested no conjunct.
            ZARN_ASSIGN_OR_RETURN(cur, (*shaper)(std::move(cur)));
            break;
          }
          if (shaper) last.shape = &*shaper;
        }
        ZARN_ASSIGN_OR_RETURN(cur, join_clause(run, cur, right, clause, i, rq, last));
        // `count` stays empty when the join took a road that does not count. Its rows then go on
        // to the generic path, which does the counting.
        if (count) return count_result(stmt, *count);
        // The shaper applied its conjuncts (unless the join took a road
        // that does not shape, and WHERE applies them later).
        if (shaped)
          for (size_t t = taken.size(); t-- > 0;) where.erase(where.begin() + static_cast<std::ptrdiff_t>(taken[t]));
        break;
      }
    }
  }
  // A MIN or MAX subquery whose rows are the joined rows of its keys: folded
  // per key over them, not run again.
  if (written && where.size() == 1 && contains_subquery(where[0])) {
    auto kept = rows_meeting_shared_extreme(cur, where[0], *written, run.sc, static_cast<int>(sources.size()),
                                            base_dir, default_table_path, run.table_path);
    // Not applicable is no failure here: the conjunct stays in `where`, and the generic path
    // evaluates its subquery.
    if (kept.is_error()) return std::move(kept).error();
    if (kept.ok()) {
      cur = std::move(kept).value();
      where.clear();
    }
  }
  // Both finishing roads read the remaining conjuncts from the statement, so they are put back
  // before either is called.
  stmt.where_clause = and_all(std::move(where));
  if (by_rows) {
    auto answer = grouped_by_rows_answer(run, stmt, cur, *by_rows, static_cast<int>(sources.size()));
    if (answer.is_error()) return std::move(answer).error();
    if (answer.ok()) {
      append_route_detail(" (grouped by source rows)");
      return std::move(answer).value();
    }
    // Passing false for by_rows_allowed keeps the second run from choosing the same road and
    // declining again without end. `as_written` has a value here, because by_rows is only set when
    // by_rows_allowed held.
    return general_path(std::move(*as_written), base_dir, default_table_path, nullptr, nullptr, false);
  }
  // The order matters: references are resolved against the tagged schema, and only then are the
  // tags stripped. `cur` is left in place because `names`, built on its schema, is used once more
  // below. With the joins cleared, the generic path sees a statement over one batch.
  const ReferenceRewriter names(run.sc, *cur->schema(), static_cast<int>(sources.size()));
  names.rewrite_statement(stmt);
  ZARN_TRY(names.clashes());
  stmt.joins.clear();
  BatchPtr rows = strip_source_tags(cur);
  if (written && shares_joined_rows(*written)) answer_subqueries_from_rows(rows, stmt, *written, names, run.table_path);
  return run_generic_path(std::move(rows), stmt, run.table_path);
}

// A qualified reference must name a source: SQL refuses q.x when no source
// goes by q, where the evaluator would fall back to any column named x.
// Only checked when every source is a table or a subquery with an alias.
Status check_qualifiers(const sql::SelectStatement& s) {
  std::vector<std::string> names;
  auto add = [&](const sql::FromItem& item) {
    if (auto q = table_source_qualifiers(item)) {
      for (const auto& n : *q) {
        names.push_back(n);
        // db.t also goes by t.
        if (size_t dot = n.rfind('.'); dot != std::string::npos) names.push_back(n.substr(dot + 1));
      }
      return true;
    }
    if (const auto* sub = item.as<sql::FromItem::Subquery>()) {
      names.push_back(sub->alias);
      return true;
    }
    return false;
  };
  // One source whose names are not known makes every qualifier undecidable, so the whole check
  // passes rather than refuse a valid reference.
  if (!s.from || !add(*s.from)) return ok_status();
  for (const auto& j : s.joins)
    if (!add(j.right)) return ok_status();
  std::optional<std::string> unknown;
  // Quoted names are skipped because a dot may belong to the name itself, and so are call texts
  // and q.* items. The first unknown reference found is the one reported.
  auto check = [&](const std::string& written) {
    if (unknown || written.empty() || written.front() == '"' || written.front() == '`' ||
        written.find('(') != std::string::npos || written.ends_with(".*"))
      return;
    const size_t dot = written.rfind('.');
    // The split is at the last dot: db.t.x is looked up as db.t, and t.x as t, which `add` has
    // listed for db.t as well.
    if (dot != std::string::npos && !names_hold(names, written.substr(0, dot))) unknown = written;
  };
  auto check_expr = [&](const SqlExpr& e) { for_each_column_reference(e, check); };
  if (s.where_clause) check_expr(*s.where_clause);
  for (const auto& j : s.joins) check_expr(j.on);
  if (s.having) check_expr(*s.having);
  for (const auto& g : s.group_by_exprs)
    if (g) check_expr(*g);
  for (const auto& item : s.columns) {
    if (const auto* c = item.as<sql::SelectColumn::Column>()) check(c->name);
    if (const auto* c = item.as<sql::SelectColumn::ColumnAlias>()) check(c->column);
    if (const auto* e = item.as<sql::SelectColumn::Expression>()) check_expr(e->expr);
  }
  if (unknown) return not_found("Column '{}' not found", *unknown);
  return ok_status();
}

}  // namespace

}  // namespace zarn::query::joins::internals

namespace zarn::query::joins {

namespace fs = std::filesystem;
using sql::JoinType;
using namespace internals;

Result<ExecutionResult> execute_join_select(sql::SelectStatement stmt, const fs::path& base_dir,
                                            const fs::path& default_table_path) {
  if (needs_unbuilt_stage(stmt)) return unsupported("Statement type not supported");
  // There are no earlier rows for a lateral view in first place to expand.
  if (stmt.from && is_lateral(*stmt.from)) return invalid_input("LATERAL VIEW requires a base FROM source");
  // Checked ahead of every route, so an unknown qualifier gives the same error whichever road
  // would have answered.
  ZARN_TRY(check_qualifiers(stmt));
  if (join_fast_paths_enabled()) {
    FastPath<int64_t> count = join_count_fast_path(stmt, base_dir, default_table_path);
    if (count.is_error()) return std::move(count).error();
    if (count.ok()) {
      record_route("join_count_fast_path");
      const auto* agg = stmt.columns[0].as<sql::SelectColumn::Aggregate>();
      std::string name = agg && agg->alias ? *agg->alias : "COUNT(*)";
      arrow::Int64Builder b;
      std::shared_ptr<arrow::Array> column;
      arrow::Status st = b.Append(count.value());
      if (st.ok()) st = b.Finish(&column);
      if (!st.ok()) return invalid_data("{}", st.ToString());
      return ExecutionResult::of_batch(
          arrow::RecordBatch::Make(arrow::schema({arrow::field(name, arrow::int64(), false)}), 1, {column}));
    }
  }
  if (join_fast_paths_enabled()) {
    using Route = FastPath<ExecutionResult> (*)(const sql::SelectStatement&, const fs::path&, const fs::path&);
    static constexpr std::pair<const char*, Route> kRoutes[] = {
        {"join_preaggregated_dimension", &join_preaggregated_dimension},
        {"join_groupby_count_pushdown", &join_groupby_count_pushdown},
        {"join_left_key_counts", &join_left_key_counts},
        {"join_bounded_full_outer", &join_bounded_full_outer},
    };
    // The table's order is the order of preference: the first route with an answer wins, and one
    // that does not apply passes the statement on. An error stops the search instead of falling
    // through to the general road.
    for (const auto& [name, route] : kRoutes) {
      FastPath<ExecutionResult> answer = route(stmt, base_dir, default_table_path);
      if (answer.is_error()) return std::move(answer).error();
      if (answer.ok()) {
        record_route(name);
        return std::move(answer).value();
      }
    }
  }
  // Recorded before the run, because general_path appends details to the route's name.
  record_route("hash_join");
  // Joined rows that answer a subquery of the HAVING or the WHERE too are
  // formed whole, not folded into the probe.
  std::optional<sql::SelectStatement> written;
  if (join_fast_paths_enabled() && (shares_joined_rows(stmt) || shares_correlated_rows(stmt))) written = stmt;
  if (!written && join_fast_paths_enabled() && probe_fold_enabled() && ProbeGroupFold::folds(stmt)) {
    FoldRequest request;
    // The statement is passed as a copy, since a declined fold needs it again below. Any other
    // result is final, errors included, even if the fold was never used.
    auto answer = general_path(stmt, base_dir, default_table_path, &request);
    if (!request.declined) return answer;
  }
  return general_path(std::move(stmt), base_dir, default_table_path, nullptr, written ? &*written : nullptr);
}

FastPath<ExecutionResult> execute_grouped_join_rows(const sql::SelectStatement& inner,
                                                    const sql::SelectStatement& outer, const fs::path& base_dir,
                                                    const fs::path& default_table_path) {
  if (!join_fast_paths_enabled() || !probe_fold_enabled()) return not_applicable;
  // The inner SELECT is never run on its own here, so it may hold nothing that needs all its rows
  // together, such as DISTINCT or LIMIT.
  if (!inner.from || is_lateral(*inner.from) || inner.joins.empty() || !row_by_row(inner) ||
      needs_unbuilt_stage(inner))
    return not_applicable;
  for (const auto& j : inner.joins)
    if ((j.join_type != JoinType::Inner && j.join_type != JoinType::Cross) || is_lateral(j.right))
      return not_applicable;
  if (!outer.joins.empty() || outer.where_clause || has_window_items(outer) || !ProbeGroupFold::folds(outer))
    return not_applicable;
  // What the general road would refuse, it reports itself.
  if (!check_qualifiers(inner).ok()) return not_applicable;
  // The general road would take the joins by the same name.
  record_route("hash_join");
  FoldRequest request{&outer};
  auto answer = general_path(inner, base_dir, default_table_path, &request);
  // `answered` is tested before the result: an error met earlier is dropped here, and the general
  // road meets and reports it itself.
  if (!request.answered) return not_applicable;
  if (!answer.ok()) return std::move(answer).error();
  return std::move(answer).value();
}

}  // namespace zarn::query::joins
