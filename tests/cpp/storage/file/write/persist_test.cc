#include "storage/file/write/persist.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <filesystem>
#include <fstream>

#include "storage/table/table_storage.h"
#include "storage/file/mmap_scan/mapped_view.h"
#include "storage/file/write/row_group_writer.h"
#include "storage/file/write/save_flush.h"
#include "storage/file/on_demand_storage.h"
#include "storage/file/write/typed_insert.h"
#include "support/child_process.h"
#include "support/scratch_dir.h"
#include "support/stored_rows.h"
#include "storage/table/table_flush.h"

namespace zarn::storage {
namespace {

namespace sfs = std::filesystem;
using testing::read_stored_rows;
using testing::ScratchDir;

TypedColumnBatch numbers(int64_t from, int64_t count) {
  TypedColumnBatch b;
  std::vector<int64_t> values;
  for (int64_t v = from; v < from + count; ++v) values.push_back(v);
  b.integers = {{"a", values}};
  return b;
}

// A table file holding rows a = 0..stored-1, fully written from memory.
std::shared_ptr<OnDemandStorage> stored_table(const std::string& path, int64_t stored,
                                              Durability durability = Durability::Fast) {
  auto t = OnDemandStorage::create(path, {}, durability);
  EXPECT_TRUE(t.ok());
  EXPECT_TRUE(insert_typed_columns(**t, numbers(0, stored)).ok());
  EXPECT_TRUE(persist(**t).ok());
  return *t;
}

std::vector<int64_t> stored_values(const std::string& path) {
  auto rows = read_stored_rows(path);
  EXPECT_TRUE(rows.ok()) << rows.error().message;
  if (!rows.ok() || rows->columns.empty()) return {};
  std::vector<int64_t> live;
  const auto& values = rows->columns[0].get_if<ColumnData::Int64>()->values;
  for (size_t r = 0; r < values.size(); ++r) {
    if (!rows->deleted[r]) live.push_back(values[r]);
  }
  return live;
}

std::vector<int64_t> range(int64_t from, int64_t to) {
  std::vector<int64_t> v;
  for (int64_t i = from; i < to; ++i) v.push_back(i);
  return v;
}

TEST(Persist, InMemoryTableOnlyResetsItsCounter) {
  auto t = OnDemandStorage::create("zarndb_memory:db/t.zarn", {}, Durability::Max);
  ASSERT_TRUE(t.ok());
  ASSERT_TRUE(insert_typed_columns(**t, numbers(0, 4)).ok());
  EXPECT_EQ((*t)->unflushed_rows(), 4u);
  ASSERT_TRUE(persist(**t).ok());
  EXPECT_EQ((*t)->unflushed_rows(), 0u);
  EXPECT_EQ((*t)->read_ids()->size(), 4u);
}

// An opened table holds none of its stored rows in memory: new rows are
// appended and the stored ones are neither rewritten nor lost.
TEST(Persist, OpenedTableAppendsNewRowsAndKeepsTheStoredOnes) {
  ScratchDir dir;
  const std::string path = (dir / "t.zarn").string();
  stored_table(path, 100);
  const auto first_group = read_stored_rows(path)->layout.footer.row_groups;

  auto t = OnDemandStorage::open(path, Durability::Fast);
  ASSERT_TRUE(t.ok());
  ASSERT_TRUE(insert_typed_columns(**t, numbers(100, 5)).ok());
  ASSERT_TRUE(persist(**t).ok());
  EXPECT_EQ(stored_values(path), range(0, 105));
  auto rows = read_stored_rows(path);
  ASSERT_EQ(rows->layout.footer.row_groups.size(), 2u);
  EXPECT_EQ(rows->layout.footer.row_groups[0], first_group[0]);
  EXPECT_EQ(rows->layout.footer.row_groups[1].row_count, 5u);
  EXPECT_TRUE((*t)->read_ids()->empty());
  EXPECT_EQ((*t)->unflushed_rows(), 0u);
  EXPECT_FALSE((*t)->fully_loaded());

  // And again: every persist appends only what is new.
  ASSERT_TRUE(insert_typed_columns(**t, numbers(105, 2)).ok());
  ASSERT_TRUE(persist(**t).ok());
  EXPECT_EQ(stored_values(path), range(0, 107));
}

// An object appends on the footer it keeps only while the file still carries
// it: two objects of one file appending in turn keep each other's rows, and
// an object whose file was appended to by another reads the new footer.
TEST(Persist, ObjectsAppendingInTurnKeepEachOthersRows) {
  ScratchDir dir;
  const std::string path = (dir / "t.zarn").string();
  stored_table(path, 10);
  auto a = OnDemandStorage::open(path, Durability::Fast);
  auto b = OnDemandStorage::open(path, Durability::Fast);
  ASSERT_TRUE(a.ok() && b.ok());
  int64_t next = 10;
  for (int turn = 0; turn < 4; ++turn) {
    auto& t = turn % 2 == 0 ? *a : *b;
    // Each object hands out ids from its own counter; the rows' values tell
    // them apart.
    ASSERT_TRUE(insert_typed_columns(*t, numbers(next, 3)).ok());
    next += 3;
    ASSERT_TRUE(persist(*t).ok());
    EXPECT_EQ(stored_values(path), range(0, next)) << "turn " << turn;
  }
  // The next object appends once more on what it keeps, and the file opens.
  ASSERT_TRUE(insert_typed_columns(**b, numbers(next, 1)).ok());
  ASSERT_TRUE(persist(**b).ok());
  EXPECT_EQ(stored_values(path), range(0, next + 1));
  EXPECT_TRUE(OnDemandStorage::open(path, Durability::Fast).ok());
}

// An object whose file was replaced by another object's whole-file write
// refuses to append to the new file, which keeps its rows.
TEST(Persist, AppendToAReplacedFileIsRefused) {
  ScratchDir dir;
  const std::string path = (dir / "t.zarn").string();
  stored_table(path, 10);
  auto stale = OnDemandStorage::open(path, Durability::Fast);
  ASSERT_TRUE(stale.ok());
  stored_table(path, 3);  // written anew under the same name
  ASSERT_TRUE(insert_typed_columns(**stale, numbers(10, 2)).ok());
  auto appended = persist(**stale);
  ASSERT_FALSE(appended.ok());
  EXPECT_NE(appended.error().message.find("was replaced"), std::string::npos) << appended.error().message;
  EXPECT_EQ(stored_values(path), range(0, 3));
  EXPECT_TRUE(OnDemandStorage::open(path, Durability::Fast).ok());
}

// Most rows deleted: the file is written anew with the live rows; at most
// half: the deletion vectors are marked in place.
TEST(Persist, FullyLoadedTableWithDeletedRowsKeepsOnlyLiveRows) {
  const struct {
    int deleted;
    uint32_t stored_rows;
  } cases[] = {{60, 40}, {40, 100}};
  for (const auto& [deleted, stored_rows] : cases) {
    SCOPED_TRACE(deleted);
    ScratchDir dir;
    const std::string path = (dir / "t.zarn").string();
    auto t = stored_table(path, 100);
    {
      auto held = t->write_rows(row_field::kDeleted);
      auto& bits = held.deleted();
      for (int r = 0; r < deleted; ++r) bits[r / 8] |= uint8_t(1u << (r % 8));
    }
    ASSERT_TRUE(persist(*t).ok());
    EXPECT_EQ(stored_values(path), range(deleted, 100));
    EXPECT_EQ(read_stored_rows(path)->layout.footer.row_groups.at(0).row_count, stored_rows);
    EXPECT_EQ(read_stored_rows(path)->layout.header.row_count, uint64_t(100 - deleted));
  }
}

TEST(Persist, RenameAfterOpenWritesOnlyTheSchema) {
  ScratchDir dir;
  const std::string path = (dir / "t.zarn").string();
  stored_table(path, 10);
  const auto groups = read_stored_rows(path)->layout.footer.row_groups;

  auto t = OnDemandStorage::open(path, Durability::Fast);
  ASSERT_TRUE(t.ok());
  ASSERT_TRUE((*t)->write_rows(row_field::kSchema).schema().rename_column("a", "renamed").ok());
  ASSERT_TRUE(persist(**t).ok());
  auto rows = read_stored_rows(path);
  ASSERT_TRUE(rows.ok());
  EXPECT_EQ(rows->layout.footer.schema.columns[0].first, "renamed");
  EXPECT_EQ(rows->layout.footer.row_groups, groups);
  EXPECT_EQ(rows->layout.header.column_count, 1u);
  EXPECT_EQ(stored_values(path), range(0, 10));
  EXPECT_TRUE(OnDemandStorage::open(path, Durability::Fast).ok());
}

// File writes beyond the size limit fail (EFBIG): the failed persist leaves
// the old file readable, through the object's own handle too, keeps the
// rows in memory, and a later persist writes them.
TEST(Persist, FailedWritesLeaveTheOldFileReadableAndTheRowsPending) {
  ScratchDir dir;
  const std::string appended = (dir / "appended.zarn").string();
  const std::string rewritten = (dir / "rewritten.zarn").string();
  stored_table(appended, 100);
  const int code = testing::spawn_child([&] {
    ::signal(SIGXFSZ, SIG_IGN);
    rlimit original;
    ::getrlimit(RLIMIT_FSIZE, &original);
    auto limit_to = [&](uint64_t bytes) {
      rlimit limited = original;
      limited.rlim_cur = bytes;
      return ::setrlimit(RLIMIT_FSIZE, &limited) == 0;
    };
    auto opened = OnDemandStorage::open(appended, Durability::Fast);
    if (!opened.ok()) return 10;
    auto& t = **opened;
    auto whole = OnDemandStorage::create(rewritten, {}, Durability::Fast);
    if (!whole.ok()) return 11;
    for (OnDemandStorage* table : {&t, whole->get()}) {
      if (!insert_typed_columns(*table, numbers(100, 5)).ok()) return 12;
      if (!limit_to(sfs::file_size(table->path()))) return 13;
      if (persist(*table).ok()) return 14;
      if (!read_open_layout(*table).ok()) return 15;
      if (table->read_ids()->size() != 5) return 16;
      // A failed append still counts its rows as unflushed.
      if (table == &t && table->unflushed_rows() != 5) return 19;
      if (::setrlimit(RLIMIT_FSIZE, &original) != 0) return 17;
      if (!persist(*table).ok()) return 18;
    }
    return 0;
  });
  ASSERT_EQ(testing::wait_child(code), 0);
  EXPECT_EQ(stored_values(appended), range(0, 105));
  EXPECT_EQ(stored_values(rewritten), range(100, 105));
}

TEST(Persist, WholeFileWriteStartsAFreshLogAtTheNextId) {
  ScratchDir dir;
  const std::string path = (dir / "t.zarn").string();
  auto t = stored_table(path, 3, Durability::Safe);
  std::ifstream in(path + ".wal", std::ios::binary);
  const std::vector<uint8_t> log{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  ASSERT_EQ(log.size(), kWalHeaderSize);
  uint64_t base;
  std::memcpy(&base, log.data() + 12, 8);
  EXPECT_EQ(base, t->next_id());
  EXPECT_EQ(base, 4u);
  EXPECT_EQ(t->needs_sync() & sync_bit::kTableFile, 0);
}

// Rows in the file, in the pending-row log and only in memory all reach the
// new file; the log is gone and the table needs no save.
TEST(Persist, FlushDeltaLogFoldsEveryPendingRowIntoTheFile) {
  ScratchDir dir;
  const std::string path = (dir / "t.zarn").string();
  stored_table(path, 10);
  auto opened = OnDemandStorage::open(path, Durability::Fast);
  ASSERT_TRUE(opened.ok());
  TableStorage s(*opened);
  OnDemandStorage& t = s.file_object();
  ASSERT_TRUE(load_footer_cached(t).ok());  // the log takes rows of a table with stored rows
  ASSERT_TRUE(insert_typed_columns(t, numbers(10, 5)).ok());
  auto logged = save_pending_rows_to_log(t, 5);
  ASSERT_TRUE(logged.ok() && *logged);
  ASSERT_TRUE(sfs::exists(path + ".delta"));
  ASSERT_TRUE(insert_typed_columns(t, numbers(15, 3)).ok());
  s.mark_dirty();

  ASSERT_TRUE(flush_delta_log(s).ok());
  EXPECT_EQ(stored_values(path), range(0, 18));
  EXPECT_FALSE(sfs::exists(path + ".delta"));
  EXPECT_FALSE(s.is_dirty());

  // Memory holding the whole table and no log: written from memory.
  auto created = OnDemandStorage::create((dir / "whole.zarn").string(), {}, Durability::Fast);
  ASSERT_TRUE(created.ok());
  TableStorage whole(*created);
  ASSERT_TRUE(insert_typed_columns(whole.file_object(), numbers(0, 4)).ok());
  ASSERT_TRUE(flush_delta_log(whole).ok());
  EXPECT_EQ(stored_values((dir / "whole.zarn").string()), range(0, 4));
  EXPECT_TRUE(whole.file_object().fully_loaded());
}

// A new file written from memory (the object holds every row) or streamed
// from the old one takes the pending updates it can and keeps the others
// (here a value narrower than its column) pending, written beside it.
TEST(Persist, RewritesKeepPendingTheUpdatesTheNewRowsDoNotTake) {
  for (const bool whole : {true, false}) {
    SCOPED_TRACE(whole ? "whole" : "streamed");
    ScratchDir dir;
    const std::string path = (dir / "t.zarn").string();
    std::shared_ptr<OnDemandStorage> t = stored_table(path, 3);
    if (!whole) {
      auto opened = OnDemandStorage::open(path, Durability::Fast);
      ASSERT_TRUE(opened.ok());
      t = *opened;
    }
    ASSERT_EQ(t->fully_loaded(), whole);
    {
      auto store = t->edit_delta_store();
      store->put(1, "a", data::Value::int64(70));
      store->put(2, "a", data::Value::int32(80));
    }
    ASSERT_TRUE(rewrite_all_rows(*t).ok());
    EXPECT_EQ(stored_values(path), (std::vector<int64_t>{70, 1, 2}));
    for (bool reopened : {false, true}) {
      SCOPED_TRACE(reopened);
      std::shared_ptr<OnDemandStorage> seen = t;
      if (reopened) {
        auto opened = OnDemandStorage::open(path, Durability::Fast);
        ASSERT_TRUE(opened.ok());
        seen = *opened;
      }
      auto store = seen->read_delta_store();
      ASSERT_EQ(store->updates().size(), 1u);
      EXPECT_EQ(store->updates().at(2).at("a").value, data::Value::int32(80));
      EXPECT_FALSE(store->dirty());
    }
  }
}

}  // namespace
}  // namespace zarn::storage
