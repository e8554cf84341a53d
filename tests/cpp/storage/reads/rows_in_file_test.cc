// Whether a table's live rows all lie in its file: rows deleted there and
// marked in its deletion vectors keep it so; a row deleted in memory alone,
// which the mapped scans would still read, does not.
#include "storage/reads/projected_reads.h"

#include <gtest/gtest.h>

#include "storage/file/mmap_scan/mapped_view.h"
#include "storage/reads/column_statistics.h"
#include "support/scratch_dir.h"
#include "support/table_file_builder.h"

namespace zarn::storage {
namespace {

// Two groups of 40 rows (ids from 1) with one int64 column; `deleted` are
// positions of the first group.
std::vector<uint8_t> two_groups(std::vector<uint64_t> deleted) {
  std::vector<testing::TestGroup> groups(2);
  for (uint64_t g = 0; g < 2; ++g) {
    ColumnData::Int64 values;
    for (uint64_t r = 0; r < 40; ++r) {
      groups[g].ids.push_back(1 + 40 * g + r);
      values.values.push_back(int64_t(r));
    }
    groups[g].columns = {ColumnData(std::move(values))};
  }
  groups[0].deleted = std::move(deleted);
  return testing::build_table_file(testing::make_schema({{"x", type_code::kInt64}}), groups);
}

TEST(RowsInFile, DeletedRowsMarkedInTheFileKeepTheTableInIt) {
  testing::ScratchDir dir;
  const std::string path = (dir / "t.zarn").string();
  testing::write_bytes(path, two_groups({4, 9}));
  auto opened = OnDemandStorage::open(path, Durability::Fast);
  ASSERT_TRUE(opened.ok());
  TableStorage table(*opened);
  EXPECT_TRUE(table_rows_in_file(table));
  EXPECT_FALSE(table_is_settled(table));
  EXPECT_TRUE(settled_file_stamp(table).has_value());
  // Loaded ids bring the file's marks into memory: still the file's own.
  ASSERT_TRUE(ensure_ids_loaded(table.file_object()).ok());
  EXPECT_TRUE(table_rows_in_file(table));
  EXPECT_TRUE(settled_file_stamp(table).has_value());
  // Marks the file lacks: position 10 (first group), then position 50
  // (second group, which has no deleted row).
  for (uint64_t p : {10, 50}) {
    std::vector<uint8_t> saved = *table.file_object().read_deleted();
    table.file_object().write_rows(row_field::kDeleted).deleted()[p / 8] |= uint8_t(1u << (p % 8));
    EXPECT_FALSE(table_rows_in_file(table)) << p;
    EXPECT_FALSE(settled_file_stamp(table).has_value()) << p;
    table.file_object().write_rows(row_field::kDeleted).deleted() = saved;
    EXPECT_TRUE(table_rows_in_file(table)) << p;
  }
}

TEST(RowsInFile, AFileWithoutDeletedRowsIsSettled) {
  testing::ScratchDir dir;
  const std::string path = (dir / "t.zarn").string();
  testing::write_bytes(path, two_groups({}));
  auto opened = OnDemandStorage::open(path, Durability::Fast);
  ASSERT_TRUE(opened.ok());
  TableStorage table(*opened);
  EXPECT_TRUE(table_rows_in_file(table));
  EXPECT_TRUE(table_is_settled(table));
}

}  // namespace
}  // namespace zarn::storage
