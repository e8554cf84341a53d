// Running one SQL text for a storage object through its engine session, with
// the interpreter lock released around the engine; the default table path of
// its selection and the context for the methods' own engine calls. Shared by
// the SQL and Arrow methods.
#pragma once

#include <Python.h>

#include <memory>
#include <optional>
#include <string_view>
#include <string>

#include "python/bindings/base/storage_object.h"
#include "query/executor/core/execution_result.h"
#include "query/executor/core/query_signature.h"

namespace zarn::python {

// No table selected gives the database directory; a known name its mapped
// path; any other name the database directory joined with "<name>.zarn".
fs::path default_table_path(ZarnStorage& self);

// The storage object's execution context for one call (its session's, with
// the Ctrl-C token of the calling thread).
query::ExecutionContext execution_context(ZarnStorage& self);

// {"columns": [key], "rows": [[n]], "rows_affected": 0}
PyObject* count_table(std::string_view key, int64_t n);

// Runs the text in the storage object's session with the interpreter lock
// released (inside the calling thread's open transaction when it has one);
// RuntimeError with the engine's text on failure, and when another thread's
// transaction is open. Only `execute` answers a lone BEGIN, COMMIT, ROLLBACK
// or savepoint text with the session's transaction (`transaction_statements`);
// the other SQL methods hand it to the statement dispatcher.
// `fast_roads`: which of the session's text roads may answer a plain read;
// `stored_rows`: with all of them, the lookups' stored rows too.
// `signature`: the text's own, when the caller computed it.
query::StatementResult run_statement(ZarnStorage& self, const std::string& sql, bool transaction_statements,
                                     query::FastRoads fast_roads, const query::QuerySignature* signature = nullptr,
                                     bool stored_rows = false);
query::ExecutionResult run_sql(ZarnStorage& self, const std::string& sql);
// As run_sql, then the result as one batch (a count as the column "result").
std::shared_ptr<arrow::RecordBatch> run_sql_to_batch(ZarnStorage& self, const std::string& sql);

// {column: [values]} of the batch, in column order.
PyObject* batch_to_pydict(const arrow::RecordBatch& batch);
// [{column: value}] of the batch, one dict per row.
PyObject* batch_to_row_dicts(const arrow::RecordBatch& batch);

// SELECT * of the current table, under the caller's condition when one is
// given (parsed as exactly one expression) and up to `limit` rows;
// RuntimeError with the engine's text on failure (syntax errors included).
std::shared_ptr<arrow::RecordBatch> select_current_table(ZarnStorage& self, std::optional<std::string_view> clause,
                                                         std::optional<uint64_t> limit);

}  // namespace zarn::python
