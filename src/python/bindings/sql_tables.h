// Tables named in SQL texts, the caches a DDL text makes stale, and the
// `_id` lookups answered from the table file without the parser.
#pragma once

#include <Python.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "python/bindings/storage_object.h"
#include "query/executor/query_signature.h"

namespace zarn::python {

// (table name, table file) of a reference in a SQL text. Quotes and
// backquotes around it are dropped; none or an empty one is the current
// table; "db.t" lies under the root ("default" or an empty database: the
// root itself); "default" and the current name keep the current path;
// another name lies in the database directory. File names keep letters,
// digits and "-" and turn every other character into "_" (at most 200
// bytes, cut at a character boundary).
std::pair<std::string, fs::path> resolve_sql_table(ZarnStorage& self, const std::optional<std::string>& reference,
                                                   const std::string& current_name, const fs::path& current_path,
                                                   const fs::path& database_dir);

// Before a text runs: a TRUNCATE, INSERT OVERWRITE, DROP TABLE or ALTER
// TABLE (or a BEGIN block holding TRUNCATE) empties the instance's cache of
// open tables, whose handles it would leave stale.
void invalidate_caches_for_ddl_sql(ZarnStorage& self, std::string_view sql);

// The answer of an `_id` point or set lookup read from the table file (a new
// reference), or null when the signature is no such lookup or the answer
// could differ from the executor's: rows in memory, pending deletes or cell
// updates, a pending-row log, an id that is missing, a column the table
// lacks, several ids outside `row_mode` (SELECT keeps table order, which
// the file alone does not tell), the "python" route family switched off.
// `row_mode` answers a single id as {"row": {...}}.
PyObject* try_pk_fast_path(ZarnStorage& self, const query::QuerySignature& signature,
                           const std::string& current_name, const fs::path& default_table_path,
                           const fs::path& database_dir, bool row_mode);

}  // namespace zarn::python
