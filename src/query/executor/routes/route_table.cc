/*
 * Pairs each table route of a SELECT with a cheap gate and puts them in the order they are tried,
 * which matters because the first answer ends the walk. The gates read only flags and counts of
 * the bound statement, so a route whose gate passes may still look closer and decline. Small
 * adapters give routes with other result types the common RouteAnswer: either a finished result,
 * or a source batch for the general road to complete. A walk sees one stage of the table, chosen
 * by whether the binding carries a text signature.
 */
#include "query/executor/routes/route_table.h"

#include <arrow/record_batch.h>

#include "query/executor/aggregation/batched_scan_route.h"
#include "query/executor/aggregation/driver.h"
#include "query/executor/core/context.h"
#include "query/executor/core/route_switches.h"
#include "query/executor/fulltext/fts_page_route.h"
#include "query/executor/preparse/table_reads.h"
#include "query/executor/routes/aggregate/mapped_aggregates.h"
#include "query/executor/routes/count_metadata.h"
#include "query/executor/routes/deep_offset.h"
#include "query/executor/routes/direct_columns.h"
#include "query/executor/routes/filtered_reads.h"
#include "query/executor/routes/group/code_group_by.h"
#include "query/executor/routes/group/distinct_on_rows.h"
#include "query/executor/routes/group/distinct_projection.h"
#include "query/executor/routes/group/numeric_group_by.h"
#include "query/executor/routes/group/ratio_groups.h"
#include "query/executor/routes/group/text_value_groups.h"
#include "query/executor/routes/id_range.h"
#include "query/executor/routes/index_read.h"
#include "query/executor/routes/point_lookup.h"
#include "query/executor/routes/scan/filter_scans.h"
#include "query/executor/routes/scan/late_where_read.h"
#include "query/executor/routes/scan/subquery_reads.h"
#include "query/executor/routes/scan/true_where.h"
#include "query/executor/routes/scan/value_set_counts.h"
#include "query/executor/routes/scan/whole_table_read.h"
#include "query/executor/routes/topk/mapped_topk_route.h"
#include "query/executor/select/vector_topk.h"
#include "query/executor/window/first_rows_route.h"
#include "query/executor/window/top_rows_route.h"

namespace zarn::query {

namespace {

// ---- gates: the shapes a route can serve, read from the bound statement ----

bool whole_table_count(const RouteInput& in) { return !in.bound.filtered && in.bound.items == 1; }

// Asks only that an order key and a limit are there: a limit of 0 passes too, and what the key is
// remains for the three top-k routes behind this gate to find out.
bool ordered_under_limit(const RouteInput& in) {
  return !in.bound.filtered && in.bound.order_keys > 0 && in.bound.limit.has_value();
}

bool filtered(const RouteInput& in) { return in.bound.filtered; }

// The counterpart of ordered_under_limit for statements with a WHERE. It guards two rows far apart
// in the table, fts_scored_id_page and filtered_topk, so a statement the first declines can still
// reach the second.
bool filtered_under_order_and_limit(const RouteInput& in) {
  return in.bound.filtered && in.bound.order_keys > 0 && in.bound.limit.has_value();
}

// Order keys are not looked at, so a statement with both ORDER BY and LIMIT passes as well and
// meets deep_offset before the top-k rows.
bool unfiltered_under_limit(const RouteInput& in) { return !in.bound.filtered && in.bound.limit.has_value(); }

// Does not ask for a WHERE, so routes behind it check that themselves: like_count, for one,
// declines when count_label gives no label, before it reads the WHERE clause.
bool aggregates(const RouteInput& in) { return !in.bound.joined && in.bound.aggregates; }

bool filtered_aggregating(const RouteInput& in) { return in.bound.filtered && aggregates(in); }

// One key or more, with or without a WHERE; routes that need a certain number of keys or a filter
// have to test for it.
bool grouped(const RouteInput& in) { return !in.bound.joined && in.bound.group_keys > 0; }
// Exactly one key: GROUP BY a passes, GROUP BY a, b has group_keys == 2 and does not.
bool unfiltered_grouping(const RouteInput& in) {
  return !in.bound.filtered && !in.bound.joined && in.bound.group_keys == 1;
}

// Tells that some order key exists, not that it is the group key; a passing gate is no proof of
// the order the name speaks of.
bool key_ordered_grouping(const RouteInput& in) {
  return unfiltered_grouping(in) && in.bound.order_keys > 0 && in.bound.limit.has_value();
}

// Unlike filtered_grouping below, whose name is close, this takes any number of keys from one up;
// swapping the two in a row would change which statements reach its route.
bool filtered_grouped(const RouteInput& in) { return in.bound.filtered && grouped(in); }

bool filtered_grouping(const RouteInput& in) {
  return in.bound.filtered && !in.bound.joined && in.bound.group_keys == 1;
}

// ---- the routes that live beside their own stages ----

FastPath<RouteAnswer> vector_distance_topk(RouteInput& in) {
  FastPath<std::shared_ptr<arrow::RecordBatch>> nearest = nearest_rows_for_order(in.table, in.stmt);
  // Both a decline and an error leave here with their state kept and only the value type changed:
  // walk_rows goes on after a decline but stops at an error.
  if (!nearest.ok()) return std::move(nearest).without_value<RouteAnswer>();
  // The batch is a source of rows and not the result, so the general road still has the rest of
  // the statement to apply to it.
  return RouteAnswer::source_batch(std::move(nearest).value());
}

// Its failures are declines: the general road answers and reports them.
FastPath<RouteAnswer> deep_offset(RouteInput& in) {
  FastPath<ExecutionResult> answer = routes::deep_offset_route(in.bound, in.stmt);
  // Returning the bare not_applicable drops any error, so the walk goes on to later rows;
  // without_value would have kept the error and ended it.
  if (!answer.ok()) return not_applicable;
  return RouteAnswer::finished(std::move(answer).value());
}

// Tried when the planner prefers an index path to the scan; planning never
// fails a query: its troubles give the scan.
FastPath<RouteAnswer> index_accelerated_read(RouteInput& in) {
  FastPath<ExecutionResult> answer = routes::planned_index_read(in.bound, in.stmt);
  // An error that comes back from the read itself is passed on and ends the walk, unlike in
  // deep_offset.
  if (!answer.ok()) return std::move(answer).without_value<RouteAnswer>();
  return RouteAnswer::finished(std::move(answer).value());
}

// Serves two rows, fast_numeric_group_by and filtered_numeric_group_by. Their gates differ only in
// whether a WHERE is present, so a statement passes one of them at most, and each case has its own
// place in the order and its own name in the trace.
FastPath<RouteAnswer> numeric_group_by(RouteInput& in) {
  FastPath<ExecutionResult> answer = routes::numeric_group_by(in.bound, in.stmt);
  if (!answer.ok()) return std::move(answer).without_value<RouteAnswer>();
  return RouteAnswer::finished(std::move(answer).value());
}

FastPath<RouteAnswer> batched_scan_aggregation(RouteInput& in) {
  FastPath<ExecutionResult> answer = try_batched_scan_group_by(in.table, in.stmt, in.names, in.table_path);
  if (!answer.ok()) return std::move(answer).without_value<RouteAnswer>();
  return RouteAnswer::finished(std::move(answer).value());
}

// The order: the shapes a text's signature names, answered before parsing; then distinct rows from the group
// codes, counts the table keeps, reads of few rows (nearest vectors, a ranked page of ids and scores, one row
// by id), folds that never hold the table as one batch, then the filtered reads, and last the whole columns the
// general road reads or the rows a WHERE's subqueries leave to it, and last every row the general road would read,
// read on the pool. A route of a later stage takes its place by its cost.
constexpr RouteRow kRoutes[] = {
    {"count_star_metadata", "preparse", text_counts_rows, text_count_star, RouteStage::Text},
    {"preparse_id_point_lookup", "preparse", text_reads_one_id, text_row_by_id, RouteStage::Text},
    {"preparse_id_set_lookup", "preparse", text_reads_ids, text_rows_by_ids, RouteStage::Text},
    {"preparse_scan", "preparse", text_reads_table, text_whole_table, RouteStage::Text},
    {"preparse_string_filter_scan", "preparse", text_reads_string_equal, text_string_equal, RouteStage::Text},
    {"preparse_numeric_range_scan", "preparse", text_reads_numeric_range, text_numeric_range, RouteStage::Text},
    {"preparse_like_scan", "preparse", text_reads_like, text_like, RouteStage::Text},
    {"preparse_key_lookup", "preparse", text_reads_integer_key, text_row_by_key, RouteStage::Text},
    {"fast_distinct_projection", "group", routes::distinct_projection_shape, routes::distinct_projection},
    {"fast_distinct_on", "group", routes::distinct_on_shape, routes::distinct_on_rows},
    {"count_star_metadata", "metadata", whole_table_count, count_star_metadata},
    {"fast_deep_offset", "offset", unfiltered_under_limit, deep_offset},
    {"vector_distance_topk", "vector", ordered_under_limit, vector_distance_topk},
    {"mapped_topk", "topk", ordered_under_limit, mapped_topk},
    {"mapped_length_topk", "topk", ordered_under_limit, mapped_length_topk},
    {"fts_scored_id_page", "fulltext", filtered_under_order_and_limit, fts_scored_id_page},
    {"id_point_lookup", "point", filtered, id_point_lookup},
    {"id_range_read", "point", filtered, id_range_read},
    {"statistics_true_where", "scan", filtered_aggregating, statistics_true_where},
    {"like_count", "scan", aggregates, like_count},
    {"not_filter_count", "scan", aggregates, not_filter_count},
    {"fast_exists_count", "scan", aggregates, exists_count},
    {"fast_in_subquery_count", "scan", aggregates, in_subquery_count},
    {"fast_dict_scalar_count", "scan", aggregates, dict_scalar_count},
    {"code_filtered_aggregate", "aggregate", aggregates, routes::code_filtered_aggregate},
    {"fast_filtered_string_agg", "aggregate", aggregates, routes::filtered_string_agg},
    {"filtered_aggregate_scan", "aggregate", aggregates, routes::filtered_aggregate_scan},
    {"fast_fused_filtered_aggregate", "fused", filtered_aggregating, routes::fused_filtered_aggregate},
    {"count_distinct_scan", "aggregate", aggregates, routes::count_distinct_scan},
    {"key_limited_group_by", "group", key_ordered_grouping, routes::key_limited_group_by},
    {"fast_numeric_group_by", "group", unfiltered_grouping, numeric_group_by},
    {"top_rows_per_partition", "window", numbered_top_rows, top_rows_per_partition},
    {"first_row_per_partition", "window", numbered_first_rows, first_row_per_partition},
    {"fast_fused_group_by", "fused", filtered_grouped, routes::fused_group_by},
    {"filtered_numeric_group_by", "group", filtered_grouping, numeric_group_by},
    {"fast_native_string_group_by", "group", grouped, native_string_group_by},
    {"fast_ratio_group_by", "group", grouped, ratio_group_by},
    {"fast_cached_case_count", "group", unfiltered_grouping, routes::cached_case_count},
    {"cached_group_by", "group", grouped, routes::cached_group_by},
    {"text_group_by", "group", grouped, routes::text_group_by},
    {"two_key_group_by", "group", grouped, routes::two_key_group_by},
    {"substr_group_by", "group", grouped, routes::substr_group_by},
    {"range_filtered_group_by", "group", grouped, routes::range_filtered_group_by},
    {"scan_filter_groups", "scan", aggregates, scan_filter_groups},
    {"batched_scan_pipeline", "aggregate", aggregates, batched_scan_aggregation},
    {"index_accelerated_read", "index", filtered, index_accelerated_read},
    {"filtered_topk", "topk", filtered_under_order_and_limit, filtered_topk},
    {"like_read", "scan", filtered, like_read},
    {"scan_filter_projection", "scan", filtered, scan_filter_projection},
    {"scan_filter_intersect", "scan", filtered, scan_filter_intersect},
    {"scan_filter_read", "scan", filtered, scan_filter_read},
    {"late_materialized_where_read", "late", filtered, late_materialized_where_read},
    {"direct_column_read", "direct", reads_whole_columns, direct_column_read},
    {"subquery_scan_pushdown", "join", filtered_by_subqueries, subquery_scan_pushdown, RouteStage::Parsed,
     "zarn_join_fast_paths"},
    {"parallel_table_read", "wholescan", reads_every_row, parallel_table_read},
};

}  // namespace

// The span views a constant array that lives as long as the program, so callers may keep it and
// pointers into it.
std::span<const RouteRow> table_routes() { return kRoutes; }

// Names are not unique: count_star_metadata stands once in each stage, and the search from the top
// returns the text stage's row.
const RouteRow* find_table_route(std::string_view name) {
  for (const RouteRow& row : kRoutes)
    if (row.name == name) return &row;
  return nullptr;
}

// A row with its own switch never consults its family: subquery_scan_pushdown is of family "join",
// yet only zarn_join_fast_paths decides here.
bool route_row_enabled(const RouteRow& row) {
  return row.own_switch.empty() ? route_family_enabled(row.family) : session_switch_on(row.own_switch);
}

FastPath<RouteAnswer> walk_routes(std::span<const RouteRow> rows, RouteInput& input) {
  // Rows that name no stage default to Parsed, so a binding with a signature tries just the
  // leading preparse rows, and one without skips exactly those.
  const RouteStage stage = input.bound.signature ? RouteStage::Text : RouteStage::Parsed;
  // walk_rows tests the stage first, then the gate, then the switch: a gate is called only on a
  // binding of its own stage, and the session is asked only about rows whose shape fits.
  return walk_rows(
      rows, input, [stage](const RouteRow& row) { return row.stage == stage; }, route_row_enabled);
}

}  // namespace zarn::query
