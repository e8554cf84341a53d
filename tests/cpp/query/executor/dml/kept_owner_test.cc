// Writes that keep the table's open object for the next statement (UPDATE,
// ON CONFLICT that updates or skips its rows) against the same statements on a twin table
// whose object is dropped before and after every statement, as a fresh open
// sees the files: equal answers, equal rows, and equal rows again once the
// kept object is dropped too.
#include <gtest/gtest.h>

#include <arrow/api.h>

#include <filesystem>

#include "query/executor/core/context.h"
#include "query/executor/core/open_storage_cache.h"
#include "query/executor/dispatch/entry.h"
#include "storage/engine/table_owner_registry.h"
#include "support/scratch_dir.h"

namespace zarn::query {
namespace {

using testing::ScratchDir;

constexpr int kRows = 2000;

class KeptOwner : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* t : {"a", "b"}) {
      ASSERT_OK(run(std::string("CREATE TABLE ") + t + " (k BIGINT UNIQUE, v BIGINT, s TEXT, f DOUBLE)"));
      std::string values;
      for (int k = 0; k < kRows; ++k) {
        if (k) values += ", ";
        values += "(" + std::to_string(k) + ", " + std::to_string(k * 37 % 1000) + ", 's" + std::to_string(k % 50) +
                  "', " + std::to_string(k) + ".5)";
      }
      ASSERT_OK(run(std::string("INSERT INTO ") + t + " VALUES " + values));
      auto table = get_or_open_table_storage(path(t));
      ASSERT_TRUE(table.ok());
      ASSERT_TRUE((*table)->flush().ok());
    }
  }
  void TearDown() override {
    for (const char* t : {"a", "b"}) evict_table_storage(path(t));
  }

  std::filesystem::path path(const std::string& t) const { return dir_ / (t + ".zarn"); }

  static void ASSERT_OK(const Result<ExecutionResult>& r) { ASSERT_TRUE(r.ok()) << r.error().message; }

  Result<ExecutionResult> run(std::string_view sql) {
    ExecutionContext ctx{.base_dir = dir_.path(), .default_table_path = dir_ / "a.zarn", .session = session_};
    return execute_in_context(ctx, sql);
  }

  std::shared_ptr<arrow::RecordBatch> rows(const std::string& table) {
    auto r = run("SELECT * FROM " + table + " ORDER BY _id");
    EXPECT_TRUE(r.ok()) << r.error().message;
    auto b = execution_result_to_batch(std::move(*r));
    EXPECT_TRUE(b.ok());
    return *b;
  }

  // The statement ({t} names the table) on a as it runs, and on b with b's
  // object dropped before and after. Answers whether a's object was kept.
  bool both(const std::string& sql) {
    auto on = [&](const std::string& t) {
      std::string text = sql;
      for (size_t at; (at = text.find("{t}")) != std::string::npos;) text.replace(at, 3, t);
      return run(text);
    };
    const storage::TableStorage* before = storage::entered_table_owner(path("a")).get();
    auto kept = on("a");
    const auto after = storage::current_table_owner(path("a"));
    evict_table_storage(path("b"));
    auto fresh = on("b");
    evict_table_storage(path("b"));
    EXPECT_EQ(kept.ok(), fresh.ok()) << sql;
    if (kept.ok() && fresh.ok()) {
      EXPECT_EQ(kept->as<ExecutionResult::RowsAffected>()->count, fresh->as<ExecutionResult::RowsAffected>()->count)
          << sql;
    } else if (!kept.ok() && !fresh.ok()) {
      EXPECT_EQ(kept.error().message, fresh.error().message) << sql;
    }
    auto a = rows("a"), b = rows("b");
    EXPECT_TRUE(a->Equals(*b)) << sql << "\n" << a->ToString().substr(0, 1500) << "\n" << b->ToString().substr(0, 1500);
    // The kept object reads as a fresh open of its files does.
    evict_table_storage(path("a"));
    EXPECT_TRUE(a->Equals(*rows("a"))) << sql << ": the kept object differs from its files";
    return before != nullptr && after.get() == before;
  }

  ScratchDir dir_;
  std::shared_ptr<SessionVariables> session_ = std::make_shared<SessionVariables>();
};

TEST_F(KeptOwner, StatementsAnswerAsAFreshOpenDoes) {
  struct Case {
    std::string sql;
    bool kept;  // the object a held before the statement is current after it
  };
  const std::vector<Case> cases = {
      // Written in place: the in-place writer changes the file under the
      // object, which the next statement opens again.
      {"UPDATE {t} SET v = v + 1 WHERE k < 300", false},
      {"UPDATE {t} SET s = 'one' WHERE k = 4", true},
      {"UPDATE {t} SET s = NULL, f = -0.0 WHERE k BETWEEN 10 AND 12", true},
      {"UPDATE {t} SET v = 1 WHERE k = -5", false},  // no row, by the in-place road
      {"INSERT INTO {t} (k, v, s) VALUES (17, 1, 'c') ON CONFLICT (k) DO UPDATE SET v = excluded.v + v", true},
      {"INSERT INTO {t} (k, v, s) VALUES (18, 1, 'c') ON CONFLICT (k) DO NOTHING", true},
      {"INSERT INTO {t} (k, v, s) VALUES (5000, 1, 'new')", false},
      {"INSERT INTO {t} (k, v, s) VALUES (5000, 2, 'again')", false},  // UNIQUE refuses it
      {"INSERT INTO {t} (k, v, s) VALUES (19, 3, 'x'), (6000, 4, 'y'), (6000, 5, 'z') ON CONFLICT (k) "
       "DO UPDATE SET v = excluded.v",
       false},
      {"UPDATE {t} SET k = k + 100000 WHERE k = 20", true},  // a key column: every row read
      {"UPDATE {t} SET k = 21 WHERE k = 22", false},          // UNIQUE refuses it
      {"UPDATE {t} SET v = 'text' WHERE k = 23", false},      // the column cannot hold it
      {"DELETE FROM {t} WHERE k BETWEEN 30 AND 40", false},
      {"UPDATE {t} SET v = v * 2 WHERE k BETWEEN 25 AND 45", true},  // over rows just deleted
      {"INSERT INTO {t} (k, v, s) VALUES (35, 9, 'back') ON CONFLICT (k) DO UPDATE SET v = 0", false},
      {"UPDATE {t} SET v = v + 1", true},  // every row, many pending cells
      {"INSERT INTO {t} (k, v, s) VALUES (1, 1, 'c') ON CONFLICT (k) DO UPDATE SET s = excluded.s", true},
  };
  for (const Case& c : cases) {
    const bool kept = both(c.sql);
    // Keeping the object is what spares the next statement an open; whether
    // a statement keeps it is part of what this test holds.
    if (c.kept) EXPECT_TRUE(kept) << c.sql << ": the table was opened again";
  }
  // Saved many times in small steps, the pending cells still load whole.
  evict_table_storage(path("a"));
  evict_table_storage(path("b"));
  EXPECT_TRUE(rows("a")->Equals(*rows("b")));
}

}  // namespace
}  // namespace zarn::query
