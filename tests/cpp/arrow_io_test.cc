/*
 * Tests the conversion of stored columns and in-memory table rows to Arrow arrays and batches,
 * together with small helpers for cells and file metadata. The column tests load a Fixture with
 * columns, null bitmaps and perhaps a selection, and its convert() checks the field and array
 * before handing the array back for value checks. A null bitmap has one bit per row, lowest bit
 * first, and a set bit means null, the reverse of Arrow's validity bits. The batch tests put rows
 * straight into a created table instead.
 */
#include "storage/on_demand/arrow_io.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <cstring>
#include <fstream>

#include <arrow/api.h>
#include <arrow/json/from_string.h>

#include "compute/vector_quantization.h"
#include "storage/on_demand/blob.h"
#include "storage/on_demand/storage_core.h"
#include "support/scratch_dir.h"

namespace zarn::storage {
namespace {

using testing::ScratchDir;

// ValueOrDie aborts the whole test program on malformed JSON, so this suits literals written in
// the tests.
std::shared_ptr<arrow::Array> json_array(const std::shared_ptr<arrow::DataType>& type, const std::string& json) {
  return arrow::json::ArrayFromJSONString(type, json).ValueOrDie();
}

ColumnData ints(std::vector<int64_t> v) { return ColumnData::Int64{std::move(v)}; }

ColumnData texts(const std::vector<std::string>& v) {
  ColumnData c = empty_string_column();
  c.extend_strings(v);
  return c;
}

// Offsets start at 0 and gain one entry per row, so row i spans offsets[i] to offsets[i + 1]. Rows
// {1, 2} and {3} give offsets 0, 2, 3 over the bytes 1, 2, 3.
ColumnData binaries(const std::vector<std::vector<uint8_t>>& rows) {
  ColumnData::Binary b{{0}, {}};
  for (const auto& r : rows) {
    b.data.insert(b.data.end(), r.begin(), r.end());
    b.offsets.push_back(b.data.size());
  }
  return b;
}

// The dimension comes from the first row, so there must be at least one row, and the others must
// have the same length. Floats are copied as their 4 raw bytes.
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
  std::vector<std::vector<uint8_t>> nulls;
  std::vector<uint64_t> selection;
  bool use_selection = false;
  uint64_t rows = 0;
  bool dictionary = false;
  std::string table_path = "t.zarn";

  // The name uses the column count before the addition, so the first is c0. The schema, columns
  // and nulls grow together here, which lets one position index all three. An empty null_bits
  // marks no row as null.
  void add(StorageTypeCode code, ColumnData c, std::vector<uint8_t> null_bits = {}) {
    schema.add_column("c" + std::to_string(schema.columns.size()), code);
    columns.push_back(std::move(c));
    nulls.push_back(std::move(null_bits));
  }
  void select(std::vector<uint64_t> rows_) {
    selection = std::move(rows_);
    use_selection = true;
  }
  // With a selection, the row count handed over is the selection's size and `rows` is not read.
  // The result points into this fixture, so it must not outlive it.
  ArrowConversion context() const {
    return ArrowConversion{&schema, columns, nulls, use_selection ? &selection : nullptr,
                           use_selection ? selection.size() : rows, dictionary, table_path};
  }
  // The position indexes the schema, which may list more columns than `columns` holds. On failure
  // the test is marked failed and nullptr is returned, which a caller must check before using the
  // array. ValidateFull also walks the data, so bad offsets or invalid UTF-8 show up here and not
  // in a later comparison.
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

// The items are declared non-null: a vector is null as a whole row, not by component.
std::shared_ptr<arrow::DataType> vector_type(int32_t d) {
  return arrow::fixed_size_list(arrow::field("item", arrow::float32(), false), d);
}

TEST(ArrowIo, EveryColumnKindMapsToItsArrowType) {
  Fixture f;
  f.rows = 2;
  f.add(type_code::kBool, ColumnData::Bool{{0b10}, 2});
  f.add(type_code::kInt64, ints({1, 2}));
  f.add(type_code::kTimestamp, ints({1, 2}));
  f.add(type_code::kDate, ints({1, 2}));
  f.add(type_code::kFloat64, ColumnData::Float64{{1.5, 2.5}});
  f.add(type_code::kString, texts({"a", "b"}));
  f.add(type_code::kBinary, binaries({{1}, {2}}));
  f.add(type_code::kStringDict, ColumnData::StringDict{{1, 1}, {0, 1}, {'x'}});
  f.add(type_code::kFloat32Vector, float_vectors({{1, 2}, {3, 4}}));
  // Eight zero bytes are two rows of two components at two bytes each.
  f.add(type_code::kFloat16Vector, ColumnData::Float16List{std::vector<uint8_t>(8, 0), 2});
  ColumnData q = ColumnData::QuantizedList{{}, 0, VectorCodec::BFloat16};
  // Each pass appends one row to q, {1, -1} and then {2, -2}. The 8 is the byte length of two
  // floats.
  for (float x : {1.0f, 2.0f}) {
    std::vector<float> v{x, -x};
    ASSERT_TRUE(quantize_vector_value(q, {reinterpret_cast<const uint8_t*>(v.data()), 8}).ok());
  }
  f.add(type_code::kBFloat16Vector, q);
  // Added to the schema alone, so position 11 has a name and a type code but no data. It converts
  // to int64 zeros, not to text and not to an error.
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
  // These values fit bfloat16's short significand exactly, so an exact comparison holds after the
  // round trip.
  EXPECT_TRUE(quantized->values()->Equals(*json_array(arrow::float32(), "[1, -1, 2, -2]")));
}

TEST(ArrowIo, NumbersCopyAllRowsOrPickSelectedOnesWithNullBits) {
  Fixture f;
  f.rows = 3;
  f.add(type_code::kInt64, ints({7, 8, 9}), {0b010});
  // Dates keep the low 32 bits of the stored integer: 2^32 + 5 comes out as 5, and -1 stays -1.
  f.add(type_code::kDate, ints({(int64_t{1} << 32) + 5, -1, 3}));
  f.add(type_code::kFloat64, ColumnData::Float64{{0.5, 1.5, 2.5}}, {0, 0});  // a bitmap of zeros: no validity
  EXPECT_EQ(f.convert(0)->ToString(), json_array(arrow::int64(), "[7, null, 9]")->ToString());
  EXPECT_EQ(f.convert(1)->ToString(), json_array(arrow::date32(), "[5, -1, 3]")->ToString());
  EXPECT_EQ(f.convert(2)->null_bitmap_data(), nullptr);

  // Null bits follow the source row, not the output slot: 0b010 marks row 1, which lands in slot
  // 0. Row 5 has neither a value nor a null bit and reads as a valid 0.
  f.select({1, 2, 5});  // row 5 lies past every column
  EXPECT_EQ(f.convert(0)->ToString(), json_array(arrow::int64(), "[null, 9, 0]")->ToString());
  EXPECT_EQ(f.convert(2)->ToString(), json_array(arrow::float64(), "[1.5, 2.5, 0]")->ToString());
}

TEST(ArrowIo, ValidityOfAllRowsCoversOnlyTheRows) {
  // 10 rows with a one-byte bitmap: rows 8 and 9 lie past it and are valid.
  Fixture f;
  f.rows = 10;
  f.add(type_code::kInt64, ints({0, 1, 2, 3, 4, 5, 6, 7, 8, 9}), {0b10000001});
  auto a = f.convert(0);
  // The set bits are those of rows 0 and 7. Reading the bitmap as if it had a second byte could
  // change this count.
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
  f.rows = 12;
  EXPECT_EQ(f.convert(1)->length(), 12);
  EXPECT_FALSE(std::static_pointer_cast<arrow::BooleanArray>(f.convert(1))->Value(10));
  // Row 4 lies past the first column's length of 4 and is null. That differs from rows 8 to 11 of
  // the second column, which lie within its length of 12 but past its stored byte and read false.
  f.select({0, 4});
  EXPECT_EQ(f.convert(0)->ToString(), json_array(arrow::boolean(), "[true, null]")->ToString());
}

// cycle(100, 3) gives v0, v1, v2, v0 and so on. When both arguments are equal, as in cycle(8, 8),
// all values differ.
std::vector<std::string> cycle(uint64_t n, uint64_t distinct) {
  std::vector<std::string> v;
  for (uint64_t i = 0; i < n; ++i) v.push_back("v" + std::to_string(i % distinct));
  return v;
}

TEST(ArrowIo, DictionaryStringsNeedEnoughRowsFewValuesAndNoNulls) {
  struct Case {
    const char* name;
    std::vector<std::string> rows;
    std::vector<uint8_t> nulls;
    bool dictionary;
  };
  // The array holds 1001 different values: 1000 at the multiples of 5, and "x" everywhere else.
  std::vector<std::string> sampled_distinct;  // rows 0, 5, 10, ... all differ
  for (int i = 0; i < 5000; ++i) sampled_distinct.push_back(i % 5 == 0 ? "s" + std::to_string(i) : "x");
  // The cases sit on both sides of the limits. Rows 0, 5, 10, ... of cycle(5000, 999) show all 999
  // values, because 5 and 999 share no factor, and that column becomes a dictionary; the same rows
  // of sampled_distinct show 1000 values, and it does not. In the last case the bitmap {0, 1}
  // marks row 8, so a single null beyond the first byte is enough to rule a dictionary out.
  const std::vector<Case> cases = {
      {"99 rows", cycle(99, 3), {}, false},
      {"100 rows", cycle(100, 3), {}, true},
      {"5000 rows, 999 distinct", cycle(5000, 999), {}, true},
      {"sample of 1000 distinct", sampled_distinct, {}, false},
      {"a null cell", cycle(100, 3), {0, 1}, false},
  };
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
  auto dict = std::static_pointer_cast<arrow::DictionaryArray>(f.convert(0));
  EXPECT_TRUE(dict->type()->Equals(arrow::dictionary(arrow::uint32(), arrow::utf8())));
  // Entries stand in order of first appearance, so the rows v0, v1, v2, v0 get the indices 0, 1,
  // 2, 0.
  EXPECT_EQ(dict->dictionary()->ToString(), json_array(arrow::utf8(), R"(["v0", "v1", "v2"])")->ToString());
  EXPECT_EQ(dict->indices()->Slice(0, 4)->ToString(),
            json_array(arrow::uint32(), "[0, 1, 2, 0]")->ToString());
}

TEST(ArrowIo, InvalidUtf8IsNullOrEmptyByPath) {
  const std::string bad = "\xff\xfe";
  // The rows alternate v0, v1. Once row 1 is replaced, v1 first appears at row 3, behind the bad
  // value, and so becomes the third dictionary entry.
  std::vector<std::string> rows = cycle(100, 2);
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
  // The bit 0b100 marks "c". The bad value in row 1 has no null bit of its own and is null because
  // of its bytes.
  nulls.add(type_code::kString, texts({"a", bad, "c"}), {0b100});
  EXPECT_EQ(nulls.convert(0)->ToString(), json_array(arrow::utf8(), R"(["a", null, null])")->ToString());
  // Row 9 lies past the column. For strings that gives null, whereas a number column gives 0.
  nulls.select({1, 0, 9});
  EXPECT_EQ(nulls.convert(0)->ToString(), json_array(arrow::utf8(), R"([null, "a", null])")->ToString());
}

TEST(ArrowIo, PlainStringsStopAtTheShorterOfRowsAndColumn) {
  Fixture f;
  f.rows = 2;
  // Three cells are stored but two rows are asked for, so "c" must not appear.
  f.add(type_code::kString, texts({"ab", "", "c"}));
  EXPECT_EQ(f.convert(0)->ToString(), json_array(arrow::utf8(), R"(["ab", ""])")->ToString());
}

TEST(ArrowIo, StringDictRowsWithoutAReadableEntryAreNull) {
  Fixture f;
  // Codes count from one: code k takes the bytes from offsets[k - 1] to offsets[k]. With offsets
  // 0, 1, 3, code 2 spans bytes 1 to 3, "bc", while code 3 would need a fourth offset.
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
  auto descriptor = blob_store_value(BlobTable{path, false, false}, payload);
  ASSERT_TRUE(descriptor.ok()) << descriptor.error().message;
  Fixture f;
  f.table_path = path;
  f.rows = 2;
  // Both cells hold the same usable descriptor, so the null in row 1 can come from its null bit
  // alone.
  f.add(type_code::kBlob, binaries({*descriptor, *descriptor}), {0b10});
  f.add(type_code::kBinary, binaries({{1, 2}, {3}}), {0b01});
  auto blobs = std::static_pointer_cast<arrow::LargeBinaryArray>(f.convert(0));
  ASSERT_TRUE(blobs->type()->Equals(arrow::large_binary()));
  EXPECT_EQ(blobs->GetView(0), std::string_view(reinterpret_cast<const char*>(payload.data()), payload.size()));
  EXPECT_TRUE(blobs->IsNull(1));
  EXPECT_EQ(f.convert(1)->ToString(), json_array(arrow::binary(), R"([null, "\u0003"])")->ToString());

  // A descriptor whose payload is gone fails the column.
  Fixture broken;
  // The descriptor is unchanged, but the payload was stored for the other table path, so it cannot
  // be read from here.
  broken.table_path = (dir / "other.zarn").string();
  broken.rows = 1;
  broken.add(type_code::kBlob, binaries({*descriptor}));
  // Calls the conversion directly, because convert() would mark the test failed on the very error
  // expected here.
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
  // The half 0x0001 is the smallest subnormal, 2^-24, which is an ordinary normal number as a
  // 32-bit float.
  EXPECT_EQ(halves->Value(1), std::ldexp(1.0f, -24));
  EXPECT_EQ(halves->Value(2), -INFINITY);
  uint32_t nan_bits;
  const float nan = halves->Value(3);
  // A NaN is unequal even to itself, so the test compares its bits.
  std::memcpy(&nan_bits, &nan, 4);
  // The half 0x7e01 has the fraction 0x201. Shifted left by 13 it becomes 0x402000, and with the
  // float exponent 0x7f800000 that makes 0x7fc02000, so the payload survives widening.
  EXPECT_EQ(nan_bits, 0x7fc02000u);

  f.select({0, 3});  // row 3 lies past the data
  list = std::static_pointer_cast<arrow::FixedSizeListArray>(f.convert(0));
  // Being past the data does not make a row null: row 3 has no null bit, so it is a valid vector
  // of zeros.
  EXPECT_TRUE(list->IsValid(1));
  EXPECT_TRUE(list->values()->Equals(*json_array(arrow::float32(), "[1, 2, 0, 0]")));
  // Now bit 3 is set, and the same row turns null, so null bits are looked up by source row even
  // past the data.
  f.nulls[0] = {0b1000};
  EXPECT_TRUE(f.convert(0)->IsNull(1));
}

TEST(ArrowIo, NumericCellMatchesComparesIntsAndFloatsOnly) {
  // 1e-17 is far below the spacing of doubles near 1, so the first float cell is exactly 1.0 and
  // matches "=" 1.0.
  const std::vector<ColumnData> columns = {ints({1, 5}), ColumnData::Float64{{1.0 + 1e-17, -2.5}}, texts({"1"})};
  struct Case {
    size_t column;
    uint64_t row;
    const char* op;
    double constant;
    bool expected;
  };
  // Both "<>" and "!=" answer false although 1 differs from 7, so false can mean an operator that
  // is not handled as well as a failed comparison. Row 2, past the end of the integers, and the
  // text column answer false too.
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
  // The single 0 is the start of the first string. Appending relies on it, since a row needs an
  // offset on both sides.
  EXPECT_EQ(empty_string_column().get_if<ColumnData::String>()->offsets, std::vector<uint64_t>{0});
  const std::string ok = "h\xc3\xa9";
  EXPECT_EQ(cell_bytes_to_string_value({reinterpret_cast<const uint8_t*>(ok.data()), ok.size()}),
            data::Value::string(ok));
  // 0xc3 opens a two-byte UTF-8 sequence and nothing follows it. The cell becomes the empty
  // string, not a null.
  const uint8_t bad[] = {0xc3};
  EXPECT_EQ(cell_bytes_to_string_value(bad), data::Value::string(""));

  // Entries "a" and "bc" in the plain dictionary layout.
  ByteCursor out;
  // The column is written to bytes and decoded again, so the lookups below run on the encoded
  // form. Entries are numbered like the codes, from one: 0 means no value, and 3 is past the two
  // entries.
  ASSERT_TRUE(ColumnData(ColumnData::StringDict{{1, 2}, {0, 1, 3}, {'a', 'b', 'c'}}).write_plain(out).ok());
  auto view = StringDict::decode(out.buffer(), false);
  ASSERT_TRUE(view.ok()) << view.error().message;
  EXPECT_EQ(string_dict_entry(*view, 0), std::nullopt);
  EXPECT_EQ(string_dict_entry(*view, 1), "a");
  EXPECT_EQ(string_dict_entry(*view, 2), "bc");
  EXPECT_EQ(string_dict_entry(*view, 3), std::nullopt);
}

TEST(ArrowIo, FileSizeAndModificationTime) {
  ScratchDir dir;
  const auto path = dir / "f";
  std::ofstream(path) << "12345";
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  auto [size, mtime] = file_size_and_mtime(st);
  EXPECT_EQ(size, 5u);
  // The time is in nanoseconds since the epoch: 2 seconds and 5 nanoseconds would give 2000000005.
  EXPECT_EQ(mtime, static_cast<uint64_t>(st.st_mtim.tv_sec) * 1000000000u + st.st_mtim.tv_nsec);
  // A time before 1970 is negative and has no unsigned form, so the result is held at 0.
  st.st_mtim.tv_sec = -3;
  EXPECT_EQ(file_size_and_mtime(st).second, 0u);
}


// A created table whose in-memory rows the test fills in directly.
struct MemoryTable {
  // Declared before the table, so it is destroyed after it and the directory outlives this handle
  // to the storage.
  ScratchDir dir;
  std::shared_ptr<OnDemandStorage> t;

  explicit MemoryTable(const TableSchema& schema) {
    auto created = OnDemandStorage::create((dir / "t.zarn").string(), schema, Durability::Fast);
    EXPECT_TRUE(created.ok()) << created.error().message;
    t = *created;
  }
  // Replaces the table's in-memory state without going through its write path. Every column passed
  // gets an empty null bitmap, so no cell is null, and `deleted` has one bit per row. There may be
  // fewer columns than the schema names, which is how a test gets a column without data.
  void fill(std::vector<uint64_t> ids, std::vector<ColumnData> columns, std::vector<uint8_t> deleted = {}) {
    t->null_bitmaps.set(std::vector<std::vector<uint8_t>>(columns.size()));
    t->ids.set(std::move(ids));
    t->columns.set(std::move(columns));
    t->deleted.set(std::move(deleted));
  }
};

TableSchema schema_of(const std::vector<std::pair<std::string, StorageTypeCode>>& columns) {
  TableSchema s;
  for (const auto& [name, code] : columns) s.add_column(name, code);
  return s;
}

TEST(ArrowIo, InMemoryBatchSkipsDeletedRowsAndResolvesNamesInOrder) {
  MemoryTable m(schema_of({{"a", type_code::kInt64}, {"s", type_code::kString}}));
  // 0b100100 deletes the rows at positions 2 and 5, which are ids 3 and 6, so 30 and 60 drop out
  // of column a.
  m.fill({1, 2, 3, 4, 5, 6, 7, 8}, {ints({10, 20, 30, 40, 50, 60, 70, 80}), texts(cycle(8, 8))}, {0b100100});
  // An unknown name is passed over and a repeated one yields the column twice. The final true puts
  // _id in front, which makes three columns.
  auto batch = in_memory_rows_to_batch(*m.t, std::vector<std::string>{"a", "nope", "a"}, true);
  ASSERT_TRUE(batch.ok()) << batch.error().message;
  const auto& b = **batch;
  ASSERT_EQ(b.num_columns(), 3);
  EXPECT_EQ(b.schema()->field(0)->ToString(), "_id: int64 not null");
  EXPECT_EQ(b.schema()->field_names(), (std::vector<std::string>{"_id", "a", "a"}));
  EXPECT_TRUE(b.column(0)->Equals(*json_array(arrow::int64(), "[1, 2, 4, 5, 7, 8]")));
  EXPECT_TRUE(b.column(2)->Equals(*json_array(arrow::int64(), "[10, 20, 40, 50, 70, 80]")));

  // Neither name yields a column here, since _id is not taken from the list when the last argument
  // is false. The call reports an error, not a batch without columns.
  auto nothing = in_memory_rows_to_batch(*m.t, std::vector<std::string>{"nope", "_id"}, false);
  ASSERT_FALSE(nothing.ok());
  EXPECT_EQ(nothing.error().kind, ErrorKind::InvalidData);
}

TEST(ArrowIo, InMemoryBatchReadsColumnsWithoutDataAsNullText) {
  MemoryTable m(schema_of({{"a", type_code::kInt64}, {"v", type_code::kFloat32Vector}, {"gone", type_code::kInt64}}));
  // The vector column never received a vector; the third column has no data at all.
  m.fill({1, 2}, {ints({1, 2}), ColumnData::FixedList{}});
  // nullopt asks for all columns of the schema. Both odd ones become null text here, while
  // converting a column without data by itself gives int64 zeros.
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
    // The braces end the write guard before the batch is built, since the batch has to read the
    // same store.
    auto store = m.t->delta_store.write();
    // Updates are keyed by row id and column name, so id 2 changes the second row from 20 to 99.
    // Id 3 is deleted through this store alone; the table's own deletion bitmap is empty.
    store->put(2, "a", data::Value::int64(99));
    store->delete_rows({3});
  }
  auto batch = in_memory_rows_to_batch(*m.t, std::nullopt, true);
  ASSERT_TRUE(batch.ok()) << batch.error().message;
  EXPECT_TRUE((*batch)->column(0)->Equals(*json_array(arrow::int64(), "[1, 2]")));
  EXPECT_TRUE((*batch)->column(1)->Equals(*json_array(arrow::int64(), "[10, 99]")));
}

}  // namespace
}  // namespace zarn::storage
