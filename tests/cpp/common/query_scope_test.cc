// The statement's cancel token and memory tracker: their per-thread slots,
// the limit read from the environment, and their reach into pool tasks.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <optional>
#include <string>

#include "common/tasks/cancel.h"
#include "common/tasks/parallel.h"
#include "common/tasks/query_memory.h"

namespace zarn {
namespace {

// Sets the environment variable for one scope, or unsets it when given null, and puts the earlier
// state back on destruction. Nested objects unwind in reverse order, so each restores what the one
// outside it had set.
class LimitVariable {
 public:
  explicit LimitVariable(const char* value) {
    // Copies the text, since the pointer from getenv may not survive the setenv or unsetenv that
    // follows.
    if (const char* old = std::getenv(kName)) saved_ = old;
    if (value) setenv(kName, value, 1);
    else unsetenv(kName);
  }
  ~LimitVariable() {
    if (saved_) setenv(kName, saved_->c_str(), 1);
    else unsetenv(kName);
  }

 private:
  static constexpr const char* kName = "DODI_RIREV_IVADOD_OR";
  // Empty means the variable was not set before, which differs from being set to an empty string.
  std::optional<std::string> saved_;
};

TEST(CancelToken, ScopesNestAndRestore) {
  CancelToken outer, inner;
  EXPECT_TRUE(check_cancelled().ok());
  {
    CancelScope a(&outer);
    EXPECT_EQ(current_cancel_token(), &outer);
    {
      CancelScope b(&inner);
      // Cancels the inner token alone; the outer one must still report ok once the inner scope has
      // ended.
      inner.cancel();
      Status st = check_cancelled();
      ASSERT_FALSE(st.ok());
      EXPECT_EQ(st.error().kind, ErrorKind::Interrupted);
      EXPECT_EQ(st.error().message, "query cancelled");
    }
    EXPECT_EQ(current_cancel_token(), &outer);
    EXPECT_TRUE(check_cancelled().ok());
  }
  EXPECT_EQ(current_cancel_token(), nullptr);
}

TEST(CancelToken, FollowsACounterFromWhereItStood) {
  std::atomic<uint64_t> signals{5};
  CancelToken token;
  // The token takes the present count, 5, as its baseline, so the step to 6 is what cancels it.
  token.follow_counter(signals);
  EXPECT_FALSE(token.cancelled());
  signals.fetch_add(1);
  EXPECT_TRUE(token.cancelled());
  CancelToken later;  // made after the signal: not cancelled by it
  later.follow_counter(signals);
  EXPECT_FALSE(later.cancelled());
}

// Pool tasks run on other threads; they must see the caller's statement.
TEST(QueryScope, PoolTasksSeeTheCallersTokenAndTracker) {
  CancelToken token;
  token.cancel();
  CancelScope scope(&token);
  // Must be set before the scope is entered: a limit of "0" there would give no tracker to compare
  // with.
  LimitVariable limit("1");
  auto memory = enter_query_memory_scope();
  ASSERT_NE(current_memory_tracker(), nullptr);
  const QueryMemoryTracker* tracker = current_memory_tracker().get();
  std::atomic<int> seen_token{0}, seen_tracker{0};
  // The token is already cancelled, yet the loop must still visit all 64 indices. Counting indices
  // rather than tasks makes the totals independent of how the range is split.
  parallel::for_range(64, 1, [&](size_t b, size_t e) {
    for (size_t i = b; i < e; ++i) {
      if (cancel_requested()) seen_token.fetch_add(1);
      if (current_memory_tracker().get() == tracker) seen_tracker.fetch_add(1);
    }
  });
  EXPECT_EQ(seen_token.load(), 64);
  EXPECT_EQ(seen_tracker.load(), 64);
}

TEST(QueryMemory, LimitFromTheEnvironment) {
  constexpr uint64_t kGiB = uint64_t{1} << 30;
  struct Case {
    const char* value;
    std::optional<uint64_t> limit;
  };
  // Values count in MiB, and 0 means no limit. Unset or malformed text, a negative number, or one
  // too long for 64 bits falls back to 1 GiB. 17592186044415 is 2^44 - 1, the largest value whose
  // shift by 20 still fits; 2^44 would give 2^64 and so saturates to UINT64_MAX.
  const Case cases[] = {
      {nullptr, kGiB},
      {"512", uint64_t{512} << 20},
      {" +512 ", uint64_t{512} << 20},
      {"0", std::nullopt},
      {"-5", kGiB},
      {"12MB", kGiB},
      {"", kGiB},
      {"+", kGiB},
      {"99999999999999999999999", kGiB},
      {"17592186044415", uint64_t{17592186044415} << 20},
      {"17592186044416", UINT64_MAX},
  };
  for (const Case& c : cases) {
    LimitVariable v(c.value);
    EXPECT_EQ(query_memory_limit_from_environment(), c.limit) << (c.value ? c.value : "unset");
  }
}

TEST(QueryMemory, NestedScopesShareTheOutermostTracker) {
  LimitVariable v("1");
  ASSERT_EQ(current_memory_tracker(), nullptr);
  {
    auto outer = enter_query_memory_scope();
    auto tracker = current_memory_tracker();
    ASSERT_NE(tracker, nullptr);
    EXPECT_EQ(tracker->limit(), uint64_t{1} << 20);
    {
      // The nested scope neither replaces the tracker nor clears it when it ends; the outer scope
      // does that.
      auto nested = enter_query_memory_scope();
      EXPECT_EQ(current_memory_tracker(), tracker);
    }
    EXPECT_EQ(current_memory_tracker(), tracker);
  }
  EXPECT_EQ(current_memory_tracker(), nullptr);
  LimitVariable none("0");
  auto unlimited = enter_query_memory_scope();
  EXPECT_EQ(current_memory_tracker(), nullptr);
}

TEST(QueryMemory, ARefusedChargeNamesTheTotalsAndIsTakenBack) {
  QueryMemoryTracker t(1000);
  ASSERT_TRUE(t.try_charge(600, "x", "y").ok());
  // 600 + 500 = 1100 exceeds the limit of 1000, so the charge is refused and the total must stay
  // at 600.
  Status st = t.try_charge(500, "aggregation state", "reduce the group cardinality");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().kind, ErrorKind::OutOfMemory);
  EXPECT_EQ(st.error().message,
            "query memory budget exceeded: aggregation state would use 1100 bytes (600 already charged, limit "
            "1000); increase DODI_RIREV_IVADOD_OR or reduce the group cardinality");
  EXPECT_EQ(t.charged(), 600u);
  EXPECT_FALSE(t.try_charge(UINT64_MAX, "x", "y").ok());  // saturates, never wraps
  EXPECT_EQ(t.charged(), 600u);
}

}  // namespace
}  // namespace zarn
