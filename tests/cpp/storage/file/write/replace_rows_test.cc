#include "storage/file/write/replace_rows.h"

#include <gtest/gtest.h>

#include <arrow/api.h>

#include <cstring>
#include <map>

#include "storage/file/log/row_log.h"
#include "storage/file/read/id_reads.h"
#include "storage/table/merging_reader.h"
#include "storage/table/table_storage.h"
#include "storage/table/table_writes.h"
#include "storage/file/on_demand_storage.h"
#include "support/scratch_dir.h"
#include "support/table_file_builder.h"

namespace zarn::storage {
namespace {

using data::Value;
using testing::ScratchDir;
using Values = std::unordered_map<std::string, FieldValue>;

TableSchema replace_schema() {
  return testing::make_schema({{"n", type_code::kInt64}, {"s", type_code::kString}, {"v", type_code::kFloat32Vector}});
}

// A table file of rows 1..4 (n = 10 x id, s = "s<id>", v = [id, 0]), opened
// without its rows in memory.
std::shared_ptr<OnDemandStorage> stored_table(const ScratchDir& dir) {
  testing::TestGroup g;
  g.ids = {1, 2, 3, 4};
  ColumnData::String s{{0}, {}};
  ColumnData::FixedList v{{}, 2};
  for (uint64_t id : g.ids) {
    const std::string text = "s" + std::to_string(id);
    s.data.insert(s.data.end(), text.begin(), text.end());
    s.offsets.push_back(s.data.size());
    const float xs[2] = {float(id), 0};
    v.data.insert(v.data.end(), reinterpret_cast<const uint8_t*>(xs), reinterpret_cast<const uint8_t*>(xs) + 8);
  }
  g.columns = {ColumnData(ColumnData::Int64{{10, 20, 30, 40}}), s, v};
  const std::string path = (dir / "t.zarn").string();
  testing::write_bytes(path, testing::build_table_file(replace_schema(), {g}));
  auto t = OnDemandStorage::open(path, Durability::Fast);
  EXPECT_TRUE(t.ok()) << t.error().message;
  return t.ok() ? *t : nullptr;
}

// The current values of the row with the id, found through the id index.
std::string row_text(OnDemandStorage& t, uint64_t id) {
  auto row = read_rows_by_ids(t, id, std::vector<std::string>{"n", "s", "extra", "blob"});
  if (!row.ok()) return "error: " + row.error().message;
  if (!row->has_value()) return "none";
  IdPosition at = contains_id(t, id);
  std::string out;
  auto schema = t.read_schema();
  auto columns = t.read_columns();
  auto nulls = t.read_null_bitmaps();
  for (size_t c = 0; c < schema->columns.size(); ++c) {
    if (schema->columns[c].first == "v") continue;
    const bool null = c < nulls->size() && at.row / 8 < (*nulls)[c].size() && ((*nulls)[c][at.row / 8] >> (at.row % 8)) & 1;
    auto v = memory_cell_value((*columns)[c], schema->columns[c].second, at.row, t.path());
    out += schema->columns[c].first + "=" + (null ? "Null" : v.ok() ? v->debug() : v.error().message) + " ";
  }
  return out;
}

TEST(ReplaceRows, StoredRowIsReplacedAndTheOthersKept) {
  ScratchDir dir;
  auto t = stored_table(dir);
  ASSERT_TRUE(t);
  const uint64_t active = t->active_count();
  const float vec[2] = {7, 8};
  auto replaced = replace_row(*t, 2,
                              Values{{"n", FieldValue::integer(99)},
                                     {"s", FieldValue::null()},
                                     {"extra", FieldValue::real(1.5)},
                                     {"blob", FieldValue::blob("payload")},
                                     {"v", FieldValue::vector(std::string(reinterpret_cast<const char*>(vec), 8))}});
  ASSERT_TRUE(replaced.ok()) << replaced.error().message;
  EXPECT_TRUE(*replaced);
  EXPECT_EQ(t->active_count(), active);
  EXPECT_EQ(t->row_ids(), (std::vector<uint64_t>{1, 2, 3, 4, 2}));
  EXPECT_EQ(t->read_header()->row_count, 5u);
  EXPECT_EQ(row_text(*t, 2), "n=Int64(99) s=Null extra=Float64(1.5) blob=Blob([112, 97, 121, 108, 111, 97, 100]) ");
  // Rows that were only in the file came into memory unchanged; the new
  // columns read Null there.
  EXPECT_EQ(row_text(*t, 3), "n=Int64(30) s=String(\"s3\") extra=Null blob=Null ");
  const auto vectors = t->read_columns()->at(2);
  ASSERT_TRUE(vectors.is<ColumnData::FixedList>());
  EXPECT_EQ(vectors.len(), 5u);
}

TEST(ReplaceRows, AbsentIdsEmptyMapsAndWrongKinds) {
  ScratchDir dir;
  auto t = stored_table(dir);
  ASSERT_TRUE(t);
  auto absent = replace_row(*t, 77, Values{{"n", FieldValue::integer(1)}});
  ASSERT_TRUE(absent.ok());
  EXPECT_FALSE(*absent);
  EXPECT_EQ(t->read_ids()->size(), 4u);

  auto empty = replace_row(*t, 1, Values{});
  ASSERT_TRUE(empty.ok() && *empty);
  EXPECT_EQ(row_text(*t, 1), "n=Null s=Null ");

  // A value of another kind than its column is dropped.
  auto dropped = replace_row(*t, 3, Values{{"n", FieldValue::string("text")}, {"s", FieldValue::integer(5)}});
  ASSERT_TRUE(dropped.ok() && *dropped);
  EXPECT_EQ(row_text(*t, 3), "n=Null s=Null ");
}

TEST(ReplaceRows, VectorValuesMustFitTheirColumn) {
  ScratchDir dir;
  auto t = stored_table(dir);
  ASSERT_TRUE(t);
  auto not_vector = replace_row(*t, 4, Values{{"n", FieldValue::vector(std::string(8, '\0'))}});
  ASSERT_FALSE(not_vector.ok());
  EXPECT_EQ(not_vector.error(), invalid_input("column 'n' is not a vector column"));
  // The old row stays deleted; the new one is completed with the cell Null.
  EXPECT_EQ(row_text(*t, 4), "n=Null s=Null ");
  // A vector of another dimension would shift every later row of the column.
  auto wrong_dim = replace_row(*t, 1, Values{{"v", FieldValue::vector(std::string(12, '\0'))}});
  ASSERT_FALSE(wrong_dim.ok());
  EXPECT_EQ(wrong_dim.error().kind, ErrorKind::InvalidInput);
  EXPECT_EQ(t->read_columns()->at(2).len(), t->read_ids()->size());
}

// A row that a save moved into the pending-row log is replaced, not copied:
// the old version leaves the log's rows as the new one comes, so every read
// and count sees the id once, with its new value, before and after the next
// save.
TEST(ReplaceRows, ARowWaitingInThePendingRowLogIsReplacedNotDoubled) {
  ScratchDir dir;
  const std::string path = (dir / "t.zarn").string();
  auto opened = open_or_create_table_storage(path, Durability::Safe);
  ASSERT_TRUE(opened.ok()) << opened.error().message;
  TableStorage& s = **opened;
  auto add = [&](int64_t n) {
    auto ids = append_rows(s, std::vector<ValueRow>{{{"n", Value::int64(n)}}});
    EXPECT_TRUE(ids.ok() && ids->size() == 1);
    return ids.ok() ? ids->front() : 0;
  };
  for (int64_t n = 1; n <= 3; ++n) add(n);
  ASSERT_TRUE(s.save().ok());  // the file's first row group
  const uint64_t logged = add(4);
  ASSERT_TRUE(s.save().ok());  // into the pending-row log
  ASSERT_TRUE(has_delta_file(path));

  auto replaced = replace_row(s.file_object(), logged, {{"n", FieldValue::integer(40)}});
  ASSERT_TRUE(replaced.ok()) << replaced.error().message;
  EXPECT_TRUE(*replaced);
  auto expect_once = [&](const char* when) {
    auto batch = read_rows_to_arrow(s, std::vector<std::string>{"_id", "n"}, 0, std::nullopt);
    ASSERT_TRUE(batch.ok()) << batch.error().message;
    auto ids = std::static_pointer_cast<arrow::Int64Array>((*batch)->GetColumnByName("_id"));
    auto ns = std::static_pointer_cast<arrow::Int64Array>((*batch)->GetColumnByName("n"));
    std::map<int64_t, int64_t> rows;
    for (int64_t i = 0; i < ids->length(); ++i) EXPECT_TRUE(rows.emplace(ids->Value(i), ns->Value(i)).second) << when;
    EXPECT_EQ(rows, (std::map<int64_t, int64_t>{{1, 1}, {2, 2}, {3, 3}, {int64_t(logged), 40}})) << when;
    EXPECT_EQ(s.active_row_count(), 4u) << when;
  };
  expect_once("after the replace");
  ASSERT_TRUE(s.save().ok());
  expect_once("after the next save");
}

}  // namespace
}  // namespace zarn::storage
