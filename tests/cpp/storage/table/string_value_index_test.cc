/*
 * Checks how string_value_index maps each distinct string of a column to the id of its first row
 * that is neither deleted nor null. The same rule is tried on rows from a built table file, on
 * rows held in memory and on a column read as a byte range. An answer is an index, an error or not
 * applicable, and only an index is kept on the TableStorage. A kept index outlives changes to the
 * rows, so tests call clear_storage_caches before they expect a new answer from the same column.
 */
#include "storage/table/string_value_index.h"

#include <gtest/gtest.h>

#include "storage/table/table_storage.h"
#include "storage/file/format/byte_io.h"
#include "storage/file/log/row_log.h"
#include "storage/file/on_demand_storage.h"
#include "support/scratch_dir.h"
#include "support/table_file_builder.h"

namespace zarn::storage {
namespace {

using testing::ScratchDir;

// Offsets start at 0 and gain the end of each value, so n values give n + 1 offsets: "a", "b"
// gives 0, 1, 2.
ColumnData strings(std::initializer_list<const char*> values) {
  ColumnData::String s{{0}, {}};
  for (const char* v : values) {
    s.data.insert(s.data.end(), v, v + std::strlen(v));
    s.offsets.push_back(s.data.size());
  }
  return s;
}

// Rows: id 5 "a" (null), 6 "a" (deleted), 7 "a", 10 "b", 11 "a", 12 "c".
std::unique_ptr<TableStorage> stored(const ScratchDir& dir) {
  TableSchema schema = testing::make_schema({{"s", type_code::kString}, {"d", type_code::kStringDict},
                                             {"n", type_code::kInt64}});
  testing::TestGroup g;
  g.ids = {5, 6, 7, 10, 11, 12};
  ColumnData s = strings({"a", "a", "a", "b", "a", "c"});
  // The second column is the first in dictionary form, so both must yield the same index.
  g.columns = {s, *s.build_string_dict(), ColumnData(ColumnData::Int64{{1, 2, 3, 4, 5, 6}})};
  g.nulls = {{0b000001}, {0b000001}};
  // A row position here, not a bit mask as in the null bitmaps: 1 is the second row, id 6.
  g.deleted = {1};
  const std::string path = (dir / "t.zarn").string();
  testing::write_bytes(path, testing::build_table_file(schema, {g}));
  auto t = OnDemandStorage::open(path, Durability::Fast);
  EXPECT_TRUE(t.ok()) << t.error().message;
  // Null after a failed open, so callers must assert on the pointer before using it.
  return t.ok() ? std::make_unique<TableStorage>(*t) : nullptr;
}

std::map<std::string, uint64_t> entries(const StringValueIndex& index) {
  return {index.first_ids.begin(), index.first_ids.end()};
}

TEST(StringValueIndex, FirstLiveNonNullRowOfEachValue) {
  ScratchDir dir;
  auto storage = stored(dir);
  ASSERT_TRUE(storage);
  for (const char* column : {"s", "d"}) {
    auto index = string_value_index(*storage, column);
    ASSERT_TRUE(index.ok()) << column;
    // For "a", id 5 is null and 6 deleted, so 7 wins; 11 comes later and changes nothing.
    EXPECT_EQ(entries(*index.value()), (std::map<std::string, uint64_t>{{"a", 7}, {"b", 10}, {"c", 12}})) << column;
  }
}

TEST(StringValueIndex, NotApplicableStatesAndTheCache) {
  ScratchDir dir;
  auto storage = stored(dir);
  ASSERT_TRUE(storage);
  OnDemandStorage& t = storage->file_object();
  for (const char* column : {"n", "missing"}) EXPECT_FALSE(string_value_index(*storage, column).applicable());

  auto cached = string_value_index(*storage, "s");
  ASSERT_TRUE(cached.ok());
  t.edit_delta_store()->put(7, "s", data::Value::string("z"));
  // A cached index is kept until the read caches are cleared.
  auto again = string_value_index(*storage, "s");
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again.value(), cached.value());
  clear_storage_caches(*storage);
  EXPECT_FALSE(string_value_index(*storage, "s").applicable());

  // With the pending update gone, only the logged row below can make the index not applicable.
  // Column "d" has not been asked for yet, so no kept index can answer.
  t.edit_delta_store()->clear();
  const uint64_t logged[] = {99};
  ASSERT_TRUE(DeltaFile::append(t, logged, PendingColumns{}).ok());
  EXPECT_FALSE(string_value_index(*storage, "d").applicable());
}

TEST(StringValueIndex, AFailedReadIsAnErrorAndNothingIsCached) {
  ScratchDir dir;
  TableSchema schema = testing::make_schema({{"s", type_code::kString}});
  testing::TestGroup g;
  ColumnData::String s{{0}, {}};
  for (uint64_t i = 0; i < 400; ++i) {
    g.ids.push_back(i + 1);
    const std::string v = "value-" + std::to_string(i % 5);
    s.data.insert(s.data.end(), v.begin(), v.end());
    s.offsets.push_back(s.data.size());
  }
  g.columns = {s};
  g.codec = block_codec::kZstd;
  auto bytes = testing::build_table_file(schema, {g});
  // Damage the compressed body past its frame header.
  for (size_t i = kHeaderSize + kRowGroupHeaderSize + 16; i < kHeaderSize + kRowGroupHeaderSize + 48; ++i) bytes[i] ^= 0xa5;
  const std::string path = (dir / "t.zarn").string();
  testing::write_bytes(path, bytes);
  auto t = OnDemandStorage::open(path, Durability::Fast);
  ASSERT_TRUE(t.ok()) << t.error().message;
  TableStorage storage(*t);
  auto index = string_value_index(storage, "s");
  ASSERT_TRUE(index.is_error());
  EXPECT_EQ(storage.cached_string_index_count(), 0u);
  // Asking again must fail again, not find a half-built index.
  EXPECT_TRUE(string_value_index(storage, "s").is_error());
}

TEST(StringValueIndex, RowsHeldInMemory) {
  TableSchema schema = testing::make_schema({{"s", type_code::kString}});
  auto made = OnDemandStorage::create("zarndb_memory:index_rows", schema, Durability::Fast);
  ASSERT_TRUE(made.ok());
  TableStorage storage(*made);
  // An empty table gives an empty index, which is cached.
  auto empty = string_value_index(storage, "s");
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty.value()->first_ids.empty());
  // Without this the kept empty index would hide the rows written next.
  clear_storage_caches(storage);

  OnDemandStorage& t = **made;
  t.write_rows(row_field::kColumns).columns() = {strings({"x", "y", "x", "\xff"})};
  t.write_rows(row_field::kRowData).ids() = {1, 2, 3, 4};
  // A bit mask here: bit 0 deletes id 1, and null bit 1 below covers id 2. That leaves "x" at id
  // 3, while "\xff", which is not valid UTF-8, gets no entry.
  t.write_rows(row_field::kDeleted).deleted() = {0b0001};
  t.write_rows(row_field::kNullBitmaps).null_bitmaps() = {{0b0010}};
  auto index = string_value_index(storage, "s");
  ASSERT_TRUE(index.ok());
  EXPECT_EQ(entries(*index.value()), (std::map<std::string, uint64_t>{{"x", 3}}));
}

// A file located by per-column extents, without a footer, whose rows memory
// does not hold: the column is read as a range, with its deleted and null
// rows passed over.
TEST(StringValueIndex, RowsReadAsARangeFromAFileWithoutFooter) {
  ScratchDir dir;
  const std::string path = (dir / "t.zarn").string();
  ByteCursor out;
  // Puts the column at kHeaderSize, the offset given to set_column_locations below.
  out.write_zeros(kHeaderSize);
  ASSERT_TRUE(strings({"x", "x", "y", "z"}).write_plain(out).ok());
  testing::write_bytes(path, out.take_buffer());

  auto t = std::make_shared<OnDemandStorage>();
  t->set_path(path);
  auto file = OpenFile::open_read_only(path);
  ASSERT_TRUE(file.ok());
  t->set_file(std::move(file).value());
  t->write_rows(row_field::kSchema).schema() = testing::make_schema({{"s", type_code::kString}});
  // Empty in memory although four ids are set, so the values must come from the file.
  t->write_rows(row_field::kColumns).columns() = {ColumnData::new_empty(type_code::kString)};
  t->edit_header()->row_count = 4;
  t->set_column_locations({{kHeaderSize, 0, 0, 0}});
  t->write_rows(row_field::kRowData).ids() = {1, 2, 3, 4};
  t->write_rows(row_field::kDeleted).deleted() = {0b0001};
  TableStorage storage(t);
  auto index = string_value_index(storage, "s");
  ASSERT_TRUE(index.ok());
  EXPECT_EQ(entries(*index.value()), (std::map<std::string, uint64_t>{{"x", 2}, {"y", 3}, {"z", 4}}));

  // A read that fails is an error, and nothing is cached.
  clear_storage_caches(storage);
  // An offset of 2^40 lies far past the end of this small file.
  t->set_column_locations({{uint64_t{1} << 40, 0, 0, 0}});
  EXPECT_TRUE(string_value_index(storage, "s").is_error());
  EXPECT_EQ(storage.cached_string_index_count(), 0u);
}

}  // namespace
}  // namespace zarn::storage
