// COMMIT of a transaction over two tables while each file write, sync and
// rename of it fails in turn: read afresh from disk (as a new process would,
// settling what the commit left), both tables show the whole commit or
// neither does, and a commit reported as not committed changed neither.
// The second table comes in the shapes a commit must first bring into line
// (no file yet, no live row, an object holding every row in memory) and
// with a quantized vector column following an updated source vector; a file
// of an older layout, which takes no rows, fails the commit before any
// table changes.
#include <gtest/gtest.h>

#include <array>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <tuple>

#include "common/files/fs_faults.h"
#include "query/executor/txn/txn_statements.h"
#include "storage/engine/table_changes.h"
#include "storage/file/format/header.h"
#include "support/sql_scratch.h"
#include "txn/manager.h"

namespace zarn::query {
namespace {

using testing::SqlScratch;
using Rows = testing::KeyValueRows;

class CommitOverTables : public ::testing::Test {
 protected:
  void in_txn(uint64_t txn, const std::string& sql) {
    auto r = execute_in_transaction(db_.context(), txn, sql);
    ASSERT_TRUE(r.ok()) << sql << ": " << r.error().message;
  }

  // Table a holds stored rows; table b is filled by `b_setup`.
  void fill(const std::vector<std::string>& b_setup) {
    for (const char* t : {"a", "b"}) {
      db_.ok(std::string("DROP TABLE IF EXISTS ") + t);
      db_.ok(std::string("CREATE TABLE ") + t + " (k INT, v INT)");
    }
    db_.ok("INSERT INTO a VALUES (1, 10), (2, 20)");
    for (const auto& sql : b_setup) db_.ok(sql);
  }

  // Commits `txn` with the `skip`-th call of `op` failing; answers its error.
  Status commit_failing(uint64_t txn, fs::FaultOp op, uint64_t skip) {
    fs::ScopedFault fault(op, skip, fs::FaultKind::Io);
    auto r = commit_in_context(db_.context(), txn);
    return r.ok() ? ok_status() : Status(std::move(r).error());
  }

  std::filesystem::path path(const char* table) const { return db_.dir() / (std::string(table) + ".zarn"); }

  SqlScratch db_{{"a", "b", "q"}};
};

constexpr fs::FaultOp kFileSteps[] = {fs::FaultOp::Write, fs::FaultOp::Sync, fs::FaultOp::Rename};

std::string describe(const std::string& start, fs::FaultOp op, uint64_t skip, const Status& st) {
  return start + ", fault " + std::to_string(int(op)) + " after " + std::to_string(skip) + ": " +
         (st.ok() ? "committed" : st.error().message);
}

// The table's owner in this process holds every row in memory.
void hold_every_row(const std::filesystem::path& path) {
  std::unique_lock write_lock(storage::table_write_lock(path));
  auto owner = storage::open_table_for_read(path, storage::Durability::Safe);
  ASSERT_TRUE(owner.ok()) << owner.error().message;
  ASSERT_TRUE((*owner)->file_object().fully_loaded());
}

// Rewrites the file's header as `change` leaves it.
void rewrite_header(const std::filesystem::path& path, const std::function<void(storage::FileHeader&)>& change) {
  std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
  std::array<uint8_t, storage::kHeaderSize> head{};
  file.read(reinterpret_cast<char*>(head.data()), head.size());
  auto header = storage::FileHeader::from_bytes(head);
  ASSERT_TRUE(header.ok()) << header.error().message;
  change(*header);
  const auto bytes = header->to_bytes();
  file.seekp(0);
  file.write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

std::string file_bytes(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::stringstream bytes;
  bytes << file.rdbuf();
  return bytes.str();
}

// Table b as a commit may find it: with stored rows, without a file yet (a
// table created in SQL gets one at its first write), with a file but no
// live row; held whole in memory by its owner when the commit starts.
struct TableStart {
  const char* name;
  std::vector<std::string> setup;
  Rows before;
  Rows after;
  std::function<void(const std::filesystem::path&)> just_before = nullptr;
};

TEST_F(CommitOverTables, AFailureAtAnyFileStepLeavesBothTablesWholeOrUnchanged) {
  const Rows before = {{1, 10}, {2, 20}};
  const Rows after = {{2, 99}, {3, 30}};
  const TableStart starts[] = {
      {"stored rows", {"INSERT INTO b VALUES (1, 10), (2, 20)"}, before, after},
      {"no file yet", {}, {}, {{3, 30}}},
      {"no live row", {"INSERT INTO b VALUES (1, 10)", "DELETE FROM b WHERE k = 1"}, {}, {{3, 30}}},
      {"held whole in memory", {"INSERT INTO b VALUES (1, 10), (2, 20)"}, before, after, hold_every_row},
  };
  for (const TableStart& start : starts) {
    for (fs::FaultOp op : kFileSteps) {
      for (uint64_t skip = 0;; ++skip) {
        fill(start.setup);
        const uint64_t txn = txn::begin_txn(false);
        for (const char* t : {"a", "b"}) {
          in_txn(txn, std::string("INSERT INTO ") + t + " VALUES (3, 30)");
          in_txn(txn, std::string("UPDATE ") + t + " SET v = 99 WHERE k = 2");
          in_txn(txn, std::string("DELETE FROM ") + t + " WHERE k = 1");
        }
        if (start.just_before) start.just_before(path("b"));
        const Status st = commit_failing(txn, op, skip);
        const std::string what = describe(start.name, op, skip, st);
        db_.forget();
        const Rows a = db_.rows("a");
        const Rows b = db_.rows("b");
        EXPECT_TRUE((a == before && b == start.before) || (a == after && b == start.after)) << what;
        if (st.ok()) {
          EXPECT_EQ(a, after) << what;
        } else if (st.error().message.find("not_committed") != std::string::npos) {
          EXPECT_EQ(a, before) << what;
        }
        // A row stored after the commit, failed or not, is seen: no id the
        // commit marked for its hidden rows is handed out again.
        for (const char* t : {"a", "b"}) {
          db_.ok(std::string("INSERT INTO ") + t + " VALUES (7, 70)");
          const Rows now = db_.rows(t);
          EXPECT_NE(std::find(now.begin(), now.end(), std::pair<int64_t, int64_t>{7, 70}), now.end()) << t << ", " << what;
        }
        if (st.ok()) break;
        ASSERT_LT(skip, 60u) << what;
      }
    }
  }
}

TEST_F(CommitOverTables, AFileOfAnOlderLayoutFailsTheCommitBeforeAnyTableChanges) {
  // Table b's file as an older engine left it: without a footer, or of
  // another format version.
  const std::function<void(storage::FileHeader&)> layouts[] = {
      [](storage::FileHeader& h) { h.footer_offset = 0; },
      [](storage::FileHeader& h) { h.version = storage::kFormatVersion - 1; },
  };
  for (const auto& layout : layouts) {
    fill({"INSERT INTO b VALUES (1, 10), (2, 20)"});
    const uint64_t txn = txn::begin_txn(false);
    for (const char* t : {"a", "b"}) {
      in_txn(txn, std::string("INSERT INTO ") + t + " VALUES (3, 30)");
      in_txn(txn, std::string("DELETE FROM ") + t + " WHERE k = 1");
    }
    db_.forget();
    rewrite_header(path("b"), layout);
    const std::string b_file = file_bytes(path("b"));
    auto r = commit_in_context(db_.context(), txn);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().message.find("not_committed"), std::string::npos) << r.error().message;
    db_.forget();
    EXPECT_EQ(db_.rows("a"), (Rows{{1, 10}, {2, 20}})) << r.error().message;
    EXPECT_EQ(file_bytes(path("b")), b_file);
  }
}

// (k, vector, its quantized copy) as text, by k.
using VectorRows = std::vector<std::tuple<int64_t, std::string, std::string>>;

TEST_F(CommitOverTables, AnUpdatedSourceVectorAndItsQuantizedColumnCommitWithTheRestOrNotAtAll) {
  auto vector_rows = [&] {
    auto r = db_.run("SELECT k, VECTOR_TO_STRING(e) AS e, VECTOR_TO_STRING(eq) AS eq FROM q");
    EXPECT_TRUE(r.ok()) << r.error().message;
    VectorRows out;
    if (!r.ok()) return out;
    auto b = *execution_result_to_batch(std::move(*r));
    auto k = std::static_pointer_cast<arrow::Int64Array>(b->GetColumnByName("k"));
    auto e = std::static_pointer_cast<arrow::StringArray>(b->GetColumnByName("e"));
    auto eq = std::static_pointer_cast<arrow::StringArray>(b->GetColumnByName("eq"));
    for (int64_t i = 0; i < b->num_rows(); ++i) out.emplace_back(k->Value(i), e->GetString(i), eq->GetString(i));
    std::sort(out.begin(), out.end());
    return out;
  };
  // Vectors whose int8 codes decode exactly.
  const Rows a_before = {{1, 10}, {2, 20}}, a_after = {{2, 99}, {3, 30}};
  const VectorRows q_before = {{1, "[1,0,0,0]", "[1,0,0,0]"}, {2, "[0,1,0,0]", "[0,1,0,0]"}};
  const VectorRows q_after = {{2, "[0,0,0,1]", "[0,0,0,1]"}, {3, "[0,0,1,0]", "[0,0,1,0]"}};
  for (fs::FaultOp op : kFileSteps) {
    for (uint64_t skip = 0;; ++skip) {
      fill({});
      db_.ok("DROP TABLE IF EXISTS q");
      db_.ok("CREATE TABLE q (k INT, e FLOAT32_VECTOR)");
      db_.ok("INSERT INTO q VALUES (1, '[1,0,0,0]'), (2, '[0,1,0,0]')");
      auto derived = storage::change_table<bool>(path("q"), storage::Durability::Safe,
                                                 [](storage::TableStorage& t) -> Result<bool> {
                                                   ZARN_TRY(storage::fold_pending(t));
                                                   ZARN_TRY(storage::add_quantized_column(t, "e", "eq",
                                                                                          storage::DataType::Int8Vector));
                                                   return true;
                                                 });
      ASSERT_TRUE(derived.ok()) << derived.error().message;
      db_.forget();
      ASSERT_EQ(vector_rows(), q_before);

      const uint64_t txn = txn::begin_txn(false);
      in_txn(txn, "INSERT INTO a VALUES (3, 30)");
      in_txn(txn, "UPDATE a SET v = 99 WHERE k = 2");
      in_txn(txn, "DELETE FROM a WHERE k = 1");
      in_txn(txn, "INSERT INTO q (k, e) VALUES (3, '[0,0,1,0]')");
      in_txn(txn, "UPDATE q SET e = '[0,0,0,1]' WHERE k = 2");
      in_txn(txn, "DELETE FROM q WHERE k = 1");
      const Status st = commit_failing(txn, op, skip);
      const std::string what = describe("quantized", op, skip, st);
      db_.forget();
      const Rows a = db_.rows("a");
      const VectorRows q = vector_rows();
      EXPECT_TRUE((a == a_before && q == q_before) || (a == a_after && q == q_after)) << what;
      if (st.ok()) EXPECT_EQ(q, q_after) << what;
      if (!st.ok() && st.error().message.find("not_committed") != std::string::npos) EXPECT_EQ(q, q_before) << what;
      if (st.ok()) break;
      ASSERT_LT(skip, 60u) << what;
    }
  }
}

}  // namespace
}  // namespace zarn::query
