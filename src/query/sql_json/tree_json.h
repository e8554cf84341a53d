// The JSON form of the SQL syntax tree, of the scalar Value and of the column
// type: the stored form of view queries in ".zarn_views.json".
//
// Writers append compact text and never fail. Readers take a JsonReader
// positioned before a value and return the value or an invalid-data error
// with its line and column; nothing partial is returned. Every record is
// written as an object with all its fields in declaration order and is read
// from an object (keys in any order, unknown keys skipped) or an array of its
// fields; enumerations are a bare name (no content) or {"Name": content}.
// The writer has no depth limit but the reader stops at 127 nested
// containers, and a non-finite float is written as null, which no float
// field reads: callers that must read back what they wrote check it.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "query/sql_json/json_reader.h"
#include "query/sql_json/json_writer.h"
#include "query/sql_parser/ast.h"

namespace zarn::sql::json {

// Scalar values and column types.
void serialize_value_json(const Value& v, JsonWriter& w);
Result<Value> deserialize_value_json(JsonReader& r);
Result<std::vector<Value>> json_read_value_list(JsonReader& r);
void serialize_data_type_json(DataType t, JsonWriter& w);
Result<DataType> deserialize_data_type_json(JsonReader& r);

// The SELECT body.
void serialize_select_statement_json(const SelectStatement& s, JsonWriter& w);
Result<SelectStatement> deserialize_select_statement_json(JsonReader& r);

// Select items, joins, ORDER BY items, window frames and FROM items.
void serialize_select_column_json(const SelectColumn& c, JsonWriter& w);
Result<SelectColumn> deserialize_select_column_json(JsonReader& r);
void serialize_join_clause_json(const JoinClause& j, JsonWriter& w);
Result<std::vector<JoinClause>> deserialize_join_clause_list_json(JsonReader& r);
void serialize_order_by_list_json(const std::vector<OrderByClause>& list, JsonWriter& w);
Result<std::vector<OrderByClause>> deserialize_order_by_list_json(JsonReader& r);
void serialize_optional_window_frame_json(const std::optional<WindowFrame>& f, JsonWriter& w);
Result<std::optional<WindowFrame>> deserialize_optional_window_frame_json(JsonReader& r);
void serialize_from_item_json(const FromItem& item, JsonWriter& w);
Result<FromItem> deserialize_from_item_json(JsonReader& r);
void serialize_option_list_json(const TextPairs& options, JsonWriter& w);
Result<TextPairs> json_read_option_pairs(JsonReader& r);

// Expressions.
void serialize_sql_expr_json(const SqlExpr& e, JsonWriter& w);
Result<SqlExpr> deserialize_sql_expr_json(JsonReader& r);
void serialize_optional_expr_json(const std::optional<SqlExpr>& e, JsonWriter& w);
Result<std::optional<SqlExpr>> json_read_optional_expr(JsonReader& r);
void serialize_expr_list_json(const std::vector<SqlExpr>& list, JsonWriter& w);
Result<std::vector<SqlExpr>> json_read_expr_list(JsonReader& r);

// Statements.
void serialize_sql_statement_json(const SqlStatement& s, JsonWriter& w);
Result<SqlStatement> deserialize_sql_statement_json(JsonReader& r);

// The views map {"name": SELECT body, ...}, read strictly: any refusal
// refuses the whole map; a repeated name keeps the later statement.
Result<std::map<std::string, SelectStatement>> json_read_view_map(JsonReader& r);

// Whole documents: the text of one tree, and its reading (only whitespace
// may follow the value).
std::string select_statement_to_json(const SelectStatement& s);
std::string sql_statement_to_json(const SqlStatement& s);
Result<SelectStatement> select_statement_from_json(std::string_view text);
Result<SqlStatement> sql_statement_from_json(std::string_view text);

}  // namespace zarn::sql::json
