/*
 * Checks how column data becomes Arrow arrays and batches, from single cells up to reads that join
 * a table file, its log and rows held in memory. The first tests build columns by hand in a
 * Fixture, convert one position at a time and compare the result with an array parsed from JSON.
 * The later ones use real tables in scratch directories: MemoryTable creates one and overwrites
 * its row fields, FileTable writes a file and opens it, and StoredAndLogged appends a log to such
 * a file. In the null and deletion bitmaps a set bit means null or deleted, and row 0 is the
 * lowest bit of the first byte.
 */
#include "storage/file/read/arrow_io.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <cstring>
#include <fstream>

#include <arrow/api.h>
#include <arrow/json/from_string.h>

#include "compute/vector_quantization.h"
#include "storage/file/blob/blob.h"
#include "storage/file/mmap_scan/unwritten_count.h"
#include "storage/file/log/row_log.h"
#include "storage/file/on_demand_storage.h"
#include "support/scratch_dir.h"
#include "support/table_fixture.h"

namespace zarn::storage {
namespace {

using testing::ScratchDir;

// Malformed JSON aborts the whole test program here, because ValueOrDie does not return on an
// error.
std::shared_ptr<arrow::Array> json_array(const std::shared_ptr<arrow::DataType>& type, const std::string& json) {
  return arrow::json::ArrayFromJSONString(type, json).ValueOrDie();
}

ColumnData ints(std::vector<int64_t> v) { return ColumnData::Int64{std::move(v)}; }

// Starts from empty_string_column, whose offsets already hold the 0 from which the first string is
// measured.
ColumnData texts(const std::vector<std::string>& v) {
  ColumnData c = empty_string_column();
  c.extend_strings(v);
  return c;
}

// Offsets hold one entry more than there are rows: {{1, 2}, {3}} gives offsets {0, 2, 3} over the
// data {1, 2, 3}.
ColumnData binaries(const std::vector<std::vector<uint8_t>>& rows) {
  ColumnData::Binary b{{0}, {}};
  for (const auto& r : rows) {
    b.data.insert(b.data.end(), r.begin(), r.end());
    b.offsets.push_back(b.data.size());
  }
  return b;
}

// The dimension comes from the first row, so there must be at least one row, and the others must
// have the same length. Each float is copied as its 4 bytes in memory order.
ColumnData float_vectors(const std::vector<std::vector<float>>& rows) {
  ColumnData::FixedList v;
  v.dim = static_cast<uint32_t>(rows.front().size());
  for (const auto& r : rows) {
    const auto* p = reinterpret_cast<const uint8_t*>(r.data());
    v.data.insert(v.data.end(), p, p + 4 * r.size());
  }
  return v;
}

// One conversion over columns named c0, c1, ... with the given type codes.
struct Fixture {
  TableSchema schema;
  std::vector<ColumnData> columns;
  // One bitmap per entry of columns, at the same index; an empty bitmap means no nulls.
  std::vector<std::vector<uint8_t>> nulls;
  // Source row numbers in output order; they may lie past the end of a column.
  std::vector<uint64_t> selection;
  // Kept apart from the vector, so that an empty selection can still be told from no selection.
  bool use_selection = false;
  // Output length when nothing is selected; with a selection its size is used instead.
  uint64_t rows = 0;
  bool dictionary = false;
  // Blob columns resolve their descriptors against this path, so a test with blobs has to set it
  // to the table that stored them.
  std::string table_path = "t.zarn";

  // Grows schema, columns and nulls together, so that one position serves all three. A column
  // added straight to the schema has neither data nor bitmap and must come last, or later
  // positions would no longer line up.
  void add(StorageTypeCode code, ColumnData c, std::vector<uint8_t> null_bits = {}) {
    schema.add_column("c" + std::to_string(schema.columns.size()), code);
    columns.push_back(std::move(c));
    nulls.push_back(std::move(null_bits));
  }
  void select(std::vector<uint64_t> rows_) {
    selection = std::move(rows_);
    use_selection = true;
  }
  // The result carries the addresses of schema and selection, so it must not outlive the fixture.
  ArrowConversion context() const {
    return ArrowConversion{&schema, columns, nulls, use_selection ? &selection : nullptr,
                           use_selection ? selection.size() : rows, dictionary, table_path};
  }
  // Also checks what holds for every converted column: its name, a nullable field, and a field
  // type equal to the array's type. An error is recorded and gives a null pointer, because the
  // fatal ASSERT macros can't be used in a function that returns a value.
  std::shared_ptr<arrow::Array> convert(size_t position) const {
    auto r = column_data_to_arrow(context(), position);
    EXPECT_TRUE(r.ok()) << r.error().message;
    if (!r.ok()) return nullptr;
    EXPECT_EQ(r->field->name(), schema.columns[position].first);
    EXPECT_TRUE(r->field->nullable());
    EXPECT_TRUE(r->field->type()->Equals(r->array->type()));
    EXPECT_TRUE(r->array->ValidateFull().ok()) << r->array->ValidateFull().ToString();
    return r->array;
  }
};

// The item field is marked as not nullable. Arrow compares that flag when it compares list types,
// so a list made from the plain value type would not be equal.
std::shared_ptr<arrow::DataType> vector_type(int32_t d) {
  return arrow::fixed_size_list(arrow::field("item", arrow::float32(), false), d);
}

TEST(ArrowIo, EveryColumnKindMapsToItsArrowType) {
  Fixture f;
  f.rows = 2;
  // Bits are read from the lowest up: row 0 is false and row 1 is true.
  f.add(type_code::kBool, ColumnData::Bool{{0b10}, 2});
  f.add(type_code::kInt64, ints({1, 2}));
  f.add(type_code::kTimestamp, ints({1, 2}));
  f.add(type_code::kDate, ints({1, 2}));
  f.add(type_code::kFloat64, ColumnData::Float64{{1.5, 2.5}});
  f.add(type_code::kString, texts({"a", "b"}));
  f.add(type_code::kBinary, binaries({{1}, {2}}));
  // Codes count from 1, so both rows name the first entry, which spans offsets 0 to 1.
  f.add(type_code::kStringDict, ColumnData::StringDict{{1, 1}, {0, 1}, {'x'}});
  f.add(type_code::kFloat32Vector, float_vectors({{1, 2}, {3, 4}}));
  // Two rows of two values at 2 bytes each make the 8 bytes.
  f.add(type_code::kFloat16Vector, ColumnData::Float16List{std::vector<uint8_t>(8, 0), 2});
  // The list starts with dimension 0 and takes on vectors of two floats, 8 bytes each. The values
  // 1, -1, 2 and -2 are exact in bfloat16, which is why the widened result can be compared for
  // equality below.
  ColumnData q = ColumnData::QuantizedList{{}, 0, VectorCodec::BFloat16};
  for (float x : {1.0f, 2.0f}) {
    std::vector<float> v{x, -x};
    ASSERT_TRUE(quantize_vector_value(q, {reinterpret_cast<const uint8_t*>(v.data()), 8}).ok());
  }
  f.add(type_code::kBFloat16Vector, q);
  // Has a schema entry but no data. It is declared as a string, yet converts to int64 zeros, one
  // for each row.
  f.schema.add_column("no_data", type_code::kString);

  const std::vector<std::shared_ptr<arrow::DataType>> expected = {
      arrow::boolean(), arrow::int64(),  arrow::timestamp(arrow::TimeUnit::MICRO), arrow::date32(),
      arrow::float64(), arrow::utf8(),   arrow::binary(),  arrow::utf8(),
      vector_type(2),   vector_type(2),  vector_type(2),   arrow::int64()};
  for (size_t p = 0; p < expected.size(); ++p) {
    auto a = f.convert(p);
    ASSERT_TRUE(a);
    EXPECT_TRUE(a->type()->Equals(expected[p])) << p << ": " << a->type()->ToString();
    EXPECT_EQ(a->length(), 2) << p;
  }
  EXPECT_EQ(f.convert(11)->ToString(), json_array(arrow::int64(), "[0, 0]")->ToString());
  auto quantized = std::static_pointer_cast<arrow::FixedSizeListArray>(f.convert(10));
  EXPECT_TRUE(quantized->values()->Equals(*json_array(arrow::float32(), "[1, -1, 2, -2]")));
}

TEST(ArrowIo, NumbersCopyAllRowsOrPickSelectedOnesWithNullBits) {
  Fixture f;
  f.rows = 3;
  f.add(type_code::kInt64, ints({7, 8, 9}), {0b010});
  // Dates keep the low 32 bits of the stored value: 2^32 + 5 becomes 5 and -1 stays -1, with no
  // range error.
  f.add(type_code::kDate, ints({(int64_t{1} << 32) + 5, -1, 3}));
  f.add(type_code::kFloat64, ColumnData::Float64{{0.5, 1.5, 2.5}}, {0, 0});  // a bitmap of zeros: no validity
  EXPECT_EQ(f.convert(0)->ToString(), json_array(arrow::int64(), "[7, null, 9]")->ToString());
  EXPECT_EQ(f.convert(1)->ToString(), json_array(arrow::date32(), "[5, -1, 3]")->ToString());
  EXPECT_EQ(f.convert(2)->null_bitmap_data(), nullptr);

  // Null bits follow the source row: row 1 is null and becomes output 0. A row past a numeric
  // column gives a valid 0, not a null.
  f.select({1, 2, 5});  // row 5 lies past every column
  EXPECT_EQ(f.convert(0)->ToString(), json_array(arrow::int64(), "[null, 9, 0]")->ToString());
  EXPECT_EQ(f.convert(2)->ToString(), json_array(arrow::float64(), "[1.5, 2.5, 0]")->ToString());
}

TEST(ArrowIo, ValidityOfAllRowsCoversOnlyTheRows) {
  // 10 rows with a one-byte bitmap: rows 8 and 9 lie past it and are valid.
  Fixture f;
  f.rows = 10;
  // Bits 0 and 7 are set, which accounts for the null count of 2; the missing second byte adds
  // nothing.
  f.add(type_code::kInt64, ints({0, 1, 2, 3, 4, 5, 6, 7, 8, 9}), {0b10000001});
  auto a = f.convert(0);
  EXPECT_EQ(a->null_count(), 2);
  EXPECT_TRUE(a->IsNull(0));
  EXPECT_TRUE(a->IsNull(7));
  EXPECT_TRUE(a->IsValid(8));
  EXPECT_TRUE(a->IsValid(9));
}

TEST(ArrowIo, BoolsReadTheirBitsAndNullsPastTheSelectedColumn) {
  Fixture f;
  f.rows = 4;
  // The column says 4 rows but stores one byte; null bit on row 2.
  f.add(type_code::kBool, ColumnData::Bool{{0b0101}, 4}, {0b0100});
  EXPECT_EQ(f.convert(0)->ToString(), json_array(arrow::boolean(), "[true, false, null, false]")->ToString());
  f.add(type_code::kBool, ColumnData::Bool{{0b1}, 12});  // rows 8..11 past the stored byte read false
  // Output is now longer than column 0, whose 4 rows matter again for the selection below.
  f.rows = 12;
  EXPECT_EQ(f.convert(1)->length(), 12);
  EXPECT_FALSE(std::static_pointer_cast<arrow::BooleanArray>(f.convert(1))->Value(10));
  // Row 4 lies past the 4 rows that column 0 declares, so the bool is null, where a number would
  // be 0. Rows inside the declared length but past the stored bytes read as false instead, as row
  // 10 of column 1 does.
  f.select({0, 4});
  EXPECT_EQ(f.convert(0)->ToString(), json_array(arrow::boolean(), "[true, null]")->ToString());
}

// Values repeat in order, so cycle(100, 3) starts v0, v1, v2, v0 and first appearances come in
// numeric order.
std::vector<std::string> cycle(uint64_t n, uint64_t distinct) {
  std::vector<std::string> v;
  for (uint64_t i = 0; i < n; ++i) v.push_back("v" + std::to_string(i % distinct));
  return v;
}

// Walks both sides of each condition for dictionary encoding: the row count (99 and 100), the
// distinct values in a sample (999 and 1000), and the presence of a null.
TEST(ArrowIo, DictionaryStringsNeedEnoughRowsFewValuesAndNoNulls) {
  struct Case {
    const char* name;
    std::vector<std::string> rows;
    std::vector<uint8_t> nulls;
    bool dictionary;
  };
  std::vector<std::string> sampled_distinct;  // rows 0, 5, 10, ... all differ
  // Rows 0, 5, ... 4995 give 1000 different values. In cycle(5000, 999) the same rows give 999,
  // because 5 and 999 share no factor and only remainder 0 comes up twice, at rows 0 and 4995.
  for (int i = 0; i < 5000; ++i) sampled_distinct.push_back(i % 5 == 0 ? "s" + std::to_string(i) : "x");
  const std::vector<Case> cases = {
      {"99 rows", cycle(99, 3), {}, false},
      {"100 rows", cycle(100, 3), {}, true},
      {"5000 rows, 999 distinct", cycle(5000, 999), {}, true},
      {"sample of 1000 distinct", sampled_distinct, {}, false},
      {"a null cell", cycle(100, 3), {0, 1}, false},
  };
  // The dictionary switch is on in each case, so it only permits the encoding; a column that does
  // not qualify comes out as another type, with the same length.
  for (const Case& c : cases) {
    Fixture f;
    f.rows = c.rows.size();
    f.dictionary = true;
    f.add(type_code::kString, texts(c.rows), c.nulls);
    auto a = f.convert(0);
    ASSERT_TRUE(a) << c.name;
    EXPECT_EQ(a->type_id() == arrow::Type::DICTIONARY, c.dictionary) << c.name;
    EXPECT_EQ(a->length(), static_cast<int64_t>(c.rows.size())) << c.name;
  }

  Fixture f;
  f.rows = 100;
  f.dictionary = true;
  f.add(type_code::kString, texts(cycle(100, 3)));
  // Entries stand in order of first appearance and indices count from 0, unlike the codes of a
  // StringDict column, which count from 1.
  auto dict = std::static_pointer_cast<arrow::DictionaryArray>(f.convert(0));
  EXPECT_TRUE(dict->type()->Equals(arrow::dictionary(arrow::uint32(), arrow::utf8())));
  EXPECT_EQ(dict->dictionary()->ToString(), json_array(arrow::utf8(), R"(["v0", "v1", "v2"])")->ToString());
  EXPECT_EQ(dict->indices()->Slice(0, 4)->ToString(),
            json_array(arrow::uint32(), "[0, 1, 2, 0]")->ToString());
}

TEST(ArrowIo, InvalidUtf8IsNullOrEmptyByPath) {
  const std::string bad = "\xff\xfe";
  std::vector<std::string> rows = cycle(100, 2);
  // Row 1 was the first "v1". With the bad value in its place the order of first appearance is v0,
  // bad, v1, which explains the middle entry of the dictionary below.
  rows[1] = bad;
  // Dictionary path: the bad value enters the dictionary as the empty string.
  Fixture dict;
  dict.rows = rows.size();
  dict.dictionary = true;
  dict.add(type_code::kString, texts(rows));
  auto d = std::static_pointer_cast<arrow::DictionaryArray>(dict.convert(0));
  EXPECT_EQ(d->dictionary()->ToString(), json_array(arrow::utf8(), R"(["v0", "", "v1"])")->ToString());
  // With a null bit anywhere the bad value is null.
  Fixture nulls;
  nulls.rows = 3;
  // The null bit belongs to row 2. Row 1 has no bit of its own and turns null only because its
  // bytes are not valid UTF-8.
  nulls.add(type_code::kString, texts({"a", bad, "c"}), {0b100});
  EXPECT_EQ(nulls.convert(0)->ToString(), json_array(arrow::utf8(), R"(["a", null, null])")->ToString());
  // Output 0 is the bad value again, and row 9 lies past the column; for strings with null bits
  // both are null.
  nulls.select({1, 0, 9});
  EXPECT_EQ(nulls.convert(0)->ToString(), json_array(arrow::utf8(), R"([null, "a", null])")->ToString());
}

TEST(ArrowIo, PlainStringsStopAtTheShorterOfRowsAndColumn) {
  Fixture f;
  f.rows = 2;
  // Three strings against two rows: "c" is never reached, and the empty string stays a valid
  // value, not a null.
  f.add(type_code::kString, texts({"ab", "", "c"}));
  EXPECT_EQ(f.convert(0)->ToString(), json_array(arrow::utf8(), R"(["ab", ""])")->ToString());
}

TEST(ArrowIo, StringDictRowsWithoutAReadableEntryAreNull) {
  Fixture f;
  f.rows = 6;
  // Entries "a", "bc"; codes: 1, 0 (none), 2, 3 (= offset count), 2 with a null bit; row 5 past the codes.
  f.add(type_code::kStringDict, ColumnData::StringDict{{1, 0, 2, 3, 2}, {0, 1, 3}, {'a', 'b', 'c'}}, {0b10000});
  EXPECT_EQ(f.convert(0)->ToString(),
            json_array(arrow::utf8(), R"(["a", null, "bc", null, null, null])")->ToString());
  // An entry whose end lies past the data is null too.
  f.add(type_code::kStringDict, ColumnData::StringDict{{1, 2}, {0, 1, 9}, {'a'}});
  f.rows = 2;
  EXPECT_EQ(f.convert(1)->ToString(), json_array(arrow::utf8(), R"(["a", null])")->ToString());
}

TEST(ArrowIo, BinaryAndBlobCellsWithNullBitsAreNullAndBlobsReadTheirPayload) {
  ScratchDir dir;
  const std::string path = (dir / "t.zarn").string();
  const BlobBytes payload(70000, 0x5a);  // past the inline limit: the cell holds a descriptor
  // The payload is stored under the table's path, so the same path has to reach the conversion
  // through table_path.
  auto descriptor = blob_store_value(BlobTable{path, false, false}, payload);
  ASSERT_TRUE(descriptor.ok()) << descriptor.error().message;
  Fixture f;
  f.table_path = path;
  f.rows = 2;
  // Both rows hold the same descriptor, so only the null bit makes them differ.
  f.add(type_code::kBlob, binaries({*descriptor, *descriptor}), {0b10});
  f.add(type_code::kBinary, binaries({{1, 2}, {3}}), {0b01});
  auto blobs = std::static_pointer_cast<arrow::LargeBinaryArray>(f.convert(0));
  ASSERT_TRUE(blobs->type()->Equals(arrow::large_binary()));
  // The cell gives the 70000 bytes of the payload, not the descriptor that the column stores.
  EXPECT_EQ(blobs->GetView(0), std::string_view(reinterpret_cast<const char*>(payload.data()), payload.size()));
  EXPECT_TRUE(blobs->IsNull(1));
  EXPECT_EQ(f.convert(1)->ToString(), json_array(arrow::binary(), R"([null, "\u0003"])")->ToString());

  // A descriptor whose payload is gone fails the column.
  Fixture broken;
  // The descriptor is the same, but nothing was stored under this path. The cell has no null bit,
  // so it must be resolved, and that failure is returned as an error, not as a null cell.
  broken.table_path = (dir / "other.zarn").string();
  broken.rows = 1;
  broken.add(type_code::kBlob, binaries({*descriptor}));
  EXPECT_FALSE(column_data_to_arrow(broken.context(), 0).ok());
}

TEST(ArrowIo, VectorsWidenFloat16AndFillRowsPastTheDataWithZeros) {
  Fixture f;
  f.rows = 2;
  f.add(type_code::kFloat32Vector, float_vectors({{1, 2}, {3, 4}}), {0b10});
  // float16: 1.0, smallest subnormal, -infinity, a NaN with a payload.
  ColumnData::Float16List h{{0x00, 0x3c, 0x01, 0x00, 0x00, 0xfc, 0x01, 0x7e}, 2};
  f.add(type_code::kFloat16Vector, h);
  auto list = std::static_pointer_cast<arrow::FixedSizeListArray>(f.convert(0));
  EXPECT_TRUE(list->IsNull(1));
  auto halves = std::static_pointer_cast<arrow::FloatArray>(
      std::static_pointer_cast<arrow::FixedSizeListArray>(f.convert(1))->values());
  EXPECT_EQ(halves->Value(0), 1.0f);
  EXPECT_EQ(halves->Value(1), std::ldexp(1.0f, -24));
  EXPECT_EQ(halves->Value(2), -INFINITY);
  // A NaN is unequal even to itself, so its bits are compared. Widening moves the 10 mantissa bits
  // up by 13: 0x201 becomes 0x402000, and with the exponent 0x7f800000 that gives 0x7fc02000,
  // payload kept.
  uint32_t nan_bits;
  const float nan = halves->Value(3);
  std::memcpy(&nan_bits, &nan, 4);
  EXPECT_EQ(nan_bits, 0x7fc02000u);

  // Missing vectors behave like missing numbers: the row is valid and filled with zeros.
  f.select({0, 3});  // row 3 lies past the data
  list = std::static_pointer_cast<arrow::FixedSizeListArray>(f.convert(0));
  EXPECT_TRUE(list->IsValid(1));
  EXPECT_TRUE(list->values()->Equals(*json_array(arrow::float32(), "[1, 2, 0, 0]")));
  // Bit 3 stands for source row 3, which is output 1 of the selection. The null bit is honoured
  // even though the row has no data.
  f.nulls[0] = {0b1000};
  EXPECT_TRUE(f.convert(0)->IsNull(1));
}

TEST(ArrowIo, NumericCellMatchesComparesIntsAndFloatsOnly) {
  // As a double, 1.0 + 1e-17 is exactly 1.0, because neighbouring doubles near 1 lie about 2e-16
  // apart.
  const std::vector<ColumnData> columns = {ints({1, 5}), ColumnData::Float64{{1.0 + 1e-17, -2.5}}, texts({"1"})};
  struct Case {
    size_t column;
    uint64_t row;
    const char* op;
    double constant;
    bool expected;
  };
  // Both spellings of "not equal" give false although 1 differs from 7: neither is matched as an
  // operator. A row past the column (0, 2) and a text column also give false, even where the text
  // is "1".
  const std::vector<Case> cases = {
      {0, 0, "<", 2, true},    {0, 1, ">", 4.5, true},  {0, 1, "<=", 5, true},   {0, 0, ">=", 1.5, false},
      {0, 0, "=", 1, true},    {1, 0, "=", 1.0, true},  {1, 1, "=", -2.5, true}, {1, 0, "<>", 7, false},
      {0, 0, "!=", 7, false},  {0, 2, "<", 10, false},  {2, 0, "=", 1, false},   {1, 1, "<", -2, true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(numeric_cell_matches(columns, c.column, c.row, c.op, c.constant), c.expected)
        << c.column << " " << c.row << " " << c.op << " " << c.constant;
}

TEST(ArrowIo, CellHelpers) {
  EXPECT_EQ(empty_string_column().len(), 0u);
  EXPECT_EQ(empty_string_column().get_if<ColumnData::String>()->offsets, std::vector<uint64_t>{0});
  const std::string ok = "h\xc3\xa9";
  EXPECT_EQ(cell_bytes_to_string_value({reinterpret_cast<const uint8_t*>(ok.data()), ok.size()}),
            data::Value::string(ok));
  // The lead byte of a two-byte sequence without its second byte is not valid UTF-8, so the whole
  // cell becomes the empty string.
  const uint8_t bad[] = {0xc3};
  EXPECT_EQ(cell_bytes_to_string_value(bad), data::Value::string(""));

  // Entries "a" and "bc" in the plain dictionary layout.
  ByteCursor out;
  // The column is written and decoded first because string_dict_entry takes the decoded view, not
  // the ColumnData.
  ASSERT_TRUE(ColumnData(ColumnData::StringDict{{1, 2}, {0, 1, 3}, {'a', 'b', 'c'}}).write_plain(out).ok());
  auto view = StringDict::decode(out.buffer(), false);
  ASSERT_TRUE(view.ok()) << view.error().message;
  // The argument is a code, not an index: 0 means no entry, 1 and 2 name the two entries, and 3 is
  // past them.
  EXPECT_EQ(string_dict_entry(*view, 0), std::nullopt);
  EXPECT_EQ(string_dict_entry(*view, 1), "a");
  EXPECT_EQ(string_dict_entry(*view, 2), "bc");
  EXPECT_EQ(string_dict_entry(*view, 3), std::nullopt);
}

TEST(ArrowIo, FileSizeAndModificationTime) {
  ScratchDir dir;
  const auto path = dir / "f";
  // The unnamed stream is destroyed at the end of the statement, which flushes and closes the file
  // before stat looks at its size.
  std::ofstream(path) << "12345";
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  auto [size, mtime] = file_size_and_mtime(st);
  EXPECT_EQ(size, 5u);
  EXPECT_EQ(mtime, static_cast<uint64_t>(st.st_mtim.tv_sec) * 1000000000u + st.st_mtim.tv_nsec);
  // A time before 1970 can't be given as unsigned nanoseconds, so it is reported as 0 and does not
  // wrap around.
  st.st_mtim.tv_sec = -3;
  EXPECT_EQ(file_size_and_mtime(st).second, 0u);
}


// A created table whose in-memory rows the test fills in directly.
struct MemoryTable {
  // Declared before the table, so it is destroyed after it and the directory object is still there
  // while the table goes away.
  ScratchDir dir;
  std::shared_ptr<OnDemandStorage> t;

  explicit MemoryTable(const TableSchema& schema) {
    auto created = OnDemandStorage::create((dir / "t.zarn").string(), schema, Durability::Fast);
    EXPECT_TRUE(created.ok()) << created.error().message;
    t = *created;
  }
  // Bypasses the normal insert path, so the caller must keep ids and columns equally long. The
  // bitmaps are sized from columns before it is moved away; they are left empty, which means no
  // nulls.
  void fill(std::vector<uint64_t> ids, std::vector<ColumnData> columns, std::vector<uint8_t> deleted = {}) {
    t->write_rows(row_field::kNullBitmaps).null_bitmaps() = std::vector<std::vector<uint8_t>>(columns.size());
    t->write_rows(row_field::kRowData).ids() = std::move(ids);
    t->write_rows(row_field::kColumns).columns() = std::move(columns);
    t->write_rows(row_field::kDeleted).deleted() = std::move(deleted);
  }
};

TableSchema schema_of(const std::vector<std::pair<std::string, StorageTypeCode>>& columns) {
  TableSchema s;
  for (const auto& [name, code] : columns) s.add_column(name, code);
  return s;
}

TEST(ArrowIo, InMemoryBatchSkipsDeletedRowsAndResolvesNamesInOrder) {
  MemoryTable m(schema_of({{"a", type_code::kInt64}, {"s", type_code::kString}}));
  // Bits 2 and 5 are set, which deletes the rows with ids 3 and 6.
  m.fill({1, 2, 3, 4, 5, 6, 7, 8}, {ints({10, 20, 30, 40, 50, 60, 70, 80}), texts(cycle(8, 8))}, {0b100100});
  // An unknown name is dropped without an error, a repeated name gives a repeated column, and the
  // ids come first because the last argument asks for them.
  auto batch = in_memory_rows_to_batch(*m.t, std::vector<std::string>{"a", "nope", "a"}, true);
  ASSERT_TRUE(batch.ok()) << batch.error().message;
  const auto& b = **batch;
  ASSERT_EQ(b.num_columns(), 3);
  EXPECT_EQ(b.schema()->field(0)->ToString(), "_id: int64 not null");
  EXPECT_EQ(b.schema()->field_names(), (std::vector<std::string>{"_id", "a", "a"}));
  EXPECT_TRUE(b.column(0)->Equals(*json_array(arrow::int64(), "[1, 2, 4, 5, 7, 8]")));
  EXPECT_TRUE(b.column(2)->Equals(*json_array(arrow::int64(), "[10, 20, 40, 50, 70, 80]")));

  // With the id column switched off, naming "_id" does not bring it back. No column is left, and
  // that is an error, not an empty batch.
  auto nothing = in_memory_rows_to_batch(*m.t, std::vector<std::string>{"nope", "_id"}, false);
  ASSERT_FALSE(nothing.ok());
  EXPECT_EQ(nothing.error().kind, ErrorKind::InvalidData);
}

TEST(ArrowIo, InMemoryBatchReadsColumnsWithoutDataAsNullText) {
  MemoryTable m(schema_of({{"a", type_code::kInt64}, {"v", type_code::kFloat32Vector}, {"gone", type_code::kInt64}}));
  // The vector column never received a vector; the third column has no data at all.
  m.fill({1, 2}, {ints({1, 2}), ColumnData::FixedList{}});
  auto batch = in_memory_rows_to_batch(*m.t, std::nullopt, false);
  ASSERT_TRUE(batch.ok()) << batch.error().message;
  for (int c : {1, 2}) {
    EXPECT_TRUE((*batch)->column(c)->type()->Equals(arrow::utf8()));
    EXPECT_EQ((*batch)->column(c)->null_count(), 2);
  }
}

TEST(ArrowIo, InMemoryBatchOverlaysPendingCellUpdates) {
  MemoryTable m(schema_of({{"a", type_code::kInt64}}));
  m.fill({1, 2, 3}, {ints({10, 20, 30})});
  {
    auto store = m.t->edit_delta_store();
    // Updates are keyed by row id, not by position: id 2 is row 1, so 20 reads as 99. Deleting id
    // 3 hides the last row.
    store->put(2, "a", data::Value::int64(99));
    store->delete_rows({3});
  }
  auto batch = in_memory_rows_to_batch(*m.t, std::nullopt, true);
  ASSERT_TRUE(batch.ok()) << batch.error().message;
  EXPECT_TRUE((*batch)->column(0)->Equals(*json_array(arrow::int64(), "[1, 2]")));
  EXPECT_TRUE((*batch)->column(1)->Equals(*json_array(arrow::int64(), "[10, 99]")));
}

// ---- reads over table files -----------------------------------------------

std::shared_ptr<arrow::Array> int_column(const arrow::RecordBatch& b, const std::string& name) {
  auto c = b.GetColumnByName(name);
  EXPECT_TRUE(c) << name;
  return c;
}

// A stored group of rows with a = id * 10, s = "s<id>", flag = odd id; the
// rows listed in `nulls` have null cells in every column.
testing::FixtureGroup stored_group(uint64_t first_id, uint64_t rows, std::vector<uint64_t> nulls = {},
                                   size_t columns = 3) {
  testing::FixtureGroup g;
  ColumnData a = ints({}), s = empty_string_column();
  ColumnData::Bool flag;
  std::vector<uint8_t> null_bits(bitmap_bytes(rows), 0);
  // Row 9, for example, sets bit 1 of byte 1.
  for (uint64_t r : nulls) null_bits[r / 8] |= uint8_t(1u << (r % 8));
  for (uint64_t i = 0; i < rows; ++i) {
    const uint64_t id = first_id + i;
    g.ids.push_back(id);
    a.get_if<ColumnData::Int64>()->values.push_back(int64_t(id) * 10);
    s.extend_strings(std::vector<std::string>{"s" + std::to_string(id)});
    // Growing the vector appends zero bytes, so each new byte starts with its flags false and only
    // odd ids need a write.
    flag.data.resize(bitmap_bytes(i + 1));
    if (id % 2) flag.data[i / 8] |= uint8_t(1u << (i % 8));
    flag.len = i + 1;
  }
  // The order must match stored_schema. A count below 3 drops columns from the end, which gives a
  // group that lacks "flag".
  std::vector<ColumnData> all = {a, s, flag};
  g.columns.assign(all.begin(), all.begin() + columns);
  g.null_bitmaps.assign(columns, null_bits);
  return g;
}

// Built on first use and then shared, so the reference stays valid for every table that takes it
// as a default argument.
const TableSchema& stored_schema() {
  static const TableSchema s = schema_of({{"a", type_code::kInt64}, {"s", type_code::kString}, {"flag", type_code::kBool}});
  return s;
}

struct FileTable {
  ScratchDir dir;
  std::shared_ptr<OnDemandStorage> t;

  // The file is assembled as bytes and then opened in the normal way. If opening fails, the
  // failure is recorded and t stays null.
  explicit FileTable(const std::vector<testing::FixtureGroup>& groups, const TableSchema& schema = stored_schema()) {
    const auto path = dir / "t.zarn";
    testing::write_bytes(path, testing::build_table_file(schema, groups));
    auto opened = OnDemandStorage::open(path.string(), Durability::Fast);
    EXPECT_TRUE(opened.ok()) << opened.error().message;
    if (opened.ok()) t = *opened;
  }
  // Rows held in memory after the stored ones, as an append after a persist leaves them.
  void append_in_memory(std::vector<uint64_t> ids, uint64_t stored_rows) {
    std::vector<int64_t> a;
    std::vector<std::string> s;
    // All flags are false here, also for odd ids, unlike in stored_group.
    ColumnData::Bool flag{std::vector<uint8_t>(bitmap_bytes(ids.size()), 0), ids.size()};
    for (uint64_t id : ids) {
      a.push_back(int64_t(id) * 10);
      s.push_back("s" + std::to_string(id));
    }
    // Together these two settings say that the file has stored_rows rows, deleted ones included,
    // and that the rows in memory do not contain them.
    t->set_loaded_rows(stored_rows);
    t->set_fully_loaded(false);
    t->write_rows(row_field::kNullBitmaps).null_bitmaps() = std::vector<std::vector<uint8_t>>(3);
    t->write_rows(row_field::kColumns).columns() = {ints(a), texts(s), flag};
    t->write_rows(row_field::kDeleted).deleted() = {};
    t->write_rows(row_field::kRowData).ids() = std::move(ids);
  }
};

TEST(ArrowIo, BatchReadTakesStoredRowsThenRowsHeldInMemory) {
  // Null row 1 of the first group is id 2. The rows of both groups follow each other in one
  // column.
  FileTable f({stored_group(1, 4, {1}), stored_group(5, 4)});
  auto stored = read_columns_to_batch(*f.t, std::nullopt, true, false);
  ASSERT_TRUE(stored.ok()) << stored.error().message;
  EXPECT_TRUE(int_column(**stored, "a")->Equals(*json_array(arrow::int64(), "[10, null, 30, 40, 50, 60, 70, 80]")));

  f.append_in_memory({9, 10, 11}, 8);
  EXPECT_EQ(pending_row_count(*f.t), 3u);
  // The id column comes first although it was named last, and naming it does not produce it twice.
  auto both = read_columns_to_batch(*f.t, std::vector<std::string>{"s", "_id"}, true, false);
  ASSERT_TRUE(both.ok()) << both.error().message;
  EXPECT_EQ((*both)->schema()->field_names(), (std::vector<std::string>{"_id", "s"}));
  EXPECT_TRUE(int_column(**both, "_id")->Equals(*json_array(arrow::int64(), "[1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11]")));
  EXPECT_EQ(std::static_pointer_cast<arrow::StringArray>(int_column(**both, "s"))->GetView(10), "s11");

  // The bits count only the rows held in memory: bit 1 is id 10, not the second stored row.
  f.t->write_rows(row_field::kDeleted).deleted() = {0b010};
  auto after_delete = read_columns_to_batch(*f.t, std::nullopt, true, false);
  ASSERT_TRUE(after_delete.ok()) << after_delete.error().message;
  EXPECT_TRUE(int_column(**after_delete, "_id")->Equals(*json_array(arrow::int64(), "[1, 2, 3, 4, 5, 6, 7, 8, 9, 11]")));
}

TEST(ArrowIo, BatchReadOfAFileWithoutLiveRowsIsTheRowsHeldInMemory) {
  testing::FixtureGroup gone = stored_group(1, 2);
  // These are positions within the group, not ids; both of its rows are gone.
  gone.deleted_rows = {0, 1};
  FileTable f({gone});
  f.append_in_memory({3, 4}, 2);
  auto batch = read_columns_to_batch(*f.t, std::nullopt, true, false);
  ASSERT_TRUE(batch.ok()) << batch.error().message;
  EXPECT_TRUE(int_column(**batch, "a")->Equals(*json_array(arrow::int64(), "[30, 40]")));
}

TEST(ArrowIo, PendingRowCountSubtractsStoredRowsOnlyWhenFullyLoaded) {
  FileTable f({stored_group(1, 7)});
  // Memory holds ten ids and the file seven. While the table is not fully loaded, memory counts as
  // separate and all ten are pending; once it is, the stored seven are part of them and 10 - 7 = 3
  // remain.
  f.append_in_memory({1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, 7);
  EXPECT_EQ(pending_row_count(*f.t), 10u);
  f.t->set_fully_loaded(true);
  EXPECT_EQ(pending_row_count(*f.t), 3u);
  // The ids are still there, but without column values they no longer count as rows in memory.
  f.t->write_rows(row_field::kColumns).columns() = {ints({}), empty_string_column(), ColumnData::Bool{}};
  EXPECT_FALSE(has_in_memory_rows(*f.t));
  EXPECT_EQ(pending_row_count(*f.t), 0u);
}

TEST(ArrowIo, LargeBatchesConvertColumnsInParallelWithTheSerialResult) {
  MemoryTable m(schema_of({{"a", type_code::kInt64}, {"s", type_code::kString}}));
  std::vector<uint64_t> ids(50000);
  std::vector<int64_t> a(ids.size());
  for (size_t i = 0; i < ids.size(); ++i) ids[i] = i + 1, a[i] = int64_t(i) * 3;
  // Seven distinct texts keep "s" eligible for dictionary encoding, so the comparison covers that
  // path too.
  m.fill(ids, {ints(a), texts(cycle(ids.size(), 7))});
  auto both = read_columns_to_batch(*m.t, std::nullopt, false, true);
  ASSERT_TRUE(both.ok()) << both.error().message;
  for (const char* name : {"a", "s"}) {
    // Reading one column alone leaves nothing to split, so it serves as the reference for the read
    // of both.
    auto one = read_columns_to_batch(*m.t, std::vector<std::string>{name}, false, true);
    ASSERT_TRUE(one.ok()) << one.error().message;
    EXPECT_TRUE((*one)->column(0)->Equals(*(*both)->GetColumnByName(name))) << name;
  }
  EXPECT_EQ((*both)->GetColumnByName("s")->type_id(), arrow::Type::DICTIONARY);
}

// 12 stored rows (id 12 deleted, row 2 null) and 10 logged rows with ids 101..110.
struct StoredAndLogged : FileTable {
  StoredAndLogged() : FileTable({stored_group(1, 6, {2}), deleted_last(stored_group(7, 6))}) {
    std::vector<uint64_t> ids;
    PendingColumns log;
    for (uint64_t i = 0; i < 10; ++i) {
      ids.push_back(101 + i);
      // The logged "a" runs from -100 to -91 and so never collides with stored values. "only_log"
      // is unknown to the file, while "s" and "flag" are missing from the log.
      log.ints["a"].push_back(int64_t(i) - 100);
      log.strings["only_log"].push_back("L" + std::to_string(i));
    }
    EXPECT_TRUE(DeltaFile::append(*t, ids, log).ok());
  }
  // Static because it is called for the base class's argument, before the object's base exists.
  static testing::FixtureGroup deleted_last(testing::FixtureGroup g) {
    g.deleted_rows = {g.ids.size() - 1};
    return g;
  }
};

// The column must hold Int64 data: get_if gives a null pointer for another kind.
std::vector<int64_t> int_values(const ColumnData& c) { return c.get_if<ColumnData::Int64>()->values; }
std::vector<std::string> text_values(const ColumnData& c) {
  std::vector<std::string> out;
  for (uint64_t r = 0; r < c.len(); ++r) out.emplace_back(*c.str_at(r));
  return out;
}

TEST(ArrowIo, RangeReadJoinsStoredRowsAndTheLogWithPlaceholders) {
  StoredAndLogged f;
  // Positions 0 to 11 are the file's rows and 12 to 21 the log's, so 10 with a limit of 5 takes
  // two stored and three logged rows. The four columns are a, s, flag and only_log; there is none
  // for the ids.
  auto range = read_columns_range(*f.t, std::nullopt, 10, 5);
  ASSERT_TRUE(range.ok()) << range.error().message;
  ASSERT_EQ(range->size(), 4u);
  // Rows 10 and 11 of the file (the deleted id 12 still counts), then log rows 0..2.
  EXPECT_EQ(int_values(range->at("a")), (std::vector<int64_t>{110, 120, -100, -99, -98}));
  EXPECT_EQ(text_values(range->at("s")), (std::vector<std::string>{"s11", "s12", "", "", ""}));
  EXPECT_EQ(text_values(range->at("only_log")), (std::vector<std::string>{"", "", "L0", "L1", "L2"}));
  const auto& flag = *range->at("flag").get_if<ColumnData::Bool>();
  EXPECT_EQ(flag.len, 5u);
  EXPECT_EQ(flag.data[0] & 0b11100, 0);  // logged rows: false

  // A name given twice still gives one column of the range's rows.
  auto twice = read_columns_range(*f.t, std::vector<std::string>{"a", "a"}, 10, 5);
  ASSERT_TRUE(twice.ok()) << twice.error().message;
  EXPECT_EQ(twice->at("a").len(), 5u);

  // Position 15 is log row 3, with value -97, and no limit reads on to the last, -91. The unknown
  // name is left out of the result.
  auto from_log = read_columns_range(*f.t, std::vector<std::string>{"a", "nope"}, 15, std::nullopt);
  ASSERT_TRUE(from_log.ok()) << from_log.error().message;
  ASSERT_EQ(from_log->size(), 1u);
  EXPECT_EQ(int_values(from_log->at("a")), (std::vector<int64_t>{-97, -96, -95, -94, -93, -92, -91}));

  // A null stored cell reads as its placeholder.
  auto head = read_columns_range(*f.t, std::vector<std::string>{"a"}, 1, 2);
  ASSERT_TRUE(head.ok()) << head.error().message;
  EXPECT_EQ(int_values(head->at("a")), (std::vector<int64_t>{20, 0}));

  // Position 22 is the first past the 12 stored and 10 logged rows. Both cases succeed with no
  // columns at all, not with columns of length 0.
  for (auto [start, limit] : {std::pair<uint64_t, std::optional<uint64_t>>{22, std::nullopt}, {0, 0}}) {
    auto empty = read_columns_range(*f.t, std::nullopt, start, limit);
    ASSERT_TRUE(empty.ok()) << empty.error().message;
    EXPECT_TRUE(empty->empty()) << start;
  }
}

TEST(ArrowIo, RangeReadOfRowsHeldInMemorySlicesThem) {
  FileTable f({stored_group(1, 4)});
  f.append_in_memory({1, 2, 3, 4}, 4);
  // These values differ from the file's 10, 20, 30 and 40, so the result shows that the range came
  // from memory.
  f.t->write_rows(row_field::kColumns).columns().at(0) = ints({7, 8, 9, 10});
  auto range = read_columns_range(*f.t, std::vector<std::string>{"a"}, 1, 2);
  ASSERT_TRUE(range.ok()) << range.error().message;
  EXPECT_EQ(int_values(range->at("a")), (std::vector<int64_t>{8, 9}));
}

TEST(ArrowIo, NullFlagsComeFromMemoryOrTheRowGroups) {
  // The second group was written before "flag" existed.
  FileTable f({stored_group(1, 6, {2}), stored_group(7, 6, {0, 5}, 2)});
  EXPECT_EQ(read_null_flags(*f.t, "nope", 0, 3), (std::vector<uint8_t>{0, 0, 0}));
  // Flags start at the requested row. The null rows are 2, 6 and 11 counted over both groups, so a
  // start of 1 puts the first two at positions 1 and 5.
  EXPECT_EQ(read_null_flags(*f.t, "a", 1, 8), (std::vector<uint8_t>{0, 1, 0, 0, 0, 1, 0, 0}));
  EXPECT_EQ(read_null_flags(*f.t, "a", 10, 4), (std::vector<uint8_t>{0, 1, 0, 0}));  // past the rows: 0
  // Rows 4 and 5 have the column and are not null. Rows 6 and 7 belong to the group without it, so
  // they count as null.
  EXPECT_EQ(read_null_flags(*f.t, "flag", 4, 4), (std::vector<uint8_t>{0, 0, 1, 1}));

  f.t->write_rows(row_field::kNullBitmaps).null_bitmaps() = {{0b100}, {}, {}};
  EXPECT_EQ(read_null_flags(*f.t, "a", 1, 3), (std::vector<uint8_t>{0, 1, 0}));
}

}  // namespace
}  // namespace zarn::storage
