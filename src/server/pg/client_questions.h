// The catalog questions of particular clients, answered by their text
// because they use what the engine lacks (OPERATOR(pg_catalog.~),
// to_regtype, format_type, pg_table_is_visible, "= ANY (ARRAY[...])"):
// psql's meta-commands (\dt, \di, \dv, \d, \d+, \l, \dn), psycopg's
// type lookup, SQLAlchemy's reflection of table names and columns, and
// pgbench's probe of its tables. Each answer has the columns the client
// reads; anything else answers none, for the engine to run.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "server/pg/catalog_relations.h"

namespace zarn::server::pg {

// psycopg's TypeInfo query: the one type to_regtype('name') names, or no
// row. `lowered` is the statement trimmed of leading comments, lower-cased.
std::optional<std::shared_ptr<arrow::RecordBatch>> answer_type_lookup(std::string_view sql,
                                                                     const std::string& lowered);

// psql's, SQLAlchemy's and pgbench's questions over the tables of `source`.
std::optional<std::shared_ptr<arrow::RecordBatch>> answer_client_question(std::string_view sql,
                                                                         const std::string& lowered,
                                                                         const CatalogSource& source);

}  // namespace zarn::server::pg
