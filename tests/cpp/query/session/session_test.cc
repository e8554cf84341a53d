// The engine-side session driven without Python: selection following DDL and
// USE, per-session variables, transactions, cancel from another thread and
// confined file access.
#include "query/session/session.h"

#include <gtest/gtest.h>

#include <arrow/api.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "query/executor/core/open_storage_cache.h"
#include "query/session/fast_roads.h"
#include "storage/engine/storage_engine.h"
#include "support/scratch_dir.h"

namespace zarn::query {
namespace {

namespace fs = std::filesystem;
using testing::ScratchDir;

// One column of one row of a result, as text (NULL: "NULL").
std::string cell(const Result<StatementResult>& r, const char* column = nullptr) {
  // EXPECT rather than ASSERT, because gtest's fatal checks need a function returning void. The
  // early return below then keeps a failed result from being dereferenced, and its "<error>" text
  // makes the caller's comparison fail as well.
  EXPECT_TRUE(r.ok()) << r.error().message;
  if (!r.ok()) return "<error>";
  auto batch = *execution_result_to_batch(r->result);
  EXPECT_EQ(batch->num_rows(), 1);
  // Without a column name the first column is read, which suits the single-column queries.
  auto array = column ? batch->GetColumnByName(column) : batch->column(0);
  auto scalar = *array->GetScalar(0);
  return scalar->is_valid ? scalar->ToString() : "NULL";
}

// Reads through the session itself, so inside a transaction it shows what that session sees. ORDER
// BY makes the expected lists independent of storage order. Column k must be BIGINT because the
// cast below is unchecked; a failed query is reported and gives an empty list.
std::vector<int64_t> keys(Session& s, const std::string& table) {
  auto r = s.execute("SELECT k FROM " + table + " ORDER BY k");
  EXPECT_TRUE(r.ok()) << r.error().message;
  if (!r.ok()) return {};
  auto batch = *execution_result_to_batch(r->result);
  auto k = std::static_pointer_cast<arrow::Int64Array>(batch->GetColumnByName("k"));
  std::vector<int64_t> out;
  for (int64_t i = 0; i < batch->num_rows(); ++i) out.push_back(k->Value(i));
  return out;
}

// gtest builds a new fixture for each test, so every test starts with its own scratch directory.
// Tests open their sessions on that directory, and table files left in it are dropped from the
// storage caches at teardown.
class SessionTest : public ::testing::Test {
 protected:
  ~SessionTest() override {
    // The destructor body runs before dir_ is destroyed, so the files are still there to be found.
    // The walk is recursive because a database made by USE keeps its tables in a subdirectory,
    // such as sales/t.zarn.
    for (const auto& p : fs::recursive_directory_iterator(dir_.path()))
      if (p.path().extension() == ".zarn") {
        evict_table_storage(p.path());
        storage::forget_table(p.path());
      }
  }
  // A failed ASSERT here returns from this helper alone; the calling test is marked failed but
  // goes on with its next line.
  void ok(Session& s, const std::string& sql) {
    auto r = s.execute(sql);
    ASSERT_TRUE(r.ok()) << sql << ": " << r.error().message;
  }

  ScratchDir dir_;
};

TEST_F(SessionTest, SelectedTableFollowsCreateDropAndUse) {
  Session s(dir_.path());
  EXPECT_EQ(s.selected_table(), "");
  // With no table selected the path is the database directory itself, not an empty path.
  EXPECT_EQ(s.selected_table_path(), dir_.path());
  ok(s, "CREATE TABLE a (k BIGINT)");
  ok(s, "CREATE TABLE b (k BIGINT)");
  // CREATE selects the table it makes, so the later of the two wins.
  EXPECT_EQ(s.selected_table(), "b");
  EXPECT_EQ(s.selected_table_path(), dir_ / "b.zarn");
  // Dropping another table keeps the selection; dropping the selected one
  // clears it.
  ok(s, "DROP TABLE a");
  EXPECT_EQ(s.selected_table(), "b");
  EXPECT_FALSE(s.table_path("a").has_value());
  ok(s, "DROP TABLE b");
  EXPECT_EQ(s.selected_table(), "");

  // A failed CREATE selects nothing.
  ok(s, "CREATE TABLE c (k BIGINT)");
  // One failure is a duplicate name, the other an unknown column type; neither may move the
  // selection from c.
  EXPECT_FALSE(s.execute("CREATE TABLE c (k BIGINT)").ok());
  EXPECT_FALSE(s.execute("CREATE TABLE d (k NOSUCHTYPE)").ok());
  EXPECT_EQ(s.selected_table(), "c");

  // USE moves to a database under the root and clears the selection.
  ASSERT_TRUE(s.use_database("sales").ok());
  EXPECT_EQ(s.database(), "sales");
  EXPECT_EQ(s.database_dir(), dir_ / "sales");
  EXPECT_EQ(s.selected_table(), "");
  ok(s, "CREATE TABLE t (k BIGINT)");
  EXPECT_EQ(s.selected_table_path(), dir_ / "sales" / "t.zarn");
  ok(s, "INSERT INTO t VALUES (1)");
  EXPECT_EQ(keys(s, "t"), std::vector<int64_t>{1});
  // DEFAULT names the root directory itself, not a subdirectory called DEFAULT.
  ASSERT_TRUE(s.use_database("DEFAULT").ok());
  EXPECT_EQ(s.database_dir(), dir_.path());
  // Table t exists only in sales, so the lookup from the root must fail.
  EXPECT_FALSE(s.execute("SELECT k FROM t").ok());
  // Names that climb out, contain a separator or are empty are refused, and the check after the
  // loop shows that a refused name leaves the current database in place.
  for (const char* bad : {"../up", "a/b", ""}) EXPECT_FALSE(s.use_database(bad).ok()) << bad;
  EXPECT_EQ(s.database(), "DEFAULT");
}

TEST_F(SessionTest, SetVariablesBelongToTheirSession) {
  Session a(dir_.path());
  Session b(dir_.path());
  ok(a, "SET VARIABLE zone = 'north'");
  ok(b, "SET VARIABLE zone = 'south'");
  EXPECT_EQ(cell(a.execute("SELECT GETVARIABLE('zone') AS v")), "north");
  EXPECT_EQ(cell(b.execute("SELECT GETVARIABLE('zone') AS v")), "south");
  // Resetting the variable in a must leave b's variable of the same name alone.
  ok(a, "RESET VARIABLE zone");
  EXPECT_EQ(cell(a.execute("SELECT GETVARIABLE('zone') AS v")), "NULL");
  EXPECT_EQ(cell(b.execute("SELECT GETVARIABLE('zone') AS v")), "south");
  // Another thread serving the session sees its variables.
  std::string seen;
  // Joined at once, so seen is complete before it is compared and b is used by one thread at a
  // time.
  std::thread([&] { seen = cell(b.execute("SELECT GETVARIABLE('zone') AS v")); }).join();
  EXPECT_EQ(seen, "south");
}

TEST_F(SessionTest, RollbackUndoesAndCommitKeeps) {
  Session s(dir_.path());
  ok(s, "CREATE TABLE t (k BIGINT)");
  ok(s, "INSERT INTO t VALUES (1)");
  auto begun = s.execute("BEGIN");
  ASSERT_TRUE(begun.ok()) << begun.error().message;
  EXPECT_EQ(begun->outcome, Outcome::Begin);
  ASSERT_TRUE(s.open_transaction().has_value());
  auto inserted = s.execute("INSERT INTO t VALUES (2)");
  ASSERT_TRUE(inserted.ok());
  // A write inside the transaction reports InTransaction, where the same statement outside one
  // reports Statement.
  EXPECT_EQ(inserted->outcome, Outcome::InTransaction);
  ok(s, "DELETE FROM t WHERE k = 1");
  EXPECT_EQ(keys(s, "t"), std::vector<int64_t>{2});  // its own writes seen
  auto rolled = s.execute("ROLLBACK");
  ASSERT_TRUE(rolled.ok());
  EXPECT_EQ(rolled->outcome, Outcome::TransactionControl);
  EXPECT_FALSE(s.open_transaction().has_value());
  // Both changes are undone: the inserted 2 is gone and the deleted 1 is back.
  EXPECT_EQ(keys(s, "t"), std::vector<int64_t>{1});

  // A savepoint undone inside a transaction that then commits.
  ok(s, "BEGIN");
  ok(s, "INSERT INTO t VALUES (3)");
  ok(s, "SAVEPOINT p");
  ok(s, "INSERT INTO t VALUES (4)");
  // Takes back the 4 written after the savepoint but not the 3 written before it, and the
  // transaction stays open for COMMIT.
  ok(s, "ROLLBACK TO SAVEPOINT p");
  auto committed = s.execute("COMMIT");
  ASSERT_TRUE(committed.ok()) << committed.error().message;
  EXPECT_EQ(committed->outcome, Outcome::Commit);
  EXPECT_EQ(keys(s, "t"), (std::vector<int64_t>{1, 3}));

  // BEGIN twice is refused and keeps the first; COMMIT without one is a no-op.
  ok(s, "BEGIN");
  auto twice = s.execute("BEGIN");
  ASSERT_FALSE(twice.ok());
  // The message carries the id of the transaction still open, which shows that the refused BEGIN
  // did not replace it.
  EXPECT_EQ(twice.error().message, "Transaction " + std::to_string(*s.open_transaction()) + " is already open");
  ok(s, "ROLLBACK");
  auto lone = s.execute("COMMIT");
  ASSERT_TRUE(lone.ok());
  // A COMMIT with nothing to commit reports TransactionControl; Commit is the outcome of one that
  // ends an open transaction.
  EXPECT_EQ(lone->outcome, Outcome::TransactionControl);

  // A batch of statements carries its transaction; one left open stays open.
  ok(s, "BEGIN; INSERT INTO t VALUES (5); ROLLBACK");
  EXPECT_FALSE(s.open_transaction().has_value());
  // The batch ends without COMMIT or ROLLBACK, so its transaction outlives the execute call and
  // needs the separate ROLLBACK below.
  ok(s, "BEGIN; INSERT INTO t VALUES (6)");
  ASSERT_TRUE(s.open_transaction().has_value());
  ok(s, "ROLLBACK");
  EXPECT_EQ(keys(s, "t"), (std::vector<int64_t>{1, 3}));
}

TEST_F(SessionTest, AnotherSessionNeverJoinsTheTransaction) {
  Session a(dir_.path());
  Session b(dir_.path());
  ok(a, "CREATE TABLE t (k BIGINT)");
  ok(a, "BEGIN");
  ok(a, "INSERT INTO t VALUES (1)");
  // b writes on its own, outside a's transaction, and does not see a's row.
  auto written = b.execute("INSERT INTO t VALUES (2)");
  ASSERT_TRUE(written.ok()) << written.error().message;
  EXPECT_EQ(written->outcome, Outcome::Statement);
  EXPECT_FALSE(b.open_transaction().has_value());
  // Just the 2: a's uncommitted 1 is hidden from b although both sessions share the directory.
  EXPECT_EQ(keys(b, "t"), std::vector<int64_t>{2});
  ok(a, "ROLLBACK");
  EXPECT_EQ(keys(b, "t"), std::vector<int64_t>{2});
  // The rollback in a takes away its own row and leaves the row b wrote in the meantime.
  EXPECT_EQ(keys(a, "t"), std::vector<int64_t>{2});
}

TEST_F(SessionTest, TheTransactionBelongsToTheCallerThatBeganIt) {
  Session s(dir_.path());
  ok(s, "CREATE TABLE t (k BIGINT)");
  // The caller number, not the session or the thread, decides who owns the transaction; both
  // callers here use the same session.
  const CallOptions owner{.caller = 1};
  const CallOptions other{.caller = 2};
  ASSERT_TRUE(s.execute("BEGIN", owner).ok());
  for (const char* sql : {"INSERT INTO t VALUES (9)", "SELECT k FROM t", "COMMIT", "CREATE TABLE u (k BIGINT)"}) {
    auto r = s.execute(sql, other);
    ASSERT_FALSE(r.ok()) << sql;
    // Reads, writes, DDL and even COMMIT from the other caller fail with WouldBlock, so the kind
    // tells a busy session from a bad statement.
    EXPECT_EQ(r.error().kind, ErrorKind::WouldBlock) << sql;
  }
  // This check refuses the owner too while the transaction is open. After the rollback it lets the
  // other caller through.
  EXPECT_FALSE(s.refuse_outside_transaction("insert", owner.caller).ok());
  ASSERT_TRUE(s.execute("ROLLBACK", owner).ok());
  EXPECT_TRUE(s.refuse_outside_transaction("insert", other.caller).ok());
  EXPECT_TRUE(s.execute("SELECT k FROM t", other).ok());
}

// Every pair of 810,000 rows and 900 values is compared: seconds of work
// unless cancelled.
constexpr const char* kLong =
    "WITH RECURSIVE r(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM r WHERE n < 900) "
    "SELECT COUNT(*) AS c FROM r a JOIN r b ON a.n >= 0 JOIN r c ON a.n + b.n + c.n < 0";

TEST_F(SessionTest, CancelFromAnotherThreadStopsTheRunningStatement) {
  Session s(dir_.path());
  // A cancel is not remembered: with no statement running it must not stop the SELECT that
  // follows.
  s.cancel();  // nothing runs: later statements are untouched
  EXPECT_EQ(cell(s.execute("SELECT 1 AS one")), "1");
  // Written by the runner thread and read after join, so it needs no lock.
  std::optional<Result<StatementResult>> outcome;
  std::thread runner([&] { outcome = s.execute(kLong); });
  while (s.running() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Sent once running() has left zero, since an earlier cancel would be lost and the long join
  // would run to its end.
  s.cancel();
  runner.join();
  ASSERT_FALSE(outcome->ok());
  EXPECT_EQ(outcome->error().message, "query cancelled");
  // The cancelled statement must leave the running count, and the next statement must work as
  // usual.
  EXPECT_EQ(s.running(), 0u);
  EXPECT_EQ(cell(s.execute("SELECT 2 AS two")), "2");
}

TEST_F(SessionTest, ConfinedSessionsRefuseFilesOutsideTheDirectory) {
  ScratchDir outside;
  // The outside file really exists, so the refusals below cannot come from a missing file.
  std::ofstream(outside / "out.csv") << "a\n2\n";
  std::ofstream(dir_ / "in.csv") << "a\n1\n";
  Session confined(dir_.path(), {.file_access = FileAccess::Confined});
  Session free(dir_.path());
  ok(confined, "CREATE TABLE t (a BIGINT)");
  const std::string out = (outside / "out.csv").string();
  // Covers the table function, the bare file name in FROM, and COPY in both directions.
  for (const std::string& sql : {"SELECT * FROM READ_CSV('" + out + "')", "SELECT * FROM '" + out + "'",
                                 "COPY t FROM '" + out + "'", "COPY t TO '" + (outside / "o.csv").string() + "'"}) {
    auto r = confined.execute(sql);
    ASSERT_FALSE(r.ok()) << sql;
    EXPECT_NE(r.error().message.find("outside the data directory"), std::string::npos) << r.error().message;
  }
  // The refused COPY TO must not even have created its target.
  EXPECT_FALSE(fs::exists(outside / "o.csv"));
  EXPECT_EQ(cell(confined.execute("SELECT a FROM READ_CSV('" + (dir_ / "in.csv").string() + "')")), "1");
  // The same outside file can be read by a session with default options, so the confinement alone
  // causes the refusals above.
  EXPECT_EQ(cell(free.execute("SELECT a FROM READ_CSV('" + out + "')")), "2");
}

TEST_F(SessionTest, ParallelTextsRunOnTheirOwnAndAreRefusedInATransaction) {
  Session s(dir_.path());
  ok(s, "CREATE TABLE t (k BIGINT)");
  ok(s, "INSERT INTO t VALUES (1), (2)");
  // The outer result covers the call as a whole and each text has its own inner result in the
  // order given. The misspelt second text fails without stopping its neighbours.
  auto out = s.execute_parallel({"SELECT COUNT(*) AS n FROM t", "SELEC nothing", "SELECT 7 AS x"});
  ASSERT_TRUE(out.ok());
  ASSERT_EQ(out->size(), 3u);
  EXPECT_TRUE((*out)[0].ok());
  EXPECT_FALSE((*out)[1].ok());
  EXPECT_TRUE((*out)[2].ok());
  ok(s, "BEGIN");
  // In a transaction the whole call is refused, so the outer result is the one that fails.
  EXPECT_FALSE(s.execute_parallel({"SELECT 1 AS one"}).ok());
  ok(s, "ROLLBACK");
}

TEST_F(SessionTest, StaleCachesAreAnnouncedByTheStatementsThatMakeThem) {
  Session s(dir_.path());
  std::vector<std::pair<bool, std::string>> seen;
  // The fields are copied into seen, which keeps the notices in order of arrival for one
  // comparison at the end.
  s.on_stale_caches([&](const StaleCaches& c) { seen.emplace_back(c.open_tables, c.table); });
  ok(s, "CREATE TABLE t (k BIGINT)");
  ok(s, "SELECT k FROM t");
  ok(s, "TRUNCATE TABLE t");
  using Seen = std::vector<std::pair<bool, std::string>>;
  // The whole list is compared, so an extra notice, such as a repeated one from a plain read,
  // fails the test as a missing one does.
  EXPECT_EQ(seen, (Seen{{false, "t"}, {true, ""}, {false, "t"}}));
}


// The fast roads answer plain reads as the executor does, and step aside in
// a transaction and when the session switches them off.
TEST_F(SessionTest, FastRoadsAnswerAsTheExecutorOrStepAside) {
  Session s(dir_.path());
  ok(s, "CREATE TABLE t (k BIGINT, name TEXT)");
  ok(s, "INSERT INTO t VALUES (1, 'a'), (2, 'b'), (3, 'a')");
  const CallOptions roads{.fast_roads = FastRoads::All};
  for (const char* sql : {"SELECT * FROM t LIMIT 2", "SELECT * FROM t WHERE name = 'a'", "SELECT k FROM t"}) {
    // The same text runs first with default options and then with the roads switched on; the two
    // batches must agree in values and order.
    auto general = s.execute(sql);
    ASSERT_TRUE(general.ok()) << sql;
    auto fast = s.execute(sql, roads);
    ASSERT_TRUE(fast.ok()) << sql;
    EXPECT_EQ(fast->outcome, Outcome::Statement);
    auto a = *execution_result_to_batch(general->result);
    auto b = *execution_result_to_batch(fast->result);
    // Schema metadata is left out of the comparison; columns, types and values still count.
    EXPECT_TRUE(a->Equals(*b, /*check_metadata=*/false)) << sql << "\n" << a->ToString() << "\n" << b->ToString();
  }
  // Off in the session or inside a transaction, no road answers.
  auto answered = [&](const std::string& sql) {
    // The answers are the same by either path, so a changed counter is the sign that a road served
    // the text.
    const uint64_t before = fast_road_answers();
    EXPECT_TRUE(s.execute(sql, roads).ok()) << sql;
    return fast_road_answers() != before;
  };
  // Shows first that a road does take this text; without that, the two negative checks below could
  // pass with the roads never used.
  EXPECT_TRUE(answered("SELECT * FROM t LIMIT 2"));
  ok(s, "BEGIN");
  ok(s, "INSERT INTO t VALUES (4, 'a')");
  // The transaction holds an uncommitted row, so the read has to go through the executor.
  EXPECT_FALSE(answered("SELECT * FROM t LIMIT 9"));
  ok(s, "ROLLBACK");
  // Set after the rollback, so the variable is what keeps the roads out here, not an open
  // transaction.
  ok(s, "SET VARIABLE zarn_python_routes = 'off'");
  EXPECT_FALSE(answered("SELECT * FROM t LIMIT 2"));
}

TEST_F(SessionTest, TransactionTextsCanBeLeftToTheDispatcher) {
  Session s(dir_.path());
  // With transaction_statements off the session does not handle COMMIT itself; the text reaches
  // the dispatcher, which asks for a txn_id. With default options the same text is a no-op.
  auto r = s.execute("COMMIT", {.transaction_statements = false});
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message.find("COMMIT requires txn_id context"), std::string::npos) << r.error().message;
  auto own = s.execute("COMMIT");
  ASSERT_TRUE(own.ok());
  EXPECT_EQ(own->outcome, Outcome::TransactionControl);
}


TEST_F(SessionTest, ReadTableTakesOneConditionNeverMoreSql) {
  Session s(dir_.path());
  ok(s, "CREATE TABLE t (k BIGINT)");
  ok(s, "INSERT INTO t VALUES (1), (2), (3)");
  // CREATE selected t, so the selected path is the file of t.
  const fs::path path = s.selected_table_path();
  // A failed read gives -1, which matches none of the expected counts.
  auto rows = [&](std::optional<std::string_view> where, std::optional<uint64_t> limit) -> int64_t {
    auto r = s.read_table("t", path, where, limit);
    EXPECT_TRUE(r.ok()) << r.error().message;
    return r.ok() ? (*execution_result_to_batch(*r))->num_rows() : -1;
  };
  EXPECT_EQ(rows(std::nullopt, std::nullopt), 3);
  EXPECT_EQ(rows("k >= 2", std::nullopt), 2);
  // All three rows meet the condition, so the single row comes from the limit.
  EXPECT_EQ(rows("k >= 1", 1), 1);
  // A second statement, a parenthesis that would close an enclosing one, and an empty condition
  // are refused. The empty text is not the same as nullopt, which reads all rows.
  for (const char* bad : {"k = 1; DROP TABLE t", "k = 1) OR (1 = 1", ""})
    EXPECT_FALSE(s.read_table("t", path, std::string_view(bad), std::nullopt).ok()) << bad;
  // The table still holds its three rows, so the DROP hidden in the first condition did not run.
  EXPECT_EQ(keys(s, "t"), (std::vector<int64_t>{1, 2, 3}));
}

}  // namespace
}  // namespace zarn::query
