// The interface of a table route: one way to answer a SELECT over one plain
// table quicker than the general road. A route answers (a finished result,
// or the rows the general road finishes), declines with "not applicable"
// (the next route is tried), or fails (the statement fails with its error).
// A route never answers partially: it declines unless it can give exactly
// the general road's answer, for every storage state the table can be in.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "common/result.h"
#include "query/executor/binder/bound_select.h"
#include "query/executor/core/execution_result.h"
#include "query/sql_parser/ast.h"

namespace arrow {
class RecordBatch;
}
namespace zarn::storage {
class TableStorage;
}

namespace zarn::query {

// The statement bound over its table; `table`, `table_path` and `names`
// name the parts of the bound table's handle.
struct RouteInput {
  RouteInput(const BoundSelect& b, sql::SelectStatement& s)
      : bound(b), table(*b.table.storage), stmt(s), table_path(b.table.path), names(b.table.names) {}

  const BoundSelect& bound;
  storage::TableStorage& table;
  // A route may change the statement only when it answers (a source batch
  // that already passed the WHERE takes the WHERE off, for example).
  sql::SelectStatement& stmt;
  const std::filesystem::path& table_path;
  // The names the FROM item goes by: the table, then its alias if any.
  const std::vector<std::string>& names;
};

// A route's answer: the statement's finished result, or a batch of the
// table's rows that the general road finishes (WHERE still on the statement,
// ORDER BY, OFFSET/LIMIT, the select list, aggregation).
class RouteAnswer {
 public:
  static RouteAnswer finished(ExecutionResult result) { return RouteAnswer(std::move(result)); }
  static RouteAnswer source_batch(std::shared_ptr<arrow::RecordBatch> batch) { return RouteAnswer(std::move(batch)); }

  bool is_finished() const { return v_.index() == 0; }
  ExecutionResult& result() { return std::get<0>(v_); }
  std::shared_ptr<arrow::RecordBatch>& batch() { return std::get<1>(v_); }

 private:
  explicit RouteAnswer(ExecutionResult r) : v_(std::in_place_index<0>, std::move(r)) {}
  explicit RouteAnswer(std::shared_ptr<arrow::RecordBatch> b) : v_(std::in_place_index<1>, std::move(b)) {}
  std::variant<ExecutionResult, std::shared_ptr<arrow::RecordBatch>> v_;
};

using RouteFn = FastPath<RouteAnswer> (*)(RouteInput&);
using RouteGate = bool (*)(const RouteInput&);

}  // namespace zarn::query
