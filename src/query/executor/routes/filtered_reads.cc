#include "query/executor/routes/filtered_reads.h"

#include <arrow/record_batch.h>

#include <algorithm>
#include <iterator>

#include "query/executor/aggregation/driver.h"
#include "query/executor/joins/hashing/join_keys.h"
#include "query/executor/joins/sources/filtered_source.h"
#include "query/executor/routes/route_support.h"
#include "query/executor/window/window_functions.h"
#include "query/executor/select/scan_pushdown.h"
#include "query/executor/select/subqueries/subqueries.h"
#include "query/sql_parser/expr_text.h"
#include "storage/api/merged_reads.h"
#include "storage/api/scan_kernels.h"

namespace zarn::query {

namespace {

using Positions = std::vector<uint64_t>;

// Reading this many candidate rows costs about what a scan of one more
// column does.
constexpr size_t kFewCandidates = 8192;

// Below this share of a large table's rows, reading the scan's rows by
// position beats folding every row group.
constexpr uint64_t kGroupedShare = 16;
constexpr uint64_t kLargeTable = 32768;
constexpr uint64_t kProbe = 2048;

}  // namespace

FastPath<RouteAnswer> scan_filter_projection(RouteInput& in) {
  const sql::SelectStatement& stmt = in.stmt;
  if (!stmt.where_clause || scan_row_budget(stmt) || contains_subquery(*stmt.where_clause)) return not_applicable;
  auto nowhere_else = [](const std::string&) { return false; };
  std::vector<sql::SqlExpr> pushed, rest;
  std::vector<joins::ColumnComparison> compared;
  std::vector<std::string> condition_columns;
  auto read_for_condition = [&](std::string name) {
    if (std::find(condition_columns.begin(), condition_columns.end(), name) == condition_columns.end())
      condition_columns.push_back(std::move(name));
  };
  for (sql::SqlExpr& c : joins::split_conjuncts(*stmt.where_clause)) {
    if (exact_scan_filter(in.table, c, in.names)) {
      std::vector<std::string> refs;
      sql::collect_expr_columns_into(c, refs);
      for (const std::string& ref : refs) read_for_condition(std::string(storage::bare_column_ref(ref)));
      pushed.push_back(std::move(c));
      continue;
    }
    std::vector<joins::ColumnComparison> pair;
    for (const std::string& name : in.names)
      if (pair.empty()) pair = joins::own_column_comparisons(in.table, c, name, nowhere_else);
    if (pair.size() == 1) {
      read_for_condition(pair.front().left);
      read_for_condition(pair.front().right);
      compared.push_back(std::move(pair.front()));
      continue;
    }
    rest.push_back(std::move(c));
  }
  if (pushed.empty() && compared.empty()) return not_applicable;
  // The rest is evaluated over the passing rows alone: it must not fail at
  // a row the conditions dropped.
  std::optional<sql::SqlExpr> residual = joins::and_all(std::move(rest));
  if (residual && !cannot_fail_per_row(*residual)) return not_applicable;
  std::optional<storage::ScanFilter> filter;
  if (!pushed.empty()) {
    filter = exact_scan_filter(in.table, *joins::and_all(std::move(pushed)), in.names);
    if (!filter) return not_applicable;
  }
  // The columns the general road reads for the rest of the statement, then
  // those the conditions alone read.
  sql::SelectStatement answered = stmt;
  answered.where_clause = residual;
  const storage::FilterOutput output = storage::filter_output(in.table, general_read_columns(answered));
  std::vector<std::string> shown;
  if (output.want_id) shown.push_back("_id");
  shown.insert(shown.end(), output.columns.begin(), output.columns.end());
  std::vector<std::string> columns = output.columns;
  bool with_id = output.want_id;
  for (const std::string& c : condition_columns) {
    if (c == "_id") with_id = true;
    else if (std::find(columns.begin(), columns.end(), c) == columns.end()) columns.push_back(c);
  }
  FastPath<std::shared_ptr<arrow::RecordBatch>> read = joins::read_filtered_source(
      in.table, columns, with_id, filter ? &*filter : nullptr, compared, {}, {}, &shown);
  if (!read.ok()) return std::move(read).without_value<RouteAnswer>();
  in.stmt.where_clause = std::move(residual);
  return RouteAnswer::source_batch(std::move(read).value());
}

FastPath<RouteAnswer> scan_filter_intersect(RouteInput& in) {
  if (!in.stmt.where_clause || scan_row_budget(in.stmt)) return not_applicable;
  if (!in.bound.reads_plain_values()) return not_applicable;
  const std::optional<storage::ScanFilter> filter = exact_scan_filter(in.table, *in.stmt.where_clause, in.names);
  const auto* both = filter ? filter->as<storage::ScanFilter::And>() : nullptr;
  if (!both) return not_applicable;
  // Both sides must have a scan; a string equality (cost 0) is read alone.
  ZARN_ASSIGN_OR_RETURN(std::optional<uint64_t> left_cost, storage::scan_filter_cost(in.table, *both->left));
  ZARN_ASSIGN_OR_RETURN(std::optional<uint64_t> right_cost, storage::scan_filter_cost(in.table, *both->right));
  if (!left_cost || !right_cost || *left_cost == 0 || *right_cost == 0) return not_applicable;
  // The side the zone maps rank cheaper is scanned first; when it names few
  // rows they are read alone, else the other side's scan narrows them.
  const bool right_first = *right_cost < *left_cost;
  const storage::ScanFilter& first = right_first ? *both->right : *both->left;
  const storage::ScanFilter& second = right_first ? *both->left : *both->right;
  const storage::StoredScan intersect = [&]() -> FastPath<Positions> {
    FastPath<Positions> one = storage::scan_filter_candidates(in.table, first);
    if (!one.ok() || one.value().size() <= kFewCandidates) return one;
    FastPath<Positions> other = storage::scan_filter_candidates(in.table, second);
    if (!other.ok()) return other;
    Positions both_sides;
    std::set_intersection(one.value().begin(), one.value().end(), other.value().begin(), other.value().end(),
                          std::back_inserter(both_sides));
    return few_enough_candidates(in.table, std::move(both_sides), std::nullopt);
  };
  FastPath<std::shared_ptr<arrow::RecordBatch>> read = storage::read_filter_candidates(
      in.table, *filter, intersect, storage::filter_output(in.table, std::nullopt));
  if (!read.ok()) return std::move(read).without_value<RouteAnswer>();
  in.stmt.where_clause.reset();
  return RouteAnswer::source_batch(std::move(read).value());
}

FastPath<RouteAnswer> scan_filter_read(RouteInput& in) {
  if (!in.stmt.where_clause) return not_applicable;
  // Only the columns the general road reads are built.
  const storage::FilterOutput output = general_read_output(in.table, in.stmt);
  FastPath<std::shared_ptr<arrow::RecordBatch>> pushed =
      read_pushed_where(in.table, *in.stmt.where_clause, in.names, scan_row_budget(in.stmt), &output);
  if (!pushed.ok()) return std::move(pushed).without_value<RouteAnswer>();
  in.stmt.where_clause.reset();
  return RouteAnswer::source_batch(std::move(pushed).value());
}

FastPath<RouteAnswer> scan_filter_groups(RouteInput& in) {
  const sql::SelectStatement& stmt = in.stmt;
  if (!stmt.where_clause || !statement_aggregates(stmt) || stmt.distinct_on || has_window_items(stmt))
    return not_applicable;
  const std::optional<std::vector<std::string>> columns = aggregation_columns(stmt);
  if (!columns) return not_applicable;
  // Names the table lacks (output aliases among them) are left out of the
  // read, as the general road's read leaves them out.
  for (const std::string& name : *columns)
    if (const BoundColumn c = in.bound.column(name); c.kind == BoundColumn::Kind::stored && !c.plain)
      return not_applicable;
  const std::optional<storage::ScanFilter> filter = exact_scan_filter(in.table, *stmt.where_clause, in.names);
  if (!filter) return not_applicable;
  const uint64_t stored = in.table.file_object().total_row_count();
  const storage::StoredScan few = [&]() -> FastPath<Positions> {
    if (stored < kLargeTable) return storage::scan_filter_candidates(in.table, *filter);
    // The first candidates lying twice as dense as the share foretell a
    // list past it: declined after one row group's scan. Otherwise the scan
    // stops one row past the share, a filter that keeps more declined
    // without listing every row it keeps.
    FastPath<storage::CandidatePrefix> first = storage::scan_filter_candidate_prefix(in.table, *filter, kProbe);
    if (!first.ok()) return std::move(first).without_value<Positions>();
    if (!first.value().whole && first.value().positions.back() < kProbe * kGroupedShare / 2) return not_applicable;
    FastPath<storage::CandidatePrefix> found =
        storage::scan_filter_candidate_prefix(in.table, *filter, stored / kGroupedShare + 1);
    if (!found.ok()) return std::move(found).without_value<Positions>();
    if (!found.value().whole || found.value().positions.size() > stored / kGroupedShare) return not_applicable;
    return std::move(found).value().positions;
  };
  // The columns the general road reads for the statement, as it reads them.
  storage::FilterOutput output{*columns, false};
  for (const std::string& name : *columns) output.want_id = output.want_id || name == "_id";
  std::erase(output.columns, std::string("_id"));
  FastPath<std::shared_ptr<arrow::RecordBatch>> read = storage::read_filter_candidates(in.table, *filter, few, output);
  if (!read.ok()) return std::move(read).without_value<RouteAnswer>();
  in.stmt.where_clause.reset();
  return RouteAnswer::source_batch(std::move(read).value());
}

}  // namespace zarn::query
