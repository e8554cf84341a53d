/*
 * Runs transactions through the manager's free functions: begin, buffer a change, prepare,
 * finalize or abort, without opening table files. The tests check timeouts, write conflicts,
 * read-only behaviour and how long commit history and old row versions are kept. The clock, the
 * collection settings, the history and the version stores are reached through those functions and
 * not through an object of the test, so tests that write use a table path of their own and
 * settings changed by a test are set again at its end.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "txn/clock.h"
#include "txn/manager.h"

namespace zarn::txn {
namespace {

using namespace std::chrono_literals;

// A clock the test moves by hand, installed for one test.
class ManualClock {
 public:
  // The installed function holds `this` and reads `now_` at each call, so time moves only through
  // `advance`, and the destructor must replace the function before the object is gone.
  ManualClock() {
    set_txn_clock([this] { return now_; });
  }
  ~ManualClock() { set_txn_clock({}); }
  void advance(std::chrono::nanoseconds d) { now_ += d; }

 private:
  TxnInstant now_ = TxnInstant{} + 1000h;
};

BufferedWrite write_of(BufferedWrite::Kind kind, const std::string& table, uint64_t row, RowValues values = {},
                       RowValues old = {}) {
  BufferedWrite w;
  w.kind = kind;
  w.table = table;
  w.table_name = table;
  w.row_id = row;
  w.values = std::move(values);
  w.old_values = std::move(old);
  return w;
}

// A failed lookup of the transaction and a refusal by `buffer_change` both come back as this one
// status, so callers tell them apart by the message.
Status buffer(uint64_t id, BufferedWrite w) {
  return with_active_txn(id, [&](TxnContext& t) { return buffer_change(t, std::move(w)); });
}

// Prepares and finalizes without tables: the manager's part of a commit.
Status commit(uint64_t id) {
  // A refused prepare ends the commit here with its own error. Finalizing takes the writes that
  // prepare handed back, so the two calls must come in this order.
  auto prepared = prepare_commit(id);
  if (!prepared.ok()) return prepared.error();
  return finalize_commit(id, prepared->writes);
}

TEST(TxnManager, IdleTimeoutFiresAfterThirtySecondsOnTheInjectedClock) {
  ManualClock clock;
  const uint64_t id = begin_txn(false);
  clock.advance(30s);
  EXPECT_TRUE(with_active_txn(id, [](TxnContext&) { return ok_status(); }).ok());  // exactly 30 s: usable
  // The limit itself is still allowed, only more than 30 s is too long. This step goes past it
  // whether idle time is counted from the start or from the last use.
  clock.advance(30s + 1ms);
  auto st = with_active_txn(id, [](TxnContext&) { return ok_status(); });
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message, "Transaction " + std::to_string(id) + " timed out (idle > 30s)");
  EXPECT_FALSE(transaction_is_active(id));
  // The call that met the timeout also dropped the transaction, so the same call now reports an
  // unknown id instead of a timeout.
  st = with_active_txn(id, [](TxnContext&) { return ok_status(); });
  EXPECT_EQ(st.error().message, "Transaction " + std::to_string(id) + " not found");
  EXPECT_EQ(st.error().kind, ErrorKind::NotFound);
}

TEST(TxnManager, BeginSweepsIdleTransactions) {
  ManualClock clock;
  const uint64_t old_id = begin_txn(false);
  clock.advance(31s);
  // Nothing touches the old transaction after its 31 s of idling; beginning another one is what
  // clears it away.
  const uint64_t fresh = begin_txn(false);
  EXPECT_FALSE(transaction_is_active(old_id));
  EXPECT_TRUE(transaction_is_active(fresh));
  auto st = commit(old_id);
  ASSERT_FALSE(st.ok());
  // An id the manager does not hold gives the outcome `unknown`, unlike a lost conflict, which
  // gives `not_committed`.
  EXPECT_NE(st.error().message.find("commit_outcome=unknown txn_id=" + std::to_string(old_id) + ": Transaction " +
                                    std::to_string(old_id) + " not found"),
            std::string::npos);
  EXPECT_TRUE(abort_txn(fresh).ok());
  EXPECT_EQ(abort_txn(fresh).error().message, "Transaction " + std::to_string(fresh) + " not found");
}

TEST(TxnManager, FirstCommitterWinsAndTheLoserIsGone) {
  const uint64_t a = begin_txn(false);
  // Both transactions begin before either commits, so whichever commits second has row 7 changed
  // since its start.
  const uint64_t b = begin_txn(false);
  ASSERT_TRUE(buffer(a, write_of(BufferedWrite::Kind::Update, "/db/t1.zarn", 7, {{"x", data::Value::int64(1)}})).ok());
  ASSERT_TRUE(buffer(b, write_of(BufferedWrite::Kind::Update, "/db/t1.zarn", 7, {{"x", data::Value::int64(2)}})).ok());
  ASSERT_TRUE(commit(a).ok());
  // By now a has finished its commit, so the conflict is with a committed write and not with a
  // commit still under way.
  auto st = commit(b);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().kind, ErrorKind::WouldBlock);
  EXPECT_EQ(st.error().message, "commit_outcome=not_committed txn_id=" + std::to_string(b) +
                                    ": Write-write conflict: row 7 in table '/db/t1.zarn' was also written by txn " +
                                    std::to_string(a) + "; retry requires a new transaction and resolving the cause");
  EXPECT_FALSE(transaction_is_active(b));
  // Begun after the commit: no conflict.
  const uint64_t c = begin_txn(false);
  ASSERT_TRUE(buffer(c, write_of(BufferedWrite::Kind::Delete, "/db/t1.zarn", 7)).ok());
  EXPECT_TRUE(commit(c).ok());
}

TEST(TxnManager, RowLocksOfACommitInProgressRefuseOthers) {
  const uint64_t a = begin_txn(false);
  const uint64_t b = begin_txn(false);
  ASSERT_TRUE(buffer(a, write_of(BufferedWrite::Kind::Delete, "/db/t2.zarn", 1)).ok());
  ASSERT_TRUE(buffer(b, write_of(BufferedWrite::Kind::Delete, "/db/t2.zarn", 1)).ok());
  // Prepared but not finalized, a stays in the state Validating and keeps its claim on row 1. A
  // second prepare of a is refused for its state, and b is refused for the row.
  auto prepared = prepare_commit(a);
  ASSERT_TRUE(prepared.ok());
  auto second = prepare_commit(a);
  ASSERT_FALSE(second.ok());
  EXPECT_NE(second.error().message.find("is not active (status: Validating)"), std::string::npos);
  auto st = commit(b);
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().message.find("was also written by txn " + std::to_string(a)), std::string::npos);
  // Neither refused attempt disturbs the prepared commit, which can still be completed with the
  // writes it handed out.
  EXPECT_TRUE(finalize_commit(a, prepared->writes).ok());
}

TEST(TxnManager, ReadOnlyTransactionsRefuseWritesAndTakeTheirOwnTimestamp) {
  const uint64_t ro = begin_txn(true);
  auto st = buffer(ro, write_of(BufferedWrite::Kind::Delete, "/db/t3.zarn", 1));
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message, "Cannot write in a read-only transaction");
  // A commit drawn after the read-only start is never at or below it.
  const uint64_t w = begin_txn(false);
  ASSERT_TRUE(buffer(w, write_of(BufferedWrite::Kind::Insert, "/db/t3.zarn", 5, {{"x", data::Value::int64(1)}})).ok());
  ASSERT_TRUE(commit(w).ok());
  auto start = txn_start_ts(ro);
  ASSERT_TRUE(start.ok());
  // Versions are visible from their commit timestamp on, so if the insert had been given the
  // reader's own start timestamp, row 5 would show up here.
  EXPECT_FALSE(version_store_for_table("/db/t3.zarn")->version_at(5, *start).has_value());
  EXPECT_TRUE(commit(ro).ok());
}

TEST(TxnManager, HistoryAndVersionsStayBoundedUnderSequentialTransactions) {
  // The 200 updates fall on 17 rows, 11 or 12 on each, so versions would pile up if they were not
  // collected. Each transaction ends before the next begins.
  for (int i = 0; i < 200; ++i) {
    const uint64_t id = begin_txn(false);
    ASSERT_TRUE(buffer(id, write_of(BufferedWrite::Kind::Update, "/db/t4.zarn", uint64_t(i % 17),
                                    {{"x", data::Value::int64(i)}}, {{"x", data::Value::int64(i - 1)}}))
                    .ok());
    ASSERT_TRUE(commit(id).ok());
  }
  // Both counts cover more than this test's table, so a transaction left open by an earlier test
  // could keep them above zero.
  EXPECT_EQ(commit_history_size(), 0u);
  EXPECT_EQ(total_version_count(), 0u);
}

TEST(TxnManager, VersionsNeededByALiveTransactionAreKept) {
  ManualClock clock;
  set_version_collection(0ms, 0);
  // The reader begins before the writer and stays open across its commit, so it still needs the
  // row as it was at `start`.
  const uint64_t reader = begin_txn(true);
  const uint64_t start = *txn_start_ts(reader);
  const uint64_t w = begin_txn(false);
  ASSERT_TRUE(buffer(w, write_of(BufferedWrite::Kind::Update, "/db/t5.zarn", 3, {{"x", data::Value::int64(2)}},
                                 {{"x", data::Value::int64(1)}}))
                  .ok());
  ASSERT_TRUE(commit(w).ok());
  auto store = version_store_for_table("/db/t5.zarn");
  // The value 1 was never committed in this test; it is known only from the update's old values.
  auto then = store->version_at(3, start);
  ASSERT_TRUE(then.has_value());
  EXPECT_EQ(then->at("x"), data::Value::int64(1));
  EXPECT_EQ(store->latest_version(3)->at("x"), data::Value::int64(2));
  EXPECT_GT(commit_history_size(), 0u);
  ASSERT_TRUE(abort_txn(reader).ok());
  // The next commit sees no live transaction and forgets both.
  const uint64_t next = begin_txn(false);
  // This transaction has no writes, yet its commit is enough to trigger the collection.
  ASSERT_TRUE(commit(next).ok());
  EXPECT_EQ(store->chain_count(), 0u);
  // The settings outlast the test, so the zeros must not stay in force for those that follow.
  set_version_collection(60000ms, 1000);
}

}  // namespace
}  // namespace zarn::txn
