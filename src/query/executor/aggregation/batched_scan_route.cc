#include "query/executor/aggregation/batched_scan_route.h"

#include <arrow/api.h>

#include <cstdlib>
#include <cstring>

#include "common/ascii.h"
#include "common/format.h"
#include "query/executor/aggregation/batch_fold.h"
#include "query/executor/aggregation/driver.h"
#include "query/executor/aggregation/statistics_route.h"
#include "query/executor/core/context.h"
#include "query/executor/core/route_switches.h"
#include "query/executor/core/table_names.h"
#include "query/executor/joins/hashing/join_keys.h"
#include "query/executor/select/scan_pushdown.h"
#include "query/executor/select/select_shape.h"
#include "query/sql_parser/expr_text.h"
#include "storage/api/scan_kernels.h"

namespace zarn::query {

namespace {

using Batch = std::shared_ptr<arrow::RecordBatch>;

bool has_window_item(const sql::SelectStatement& stmt) {
  for (const auto& c : stmt.columns) {
    if (c.as<sql::SelectColumn::WindowFunction>()) return true;
    if (auto* e = c.as<sql::SelectColumn::Expression>(); e && expr_contains_window(e->expr)) return true;
  }
  return false;
}

bool fold_turned_off() {
  const char* v = std::getenv("ZARN_BATCH_SCAN");
  return v && std::strcmp(v, "0") == 0;
}

sql::SelectStatement without_where(const sql::SelectStatement& stmt) {
  sql::SelectStatement copy = stmt;
  copy.where_clause.reset();
  return copy;
}

// The columns the statement reads that the table has; none when it reads
// none of them (the general road then reports what is missing).
std::optional<std::vector<std::string>> projection(const storage::TableStorage& table,
                                                   const sql::SelectStatement& stmt) {
  auto wanted = aggregation_columns(stmt);
  std::vector<std::string> names;
  if (!wanted) {
    for (const auto& [name, type] : table.column_schema()) names.push_back(name);
    names.push_back("_id");
  } else {
    for (const auto& n : *wanted)
      if ((n == "_id" || table.has_column(n)) && std::find(names.begin(), names.end(), n) == names.end())
        names.push_back(n);
  }
  // Such columns the batched reads hand back otherwise than the merged read.
  for (const auto& n : names)
    if (!reads_as_plain_value(table, n)) return std::nullopt;
  if (names.empty()) return std::nullopt;
  return names;
}

// The filtered, projected read of the table and the general GROUP BY.
FastPath<ExecutionResult> scan_group_pipeline(storage::TableStorage& table, const sql::SelectStatement& stmt,
                                              const storage::ScanFilter& filter, const StoragePath& table_path) {
  auto names = projection(table, stmt);
  if (!names) return not_applicable;
  auto read = storage::read_batches_for_group(table, storage::BatchScanRequest{*names, &filter});
  if (read.is_error()) return std::move(read).error();
  if (!read.applicable()) return not_applicable;
  auto rows = storage::scan_output_schema(std::move(read).value());
  if (!rows.ok()) return std::move(rows).error();
  auto answer = run_aggregation(std::move(rows).value(), without_where(stmt), table_path);
  if (!answer.ok()) return std::move(answer).error();
  record_route("scan_group_pipeline");
  return std::move(answer).value();
}

struct Folded {
  FoldOutcome outcome;
  uint64_t workers = 0;  // 0: folded serially
};

// Worker permits held for one fold, given back on every outcome.
class ScanWorkers {
 public:
  explicit ScanWorkers(uint64_t wanted) : granted_(acquire_scan_workers(wanted)) {}
  ~ScanWorkers() { release_scan_workers(granted_); }
  ScanWorkers(const ScanWorkers&) = delete;
  ScanWorkers& operator=(const ScanWorkers&) = delete;
  uint64_t granted() const { return granted_; }

 private:
  uint64_t granted_;
};

FastPath<Folded> folded(FastPath<FoldOutcome> outcome, uint64_t workers) {
  if (outcome.is_error()) return std::move(outcome).error();
  if (!outcome.applicable()) return not_applicable;
  return Folded{std::move(outcome).value(), workers};
}

// Tables this large are folded in partitions of consecutive row groups,
// merged in partition order. The float values of sums are kept until the
// merge (so that they add in row order): up to this many bytes of them.
constexpr uint64_t kPartitionedFoldRows = 200'000;
constexpr uint64_t kFoldPartitions = 8;
constexpr uint64_t kStagedSumBytes = uint64_t{1} << 30;

// How many partitions to fold: ZARN_PARALLEL_SCAN as a count when set (see
// choose_batch_parallelism), else by the table's size; 0 folds serially.
uint64_t fold_partitions(storage::TableStorage& table, const BatchGroupPlan& plan) {
  const uint64_t rows = table.active_row_count();
  if (rows * plan.summed_slots() * sizeof(double) > kStagedSumBytes) return 0;
  if (std::getenv("ZARN_PARALLEL_SCAN")) {
    auto [parallel, threads] = choose_batch_parallelism();
    return parallel ? threads : 0;
  }
  return rows >= kPartitionedFoldRows ? kFoldPartitions : 0;
}

// Partitions of about this many rows are folded in order by free workers
// while the plan holds at most so many groups. The scan gives each
// partition whole row groups (as many as it takes to make the partitions
// asked for): asked for more than the row groups of files written in the
// usual sizes, every row group is a partition, and the float values
// waiting to be added are a few row groups' at most.
constexpr uint64_t kOrderedFoldRows = 8'192;
constexpr size_t kOrderedFoldGroups = 1024;
constexpr uint64_t kOrderedFoldBytes = uint64_t{64} << 20;

// How many partitions to fold in order, and by how many workers at most: none
// unless the plan sums values and the table is as large as a partitioned
// fold's; ZARN_PARALLEL_SCAN, when set, decides as for partitioned folds
// (every row group a partition of its own).
std::pair<uint64_t, uint64_t> ordered_partitions(storage::TableStorage& table, const BatchGroupPlan& plan) {
  if (plan.summed_slots() == 0) return {0, 0};
  const uint64_t rows = table.active_row_count();
  if (std::getenv("ZARN_PARALLEL_SCAN")) {
    auto [parallel, threads] = choose_batch_parallelism();
    if (!parallel) return {0, 0};
    return {std::max<uint64_t>(rows, 2), threads};
  }
  if (rows < kPartitionedFoldRows) return {0, 0};
  // Grouped sums whose values would all fit the partitions' staging are left
  // to it: many groups merge faster there, and a first partition found to
  // hold too many costs a start over.
  if (plan.key_count() > 0 && rows * plan.summed_slots() * sizeof(double) <= kOrderedFoldBytes) return {0, 0};
  return {std::max<uint64_t>(2 * kFoldPartitions, rows / kOrderedFoldRows), kFoldPartitions};
}

FastPath<Folded> fold_table(storage::TableStorage& table, const BatchGroupPlan& plan, const sql::SqlExpr* where,
                            FoldFilter filter, AggregationBudget& budget) {
  // The scan reads the keys, the values and what the filter tests.
  std::vector<std::string> names = plan.scan_columns(), tested, evaluated;
  if (where) sql::collect_expr_columns_into(*where, tested);
  if (filter.predicate) sql::collect_expr_columns_into(*filter.predicate, evaluated);
  for (auto& e : evaluated) e = std::string(strip_table_qualifier(e));
  auto named_in = [](const std::vector<std::string>& among, std::string_view name) {
    return std::any_of(among.begin(), among.end(), [&](const std::string& n) { return iequals_ascii(n, name); });
  };
  // Columns only the pushed filter reads are never decoded past its test.
  std::vector<std::string> filter_only;
  for (const auto& t : tested) {
    std::string bare(strip_table_qualifier(t));
    if (std::find(names.begin(), names.end(), bare) != names.end()) continue;
    if (!named_in(names, bare) && !named_in(evaluated, bare)) filter_only.push_back(bare);
    names.push_back(std::move(bare));
  }
  // The key lanes take dictionary text entry by entry.
  const storage::BatchScanRequest request{std::move(names), filter.filter, /*dictionary_text=*/true,
                                          std::move(filter_only)};
  // Sums of few groups: small partitions merged in order as they fold, so
  // that the float values waiting to be added stay few at any size.
  if (const auto [parts, wanted] = ordered_partitions(table, plan); parts >= 2) {
    auto parts_read = storage::scan_batches(table, request, parts);
    if (parts_read.is_error()) return std::move(parts_read).error();
    if (!parts_read.applicable()) return not_applicable;
    if (parts_read.value().size() >= 2) {
      ScanWorkers workers(wanted);
      if (workers.granted() >= 2) {
        auto ordered = run_ordered_batch_fold(parts_read.value(), filter, plan, budget, workers.granted(),
                                              kOrderedFoldGroups);
        if (ordered.is_error()) return std::move(ordered).error();
        if (!ordered.applicable()) return not_applicable;
        if (ordered.value()) return Folded{std::move(*ordered.value()), workers.granted()};
      }
    }
  }
  if (const uint64_t partitions = fold_partitions(table, plan); partitions >= 2) {
    auto parts = storage::scan_batches(table, request, partitions);
    if (parts.is_error()) return std::move(parts).error();
    if (!parts.applicable()) return not_applicable;
    auto& sources = parts.value();
    // A table of one row group gives one partition: folded serially.
    if (sources.size() == 1) return folded(run_serial_batch_fold(sources[0], filter, plan, budget), 0);
    if (sources.size() > 1) {
      // Without free workers the partitions are folded one after another,
      // to the same answer.
      ScanWorkers workers(sources.size());
      const bool concurrent = workers.granted() >= 2;
      return folded(run_parallel_batch_fold(sources, filter, plan, budget, concurrent),
                    concurrent ? workers.granted() : 0);
    }
  }
  auto source = storage::open_batch_scan(table, request);
  if (!source.ok()) return std::move(source).error();
  if (!*source) return not_applicable;
  return folded(run_serial_batch_fold(**source, filter, plan, budget), 0);
}

}  // namespace

FastPath<ExecutionResult> try_batched_scan_group_by(storage::TableStorage& table, const sql::SelectStatement& stmt,
                                                    const std::vector<std::string>& table_names,
                                                    const StoragePath& table_path) {
  if (!stmt.joins.empty() || stmt.distinct || stmt.distinct_on || !statement_aggregates(stmt)) return not_applicable;
  for (size_t i = 0; i < stmt.group_by_exprs.size(); ++i)
    if (stmt.group_by_exprs[i]) return not_applicable;
  if (has_window_item(stmt)) return not_applicable;
  // Without WHERE a statement the fold cannot take is left to the general
  // road, which reads the same rows; with one, the scan-group pipeline
  // still spares reading what the filter rules out.
  // A WHERE no exact scan filter expresses: its conjuncts that one does
  // are pushed into the scan, and the rest, when it reads only the row's
  // own columns, is evaluated batch by batch over the rows they keep.
  std::optional<storage::ScanFilter> filter;
  std::optional<sql::SqlExpr> residual;
  if (stmt.where_clause) {
    filter = exact_scan_filter(table, *stmt.where_clause, table_names);
    if (!filter) {
      if (!row_wise_expression(*stmt.where_clause)) return not_applicable;
      std::vector<sql::SqlExpr> exact, rest;
      for (auto& c : joins::split_conjuncts(*stmt.where_clause))
        (exact_scan_filter(table, c, table_names) ? exact : rest).push_back(std::move(c));
      if (!exact.empty()) filter = exact_scan_filter(table, *joins::and_all(exact), table_names);
      residual = filter ? joins::and_all(std::move(rest)) : *stmt.where_clause;
    }
  }
  const sql::SqlExpr* predicate = residual ? &*residual : nullptr;
  auto fallback = [&]() -> FastPath<ExecutionResult> {
    // The pipeline applies the filter alone: a residual WHERE goes the
    // general road.
    if (!filter || residual || stmt.group_by.empty()) return not_applicable;
    return scan_group_pipeline(table, stmt, *filter, table_path);
  };
  auto aggregation = plan_aggregation(stmt);
  if (!aggregation.ok()) return std::move(aggregation).error();
  auto plan = BatchGroupPlan::make(stmt, aggregation.value());
  // Whole columns without keys may be answered by the statistics an
  // earlier fold recorded.
  if (plan && !stmt.where_clause && stmt.group_by.empty()) {
    auto known = statistics_groups_batch(table, aggregation.value());
    if (known.is_error()) return std::move(known).error();
    if (known.ok()) {
      AggregationBudget budget = AggregationBudget::from_environment();
      auto answer = finish_aggregation(std::move(known).value(), aggregation.value(), stmt, table_path,
                                       GroupRoute::Auto, budget);
      if (!answer.ok()) return std::move(answer).error();
      record_route("mmap_aggregation");
      return std::move(answer).value();
    }
  }
  if (!plan || fold_turned_off()) return fallback();

  AggregationBudget budget = AggregationBudget::from_environment();
  const FoldFilter pushed{filter ? &*filter : nullptr, predicate, route_family_enabled("filterfirst")};
  // Whole columns folded without keys leave their statistics for the next
  // such statement, when the table's rows all lie in its file.
  std::optional<storage::FileStamp> whole_columns;
  if (!stmt.where_clause && stmt.group_by.empty()) whole_columns = storage::settled_file_stamp(table);
  auto folded = fold_table(table, *plan, stmt.where_clause ? &*stmt.where_clause : nullptr, pushed, budget);
  if (folded.is_error()) return std::move(folded).error();
  if (!folded.applicable()) return fallback();
  if (whole_columns)
    storage::record_column_stats(table, *whole_columns, folded.value().outcome.plan.column_statistics());
  auto groups = folded.value().outcome.plan.groups_batch(aggregation.value());
  if (groups.is_error()) return std::move(groups).error();
  if (!groups.applicable()) return fallback();

  auto answer = finish_aggregation(std::move(groups).value(), aggregation.value(), stmt, table_path,
                                   GroupRoute::Auto, budget);
  if (!answer.ok()) return std::move(answer).error();
  record_route("batched_scan_pipeline");
  const Folded& f = folded.value();
  append_route_detail(f.workers ? format(" (batches={}, parallel={})", f.outcome.batches, f.workers)
                                : format(" (batches={})", f.outcome.batches));
  return std::move(answer).value();
}

}  // namespace zarn::query
