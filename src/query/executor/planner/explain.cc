/*
 * Describes a parsed statement as text lines, returned as a one-row batch, and with analyze also
 * runs it and reports the outcome. execute_explain passes one vector of lines along; for a SELECT
 * over a table, select_lines gets a plan from the access planner through plan_for, and
 * access_plan_lines prints it. An analyzed statement runs between arming and taking the route
 * trace, after which time, path and row count are appended. record_feedback then stores the
 * measurement so that later planning can use it. A table that cannot be opened or feedback that
 * cannot be written changes the text and does not fail the call.
 */
#include "query/executor/planner/explain.h"

#include <arrow/builder.h>
#include <arrow/record_batch.h>

#include <chrono>
#include <cstdio>

#include "common/memory.h"
#include "query/executor/core/context.h"
#include "query/executor/core/open_storage_cache.h"
#include "query/executor/core/statement_road.h"
#include "query/executor/core/table_names.h"
#include "query/executor/planner/access_planner.h"
#include "query/executor/planner/plan_feedback.h"
#include "query/executor/routes/between_estimate.h"
#include "storage/api/tables.h"

namespace zarn::query::planner {

namespace {

using sql::SelectColumn;
using sql::SqlStatement;

// snprintf stops at the buffer's size, so text beyond 63 characters is cut. fixed(854, 3) gives
// `854.000`.
std::string fixed(double v, int decimals) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  return buf;
}

std::string joined(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += sep;
    out += items[i];
  }
  return out;
}

std::string alias_suffix(const std::optional<std::string>& alias) { return alias ? " AS " + *alias : ""; }

// The switch has no default label, so a compiler can warn about a join type added without a text.
// The return after it covers a value outside the enumerators.
std::string_view join_type_text(sql::JoinType t) {
  switch (t) {
    case sql::JoinType::Inner: return "INNER JOIN";
    case sql::JoinType::Left: return "LEFT JOIN";
    case sql::JoinType::Right: return "RIGHT JOIN";
    case sql::JoinType::Full: return "FULL OUTER JOIN";
    case sql::JoinType::Cross: return "CROSS JOIN";
    case sql::JoinType::Semi: return "LEFT SEMI JOIN";
    case sql::JoinType::Anti: return "LEFT ANTI JOIN";
  }
  return "JOIN";
}

// Names the right side of a join. A subquery is shown by its alias and not expanded, and `?`
// stands for a source kind not handled here.
std::string joined_source_text(const sql::FromItem& item) {
  using F = sql::FromItem;
  if (const auto* t = item.as<F::Table>()) return t->table;
  if (const auto* s = item.as<F::Subquery>()) return "(subquery) " + s->alias;
  if (const auto* f = item.as<F::TableFunction>()) return f->func + "('" + f->file + "')";
  if (const auto* k = item.as<F::TopkDistance>())
    return "topk_distance(" + k->col + ", k=" + std::to_string(k->k) + ", metric='" + k->metric + "')";
  if (const auto* d = item.as<F::DirectFile>()) return "'" + d->file + "'";
  if (const auto* e = item.as<F::LateralExplode>()) return "LATERAL VIEW EXPLODE AS " + e->column_alias;
  if (const auto* p = item.as<F::LateralPosExplode>()) return "LATERAL VIEW POSEXPLODE AS " + p->column_alias;
  if (const auto* s = item.as<F::LateralStack>()) return "LATERAL VIEW STACK AS " + s->table_alias;
  return "?";
}

// Expressions are not printed: a replacement shows the column name it fills, and a computed item
// shows its alias or `<expr>`. An aggregate without a column argument gets `*` between its
// parentheses.
std::string output_item(const SelectColumn& c) {
  using C = SelectColumn;
  if (c.as<C::All>()) return "*";
  if (const auto* e = c.as<C::AllExclude>()) return "* EXCLUDE (" + joined(e->columns, ", ") + ")";
  if (const auto* r = c.as<C::AllReplace>()) {
    std::vector<std::string> names;
    for (const auto& [expr, name] : r->replacements) names.push_back(name);
    return "* REPLACE (" + joined(names, ", ") + ")";
  }
  if (const auto* p = c.as<C::Columns>()) return "COLUMNS('" + p->pattern + "')";
  if (const auto* col = c.as<C::Column>()) return col->name;
  if (const auto* a = c.as<C::ColumnAlias>()) return a->column + " AS " + a->alias;
  if (const auto* g = c.as<C::Aggregate>())
    return std::string(sql::aggregate_function_name(g->func)) + "(" + g->column.value_or("*") + ")";
  if (const auto* x = c.as<C::Expression>()) return x->alias.value_or("<expr>");
  if (const auto* w = c.as<C::WindowFunction>()) return w->alias.value_or(w->name);
  return "?";
}

// Columns a and b print as `Some(["a", "b"])`, and a missing composite prints as `None`.
std::string composite_debug(const std::optional<std::vector<std::string>>& composite) {
  if (!composite) return "None";
  std::vector<std::string> quoted;
  for (const auto& c : *composite) quoted.push_back("\"" + c + "\"");
  return "Some([" + joined(quoted, ", ") + "])";
}

// The table object, only for a table that exists: describing a statement
// leaves no file behind for a name that names nothing.
std::shared_ptr<storage::TableStorage> open_existing(const std::filesystem::path& path) {
  // The listing is consulted when the table is not found present, so a table known from the
  // listing alone can still be opened. A failed listing counts as no table, and a failed open
  // below gives null too; callers then leave out the lines that need the storage.
  if (!storage::table_present(path)) {
    auto listed = storage::table_listed(path);
    if (!listed.ok() || !*listed) return nullptr;
  }
  auto table = get_or_open_table_storage(path);
  return table.ok() ? *table : nullptr;
}

// The plan of a SELECT over a table: its storage must open, else nothing.
std::optional<TableAccessPlan> plan_for(const sql::SelectStatement& select, const std::filesystem::path& path) {
  std::shared_ptr<storage::TableStorage> table = open_existing(path);
  if (!table) return std::nullopt;
  const sql::SqlExpr* where = select.where_clause ? &*select.where_clause : nullptr;
  // The opened storage serves the zone-map estimate; the planner itself goes by the path. `table`
  // keeps the storage alive during the estimate, and `where` is null for a SELECT without a
  // filter.
  return plan_table_access_at(select, path, routes::between_zone_map_estimate(*table, where));
}

void access_plan_lines(const TableAccessPlan& plan, std::vector<std::string>& lines) {
  lines.push_back("  Chosen Plan: " + query_kind_debug(plan.kind) + " (estimated_cost=" + fixed(plan.estimated_cost, 3) +
                  ", estimated_rows=" + fixed(plan.estimated_rows, 1) +
                  ", stats=" + (plan.stats_used ? "available" : "default") + ")");
  // The plan holds microseconds, so 1500 prints as `1.500ms`.
  lines.push_back("    Planning Time: " + fixed(double(plan.planning_time_us) / 1000.0, 3) + "ms");
  if (plan.fallback_note) lines.push_back("    Planner Fallback: " + *plan.fallback_note);
  if (plan.feedback_applied) lines.push_back("    Feedback: applied");
  // The scan candidate carries no index plan, and neither do the aggregation, join and primary-key
  // plans settled early, so this line is missing for them.
  if (plan.index_plan) {
    std::vector<std::string> cols;
    for (const auto& p : plan.index_plan->preds) cols.push_back(p.column);
    lines.push_back("    Index Spec: preds=[" + joined(cols, ", ") + "] composite=" +
                    composite_debug(plan.index_plan->composite) +
                    " covering_scan=" + (plan.index_plan->covering_scan ? "true" : "false") +
                    " skip_residual_filter=" + (plan.index_plan->skip_residual_filter ? "true" : "false"));
  }
  // The costs are the final ones, after the width, sort and limit adjustments and after feedback,
  // so they need not match a plain rows-times-cost sum. Plans settled early list no candidates.
  for (const auto& c : plan.candidates)
    lines.push_back("    Candidate: " + c.name + " cost=" + fixed(c.estimated_cost, 3) +
                    " rows=" + fixed(c.estimated_rows, 1) + (c.kind == plan.kind ? " [chosen]" : ""));
}

void select_lines(const sql::SelectStatement& s, const std::filesystem::path& base_dir,
                  const std::filesystem::path& default_table_path, std::vector<std::string>& lines) {
  using F = sql::FromItem;
  lines.push_back("Query Plan:");
  // A SELECT without FROM goes straight on to the clause lines.
  if (s.from) {
    const F& from = *s.from;
    if (const auto* t = from.as<F::Table>()) {
      lines.push_back("  Scan: table=" + t->table + alias_suffix(t->alias));
      // When the table cannot be opened the two lines are left out and the description goes on, so
      // EXPLAIN still answers for a name that does not exist.
      if (auto storage = open_existing(resolve_table_path(t->table, base_dir, default_table_path))) {
        lines.push_back("    Rows: ~" + std::to_string(storage->cached_row_count()));
        lines.push_back("    Columns: " + std::to_string(storage->column_schema().size()));
      }
      if (auto plan = plan_for(s, select_source_table_path(s, base_dir, default_table_path)))
        access_plan_lines(*plan, lines);
    } else if (const auto* q = from.as<F::Subquery>()) {
      lines.push_back("  Scan: subquery AS " + q->alias);
    } else if (const auto* f = from.as<F::TableFunction>()) {
      lines.push_back("  Scan: " + f->func + "('" + f->file + "')" + alias_suffix(f->alias));
    } else if (const auto* k = from.as<F::TopkDistance>()) {
      lines.push_back("  Scan: topk_distance(" + k->col + ", k=" + std::to_string(k->k) + ", metric='" + k->metric +
                      "')" + alias_suffix(k->alias));
    } else if (const auto* d = from.as<F::DirectFile>()) {
      lines.push_back("  DirectFile: '" + d->file + "'" + alias_suffix(d->alias));
    } else {
      lines.push_back("  Scan: lateral view");
    }
  }
  for (const auto& j : s.joins)
    lines.push_back("  " + std::string(join_type_text(j.join_type)) + ": " + joined_source_text(j.right));
  // WHERE and HAVING print as placeholders, so their conditions and literal values do not show in
  // these lines.
  if (s.where_clause) lines.push_back("  Filter: WHERE <predicate>");
  if (!s.group_by.empty()) lines.push_back("  GroupBy: " + joined(s.group_by, ", "));
  if (s.having) lines.push_back("  Filter: HAVING <predicate>");
  if (!s.order_by.empty()) {
    std::vector<std::string> keys;
    for (const auto& o : s.order_by) keys.push_back(o.column + (o.descending ? " DESC" : " ASC"));
    lines.push_back("  Sort: " + joined(keys, ", "));
  }
  if (s.limit) lines.push_back("  Limit: " + std::to_string(*s.limit));
  if (s.offset) lines.push_back("  Offset: " + std::to_string(*s.offset));
  std::vector<std::string> items;
  for (const auto& c : s.columns) items.push_back(output_item(c));
  lines.push_back("  Output: " + joined(items, ", "));
}

void statement_lines(const SqlStatement& stmt, const std::filesystem::path& base_dir,
                     const std::filesystem::path& default_table_path, std::vector<std::string>& lines) {
  using S = SqlStatement;
  // A SELECT writes its own header and must leave before the shared one below. The other kinds
  // named here get that header and one line; a SELECT nested inside them is not planned.
  if (const auto* s = stmt.as<sql::SelectStatement>()) return select_lines(*s, base_dir, default_table_path, lines);
  std::optional<std::string> second;
  if (stmt.is<sql::UnionStatement>()) second = "  Union";
  else if (const auto* i = stmt.as<S::Insert>())
    second = "  Insert: table=" + i->table + ", rows=" + std::to_string(i->values.size());
  else if (const auto* is = stmt.as<S::InsertSelect>()) second = "  InsertSelect: table=" + is->table;
  else if (const auto* c = stmt.as<S::CreateTableAs>()) second = "  CreateTableAs: table=" + c->table;
  else if (const auto* d = stmt.as<S::Delete>()) second = "  Delete: table=" + d->table;
  else if (const auto* u = stmt.as<S::Update>()) second = "  Update: table=" + u->table;
  else if (const auto* w = stmt.as<S::Cte>()) second = "  CTE: " + w->name;
  // A kind without a text of its own is shown by its position among the statement alternatives,
  // for instance `Discriminant(7)`. Reordering the alternatives changes that number.
  if (!second) {
    lines.push_back("Query Plan: Discriminant(" + std::to_string(stmt.kind.index()) + ")");
    return;
  }
  lines.push_back("Query Plan:");
  lines.push_back(std::move(*second));
}

RouteClass route_class(const std::string& route) {
  // The index route must match in full, while the pipeline route may carry details after its name,
  // so it is matched by its start and by the `, parallel=` part. Whatever else arrives counts as a
  // plain scan, including the empty string passed for a run without a recorded route.
  if (route == "index_accelerated_read") return RouteClass::Index;
  if (route.starts_with("batched_scan_pipeline") && route.find(", parallel=") != std::string::npos)
    return RouteClass::ParallelScan;
  return RouteClass::Scan;
}

// The feedback of one measured run of a SELECT over a table: the line that
// says whether it was written, or nothing when the statement reads no table.
std::optional<std::string> record_feedback(const sql::SelectStatement& select, const std::string& route,
                                           uint64_t actual_rows, double elapsed_us,
                                           const std::filesystem::path& base_dir,
                                           const std::filesystem::path& default_table_path) {
  // A join is turned away because its elapsed time covers more than one table, which says little
  // about the cost of a single access path.
  if (!select.from || !select.from->as<sql::FromItem::Table>() || !select.joins.empty()) return std::nullopt;
  const std::filesystem::path path = select_source_table_path(select, base_dir, default_table_path);
  // Planned again after the run, because the description kept the first plan as text and not as an
  // object.
  std::optional<TableAccessPlan> plan = plan_for(select, path);
  if (!plan) return std::nullopt;
  const RouteClass route_kind = route_class(route);
  const bool index_family = route_kind == RouteClass::Index;
  const AccessPathCandidate* observed = nullptr;
  // The run may have used another family than the plan chose, and its time must be set against the
  // cost of the family that ran. If the plan picks an index at 29 but a scan with a candidate cost
  // of 1000 ran, 1000 is recorded. The first candidate of that family is used; when there is none,
  // as in an aggregation plan, the plan's own cost stays.
  if (plan->kind.is_index_family() != index_family) {
    for (const auto& c : plan->candidates)
      if (c.kind.is_index_family() == index_family) {
        observed = &c;
        break;
      }
  }
  const double observed_cost = observed ? observed->estimated_cost : plan->estimated_cost;
  // The kind and the row estimate still come from the chosen plan, even when the cost was taken
  // from another candidate.
  Status written = record_plan_feedback(
      path, select, FeedbackSample{plan->kind, plan->estimated_rows, actual_rows, observed_cost, elapsed_us, route_kind});
  if (written.ok()) return "  Feedback Recorded: yes";
  return "  Feedback Recorded: no (" + written.error().message + ")";
}

// The whole text becomes a single value in a non-nullable string column named `plan`, with
// newlines between the lines, so a multi-line plan is still one row.
Result<ExecutionResult> plan_batch(const std::vector<std::string>& lines) {
  arrow::StringBuilder b(memory::arrow_pool());
  std::shared_ptr<arrow::Array> array;
  arrow::Status st = b.Append(joined(lines, "\n"));
  // Finish runs only after a successful Append, so `st` keeps the first error and `array` is used
  // only once both have succeeded.
  if (st.ok()) st = b.Finish(&array);
  if (!st.ok()) return invalid_data("{}", st.ToString());
  auto schema = arrow::schema({arrow::field("plan", arrow::utf8(), false)});
  return ExecutionResult::of_batch(arrow::RecordBatch::Make(schema, 1, {array}));
}

}  // namespace

Result<ExecutionResult> execute_explain(const SqlStatement& inner, bool analyze, const std::filesystem::path& base_dir,
                                        const std::filesystem::path& default_table_path) {
  std::vector<std::string> lines;
  // The description is made before the run, so it shows the plan as it stood without the changes
  // or feedback of this run.
  statement_lines(inner, base_dir, default_table_path, lines);
  if (!analyze) return plan_batch(lines);

  arm_route_trace();
  const auto started = std::chrono::steady_clock::now();
  // A copy is executed because `inner` is read again below for the feedback. This is a real
  // execution, so analyzing a DELETE or UPDATE carries out its changes.
  Result<ExecutionResult> ran = execute_statement(SqlStatement(inner), base_dir, default_table_path);
  const double elapsed_us =
      double(std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - started).count()) /
      1000.0;
  // Taken before the error check, so the trace is collected even when the statement failed, and
  // before the feedback step does any planning of its own.
  RouteTrace trace = take_route_trace();
  if (!ran.ok()) return std::move(ran).error();

  const std::string ms = fixed(elapsed_us / 1000.0, 3);
  lines.push_back("  Execution Time: " + ms + "ms");
  lines.push_back("  Actual Time: " + ms + "ms");
  if (trace.route) lines.push_back("  Actual Path: " + *trace.route);
  if (trace.note) lines.push_back("  Plan Divergence: " + std::string(*trace.note));
  // The clock has already stopped, so converting the result is not part of the reported time. If
  // the conversion fails, the row count and feedback lines are left out and the plan is still
  // returned.
  auto batch = execution_result_to_batch(std::move(*ran));
  if (batch.ok()) {
    const uint64_t rows = uint64_t((*batch)->num_rows());
    lines.push_back("  Actual Rows: " + std::to_string(rows));
    if (const auto* select = inner.as<sql::SelectStatement>()) {
      if (auto recorded = record_feedback(*select, trace.route.value_or(""), rows, elapsed_us, base_dir,
                                          default_table_path))
        lines.push_back(std::move(*recorded));
    }
  }
  return plan_batch(lines);
}

}  // namespace zarn::query::planner
