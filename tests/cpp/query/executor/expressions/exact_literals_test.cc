/*
 * Checks the folding of arithmetic on decimal literals, which works out the decimal result before
 * turning it into a double. An expression that is not folded yields std::nullopt.
 */
#include "query/executor/expressions/exact_literals.h"

#include <gtest/gtest.h>

#include "query/sql_parser/parser.h"

namespace zarn::query {
namespace {

std::optional<double> value_of(const std::string& expr) {
  auto stmt = sql::parse_statement("SELECT " + expr + " AS x");
  EXPECT_TRUE(stmt.ok()) << expr;
  const auto& item = stmt->as<sql::SelectStatement>()->columns[0];
  const auto* e = item.as<sql::SelectColumn::Expression>();
  EXPECT_TRUE(e) << expr;
  // Only the outermost operator is taken apart here; in (0.1 + 0.2) * 3 that is the
  // multiplication, and the sum is passed on as its left operand.
  const auto* b = e->expr.as<sql::SqlExpr::BinaryOp>();
  if (!b) return std::nullopt;
  return exact_literal_value(*b->left, b->op, *b->right);
}

// The comparison is exact on purpose: adding 0.1 and 0.2 as doubles gives 0.30000000000000004,
// which would fail against 0.3.
TEST(ExactLiterals, DecimalArithmeticRoundsOnce) {
  struct Case {
    const char* expr;
    std::optional<double> want;
  } cases[] = {
      {"0.06 - 0.01", 0.05},
      {"0.06 + 0.01", 0.07},
      {"0.1 + 0.2", 0.3},
      {"(0.1 + 0.2) * 3", 0.9},
      {"1 - 0.95", 0.05},
      {"-0.5 * 0.2", -0.1},
      {"1.5e-3 + 2e2", 200.0015},
      {"1 + 10", std::nullopt},        // integers keep their own exact arithmetic
      {"0.5 / 0.1", std::nullopt},     // division is not folded
      {"0.5 + x", std::nullopt},       // a column
      {"1e300 * 1e300", std::nullopt}, // past 38 digits
  };
  for (const auto& c : cases) EXPECT_EQ(value_of(c.expr), c.want) << c.expr;
}

}  // namespace
}  // namespace zarn::query
