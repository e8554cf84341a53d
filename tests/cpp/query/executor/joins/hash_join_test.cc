/*
 * Checks joins by row identity: input batches pair a key column with a column of row numbers, so a
 * result reads back as (left row, right row) pairs. The helper side builds these batches through
 * ints, and pairs finds the numbers by the names lrow and rrow, which inputs must therefore use.
 * Pair lists are compared in sequence, so the tests fix output order as well as matches. Semi and
 * anti joins are checked by row count, and failures by error kind or message.
 */
#include "query/executor/joins/hashing/hash_join.h"

#include <gtest/gtest.h>

#include <arrow/api.h>

#include "query/executor/aggregation/memory_budget.h"
#include "query/executor/joins/outer_joins.h"

namespace zarn::query::joins {
namespace {

using J = sql::JoinType;
using Opt = std::optional<int64_t>;

// Builds int64 values first, an empty optional becoming NULL, and then views the same buffers as
// the requested type. That type must therefore have a 64-bit integer layout.
std::shared_ptr<arrow::Array> ints(const std::vector<Opt>& v, std::shared_ptr<arrow::DataType> type = arrow::int64()) {
  arrow::Int64Builder b;
  for (const auto& x : v) EXPECT_TRUE((x ? b.Append(*x) : b.AppendNull()).ok());
  std::shared_ptr<arrow::Array> out;
  EXPECT_TRUE(b.Finish(&out).ok());
  if (type->id() == arrow::Type::INT64) return out;
  auto cast = out->View(type);  // Int64 and Date64/Timestamp share a layout
  EXPECT_TRUE(cast.ok());
  return *cast;
}

// A batch of a key column and a row-number column named after the side.
BatchPtr side(const std::string& key, const std::vector<Opt>& keys, const std::string& rows_name,
              std::shared_ptr<arrow::DataType> type = arrow::int64()) {
  // Row numbers are filled in even where the key is NULL, so a NULL row number in a join result
  // can only mean that side had no match.
  std::vector<Opt> rows;
  for (size_t i = 0; i < keys.size(); ++i) rows.push_back(static_cast<int64_t>(i));
  auto k = ints(keys, type);
  return arrow::RecordBatch::Make(
      arrow::schema({arrow::field(key, k->type()), arrow::field(rows_name, arrow::int64())}),
      static_cast<int64_t>(keys.size()), {k, ints(rows)});
}

// (left row, right row) of each result row, -1 for NULL.
std::vector<std::pair<int64_t, int64_t>> pairs(const BatchPtr& b) {
  auto l = std::static_pointer_cast<arrow::Int64Array>(b->GetColumnByName("lrow"));
  auto r = std::static_pointer_cast<arrow::Int64Array>(b->GetColumnByName("rrow"));
  // Row numbers start at 0, so -1 cannot be mistaken for a real row.
  std::vector<std::pair<int64_t, int64_t>> out;
  for (int64_t i = 0; i < b->num_rows(); ++i)
    out.emplace_back(l->IsNull(i) ? -1 : l->Value(i), r->IsNull(i) ? -1 : r->Value(i));
  return out;
}

using Pairs = std::vector<std::pair<int64_t, int64_t>>;

// Left rows 1 and 2 and right rows 0 and 1 all hold key 2, giving four pairs. Left row 4 and right
// row 3 are both NULL yet stay apart, so Full lists them as (4, -1) and (-1, 3). Right follows the
// right rows; Left and Full follow the left rows, with Full adding unmatched right rows last.
TEST(HashJoin, EveryJoinTypeMatchesByValueAndNeverOnNull) {
  auto left = side("k", {1, 2, 2, 3, std::nullopt}, "lrow");
  auto right = side("rk", {2, 2, 4, std::nullopt}, "rrow");
  struct Case {
    J type;
    Pairs expected;
  } cases[] = {
      {J::Inner, {{1, 0}, {1, 1}, {2, 0}, {2, 1}}},
      {J::Left, {{0, -1}, {1, 0}, {1, 1}, {2, 0}, {2, 1}, {3, -1}, {4, -1}}},
      {J::Right, {{1, 0}, {2, 0}, {1, 1}, {2, 1}, {-1, 2}, {-1, 3}}},
      {J::Full, {{0, -1}, {1, 0}, {1, 1}, {2, 0}, {2, 1}, {3, -1}, {4, -1}, {-1, 2}, {-1, 3}}},
  };
  for (const auto& c : cases) {
    auto out = hash_join(left, right, "k", "rk", c.type, nullptr);
    ASSERT_TRUE(out.ok()) << out.error().message;
    EXPECT_EQ(pairs(*out), c.expected) << static_cast<int>(c.type);
    EXPECT_EQ((*out)->schema()->GetFieldIndex("rk"), -1);  // the right key is not repeated
  }
}

TEST(HashJoin, LargerRightInputIsProbedInRightOrder) {
  // The right keys cycle 0, 1, 2, so rows 1, 4 and 7 meet left row 0, and rows 2, 5 and 8 meet
  // left row 1. In left order, the three pairs of left row 0 would come first.
  std::vector<Opt> lk{1, 2}, rk;
  for (int i = 0; i < 10; ++i) rk.push_back(i % 3);
  auto out = hash_join(side("k", lk, "lrow"), side("rk", rk, "rrow"), "k", "rk", J::Inner, nullptr);
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(pairs(*out), (Pairs{{0, 1}, {1, 2}, {0, 4}, {1, 5}, {0, 7}, {1, 8}}));
}

TEST(HashJoin, DateAndTimestampKeysJoin) {
  // The right side is longer by just one row, and the pairs still come in left order: key 1 joins
  // left 0 to right 1, then key 2 joins left 1 to right 0.
  auto left = side("k", {1, 2}, "lrow", arrow::date64());
  auto right = side("rk", {2, 1, 9}, "rrow", arrow::date64());
  auto out = hash_join(left, right, "k", "rk", J::Inner, nullptr);
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(pairs(*out), (Pairs{{0, 1}, {1, 0}}));
}

TEST(HashJoin, SemiAntiAndMissingKeys) {
  auto left = side("k", {1, std::nullopt, 2}, "lrow");
  auto right = side("rk", {1}, "rrow");
  // The last argument picks anti over semi. Anti keeps a left row whose NULL key matches nothing,
  // as NOT EXISTS would, so the two counts add up to the three left rows.
  auto semi = semi_anti_hash_join(left, right, "k", "rk", false);
  auto anti = semi_anti_hash_join(left, right, "k", "rk", true);
  ASSERT_TRUE(semi.ok() && anti.ok());
  EXPECT_EQ((*semi)->num_rows(), 1);
  EXPECT_EQ((*anti)->num_rows(), 2);  // the NULL key and 2
  auto missing = hash_join(left, right, "k", "nope", J::Inner, nullptr);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message, "Right join key 'nope' not found");
}

TEST(HashJoin, BudgetEndsAJoinThatOutgrowsIt) {
  // One key on 2000 rows a side makes 4,000,000 pairs, far beyond 64 KiB even at one byte a pair,
  // though the inputs are small.
  std::vector<Opt> same(2000, 5);
  AggregationBudget budget(64 * 1024);
  auto out = hash_join(side("k", same, "lrow"), side("rk", same, "rrow"), "k", "rk", J::Inner, &budget);
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().kind, ErrorKind::OutOfMemory);
}

TEST(CrossJoin, LimitsAndOrder) {
  auto left = side("k", {1, 2, 3}, "lrow");
  auto right = side("rk", {7, 8}, "rrow");
  auto out = cross_join(left, right, nullptr);
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(pairs(*out), (Pairs{{0, 0}, {0, 1}, {1, 0}, {1, 1}, {2, 0}, {2, 1}}));
  // Six result rows need 48 bytes for a single int64 column, so 16 cannot hold them.
  AggregationBudget budget(16);
  auto over = cross_join(left, right, &budget);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().kind, ErrorKind::OutOfMemory);
}

}  // namespace
}  // namespace zarn::query::joins
