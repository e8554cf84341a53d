// Answers for the introspection questions clients and tools ask that the
// engine's dialect does not know: version(), current_database(),
// current_schema, SHOW of a setting, set_config, the pg_catalog and
// information_schema relations, and the listing queries of psql's \dt and
// \d. Only statements that begin with SELECT or SHOW are answered here: a
// write that merely mentions a catalog name goes to the engine.
#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include "server/pg/engine_session.h"

namespace zarn::server::pg {

// The answer, or none when the statement is for the engine.
std::optional<std::shared_ptr<arrow::RecordBatch>> answer_catalog(std::string_view sql, EngineSession& session);

}  // namespace zarn::server::pg
