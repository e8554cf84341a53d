// Results of statements as one batch, and the per-call execution context.
#include <gtest/gtest.h>

#include <arrow/api.h>

#include <thread>

#include "query/executor/core/context.h"
#include "query/executor/core/execution_result.h"

namespace zarn::query {
namespace {

// Checks how a statement's result becomes a batch, how execution contexts nest, and how the route
// of a statement is traced. The context tests bind values with enter_execution_context and read
// them back through the current_* functions and get_session_variable; the returned guard puts the
// former values back when its block ends. The trace test follows the order the trace needs: arm,
// record and append, then take.
TEST(ExecutionResult, EveryVariantBecomesOneBatch) {
  // The -1 shows that a negative count passes through unchanged instead of being clamped to 0.
  for (int64_t n : {int64_t{5}, int64_t{-1}}) {
    auto b = execution_result_to_batch(ExecutionResult::rows_affected(n));
    ASSERT_TRUE(b.ok());
    ASSERT_EQ((*b)->num_rows(), 1);
    EXPECT_EQ((*b)->schema()->field(0)->name(), "result");
    EXPECT_FALSE((*b)->schema()->field(0)->nullable());
    EXPECT_EQ(std::static_pointer_cast<arrow::Int64Array>((*b)->column(0))->Value(0), n);
  }
  auto schema = arrow::schema({arrow::field("a", arrow::utf8())});
  // A result without rows keeps its schema, so a caller can still read the column names.
  auto empty = execution_result_to_batch(ExecutionResult::empty(schema));
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ((*empty)->num_rows(), 0);
  EXPECT_TRUE((*empty)->schema()->Equals(*schema));
}

TEST(ExecutionContext, GuardsRestoreTheSlotsInReverseOrder) {
  // Set directly, with no guard, so that the outermost scopes have a real value to fall back to.
  // It has to be cleared by hand at the end, or it would stay bound on this thread.
  set_current_root_dir("/b");
  {
    ExecutionContext untouched;  // durability 255, no directories
    auto g = enter_execution_context(untouched);
    EXPECT_EQ(current_root_dir(), std::filesystem::path("/b"));
    EXPECT_EQ(current_durability(), kDurabilityUnchanged);
  }
  {
    ExecutionContext outer{.root_dir = "/a", .temp_dir = "/t", .durability = 2};
    auto g1 = enter_execution_context(outer);
    {
      // temp_dir is left unset here, and an unset field inherits: "/t" from the outer scope stays
      // visible while the root and the durability change.
      ExecutionContext inner{.root_dir = "/c", .durability = 1};
      auto g2 = enter_execution_context(inner);
      EXPECT_EQ(current_root_dir(), std::filesystem::path("/c"));
      EXPECT_EQ(current_temp_dir(), std::filesystem::path("/t"));
      EXPECT_EQ(current_durability(), 1);
    }
    EXPECT_EQ(current_root_dir(), std::filesystem::path("/a"));
    EXPECT_EQ(current_durability(), 2);
  }
  EXPECT_EQ(current_root_dir(), std::filesystem::path("/b"));
  EXPECT_FALSE(current_temp_dir().has_value());
  EXPECT_EQ(current_durability(), kDurabilityUnchanged);
  set_current_root_dir(std::nullopt);
}

TEST(ExecutionContext, SessionVariablesBelongToTheSessionNotTheThread) {
  auto mine = std::make_shared<SessionVariables>();
  auto theirs = std::make_shared<SessionVariables>();
  {
    auto g = enter_execution_context(ExecutionContext{.session = mine});
    // The variable is stored as "MyVar" and found as "myvar" and "MYVAR", so lookups ignore case.
    current_session().set_variable("MyVar", data::Value::int64(1));
    ASSERT_TRUE(get_session_variable("myvar").has_value());
  }
  // The same thread serving another session sees none of it.
  {
    auto g = enter_execution_context(ExecutionContext{.session = theirs});
    EXPECT_FALSE(get_session_variable("myvar").has_value());
  }
  // Another thread serving the first session sees it.
  std::thread([&] {
    auto g = enter_execution_context(ExecutionContext{.session = mine});
    auto v = get_session_variable("MYVAR");
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(v->as_int64(), 1);
  }).join();
  // No guard is active on this thread now, so nothing is found, although the session object still
  // holds the variable until the reset below.
  EXPECT_FALSE(get_session_variable("myvar").has_value());
  mine->reset_variable("MYVAR");
  EXPECT_FALSE(mine->variable("myvar").has_value());
}

TEST(RouteTrace, FirstRouteOfAnArmedStatementStands) {
  // Nothing is armed yet, so this route is dropped and the take that follows finds none.
  record_route("ignored");
  EXPECT_FALSE(take_route_trace().route.has_value());
  arm_route_trace();
  // A detail told before any route recorded (a subquery answered while the
  // outer rows are formed) follows the route that records.
  append_route_detail("(x)");
  record_route("generic_executor");
  record_route("later");
  append_route_detail("(batches=2)");
  record_index_fallback_note();
  auto t = take_route_trace();
  // "(x)" waited for a route, "generic_executor" became it, "later" came second and was ignored,
  // and "(batches=2)" was added at the end.
  EXPECT_EQ(t.route, "generic_executor(x)(batches=2)");
  EXPECT_TRUE(t.note.has_value());
}

}  // namespace
}  // namespace zarn::query
