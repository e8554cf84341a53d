// The engine's column-wise row write (store_rows_locked, the road of the
// row API's column stores): every column kind reads back as written,
// through the general path and the direct row-group append alike; derived
// quantized columns are computed from their source; the checks that refuse
// a batch write nothing.
#include <gtest/gtest.h>

#include <arrow/api.h>

#include <cstring>

#include "compute/vector_quantization.h"
#include "storage/engine/storage_engine.h"
#include "storage/engine/engine_writes.h"
#include "storage/engine/table_changes.h"
#include "storage/durability/change_counter.h"
#include "storage/table/merging_reader.h"
#include "storage/file/read/arrow_io.h"
#include "storage/file/write/column_drop.h"
#include "support/scratch_dir.h"

namespace zarn::storage {
namespace {

using testing::ScratchDir;

// Packs floats as four raw bytes each in host order, so float_bytes({1, 2}) is 8 bytes. The
// Float16 columns are fed through it too: the store takes their input as 32-bit floats and narrows
// it. An empty list skips the memcpy, as data() may then be null and memcpy must not get a null
// pointer.
std::vector<uint8_t> float_bytes(std::vector<float> values) {
  std::vector<uint8_t> out(values.size() * 4);
  if (!out.empty()) std::memcpy(out.data(), values.data(), out.size());
  return out;
}

// Built from a literal, the view ends at the first zero byte, so a payload holding 0x00 needs an
// explicit length.
std::vector<uint8_t> bytes(std::string_view text) { return {text.begin(), text.end()}; }

// Stores the batch as the row API's column stores do: under the table's
// write lock, through store_rows_locked.
Result<std::vector<uint64_t>> store(const std::filesystem::path& path, TypedColumnBatch batch) {
  // The hold is a named local so that it lives until store_rows_locked has returned. As a
  // temporary it would release the lock at the end of its own statement. A failed lock returns its
  // error before the batch is touched.
  ZARN_ASSIGN_OR_RETURN(TableWriteHold hold, lock_table_for_write(path));
  return store_rows_locked(path, std::move(batch), Durability::Fast);
}

std::filesystem::path create_table(const ScratchDir& dir, const ColumnCodes& columns,
                                   const std::vector<VectorDerivation>& derivations = {}) {
  // The file name is fixed, so each ScratchDir holds one table made by this helper.
  const auto path = dir / "t.zarn";
  TableSchema schema;
  for (const auto& [name, code] : columns) schema.add_column(name, code);
  for (const VectorDerivation& d : derivations) EXPECT_TRUE(schema.add_vector_derivation(d.source, d.target, 1).ok());
  EXPECT_TRUE(OnDemandStorage::create(path.string(), schema, Durability::Fast).ok());
  return path;
}

// A cell as text: "null" for NULL, "[a, b]" for a vector.
std::string cell_text(const arrow::Scalar& scalar) {
  // Validity is tested before the type, so a NULL vector gives "null" and not an empty list.
  if (!scalar.is_valid) return "null";
  // BaseListScalar is the common base of Arrow's list, large list and fixed-size list scalars, so
  // the text doesn't depend on which of these the read picks for a vector column.
  const auto* list = dynamic_cast<const arrow::BaseListScalar*>(&scalar);
  if (!list) return scalar.ToString();
  std::string out = "[";
  for (int64_t k = 0; k < list->value->length(); ++k) {
    auto element = list->value->GetScalar(k);
    // Elements go through cell_text again, so a NULL inside a vector would show as "null". The
    // values 1.5 and -2 become "[1.5, -2]". An element that can't be fetched shows as "?", which
    // makes the comparison fail without ending the test.
    out += (k ? ", " : "") + (element.ok() ? cell_text(**element) : "?");
  }
  return out + "]";
}

// Every live row of the column as text, read by a fresh table object
// through the general read.
std::vector<std::string> cells(const std::filesystem::path& path, const std::string& column) {
  // EXPECT only records a failure and runs on, so each step here also returns an empty list. The
  // caller's comparison then fails too, and a failed result is never dereferenced.
  auto table = open_table_storage(path.string(), Durability::Fast);
  EXPECT_TRUE(table.ok()) << table.error().message;
  if (!table.ok()) return {};
  // Starts at row 0 with no row limit, so rows added by mistake would show up in the compared list
  // as well.
  auto batch = read_rows_to_arrow(**table, std::vector<std::string>{column}, 0, std::nullopt);
  EXPECT_TRUE(batch.ok()) << batch.error().message;
  if (!batch.ok()) return {};
  auto array = (*batch)->GetColumnByName(column);
  EXPECT_NE(array, nullptr) << column;
  if (!array) return {};
  std::vector<std::string> out;
  for (int64_t i = 0; i < array->length(); ++i) {
    auto scalar = array->GetScalar(i);
    out.push_back(scalar.ok() ? cell_text(**scalar) : "?");
  }
  return out;
}

TEST(ColumnarWrites, EveryColumnKindReadsBackAsWritten) {
  ScratchDir dir;
  const auto path = create_table(dir, {{"s", type_code::kString},
                                       {"b", type_code::kBool},
                                       {"i", type_code::kInt64},
                                       {"f", type_code::kFloat64},
                                       {"bin", type_code::kBinary},
                                       {"v", type_code::kFloat32Vector},
                                       {"h", type_code::kFloat16Vector}});
  // Read once and then raised by one in each later check, so every successful store must move the
  // epoch by exactly one. A store that bumped it twice, or not at all, would fail here.
  uint64_t epoch = table_epoch(path);
  TypedColumnBatch none;
  // The column is named but has no rows. Such a batch succeeds, gives out no ids and leaves the
  // epoch alone.
  none.integers = {{"i", {}}};
  auto nothing = store(path, std::move(none));
  ASSERT_TRUE(nothing.ok() && nothing->empty());
  EXPECT_EQ(table_epoch(path), epoch);

  // Into the empty table: the general path.
  TypedColumnBatch first;
  first.strings = {{"s", {"a", "bc"}}};
  first.booleans = {{"b", {true, false}}};
  first.integers = {{"i", {1, 0}}};
  first.floats = {{"f", {0.5, -1}}};
  first.binaries = {{"bin", {bytes("\x01"), bytes("")}}};
  first.vectors = {{"v", {float_bytes({1, 2}), float_bytes({3, 4})}},
                   {"h", {float_bytes({1.5, -2}), float_bytes({0.25, 8})}}};
  // Null flags are kept by column name, one per row. The 0 given for row 2 of "i" is only a
  // placeholder and must read back as NULL. Columns with no entry have no NULLs.
  first.nulls["i"] = {false, true};
  auto stored = store(path, std::move(first));
  ASSERT_TRUE(stored.ok()) << stored.error().message;
  EXPECT_EQ(*stored, (std::vector<uint64_t>{1, 2}));
  EXPECT_EQ(table_epoch(path), ++epoch);

  // Exactly the table's columns: one row group straight into the file, NULLs
  // marked per column. The write-side object is kept and stays valid for the
  // next write.
  auto writer = open_table_for_write(path, Durability::Fast);
  ASSERT_TRUE(writer.ok());
  TypedColumnBatch second;
  second.strings = {{"s", {"yy", "", "x"}}};
  second.booleans = {{"b", {false, true, true}}};
  second.integers = {{"i", {7, 8, 9}}};
  second.floats = {{"f", {2, 3, 4}}};
  second.binaries = {{"bin", {bytes("p"), bytes(""), bytes("qq")}}};
  second.vectors = {{"v", {float_bytes({5, 6}), float_bytes({7, 8}), float_bytes({9, 10})}},
                    {"h", {float_bytes({1, 2}), float_bytes({3, 4}), float_bytes({5, 6})}}};
  // "s" and "bin" both have an empty value in their second row, but only "s" is flagged. It must
  // read as "null" while "bin" reads as "", which shows that empty and NULL stay apart.
  second.nulls = {{"s", {false, true, false}}, {"f", {false, false, true}}, {"b", {true, false, false}}};
  stored = store(path, std::move(second));
  ASSERT_TRUE(stored.ok()) << stored.error().message;
  EXPECT_EQ(*stored, (std::vector<uint64_t>{3, 4, 5}));
  EXPECT_EQ(table_epoch(path), ++epoch);
  auto writer_after = open_table_for_write(path, Durability::Fast);
  ASSERT_TRUE(writer_after.ok());
  EXPECT_EQ(writer->get(), writer_after->get());

  // A column the table lacks: the general path adds it.
  TypedColumnBatch third;
  third.strings = {{"s", {"z"}}};
  // Only "s" and "extra" are given, so NULLs are filled in both directions: row 6 is NULL in the
  // other table columns, and rows 1 to 5 are NULL in "extra".
  third.integers = {{"extra", {42}}};
  stored = store(path, std::move(third));
  ASSERT_TRUE(stored.ok()) << stored.error().message;
  EXPECT_EQ(*stored, (std::vector<uint64_t>{6}));
  EXPECT_EQ(table_epoch(path), ++epoch);

  using Cells = std::vector<std::string>;
  // Each list has six cells in id order: two from the first store, three from the second and one
  // from the third.
  EXPECT_EQ(cells(path, "s"), (Cells{"a", "bc", "yy", "null", "x", "z"}));
  EXPECT_EQ(cells(path, "b"), (Cells{"true", "false", "null", "true", "true", "null"}));
  EXPECT_EQ(cells(path, "i"), (Cells{"1", "null", "7", "8", "9", "null"}));
  EXPECT_EQ(cells(path, "f"), (Cells{"0.5", "-1", "2", "3", "null", "null"}));
  EXPECT_EQ(cells(path, "bin"), (Cells{"\x01", "", "p", "", "qq", "null"}));
  EXPECT_EQ(cells(path, "v"), (Cells{"[1, 2]", "[3, 4]", "[5, 6]", "[7, 8]", "[9, 10]", "null"}));
  EXPECT_EQ(cells(path, "h"), (Cells{"[1.5, -2]", "[0.25, 8]", "[1, 2]", "[3, 4]", "[5, 6]", "null"}));
  EXPECT_EQ(cells(path, "extra"), (Cells{"null", "null", "null", "null", "null", "42"}));
}

// The expected bytes come from the encoder itself. The tests thus check that the write path stores
// what the encoder gives for the source row, not that the encoding is right.
std::vector<uint8_t> int8_payload(std::vector<float> values) {
  std::vector<uint8_t> out;
  EXPECT_TRUE(compute::encode_vector_payload(VectorCodec::Int8, values, out).ok());
  return out;
}

std::vector<uint8_t> half_payload(std::vector<float> values) {
  std::vector<uint8_t> out;
  for (float v : values) {
    // Halves are laid out low byte first. For example 1.5 is 0x3E00 as a half, so it is stored as
    // 0x00, 0x3E.
    const uint16_t h = compute::f32_to_f16_truncate(v);
    out.push_back(static_cast<uint8_t>(h));
    out.push_back(static_cast<uint8_t>(h >> 8));
  }
  return out;
}

TEST(ColumnarWrites, DerivedQuantizedColumnFollowsItsSource) {
  ScratchDir dir;
  const auto path = create_table(dir,
                                 {{"id", type_code::kInt64},
                                  {"v", type_code::kFloat32Vector},
                                  {"q", 21},
                                  {"h", type_code::kFloat16Vector}},
                                 {{"v", "q", 1}, {"v", "h", 1}});
  // A NULL source row gives a NULL derived row (general path); then rows
  // with every source present (direct append).
  TypedColumnBatch first;
  first.integers = {{"id", {1, 2, 3}}};
  // The zeros in row 2 are a placeholder under the NULL flag. Only the flags of that derived row
  // are checked later, not its bytes.
  first.vectors = {{"v", {float_bytes({1, 2}), float_bytes({0, 0}), float_bytes({3, -4})}}};
  first.nulls["v"] = {false, true, false};
  auto stored = store(path, std::move(first));
  ASSERT_TRUE(stored.ok()) << stored.error().message;
  TypedColumnBatch second;
  second.integers = {{"id", {4}}};
  second.vectors = {{"v", {float_bytes({1.5, -0.25})}}};
  stored = store(path, std::move(second));
  ASSERT_TRUE(stored.ok()) << stored.error().message;

  auto reopened = OnDemandStorage::open(path.string(), Durability::Fast);
  ASSERT_TRUE(reopened.ok()) << reopened.error().message;
  // Reads the stored column data straight from the file instead of through Arrow, because the
  // checks need the encoded bytes and the null flags separately.
  auto columns = read_columns_range(**reopened, std::vector<std::string>{"q", "h"}, 0, std::nullopt);
  ASSERT_TRUE(columns.ok()) << columns.error().message;
  const auto& q = std::get<ColumnData::QuantizedList>(columns->at("q").variant());
  ASSERT_EQ(q.dim, 2u);
  ASSERT_EQ(q.data.size(), 4 * 6u);  // a scale and two codes per row
  // A row takes 4 bytes of scale plus 2 codes, so row(3) is bytes 18 to 23. This indexing works
  // only because the NULL row 1 still fills its own 6 bytes.
  auto row = [&](size_t i) { return std::vector<uint8_t>(q.data.begin() + 6 * i, q.data.begin() + 6 * (i + 1)); };
  EXPECT_EQ(row(0), int8_payload({1, 2}));
  EXPECT_EQ(row(2), int8_payload({3, -4}));
  EXPECT_EQ(row(3), int8_payload({1.5, -0.25}));
  EXPECT_EQ(read_null_flags(**reopened, "q", 0, 4), (std::vector<uint8_t>{0, 1, 0, 0}));
  const auto& h = std::get<ColumnData::Float16List>(columns->at("h").variant());
  // Two halves of 2 bytes make 4 bytes a row, so four rows give 16 bytes, again with the NULL row
  // counted.
  ASSERT_EQ(h.data.size(), 4 * 4u);
  auto half_row = [&](size_t i) {
    return std::vector<uint8_t>(h.data.begin() + 4 * i, h.data.begin() + 4 * (i + 1));
  };
  EXPECT_EQ(half_row(0), half_payload({1, 2}));
  EXPECT_EQ(half_row(3), half_payload({1.5, -0.25}));
  EXPECT_EQ(read_null_flags(**reopened, "h", 0, 4), (std::vector<uint8_t>{0, 1, 0, 0}));
  EXPECT_EQ(cells(path, "v"), (std::vector<std::string>{"[1, 2]", "null", "[3, -4]", "[1.5, -0.25]"}));
}

TEST(ColumnarWrites, RefusedBatchesWriteNothing) {
  ScratchDir dir;
  const auto path = create_table(dir, {{"id", type_code::kInt64}, {"v", type_code::kFloat32Vector}, {"q", 21}},
                                 {{"v", "q", 1}});
  TypedColumnBatch kept;
  kept.integers = {{"id", {1}}};
  kept.vectors = {{"v", {float_bytes({1, 2})}}};
  ASSERT_TRUE(store(path, std::move(kept)).ok());
  struct Case {
    NamedValues<int64_t> integers;
    std::vector<std::pair<std::string, VectorRows>> vectors;
    std::string message;
  };
  // Each case breaks one rule: writing the derived column, leaving out its source, giving the
  // source as integers, uneven row counts, and a repeated name. The messages are compared in full,
  // so a change of wording in the engine must be made here as well.
  const Case cases[] = {
      {{{"id", {2}}},
       {{"v", {float_bytes({1, 2})}}, {"q", {float_bytes({1, 2})}}},
       "quantized vector column 'q' is system-maintained and cannot be written directly"},
      {{{"id", {2}}}, {}, "write must include source vector column 'v' required by 'q'"},
      {{{"id", {2}}, {"v", {5}}}, {}, "source vector column 'v' is not a vector"},
      {{{"id", {2, 3}}}, {{"v", {float_bytes({1, 2})}}}, "column 'v' has 1 rows, expected 2"},
      {{{"id", {2}}, {"id", {3}}}, {{"v", {float_bytes({1, 2})}}}, "column 'id' is given twice"},
  };
  const uint64_t epoch = table_epoch(path);
  for (const Case& c : cases) {
    TypedColumnBatch batch;
    batch.integers = c.integers;
    batch.vectors = c.vectors;
    auto stored = store(path, std::move(batch));
    ASSERT_FALSE(stored.ok()) << c.message;
    EXPECT_EQ(stored.error().kind, ErrorKind::InvalidInput) << c.message;
    EXPECT_EQ(stored.error().message, c.message);
  }
  // Compared once after all the cases, so a bump by any of them fails the test. The read below
  // then confirms that the first row is still the only one.
  EXPECT_EQ(table_epoch(path), epoch);
  EXPECT_EQ(cells(path, "id"), (std::vector<std::string>{"1"}));
}

// Rows of a 2-dimensional Int8 column: its payload when the row is not
// NULL, else nothing.
std::vector<std::vector<uint8_t>> int8_rows(const std::filesystem::path& path, const std::string& column,
                                            uint64_t n) {
  auto file = OnDemandStorage::open(path.string(), Durability::Fast);
  EXPECT_TRUE(file.ok()) << file.error().message;
  if (!file.ok()) return {};
  auto columns = read_columns_range(**file, std::vector<std::string>{column}, 0, std::nullopt);
  EXPECT_TRUE(columns.ok()) << columns.error().message;
  if (!columns.ok()) return {};
  const auto& q = std::get<ColumnData::QuantizedList>(columns->at(column).variant());
  const std::vector<uint8_t> nulls = read_null_flags(**file, column, 0, n);
  EXPECT_EQ(q.data.size(), 6 * n);  // every row keeps its width, NULL rows too
  std::vector<std::vector<uint8_t>> out(n);
  for (uint64_t i = 0; i < n && 6 * (i + 1) <= q.data.size(); ++i) {
    // A flag list shorter than n counts the remaining rows as not NULL. NULL rows stay empty
    // vectors, so they can't be mistaken for a payload, which is 6 bytes long.
    if (i >= nulls.size() || !nulls[i]) out[i].assign(q.data.begin() + 6 * i, q.data.begin() + 6 * (i + 1));
  }
  return out;
}

TEST(ColumnarWrites, TypedRowWritesDeriveQuantizedColumnsAndKeepNullRows) {
  ScratchDir dir;
  const auto path = create_table(dir, {{"id", type_code::kInt64}, {"v", type_code::kFloat32Vector}, {"q", 21}},
                                 {{"v", "q", 1}});
  // Leading NULL vectors, then a source given only as NULL (in the string
  // list, as a single-row store gives it).
  TypedColumnBatch first;
  first.integers = {{"id", {1, 2, 3}}};
  // The NULL row comes first and has no bytes, so the dimension is known only from row 2 on. Row 1
  // must still get a full-width slot in "q".
  first.vectors = {{"v", {{}, float_bytes({1, 2}), float_bytes({3, -4})}}};
  first.nulls["v"] = {true, false, false};
  ASSERT_TRUE(store_rows_locked(path, std::move(first), Durability::Fast).ok());
  TypedColumnBatch second;
  second.integers = {{"id", {4}}};
  // The strings list is accepted for a vector column here because its single row is flagged NULL.
  // The derived "q" must then be NULL in that row too.
  second.strings = {{"v", {""}}};
  second.nulls["v"] = {true};
  ASSERT_TRUE(store_rows_locked(path, std::move(second), Durability::Fast).ok());
  TypedColumnBatch named;
  named.integers = {{"id", {5}}};
  named.vectors = {{"v", {float_bytes({1, 1})}}, {"q", {float_bytes({1, 1})}}};
  auto refused = store_rows_locked(path, std::move(named), Durability::Fast);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message, "quantized vector column 'q' is system-maintained and cannot be written directly");

  EXPECT_EQ(cells(path, "v"), (std::vector<std::string>{"null", "[1, 2]", "[3, -4]", "null"}));
  EXPECT_EQ(int8_rows(path, "q", 4),
            (std::vector<std::vector<uint8_t>>{{}, int8_payload({1, 2}), int8_payload({3, -4}), {}}));
}

TEST(ColumnarWrites, NewDerivedColumnOverARowGroupOfOnlyNullVectors) {
  ScratchDir dir;
  const auto path = create_table(dir, {{"id", type_code::kInt64}, {"v", type_code::kFloat32Vector}});
  TypedColumnBatch nulls;
  nulls.integers = {{"id", {1, 2}}};
  // No row in this batch carries any vector bytes, so nothing in this write tells the dimension.
  // It first appears with the next store.
  nulls.vectors = {{"v", {{}, {}}}};
  nulls.nulls["v"] = {true, true};
  ASSERT_TRUE(store_rows_locked(path, std::move(nulls), Durability::Fast).ok());
  TypedColumnBatch vectors;
  vectors.integers = {{"id", {3, 4}}};
  vectors.vectors = {{"v", {float_bytes({1, 2}), float_bytes({3, -4})}}};
  ASSERT_TRUE(store_rows_locked(path, std::move(vectors), Durability::Fast).ok());
  {
    auto table = open_table_for_write(path, Durability::Fast);
    ASSERT_TRUE(table.ok()) << table.error().message;
    ASSERT_TRUE((*table)->add_column("q", DataType::Int8Vector).ok());
    ASSERT_TRUE(
        (*table)->file_object().write_rows(row_field::kSchema).schema().add_vector_derivation("v", "q", 1).ok());
    // The rewrite fills "q" for rows stored before the column and its derivation existed. The
    // derivation has to be in the schema by then, since it names the source to compute from.
    Status rewritten = rewrite_drop_columns((*table)->file_object());
    ASSERT_TRUE(rewritten.ok()) << rewritten.error().message;
    // The table was changed through its own object and not through a store call, so the caches are
    // dropped by hand before the reads below open it again.
    invalidate_engine_caches(path);
  }
  EXPECT_EQ(cells(path, "v"), (std::vector<std::string>{"null", "null", "[1, 2]", "[3, -4]"}));
  // int8_rows also expects 24 bytes for the four rows, so the two NULL rows must take the
  // 2-dimensional width, although their own group had no vector to take it from.
  EXPECT_EQ(int8_rows(path, "q", 4),
            (std::vector<std::vector<uint8_t>>{{}, {}, int8_payload({1, 2}), int8_payload({3, -4})}));
}

ColumnData ints(std::vector<int64_t> values) { return ColumnData(ColumnData::Int64{std::move(values)}); }

// The row count follows from the values: four floats at dim 2 are two rows. The number of values
// should be a multiple of dim.
ColumnData float32_vectors(uint32_t dim, std::vector<float> values) {
  ColumnData::FixedList out;
  out.dim = dim;
  out.data = float_bytes(values);
  return ColumnData(std::move(out));
}

TEST(ColumnarWrites, FillLeadingNullsPutsDefaultRowsInFront) {
  struct Case {
    ColumnData column;
    // The length passed to fill_leading_nulls is the total wanted, not the number of rows to add.
    // One row with a target of 3 gains two rows, that is four zeros in front of 1, 2.
    uint64_t rows;
    uint64_t len;
  };
  Case cases[] = {
      {float32_vectors(2, {1, 2}), 3, 3},
      {float32_vectors(2, {1, 2, 3, 4}), 1, 2},  // already long enough
      {ColumnData(ColumnData::FixedList{}), 3, 0},  // no dimension yet
      {ints({7}), 3, 1},                          // not a vector
  };
  for (Case& c : cases) {
    ColumnData before = c.column;
    c.column.fill_leading_nulls(c.rows);
    EXPECT_EQ(c.column.len(), c.len);
    // A length of 3 picks out the one case that grows; the others must stay equal to their copy. A
    // new case that ends with 3 rows would be compared with these fixed bytes.
    if (c.len == 3) {
      EXPECT_EQ(std::get<ColumnData::FixedList>(c.column.variant()).data, float_bytes({0, 0, 0, 0, 1, 2}));
    } else {
      EXPECT_EQ(c.column, before);
    }
  }
}

}  // namespace
}  // namespace zarn::storage
