// Shared fixtures of the expression tests: expressions parsed from SQL text,
// one small batch held plainly and with its text columns dictionary-encoded,
// and a one-line rendering of result arrays.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <arrow/api.h>
#include <arrow/compute/api.h>

#include "common/arrow_support.h"
#include "common/format.h"
#include "query/executor/expressions/arrow_kernels.h"
#include "query/executor/expressions/evaluator.h"
#include "query/sql_parser/parser.h"

namespace zarn::query::testing {

// The expression parsed from SQL text (as a WHERE clause, which takes any
// expression).
inline sql::SqlExpr parse_expr(const std::string& text) {
  auto st = sql::parse_statement("SELECT * FROM t WHERE " + text);
  EXPECT_TRUE(st.ok()) << text << ": " << (st.ok() ? "" : st.error().message);
  if (!st.ok()) return sql::SqlExpr(sql::SqlExpr::Literal{data::Value::null()});
  return *st->as<sql::SelectStatement>()->where_clause;
}

inline std::shared_ptr<arrow::Array> int64s(const std::vector<std::optional<int64_t>>& v) {
  return make_int64_array(v);
}
inline std::shared_ptr<arrow::Array> float64s(const std::vector<std::optional<double>>& v) {
  return make_float64_array(v);
}
inline std::shared_ptr<arrow::Array> texts(const std::vector<std::optional<std::string>>& v) {
  return make_string_array(v);
}
inline std::shared_ptr<arrow::Array> dictionary_encode(const std::shared_ptr<arrow::Array>& a) {
  EXPECT_TRUE(ensure_arrow_compute().ok());
  auto r = arrow::compute::DictionaryEncode(a);
  EXPECT_TRUE(r.ok());
  return r->make_array();
}

// The batch as given, and the same values with every Utf8 column
// dictionary-encoded.
inline std::pair<std::shared_ptr<arrow::RecordBatch>, std::shared_ptr<arrow::RecordBatch>> plain_and_dictionary(
    const std::vector<std::pair<std::string, std::shared_ptr<arrow::Array>>>& columns) {
  arrow::FieldVector plain_fields, dict_fields;
  arrow::ArrayVector plain_cols, dict_cols;
  for (const auto& [name, col] : columns) {
    plain_fields.push_back(arrow::field(name, col->type()));
    plain_cols.push_back(col);
    auto d = col->type_id() == arrow::Type::STRING ? dictionary_encode(col) : col;
    dict_fields.push_back(arrow::field(name, d->type()));
    dict_cols.push_back(d);
  }
  const int64_t n = columns.empty() ? 0 : columns[0].second->length();
  return {arrow::RecordBatch::Make(arrow::schema(plain_fields), n, plain_cols),
          arrow::RecordBatch::Make(arrow::schema(dict_fields), n, dict_cols)};
}

// "int64 [1, NULL]", "string ['a']", "bool [true]"; dictionaries decoded.
inline std::string render(std::shared_ptr<arrow::Array> a) {
  auto decoded = decode_dictionary(a);
  EXPECT_TRUE(decoded.ok());
  a = *decoded;
  std::string out = a->type()->ToString() + " [";
  for (int64_t i = 0; i < a->length(); ++i) {
    if (i) out += ", ";
    if (a->IsNull(i)) { out += "NULL"; continue; }
    switch (a->type_id()) {
      case arrow::Type::INT64: out += std::to_string(static_cast<const arrow::Int64Array&>(*a).Value(i)); break;
      case arrow::Type::DOUBLE: out += float_text(static_cast<const arrow::DoubleArray&>(*a).Value(i)); break;
      case arrow::Type::BOOL: out += static_cast<const arrow::BooleanArray&>(*a).Value(i) ? "true" : "false"; break;
      case arrow::Type::STRING: out += "'" + std::string(static_cast<const arrow::StringArray&>(*a).GetView(i)) + "'"; break;
      default: out += a->GetScalar(i).ValueOrDie()->ToString(); break;
    }
  }
  return out + "]";
}

// The rendering of the result, or "error: <message>".
inline std::string eval_text(const arrow::RecordBatch& batch, const sql::SqlExpr& e) {
  auto r = evaluate_expr(batch, e);
  if (!r.ok()) return "error: " + r.error().message;
  return render(*r);
}

}  // namespace zarn::query::testing
