// The engine's row writes: one change-counter move per write, the quantized
// vector checks, the column-wise direct append, and two processes writing
// one table.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <set>

#include "storage/engine/storage_engine.h"
#include "compute/vector_quantization.h"
#include "storage/file/delete/delete_patches.h"
#include "storage/file/delete/deletion_write.h"
#include "storage/engine/engine_writes.h"
#include "storage/durability/change_counter.h"
#include "storage/durability/path_registry.h"
#include "storage/durability/table_lock.h"
#include "support/child_process.h"
#include "support/engine_tables.h"
#include "support/scratch_dir.h"
#include "support/table_rows.h"

namespace zarn::storage {
namespace {

using data::Value;
using testing::read_who_seq;
using testing::ScratchDir;
using testing::who_seq_row;

// Looks the table up under a shared lock, so the map cannot be changed by a holder of the
// exclusive lock during the search. The key must go through path_key, as the entries are stored
// under that form.
bool route_metadata_cached(const std::filesystem::path& table) {
  StorageEngine& engine = StorageEngine::get();
  std::shared_lock lock(engine.metadata_cache.lock);
  return engine.metadata_cache.entries.contains(path_key(table));
}

// Follows one table through an empty store and three real ones. The counter moves by one per call,
// not per row: three rows, then two, then one give start + 3.
TEST(EngineWrites, EachStoreMovesTheCounterOnce) {
  ScratchDir dir;
  const auto table = dir / "t.zarn";
  // The counter can be read before the table exists. Later checks are relative to this value, so
  // the test does not depend on where counting starts.
  const uint64_t start = table_epoch(table);
  // An empty store succeeds with no ids and has no side effect: the counter stays and no file is
  // created.
  auto none = store_rows(table, {}, Durability::Fast);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(table_epoch(table), start);
  EXPECT_FALSE(std::filesystem::exists(table));

  auto first = store_rows(table, {who_seq_row(0, 0), who_seq_row(0, 1), who_seq_row(0, 2)}, Durability::Fast);
  ASSERT_TRUE(first.ok()) << first.error().message;
  EXPECT_EQ(*first, (std::vector<uint64_t>{1, 2, 3}));
  EXPECT_EQ(table_epoch(table), start + 1);
  auto second = store_rows(table, {who_seq_row(0, 3), who_seq_row(0, 4)}, Durability::Fast);
  ASSERT_TRUE(second.ok()) << second.error().message;
  // Ids start at 1 and go on across calls, so the second store continues at 4.
  EXPECT_EQ(*second, (std::vector<uint64_t>{4, 5}));
  EXPECT_EQ(table_epoch(table), start + 2);
  EXPECT_FALSE(route_metadata_cached(table));
  // The table's owner wrote the rows; it is kept under the new counter and
  // serves the next write.
  const SharedTable kept = current_writer(table);
  // Without this check, the comparison with kept after the third store could pass with both sides
  // null.
  ASSERT_NE(kept, nullptr);
  auto third = store_rows(table, {who_seq_row(0, 5)}, Durability::Fast);
  ASSERT_TRUE(third.ok()) << third.error().message;
  EXPECT_EQ(*third, (std::vector<uint64_t>{6}));
  EXPECT_EQ(table_epoch(table), start + 3);
  // Compares the objects' identity: the third write must go through the same writer, not through
  // one opened anew.
  EXPECT_EQ(current_writer(table), kept);

  const auto stored = read_who_seq(table);
  EXPECT_EQ(stored.ids, (std::vector<uint64_t>{1, 2, 3, 4, 5, 6}));
  auto rows = table_row_count(table);
  ASSERT_TRUE(rows.ok());
  EXPECT_EQ(*rows, 6u);
}

// Column q is derived from v, so a row may give only v. The test first runs three writes that must
// be refused, then one that is accepted, and reads back what q became.
TEST(EngineWrites, QuantizedColumnsAreKeptByTheEngine) {
  ScratchDir dir;
  const auto table = dir / "v.zarn";
  TableSchema schema;
  schema.add_column("v", type_code::kFloat32Vector);
  schema.add_column("q", type_code::kBFloat16Vector);
  ASSERT_TRUE(schema.add_vector_derivation("v", "q", 1).ok());
  ASSERT_TRUE(OnDemandStorage::create(table.string(), schema, Durability::Fast).ok());
  const float x[2] = {1.0f, 2.0f};
  struct Case {
    ValueRow row;
    const char* message;
  };
  // The cases cover writing q directly, leaving out its source v, and giving v a value that is not
  // a vector. All three are refused as InvalidInput.
  const Case cases[] = {
      {{{"v", Value::fixed_list_of(x)}, {"q", Value::fixed_list_of(x)}},
       "quantized vector column 'q' is system-maintained and cannot be written directly"},
      {{{"other", Value::int64(1)}}, "write must include source vector column 'v' required by 'q'"},
      {{{"v", Value::string("not a vector")}}, "source vector column 'v' must be a Float32 vector"},
  };
  const uint64_t start = table_epoch(table);
  for (const Case& c : cases) {
    auto stored = store_rows(table, {c.row}, Durability::Fast);
    ASSERT_FALSE(stored.ok()) << c.message;
    EXPECT_EQ(stored.error().kind, ErrorKind::InvalidInput);
    EXPECT_EQ(stored.error().message, c.message);
  }
  // The three refusals together leave the counter where it was, which is why the accepted store
  // below is expected at start + 1.
  EXPECT_EQ(table_epoch(table), start);

  // The source vector, or a NULL one, is what a row gives; the quantized
  // column follows it.
  auto stored = store_rows(table, {{{"v", Value::fixed_list_of(x)}}, {{"v", Value::null()}}}, Durability::Fast);
  ASSERT_TRUE(stored.ok()) << stored.error().message;
  EXPECT_EQ(stored->size(), 2u);
  EXPECT_EQ(table_epoch(table), start + 1);
  // Opens the table from its path again, so the columns are read from what was stored and not from
  // the object that wrote them.
  auto reopened = OnDemandStorage::open(table.string(), Durability::Fast);
  ASSERT_TRUE(reopened.ok()) << reopened.error().message;
  auto columns = read_columns_range(**reopened, std::vector<std::string>{"v", "q"}, 0, std::nullopt);
  ASSERT_TRUE(columns.ok()) << columns.error().message;
  EXPECT_EQ(columns->at("v").len(), 2u);
  EXPECT_EQ(columns->at("q").len(), 2u);
  // A flag of 1 means null. Row 0 has a vector and so a quantized value; row 1 gave a null v, and
  // its q is null as well.
  EXPECT_EQ(read_null_flags(**reopened, "q", 0, 2), (std::vector<uint8_t>{0, 1}));
}

// Runs column-wise stores through three situations on one table: creating it, naming exactly its
// columns, and bringing a new column. Ids must run on from 1 to 4 whichever way is taken.
TEST(EngineWrites, TypedColumnsNamingEveryColumnAppendARowGroup) {
  ScratchDir dir;
  const auto table = dir / "t.zarn";
  auto batch = [](std::vector<int64_t> a, std::vector<double> f) {
    TypedColumnBatch b;
    b.integers.emplace_back("a", std::move(a));
    b.floats.emplace_back("f", std::move(f));
    return b;
  };
  // An empty batch gives no ids and uses none up: the next store still starts at id 1.
  EXPECT_TRUE(store_rows_locked(table, TypedColumnBatch{}, Durability::Fast)->empty());
  auto first = store_rows_locked(table, batch({1, 2}, {0.5, 1.5}), Durability::Fast);
  ASSERT_TRUE(first.ok()) << first.error().message;
  EXPECT_EQ(*first, (std::vector<uint64_t>{1, 2}));

  // Exactly the table's columns: one row group straight into the file; the
  // write-side object stays cached and valid. Integers given for the float
  // column are stored as floats.
  const uint64_t before = table_epoch(table);
  TypedColumnBatch direct;
  direct.integers.emplace_back("a", std::vector<int64_t>{3});
  // Column f was created as a float column, so this integer 7 must read back as 7.0 in the final
  // check.
  direct.integers.emplace_back("f", std::vector<int64_t>{7});
  auto second = store_rows_locked(table, std::move(direct), Durability::Fast);
  ASSERT_TRUE(second.ok()) << second.error().message;
  EXPECT_EQ(*second, (std::vector<uint64_t>{3}));
  EXPECT_EQ(table_epoch(table), before + 1);
  // Two opens in a row must give the same object, which shows that the direct append did not make
  // the cached writer stale.
  auto writer = open_table_for_write(table, Durability::Fast);
  auto writer_again = open_table_for_write(table, Durability::Fast);
  ASSERT_TRUE(writer.ok() && writer_again.ok());
  EXPECT_EQ(writer->get(), writer_again->get());

  // A new column takes the general path, which adds it.
  TypedColumnBatch wider = batch({4}, {4.5});
  // Only the fourth row has a value for s, the three earlier ones were stored before the column
  // existed. The final check therefore looks at row index 3.
  wider.strings.emplace_back("s", std::vector<std::string>{"new"});
  auto third = store_rows_locked(table, std::move(wider), Durability::Fast);
  ASSERT_TRUE(third.ok()) << third.error().message;
  EXPECT_EQ(*third, (std::vector<uint64_t>{4}));

  auto reopened = OnDemandStorage::open(table.string(), Durability::Fast);
  ASSERT_TRUE(reopened.ok()) << reopened.error().message;
  auto columns = read_columns_range(**reopened, std::vector<std::string>{"a", "f", "s"}, 0, std::nullopt);
  ASSERT_TRUE(columns.ok()) << columns.error().message;
  EXPECT_EQ(std::get<ColumnData::Int64>(columns->at("a").variant()).values, (std::vector<int64_t>{1, 2, 3, 4}));
  EXPECT_EQ(std::get<ColumnData::Float64>(columns->at("f").variant()).values,
            (std::vector<double>{0.5, 1.5, 7.0, 4.5}));
  EXPECT_EQ(columns->at("s").str_at(3), std::optional<std::string_view>("new"));
}

// A batch whose vectors differ in length is refused as a whole: its first vector fits the column,
// yet neither row is added.
TEST(EngineWrites, VectorsOfMixedLengthNeverReachARowGroup) {
  ScratchDir dir;
  const auto table = dir / "v.zarn";
  auto floats = [](std::initializer_list<float> values) {
    // Packs the floats into raw bytes, four per value, which is the form the vector columns of a
    // batch take.
    std::vector<uint8_t> bytes(values.size() * 4);
    std::memcpy(bytes.data(), std::data(values), bytes.size());
    return bytes;
  };
  auto batch = [&](std::vector<std::vector<uint8_t>> vectors) {
    TypedColumnBatch b;
    // Column a gets one filler value per vector, so both columns have the same number of rows and
    // only the vector lengths can be at fault.
    b.integers.emplace_back("a", std::vector<int64_t>(vectors.size(), 1));
    b.vectors.emplace_back("v", std::move(vectors));
    return b;
  };
  ASSERT_TRUE(store_rows_locked(table, batch({floats({1, 2}), floats({3, 4})}), Durability::Fast).ok());
  // The first vector has 8 bytes and the second 4, so the two dimensions within this one batch
  // disagree.
  auto mixed = store_rows_locked(table, batch({floats({1, 2}), floats({3})}), Durability::Fast);
  ASSERT_FALSE(mixed.ok());
  EXPECT_NE(mixed.error().message.find("dimension mismatch"), std::string::npos) << mixed.error().message;
  auto rows = table_row_count(table);
  ASSERT_TRUE(rows.ok());
  // Still the two rows of the first store, so nothing of the refused batch was kept.
  EXPECT_EQ(*rows, 2u);
}

// Rows the pending-row log cannot carry go into row groups: after the first
// store, each store appends to the file in place instead of writing the
// whole file anew (which would replace it), and every row reads back.
TEST(EngineWrites, SingleVectorRowsAppendInPlace) {
  ScratchDir dir;
  const auto table = dir / "v.zarn";
  TableSchema schema;
  schema.add_column("n", type_code::kInt64);
  schema.add_column("v", type_code::kFloat32Vector);
  ASSERT_TRUE(OnDemandStorage::create(table.string(), schema, Durability::Fast).ok());
  // An append in place keeps the file's inode number, while a new file renamed over the old one
  // brings its own. A failed stat gives 0.
  auto inode = [&] {
    struct stat st {};
    return ::stat(table.c_str(), &st) == 0 ? st.st_ino : ino_t{0};
  };
  std::vector<ino_t> inodes;
  for (int i = 0; i < 4; ++i) {
    const float v[2] = {float(i), 0.5f};
    auto stored = store_rows(table, {{{"n", Value::int64(i)}, {"v", Value::fixed_list_of(v)}}}, Durability::Fast);
    ASSERT_TRUE(stored.ok()) << stored.error().message;
    inodes.push_back(inode());
  }
  // Comparison starts at index 1 because the first store may still replace the file; from the
  // second store on it must stay the same one.
  EXPECT_EQ(inodes[1], inodes[2]);
  EXPECT_EQ(inodes[1], inodes[3]);
  auto reopened = OnDemandStorage::open(table.string(), Durability::Fast);
  ASSERT_TRUE(reopened.ok()) << reopened.error().message;
  auto columns = read_columns_range(**reopened, std::vector<std::string>{"n", "v"}, 0, std::nullopt);
  ASSERT_TRUE(columns.ok()) << columns.error().message;
  EXPECT_EQ(columns->at("n"), ColumnData(ColumnData::Int64{{0, 1, 2, 3}}));
  const auto* vectors = columns->at("v").get_if<ColumnData::FixedList>();
  ASSERT_NE(vectors, nullptr);
  // Four rows of two floats at 4 bytes each make 32 bytes, so each store added its full vector.
  EXPECT_EQ(vectors->data.size(), 4u * 2 * sizeof(float));
}

// Each child writes 40 rows, taking the file lock anew for each one, so the two can interleave.
// The parent then checks that all 80 rows are there with distinct ids.
TEST(EngineWrites, TwoProcessesWritingOneTableKeepEveryRow) {
  ScratchDir dir;
  const auto table = dir / "shared.zarn";
  constexpr int kRowsEach = 40;
  // Made before the children are started, so that both processes work with the same two signals.
  testing::Signal finished[2];
  // One process stores rows as maps, the other column-wise (straight into
  // new row groups once the table has rows).
  auto store = [&](int who, int seq) {
    if (who == 0) return store_rows(table, {who_seq_row(who, seq)}, Durability::Fast).ok();
    TypedColumnBatch batch;
    batch.integers.emplace_back("who", std::vector<int64_t>{who});
    batch.integers.emplace_back("seq", std::vector<int64_t>{seq});
    return store_rows_locked(table, std::move(batch), Durability::Fast).ok();
  };
  auto writer = [&](int who) {
    return [&, who] {
      for (int seq = 0; seq < kRowsEach; ++seq) {
        // The lock lives for one pass of the loop, which lets the other process in between rows.
        // The exit codes tell the failures apart: 1 for the lock, 2 for the store, 3 for the final
        // count.
        auto lock = lock_table_file(table, true);
        if (!lock.ok()) return 1;
        if (!store(who, seq)) return 2;
      }
      // Each child sends before it waits. With the order reversed, both would wait for a signal
      // that neither had sent yet.
      finished[who].send();
      finished[1 - who].wait();
      // The next read sees the other process's rows.
      auto lock = lock_table_file(table, false);
      // Both writers are done by now, so the count must be 2 * 40 = 80 even though this process
      // stored only half of the rows itself.
      auto rows = table_row_count(table);
      return rows.ok() && *rows == 2 * kRowsEach ? 0 : 3;
    };
  };
  // Both children are started before either is waited for; otherwise they would run one after the
  // other and never compete.
  const pid_t a = testing::spawn_child(writer(0));
  const pid_t b = testing::spawn_child(writer(1));
  EXPECT_EQ(testing::wait_child(a), 0);
  EXPECT_EQ(testing::wait_child(b), 0);

  const auto stored = read_who_seq(table);
  ASSERT_EQ(stored.ids.size(), 2u * kRowsEach);
  // A set drops duplicates, so equal sizes mean that no id was given out twice by the two
  // processes.
  EXPECT_EQ(std::set<uint64_t>(stored.ids.begin(), stored.ids.end()).size(), stored.ids.size());
  // The cells are compared as (who, seq) pairs without regard to order, since the interleaving of
  // the processes differs from run to run.
  std::set<std::pair<int64_t, int64_t>> expected, got(stored.cells.begin(), stored.cells.end());
  for (int who = 0; who < 2; ++who) {
    for (int seq = 0; seq < kRowsEach; ++seq) expected.emplace(who, seq);
  }
  EXPECT_EQ(got, expected);
}

// Two processes storing rows with vectors one at a time (appends that fold
// the small groups at the end of the file, on footers each process keeps)
// keep every row with its own vector.
TEST(EngineWrites, TwoProcessesStoringVectorRowsKeepEveryRow) {
  ScratchDir dir;
  const auto table = dir / "vectors.zarn";
  constexpr int kRowsEach = 40;
  TableSchema schema;
  schema.add_column("who", type_code::kInt64);
  schema.add_column("seq", type_code::kInt64);
  schema.add_column("v", type_code::kFloat32Vector);
  ASSERT_TRUE(OnDemandStorage::create(table.string(), schema, Durability::Fast).ok());
  auto writer = [&](int who) {
    return [&, who] {
      for (int seq = 0; seq < kRowsEach; ++seq) {
        auto lock = lock_table_file(table, true);
        if (!lock.ok()) return 1;
        // The vector repeats the row's own who and seq, so a vector that ended up with the wrong
        // row shows when the columns are compared.
        const float v[2] = {float(who), float(seq)};
        ValueRow row{{"who", Value::int64(who)}, {"seq", Value::int64(seq)}, {"v", Value::fixed_list_of(v)}};
        if (!store_rows(table, {row}, Durability::Fast).ok()) return 2;
      }
      return 0;
    };
  };
  const pid_t a = testing::spawn_child(writer(0));
  const pid_t b = testing::spawn_child(writer(1));
  EXPECT_EQ(testing::wait_child(a), 0);
  EXPECT_EQ(testing::wait_child(b), 0);

  auto opened = OnDemandStorage::open(table.string(), Durability::Fast);
  ASSERT_TRUE(opened.ok()) << opened.error().message;
  auto columns = read_columns_range(**opened, std::vector<std::string>{"who", "seq", "v"}, 0, std::nullopt);
  ASSERT_TRUE(columns.ok()) << columns.error().message;
  const auto& who = columns->at("who").get_if<ColumnData::Int64>()->values;
  const auto& seq = columns->at("seq").get_if<ColumnData::Int64>()->values;
  const auto* v = columns->at("v").get_if<ColumnData::FixedList>();
  ASSERT_EQ(who.size(), 2u * kRowsEach);
  // The size is checked before the loop copies out of the buffer: 80 rows of two 4-byte floats
  // need 640 bytes.
  ASSERT_TRUE(v && v->data.size() == who.size() * 2 * sizeof(float));
  std::set<std::pair<int64_t, int64_t>> got;
  for (size_t r = 0; r < who.size(); ++r) {
    float x[2];
    // Row r starts at byte r * 8. Copying avoids reading floats through a pointer into a byte
    // buffer.
    std::memcpy(x, v->data.data() + r * sizeof(x), sizeof(x));
    EXPECT_EQ(x[0], float(who[r])) << "row " << r;
    EXPECT_EQ(x[1], float(seq[r])) << "row " << r;
    got.emplace(who[r], seq[r]);
  }
  // Together with the row count of 80 above, 80 distinct pairs mean that no row is missing or
  // doubled.
  EXPECT_EQ(got.size(), 2u * kRowsEach);
}

// Builds a delete by hand, leaves it staged, and then stores a row while holding the file lock.
// The store must apply the staged delete first, so the result has both the deletion and the new
// row.
TEST(EngineWrites, DeleteStagedForTheTableLandsFirstUnderTheCallersLock) {
  ScratchDir dir;
  const std::string path = (dir / "t.zarn").string();
  const auto rows = testing::make_rows(40, 3);
  // With 20 rows per group, ids 1 to 20 are in group 0 and ids 21 to 40 in group 1.
  testing::write_table(path, rows, 20, block_codec::kNone);
  auto t = OnDemandStorage::open(path, Durability::Fast);
  ASSERT_TRUE(t.ok());
  auto footer = load_footer_cached(**t);
  ASSERT_TRUE(footer.ok() && *footer != nullptr);
  // Works on a copy, so the shared cached footer does not show a deletion that has not been
  // applied yet.
  FileFooter patched = **footer;
  // The count in the footer has to agree with the deletion vector below, which has exactly one bit
  // set.
  patched.row_groups[1].deleted_count = 1;
  DeletePatch record;
  record.identity = *file_identity(path);
  std::vector<uint8_t> dv(bitmap_bytes(20), 0);
  dv[0] = 1;  // id 21, the second group's first row
  // The leading 1 is the index of the row group, the same group whose deleted_count was changed.
  record.vectors.push_back({1, deletion_vector_offset(patched.row_groups[1], false), dv});
  record.footer_offset = (*t)->footer_offset();
  record.footer = *patched.encode();
  stage_patch_record(path, record);

  // Taken after staging and held through the store, which therefore has to apply the record while
  // its caller already has the lock.
  auto lock = lock_table_file(path, true);
  ASSERT_TRUE(lock.ok());
  ValueRow row{{"a", Value::int64(5)}, {"x", Value::float64(0.5)}, {"s", Value::string("new")}};
  auto ids = store_rows(path, {row}, Durability::Fast);
  ASSERT_TRUE(ids.ok()) << ids.error().message;
  // The new row gets 41, the next after the 40 written ones; the id freed by the delete is not
  // used again.
  EXPECT_EQ(*ids, (std::vector<uint64_t>{41}));
  // The record must be used up, or the same delete would still be pending for a later writer.
  EXPECT_FALSE(has_staged_patch(path));
  testing::RowMap model = testing::to_map(rows);
  // The expected table is the original 40 rows without id 21 and with id 41, so both changes are
  // checked in one comparison.
  model.erase(21);
  model[41] = testing::TestRow{41, 5, 0.5, "new"};
  const testing::RowMap stored = testing::read_table(path);
  EXPECT_TRUE(stored == model) << "rows " << stored.size() << ", id 21 kept " << stored.contains(21);
}

// Half floats near 1 are 1/1024 apart. 1.00146484375 is 1 + 1.5/1024, so truncation gives 0x3C01
// where rounding to even would give 0x3C02. Likewise 65520 stays at the largest finite value,
// 0x7BFF (65504), and only 65536 becomes infinity. 1e-8 is below the smallest subnormal and gives
// zero.
TEST(EngineWrites, HalfPrecisionOfTheDirectAppendTruncates) {
  const std::pair<float, uint16_t> cases[] = {
      {1.00146484375f, 0x3C01}, {65520.0f, 0x7BFF}, {65536.0f, 0x7C00}, {1e-8f, 0x0000}, {-2.0f, 0xC000},
      {-0.0f, 0x8000},          {std::numeric_limits<float>::infinity(), 0x7C00},
      {std::numeric_limits<float>::quiet_NaN(), 0x7E00},
  };
  for (const auto& [value, bits] : cases) EXPECT_EQ(compute::f32_to_f16_truncate(value), bits) << value;
}

TEST(EngineWrites, NullBitsAndColumnSets) {
  // One buffer serves all the cases, so each call has to size it itself. Thirteen bits take one
  // full byte and five low bits, 0xFF and 0x1F, with the unused high bits left zero.
  std::vector<uint8_t> bits;
  const std::pair<uint64_t, std::vector<uint8_t>> cases[] = {
      {0, {}}, {1, {0x01}}, {8, {0xFF}}, {9, {0xFF, 0x01}}, {13, {0xFF, 0x1F}}};
  for (const auto& [n, expected] : cases) {
    set_all_null_bits(bits, n);
    EXPECT_EQ(bits, expected) << n;
  }
  // Order does not matter. The other two cases differ in size, and in one name at equal size, so
  // comparing sizes alone would not be enough.
  EXPECT_TRUE(column_sets_equal({"a", "b"}, {"b", "a"}));
  EXPECT_FALSE(column_sets_equal({"a"}, {"a", "b"}));
  EXPECT_FALSE(column_sets_equal({"a", "c"}, {"a", "b"}));
}

}  // namespace
}  // namespace zarn::storage
