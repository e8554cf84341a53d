// WHERE leaves an index lookup may answer, and the combination of id sets.
#include <gtest/gtest.h>

#include "query/executor/routes/index_id_sets.h"
#include "query/sql_parser/parser.h"

namespace zarn::query::routes {
namespace {

// The inputs may be unsorted and hold repeats; the result is ascending with each common id once,
// so {5, 1, 3, 3} and {3, 9, 5} give {3, 5}.
TEST(IntersectIdLists, SortsAndKeepsCommonIdsOnce) {
  const std::vector<std::tuple<RowIds, RowIds, RowIds>> cases{
      {{5, 1, 3, 3}, {3, 9, 5}, {3, 5}},
      {{}, {1, 2}, {}},
      {{7}, {7}, {7}},
      {{4, 2}, {1, 3}, {}},
  };
  for (const auto& [a, b, want] : cases) EXPECT_EQ(intersect_id_lists(a, b), want);
}

// Parses the text as the WHERE clause of a full SELECT, so the condition is built from the same
// tree a real statement yields.
std::optional<IndexCondition> condition_of(const std::string& where) {
  auto parsed = sql::parse_statement("SELECT * FROM t WHERE " + where);
  EXPECT_TRUE(parsed.ok()) << where;
  const auto* select = parsed->as<sql::SelectStatement>();
  // Plays the part of the table's schema. A name not listed has no type, which is the case for
  // both "missing" and "_id".
  ColumnTypeOf types = [](const std::string& name) -> std::optional<storage::DataType> {
    if (name == "i") return storage::DataType::Int32;
    if (name == "u") return storage::DataType::UInt64;
    if (name == "s") return storage::DataType::String;
    if (name == "f") return storage::DataType::Float64;
    return std::nullopt;
  };
  return index_condition(*select->where_clause, types);
}

TEST(IndexCondition, OnlyComparisonsAnIndexAnswersAsSqlDoes) {
  using Op = storage::IndexPredicate::Op;
  // `exact` tells whether the index answer needs no second check of the rows; it is compared only
  // when a condition is expected. With the literal on the left the operator has to turn round: 5 <
  // i becomes Gt on i.
  struct Case {
    std::string where;
    std::optional<Op> op;  // none: no condition
    bool exact;
  };
  const std::vector<Case> cases{
      {"i = 5", Op::Eq, true},
      {"5 < i", Op::Gt, true},
      {"(i <= -3)", Op::Le, true},
      {"t.i IN (1, 2)", Op::In, true},
      {"i BETWEEN 1 AND 9", Op::Between, true},
      {"s = 'x'", Op::Eq, true},
      {"i = NULL", Op::Eq, false},     // looked up, then checked again
      {"i = 2.5", std::nullopt, false},  // a float literal compares through a double in SQL
      {"s = 5", std::nullopt, false},
      {"i = 'x'", std::nullopt, false},
      {"u > -1", std::nullopt, false},  // an error the general road reports
      {"f = 1.0", std::nullopt, false},
      {"i <> 5", std::nullopt, false},
      {"i NOT IN (1)", std::nullopt, false},
      {"_id = 3", std::nullopt, false},
      {"missing = 3", std::nullopt, false},
      {"i = i", std::nullopt, false},
  };
  for (const Case& c : cases) {
    auto got = condition_of(c.where);
    // Has to be an ASSERT: past this point both sides hold a value or neither does, which makes
    // reading `*c.op` below valid.
    ASSERT_EQ(got.has_value(), c.op.has_value()) << c.where;
    if (!got) continue;
    EXPECT_EQ(got->predicate.op, *c.op) << c.where;
    EXPECT_EQ(got->exact, c.exact) << c.where;
  }
}

}  // namespace
}  // namespace zarn::query::routes
