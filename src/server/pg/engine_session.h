// The one place where the network server calls the engine. A connection owns
// one `EngineSession` over one engine session (query/session): its database
// directory (USE), its SET variables, its open transaction, file access
// confined to the data directory, a cancel token per running statement and a
// memory budget for the connection. Everything the engine answers comes back
// as rows, a count or an error.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"
#include "server/pg/sql_text.h"

namespace arrow {
class RecordBatch;
}  // namespace arrow

namespace zarn::sql {
struct SqlStatement;
}  // namespace zarn::sql

namespace zarn::query {
class Session;
class PreparedStatement;
}  // namespace zarn::query

namespace zarn::server::pg {

struct EngineAnswer {
  // Rows of a query, or the zero-row shape of an empty one.
  std::shared_ptr<arrow::RecordBatch> rows;
  // The count of a write; a transaction statement answers neither.
  std::optional<int64_t> affected;
};

class EngineSession {
 public:
  explicit EngineSession(std::filesystem::path data_dir);
  // An open transaction is rolled back: a connection that ends without
  // COMMIT leaves nothing of it behind.
  ~EngineSession();
  EngineSession(const EngineSession&) = delete;
  EngineSession& operator=(const EngineSession&) = delete;

  // Runs one statement in the session (inside its transaction when one is
  // open). BEGIN, COMMIT, ROLLBACK and the savepoint statements act on the
  // session's transaction; a failed COMMIT ends it.
  Result<EngineAnswer> execute(std::string_view sql);

  // A statement of one text with "$n" placeholders (as found in it), parsed
  // once for all its runs: each run binds the literal texts of its values.
  std::shared_ptr<query::PreparedStatement> prepare(std::string text, const std::vector<Placeholder>& placeholders);

  // `execute` of `substituted`, the prepared text with each placeholder
  // replaced by its parameter's literal (`literals[n - 1]` for "$n") with a
  // blank on each side: the prepared tree bound to the literals stands for
  // the text's parse, or, where the prepared form cannot stand for it, the
  // text is parsed (always, with the session's "prepared" route family
  // off). The answer is the same either way.
  Result<EngineAnswer> execute_prepared(std::string_view substituted, query::PreparedStatement& prepared,
                                        const std::vector<std::string>& literals);

  // `execute` with relations held in memory standing for the table names
  // they are paired with (each name resolved as the engine resolves a table
  // name the statement writes), seen by this statement only.
  Result<EngineAnswer> execute_over(
      std::string_view sql, const std::vector<std::pair<std::string, std::shared_ptr<arrow::RecordBatch>>>& relations);

  // "default" (any case) or empty: the data directory itself; any other name
  // must already be cleaned to letters, digits, '-' and '_' (a directory
  // under the data directory, made when missing).
  Status use_database(std::string_view name);
  std::string database() const;

  bool in_transaction() const;

  // Rolls back the open transaction, if any (the connection has ended).
  void abandon_transaction();

  // Stops the running statement, if any (from another thread).
  void cancel();
  // Whether a statement is running now (from another thread).
  bool busy() const;

 private:
  Result<EngineAnswer> run(std::string_view sql, sql::SqlStatement* parsed);

  std::unique_ptr<query::Session> session_;
};

}  // namespace zarn::server::pg
