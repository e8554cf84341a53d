/*
 * Drives a transaction context and a version store directly, with no manager and with commit
 * timestamps picked by hand. The savepoint tests buffer inserts between named marks, then release
 * or roll back and check that the buffered writes, the set of written rows and the insert counts
 * still agree. The version store test records committed writes in timestamp order, reads rows at
 * timestamps around each commit, and then collects old versions.
 */
#include <gtest/gtest.h>

#include "txn/context.h"
#include "txn/version_store.h"

namespace zarn::txn {
namespace {

BufferedWrite insert_of(uint64_t row) {
  BufferedWrite w;
  w.kind = BufferedWrite::Kind::Insert;
  w.table = w.table_name = "t";
  w.row_id = row;
  w.values = {{"a", data::Value::int64(int64_t(row))}};
  return w;
}

TEST(TxnSavepoints, ReleaseAndRollbackFindTheNewestOfTheName) {
  TxnContext t;
  set_savepoint(t, "a");
  ASSERT_TRUE(buffer_inserts(t, {insert_of(1)}).ok());
  set_savepoint(t, "a");
  set_savepoint(t, "b");
  ASSERT_TRUE(buffer_inserts(t, {insert_of(2), insert_of(3)}).ok());
  // The marks stand at a (0 writes), a (1 write) and b (1 write). Releasing takes out only the
  // second and leaves all three buffered rows alone.
  ASSERT_TRUE(release_savepoint(t, "a").ok());  // the newer a
  ASSERT_EQ(t.savepoints.size(), 2u);
  EXPECT_EQ(t.savepoints[1].name, "b");
  // The remaining a was set before any write, so all three rows go. The savepoint itself is used
  // up too, which is why the next rollback finds no such name.
  ASSERT_TRUE(rollback_to_savepoint(t, "a").ok());  // the older a, and b after it
  EXPECT_TRUE(t.writes.empty());
  EXPECT_TRUE(t.write_set.empty());
  EXPECT_TRUE(t.insert_counts.empty() || t.insert_counts["t"] == 0);
  EXPECT_TRUE(t.savepoints.empty());
  auto st = rollback_to_savepoint(t, "a");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message, "Savepoint 'a' not found");
  EXPECT_EQ(st.error().kind, ErrorKind::NotFound);
}

TEST(TxnSavepoints, PartialRollbackRebuildsTheWrittenRows) {
  TxnContext t;
  ASSERT_TRUE(buffer_inserts(t, {insert_of(1)}).ok());
  set_savepoint(t, "s");
  ASSERT_TRUE(buffer_inserts(t, {insert_of(2)}).ok());
  ASSERT_TRUE(rollback_to_savepoint(t, "s").ok());
  EXPECT_EQ(t.writes.size(), 1u);
  EXPECT_EQ(t.insert_counts["t"], 1u);
  EXPECT_EQ(t.write_set, (std::set<RowKey>{{"t", 1}}));
  // Row 2 was rolled back and may be written again; row 1 was buffered before the savepoint, so
  // the error names it although it comes second.
  auto st = buffer_inserts(t, {insert_of(2), insert_of(1)});
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message, "Row 1 in table 't' already written in this transaction");
}

TEST(VersionStore, ChainsFollowCommitsAndCollectionKeepsWhatReadersNeed) {
  VersionStore store;
  BufferedWrite ins = insert_of(9);
  store.record_committed_write(ins, 10);
  // A version counts from its own commit timestamp on: 10 sees the insert, 9 does not.
  EXPECT_FALSE(store.version_at(9, 9).has_value());
  EXPECT_EQ(store.version_at(9, 10)->at("a"), data::Value::int64(9));

  BufferedWrite upd;
  upd.kind = BufferedWrite::Kind::Update;
  upd.table = "t";
  upd.row_id = 4;
  upd.old_values = {{"a", data::Value::int64(1)}, {"b", data::Value::string("x")}};
  upd.values = {{"a", data::Value::int64(2)}};
  store.record_committed_write(upd, 20);
  // The store has no earlier version of row 4, so the state before 20 comes from `old_values`. The
  // update names only `a`; `b` is carried over into the new version.
  EXPECT_EQ(store.version_at(4, 19)->at("a"), data::Value::int64(1));
  EXPECT_EQ(store.version_at(4, 20)->at("a"), data::Value::int64(2));
  EXPECT_EQ(store.version_at(4, 20)->at("b"), data::Value::string("x"));

  BufferedWrite del = upd;
  del.kind = BufferedWrite::Kind::Delete;
  del.values.clear();
  store.record_committed_write(del, 30);
  EXPECT_FALSE(store.latest_version(4).has_value());
  EXPECT_EQ(store.version_at(4, 25)->at("a"), data::Value::int64(2));
  // Row 9 has its insert; row 4 has its old state, the update at 20 and the delete at 30.
  EXPECT_EQ(store.version_count(), 4u);

  // A reader at 25 still needs row 4's versions from 20 on; row 9 began
  // before it and is what the table shows.
  EXPECT_EQ(store.collect(25), 2u);
  EXPECT_EQ(store.chain_count(), 1u);
  EXPECT_EQ(store.version_at(4, 25)->at("a"), data::Value::int64(2));
  // At 31 the delete is what a reader sees, so the versions of 20 and 30 both go and the chain
  // with them.
  EXPECT_EQ(store.collect(31), 2u);
  EXPECT_EQ(store.chain_count(), 0u);
  EXPECT_EQ(store.version_count(), 0u);
}

}  // namespace
}  // namespace zarn::txn
