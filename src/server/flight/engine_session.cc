/*
 * Runs SQL for the Flight server on a query session set up in the constructor, in three forms: a
 * whole batch, a row count, or batches handed to a sink. Each form passes the same cancel_ token
 * into its context, so one token covers every statement run here. A failed engine call returns its
 * error at once.
 */
#include "server/flight/engine_session.h"

#include <utility>
#include <vector>

#include <arrow/api.h>

#include "common/tasks/query_memory.h"
#include "query/executor/core/context.h"
#include "query/executor/core/execution_result.h"
#include "query/executor/core/read_only.h"
#include "query/executor/dispatch/entry.h"
#include "query/executor/dispatch/streaming.h"
#include "query/session/session.h"

namespace fs = std::filesystem;

namespace zarn::server::flight {

EngineSession::EngineSession(fs::path data_dir) : cancel_(std::make_shared<CancelToken>()) {
  query::SessionOptions options;
  options.file_access = query::FileAccess::Confined;
  // With no limit in the environment, options.memory keeps its default.
  if (auto limit = query_memory_limit_from_environment())
    options.memory = std::make_shared<QueryMemoryTracker>(*limit);
  session_ = std::make_shared<query::Session>(std::move(data_dir), std::move(options));
}

Result<bool> EngineSession::reads_only(std::string_view sql) { return query::reads_only(sql); }

Result<std::shared_ptr<arrow::RecordBatch>> EngineSession::execute(std::string_view sql) {
  ZARN_ASSIGN_OR_RETURN(auto result,
                        query::execute_in_context(session_->context(cancel_), sql));
  return query::execution_result_to_batch(std::move(result));
}

Result<int64_t> EngineSession::execute_counting(std::string_view sql) {
  ZARN_ASSIGN_OR_RETURN(auto result,
                        query::execute_in_context(session_->context(cancel_), sql));
  // A rows-affected result gives its count and a batch its number of rows; a null batch or any
  // other kind of result gives 0.
  if (const auto* n = result.as<query::ExecutionResult::RowsAffected>()) return n->count;
  if (const auto* b = result.as<query::ExecutionResult::Batch>()) return b->batch ? b->batch->num_rows() : 0;
  return int64_t{0};
}

Result<bool> EngineSession::stream(std::string_view sql, const Sink& sink) {
  ZARN_ASSIGN_OR_RETURN(auto outcome, query::execute_streaming(session_->context(cancel_),
                                                               sql, sink));
  // False tells the caller that the statement was not streamed; run_statement then passes the same
  // SQL to execute.
  return outcome.streamed;
}

}  // namespace zarn::server::flight
