// CREATE INDEX, DROP INDEX and REINDEX through the executor, and the indexes
// kept in step with SQL UPDATE and DELETE: every lookup names exactly the
// rows a scan finds.
#include <gtest/gtest.h>

#include <arrow/api.h>

#include <algorithm>
#include <random>

#include "query/executor/core/open_storage_cache.h"
#include "query/executor/dispatch/entry.h"
#include "storage/index/index_cache.h"
#include "storage/index/index_lookups.h"
#include "support/scratch_dir.h"

namespace zarn::query {
namespace {

using data::Value;
using testing::ScratchDir;

// Runs index DDL and row changes through the SQL executor, then compares two answers to the same
// question: the row ids a SELECT returns and the ids the index manager gives for the same key.
// Both lists are sorted first, since their orders need not agree. Statements share one session and
// one scratch directory, while open tables and index managers live in process-wide caches keyed by
// path. Evicting the index manager between statements makes the next lookup load the indexes from
// their files.
class IndexStatements : public ::testing::Test {
 protected:
  // The process-wide caches are shared with other tests.
  void TearDown() override {
    for (const char* name : {"t.zarn", "nope.zarn"}) evict_table_storage(dir_ / name);
    storage::evict_index_manager(dir_ / "t.zarn");
  }

  Result<ExecutionResult> run(const std::string& sql) {
    ExecutionContext ctx{.base_dir = dir_.path(), .default_table_path = dir_ / "t.zarn", .session = session_};
    return execute_in_context(ctx, sql);
  }

  // A failure is recorded here and also returned as -1, which no caller expects, so the caller's
  // own check fails as well. The streamed error is evaluated only when the expectation fails.
  int64_t affected(const std::string& sql) {
    auto r = run(sql);
    EXPECT_TRUE(r.ok()) << sql << ": " << r.error().message;
    if (!r.ok()) return -1;
    auto* n = r->as<ExecutionResult::RowsAffected>();
    EXPECT_TRUE(n) << sql;
    return n ? n->count : -1;
  }

  std::vector<uint64_t> scan_ids(const std::string& where) {
    auto r = run("SELECT _id FROM t WHERE " + where);
    EXPECT_TRUE(r.ok()) << where << ": " << r.error().message;
    if (!r.ok()) return {};
    auto b = execution_result_to_batch(std::move(*r));
    EXPECT_TRUE(b.ok());
    // A key that no row holds must still give a batch with an _id column, of length 0. Ids arrive
    // as int64 and are widened to the unsigned type the index returns.
    auto a = std::static_pointer_cast<arrow::Int64Array>((*b)->GetColumnByName("_id"));
    std::vector<uint64_t> ids(a->raw_values(), a->raw_values() + a->length());
    std::sort(ids.begin(), ids.end());
    return ids;
  }

  // Looks up by column name, not by index name, and goes past the SQL planner straight to the
  // index.
  std::vector<uint64_t> index_ids(const std::string& column, const storage::IndexPredicate& p) {
    auto handle = storage::get_or_load_index_manager(dir_.path(), "t");
    EXPECT_TRUE(handle.ok());
    // The manager is shared through the cache, so its mutex is held for the whole lookup and the
    // copying of the ids.
    std::lock_guard lock((*handle)->mutex);
    auto got = storage::index_range_lookup((*handle)->manager, column, p);
    EXPECT_TRUE(got.ok()) << column;
    if (!got.ok()) return {};
    std::vector<uint64_t> ids = got.value();
    std::sort(ids.begin(), ids.end());
    return ids;
  }

  ScratchDir dir_;
  std::shared_ptr<SessionVariables> session_ = std::make_shared<SessionVariables>();
};

TEST_F(IndexStatements, StatementsAndTheirErrors) {
  ASSERT_EQ(affected("CREATE TABLE t (k INT, s TEXT)"), 0);
  ASSERT_EQ(affected("INSERT INTO t VALUES (1, 'a'), (1, 'b'), (2, 'c')"), 3);
  EXPECT_EQ(affected("CREATE INDEX ik ON t (k)"), 3);
  // The name alone decides: ik exists, so nothing is built although the column differs.
  EXPECT_EQ(affected("CREATE INDEX IF NOT EXISTS ik ON t (s)"), 0);
  struct Case {
    const char* sql;
    ErrorKind kind;
    const char* message;
  };
  // Messages are matched as substrings. The unique index fails because k holds 1 twice, and its
  // text shows that HASH is the kind used when USING is absent.
  const Case cases[] = {
      {"CREATE INDEX ik ON t (s)", ErrorKind::InvalidInput, "Index 'ik' already exists on table 't'"},
      {"CREATE INDEX bad ON t (k) USING gist", ErrorKind::InvalidInput, "Unknown index type: GIST. Use HASH or BTREE"},
      {"CREATE INDEX two ON t (k, nope)", ErrorKind::NotFound, "Column 'nope' not found in table 't'"},
      {"CREATE INDEX x ON nope (k)", ErrorKind::NotFound, "Table 'nope' does not exist"},
      {"CREATE UNIQUE INDEX uk ON t (k)", ErrorKind::AlreadyExists, "Duplicate key in unique hash index 'k'"},
      {"DROP INDEX nope ON t", ErrorKind::NotFound, "Index 'nope' not found"},
  };
  for (const Case& c : cases) {
    auto r = run(c.sql);
    ASSERT_FALSE(r.ok()) << c.sql;
    EXPECT_EQ(r.error().kind, c.kind) << c.sql;
    EXPECT_NE(r.error().message.find(c.message), std::string::npos) << c.sql << ": " << r.error().message;
  }
  // The refused unique index and the refused composite one were not kept.
  EXPECT_EQ(affected("REINDEX t"), 1);
  // The keys a, b and c are distinct, so the unique index is accepted and reports the 3 rows it
  // covers.
  EXPECT_EQ(affected("CREATE UNIQUE INDEX us ON t (s) USING B_TREE"), 3);
  auto dup = run("INSERT INTO t VALUES (9, 'a')");
  ASSERT_FALSE(dup.ok());
  EXPECT_EQ(dup.error().message, "Duplicate key in unique index 's'");
  auto moved = run("UPDATE t SET s = 'c' WHERE k = 1");  // two rows onto one key another row holds
  ASSERT_FALSE(moved.ok());
  EXPECT_EQ(moved.error().message, "Duplicate key in unique index 's'");
  EXPECT_EQ(affected("UPDATE t SET s = CONCAT(s, 'x')"), 3);  // every key moves, none collides
  EXPECT_EQ(index_ids("s", storage::IndexPredicate::eq(Value::string("ax"))), scan_ids("s = 'ax'"));
  // REINDEX reports indexes, not rows: ik and us make 2, where the earlier call found ik alone.
  EXPECT_EQ(affected("REINDEX t"), 2);
  EXPECT_EQ(affected("DROP INDEX us ON t"), 0);
  EXPECT_EQ(affected("DROP INDEX IF EXISTS us ON t"), 0);
  // A row already holds 'ax', so this insert passes only because the unique index is gone.
  EXPECT_EQ(affected("INSERT INTO t VALUES (9, 'ax')"), 1);
}

// Random UPDATEs and DELETEs (keys moved by assignments to other columns
// too): each lookup, from the indexes in memory and from their files read
// afresh, equals the scan.
TEST_F(IndexStatements, LookupsAfterUpdatesAndDeletesEqualTheScan) {
  ASSERT_EQ(affected("CREATE TABLE t (k INT, s TEXT, v DOUBLE)"), 0);
  std::string values;
  // Sixty rows: k cycles through 0..8, s through s0..s4, and v is the row number. Row 10 is (1,
  // 's0', 10).
  for (int i = 0; i < 60; ++i) values += (i ? ", (" : "(") + std::to_string(i % 9) + ", 's" + std::to_string(i % 5) + "', " + std::to_string(i) + ")";
  ASSERT_EQ(affected("INSERT INTO t VALUES " + values), 60);
  ASSERT_EQ(affected("CREATE INDEX ik ON t (k)"), 60);
  ASSERT_EQ(affected("CREATE INDEX is_ ON t (s) USING BTREE"), 60);
  ASSERT_EQ(affected("CREATE INDEX iks ON t (k, s)"), 60);
  // The fixed seed makes a failing run repeatable.
  std::mt19937 rng(11);
  auto pick = [&](int n) { return std::to_string(rng() % n); };
  for (int step = 0; step < 40; ++step) {
    std::string sql;
    // Inserts and updates keep k within 0..11 and s within s0..s6, because k + 1 is applied to
    // keys up to 8. The checks below rely on these bounds to cover every key. Case 2 changes v
    // alone, which no index covers, yet lookups must still name the same rows.
    switch (rng() % 5) {
      case 0: sql = "UPDATE t SET k = " + pick(12) + " WHERE v < " + pick(60); break;
      case 1: sql = "UPDATE t SET s = 's" + pick(7) + "', k = k + 1 WHERE k = " + pick(9); break;
      case 2: sql = "UPDATE t SET v = v + 100 WHERE s = 's" + pick(5) + "'"; break;
      case 3: sql = "DELETE FROM t WHERE k = " + pick(12); break;
      default: sql = "INSERT INTO t VALUES (" + pick(12) + ", 's" + pick(7) + "', " + pick(300) + ")"; break;
    }
    // A statement may match no row, so success is required but no count is.
    ASSERT_TRUE(run(sql).ok()) << sql;
    // Happens after steps 9, 19, 29 and 39. The statement just run must already have saved its
    // index changes, or the reloaded indexes would differ from the scan.
    if (step % 10 == 9) storage::evict_index_manager(dir_ / "t.zarn");  // next lookups read the files
    // Key 12 is never stored, so the empty answer is compared too.
    for (int k = 0; k < 13; ++k)
      ASSERT_EQ(index_ids("k", storage::IndexPredicate::eq(Value::int64(k))), scan_ids("k = " + std::to_string(k)))
          << "after " << sql;
    for (int s = 0; s < 7; ++s) {
      const std::string text = "s" + std::to_string(s);
      ASSERT_EQ(index_ids("s", storage::IndexPredicate::eq(Value::string(text))), scan_ids("s = '" + text + "'"))
          << "after " << sql;
    }
  }
}

}  // namespace
}  // namespace zarn::query
