// Answers for the introspection questions clients and tools ask that the
// engine's dialect does not know. The session functions (version(),
// current_database(), current_user, current_schema, current_setting(name),
// pg_backend_pid(), set_config) become literals of the statement; a
// statement over the pg_catalog and information_schema relations runs in
// the engine over those relations held in memory (catalog_relations), so
// it answers what it asks. SHOW of a setting, and the questions of psql's
// meta-commands, psycopg's type lookup and pgbench's probe, which use
// functions and operators the engine lacks, are recognised by their text
// and answered here. Only statements that begin with SELECT, WITH or SHOW are
// answered here: a write that merely mentions a catalog name goes to the
// engine.
#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include "common/result.h"
#include "server/pg/engine_session.h"

namespace zarn::server::pg {

// The answer (rows, or the engine's error for a statement over the catalog
// relations), or none when the statement is for the engine as it is.
std::optional<Result<std::shared_ptr<arrow::RecordBatch>>> answer_catalog(std::string_view sql,
                                                                         EngineSession& session);

}  // namespace zarn::server::pg
