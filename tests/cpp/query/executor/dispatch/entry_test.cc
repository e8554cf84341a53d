// The executor entry's cache of parsed texts.
#include <gtest/gtest.h>

#include <arrow/api.h>

#include "query/executor/dispatch/entry.h"
#include "support/scratch_dir.h"

namespace zarn::query {
namespace {

// The cache holds at most 1024 texts; a new text that finds it full runs without being added.
TEST(ParseCache, StopsGrowingAtItsBoundAndTextsPastItStillRun) {
  testing::ScratchDir dir;
  ExecutionContext ctx{.base_dir = dir.path(), .default_table_path = dir / "t.zarn"};
  auto value_of = [&](int n) -> int64_t {
    auto r = execute_in_context(ctx, "SELECT " + std::to_string(n) + " AS n");
    EXPECT_TRUE(r.ok());
    if (!r.ok()) return -1;
    auto batch = execution_result_to_batch(std::move(*r));
    EXPECT_TRUE(batch.ok());
    return std::static_pointer_cast<arrow::Int64Array>((*batch)->column(0))->Value(0);
  };
  // Each n makes a text of its own, so the loop offers 1100 texts, 76 more than the bound.
  for (int n = 0; n < 1100; ++n) ASSERT_EQ(value_of(n), n);
  EXPECT_EQ(parse_cache_size(), 1024u);
  // This text is new to a full cache, while 7 repeats one from early in the loop.
  EXPECT_EQ(value_of(5000), 5000);
  EXPECT_EQ(value_of(7), 7);
  EXPECT_EQ(parse_cache_size(), 1024u);
}

}  // namespace
}  // namespace zarn::query
