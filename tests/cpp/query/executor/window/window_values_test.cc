// Window partitions by value and the ranking functions over them.
#include <gtest/gtest.h>

#include <arrow/api.h>

#include "query/executor/window/partitions.h"
#include "query/executor/window/window_values.h"
#include "query/executor/array_builder.h"

namespace zarn::query {
namespace {

using ArrayPtr = std::shared_ptr<arrow::Array>;

using testing::build;

sql::OrderByClause key(std::string name, bool descending = false) {
  sql::OrderByClause o;
  o.column = std::move(name);
  o.descending = descending;
  return o;
}

// Partitions on a timestamp (NULL its own partition, not 0), ordered by a
// date descending (NULL first).
std::shared_ptr<arrow::RecordBatch> sample() {
  auto ts = build<arrow::TimestampBuilder, int64_t>(arrow::timestamp(arrow::TimeUnit::MICRO),
                                                    {7, std::nullopt, 7, 0, 7, std::nullopt});
  auto day = build<arrow::Date32Builder, int32_t>(arrow::date32(), {10, 3, std::nullopt, 4, 20, 1});
  return arrow::RecordBatch::Make(
      arrow::schema({arrow::field("ts", ts->type()), arrow::field("day", day->type())}), 6, {ts, day});
}

TEST(WindowPartitions, GroupByValueAndSortStably) {
  auto p = partition_rows(sample(), {"ts", "missing"}, {key("day", true)});
  ASSERT_TRUE(p.ok());
  std::vector<std::vector<int64_t>> want = {{2, 4, 0}, {1, 5}, {3}};
  EXPECT_EQ(p->partitions, want);
  EXPECT_FALSE(p->peers(4, 0));
  EXPECT_TRUE(p->peers(2, 2));
}

std::vector<std::optional<double>> values_of(const ArrayPtr& a) {
  std::vector<std::optional<double>> out;
  for (int64_t r = 0; r < a->length(); ++r) {
    if (a->IsNull(r)) out.push_back(std::nullopt);
    else if (a->type_id() == arrow::Type::DOUBLE) out.push_back(static_cast<const arrow::DoubleArray&>(*a).Value(r));
    else out.push_back(static_cast<double>(static_cast<const arrow::Int64Array&>(*a).Value(r)));
  }
  return out;
}

TEST(WindowValues, RankingFunctionsFollowPeers) {
  auto x = build<arrow::Int32Builder, int32_t>(arrow::int32(), {20, 10, 30, 20});
  auto batch = arrow::RecordBatch::Make(arrow::schema({arrow::field("x", x->type())}), 4, {x});
  auto p = partition_rows(batch, {}, {key("x")});
  ASSERT_TRUE(p.ok());
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::vector<std::optional<double>> want;  // by input row
  };
  const Case cases[] = {
      {"ROW_NUMBER", {}, {2, 1, 4, 3}},
      {"RANK", {}, {2, 1, 4, 2}},
      {"DENSE_RANK", {}, {2, 1, 3, 2}},
      {"PERCENT_RANK", {}, {1.0 / 3, 0, 1, 1.0 / 3}},
      {"CUME_DIST", {}, {0.75, 0.25, 1, 0.75}},
      {"NTILE", {"Int64(3)"}, {1, 1, 3, 2}},
      {"LAG", {"x", "Int64(2)"}, {std::nullopt, std::nullopt, 20, 10}},
      {"LEAD", {"x"}, {20, 20, std::nullopt, 30}},
      {"RUNNING_SUM", {"x"}, {30, 10, 80, 50}},
      {"SUM", {"x"}, {30, 10, 80, 50}},
      {"MAX", {"x"}, {30, 30, 30, 30}},
      {"COUNT", {"x"}, {4, 4, 4, 4}},
      {"NTH_VALUE", {"x", "5"}, {std::nullopt, std::nullopt, std::nullopt, std::nullopt}},
  };
  for (const auto& c : cases) {
    auto v = window_values(WindowCall{c.name, c.args, true}, *p, *batch);
    ASSERT_TRUE(v.ok()) << c.name;
    EXPECT_EQ(values_of(*v), c.want) << c.name;
  }
}

}  // namespace
}  // namespace zarn::query
