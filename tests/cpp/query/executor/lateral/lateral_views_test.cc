// STACK's shapes and column kinds; EXPLODE over an empty batch.
#include "query/executor/lateral/lateral_views.h"

#include <gtest/gtest.h>

#include <arrow/api.h>

namespace zarn::query {
namespace {

using E = sql::SqlExpr;

// One column "i" holding 1, 2, 3, so a repeated row can be recognised by its value.
std::shared_ptr<arrow::RecordBatch> three_rows() {
  arrow::Int64Builder b;
  EXPECT_TRUE(b.AppendValues({1, 2, 3}).ok());
  std::shared_ptr<arrow::Array> a;
  EXPECT_TRUE(b.Finish(&a).ok());
  return arrow::RecordBatch::Make(arrow::schema({arrow::field("i", arrow::int64())}), 3, {a});
}

E lit(data::Value v) { return E(E::Literal{std::move(v)}); }

// Zero stack rows leave nothing to divide by, and 3 values cannot be shared evenly between 2 rows.
// Both are refused with the same message.
TEST(LateralStack, RefusesShapesThatDoNotDivide) {
  auto batch = three_rows();
  for (auto [n, count] : {std::pair<uint64_t, size_t>{0, 0}, {2, 3}}) {
    std::vector<E> values(count, lit(data::Value::int64(1)));
    auto out = lateral_view_stack(batch, n, values, {"k", "v"});
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error().message, "Invalid STACK shape");
  }
}

// Four values over 2 stack rows give (a, 1) and (b, 2.5). Alias "v" therefore sees an integer and
// a float and becomes float64 for both. The 3 input rows grow to 3 × 2 = 6.
TEST(LateralStack, RepeatsTheBatchPerStackRowWithOneKindPerAlias) {
  std::vector<E> values{lit(data::Value::string("a")), lit(data::Value::int64(1)), lit(data::Value::string("b")),
                        lit(data::Value::float64(2.5))};
  auto out = lateral_view_stack(three_rows(), 2, values, {"k", "v"});
  ASSERT_TRUE(out.ok()) << out.error().message;
  ASSERT_EQ((*out)->num_rows(), 6);
  EXPECT_TRUE((*out)->column(1)->type()->Equals(arrow::utf8()));
  EXPECT_TRUE((*out)->column(2)->type()->Equals(arrow::float64()));
  const auto& i = static_cast<const arrow::Int64Array&>(*(*out)->column(0));
  const auto& v = static_cast<const arrow::DoubleArray&>(*(*out)->column(2));
  // The whole batch is repeated per stack row, not each row in place: rows 0 to 2 belong to (a, 1)
  // and rows 3 to 5 to (b, 2.5), so row 3 starts again at i = 1.
  EXPECT_EQ(i.Value(3), 1);
  EXPECT_EQ(v.Value(0), 1.0);
  EXPECT_EQ(v.Value(5), 2.5);
}

// The zero-row slice keeps its schema, so the output must still carry "i" followed by both new
// columns, even though no row is there to explode.
TEST(LateralExplode, EmptyBatchGivesTheNewColumnAndNoRows) {
  auto empty = three_rows()->Slice(0, 0);
  auto out = lateral_view_posexplode(empty, lit(data::Value::string("a")), "pos", "piece", true);
  ASSERT_TRUE(out.ok()) << out.error().message;
  EXPECT_EQ((*out)->num_rows(), 0);
  EXPECT_EQ((*out)->schema()->field_names(), (std::vector<std::string>{"i", "pos", "piece"}));
}

}  // namespace
}  // namespace zarn::query
