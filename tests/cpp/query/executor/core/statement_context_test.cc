// The statement context a thread works in: pool tasks work in their caller's,
// a scope a task opens binds a copy, and statements on two threads never
// see each other's.
#include <gtest/gtest.h>

#include <arrow/api.h>

#include <atomic>
#include <latch>
#include <string>
#include <thread>

#include "common/tasks/cancel.h"
#include "common/tasks/parallel.h"
#include "common/tasks/query_memory.h"
#include "query/executor/core/context.h"
#include "query/executor/core/materialized_tables.h"

namespace zarn::query {
namespace {

// Checks that a statement's context follows its work onto pool threads and stays apart from
// statements on other threads. The first test binds a root directory, session, cancelled token,
// memory tracker and a materialized table, then lets pool tasks count how often they see them. The
// second binds two different contexts on two threads at the same time and lets each thread record
// what it saw, both inside its scope and after it.
std::shared_ptr<arrow::RecordBatch> one_row() {
  arrow::Int64Builder b;
  EXPECT_TRUE(b.Append(7).ok());
  return arrow::RecordBatch::Make(arrow::schema({arrow::field("a", arrow::int64())}), 1, {*b.Finish()});
}

TEST(StatementContext, PoolTasksWorkInTheCallersStatement) {
  auto session = std::make_shared<SessionVariables>();
  session->set_variable("v", data::Value::int64(3));
  auto token = std::make_shared<CancelToken>();
  // Cancelled from the start so that cancel_requested differs from its answer on a thread with no
  // statement.
  token->cancel();
  auto tracker = std::make_shared<QueryMemoryTracker>(1 << 20);
  auto guard = enter_execution_context(
      ExecutionContext{.root_dir = "/r", .session = session, .cancel = token, .memory = tracker});
  ThreadRelations held{{"/r/t.zarn", one_row()}};
  ThreadRelationsGuard relations(held);

  constexpr size_t kTasks = 64;
  // Tasks run side by side, so they add to atomic counters. A total below 64 shows that at least
  // one index missed the caller's context.
  std::atomic<size_t> root{0}, variable{0}, cancelled{0}, charged{0}, relation{0}, own_root{0};
  // The inner loop covers whatever range a task is given, so each index is counted once however
  // the work is split.
  parallel::for_range(kTasks, 1, [&](size_t b, size_t e) {
    for (size_t i = b; i < e; ++i) {
      if (current_root_dir() == std::filesystem::path("/r")) root.fetch_add(1);
      if (get_session_variable("V").has_value()) variable.fetch_add(1);
      if (cancel_requested()) cancelled.fetch_add(1);
      if (current_memory_tracker() == tracker) charged.fetch_add(1);
      if (materialized_table("/r/t.zarn")) relation.fetch_add(1);
      if (i % 2 == 0) {
        // A scope opened by one task binds a copy: the others keep "/r".
        auto own = enter_execution_context(ExecutionContext{.root_dir = "/x"});
        // Only root_dir was set in the new scope, so the tracker must still be the caller's. The
        // even indices open such a scope, hence the 32 expected below.
        if (current_root_dir() == std::filesystem::path("/x") && current_memory_tracker() == tracker)
          own_root.fetch_add(1);
      }
    }
  });
  EXPECT_EQ(root.load(), kTasks);
  EXPECT_EQ(variable.load(), kTasks);
  EXPECT_EQ(cancelled.load(), kTasks);
  EXPECT_EQ(charged.load(), kTasks);
  EXPECT_EQ(relation.load(), kTasks);
  EXPECT_EQ(own_root.load(), kTasks / 2);
  // The scopes opened inside the tasks must not have leaked into the thread that started them.
  EXPECT_EQ(current_root_dir(), std::filesystem::path("/r"));
}

TEST(StatementContext, ThreadsKeepTheirOwnStatements) {
  struct Side {
    std::string root;
    std::shared_ptr<SessionVariables> session = std::make_shared<SessionVariables>();
    std::shared_ptr<CancelToken> token = std::make_shared<CancelToken>();
    std::shared_ptr<QueryMemoryTracker> tracker = std::make_shared<QueryMemoryTracker>(1 << 20);
    bool saw_own = false;
    bool clean_after = false;
  };
  // The two sides differ in root, durability, session value, token state and tracker, so a mix-up
  // in any of these makes saw_own false.
  Side sides[2];
  sides[0].root = "/zero";
  sides[1].root = "/one";
  sides[1].token->cancel();
  sides[0].session->set_variable("who", data::Value::int64(0));
  sides[1].session->set_variable("who", data::Value::int64(1));
  // Without entered, one thread could finish before the other began and the test would prove
  // nothing. checked keeps both contexts bound until both threads have read theirs.
  std::latch entered(2), checked(2);
  auto run = [&](int i) {
    // Each thread writes to its own Side and the results are read after both joins, so the plain
    // bool fields need no lock.
    Side& s = sides[i];
    {
      auto g = enter_execution_context(ExecutionContext{
          .root_dir = s.root, .durability = uint8_t(i), .session = s.session, .cancel = s.token, .memory = s.tracker});
      entered.arrive_and_wait();  // both statements bound at once
      auto who = get_session_variable("who");
      s.saw_own = current_root_dir() == std::filesystem::path(s.root) && current_durability() == i && who &&
                  who->as_int64() == i && cancel_requested() == (i == 1) && current_memory_tracker() == s.tracker;
      checked.arrive_and_wait();
    }
    // The guard is gone by now, and these threads had nothing bound before it, so each slot must
    // be back at its unset value.
    s.clean_after = !current_root_dir() && current_durability() == kDurabilityUnchanged &&
                    !get_session_variable("who") && !cancel_requested() && !current_memory_tracker();
  };
  std::thread a(run, 0), b(run, 1);
  a.join();
  b.join();
  for (const Side& s : sides) {
    EXPECT_TRUE(s.saw_own) << s.root;
    EXPECT_TRUE(s.clean_after) << s.root;
  }
}

}  // namespace
}  // namespace zarn::query
