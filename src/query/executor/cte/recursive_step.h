// The step of a recursive WITH ("anchor UNION [ALL] step"), prepared once
// for every iteration. The step reads the previous iteration's new rows
// under one private table name whose rows change between runs; everything
// else about it stays, so that preparing does once what each run of it as
// a whole statement would do again: copy the tree with the CTE's name
// pointed at the work table, replace view references, and for a SELECT
// without joins resolve its FROM table's path. A run then answers the
// prepared SELECT directly. A small stored table that is the step's FROM
// and named nowhere else in it is read once (the rows the statement road
// reads when no route answers) and held under a second private name, so
// that a walk over a graph's edges does not open, check and scan the table
// again at every iteration; its rows are the statement's snapshot.
//
// Family "recursivestep": with its switch off (or for a step of another
// shape) every run is the statement road's run of the renamed step, as
// before. Either way a run gives the statement road's answer and errors.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "query/executor/core/execution_result.h"
#include "query/executor/core/materialized_tables.h"
#include "query/sql_parser/ast.h"

namespace zarn::query {

class RecursiveStep {
 public:
  // Stored tables this small may be held for the recursion.
  static constexpr uint64_t kHeldSourceRows = 1 << 16;

  // `step` with its references to `cte_name` read from `work_table`.
  RecursiveStep(std::string_view cte_name, const sql::SqlStatement& step, const std::string& work_table,
                const std::filesystem::path& base_dir, const std::filesystem::path& default_table_path);

  // The step over the rows the work table holds now. The first run
  // prepares; an error of preparing (a view file that cannot be read, a
  // tree over the memory budget) is the error every run of the statement
  // road would give, so it ends the recursion as that would.
  Result<ExecutionResult> run();

 private:
  Status prepare();
  // The FROM table held in memory where that is safe; its error is the one
  // the statement road's first run would give.
  Status hold_source();

  sql::SqlStatement renamed_;
  std::filesystem::path base_dir_;
  std::filesystem::path default_table_path_;
  bool prepared_ = false;
  // Set when runs skip the statement road: the views replaced, the source
  // resolved.
  std::optional<sql::SelectStatement> select_;
  std::filesystem::path source_path_;
  std::string held_name_;
  ScopedMaterializedTable held_;
};

}  // namespace zarn::query
