/*
 * Exercises the delta store, which holds cell updates and deletes apart from the rows themselves.
 * The first tests put changes into the store of an in-memory table and call apply_delta_store,
 * then compare the columns, null bits and deleted bits with what the row positions predict. The
 * later ones work on a file and check when delete_in_delta_store reports a delete as recorded.
 */
#include "storage/file/write/cell_overlay.h"

#include <gtest/gtest.h>

#include "storage/file/log/row_log.h"
#include "support/scratch_dir.h"
#include "support/table_files.h"

namespace zarn::storage {
namespace {

using data::Value;

// An in-memory table with 20 rows (ids 101..120) in an Int64, a String and
// a Bool column.
std::shared_ptr<OnDemandStorage> twenty_rows() {
  // Row i has id 101 + i, number i and the one-letter text 'a' + i, except that row 3 holds the
  // byte 0xff, which is not valid UTF-8. The deleted bitmap is a single byte, shorter than the
  // three that 20 rows need.
  TableSchema s;
  s.add_column("n", type_code::kInt64);
  s.add_column("s", type_code::kString);
  s.add_column("b", type_code::kBool);
  auto t = OnDemandStorage::create("zarndb_memory:overlay", s, Durability::Fast);
  EXPECT_TRUE(t.ok());
  std::vector<uint64_t> ids;
  ColumnData::Int64 n;
  ColumnData::String text{{0}, {}};
  for (uint64_t i = 0; i < 20; ++i) {
    ids.push_back(101 + i);
    n.values.push_back(static_cast<int64_t>(i));
    text.data.push_back(i == 3 ? 0xff : static_cast<uint8_t>('a' + i));
    text.offsets.push_back(text.data.size());
  }
  (*t)->write_rows(row_field::kRowData).ids() = ids;
  (*t)->write_rows(row_field::kColumns).columns() = {n, text, ColumnData::Bool{{0, 0, 0}, 20}};
  (*t)->write_rows(row_field::kNullBitmaps).null_bitmaps() = {{0, 0x02, 0}, {}, {}};
  (*t)->write_rows(row_field::kDeleted).deleted() = {0};
  return *t;
}

TEST(CellOverlay, AnEmptyStoreChangesNothing) {
  auto t = twenty_rows();
  auto before = t->columns_snapshot();
  apply_delta_store(*t);
  EXPECT_EQ(t->columns_snapshot(), before);
  // The bitmap keeps its one byte: with no deletes to apply it is not grown.
  EXPECT_EQ(t->deleted_snapshot(), std::vector<uint8_t>{0});
  EXPECT_FALSE(t->has_pending_delta_store());
}

TEST(CellOverlay, PendingDeletesGrowTheDeletedBitmap) {
  auto t = twenty_rows();
  t->edit_delta_store()->delete_rows({118, 999});
  apply_delta_store(*t);
  // Id 118 is row 17, so bit 1 of byte 2 is set and the bitmap grows from one byte to three. Id
  // 999 matches no row and leaves no trace.
  EXPECT_EQ(t->deleted_snapshot(), (std::vector<uint8_t>{0, 0, 0x02}));
}

TEST(CellOverlay, UpdatesWriteMatchingKindsAndTheirNullBits) {
  auto t = twenty_rows();
  {
    auto store = t->edit_delta_store();
    store->put(101, "n", Value::null());          // row 0: null bit set, number kept
    store->put(102, "n", Value::int64(77));       // row 1: was NULL
    store->put(103, "n", Value::int32(5));        // wrong kind: nothing changes
    store->put(104, "b", Value::boolean(true));   // row 3
    store->put(105, "s", Value::string("new"));   // row 4; row 3 holds a bad byte
    store->put(106, "missing", Value::int64(1));  // unknown column
    store->put(555, "n", Value::int64(1));        // unknown row
  }
  apply_delta_store(*t);
  auto columns = t->columns_snapshot();
  const auto& n = columns[0].get_if<ColumnData::Int64>()->values;
  EXPECT_EQ(n[0], 0);
  EXPECT_EQ(n[1], 77);
  EXPECT_EQ(n[2], 2);
  // Only bit 0 is set in the first byte: the NULL put on id 101 marked it, and the number put on
  // id 102 leaves bit 1 clear.
  EXPECT_EQ(t->read_null_bitmaps()->at(0)[0], 0x01);
  EXPECT_EQ(columns[2].get_if<ColumnData::Bool>()->data[0], 0x08);
  // The lone 0xff reads back as the UTF-8 bytes of U+FFFD. Changing the length of row 4 must not
  // shift its neighbours, so row 5 is still "f".
  EXPECT_EQ(columns[1].str_at(3), "\xef\xbf\xbd");
  EXPECT_EQ(columns[1].str_at(4), "new");
  EXPECT_EQ(columns[1].str_at(5), "f");
  EXPECT_EQ(columns[1].len(), 20u);
}

TEST(CellOverlay, DeletesAreRecordedOnlyForExistingRows) {
  testing::ScratchDir dir;
  const std::string path = (dir / "t.zarn").string();
  testing::write_stored_rows(path, 10);
  auto t = OnDemandStorage::open(path, Durability::Fast);
  ASSERT_TRUE(t.ok()) << t.error().message;
  (*t)->edit_delta_store()->put(5, "a", Value::int64(50));
  // A row waiting in the pending-row log exists as well.
  std::vector<uint64_t> logged = {11};
  PendingColumns c;
  c.ints["a"] = {11};
  ASSERT_TRUE(DeltaFile::append(**t, logged, c).ok());
  (*t)->set_next_id(12);

  struct Case {
    uint64_t id;
    bool recorded;
  };
  // The cases share one store and their order matters: the second delete of 5 is refused because
  // the first was recorded. Id 11 exists only in the log, and 12 is the next id to be given out,
  // so no row has it yet.
  for (const Case& k : {Case{5, true}, Case{5, false}, Case{11, true}, Case{12, false}, Case{0, false}}) {
    auto recorded = delete_in_delta_store(**t, k.id);
    ASSERT_TRUE(recorded.ok()) << recorded.error().message;
    EXPECT_EQ(*recorded, k.recorded) << k.id;
  }
  auto store = (*t)->read_delta_store();
  EXPECT_TRUE(store->deleted().contains(5));
  EXPECT_TRUE(store->deleted().contains(11));
  // Deleting row 5 also dropped the update put on it earlier.
  EXPECT_EQ(store->pending_value(5, "a"), nullptr);
}

TEST(CellOverlay, ADeleteOfAnAbsentRowLeavesTheStoreClean) {
  testing::ScratchDir dir;
  const std::string path = (dir / "t.zarn").string();
  testing::write_stored_rows(path, 3);
  auto t = OnDemandStorage::open(path, Durability::Fast);
  ASSERT_TRUE(t.ok());
  auto recorded = delete_in_delta_store(**t, 2);
  ASSERT_TRUE(recorded.ok());
  ASSERT_TRUE(save_delta_store(**t).ok());
  // Row 2 is already deleted, so this call records nothing. The save before it matters: a dirty
  // store at the end could then come only from this refused delete.
  EXPECT_FALSE(*delete_in_delta_store(**t, 2));
  EXPECT_FALSE((*t)->read_delta_store()->dirty());
}

}  // namespace
}  // namespace zarn::storage
