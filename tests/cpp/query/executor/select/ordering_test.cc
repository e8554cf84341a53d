// ORDER BY and LIMIT/OFFSET over one batch.
#include <gtest/gtest.h>

#include <arrow/api.h>

#include <cmath>

#include "query/executor/select/ordering.h"

namespace zarn::query {
namespace {

using Batch = std::shared_ptr<arrow::RecordBatch>;

// Rows 0..5: n (Int64 with NULLs), x (Float64 with NaN and NULL), s (text).
Batch sample(int copies = 1) {
  arrow::Int64Builder id, n;
  arrow::DoubleBuilder x;
  arrow::StringBuilder s;
  const double nan = std::nan("");
  const std::vector<std::optional<int64_t>> ns{3, std::nullopt, 1, 2, std::nullopt, 1};
  const std::vector<std::optional<double>> xs{1.5, nan, std::nullopt, -2.0, 0.0, nan};
  const std::vector<std::string> ss{"b", "a", "c", "a", "b", "d"};
  for (int c = 0; c < copies; ++c)
    for (size_t i = 0; i < ns.size(); ++i) {
      EXPECT_TRUE(id.Append(static_cast<int64_t>(i)).ok());
      EXPECT_TRUE((ns[i] ? n.Append(*ns[i]) : n.AppendNull()).ok());
      EXPECT_TRUE((xs[i] ? x.Append(*xs[i]) : x.AppendNull()).ok());
      EXPECT_TRUE(s.Append(ss[i]).ok());
    }
  std::shared_ptr<arrow::Array> a, b, c, d;
  EXPECT_TRUE(id.Finish(&a).ok() && n.Finish(&b).ok() && x.Finish(&c).ok() && s.Finish(&d).ok());
  auto schema = arrow::schema({arrow::field("id", arrow::int64()), arrow::field("n", arrow::int64()),
                               arrow::field("x", arrow::float64()), arrow::field("s", arrow::utf8())});
  return arrow::RecordBatch::Make(schema, a->length(), {a, b, c, d});
}

std::vector<int64_t> ids(const Batch& b) {
  auto a = std::static_pointer_cast<arrow::Int64Array>(b->GetColumnByName("id"));
  return {a->raw_values(), a->raw_values() + a->length()};
}

sql::OrderByClause key(std::string column, bool desc = false, std::optional<bool> nulls_first = std::nullopt) {
  return sql::OrderByClause{std::move(column), desc, nulls_first, std::nullopt};
}

TEST(OrderBy, NullPlacementAndNanOrder) {
  struct Case {
    std::vector<sql::OrderByClause> keys;
    std::vector<int64_t> expected;
  } cases[] = {
      // NULLs last ascending, first descending, unless written otherwise.
      {{key("n"), key("id")}, {2, 5, 3, 0, 1, 4}},
      {{key("n", true), key("id")}, {1, 4, 0, 3, 2, 5}},
      {{key("n", false, true), key("id")}, {1, 4, 2, 5, 3, 0}},
      {{key("n", true, false), key("id")}, {0, 3, 2, 5, 1, 4}},
      // NaN greater than every number, NULLs where placed.
      {{key("x"), key("id")}, {3, 4, 0, 1, 5, 2}},
      {{key("x", false, true), key("id")}, {2, 3, 4, 0, 1, 5}},
      {{key("x", true, false), key("id")}, {1, 5, 0, 4, 3, 2}},
      {{key("x", true), key("id")}, {2, 1, 5, 0, 4, 3}},
      // Qualified and quoted names find the column; unknown ones are skipped.
      {{key("t.s"), key("\"id\"", true)}, {3, 1, 4, 0, 2, 5}},
      {{key("nope"), key("id", true)}, {5, 4, 3, 2, 1, 0}},
      {{key("nope")}, {0, 1, 2, 3, 4, 5}},
  };
  for (const auto& c : cases) {
    auto sorted = apply_order_by(sample(), c.keys);
    ASSERT_TRUE(sorted.ok()) << sorted.error().message;
    EXPECT_EQ(ids(*sorted), c.expected) << sql::debug_text(c.keys[0]);
  }
}

TEST(OrderBy, LargeBatchesOrderLikeSmallOnes) {
  // The same keys over many rows: NULLS FIRST honoured, no "not found" error
  // for a skipped item, whatever the size.
  auto big = sample(20000);
  auto sorted = apply_order_by(big, {key("nope"), key("n", false, true)});
  ASSERT_TRUE(sorted.ok()) << sorted.error().message;
  auto n = (*sorted)->GetColumnByName("n");
  EXPECT_TRUE(n->IsNull(0));
  EXPECT_TRUE(n->IsNull(2 * 20000 - 1));
  EXPECT_FALSE(n->IsNull(2 * 20000));
  auto desc = apply_order_by(big, {key("n", true)});
  ASSERT_TRUE(desc.ok());
  EXPECT_TRUE((*desc)->GetColumnByName("n")->IsNull(0));
}

// One key takes the array sort; with the row position as a second key the
// batch sort runs. Both are stable, so they must agree on every row.
TEST(OrderBy, OneKeyRouteOrdersLikeTheBatchSort) {
  auto big = sample(300);
  arrow::Int64Builder pb;
  for (int64_t r = 0; r < big->num_rows(); ++r) ASSERT_TRUE(pb.Append(r).ok());
  std::shared_ptr<arrow::Array> positions;
  ASSERT_TRUE(pb.Finish(&positions).ok());
  auto numbered = big->AddColumn(big->num_columns(), arrow::field("pos", arrow::int64()), positions);
  ASSERT_TRUE(numbered.ok());
  for (const auto& k : {key("n"), key("n", true), key("n", false, true), key("x"), key("x", true),
                        key("x", true, false), key("s", true)}) {
    auto one = order_indices(*numbered, {k});
    auto two = order_indices(*numbered, {k, key("pos")});
    ASSERT_TRUE(one.ok() && two.ok() && *one && *two);
    EXPECT_TRUE((*one)->Equals(**two)) << sql::debug_text(k);
  }
}

TEST(OrderBy, RowBudgetKeepsTheFirstRows) {
  auto top = apply_order_by_with_limit(sample(), {key("n", true), key("id")}, 3);
  ASSERT_TRUE(top.ok());
  EXPECT_EQ(ids(*top), (std::vector<int64_t>{1, 4, 0}));
  auto none = apply_order_by_with_limit(sample(), {key("n")}, 0);
  ASSERT_TRUE(none.ok());
  EXPECT_EQ((*none)->num_rows(), 0);
  EXPECT_EQ((*none)->num_columns(), 4);
}

// Rows of awkward keys: an Int64 column with values past 2^53 that tie as
// doubles, a Float64 column with NaN, -0.0 and 0.0, an Int32 column, a Float32
// column and texts, each with NULLs; "id" numbers the rows.
Batch awkward(int64_t rows) {
  arrow::Int64Builder id, big;
  arrow::DoubleBuilder x;
  arrow::Int32Builder small;
  arrow::FloatBuilder y;
  arrow::StringBuilder s;
  const int64_t p53 = int64_t(1) << 53;
  const double nan = std::nan("");
  const double xs[] = {0.0, -0.0, nan, 1.5, -2.0, 1.5, 0.0, -0.0};
  const char* texts[] = {"b", "", "a", "\xc3\xa9", "ab", "B"};
  uint64_t h = 12345;
  for (int64_t r = 0; r < rows; ++r) {
    h = h * 6364136223846793005ULL + 1442695040888963407ULL;
    const uint64_t v = h >> 33;
    EXPECT_TRUE(id.Append(r).ok());
    EXPECT_TRUE((v % 11 == 0 ? big.AppendNull() : big.Append(p53 + int64_t(v % 5) - 2)).ok());
    EXPECT_TRUE((v % 13 == 1 ? x.AppendNull() : x.Append(xs[v % 8])).ok());
    EXPECT_TRUE((v % 7 == 2 ? small.AppendNull() : small.Append(int32_t(v % 9) - 4)).ok());
    EXPECT_TRUE((v % 5 == 3 ? y.AppendNull() : y.Append(float(xs[(v / 8) % 8]))).ok());
    EXPECT_TRUE((v % 17 == 4 ? s.AppendNull() : s.Append(texts[(v / 3) % 6])).ok());
  }
  std::shared_ptr<arrow::Array> a, b, c, d, e, f;
  EXPECT_TRUE(id.Finish(&a).ok() && big.Finish(&b).ok() && x.Finish(&c).ok() && small.Finish(&d).ok() &&
              y.Finish(&e).ok() && s.Finish(&f).ok());
  auto schema = arrow::schema({arrow::field("id", arrow::int64()), arrow::field("big", arrow::int64()),
                               arrow::field("x", arrow::float64()), arrow::field("small", arrow::int32()),
                               arrow::field("y", arrow::float32()), arrow::field("s", arrow::utf8())});
  return arrow::RecordBatch::Make(schema, rows, {a, b, c, d, e, f});
}

// A small budget is chosen without sorting every row; it must give the rows
// the full sort puts first, in that order, at every size (the parallel
// selection above 65,536 rows included).
TEST(OrderBy, FewRowsOfManyAreTheFullSortsFirstRows) {
  const std::vector<std::vector<sql::OrderByClause>> orders = {
      {key("big")},
      {key("big", true)},
      {key("x")},
      {key("x", true)},
      {key("x", false, true)},
      {key("x", true, false)},
      {key("y", true)},
      {key("small", false, true), key("x", true)},
      {key("s"), key("big", true, false)},
      {key("s", true), key("small"), key("y")},
      {key("nope"), key("x")},
  };
  for (int64_t rows : {int64_t(40), int64_t(1000), int64_t(70000)}) {
    const Batch batch = awkward(rows);
    for (const auto& order : orders) {
      auto full = apply_order_by(batch, order);
      ASSERT_TRUE(full.ok());
      for (uint64_t budget : {uint64_t(1), uint64_t(3), uint64_t(10), uint64_t(rows / 4)}) {
        auto top = apply_order_by_with_limit(batch, order, budget);
        ASSERT_TRUE(top.ok()) << top.error().message;
        std::vector<int64_t> expected = ids(*full);
        expected.resize(size_t(budget));
        EXPECT_EQ(ids(*top), expected) << rows << " rows, budget " << budget << ", " << sql::debug_text(order[0]);
      }
    }
  }
}

TEST(LimitOffset, SlicesWithinTheRows) {
  struct Case {
    std::optional<uint64_t> limit, offset;
    std::vector<int64_t> expected;
  } cases[] = {
      {2, std::nullopt, {0, 1}}, {2, 4, {4, 5}},      {std::nullopt, 3, {3, 4, 5}},
      {0, 1, {}},                {5, 6, {}},          {UINT64_MAX, UINT64_MAX, {}},
      {UINT64_MAX, 5, {5}},
  };
  for (const auto& c : cases) {
    auto b = apply_limit_offset(sample(), c.limit, c.offset);
    EXPECT_EQ(ids(b), c.expected);
    EXPECT_EQ(b->num_columns(), 4);
  }
}

}  // namespace
}  // namespace zarn::query
