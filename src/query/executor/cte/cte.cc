#include "query/executor/cte/cte.h"

#include <arrow/api.h>
#include <unistd.h>

#include <atomic>
#include <optional>

#include <arrow/util/byte_size.h>

#include "common/tasks/cancel.h"
#include "query/executor/aggregation/group_keys.h"
#include "query/executor/core/context.h"
#include "query/executor/core/materialized_tables.h"
#include "query/executor/core/statement_road.h"
#include "query/executor/core/table_names.h"
#include "query/executor/cte/cte_references.h"
#include "query/executor/cte/recursive_step.h"
#include "query/executor/set_operations/row_sets.h"
#include "query/executor/set_operations/seen_rows.h"

namespace zarn::query {

namespace fs = std::filesystem;
using S = sql::SqlStatement;

namespace {

// What a batch's buffers hold (a slice counts its whole buffers).
uint64_t batch_bytes(const arrow::RecordBatch& batch) {
  return static_cast<uint64_t>(std::max<int64_t>(arrow::util::TotalBufferSize(batch), 0));
}

}  // namespace

namespace {

std::atomic<uint64_t> cte_counter{0};

// A private table name for this execution; the written name is sanitized
// before it becomes part of a path.
struct PrivateTable {
  std::string name;
  ScopedMaterializedTable entry;
  PrivateTable(std::string n, const fs::path& base_dir, const fs::path& default_table_path)
      : name(std::move(n)), entry(resolve_table_path(name, base_dir, default_table_path)) {}
};

std::string private_name(std::string_view cte, std::string_view role, uint64_t counter) {
  return "__cte_" + sanitize_table_stem(cte) + "_" + std::string(role) + std::to_string(::getpid()) + "_" +
         std::to_string(counter);
}

// The statement with its references to `name` pointed at `table`, run.
Result<ExecutionResult> execute_with_cte_table(std::string_view name, const S& stmt, const std::string& table,
                                               const fs::path& base_dir, const fs::path& default_table_path) {
  S copy = stmt;
  count_table_references(copy, name, nullptr, table);
  return execute_statement(std::move(copy), base_dir, default_table_path);
}

Result<BatchPtr> result_batch(Result<ExecutionResult> result, const char* what) {
  if (!result.ok()) return std::move(result).error();
  auto batch = execution_result_to_batch(std::move(*result));
  if (!batch.ok()) return invalid_data("{}{}", what, batch.error().message);
  return batch;
}

// The step rows that are new: not among the rows so far, each once.
Result<BatchPtr> new_rows(const BatchPtr& acc, const BatchPtr& step) {
  ZARN_ASSIGN_OR_RETURN(BatchPtr both, concatenate_rows(acc, step));
  AggregationBudget budget = AggregationBudget::from_environment();
  ZARN_ASSIGN_OR_RETURN(Groups groups, assign_groups(both->columns(), both->num_rows(), GroupRoute::Auto, &budget));
  std::vector<uint8_t> seen(groups.count(), 0);
  for (int64_t r = 0; r < acc->num_rows(); ++r) seen[groups.group_of_row[r]] = 1;
  std::vector<int64_t> keep;
  for (int64_t r = acc->num_rows(); r < both->num_rows(); ++r) {
    uint8_t& s = seen[groups.group_of_row[r]];
    if (s) continue;
    s = 1;
    keep.push_back(r - acc->num_rows());
  }
  if (static_cast<int64_t>(keep.size()) == step->num_rows()) return step;
  return take_batch_rows(step, keep);
}

std::vector<std::string> field_names(const BatchPtr& b) {
  std::vector<std::string> out;
  for (const auto& f : b->schema()->fields()) out.push_back(f->name());
  return out;
}

Result<ExecutionResult> materialize(const S::Cte& cte, const S& body, const fs::path& base_dir,
                                    const fs::path& default_table_path, uint64_t counter) {
  ZARN_ASSIGN_OR_RETURN(BatchPtr rows, result_batch(execute_statement(body, base_dir, default_table_path),
                                                     "CTE body must return a result set: "));
  if (!cte.column_aliases.empty()) {
    ZARN_ASSIGN_OR_RETURN(rows, apply_cte_column_aliases(rows, cte.column_aliases));
  }
  PrivateTable table(private_name(cte.name, "", counter), base_dir, default_table_path);
  table.entry.set(std::move(rows));
  return execute_with_cte_table(cte.name, *cte.main, table.name, base_dir, default_table_path);
}

Result<ExecutionResult> recursive(const S::Cte& cte, const sql::UnionStatement& body, const fs::path& base_dir,
                                  const fs::path& default_table_path, uint64_t counter) {
  // The anchor and the steps only read: every name they resolve at each
  // iteration keeps its file until the rows are gathered.
  std::optional<TablePathMemo> paths(std::in_place);
  ZARN_ASSIGN_OR_RETURN(BatchPtr anchor, result_batch(execute_statement(*body.left, base_dir, default_table_path),
                                                       "Recursive CTE anchor must return a result set: "));
  if (!cte.column_aliases.empty()) {
    ZARN_ASSIGN_OR_RETURN(anchor, apply_cte_column_aliases(anchor, cte.column_aliases));
  }
  if (!body.all) {
    ZARN_ASSIGN_OR_RETURN(anchor, distinct_batch_rows(anchor));
  }
  const std::vector<std::string> names = field_names(anchor);
  PrivateTable work(private_name(cte.name, "work_", counter), base_dir, default_table_path);
  // Every iteration's rows are kept as they come and joined once. UNION
  // tells new rows from those so far through a set of their values (time
  // linear in the step); a column kind the set cannot hold sends it to
  // regrouping all rows so far, which `acc` then holds.
  AggregationBudget budget = AggregationBudget::from_environment();
  std::optional<SeenRows> seen;
  if (!body.all) {
    seen.emplace(&budget);
    FastPath<std::vector<int64_t>> first = seen->add_new(*anchor);
    if (first.is_error()) return std::move(first).error();
    if (!first.ok()) seen.reset();
  }
  std::vector<BatchPtr> parts{anchor};
  BatchPtr acc, fresh = anchor;
  RecursiveStep step_query(cte.name, *body.right, work.name, base_dir, default_table_path);
  // Up to the cap, every iteration may add rows; one more step shows
  // whether the recursion has ended.
  for (int i = 0; fresh->num_rows() > 0; ++i) {
    ZARN_TRY(check_cancelled());
    work.entry.set(fresh);
    ZARN_ASSIGN_OR_RETURN(BatchPtr step, result_batch(step_query.run(), "CTE body must return a result set: "));
    if (step->num_columns() != static_cast<int>(names.size()))
      return invalid_data("Recursive CTE '{}': the step returns {} columns, the anchor {}", cte.name,
                          step->num_columns(), names.size());
    // The anchor's names; types meet when the rows are joined (a column of
    // only NULLs takes the other's type, integers of two widths widen).
    ZARN_ASSIGN_OR_RETURN(step, apply_cte_column_aliases(step, names));
    if (!body.all && seen) {
      FastPath<std::vector<int64_t>> kept = seen->add_new(*step);
      if (kept.is_error()) return std::move(kept).error();
      if (kept.ok()) {
        if (static_cast<int64_t>(kept.value().size()) != step->num_rows()) {
          ZARN_ASSIGN_OR_RETURN(step, take_batch_rows(step, kept.value()));
        }
      } else {
        seen.reset();
      }
    }
    if (!body.all && !seen) {
      if (!acc) {
        ZARN_ASSIGN_OR_RETURN(acc, concatenate_rows(parts));
        parts = {acc};
      }
      ZARN_ASSIGN_OR_RETURN(step, new_rows(acc, step));
    }
    fresh = step;
    if (fresh->num_rows() == 0) break;
    // The iterations' rows are all held until the end: they draw on the
    // statement's budget.
    ZARN_TRY(budget.charge(batch_bytes(*fresh), "the recursive query's rows",
                           "give the recursive step a stop condition"));
    if (i == kRecursiveCteIterationCap)
      return invalid_input("Recursive CTE '{}' did not finish within {} iterations", cte.name,
                           kRecursiveCteIterationCap);
    if (acc) {
      ZARN_ASSIGN_OR_RETURN(acc, concatenate_rows(acc, fresh));
      parts = {acc};
    } else {
      parts.push_back(fresh);
    }
  }
  ZARN_ASSIGN_OR_RETURN(acc, concatenate_rows(parts));
  paths.reset();  // `main` may write
  PrivateTable table(private_name(cte.name, "", counter), base_dir, default_table_path);
  table.entry.set(acc);
  return execute_with_cte_table(cte.name, *cte.main, table.name, base_dir, default_table_path);
}

}  // namespace

Result<ExecutionResult> execute_cte(const S::Cte& cte, const fs::path& base_dir, const fs::path& default_table_path) {
  const uint64_t counter = cte_counter.fetch_add(1);
  S main = *cte.main;
  const size_t uses = count_table_references(main, cte.name);
  if (uses == 0) return execute_statement(std::move(main), base_dir, default_table_path);
  if (cte.recursive) {
    const auto* u = cte.body->as<sql::UnionStatement>();
    S step = u ? *u->right : S(sql::SelectStatement{});
    if (u && u->set_op == sql::SetOperation::Union && count_table_references(step, cte.name) > 0) {
      record_route("cte_recursive");
      return recursive(cte, *u, base_dir, default_table_path, counter);
    }
  }
  if (uses == 1 && cte.column_aliases.empty() && (cte.body->is<sql::SelectStatement>() || cte.body->is<sql::UnionStatement>())) {
    record_route("cte_inline");
    const S narrowed = prune_cte_body_columns(cte.name, *cte.body, main);
    count_table_references(main, cte.name, &narrowed);
    return execute_statement(std::move(main), base_dir, default_table_path);
  }
  record_route("cte_materialize");
  // Column aliases name the body's columns by position: nothing is pruned then.
  if (!cte.column_aliases.empty()) return materialize(cte, *cte.body, base_dir, default_table_path, counter);
  return materialize(cte, prune_cte_body_columns(cte.name, *cte.body, main), base_dir, default_table_path, counter);
}

}  // namespace zarn::query
