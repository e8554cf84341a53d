#include "server/pg/engine_session.h"

#include <arrow/api.h>

#include "query/executor/context.h"
#include "query/executor/entry.h"
#include "query/executor/execution_result.h"
#include "query/executor/query_signature.h"
#include "query/executor/txn/session_batch.h"
#include "query/sql_parser/parser.h"
#include "txn/manager.h"

namespace zarn::server::pg {

EngineSession::EngineSession(std::filesystem::path data_dir)
    : data_dir_(std::move(data_dir)), database_dir_(data_dir_), session_(std::make_shared<query::Session>()) {
  if (std::optional<uint64_t> limit = query_memory_limit_from_environment())
    memory_ = std::make_shared<QueryMemoryTracker>(*limit);
}

EngineSession::~EngineSession() { abandon_transaction(); }

void EngineSession::abandon_transaction() {
  if (active_txn_ && txn::transaction_is_active(*active_txn_)) (void)txn::abort_txn(*active_txn_);
  active_txn_.reset();
}

void EngineSession::use_database(std::string_view name) {
  std::string lowered(name);
  for (char& c : lowered) c = char(std::tolower(static_cast<unsigned char>(c)));
  if (name.empty() || lowered == "default") {
    database_ = "default";
    database_dir_ = data_dir_;
  } else {
    database_ = std::string(name);
    database_dir_ = data_dir_ / database_;
  }
}

void EngineSession::cancel() {
  std::lock_guard lock(running_mutex_);
  if (running_) running_->cancel();
}

bool EngineSession::busy() const {
  std::lock_guard lock(running_mutex_);
  return running_ != nullptr;
}

Result<EngineAnswer> EngineSession::execute(std::string_view sql) {
  // Outside a transaction a statement takes the executor's one door (its
  // parse cache and the shapes answered before parsing), as a Python
  // caller's does; transaction statements and everything inside an open
  // transaction run through the session batch, which carries it.
  const query::QuerySignature signature = query::compute_query_signature(sql);
  const bool direct = !active_txn_ && !signature.is<query::QuerySignature::Transaction>() &&
                      !signature.is<query::QuerySignature::MultiStatement>();
  std::vector<sql::SqlStatement> statements;
  if (!direct) {
    ZARN_ASSIGN_OR_RETURN(statements, sql::parse_statements(sql));
    for (auto& s : statements) ZARN_TRY(query::check_executable_depth(s));
    if (statements.empty()) return invalid_input("No query to execute");
  }

  query::ExecutionContext ctx;
  ctx.base_dir = database_dir_;
  ctx.default_table_path = database_dir_;
  ctx.root_dir = data_dir_;
  ctx.temp_dir = data_dir_ / ".zarn_tmp";
  ctx.session = session_;
  ctx.file_access = query::FileAccess::Confined;
  ctx.cancel = std::make_shared<CancelToken>();
  ctx.memory = memory_;
  {
    std::lock_guard lock(running_mutex_);
    running_ = ctx.cancel;
  }
  Result<std::pair<query::ExecutionResult, std::optional<uint64_t>>> r =
      [&]() -> Result<std::pair<query::ExecutionResult, std::optional<uint64_t>>> {
    if (direct) {
      ZARN_ASSIGN_OR_RETURN(query::ExecutionResult one, query::execute_with_signature(ctx, sql, signature));
      return std::pair{std::move(one), std::optional<uint64_t>()};
    }
    auto guard = query::enter_execution_context(ctx);
    return query::execute_session_statements(std::move(statements), ctx.base_dir, ctx.default_table_path,
                                             active_txn_);
  }();
  {
    std::lock_guard lock(running_mutex_);
    running_.reset();
  }
  if (!r.ok()) {
    // A failed COMMIT (or a transaction the manager ended) leaves none open.
    if (active_txn_ && !txn::transaction_is_active(*active_txn_)) active_txn_.reset();
    return std::move(r).error();
  }
  active_txn_ = r->second;
  EngineAnswer answer;
  query::ExecutionResult& result = r->first;
  if (auto* n = result.as<query::ExecutionResult::RowsAffected>()) {
    answer.affected = n->count;
    return answer;
  }
  ZARN_ASSIGN_OR_RETURN(answer.rows, query::execution_result_to_batch(std::move(result)));
  return answer;
}

}  // namespace zarn::server::pg
