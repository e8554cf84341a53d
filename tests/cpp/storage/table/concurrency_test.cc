// Readers and writers of every kind sharing one table in one process. Writers
// take the table's locks as the engine's callers do (the cross-process lock,
// then the in-process write lock); readers take none. Each test checks at the
// end that every acknowledged row is there with its last value, that counts
// are exact and that no id comes twice. Run under ThreadSanitizer too.
#include <arrow/api.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "storage/durability/table_lock.h"
#include "storage/engine/engine_writes.h"
#include "storage/engine/storage_engine.h"
#include "storage/file/delete/soft_deletes.h"
#include "storage/file/read/filtered_reads.h"
#include "storage/file/read/id_reads.h"
#include "storage/file/write/replace_rows.h"
#include "storage/file/write/typed_insert.h"
#include "storage/table/merging_reader.h"
#include "storage/table/row_id_reads.h"
#include "storage/table/table_deletes.h"
#include "storage/table/table_writes.h"
#include "support/scratch_dir.h"

namespace zarn::storage {
namespace {

using data::Value;
using testing::ScratchDir;

// The rows a writer was told about: id -> last value of "n".
class Acknowledged {
 public:
  void put(uint64_t id, int64_t n) {
    std::lock_guard lock(mutex_);
    rows_[id] = n;
  }
  void erase(uint64_t id) {
    std::lock_guard lock(mutex_);
    rows_.erase(id);
  }
  std::map<uint64_t, int64_t> snapshot() const {
    std::lock_guard lock(mutex_);
    return rows_;
  }

 private:
  mutable std::mutex mutex_;
  std::map<uint64_t, int64_t> rows_;
};

// (_id, n) of every live row of a merged read, with no id twice.
std::map<uint64_t, int64_t> merged_rows(TableStorage& s) {
  std::map<uint64_t, int64_t> out;
  auto batch = read_rows_to_arrow(s, std::vector<std::string>{"_id", "n"}, 0, std::nullopt);
  EXPECT_TRUE(batch.ok()) << batch.error().message;
  if (!batch.ok() || (*batch)->num_rows() == 0) return out;
  auto ids = std::static_pointer_cast<arrow::Int64Array>((*batch)->GetColumnByName("_id"));
  auto ns = std::static_pointer_cast<arrow::Int64Array>((*batch)->GetColumnByName("n"));
  EXPECT_TRUE(ids && ns);
  if (!ids || !ns) return out;
  for (int64_t i = 0; i < ids->length(); ++i) {
    const bool fresh = out.emplace(static_cast<uint64_t>(ids->Value(i)), ns->IsNull(i) ? -1 : ns->Value(i)).second;
    EXPECT_TRUE(fresh) << "id " << ids->Value(i) << " read twice";
  }
  return out;
}

void run_all(std::vector<std::function<void()>> writers, std::vector<std::function<void(int)>> readers) {
  std::atomic<int> running{static_cast<int>(writers.size())};
  std::vector<std::thread> threads;
  for (auto& w : writers) {
    threads.emplace_back([&running, w] {
      w();
      --running;
    });
  }
  for (auto& r : readers) {
    threads.emplace_back([&running, r] {
      for (int round = 0; running.load() > 0; ++round) r(round);
    });
  }
  for (auto& t : threads) t.join();
}

TypedColumnBatch n_batch(int64_t first, int64_t count) {
  TypedColumnBatch b;
  std::vector<int64_t> values;
  for (int64_t i = 0; i < count; ++i) values.push_back(first + i);
  b.integers.emplace_back("n", std::move(values));
  return b;
}

// Every test runs under each durability level.
class TableConcurrency : public ::testing::TestWithParam<Durability> {};

// One table object shared by every thread: the writers change it in place
// under the table's locks, the readers read it without any. With
// `concurrent_saves` a writer also saves and flushes between the others.
void share_one_object(Durability durability, bool concurrent_saves) {
  ScratchDir dir;
  const auto path = dir / "t.zarn";
  auto opened = open_or_create_table_storage(path, durability);
  ASSERT_TRUE(opened.ok()) << opened.error().message;
  std::shared_ptr<TableStorage> shared = *opened;
  TableStorage& s = *shared;
  OnDemandStorage& t = s.file_object();
  Acknowledged acked;
  std::atomic<int> failures{0};
  auto check = [&](bool ok, const std::string& what) {
    if (!ok) {
      ++failures;
      ADD_FAILURE() << what;
    }
  };

  // Under the table's cross-process lock, then its in-process write lock.
  auto locked = [&](const std::function<void()>& f) {
    auto file_lock = lock_table_file(path, true);
    check(file_lock.ok(), "file lock");
    std::unique_lock write(table_write_lock(path));
    f();
  };
  constexpr int kRounds = 120;
  std::vector<std::function<void()>> writers;
  // Rows one at a time, later deleted, updated or replaced by this writer
  // only, so each writer knows the last value of its own rows.
  for (int w = 0; w < 2; ++w) {
    writers.push_back([&, w] {
      std::vector<uint64_t> mine;
      for (int i = 0; i < kRounds; ++i) {
        const int64_t value = w * 1000000 + i;
        locked([&] {
          auto ids = append_rows(s, std::vector<ValueRow>{{{"n", Value::int64(value)}}});
          check(ids.ok() && ids->size() == 1, "append_rows");
          if (!ids.ok() || ids->size() != 1) return;
          acked.put(ids->front(), value);
          mine.push_back(ids->front());
        });
        if (mine.size() < 3) continue;
        const uint64_t target = mine[mine.size() - 3];
        locked([&] {
          switch (i % 3) {
            case 0: {
              // Forgotten first: a reader that saw it acknowledged after the
              // delete would expect it.
              acked.erase(target);
              const bool gone = delete_id(s, target) || mark_rows_deleted(s, std::vector<uint64_t>{target}) == 1;
              check(gone, "delete of a live row");
              mine.erase(mine.end() - 3);
              break;
            }
            case 1:
              record_delta_updates(s, std::vector<CellUpdate>{{"n", target, Value::int64(value + 500000)}});
              acked.put(target, value + 500000);
              break;
            default: {
              auto replaced = replace_row(t, target, {{"n", FieldValue::integer(value + 700000)}});
              check(replaced.ok() && *replaced, replaced.ok() ? "replace of a live row" : replaced.error().message);
              acked.put(target, value + 700000);
            }
          }
        });
      }
    });
  }
  // Column batches straight into the file object.
  writers.push_back([&] {
    for (int i = 0; i < kRounds / 2; ++i) {
      const int64_t first = 3000000 + i * 10;
      locked([&] {
        auto ids = insert_typed_columns(t, n_batch(first, 10));
        check(ids.ok() && ids->size() == 10, "insert_typed_columns");
        if (!ids.ok()) return;
        for (size_t j = 0; j < ids->size(); ++j) acked.put((*ids)[j], first + static_cast<int64_t>(j));
        s.mark_dirty();
      });
    }
  });
  // Saves and flushes.
  if (concurrent_saves) writers.push_back([&] {
    for (int i = 0; i < kRounds / 4; ++i) {
      locked([&] {
        Status saved = i % 2 == 0 ? s.save() : s.flush();
        check(saved.ok(), saved.ok() ? "" : saved.error().message);
      });
    }
  });

  std::vector<std::function<void(int)>> readers;
  // A row acknowledged before a read began and still live after it ended
  // was live all through the read (deleted ids never come back).
  auto live_throughout = [](const std::map<uint64_t, int64_t>& before, const std::map<uint64_t, int64_t>& after,
                            uint64_t id) { return before.contains(id) && after.contains(id); };
  readers.push_back([&](int) {
    const auto before = acked.snapshot();
    const auto rows = merged_rows(s);
    const auto after = acked.snapshot();
    for (const auto& [id, n] : before) {
      if (live_throughout(before, after, id)) check(rows.contains(id), "live row missing from a merged read");
    }
  });
  readers.push_back([&](int round) {
    const auto before = acked.snapshot();
    if (before.empty()) return;
    auto it = before.begin();
    std::advance(it, round % before.size());
    auto row = read_rows_by_ids(s, it->first);
    const bool exists = id_exists(t, it->first);
    const auto after = acked.snapshot();
    check(row.ok(), row.ok() ? "" : row.error().message);
    if (live_throughout(before, after, it->first)) {
      check(row.ok() && row->has_value(), "live row missing from a read by id");
      check(exists, "live row reported missing");
    }
  });
  readers.push_back([&](int) {
    auto filtered = numeric_filter_to_batch(t, std::vector<std::string>{"n"}, "n", ">=", 0);
    check(filtered.ok(), filtered.ok() ? "" : filtered.error().message);
    (void)s.active_row_count();
    (void)dict_string_filter_to_batch(t, std::vector<std::string>{"n"}, "n", "x");
  });
  run_all(std::move(writers), std::move(readers));
  ASSERT_EQ(failures.load(), 0);

  const auto expected = acked.snapshot();
  EXPECT_EQ(merged_rows(s), expected);
  EXPECT_EQ(s.active_row_count(), expected.size());
  ASSERT_TRUE(s.save().ok());
  ASSERT_TRUE(s.flush().ok());
  // What was saved reads back the same through a new object.
  auto reopened = open_table_storage(path.string(), durability);
  ASSERT_TRUE(reopened.ok()) << reopened.error().message;
  EXPECT_EQ(merged_rows(**reopened), expected);
}

TEST_P(TableConcurrency, WritesOfEveryKindBesideReadersOfOneObject) { share_one_object(GetParam(), false); }

// A save publishes the rows it moves (into the row log or a new row group)
// and drops them from memory in two steps; a merged read between them must
// neither read them twice nor miss them.
TEST_P(TableConcurrency, SavesBesideReadersOfOneObject) { share_one_object(GetParam(), true); }

// The engine's writes of rows, typed columns and stored column batches on one path,
// beside readers of the engine's read-side object and its row count.
TEST_P(TableConcurrency, EngineStoresOfEveryKindKeepEveryRow) {
  const Durability durability = GetParam();
  ScratchDir dir;
  const auto path = dir / "e.zarn";
  ASSERT_TRUE(store_rows(path, {{{"n", Value::int64(-5)}}}, durability).ok());
  Acknowledged acked;
  acked.put(1, -5);
  std::atomic<int> failures{0};
  auto note = [&](const Result<std::vector<uint64_t>>& ids, int64_t first, size_t count, const char* what) {
    if (!ids.ok() || ids->size() != count) {
      ++failures;
      ADD_FAILURE() << what << ": " << (ids.ok() ? "wrong id count" : ids.error().message);
      return;
    }
    for (size_t j = 0; j < count; ++j) acked.put((*ids)[j], first + static_cast<int64_t>(j));
  };
  constexpr int kRounds = 40;
  std::vector<std::function<void()>> writers;
  writers.push_back([&] {
    for (int i = 0; i < kRounds; ++i) {
      auto lock = lock_table_file(path, true);
      ASSERT_TRUE(lock.ok());
      note(store_rows(path, {{{"n", Value::int64(i)}}}, durability), i, 1, "store_rows");
    }
  });
  writers.push_back([&] {
    for (int i = 0; i < kRounds; ++i) {
      const int64_t first = 1000000 + i * 10;
      auto lock = lock_table_file(path, true);
      ASSERT_TRUE(lock.ok());
      note(store_rows_locked(path, n_batch(first, 10), durability), first, 10, "store_rows_locked");
    }
  });
  writers.push_back([&] {
    for (int i = 0; i < kRounds; ++i) {
      const int64_t first = 2000000 + i * 10;
      ColumnData::Int64 values;
      for (int64_t j = 0; j < 10; ++j) values.values.push_back(first + j);
      StoredColumns columns;
      columns.names = {"n"};
      columns.columns.emplace_back(std::move(values));
      columns.nulls.emplace_back();
      columns.rows = 10;
      auto lock = lock_table_file(path, true);
      ASSERT_TRUE(lock.ok());
      note(store_stored_columns_locked(path, std::move(columns), durability), first, 10,
           "store_stored_columns_locked");
    }
  });
  std::vector<std::function<void(int)>> readers;
  readers.push_back([&](int) {
    auto s = open_table_cached(path);
    if (s.ok()) (void)merged_rows(**s);
  });
  readers.push_back([&](int) { (void)table_row_count(path); });
  run_all(std::move(writers), std::move(readers));
  ASSERT_EQ(failures.load(), 0);

  const auto expected = acked.snapshot();
  auto s = open_table_storage(path.string(), durability);
  ASSERT_TRUE(s.ok()) << s.error().message;
  EXPECT_EQ(merged_rows(**s), expected);
  auto count = table_row_count(path);
  ASSERT_TRUE(count.ok());
  EXPECT_EQ(*count, expected.size());
}

INSTANTIATE_TEST_SUITE_P(Durabilities, TableConcurrency,
                         ::testing::Values(Durability::Fast, Durability::Safe, Durability::Max),
                         [](const ::testing::TestParamInfo<Durability>& info) {
                           switch (info.param) {
                             case Durability::Fast: return std::string("Fast");
                             case Durability::Safe: return std::string("Safe");
                             default: return std::string("Max");
                           }
                         });

}  // namespace
}  // namespace zarn::storage
