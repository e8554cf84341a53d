// GROUP BY folded into the last join's probe: the joined rows are never put
// together. Each piece of rows the probe forms is turned into the rows the
// grouping reads (by the caller's `prepare`: the join's WHERE and, for a
// grouping over a derived table of the join, the table's select list) and
// folded on the pool into a group state of its own; the pieces' states are
// merged on the joining thread in row order, the float values SUM and AVG
// read added to their groups' sums there in that order, so that groups,
// their order of first appearance and every sum are those of the general
// road's grouping over the whole joined batch, bit for bit.
//
// Shapes: what BatchGroupPlan folds (zero, one or two plain keys, COUNT,
// SUM, AVG, MIN, MAX of columns or row-wise expressions). The family switch
// is `SET VARIABLE zarn_probefold_routes = 'off'`.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "common/result.h"
#include "query/executor/aggregation/batch_group_plan.h"
#include "query/executor/aggregation/driver.h"
#include "query/executor/aggregation/memory_budget.h"
#include "query/executor/core/execution_result.h"
#include "query/executor/joins/join_output.h"
#include "query/sql_parser/ast.h"

namespace zarn::query::joins {

// Whether the session lets groupings fold into join probes.
bool probe_fold_enabled();

// Whether the expression reads more than its row: a session variable, the
// clock, random numbers. The pieces are folded on worker threads, which
// serve no session, so such an expression is left to the general road on
// the statement's thread.
bool reads_beyond_the_row(const sql::SqlExpr& e);

class ProbeGroupFold {
 public:
  using Prepare = std::function<Result<BatchPtr>(BatchPtr)>;

  // Whether the statement's grouping (WHERE aside) is of a shape the fold
  // takes, whatever its rows.
  static bool folds(const sql::SelectStatement& grouping);

  // `grouping` reads the columns of `rows_schema`, the schema `prepare`
  // gives every piece. None when the statement does not fold or reads a
  // name the rows lack or hold twice (the general road then answers).
  static std::unique_ptr<ProbeGroupFold> make(const sql::SelectStatement& grouping, const arrow::Schema& rows_schema,
                                              Prepare prepare, std::filesystem::path table_path);

  // What the join hands its pieces to.
  const JoinPieceFold& pieces() const { return pieces_; }

  // The grouped answer once every piece is closed (with no row joined,
  // the general road's over no rows). Not applicable when a piece did not
  // fold (a value the fold cannot take exactly, an evaluation that failed):
  // the general road then answers. Errors: the memory budget's, and the
  // general road's over no rows.
  FastPath<ExecutionResult> finish();

 private:
  ProbeGroupFold(const sql::SelectStatement& grouping, AggregationPlan aggregation, BatchGroupPlan empty,
                 Prepare prepare, std::filesystem::path table_path, const arrow::Schema& rows_schema);
  Status fold(size_t piece, BatchPtr rows);
  Status close(size_t piece);

  sql::SelectStatement grouping_;
  AggregationPlan aggregation_;
  BatchGroupPlan empty_;
  BatchGroupPlan merged_;
  Prepare prepare_;
  std::filesystem::path table_path_;
  std::shared_ptr<arrow::Schema> rows_schema_;  // what every prepared piece must be
  JoinPieceFold pieces_;
  // Folded pieces waiting for their turn to merge.
  std::mutex waiting_lock_;
  std::map<size_t, BatchGroupPlan> waiting_;
  std::atomic<bool> declined_{false};
  std::atomic<uint64_t> rows_folded_{0};
  // Per value slot, the groups' float sums, added in row order.
  std::vector<std::vector<double>> sums_;
  AggregationBudget budget_;
  uint64_t charged_ = 0;
  bool any_rows_ = false;
};

}  // namespace zarn::query::joins
