// The scheduler's pool: admission control, answers, shutdown, and the
// execution context of each job.
#include "query/executor/dispatch/scheduler.h"

#include <gtest/gtest.h>

#include <arrow/api.h>

#include <chrono>

#include "support/sql_scratch.h"

namespace zarn::query {
namespace {

using namespace std::chrono_literals;

// The caller's half of a submitted job. Both pointers are shared with the ScheduledJob, so a test
// can cancel the job or collect its answer after submit has returned, even once the scheduler
// itself is gone.
struct Job {
  std::shared_ptr<CancelToken> cancel = std::make_shared<CancelToken>();
  std::shared_ptr<JobReply> reply = std::make_shared<JobReply>();
};

class Scheduler : public ::testing::Test {
 protected:
  void SetUp() override {
    db_.ok("CREATE TABLE t (k INT, v INT)");
    db_.ok("INSERT INTO t VALUES (1, 10), (2, 20), (3, 30)");
  }

  // Without `accepted` a refusal fails the test, so ordinary callers need no check. A test that
  // expects a refusal passes the pointer and judges the outcome itself.
  Job submit(QueryScheduler& s, const std::string& sql, bool* accepted = nullptr) {
    Job j;
    const bool ok = s.submit(ScheduledJob{sql, db_.dir() / "t.zarn", std::nullopt, std::nullopt, j.cancel, j.reply});
    if (accepted) *accepted = ok;
    else EXPECT_TRUE(ok) << sql;
    return j;
  }

  // Polls in slices of 100 ms with no overall limit, so a job that is never answered hangs the
  // test instead of failing it.
  static JobOutcome wait(const Job& j) {
    for (;;)
      if (auto got = j.reply->wait_for(100ms)) return *got;
  }

  // A statement that runs for many seconds unless cancelled: every pair of
  // 810,000 rows and 900 values is compared, none matches.
  static constexpr const char* kLong =
      "WITH RECURSIVE r(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM r WHERE n < 900) "
      "SELECT COUNT(*) AS c FROM r a JOIN r b ON a.n >= 0 JOIN r c ON a.n + b.n + c.n < 0";

  // The schedulers are locals of the test bodies, so they are destroyed before this database is.
  testing::SqlScratch db_{{"t"}};
};

TEST_F(Scheduler, ZeroWorkersIsRefused) {
  auto s = QueryScheduler::start(0, 10);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().kind, ErrorKind::InvalidInput);
}

TEST_F(Scheduler, AnswersBatchesCountsAndErrors) {
  auto s = *QueryScheduler::start(2, 16);
  Job select = submit(*s, "SELECT k FROM t WHERE v >= 20 ORDER BY k");
  Job broken = submit(*s, "SELEC k FROM t");
  auto rows = wait(select);
  ASSERT_TRUE(rows.ok());
  // Of the values 10, 20 and 30, two pass v >= 20.
  EXPECT_EQ((*rows)->num_rows(), 2);
  // Submitted after the SELECT answered: on two workers it could run first.
  Job insert = submit(*s, "INSERT INTO t VALUES (4, 40)");
  auto count = wait(insert);
  ASSERT_TRUE(count.ok());
  // A statement that gives no rows is still answered with a batch: one column named "result"
  // holding the affected count, here 1 for the single inserted row.
  EXPECT_EQ((*count)->schema()->field(0)->name(), "result");
  EXPECT_EQ(std::static_pointer_cast<arrow::Int64Array>((*count)->column(0))->Value(0), 1);
  auto failed = wait(broken);
  ASSERT_FALSE(failed.ok());
  // The pool must pass on the same message a direct run of the text gives.
  EXPECT_EQ(failed.error().message, db_.run("SELEC k FROM t").error().message);
  // The worker that ran the failure takes the next job.
  EXPECT_TRUE(wait(submit(*s, "SELECT COUNT(*) AS n FROM t")).ok());
}

TEST_F(Scheduler, AFullQueueRefusesAtOnceAndCancelStopsARunningJob) {
  auto s = *QueryScheduler::start(1, 1);
  // The loop after this submit waits until the only worker has taken the long job. Until then that
  // job could still fill the queue's single place, and the next submit would be refused.
  Job running = submit(*s, kLong);
  while (s->active() == 0) std::this_thread::sleep_for(1ms);
  Job queued = submit(*s, "SELECT 1 AS one");
  bool accepted = true;
  // The worker is busy and "SELECT 1" holds the one queue place, so this third job must be refused
  // at submit, not made to wait.
  submit(*s, "SELECT 2 AS two", &accepted);
  EXPECT_FALSE(accepted);
  // Cancelling frees the only worker. The queued job can be answered only after that, which the
  // last check waits for.
  running.cancel->cancel();
  auto stopped = wait(running);
  ASSERT_FALSE(stopped.ok());
  EXPECT_EQ(stopped.error().message, "query cancelled");
  EXPECT_TRUE(wait(queued).ok());
}

TEST_F(Scheduler, ShutdownAnswersQueuedJobsWithAClosedChannel) {
  auto s = *QueryScheduler::start(1, 8);
  Job running = submit(*s, kLong);
  while (s->active() == 0) std::this_thread::sleep_for(1ms);
  Job queued = submit(*s, "SELECT 1 AS one");
  running.cancel->cancel();
  // Destroying the scheduler has to leave an answer for both jobs: the waits below start when it
  // is already gone and would otherwise never return.
  s.reset();
  EXPECT_EQ(wait(running).error().message, "query cancelled");
  auto dropped = wait(queued);
  ASSERT_FALSE(dropped.ok());
  EXPECT_EQ(dropped.error().message, "Scheduler channel closed");
}

// SET lives with the job that ran it, never with the worker thread.
TEST_F(Scheduler, AJobNeverSeesTheVariablesOfTheJobBeforeIt) {
  // With a single worker both texts run on the same thread, where a variable left behind by the
  // first would show up in the second.
  auto s = *QueryScheduler::start(1, 8);
  auto value = [&](const std::string& sql) -> std::string {
    // Waits for the answer before returning, so the second text is submitted only when the first
    // has finished.
    auto r = wait(submit(*s, sql));
    EXPECT_TRUE(r.ok()) << sql << ": " << (r.ok() ? "" : r.error().message);
    if (!r.ok()) return "<error>";
    auto v = (*r)->column(0);
    return v->IsNull(0) ? "NULL" : std::static_pointer_cast<arrow::StringArray>(v)->GetString(0);
  };
  EXPECT_EQ(value("SET VARIABLE mark = 'first'; SELECT GETVARIABLE('mark') AS v"), "first");
  EXPECT_EQ(value("SELECT GETVARIABLE('mark') AS v"), "NULL");
}

}  // namespace
}  // namespace zarn::query
