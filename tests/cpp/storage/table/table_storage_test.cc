/*
 * Checks what a TableStorage reports after each way of opening or creating a table, and how it
 * tracks columns, pending writes and derived answers. Most tests build a file with stored_table,
 * open it by path and then change it through the storage or the file object below it. The last two
 * work on caches that are looked up by table path and tied to the table's epoch, so bumping the
 * epoch or clearing the caches must make old entries unreachable.
 */
#include "storage/table/table_storage.h"

#include <gtest/gtest.h>

#include "storage/durability/change_counter.h"
#include "storage/file/log/row_log.h"
#include "storage/file/log/row_log_append.h"
#include "storage/file/write/persist.h"
#include "storage/file/write/typed_insert.h"
#include "storage/table/group_code_cache.h"
#include "storage/table/result_caches.h"
#include "support/scratch_dir.h"
#include "storage/table/table_row_log.h"

namespace zarn::storage {
namespace {

using testing::ScratchDir;

// A table file with columns a (Int64) and s (String) holding `rows` rows
// a = 0.., s = "v0".., of which the rows in `null_s` have a NULL s.
std::string stored_table(const ScratchDir& dir, int64_t rows, std::vector<bool> null_s = {}) {
  // Builds, fills and persists the table, then returns only the path; the handle used for writing
  // ends with the function, so tests start from a fresh open. The checks are EXPECTs because a
  // fatal assertion cannot be used in a function that returns a value.
  const std::string path = dir / "t.zarn";
  auto t = OnDemandStorage::create(path, {}, Durability::Fast);
  EXPECT_TRUE(t.ok());
  TypedColumnBatch b;
  std::vector<int64_t> a;
  std::vector<std::string> s;
  for (int64_t i = 0; i < rows; ++i) {
    a.push_back(i);
    s.push_back("v" + std::to_string(i));
  }
  b.integers = {{"a", a}};
  b.strings = {{"s", s}};
  // The flags go by row position: {false, false, true} makes the third row, "v2", NULL. With no
  // flags given, no entry is made for s.
  if (!null_s.empty()) b.nulls["s"] = null_s;
  EXPECT_TRUE(insert_typed_columns(**t, b).ok());
  EXPECT_TRUE(persist(**t).ok());
  return path;
}

// Only "a" is written, with values from 100 up, so logged rows are easy to tell from stored ones,
// which count from 0.
void log_rows(TableStorage& s, int64_t n) {
  std::vector<ValueRow> rows;
  for (int64_t i = 0; i < n; ++i) rows.push_back({{"a", data::Value::int64(100 + i)}});
  ASSERT_TRUE(append_delta_rows(s, std::span<const ValueRow>(rows)).ok());
}

TEST(TableStorage, OpenCountsStoredAndLoggedRowsAndPendingDeletes) {
  ScratchDir dir;
  const std::string path = stored_table(dir, 4);
  {
    // The inner scope drops this handle before the table is opened again, so the counts below come
    // from a new open and not from the object that wrote the log.
    auto s = open_table_storage(path, Durability::Fast);
    ASSERT_TRUE(s.ok()) << s.error().message;
    log_rows(**s, 3);
  }
  auto s = open_table_storage(path, Durability::Fast);
  ASSERT_TRUE(s.ok());
  TableStorage& t = **s;
  EXPECT_EQ(t.path(), path);
  // Four stored rows and three logged ones. Opening must count both without making the table
  // dirty.
  EXPECT_EQ(t.cached_row_count(), 7u);
  EXPECT_EQ(t.active_row_count(), 7u);
  EXPECT_EQ(t.open_epoch(), table_epoch(path));
  EXPECT_FALSE(t.is_dirty());
  EXPECT_EQ(t.column_schema(), (ColumnTypes{{"a", DataType::Int64}, {"s", DataType::String}}));
  EXPECT_EQ(t.column_names_with_id(), (std::vector<std::string>{"_id", "a", "s"}));

  t.file_object().edit_delta_store()->delete_rows({1, 2});
  // 7 - 2 = 5: deletes that are only pending already lower the active count.
  EXPECT_EQ(t.active_row_count(), 5u);
  EXPECT_TRUE(t.has_pending_writes());
  // More pending deletes than rows never wraps below zero.
  std::vector<uint64_t> many;
  for (uint64_t id = 1; id <= 20; ++id) many.push_back(id);
  t.file_object().edit_delta_store()->delete_rows(many);
  EXPECT_EQ(t.active_row_count(), 0u);

  // A plain open does not create a missing table, unlike the opens in the next test.
  EXPECT_FALSE(open_table_storage(dir / "missing.zarn", Durability::Fast).ok());
}

TEST(TableStorage, CreatingOpensFindMissingTablesAndMakeThem) {
  ScratchDir dir;
  const std::string path = dir / "fresh.zarn";
  // The file must exist as soon as this returns, with no save in between.
  auto s = open_table_storage_create_missing(path);
  ASSERT_TRUE(s.ok()) << s.error().message;
  EXPECT_TRUE(std::filesystem::exists(path));
  EXPECT_EQ((*s)->column_names_with_id(), std::vector<std::string>{"_id"});
  EXPECT_EQ((*s)->cached_row_count(), 0u);
  auto created = create_table_storage(dir / "c.zarn", Durability::Fast, {{"x", type_code::kFloat64}, {"b", 1}});
  ASSERT_TRUE(created.ok());
  EXPECT_EQ((*created)->column_schema(), (ColumnTypes{{"x", DataType::Float64}, {"b", DataType::Bool}}));
  // "_id" appears among the column names but not in the stored schema, so only the two declared
  // columns count.
  EXPECT_EQ((*created)->file_object().read_schema()->columns.size(), 2u);
}

TEST(TableStorage, OpenOrCreateBringsRowsIntoMemory) {
  ScratchDir dir;
  // No rows: one empty buffer per column, and the file has a footer.
  auto empty = create_table_storage(dir / "e.zarn", Durability::Fast, {{"a", 5}, {"s", 12}});
  ASSERT_TRUE(empty.ok());
  // Persisting writes the schema to disk even though there are no rows, so the reopening has two
  // columns to find.
  ASSERT_TRUE(persist((*empty)->file_object()).ok());
  auto reopened = open_or_create_table_storage(dir / "e.zarn", Durability::Fast);
  ASSERT_TRUE(reopened.ok()) << reopened.error().message;
  EXPECT_EQ((*reopened)->file_object().read_columns()->size(), 2u);
  // Ties the two answers together instead of fixing either one: the buffer counts as empty exactly
  // when the file has a footer.
  EXPECT_EQ((*reopened)->buffer_is_empty(), (*reopened)->file_object().footer_offset() != 0);

  // Rows: all of them decoded.
  const std::string path = stored_table(dir, 5);
  auto loaded = open_or_create_table_storage(path, Durability::Fast);
  ASSERT_TRUE(loaded.ok());
  // This open decodes the rows at once. Plain open_table_storage leaves them in the file, as the
  // add-column test relies on.
  EXPECT_TRUE((*loaded)->file_object().fully_loaded());
  EXPECT_EQ((*loaded)->file_object().read_columns()->at(0).len(), 5u);
  EXPECT_FALSE((*loaded)->buffer_is_empty());
  EXPECT_EQ((*loaded)->cached_row_count(), 5u);
}

TEST(TableStorage, ColumnLookupsAndPendingUpdates) {
  ScratchDir dir;
  auto s = open_table_storage(stored_table(dir, 2), Durability::Fast);
  ASSERT_TRUE(s.ok());
  TableStorage& t = **s;
  EXPECT_EQ(t.has_column("a"), DataType::Int64);
  // Column lookup is case-sensitive, whereas the pending-update lookup below finds "s" when asked
  // for "S".
  EXPECT_EQ(t.has_column("A"), std::nullopt);
  EXPECT_FALSE(t.has_pending_writes());
  t.file_object().edit_delta_store()->put(1, "s", data::Value::string("x"));
  EXPECT_TRUE(t.has_pending_writes());
  EXPECT_TRUE(t.column_has_pending_updates("S"));
  EXPECT_FALSE(t.column_has_pending_updates("a"));
}

TEST(TableStorage, AddColumnOnEachKindOfTable) {
  ScratchDir dir;
  // Stored rows not in memory: only the schema learns the column.
  auto stored = open_table_storage(stored_table(dir, 3), Durability::Fast);
  ASSERT_TRUE(stored.ok());
  TableStorage& t = **stored;
  ASSERT_TRUE(t.add_column("n", DataType::Float64).ok());
  EXPECT_EQ(t.has_column("n"), DataType::Float64);
  EXPECT_EQ(t.file_object().read_schema()->columns.back(), (std::pair<std::string, StorageTypeCode>{"n", 11}));
  // The header keeps its own column count, which must rise along with the schema: a, s and n make
  // 3.
  EXPECT_EQ(t.file_object().read_header()->column_count, 3u);
  // Adding the column must not pull the stored rows into memory; it only marks the table dirty.
  EXPECT_FALSE(t.file_object().fully_loaded());
  EXPECT_TRUE(t.is_dirty());

  // The name alone makes it a duplicate, even with a different type, and the failed call must
  // leave the three columns as they were.
  Status duplicate = t.add_column("n", DataType::Int64);
  ASSERT_FALSE(duplicate.ok());
  EXPECT_EQ(duplicate.error().kind, ErrorKind::AlreadyExists);
  EXPECT_EQ(duplicate.error().message, "Column 'n' already exists");
  EXPECT_EQ(t.column_schema().size(), 3u);

  // An in-memory table with 5 rows: a buffer of 5 NULLs.
  auto memory = create_table_storage("zarndb_memory:db/m.zarn", Durability::Fast, {});
  ASSERT_TRUE(memory.ok());
  TypedColumnBatch b;
  // The table was created without columns, so this insert creates "a" as column 0 and "txt"
  // becomes column 1 below.
  b.integers = {{"a", {1, 2, 3, 4, 5}}};
  ASSERT_TRUE(insert_typed_columns((*memory)->file_object(), b).ok());
  ASSERT_TRUE((*memory)->add_column("txt", DataType::String).ok());
  OnDemandStorage& m = (*memory)->file_object();
  EXPECT_EQ(m.read_columns()->at(1).len(), 5u);
  // A set bit means NULL, lowest bit first: five rows give binary 00011111, which is 0x1F.
  EXPECT_EQ(m.read_null_bitmaps()->at(1), std::vector<uint8_t>{0x1F});
}

TEST(TableStorage, NullMemoFollowsTheEpochAndIsEvicted) {
  ScratchDir dir;
  const std::string path = stored_table(dir, 10, {false, false, true});
  auto s = open_table_storage(path, Durability::Fast);
  ASSERT_TRUE(s.ok());
  TableStorage& t = **s;
  EXPECT_TRUE(t.column_has_nulls_cached("s"));
  EXPECT_FALSE(t.column_has_nulls_cached("a"));
  // A column the table lacks is answered with false and not with an error.
  EXPECT_FALSE(t.column_has_nulls_cached("nope"));

  // A stale answer while the epoch stands, a fresh one once it moves.
  derived_parts(path)->get<ColumnAnswers>()->store(ColumnAnswer::HasNulls, "a", true);
  // "a" holds no NULLs, so the true planted above can only come back if the memo is consulted
  // before the data.
  EXPECT_TRUE(t.column_has_nulls_cached("a"));
  bump_table_epoch(path);
  EXPECT_FALSE(t.column_has_nulls_cached("a"));

  clear_storage_caches(t);
  // nullopt means nothing is stored, which differs from a stored false; clearing must remove the
  // answer itself.
  EXPECT_EQ(derived_parts(path)->get<ColumnAnswers>()->lookup(ColumnAnswer::HasNulls, "a"), std::nullopt);

  // The memo keeps at most 128 entries.
  auto answers = derived_parts(t.path())->get<ColumnAnswers>();
  for (int i = 0; i < 200; ++i) answers->store(ColumnAnswer::HasNulls, "c" + std::to_string(i), false);
  // 200 distinct names are stored, yet the size must stop at the capacity.
  EXPECT_EQ(answers->size(ColumnAnswer::HasNulls), ColumnAnswers::kCapacity);
  clear_storage_caches(t);
}

TEST(TableStorage, GroupCodesAreEvictedWithTheTable) {
  ScratchDir dir;
  auto s = open_table_storage(stored_table(dir, 2), Durability::Fast);
  ASSERT_TRUE(s.ok());
  const std::string other = dir / "other.zarn";
  // Both tables' entries share this one object, so the comparison below is of pointers and shows
  // that the cache hands back the same codes it was given.
  auto codes = std::make_shared<GroupCodes>(GroupCodes{{"x", "y"}, {0, 1}, 2});
  // The total spans the caches of all tables, so the test compares with this starting value and
  // not with zero.
  const uint64_t before = GroupCodeCache::total_bytes();
  auto cache = derived_parts((*s)->path())->get<GroupCodeCache>();
  cache->insert("s", {codes, true, 1});
  auto other_parts = derived_parts(other);
  other_parts->get<GroupCodeCache>()->insert("s", {codes, false, 1});
  EXPECT_GT(GroupCodeCache::total_bytes(), before);

  auto hit = derived_parts((*s)->path())->get<GroupCodeCache>()->peek("s");
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->codes, codes);
  EXPECT_TRUE(hit->has_nulls);
  EXPECT_EQ(hit->max_code, 1);
  EXPECT_FALSE(cache->peek("a"));
  // A write since the entry was stored leaves it behind in parts nobody is
  // handed any more.
  bump_table_epoch((*s)->path());
  EXPECT_FALSE(derived_parts((*s)->path())->get<GroupCodeCache>()->peek("s"));
  // The cache dropped by the epoch bump lives on while this pointer holds it, and its bytes stay
  // counted. Without the reset the total could not return to its starting value below.
  cache.reset();

  // Clearing one table's caches must leave the other table's entry in place.
  clear_storage_caches(**s);
  EXPECT_FALSE(derived_parts((*s)->path())->get<GroupCodeCache>()->peek("s"));
  EXPECT_TRUE(derived_parts(other)->get<GroupCodeCache>()->peek("s"));
  // Dropped parts give their bytes back.
  table_state(other)->moved();
  // The test's own pointer also keeps the dropped parts alive, so the bytes are released only
  // after this reset.
  other_parts.reset();
  EXPECT_EQ(GroupCodeCache::total_bytes(), before);

  // The least recently stored entries go beyond 63.
  other_parts = derived_parts(other);
  auto many = other_parts->get<GroupCodeCache>();
  // With room for 63, 70 inserts push out the first seven, k0 to k6, and k7 becomes the oldest one
  // left.
  for (int i = 0; i < 70; ++i) many->insert("k" + std::to_string(i), {codes, false, 1});
  EXPECT_FALSE(many->peek("k6"));
  EXPECT_TRUE(many->peek("k7"));
  table_state(other)->moved();
}

}  // namespace
}  // namespace zarn::storage
