// One statement of a client, from text to answer: session commands (USE,
// \c, the settings clients SET on connecting), the emulated catalog, then
// the engine. Shared by the simple and the extended query protocol.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "server/pg/engine_session.h"

namespace zarn::server::pg {

// What one statement answered: rows (with their command word "SELECT"), or a
// command tag alone.
struct StatementAnswer {
  std::shared_ptr<arrow::RecordBatch> rows;
  std::string tag;
};

// An error for the client: SQLSTATE and message.
struct ClientError {
  std::string sqlstate;
  std::string message;
};

// A prepared statement's engine form and the literal texts of one run's
// values (`sql` is the prepared text with them in place).
struct PreparedRun {
  query::PreparedStatement* prepared = nullptr;
  const std::vector<std::string>* literals = nullptr;
};

// `prepared`: the engine takes the prepared form in place of parsing `sql`
// when the text reaches it as it is (no session command, catalog question
// or respelling took it); the answer is the text's either way.
Result<StatementAnswer> run_statement(EngineSession& session, std::string_view sql,
                                      const PreparedRun* prepared = nullptr);

// What a "DEALLOCATE [PREPARE] name" or "DEALLOCATE [PREPARE] ALL" names
// (none for ALL); not set when the text is no such statement. Drivers send
// it to forget their prepared statements, which the connection keeps.
std::optional<std::optional<std::string>> deallocate_target(std::string_view sql);

// The SQLSTATE a client sees for an engine error.
ClientError client_error(const Error& error);

// Whether the statement only reads (so that learning its result's shape may
// run it): SELECT, WITH, VALUES, SHOW, EXPLAIN and catalog questions.
bool reads_only(std::string_view sql);

// The USE / \c name cleaned so it stays one directory below the data
// directory: letters, digits and '-' kept, everything else '_'; "." and
// ".." and names with '/' as written (the session refuses them); none when
// the statement is not such a command.
std::optional<std::string> use_command_name(std::string_view sql);

}  // namespace zarn::server::pg
