// View expansion: every FROM reference to a view (a table name, quotes
// trimmed and lower-cased, that names a view of the catalog) becomes a
// subquery of the view's stored query, itself expanded, under the
// reference's alias or the name as written. Reaches FROM items, joins,
// expression subqueries and every nested statement.
//
// A view met again on its own expansion path, or views nested deeper than
// kMaxViewNesting, are refused with a clear error instead of recursing
// without end. A reference to a broken view gives that view's reason; when
// the file as a whole is unreadable, a name that `is_table` does not know
// gives the file's error.
#pragma once

#include <functional>
#include <string_view>

#include "common/result.h"
#include "query/executor/views/view_catalog.h"
#include "query/sql_parser/ast.h"

namespace zarn::query {

inline constexpr size_t kMaxViewNesting = 32;

using TableExists = std::function<bool(std::string_view name)>;

Status expand_views_in_statement(sql::SqlStatement& stmt, const ViewCatalog& catalog, const TableExists& is_table);
Status expand_select_views(sql::SelectStatement& stmt, const ViewCatalog& catalog, const TableExists& is_table);

// Each statement of the list expanded in place, in order.
Status rewrite_statements(std::vector<sql::SqlStatement>& list, const ViewCatalog& catalog,
                          const TableExists& is_table);

}  // namespace zarn::query
