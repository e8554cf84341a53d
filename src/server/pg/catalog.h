// Answers for the introspection questions clients and tools ask that the
// engine's dialect does not know. The text is first put in the engine's
// spelling (spelling: session functions as literals, literal casts); a
// statement over the pg_catalog and information_schema relations then runs
// in the engine over those relations held in memory (catalog_relations), so
// it answers what it asks. SHOW of a setting is answered here, and the
// questions of psql, psycopg, SQLAlchemy and pgbench that use what the
// engine lacks by client_questions. A question the engine refuses that
// names a relation this server never has rows in (pg_index, pg_policy, ...)
// answers no rows. Only statements that begin with SELECT, WITH or SHOW are
// answered here: a write that merely mentions a catalog name goes to the
// engine.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "server/pg/engine_session.h"

namespace zarn::server::pg {

// The answer (rows, or the engine's error for a statement over the catalog
// relations), or none when the statement is for the engine as it is.
std::optional<Result<std::shared_ptr<arrow::RecordBatch>>> answer_catalog(std::string_view sql,
                                                                         EngineSession& session);

// A table's columns as the engine reads them; a table it cannot read shows
// its `_id` alone.
std::vector<std::shared_ptr<arrow::Field>> table_fields(EngineSession& session, const std::string& table);

}  // namespace zarn::server::pg
