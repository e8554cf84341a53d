/*
 * Runs a connection's SQL in one owned query session and turns each result into either a row
 * batch, an affected-row count or an empty answer. Text, prepared and relation-backed statements
 * all end in `run`, which hands the session the SQL and, when binding succeeded, an already built
 * statement. Transaction state and the current database live in the session, so they carry over
 * from one call to the next.
 */
#include "server/pg/engine_session.h"

#include <arrow/api.h>

#include "common/tasks/query_memory.h"
#include "query/executor/core/context.h"
#include "query/executor/core/execution_result.h"
#include "query/executor/core/materialized_tables.h"
#include "query/executor/core/route_switches.h"
#include "query/executor/core/table_names.h"
#include "query/session/prepared_statement.h"
#include "query/session/session.h"

namespace zarn::server::pg {

namespace {

query::SessionOptions confined_options() {
  query::SessionOptions options;
  options.file_access = query::FileAccess::Confined;
  // One budget for everything the connection runs, when the environment sets one.
  if (std::optional<uint64_t> limit = query_memory_limit_from_environment())
    options.memory = std::make_shared<QueryMemoryTracker>(*limit);
  return options;
}

}  // namespace

EngineSession::EngineSession(std::filesystem::path data_dir)
    : session_(std::make_unique<query::Session>(std::move(data_dir), confined_options())) {}

// A transaction still open when the connection ends is rolled back here, while `session_` is still
// alive.
EngineSession::~EngineSession() { abandon_transaction(); }

// Does nothing without an open transaction. The rollback's status is dropped, so a caller does not
// learn of a failure.
void EngineSession::abandon_transaction() {
  if (session_->open_transaction()) (void)session_->execute("ROLLBACK");
}

Status EngineSession::use_database(std::string_view name) {
  return session_->use_database(name.empty() ? std::string_view("default") : name);
}

// Mirrors `use_database`: an empty session name is reported as "default", just as an empty
// requested name selects "default".
std::string EngineSession::database() const {
  std::string name = session_->database();
  return name.empty() ? "default" : name;
}

bool EngineSession::in_transaction() const { return session_->open_transaction().has_value(); }

void EngineSession::cancel() { session_->cancel(); }

bool EngineSession::busy() const { return session_->running() > 0; }

// Each slot pairs a placeholder's range with its parameter index, so the ranges must belong to
// this same `text`.
std::shared_ptr<query::PreparedStatement> EngineSession::prepare(std::string text,
                                                                 const std::vector<Placeholder>& placeholders) {
  std::vector<query::ParameterSlot> slots;
  slots.reserve(placeholders.size());
  for (const Placeholder& p : placeholders) slots.push_back({p.start, p.end, p.index});
  return std::make_shared<query::PreparedStatement>(std::move(text), std::move(slots));
}

// `substituted` must be the statement with `literals` already in place: it is what gets parsed
// whenever the bound tree is not used.
Result<EngineAnswer> EngineSession::execute_prepared(std::string_view substituted, query::PreparedStatement& prepared,
                                                     const std::vector<std::string>& literals) {
  // With the "prepared" family off the text is parsed, as the measure of
  // the bound tree.
  if (!query::route_family_enabled(*session_->variables(), "prepared")) return execute(substituted);
  FastPath<sql::SqlStatement> bound = prepared.bind(literals, substituted);
  // A failed bind is not an error for the client; the text takes the ordinary path instead.
  if (!bound.ok()) return execute(substituted);
  return run(substituted, &bound.value());
}

Result<EngineAnswer> EngineSession::execute(std::string_view sql) { return run(sql, nullptr); }

// `parsed` may be null, which leaves the session only the text; otherwise it must outlive the
// call, as `bound` does in `execute_prepared`.
Result<EngineAnswer> EngineSession::run(std::string_view sql, sql::SqlStatement* parsed) {
  query::CallOptions call;
  call.parsed = parsed;
  ZARN_ASSIGN_OR_RETURN(query::StatementResult r, session_->execute(sql, call));
  EngineAnswer answer;
  // BEGIN counts its transaction's id and COMMIT the rows it applied: a
  // transaction statement answers neither rows nor a count.
  if (r.outcome == query::Outcome::Begin || r.outcome == query::Outcome::Commit ||
      r.outcome == query::Outcome::TransactionControl)
    return answer;
  if (auto* n = r.result.as<query::ExecutionResult::RowsAffected>()) {
    answer.affected = n->count;
    return answer;
  }
  ZARN_ASSIGN_OR_RETURN(answer.rows, query::execution_result_to_batch(std::move(r.result)));
  return answer;
}

// Makes the given batches readable as tables for one statement. If two names resolve to the same
// path, the later batch replaces the earlier.
Result<EngineAnswer> EngineSession::execute_over(
    std::string_view sql, const std::vector<std::pair<std::string, std::shared_ptr<arrow::RecordBatch>>>& relations) {
  query::ThreadRelations held;
  {
    // Names are resolved under the session's own context, so the keys follow its base directory
    // and default table path. The block ends that context before the statement runs.
    const query::ExecutionContext ctx = session_->context();
    query::ExecutionContextGuard installed = query::enter_execution_context(ctx);
    for (const auto& [name, rows] : relations)
      held[query::resolve_table_path(name, ctx.base_dir, ctx.default_table_path)] = rows;
  }
  // Declared after `held`, so the guard is gone before the map is destroyed.
  query::ThreadRelationsGuard guard(held);
  return execute(sql);
}

}  // namespace zarn::server::pg
