// Operations' accounts on one statement budget.
#include "query/executor/aggregation/memory_budget.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace zarn::query {
namespace {

TEST(AggregationBudget, OperationsOfOneStatementDrawOnOneLimit) {
  setenv("DODI_RIREV_IVADOD_OR", "1", 1);
  auto scope = enter_query_memory_scope();
  unsetenv("DODI_RIREV_IVADOD_OR");
  constexpr uint64_t kMiB = uint64_t{1} << 20;
  AggregationBudget groups = AggregationBudget::from_environment();
  {
    AggregationBudget join = AggregationBudget::from_environment();
    ASSERT_TRUE(join.charge(kMiB / 2 + 1, "the join's rows", "add an equality join key").ok());
    // Alone each fits; together they pass the statement's limit.
    Status st = groups.charge(kMiB / 2);
    ASSERT_FALSE(st.ok());
    EXPECT_NE(st.error().message.find("aggregation state would use 1048577 bytes (524289 already charged, limit "
                                      "1048576)"),
              std::string::npos)
        << st.error().message;
  }
  // An operation that ends gives back what it held.
  EXPECT_EQ(current_memory_tracker()->charged(), 0u);
  EXPECT_TRUE(groups.charge(kMiB / 2).ok());
  // Release never takes back more than the account holds.
  groups.release(kMiB);
  EXPECT_EQ(current_memory_tracker()->charged(), 0u);
}

TEST(AggregationBudget, OutsideAStatementAnAccountHasABudgetOfItsOwn) {
  ASSERT_EQ(current_memory_tracker(), nullptr);
  AggregationBudget small(100);
  EXPECT_TRUE(small.charge(100).ok());
  EXPECT_FALSE(small.charge(1).ok());
  AggregationBudget none(0);
  EXPECT_TRUE(none.charge(UINT64_MAX).ok());
}

}  // namespace
}  // namespace zarn::query
