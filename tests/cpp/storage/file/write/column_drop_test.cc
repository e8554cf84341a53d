/*
 * Tests rewriting a table file to match a changed schema: the tests edit the schema of an open
 * table, call rewrite_drop_columns, and compare the file with what it held before. Columns missing
 * from the new schema disappear, and a new column is accepted only as a vector derivation of a
 * stored one. write_vectors produces the starting file, and read_stored decodes the result group
 * by group, independently of the table that did the rewrite. derive_vector_cell is also called
 * directly for conversion and error cases.
 */
#include "storage/file/write/column_drop.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <filesystem>

#include "common/files/fs.h"
#include "compute/vector_quantization.h"
#include "storage/table/table_storage.h"
#include "storage/file/delete/deletion_vectors.h"
#include "storage/file/mmap_scan/mapped_view.h"
#include "storage/file/write/rewrite.h"
#include "support/scratch_dir.h"
#include "storage/table/table_deletes.h"

namespace zarn::storage {
namespace {

namespace sfs = std::filesystem;
using testing::ScratchDir;

constexpr uint32_t kDim = 3;
constexpr uint64_t kRows = 30;

// The first two floats differ for each id and all three are exact in binary, so rows can be
// compared byte for byte.
std::vector<float> vector_of(uint64_t id) {
  return {static_cast<float>(id), -0.5f * static_cast<float>(id), 0.25f};
}

// Columns n (Int64 = id), tag (String "DROPME-<id>") and v (3 floats; NULL
// for ids 3 and 11, the first row of a group), ids 1..30 in groups of 10.
void write_vectors(const std::string& path) {
  // The function returns void because the ASSERT macros leave it with a plain return.
  TableSchema schema;
  schema.add_column("n", type_code::kInt64);
  schema.add_column("tag", type_code::kString);
  schema.add_column("v", type_code::kFloat32Vector);
  RowGroupBuilders w = rewrite_builders(schema, block_codec::kNone, false);
  auto out = RewriteFile::create(path + ".build");
  ASSERT_TRUE(out.ok());
  for (uint64_t id = 1; id <= kRows; ++id) {
    // Position within the current group, not the file: id 11 is position 0 of the second group, so
    // its null bit is bit 0 of byte 0.
    const uint64_t at = w.ids.size();
    // This has to be set for each row, before push_null: id 11 comes right after a flush, and a
    // null cell takes up a full vector's width as well.
    w.builders[2].get_if<ColumnData::FixedList>()->dim = kDim;  // emptied builders start without one
    w.builders[0].get_if<ColumnData::Int64>()->values.push_back(static_cast<int64_t>(id));
    ASSERT_TRUE(apply_pending_value(w.builders[1], data::Value::string("DROPME-" + std::to_string(id))));
    if (id == 3 || id == 11) {
      w.builders[2].push_null();
      w.null_bitmaps[2].resize(at / 8 + 1, 0);
      w.null_bitmaps[2][at / 8] |= static_cast<uint8_t>(1u << (at % 8));
    } else {
      const auto f = vector_of(id);
      const auto* bytes = reinterpret_cast<const uint8_t*>(f.data());
      w.builders[2].get_if<ColumnData::FixedList>()->data.insert(
          w.builders[2].get_if<ColumnData::FixedList>()->data.end(), bytes, bytes + 4 * kDim);
    }
    w.ids.push_back(id);
    // 30 rows make exactly three flushes, so no rows are left in the builders when commit is
    // called.
    if (w.ids.size() == 10) ASSERT_TRUE(flush_row_group_builders(w, *out).ok());
  }
  FileHeader base;
  ASSERT_TRUE(out->commit(w, schema, base, path, false).ok());
}

std::shared_ptr<OnDemandStorage> open_table(const std::string& path) {
  auto t = OnDemandStorage::open(path, Durability::Fast);
  EXPECT_TRUE(t.ok()) << t.error().message;
  return t.ok() ? *t : nullptr;
}

// Every stored row of the file: ids, and per column the concatenated column
// data and null flags.
struct Stored {
  FileFooter footer;
  std::vector<uint64_t> ids;
  std::vector<ColumnData> columns;
  std::vector<std::vector<bool>> nulls;
};

// Opens the file anew, so the result shows what is on disk and not the state of a table a test
// still holds. Nulls are unpacked to one flag per row, so they can be indexed across groups.
Stored read_stored(const std::string& path) {
  Stored s;
  auto t = open_table(path);
  s.footer = **load_footer_cached(*t);
  const std::string bytes = *fs::read_file(path);
  s.columns = fresh_column_buffers(s.footer.schema.columns);
  s.nulls.resize(s.columns.size());
  for (const RowGroupMeta& g : s.footer.row_groups) {
    if (g.row_count == 0) continue;
    auto rows = decode_row_group_block({reinterpret_cast<const uint8_t*>(bytes.data()) + g.offset, g.size},
                                       g.first_id, g.row_count, s.footer.schema.columns);
    EXPECT_TRUE(rows.ok());
    s.ids.insert(s.ids.end(), rows->ids.begin(), rows->ids.end());
    for (size_t j = 0; j < s.columns.size(); ++j) {
      // A buffer made from the schema alone does not know the vector width. An empty slice of the
      // first decoded group gives it the right form before anything is appended.
      if (s.columns[j].len() == 0) s.columns[j] = ColumnData(rows->columns[j]).slice(0, 0);
      s.columns[j].append(rows->columns[j]);
      for (uint64_t i = 0; i < rows->ids.size(); ++i) {
        // A bitmap may be shorter than the group's rows; rows past its end count as not null.
        s.nulls[j].push_back(i / 8 < rows->null_bitmaps[j].size() && (rows->null_bitmaps[j][i / 8] >> (i % 8)) & 1);
      }
    }
  }
  return s;
}

TEST(ColumnDrop, DroppedColumnLeavesEveryGroupAndDeletedRowsStayOut) {
  ScratchDir dir;
  const std::string path = (dir / "t.zarn").string();
  write_vectors(path);
  {
    TableStorage s(open_table(path));
    // This delete goes to the file, and the scope closes that table before the file is opened
    // again. Row 5 is therefore left out of the rewrite, unlike the pending delete of row 6.
    ASSERT_TRUE(delete_ids_on_disk(s, std::vector<uint64_t>{5}).ok());
  }
  auto t = open_table(path);
  t->edit_delta_store()->delete_rows({6});  // not consulted: the row is copied
  TableSchema kept;
  kept.add_column("n", type_code::kInt64);
  kept.add_column("v", type_code::kFloat32Vector);
  // Only the schema in memory changes here; the file still has "tag", and the rewrite acts on that
  // difference.
  t->write_rows(row_field::kSchema).schema() = kept;
  ASSERT_TRUE(rewrite_drop_columns(*t).ok());

  const Stored s = read_stored(path);
  EXPECT_EQ(s.footer.schema.columns, kept.columns);
  std::vector<uint64_t> expected_ids;
  for (uint64_t id = 1; id <= kRows; ++id) {
    if (id != 5) expected_ids.push_back(id);
  }
  EXPECT_EQ(s.ids, expected_ids);
  // The raw bytes are searched, so leftover text outside the groups named by the footer would be
  // found too.
  EXPECT_EQ(fs::read_file(path)->find("DROPME"), std::string::npos);
  EXPECT_TRUE(s.nulls[1][2]);  // id 3
  // Nine kept ids, 1 to 4 and 6 to 10, come before 11, so its index is 9.
  EXPECT_TRUE(s.nulls[1][9]);  // id 11
  const auto& v = *s.columns[1].get_if<ColumnData::FixedList>();
  const auto last = vector_of(kRows);

  // Each row takes 12 bytes, null rows included, so id 30, the last of 29 rows, starts at byte 12
  // * 28 = 336.
  EXPECT_EQ(0, std::memcmp(v.data.data() + 4 * kDim * (expected_ids.size() - 1), last.data(), 4 * kDim));
  EXPECT_EQ(t->active_count(), kRows - 1);
  EXPECT_GE(t->next_id(), kRows + 1);
}

TEST(ColumnDrop, NothingToChangeLeavesTheFileUntouched) {
  ScratchDir dir;
  const std::string path = (dir / "t.zarn").string();
  write_vectors(path);
  const auto before = sfs::last_write_time(path);
  const std::string bytes = *fs::read_file(path);
  auto t = open_table(path);
  ASSERT_TRUE(rewrite_drop_columns(*t).ok());
  // Both checks are needed: the time would show a rewrite that produced identical bytes, and the
  // bytes would show a change that the clock was too coarse to record.
  EXPECT_EQ(sfs::last_write_time(path), before);
  EXPECT_EQ(*fs::read_file(path), bytes);
}

TEST(ColumnDrop, DerivedQuantizedColumnHoldsTheEncodedSourceVectors) {
  ScratchDir dir;
  const std::string path = (dir / "t.zarn").string();
  write_vectors(path);
  auto t = open_table(path);
  {
    // The inner block destroys this handle, and ends the use of the schema reference, before the
    // rewrite starts on the same table.
    auto held = t->write_rows(row_field::kSchema);
    auto& schema = held.schema();
    schema.add_column("v_i8", code_for_data_type(DataType::Int8Vector));
    ASSERT_TRUE(schema.add_vector_derivation("v", "v_i8", 1).ok());
  }
  auto dr = rewrite_drop_columns(*t);
  ASSERT_TRUE(dr.ok()) << dr.error().message;
  const Stored s = read_stored(path);
  const size_t at = *s.footer.schema.column_index("v_i8");
  // The derivation must be stored in the footer too, not just the column it produced.
  EXPECT_EQ(s.footer.schema.vector_derivations, t->read_schema()->vector_derivations);
  const auto& q = *s.columns[at].get_if<ColumnData::QuantizedList>();
  const uint64_t width = *vector_row_byte_width(static_cast<uint8_t>(VectorCodec::Int8), kDim);
  for (uint64_t i = 0; i < s.ids.size(); ++i) {
    if (s.ids[i] == 3 || s.ids[i] == 11) {
      EXPECT_TRUE(s.nulls[at][i]);
      continue;
    }
    std::vector<uint8_t> expected;
    ASSERT_TRUE(compute::encode_vector_payload(VectorCodec::Int8, vector_of(s.ids[i]), expected).ok());
    // Row i starts at i * width, which holds only if the null rows 3 and 11 also fill a full
    // encoded row.
    EXPECT_EQ(std::vector<uint8_t>(q.data.begin() + i * width, q.data.begin() + (i + 1) * width), expected);
  }
}

TEST(ColumnDrop, HalfPrecisionCellsAreTruncated) {
  struct Case {
    float value;
    uint16_t half;
  };
  // 65520 lies midway between the largest half, 65504, and 65536, so rounding to nearest would
  // give infinity while truncation gives 0x7BFF. From 65536 up the result is infinity. 2^-20 is 16
  // steps of the smallest subnormal, 2^-24, hence 0x0010; 1e-9 is below one step and leaves a zero
  // that keeps its sign.
  const std::vector<Case> cases = {
      {std::bit_cast<float>(0x3F802000u), 0x3C01}, {65520.0f, 0x7BFF}, {65536.0f, 0x7C00},
      {-0.0f, 0x8000},  {-1e30f, 0xFC00},  {std::nanf(""), 0x7E00},
      {1e-9f, 0x0000},  {-1e-9f, 0x8000},  {0x1p-20f, 0x0010},
  };
  // All the cases form one vector, with the dimension equal to their number, so a single call on
  // row 0 converts them together.
  ColumnData source(ColumnData::FixedList{{}, static_cast<uint32_t>(cases.size())});
  for (const Case& c : cases) {
    const auto* b = reinterpret_cast<const uint8_t*>(&c.value);
    source.get_if<ColumnData::FixedList>()->data.insert(source.get_if<ColumnData::FixedList>()->data.end(), b, b + 4);
  }
  ColumnData half = ColumnData::new_empty(type_code::kFloat16Vector);
  ASSERT_TRUE(derive_vector_cell(half, source, 0, false).ok());
  const auto& data = half.get_if<ColumnData::Float16List>()->data;
  ASSERT_EQ(data.size(), 2 * cases.size());
  for (size_t k = 0; k < cases.size(); ++k) {
    // Each half is stored low byte first.
    EXPECT_EQ(data[2 * k] | data[2 * k + 1] << 8, cases[k].half) << cases[k].value;
  }
}

TEST(ColumnDrop, UnresolvableColumnsAndCellsFailWithTheirMessages) {
  ScratchDir dir;
  const std::string path = (dir / "t.zarn").string();
  write_vectors(path);
  struct Case {
    std::function<void(TableSchema&)> change;
    std::string message;
  };
  // The derivations are pushed straight into the list instead of going through
  // add_vector_derivation, so the error comes from the rewrite itself. In the last case the source
  // "n" is an integer column and has no vector dimension.
  const std::vector<Case> cases = {
      {[](TableSchema& s) {
         s.add_column("q", code_for_data_type(DataType::Int8Vector));
         s.vector_derivations.push_back({"gone", "q", 1});
       },
       "stored vector source 'gone' is missing from the original schema"},
      {[](TableSchema& s) { s.add_column("fresh", type_code::kInt64); },
       "new physical column 'fresh' is not a stored vector derivation"},
      {[](TableSchema& s) {
         s.add_column("q", code_for_data_type(DataType::Int8Vector));
         s.vector_derivations.push_back({"n", "q", 1});
       },
       "derived vector source has zero dimension"},
  };
  const std::string bytes = *fs::read_file(path);
  for (const Case& c : cases) {
    // A fresh table is opened for each case because the previous one carries the altered schema.
    auto t = open_table(path);
    c.change(t->write_rows(row_field::kSchema).schema());
    auto done = rewrite_drop_columns(*t);
    ASSERT_FALSE(done.ok());
    EXPECT_EQ(done.error().message, c.message);
    // A failed rewrite must leave the file as it was, which also lets the next case start from the
    // same file.
    EXPECT_EQ(*fs::read_file(path), bytes);
  }
  ColumnData ints = ColumnData::new_empty(type_code::kInt64);
  // The source is a complete one-float row, so only the Int64 target can cause the failure.
  auto wrong = derive_vector_cell(ints, ColumnData(ColumnData::FixedList{{0, 0, 0, 0}, 1}), 0, false);
  EXPECT_EQ(wrong.error().message, "derived vector target has an invalid storage type");
  ColumnData half = ColumnData::new_empty(type_code::kFloat16Vector);
  // Two floats need 8 bytes and the source has 4.
  auto cut = derive_vector_cell(half, ColumnData(ColumnData::FixedList{{0, 0, 0, 0}, 2}), 0, false);
  EXPECT_EQ(cut.error().message, "derived Float32 source row is truncated");
}

}  // namespace
}  // namespace zarn::storage
