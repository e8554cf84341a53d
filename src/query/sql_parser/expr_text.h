// Read-only walkers over the syntax tree: the text form of an expression,
// the columns a statement reads, and the window-call finders.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "query/sql_parser/ast.h"

namespace zarn::sql {

// The name of an expression item: a + Int64(1), UPPER(t.x), CAST(x AS Int64);
// kinds without a text of their own give their debug text.
std::string expr_text(const SqlExpr& e);

// The bare name of a column reference: the text after the last "." (the
// whole name when it has none).
std::string_view bare_column_name(std::string_view name);

bool select_is_plain_star(const std::vector<SelectColumn>& columns);
// Sorted, de-duplicated bare names used by the WHERE clause.
std::vector<std::string> where_clause_columns(const SelectStatement& s);
// Sorted, de-duplicated bare names the statement reads; none means every column.
std::optional<std::vector<std::string>> required_select_columns(const SelectStatement& s);
// Appends the bare names an expression reads. A subquery adds every name
// anywhere in it (any may be an outer reference), or kUnknownNames when it
// holds a source whose names cannot be seen.
void collect_expr_columns_into(const SqlExpr& e, std::vector<std::string>& out);
inline constexpr std::string_view kUnknownNames = "*";

struct WindowSpec {
  std::string name;
  std::vector<std::string> partition_by;
  std::vector<OrderByClause> order_by;
  std::optional<WindowFrame> frame;
};
std::optional<WindowSpec> first_window_spec(const SqlExpr& e);
void count_window_calls(const SqlExpr& e, size_t& count);
std::vector<std::string> window_argument_texts(const SqlExpr& e);

}  // namespace zarn::sql
