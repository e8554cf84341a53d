// Vector columns read through every road of the table storage come out in one
// Arrow type with the same values, so that batches of different roads can be
// joined and compared.
#include <arrow/api.h>
#include <arrow/array/concatenate.h>
#include <gtest/gtest.h>

#include <map>
#include <numeric>
#include <optional>

#include "storage/table/table_storage.h"
#include "storage/reads/late_materialization.h"
#include "storage/table/merging_reader.h"
#include "storage/file/read/arrow_io.h"
#include "storage/file/mmap_scan/column_reads.h"
#include "storage/reads/projected_reads.h"
#include "storage/table/row_id_reads.h"
#include "storage/table/table_writes.h"
#include "support/scratch_dir.h"

namespace zarn::storage {
namespace {

using BatchPtr = std::shared_ptr<arrow::RecordBatch>;
// Per row id, per vector column, the floats (none for NULL).
using VectorRows = std::map<int64_t, std::vector<std::optional<std::vector<float>>>>;

// The order fixes the index of a column's cell in VectorRows: 0 is "v", 1 is "h", 2 is "q". The
// test relies on it when it reads cell [0] as the "v" cell.
const std::vector<std::string> kVectors = {"v", "h", "q"};

// Both casts are unchecked: the column must be a fixed-size list, which rows_of tests before it
// calls, with float32 child values. A NULL row gives nullopt, which compares unequal to a vector
// of zeros.
std::optional<std::vector<float>> row_floats(const arrow::Array& column, int64_t row) {
  if (column.IsNull(row)) return std::nullopt;
  const auto& list = static_cast<const arrow::FixedSizeListArray&>(column);
  const auto& values = static_cast<const arrow::FloatArray&>(*list.values());
  std::vector<float> out;
  // value_offset counts in the array's own offset, so a row of a sliced column still finds its
  // floats in the child array, which is not sliced along with it.
  for (int64_t i = list.value_offset(row); i < list.value_offset(row) + list.value_length(); ++i)
    out.push_back(values.Value(i));
  return out;
}

// Keying by "_id" makes batches comparable whatever the order or number of their rows. A missing
// or mistyped column records a failure and gives an empty map, which the test also rejects.
VectorRows rows_of(const arrow::RecordBatch& batch) {
  VectorRows out;
  const auto id_column = batch.GetColumnByName("_id");
  if (!id_column || id_column->type_id() != arrow::Type::INT64) {
    ADD_FAILURE() << "no Int64 _id column";
    return out;
  }
  const auto& ids = static_cast<const arrow::Int64Array&>(*id_column);
  for (int64_t r = 0; r < batch.num_rows(); ++r) {
    // The cells are appended in kVectors order. An id occurring twice in a batch would collect six
    // cells and no longer equal the expected three.
    auto& cells = out[ids.Value(r)];
    for (const std::string& name : kVectors) {
      const auto column = batch.GetColumnByName(name);
      if (!column || column->type_id() != arrow::Type::FIXED_SIZE_LIST) {
        ADD_FAILURE() << name << " is no fixed-size list";
        return {};
      }
      cells.push_back(row_floats(*column, r));
    }
  }
  return out;
}

// The same floats go to all three columns; with null_vector set only "v" is NULL, so "h" and "q"
// of that row still hold values.
ValueRow vector_row(int i, bool null_vector) {
  // These values survive half precision exactly for the small i used here: i = 3 gives {3, 0.5,
  // -0.75}. That allows exact comparison across the three column types.
  const std::vector<float> v = {float(i), 0.5f, -float(i) / 4};
  ValueRow row{{"n", data::Value::int64(i)}};
  for (const std::string& name : kVectors)
    row.emplace(name, null_vector && name == "v" ? data::Value::null() : data::Value::fixed_list_of(v));
  return row;
}

// Rows in two appended row groups, one of them with a NULL vector, and rows
// held only in memory.
std::shared_ptr<TableStorage> vector_table(const std::filesystem::path& path) {
  auto s = open_or_create_table_storage(path.string(), Durability::Fast);
  EXPECT_TRUE(s.ok()) << s.error().message;
  // The vector columns are declared before the first append so that each gets its own storage
  // type; the rows pass plain float lists for all of them.
  EXPECT_TRUE((*s)->add_column("v", DataType::Float32Vector).ok());
  EXPECT_TRUE((*s)->add_column("h", DataType::Float16Vector).ok());
  EXPECT_TRUE((*s)->add_column("q", DataType::BFloat16Vector).ok());
  int next = 0;
  // The batches take i = 0..2, 3..4 and 5..6, which become ids 1..3, 4..5 and 6..7. The NULL
  // vector is at i = 4, the last row of the second batch.
  for (int batch : {3, 2, 2}) {
    std::vector<ValueRow> rows;
    for (int i = 0; i < batch; ++i, ++next) rows.push_back(vector_row(next, next == 4));
    EXPECT_TRUE(append_rows(**s, rows).ok());
    // After the batches next is 3, 5 and 7, so the first two are saved and the last stays in
    // memory.
    if (next < 7) EXPECT_TRUE((*s)->save().ok());
  }
  return *s;
}

TEST(VectorRoads, EveryReadGivesVectorsInOneTypeWithTheSameValues) {
  testing::ScratchDir dir;
  auto table = vector_table(dir / "v.zarn");
  const std::vector<std::string> names = {"n", "v", "h", "q"};
  auto merged = read_rows_to_arrow(*table, std::nullopt, 0, std::nullopt);
  ASSERT_TRUE(merged.ok()) << merged.error().message;
  ASSERT_EQ((*merged)->num_rows(), 7);
  const VectorRows expected = rows_of(**merged);
  EXPECT_FALSE(expected.at(5)[0].has_value());  // the NULL vector (ids start at 1)
  // Row 1 has i = 0, whose third float is -0.0; it compares equal to the 0 written here.
  EXPECT_EQ(*expected.at(1)[0], (std::vector<float>{0, 0.5f, 0}));

  // Ids count from 1 and positions from 0. With no row deleted, ids 1..7 and positions 0..6 name
  // the same seven rows.
  std::vector<uint64_t> ids(7), positions(7);
  std::iota(ids.begin(), ids.end(), 1);
  std::iota(positions.begin(), positions.end(), 0);
  std::vector<std::pair<std::string, BatchPtr>> roads;
  // A failed ASSERT leaves only this lambda: the failing road is reported and not recorded, and
  // the roads after it are still read.
  auto add = [&](const std::string& road, Result<BatchPtr> batch) {
    ASSERT_TRUE(batch.ok()) << road << ": " << batch.error().message;
    roads.emplace_back(road, *batch);
  };
  add("projected", read_projected_to_arrow(*table, positions, names));
  add("by ids", take_rows_by_ids(*table, ids));
  add("object batch", read_columns_to_batch(table->file_object(), names, true, false));
  auto mapped = mmap_read_columns(table->file_object(), names, true, std::nullopt, false);
  ASSERT_TRUE(mapped.ok()) << "mapped read not taken";
  add("mapped", mapped.value());
  // One row of the first row group, the row with the NULL vector, and one held only in memory. An
  // empty answer adds no road.
  for (uint64_t id : {1, 5, 7}) {
    auto one = read_rows_by_ids(*table, id);
    ASSERT_TRUE(one.ok()) << one.error().message;
    if (*one) roads.emplace_back("row " + std::to_string(id), **one);
  }

  for (const auto& [road, batch] : roads) {
    SCOPED_TRACE(road);
    for (const std::string& name : kVectors) {
      auto field = batch->schema()->GetFieldByName(name);
      ASSERT_NE(field, nullptr) << name;
      EXPECT_TRUE(field->type()->Equals(*(*merged)->schema()->GetFieldByName(name)->type()))
          << name << ": " << field->type()->ToString();
    }
    const VectorRows got = rows_of(*batch);
    EXPECT_FALSE(got.empty());
    // Only the ids present in a batch are compared, so a single-row read passes on its one row. An
    // id the merged read did not give makes at() throw.
    for (const auto& [id, cells] : got) EXPECT_EQ(cells, expected.at(id)) << "id " << id;
  }
  // Columns of different roads join without a cast.
  for (const auto& [road, batch] : roads) {
    // Concatenate returns an error when the array types differ, so success shows that the types
    // match without a conversion.
    auto joined = arrow::Concatenate({(*merged)->GetColumnByName("v"), batch->GetColumnByName("v")});
    EXPECT_TRUE(joined.ok()) << road << ": " << joined.status().ToString();
  }
}

}  // namespace
}  // namespace zarn::storage
