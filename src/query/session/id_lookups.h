// `_id` point and set lookups (WHERE _id = n, WHERE _id IN (...)), and one
// text equality an index answers with one row, answered from the table file
// alone, before any parsing, while the answer cannot differ from the
// executor's. Part of the session's fast roads ("python"
// route family); the caller checks that family's switch.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "query/executor/core/query_signature.h"
#include "storage/api/row_lookup.h"

namespace zarn::query {

// A table name as callers may hand it: every leading and trailing double
// quote removed, then every leading and trailing backquote.
std::string strip_name_quotes(std::string_view name);

// Where a lookup's table reference points, seen from a selection.
struct LookupScope {
  std::filesystem::path root;
  std::filesystem::path database_dir;
  std::string current_name;
  std::filesystem::path current_path;
};

// (table name, table file) of a reference in a SQL text. Quotes and
// backquotes around it are dropped; none or an empty one is the current
// table; "db.t" lies under the root ("default" or an empty database: the
// root itself); "default" and the current name keep the current path;
// another name lies in the database directory. File names keep letters,
// digits and "-" and turn every other character into "_" (at most 200
// bytes, cut at a character boundary).
std::pair<std::string, std::filesystem::path> resolve_lookup_table(const LookupScope& scope,
                                                                   const std::optional<std::string>& reference);

// Whether the signature is an `_id` point or set lookup (a cheap test
// before any table is opened).
bool is_id_lookup(const QuerySignature& signature);

struct StoredIdRows {
  std::vector<storage::Row> rows;  // one per distinct id, in id order; each holds "_id" and every column
  std::optional<std::vector<std::string>> columns;  // the text's projection; none: every column
  bool single = false;                              // the text names one id
};

// The rows of the lookup, or none when the signature is no such lookup or
// the answer could differ from the executor's: rows in memory, pending
// deletes or cell updates, a pending-row log, an id that is missing, a
// column the table lacks or shows otherwise than the executor, several ids
// outside `row_mode` (SELECT keeps table order, which the file alone does
// not tell). `row_mode` answers several ids in id order.
std::optional<StoredIdRows> stored_id_rows(const QuerySignature& signature, const LookupScope& scope, bool row_mode);

// Whether the signature may be one key equality over a table: a text
// equality (WHERE c = 'text'), or a generic text that integer_equality_of
// may read (WHERE c = 12); every column or a list.
bool is_key_lookup(const QuerySignature& signature);

// The one row a ready single-column index of the column holds under the key
// (a text for a text column, an integer for a 64-bit integer column), read
// as an `_id` lookup reads it; none when the index holds no row or several
// (the executor's reads shape those), when no such index can answer now
// (contents missing, or left behind by a write), or in every case
// stored_id_rows declines. `sql` is the text of the signature.
std::optional<StoredIdRows> indexed_key_rows(const QuerySignature& signature, const LookupScope& scope,
                                             std::string_view sql);

}  // namespace zarn::query
