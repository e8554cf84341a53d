/*
 * Checks that blob cells found by row id read the same from rows in memory and from a stored file.
 * SetUp inserts four rows of different kinds, and expect_cells asks for them one at a time and as
 * a list. Each test calls it, deletes a row and calls it again with that cell absent. A read
 * returns the cell as stored, so a descriptor comes back as a descriptor until blob_read fetches
 * its payload.
 */
#include "storage/file/read/blob_cells.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "storage/file/write/persist.h"
#include "storage/file/delete/soft_deletes.h"
#include "storage/file/on_demand_storage.h"
#include "storage/file/write/typed_insert.h"
#include "support/scratch_dir.h"

namespace zarn::storage {
namespace {

BlobBytes bytes_of(std::string_view s) { return BlobBytes(s.begin(), s.end()); }

// A table whose Blob column "b" comes after an Int64 and a String column
// (so that a stored row's null bit is found past their sections) and holds,
// row by row: a packed descriptor, a raw cell, NULL, an inline descriptor.
class BlobCellsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The schema starts empty; the insert below brings the columns with it.
    auto created = OnDemandStorage::create(path_, {}, Durability::Fast);
    ASSERT_TRUE(created.ok()) << created.error().message;
    table_ = *created;
    packed_payload_ = BlobBytes(70000);
    for (size_t i = 0; i < packed_payload_.size(); ++i) packed_payload_[i] = static_cast<uint8_t>(i * 7);
    auto packed = blob_store_value(blob_table_of(*table_), packed_payload_);
    auto inline_cell = blob_store_value(blob_table_of(*table_), bytes_of("hello"));
    ASSERT_TRUE(packed.ok() && inline_cell.ok());
    cells_ = {*packed, bytes_of("0123456789"), std::nullopt, *inline_cell};

    TypedColumnBatch batch;
    batch.integers = {{"n", {1, 2, 3, 4}}};
    batch.strings = {{"s", {"", "bb", "ccc", "dddd"}}};
    // The NULL row still needs an empty entry to keep the columns equally long; the flags in nulls
    // mark it as NULL.
    batch.blobs = {{"b", {*packed, bytes_of("0123456789"), {}, *inline_cell}}};
    // The null rows differ, row 0 for "s" and row 2 for "b", so reading the wrong column's bitmap
    // would give a wrong cell.
    batch.nulls = {{"s", {true, false, false, false}}, {"b", {false, false, true, false}}};
    auto ids = insert_typed_columns(*table_, std::move(batch));
    ASSERT_TRUE(ids.ok()) << ids.error().message;
    ids_ = *ids;
    ASSERT_EQ(ids_.size(), 4u);
  }

  // Every way of asking for the four cells, and the absent answers.
  void expect_cells(OnDemandStorage& t, const std::vector<std::optional<BlobBytes>>& expected) {
    for (size_t i = 0; i < ids_.size(); ++i) {
      auto cell = read_blob_cell(t, "b", ids_[i]);
      ASSERT_TRUE(cell.ok()) << cell.error().message;
      EXPECT_EQ(*cell, expected[i]) << "row " << i;
    }
    // Out of order, with an unknown id and one id twice: answers follow the order asked, one for
    // each request.
    const std::vector<uint64_t> asked = {ids_[3], 999999, ids_[0], ids_[2], ids_[1], ids_[3]};
    auto many = read_blob_cells(t, "b", asked);
    ASSERT_TRUE(many.ok()) << many.error().message;
    EXPECT_EQ(*many, (std::vector<std::optional<BlobBytes>>{expected[3], std::nullopt, expected[0], expected[2],
                                                            expected[1], expected[3]}));

    // A column of another type or an unknown name is no error: each cell is simply absent.
    for (const std::string column : {"n", "s", "missing"}) {
      EXPECT_FALSE(*read_blob_cell(t, column, ids_[0])) << column;
      EXPECT_EQ(*read_blob_cells(t, column, asked), std::vector<std::optional<BlobBytes>>(asked.size())) << column;
    }
    EXPECT_FALSE(*read_blob_cell(t, "b", 999999));
    EXPECT_TRUE(read_blob_cells(t, "b", {})->empty());
  }

  // Must stay before path_, whose initializer uses it.
  zarn::testing::ScratchDir dir_;
  std::string path_ = (dir_ / "t.zarn").string();
  std::shared_ptr<OnDemandStorage> table_;
  BlobBytes packed_payload_;
  std::vector<std::optional<BlobBytes>> cells_;
  std::vector<uint64_t> ids_;
};

TEST_F(BlobCellsTest, RowsHeldInMemory) {
  expect_cells(*table_, cells_);
  // Row 1 now reads like the NULL in row 2: the result does not tell a deleted row from a null
  // cell.
  ASSERT_TRUE(delete_pending_id(*table_, ids_[1]));
  expect_cells(*table_, {cells_[0], std::nullopt, std::nullopt, cells_[3]});
}

TEST_F(BlobCellsTest, StoredRowsReadFromTheirRowGroups) {
  ASSERT_TRUE(persist(*table_).ok());
  // Drops the table that still knows the inserted rows, so the reads below depend on the file.
  table_.reset();
  auto opened = OnDemandStorage::open(path_, Durability::Fast);
  ASSERT_TRUE(opened.ok()) << opened.error().message;
  OnDemandStorage& t = **opened;
  expect_cells(t, cells_);
  auto payload = blob_read(path_, **read_blob_cell(t, "b", ids_[0]));
  ASSERT_TRUE(payload.ok());
  EXPECT_TRUE(*payload == packed_payload_);

  // The deletion is only recorded in the delta store, without another persist, and reads respect
  // it at once.
  t.edit_delta_store()->delete_rows({ids_[3]});
  expect_cells(t, {cells_[0], cells_[1], std::nullopt, std::nullopt});

  // The stored null bitmap is read from the open file.
  t.set_file(std::nullopt);
  auto closed = read_blob_cell(t, "b", ids_[0]);
  ASSERT_FALSE(closed.ok());
  EXPECT_EQ(closed.error().kind, ErrorKind::NotConnected);
}

}  // namespace
}  // namespace zarn::storage
