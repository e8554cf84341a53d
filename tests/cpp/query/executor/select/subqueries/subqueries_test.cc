// Which references of a subquery belong to the outer query, and the
// subquery bound to one outer row.
#include <gtest/gtest.h>

#include <arrow/api.h>

#include "query/executor/select/subqueries/subqueries.h"
#include "query/sql_parser/parser.h"

namespace zarn::query {
namespace {

sql::SelectStatement subquery_of(std::string_view where) {
  auto stmt = sql::parse_statement(std::string("SELECT k FROM s WHERE ") + std::string(where));
  EXPECT_TRUE(stmt.ok()) << stmt.error().message;
  return *stmt->as<sql::SelectStatement>();
}

// The outer batch: one row of columns id (UInt64), x (Int64, NULL), d (date),
// name (text).
std::shared_ptr<arrow::RecordBatch> outer_row() {
  arrow::UInt64Builder id;
  arrow::Int64Builder x;
  arrow::Date32Builder d;
  arrow::StringBuilder name;
  EXPECT_TRUE(id.Append(uint64_t{1} << 63).ok() && x.AppendNull().ok() && d.Append(19000).ok() &&
              name.Append("n").ok());
  std::shared_ptr<arrow::Array> a, b, c, e;
  EXPECT_TRUE(id.Finish(&a).ok() && x.Finish(&b).ok() && d.Finish(&c).ok() && name.Finish(&e).ok());
  auto schema = arrow::schema({arrow::field("_id", arrow::uint64()), arrow::field("x", arrow::int64()),
                               arrow::field("d", arrow::date32()), arrow::field("name", arrow::utf8())});
  return arrow::RecordBatch::Make(schema, 1, {a, b, c, e});
}

TEST(Subqueries, OuterReferencesAreFoundInEveryExpressionKind) {
  auto outer = outer_row();
  struct Case {
    const char* where;
    std::vector<std::string> refs;
  } cases[] = {
      {"s.k = t.x", {"t.x"}},
      {"s.k BETWEEN t.x AND 5", {"t.x"}},
      {"t.x BETWEEN s.a AND s.b", {"t.x"}},
      {"s.k IN (1, 2) AND t.name IS NOT NULL", {"t.name"}},
      {"CASE WHEN s.k > t.x THEN 1 ELSE 0 END = 1", {"t.x"}},
      {"UPPER(s.w) = t.name AND CAST(s.k AS DOUBLE) > t.x", {"t.name", "t.x"}},
      {"s.x = 1", {}},        // the inner table's own qualifier
      {"k = x", {}},          // unqualified names are inner
      {"s.k = t.nope", {}},   // no such outer column
  };
  for (const auto& c : cases) {
    auto refs = correlated_outer_columns(subquery_of(c.where), *outer->schema(), nullptr, {});
    EXPECT_EQ(refs, c.refs) << c.where;
  }
}

TEST(Subqueries, OuterValuesBecomeTypedLiterals) {
  auto outer = outer_row();
  auto sub = subquery_of("s.id = t._id AND s.day = t.d AND s.v = t.x AND t.x IS NULL AND t.x BETWEEN 1 AND 2");
  auto refs = correlated_outer_columns(sub, *outer->schema(), nullptr, {});
  ASSERT_EQ(refs, (std::vector<std::string>{"t._id", "t.d", "t.x"}));
  auto bound = substitute_outer_refs(sub, *outer, 0, refs, {});
  ASSERT_TRUE(bound.ok()) << bound.error().message;
  std::string text = sql::debug_text(*bound->where_clause);
  // _id keeps its unsigned value, the date its day count; NULL stays NULL and
  // the tests on it are decided.
  EXPECT_NE(text.find("UInt64(9223372036854775808)"), std::string::npos) << text;
  EXPECT_NE(text.find("Date(19000)"), std::string::npos) << text;
  EXPECT_NE(text.find("Literal(Null)"), std::string::npos) << text;
  EXPECT_NE(text.find("Literal(Bool(true))"), std::string::npos) << text;
  EXPECT_EQ(text.find("t."), std::string::npos) << text;
}

}  // namespace
}  // namespace zarn::query
