/*
 * Builds small table files in a scratch directory and checks that the memory-mapped readers return
 * the cells that were written. Cell values are computed from the row's id, so group_of can write a
 * row and expect_row or expect_projected can check it with no stored copy. The tests cover
 * whole-table reads, scans, id loading and lookup, row projection, Arrow conversion and damaged
 * files. Most go through Table, which writes the file and opens it; some set a path on a bare
 * storage object instead, so that a reader meets the file without an earlier open.
 */
#include <arrow/api.h>
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>

#include "compute/vector_quantization.h"
#include "storage/file/blob/blob.h"
#include "storage/file/mmap_scan/arrow_convert.h"
#include "storage/file/mmap_scan/column_reads.h"
#include "storage/file/mmap_scan/column_scan.h"
#include "storage/file/mmap_scan/mapped_view.h"
#include "storage/file/mmap_scan/row_reads.h"
#include "storage/file/on_demand_storage.h"
#include "support/scratch_dir.h"
#include "support/table_fixture.h"

namespace zarn::storage {
namespace {

using testing::FixtureGroup;

// One column of every kind the readers convert. Row values are functions of
// the row's id, so that any row read back can be checked on its own.
const std::vector<std::pair<std::string, StorageTypeCode>> kColumns = {
    {"flag", type_code::kBool},      {"n", type_code::kInt64},          {"x", type_code::kFloat64},
    {"s", type_code::kString},       {"b", type_code::kBinary},         {"d", type_code::kStringDict},
    {"ts", type_code::kTimestamp},   {"day", type_code::kDate},         {"v", type_code::kFloat32Vector},
    {"h", type_code::kFloat16Vector}, {"q", type_code::kBFloat16Vector}, {"blob", type_code::kBlob},
};
// Small on purpose of size: a v cell takes 12 bytes and an h cell 6, and vec_of must stay exact
// for element numbers up to kDim - 1.
constexpr uint32_t kDim = 3;

// Takes the first columns of kColumns, so a smaller count gives a prefix of the full schema.
// group_of cuts its data the same way, which keeps column positions equal in both.
TableSchema schema_of(size_t columns = kColumns.size()) {
  TableSchema s;
  for (size_t i = 0; i < columns; ++i) s.add_column(kColumns[i].first, kColumns[i].second);
  return s;
}

// Ids 5, 10, 15 and so on are NULL rows. The rule depends on the id and not on the row position,
// so deleted rows or a limit do not change which rows a check expects to be NULL.
bool is_null_row(uint64_t id) { return id % 5 == 0; }
// Negative for ids up to 42 and positive from 43 on (43 * 7 - 300 = 1), so both signs pass through
// the readers.
int64_t int_of(uint64_t id) { return int64_t(id) * 7 - 300; }
// Multiples of one half are exact in a double at these sizes, so the checks can compare with plain
// equality.
double float_of(uint64_t id) { return double(id) * 0.5 - 1; }
// Holds a two-byte UTF-8 character and a number of varying width, so byte offsets differ from
// character counts: id 1 gives 13 as its number, id 100 gives 1300.
std::string text_of(uint64_t id) { return "t\xC3\xA9xt-" + std::to_string(id * 13); }
// Just three labels exist, so the dictionary column has repeated values to share.
std::string label_of(uint64_t id) { return "label" + std::to_string(id % 3); }
// The largest value is 49 + 2 = 51, which needs six significant bits. bfloat16 keeps eight, so a
// wider range here could round and break the equality checks.
float vec_of(uint64_t id, uint32_t i) { return float(id % 50) + float(i); }  // exact in f16 and bf16

// A group of rows with the given ids, with NULLs where is_null_row says so
// (the writer's default values sit under them).
FixtureGroup group_of(const std::vector<uint64_t>& ids, size_t columns = kColumns.size()) {
  FixtureGroup g;
  g.ids = ids;
  // One bit per row, lowest bit first: ids {1, 2, 5} set bit 2 of byte 0, giving 0x04.
  std::vector<uint8_t> nulls(bitmap_bytes(ids.size()), 0);
  for (size_t r = 0; r < ids.size(); ++r)
    if (is_null_row(ids[r])) nulls[r / 8] |= uint8_t(1u << (r % 8));
  // The storage kinds differ from the schema in places: d is gathered as plain strings and turned
  // into a dictionary at the end, while ts and day are held as 64-bit integers.
  ColumnData flag = ColumnData::new_empty(type_code::kBool), n = ColumnData::new_empty(type_code::kInt64),
             x = ColumnData::new_empty(type_code::kFloat64), s = ColumnData::new_empty(type_code::kString),
             d = ColumnData::new_empty(type_code::kString), ts = ColumnData::new_empty(type_code::kInt64),
             day = ColumnData::new_empty(type_code::kInt64);
  // Offsets start with a 0, so a column of N rows has N + 1 of them and row r spans offsets r to r
  // + 1.
  ColumnData::Binary b{{0}, {}}, blob{{0}, {}};
  ColumnData::FixedList v{{}, kDim};
  ColumnData::Float16List h{{}, kDim};
  ColumnData q = ColumnData::QuantizedList{{}, 0, VectorCodec::BFloat16};
  for (uint64_t id : ids) {
    const bool null = is_null_row(id);
    auto& bits = *flag.get_if<ColumnData::Bool>();
    // Adds a byte when the next bit would fall outside the data, which happens at lengths 0, 8, 16
    // and so on. It must run before the bit is set.
    if (bits.len / 8 >= bits.data.size()) bits.data.push_back(0);
    // An id such as 15 is divisible by 3 but NULL, so its bit stays 0. The length grows in either
    // case, which keeps flag in step with the other columns.
    if (!null && id % 3 == 0) bits.data[bits.len / 8] |= uint8_t(1u << (bits.len % 8));
    ++bits.len;
    n.extend_numbers(std::vector<int64_t>{null ? 0 : int_of(id)});
    x.get_if<ColumnData::Float64>()->values.push_back(null ? 0 : float_of(id));
    s.extend_strings(std::vector<std::string>{null ? "" : text_of(id)});
    d.extend_strings(std::vector<std::string>{null ? "" : label_of(id)});
    ts.extend_numbers(std::vector<int64_t>{null ? 0 : int_of(id) * 1000});
    day.extend_numbers(std::vector<int64_t>{null ? 0 : int64_t(id)});
    // The length 2 is passed because the first byte is zero and would otherwise end the literal.
    // The 0xFF makes the cell invalid as UTF-8, so binary data cannot pass by being treated as
    // text.
    const std::string bytes = null ? "" : std::string("\x00\xFF", 2) + std::to_string(id);
    b.data.insert(b.data.end(), bytes.begin(), bytes.end());
    b.offsets.push_back(b.data.size());
    blob.data.insert(blob.data.end(), bytes.begin(), bytes.end());
    blob.offsets.push_back(blob.data.size());
    std::vector<float> vec(kDim);
    // Vectors get their real numbers even in NULL rows. A reader that ignored the bitmap would
    // therefore show plausible values, and the IsNull checks would catch it.
    for (uint32_t i = 0; i < kDim; ++i) vec[i] = vec_of(id, i);
    const auto* raw = reinterpret_cast<const uint8_t*>(vec.data());
    v.data.insert(v.data.end(), raw, raw + 4 * kDim);
    for (float f : vec) {
      const uint16_t half = compute::f32_to_f16_truncate(f);
      // Half floats are stored low byte first, two bytes for an element.
      h.data.push_back(uint8_t(half));
      h.data.push_back(uint8_t(half >> 8));
    }
    // Appends the vector to q from its float32 bytes. EXPECT is used because the ASSERT macros
    // return without a value and cannot stand in a function that returns one.
    EXPECT_TRUE(quantize_vector_value(q, Bytes(raw, 4 * kDim)).ok());
  }
  // The order must match kColumns, since columns are paired with the schema by position and the
  // resize below keeps a prefix.
  std::vector<ColumnData> all = {flag, n, x, s, b, *d.build_string_dict(), ts, day, v, h, q, blob};
  all.resize(columns);
  g.columns = std::move(all);
  // Every column shares one bitmap, so a NULL row is NULL across the whole group.
  g.null_bitmaps.assign(columns, nulls);
  return g;
}

// For example, first 10 and count 300 give ids 10 to 309.
std::vector<uint64_t> id_range(uint64_t first, uint64_t count) {
  std::vector<uint64_t> ids(count);
  for (uint64_t i = 0; i < count; ++i) ids[i] = first + i;
  return ids;
}

// A table file and the storage opened on it. dir is declared before t, so t is destroyed first and
// the storage handle goes before its directory object.
struct Table {
  testing::ScratchDir dir;
  std::shared_ptr<OnDemandStorage> t;

  // The schema may have more columns than a group holds, which is how tests model columns added
  // after the group was written. A failed open leaves t null, because a constructor cannot use
  // ASSERT; tests must check t before using it.
  explicit Table(const std::vector<FixtureGroup>& groups, const TableSchema& schema = schema_of()) {
    const auto path = dir / "t.zarn";
    testing::write_bytes(path, testing::build_table_file(schema, groups));
    auto opened = OnDemandStorage::open(path.string(), Durability::Fast);
    EXPECT_TRUE(opened.ok()) << opened.error().message;
    if (opened.ok()) t = *opened;
  }
};

// Checks every cell of a batch row against the values of its id.
void expect_row(const arrow::RecordBatch& batch, int64_t row, uint64_t id, size_t columns = kColumns.size()) {
  SCOPED_TRACE("id " + std::to_string(id));
  ASSERT_EQ(std::static_pointer_cast<arrow::Int64Array>(batch.GetColumnByName("_id"))->Value(row), int64_t(id));
  const bool null = is_null_row(id);
  for (size_t c = 0; c < kColumns.size(); ++c) {
    auto array = batch.GetColumnByName(kColumns[c].first);
    ASSERT_TRUE(array) << kColumns[c].first;
    if (c >= columns || null) {
      EXPECT_TRUE(array->IsNull(row)) << kColumns[c].first;
      continue;
    }
    ASSERT_TRUE(array->IsValid(row)) << kColumns[c].first;
    auto scalar = *array->GetScalar(row);
    // Case numbers are positions in kColumns, so reordering that list means changing this switch
    // too. Positions 8, 9 and 10, the three vector kinds, share the default branch.
    switch (c) {
      case 0: EXPECT_EQ(std::static_pointer_cast<arrow::BooleanScalar>(scalar)->value, id % 3 == 0); break;
      case 1: EXPECT_EQ(std::static_pointer_cast<arrow::Int64Scalar>(scalar)->value, int_of(id)); break;
      case 2: EXPECT_EQ(std::static_pointer_cast<arrow::DoubleScalar>(scalar)->value, float_of(id)); break;
      case 3: EXPECT_EQ(scalar->ToString(), text_of(id)); break;
      case 4:
      case 11:
        // b and blob can use different Arrow binary types, so the cast goes to their common base.
        // The comparison covers the leading zero byte, as both strings carry their own length.
        EXPECT_EQ(std::static_pointer_cast<arrow::BaseBinaryScalar>(scalar)->value->ToString(),
                  std::string("\x00\xFF", 2) + std::to_string(id));
        break;
      case 5: EXPECT_EQ(scalar->ToString(), label_of(id)); break;
      case 6: EXPECT_EQ(std::static_pointer_cast<arrow::TimestampScalar>(scalar)->value, int_of(id) * 1000); break;
      case 7: EXPECT_EQ(std::static_pointer_cast<arrow::Date32Scalar>(scalar)->value, int32_t(id)); break;
      default: {
        auto list = std::static_pointer_cast<arrow::FixedSizeListScalar>(scalar)->value;
        // The half-float kinds are expected as 32-bit floats as well, so one cast serves all three
        // vector columns.
        auto floats = std::static_pointer_cast<arrow::FloatArray>(list);
        ASSERT_EQ(floats->length(), kDim);
        for (uint32_t i = 0; i < kDim; ++i) EXPECT_EQ(floats->Value(i), vec_of(id, i)) << kColumns[c].first;
      }
    }
  }
}

// The rows a reader must see: ids in file order without the deleted rows.
std::vector<uint64_t> live_ids(const std::vector<FixtureGroup>& groups) {
  // deleted_rows holds row positions within a group, not ids. With ids from 10 up, deleted rows 0
  // and 7 drop ids 10 and 17.
  std::vector<uint64_t> out;
  for (const auto& g : groups)
    for (size_t r = 0; r < g.ids.size(); ++r)
      if (std::find(g.deleted_rows.begin(), g.deleted_rows.end(), r) == g.deleted_rows.end()) out.push_back(g.ids[r]);
  return out;
}

// The parameter is the block codec byte that the later groups are written with.
class MmapReadCodecs : public ::testing::TestWithParam<uint8_t> {};

// Several groups of one codec (the small first group always stays
// uncompressed), with ids that have gaps, deleted rows, implicit ids and a
// group the chunk index does not list: every live row reads back whole.
TEST_P(MmapReadCodecs, ReadsAgreeWithTheRowsWritten) {
  std::vector<FixtureGroup> groups;
  groups.push_back(group_of({1, 2, 5}));
  groups.push_back(group_of(id_range(10, 300)));
  groups.back().codec = GetParam();
  groups.back().deleted_rows = {0, 7, 299};
  groups.push_back(group_of(id_range(400, 200)));
  groups.back().codec = GetParam();
  // The ids must be consecutive here, because a group with implicit ids is read back by counting
  // up from its first id.
  groups.back().implicit_ids = true;
  groups.push_back(group_of(id_range(700, 120)));
  groups.back().codec = GetParam();
  groups.back().in_chunk_index = false;
  Table table(groups);
  ASSERT_TRUE(table.t);
  // 3 + 297 + 200 + 120 = 620 live rows, after three deletions in the second group.
  const auto want = live_ids(groups);

  // No column list and no limit, with the id column asked for, hence one column more than
  // kColumns.
  auto batch = mmap_read_columns(*table.t, std::nullopt, true, std::nullopt, false);
  // The result has three states: ok, error and not applicable. error() is read just when
  // is_error() holds, since a declined read has no message.
  ASSERT_TRUE(batch.ok()) << (batch.is_error() ? batch.error().message : "not applicable");
  ASSERT_EQ(batch.value()->num_rows(), int64_t(want.size()));
  ASSERT_EQ(batch.value()->num_columns(), int(kColumns.size() + 1));
  for (size_t r = 0; r < want.size(); ++r) expect_row(*batch.value(), r, want[r]);

  // A limit takes the first live rows in file order.
  for (uint64_t limit : {0, 2, 5, 301}) {
    // The limits hit different borders. 2 ends inside the first group; 5 takes its three rows and
    // then ids 11 and 12, as id 10 is deleted; 301 passes the 3 + 297 = 300 live rows of two
    // groups and takes id 400 from the third.
    auto limited = mmap_read_columns(*table.t, std::nullopt, true, limit, false);
    ASSERT_TRUE(limited.ok());
    ASSERT_EQ(limited.value()->num_rows(), int64_t(limit));
    for (size_t r = 0; r < limit; ++r) expect_row(*limited.value(), r, want[r]);
  }
}

// The lambda names the cases by codec, so a failing run shows Lz4 or Zstd in place of an index.
INSTANTIATE_TEST_SUITE_P(Codecs, MmapReadCodecs,
                         ::testing::Values(block_codec::kNone, block_codec::kLz4, block_codec::kZstd),
                         [](const ::testing::TestParamInfo<uint8_t>& info) {
                           return std::string(info.param == block_codec::kNone  ? "None"
                                              : info.param == block_codec::kLz4 ? "Lz4"
                                                                                : "Zstd");
                         });

TEST(MmapRead, NamedColumnsAndColumnsAddedLater) {
  // The first group was written when the table had only three columns.
  Table table({group_of({1, 2, 3}, 3), group_of({4, 6})});
  ASSERT_TRUE(table.t);
  // The unknown name "nope" is dropped without an error. "_id" is left out even though it is
  // listed, because the flag after the list decides about the id column. The remaining names keep
  // the order asked, not the schema's order.
  auto batch = mmap_read_columns(*table.t, std::vector<std::string>{"s", "_id", "nope", "n", "v"}, false,
                                 std::nullopt, false);
  ASSERT_TRUE(batch.ok());
  const auto& b = *batch.value();
  ASSERT_EQ(b.num_columns(), 3);
  EXPECT_EQ(b.schema()->field(0)->name(), "s");
  EXPECT_EQ(b.schema()->field(1)->name(), "n");
  EXPECT_EQ(b.schema()->field(2)->name(), "v");
  ASSERT_EQ(b.num_rows(), 5);
  auto s = std::static_pointer_cast<arrow::StringArray>(b.column(0));
  for (int r = 0; r < 3; ++r) EXPECT_TRUE(s->IsNull(r));  // column added after the group
  EXPECT_EQ(s->GetString(3), text_of(4));
  // Row 4 is id 6: three rows come from the first group, then ids 4 and 6.
  EXPECT_EQ(std::static_pointer_cast<arrow::Int64Array>(b.column(1))->Value(4), int_of(6));
  // Vector rows of the group that lacks the column are NULL, and the later rows keep their place.
  auto v = std::static_pointer_cast<arrow::FixedSizeListArray>(b.column(2));
  // A NULL row must still take kDim places in the child array, or later rows would shift. Row 4
  // starts at float 12, and its element 1 is 6 + 1 = 7.
  EXPECT_TRUE(v->IsNull(0));
  EXPECT_EQ(std::static_pointer_cast<arrow::FloatArray>(v->value_slice(4))->Value(1), vec_of(6, 1));

  // A table whose rows are all deleted gives an empty batch of the asked schema.
  FixtureGroup gone = group_of({1, 2});
  gone.deleted_rows = {0, 1};
  Table empty({gone});
  ASSERT_TRUE(empty.t);
  auto none = mmap_read_columns(*empty.t, std::vector<std::string>{"flag", "x", "s", "v"}, true, std::nullopt, true);
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(none.value()->num_rows(), 0);
  // In the empty batch v is a string field, although it is a fixed-size list when there are rows.
  // The id column comes first and is the one field marked not null.
  EXPECT_EQ(none.value()->schema()->ToString(), "_id: int64 not null\nflag: bool\nx: double\ns: string\nv: string");
}

TEST(MmapRead, PendingCellUpdatesAreApplied) {
  Table table({group_of({1, 2, 3})});
  ASSERT_TRUE(table.t);
  // The update is keyed by id, not row: id 2 sits in row 1, so row 1 shows 99 while row 0 keeps
  // the value from the file.
  table.t->edit_delta_store()->put(2, "n", data::Value::int64(99));
  auto batch = mmap_read_columns(*table.t, std::vector<std::string>{"n"}, false, std::nullopt, false);
  ASSERT_TRUE(batch.ok());
  auto n = std::static_pointer_cast<arrow::Int64Array>(batch.value()->column(0));
  EXPECT_EQ(n->Value(0), int_of(1));
  EXPECT_EQ(n->Value(1), 99);
}

TEST(MmapRead, IdsLoadWithDeletedRowsAndPositions) {
  std::vector<FixtureGroup> groups = {group_of({10, 11, 12}), group_of({20, 21, 22, 23, 24})};
  groups[1].deleted_rows = {2};
  groups[1].codec = block_codec::kNone;
  Table table(groups);
  ASSERT_TRUE(table.t);
  ASSERT_TRUE(ensure_ids_loaded(*table.t).ok());
  EXPECT_EQ(*table.t->read_ids(), (std::vector<uint64_t>{10, 11, 12, 20, 21, 22, 23, 24}));
  // Rows are numbered through the whole file with deleted ones counted. Row 2 of the second group
  // is row 3 + 2 = 5, so bit 5 is set: 0x20.
  EXPECT_EQ(*table.t->read_deleted(), (std::vector<uint8_t>{0x20}));
  // One past the largest id in the file, 24.
  EXPECT_EQ(table.t->next_id(), 25u);

  // Position 8 is past the eight rows and gives 0, which keeps the answer the same length and
  // order as the request.
  EXPECT_EQ(*ids_for_positions(*table.t, std::vector<uint64_t>{7, 0, 8}), (std::vector<uint64_t>{24, 10, 0}));
  // The arguments are a first row and an optional count. Row 2 with count 3 gives rows 2, 3 and 4,
  // crossing from the first group into the second; a start past the end gives an empty list.
  EXPECT_EQ(*ids_for_row_range(*table.t, 6, std::nullopt), (std::vector<uint64_t>{23, 24}));
  EXPECT_EQ(*ids_for_row_range(*table.t, 2, 3), (std::vector<uint64_t>{12, 20, 21}));
  EXPECT_TRUE(ids_for_row_range(*table.t, 9, 3)->empty());

  build_id_position_index(*table.t);
  {
    auto index = table.t->read_id_to_row();
    ASSERT_TRUE(index->has_value());
    // Id 22 belongs to the deleted row, yet the index still holds it at row 5. Finding a row in
    // this index does not mean that the row is live.
    EXPECT_EQ((*index)->at(22), 5u);
  }

  // Implicit ids run from the group's first id.
  FixtureGroup implicit = group_of(id_range(100, 4));
  implicit.implicit_ids = true;
  Table dense({implicit});
  ASSERT_TRUE(dense.t);
  ASSERT_TRUE(ensure_ids_loaded(*dense.t).ok());
  EXPECT_EQ(*dense.t->read_ids(), id_range(100, 4));

  // A table whose header counts no rows loads nothing.
  FixtureGroup all_gone = group_of({1});
  all_gone.deleted_rows = {0};
  Table zero({all_gone});
  ASSERT_TRUE(zero.t);
  ASSERT_TRUE(ensure_ids_loaded(*zero.t).ok());
  EXPECT_TRUE(zero.t->read_ids()->empty());
}

TEST(MmapRead, FindRowById) {
  std::vector<FixtureGroup> groups = {group_of({1, 2, 4, 8}), group_of({20, 21, 22}), group_of(id_range(30, 200))};
  groups[1].deleted_rows = {1};
  groups[2].codec = block_codec::kZstd;
  Table table(groups);
  ASSERT_TRUE(table.t);
  struct Case {
    uint64_t id;
    std::optional<uint64_t> position;  // none: absent
  };
  // The absent ids differ in kind: 3 is a gap inside a group, 9 lies between groups, 21 is deleted
  // and 500 is above the last id, 229. They are all answered as ok with an empty optional. Id 22
  // is at 6 because the deleted row before it keeps position 5.
  for (const Case& c : std::vector<Case>{{1, 0}, {4, 2}, {8, 3}, {20, 4}, {22, 6}, {3, {}}, {9, {}}, {21, {}}, {500, {}}}) {
    auto found = find_row_by_id(*table.t, c.id);
    ASSERT_TRUE(found.ok()) << c.id;
    ASSERT_EQ(found.value().has_value(), c.position.has_value()) << c.id;
    if (c.position) {
      EXPECT_EQ(found.value()->position, *c.position);
    }
  }
  // Id 31 falls in the range 30 to 229 of the zstd group, so the lookup declines instead of
  // reporting the id as absent. A caller must not take this for "not found".
  EXPECT_FALSE(find_row_by_id(*table.t, 31).applicable());  // compressed groups are not probed

  // Not a version-4 table file: not applicable.
  testing::ScratchDir dir;
  std::vector<uint8_t> bytes = testing::build_table_file(schema_of(), {group_of({1})});
  // The version is changed through the decoded header and written back with to_bytes, so the whole
  // header is encoded again and not patched in one place.
  FileHeader head = FileHeader::from_bytes(bytes).value();
  head.version = 3;
  auto fixed = head.to_bytes();
  std::copy(fixed.begin(), fixed.end(), bytes.begin());
  testing::write_bytes(dir / "v3.zarn", bytes);
  // Never opened, just given a path, so the lookup itself has to notice the version.
  OnDemandStorage bare;
  bare.set_path((dir / "v3.zarn").string());
  EXPECT_FALSE(find_row_by_id(bare, 1).applicable());
}

TEST(MmapRead, FooterViewChecks) {
  testing::ScratchDir dir;
  const std::vector<uint8_t> good = testing::build_table_file(schema_of(3), {group_of({1, 2}, 3)});
  struct Case {
    const char* name;
    std::function<void(std::vector<uint8_t>&)> damage;
    std::optional<std::string> error;  // none: no footer view, and no error
  };
  // Cases differ in how far the checks get. A short file is no error but has no footer. The magic
  // case alters a second header byte and still expects the magic message.
  const std::vector<Case> cases = {
      {"short file", [](auto& b) { b.resize(200); }, {}},
      {"magic", [](auto& b) { b[0] = 'X'; b[8] = 3; }, "Invalid file magic"},
      {"checksum", [](auto& b) { b[20] ^= 1; }, "Header checksum mismatch"},
      {"trailer", [](auto& b) { b.back() = 'X'; }, "Corrupt Zarn file: footer trailer missing"},
      {"footer offset", [](auto& b) {
         // Encoding the header again gives it a matching checksum, so the check reaches the
         // offset: the expected message is about the footer and not the checksum. The offset
         // equals the file size, one past the last byte.
         auto h = FileHeader::from_bytes(b).value();
         h.footer_offset = b.size();
         auto bytes = h.to_bytes();
         std::copy(bytes.begin(), bytes.end(), b.begin());
       }, "Corrupt Zarn file: invalid footer offset"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Start from the good bytes in every case, so that damage does not add up. The storage object
    // is new as well, which keeps a cached footer from an earlier case out of the answer.
    std::vector<uint8_t> bytes = good;
    c.damage(bytes);
    testing::write_bytes(dir / "t.zarn", bytes);
    OnDemandStorage t;
    t.set_path((dir / "t.zarn").string());
    auto footer = load_footer_cached(t);
    if (c.error) {
      ASSERT_FALSE(footer.ok());
      EXPECT_EQ(footer.error().message, *c.error);
    } else {
      ASSERT_TRUE(footer.ok());
      EXPECT_EQ(*footer, nullptr);
    }
    // An object whose open took the file answers its first read the same.
    auto opened = OnDemandStorage::open((dir / "t.zarn").string(), Durability::Fast);
    // Open may refuse a damaged file, and then there is nothing to compare. If it accepts the
    // file, the first footer load must give the same outcome and message as the bare object did.
    if (!opened.ok()) continue;
    auto first = load_footer_cached(**opened);
    ASSERT_EQ(first.ok(), footer.ok());
    if (!first.ok()) EXPECT_EQ(first.error().message, footer.error().message);
  }
  // A good file: parsed once, cached, and read again when the file grows.
  testing::write_bytes(dir / "t.zarn", good);
  OnDemandStorage t;
  t.set_path((dir / "t.zarn").string());
  auto footer = load_footer_cached(t);
  ASSERT_TRUE(footer.ok() && *footer != nullptr);
  EXPECT_EQ((*footer)->row_groups.size(), 1u);
  // The load leaves the parsed footer in the storage object, where read_footer finds it.
  EXPECT_TRUE(*t.read_footer() != nullptr);
}

TEST(MmapScan, EveryStoredRowWithBitmaps) {
  std::vector<FixtureGroup> groups = {group_of({1, 2, 3}, 3), group_of({5, 6, 7, 8, 9, 10})};
  groups[1].deleted_rows = {1};
  groups[1].codec = block_codec::kNone;
  Table table(groups);
  ASSERT_TRUE(table.t);
  auto footer = load_footer_cached(*table.t);
  ASSERT_TRUE(footer.ok() && *footer != nullptr);
  // These are schema positions, and the scan returns its columns in this order. Positions 5 and 3
  // are outside the three columns of the first group, so that group has no data for them.
  const std::vector<size_t> columns = {1, 5, 3};  // n, d (dictionary), s (added later)
  auto scan = mmap_scan_columns(*table.t, columns, **footer);
  ASSERT_TRUE(scan.ok()) << scan.error().message;
  ASSERT_EQ(scan->columns.size(), 3u);
  // Unlike mmap_read_columns, the scan keeps deleted rows and marks them: 3 + 6 = 9 rows, with id
  // 6 deleted at row 4, hence 0x10. Nine rows need a second bitmap byte.
  EXPECT_EQ(scan->columns[0].len(), 9u);
  EXPECT_EQ(scan->deleted, (std::vector<uint8_t>{0x10, 0x00}));
  // Id 5 (row position 3) is NULL in every column; s is NULL in the first group too.
  EXPECT_EQ(scan->null_bitmaps[0], (std::vector<uint8_t>{0x08, 0x01}));  // ids 5 and 10
  // Rows 0 to 2 lack the column and row 3 is id 5, which together give 0x0F. Row 8 is id 10, bit 0
  // of the second byte.
  EXPECT_EQ(scan->null_bitmaps[2], (std::vector<uint8_t>{0x0F, 0x01}));
  EXPECT_EQ(scan->columns[0].get_if<ColumnData::Int64>()->values[1], int_of(2));
  // Row 4 is the deleted id 6, and its value is still read.
  EXPECT_EQ(scan->columns[1].str_at(4), label_of(6));
  EXPECT_EQ(scan->columns[2].str_at(5), text_of(7));

  // The set holds group indexes to leave out. Rows are numbered again from the groups that remain,
  // so the deleted row moves from 4 to 1 and its bitmap from 0x10 to 0x02.
  auto skipped = mmap_scan_columns_skipping(*table.t, columns, **footer, {0});
  ASSERT_TRUE(skipped.ok());
  EXPECT_EQ(skipped->columns[0].len(), 6u);
  EXPECT_EQ(skipped->deleted, std::vector<uint8_t>{0x02});
  // With every group skipped the columns are still present but have no rows.
  auto nothing = mmap_scan_columns_skipping(*table.t, columns, **footer, {0, 1});
  ASSERT_TRUE(nothing.ok());
  EXPECT_EQ(nothing->columns[0].len(), 0u);
  EXPECT_TRUE(nothing->deleted.empty());
}

TEST(MmapRead, ClosedFileIsAnError) {
  Table table({group_of({1, 2})});
  ASSERT_TRUE(table.t);
  // The footer is loaded while the file is open, because the scan below takes it as an argument
  // and must fail on the file itself.
  auto footer = load_footer_cached(*table.t);
  ASSERT_TRUE(footer.ok() && *footer != nullptr);
  table.t->edit_file()->reset();
  auto read = mmap_read_columns(*table.t, std::nullopt, true, std::nullopt, false);
  // A closed file has to be an error and not "not applicable", which the readers use for files or
  // requests they do not handle.
  ASSERT_TRUE(read.is_error());
  EXPECT_EQ(read.error(), not_connected("File not open for mmap read"));
  EXPECT_EQ(mmap_scan_columns(*table.t, std::vector<size_t>{0}, **footer).error(),
            not_connected("File not open for mmap scan"));
  EXPECT_EQ(ensure_ids_loaded(*table.t).error(), not_connected("File not open for V4 ID load"));
  EXPECT_EQ(find_row_by_id(*table.t, 1).error(), not_connected("File not open"));
}

TEST(MmapArrow, TextDictionaryDatesAndBlobs) {
  const std::vector<std::pair<std::string, StorageTypeCode>> schema = {
      {"s", type_code::kString}, {"day", type_code::kDate}, {"blob", type_code::kBlob}};
  // Converts one column by itself. Flags are one byte per row, nonzero for NULL, and are padded
  // with zeros to the row count. The vectors are locals, so the array returned must not depend on
  // them staying alive.
  auto convert = [&](const ColumnData& column, size_t schema_column, uint64_t rows, bool dictionary,
                     std::vector<uint8_t> flags = {}) {
    flags.resize(rows, 0);
    const std::vector<ColumnData> columns = {column};
    const std::vector<std::vector<uint8_t>> null_flags = {flags};
    return mmap_column_to_arrow(MmapConversion{schema, columns, null_flags, rows, dictionary, "/nowhere/t.zarn"}, 0,
                                schema_column);
  };
  auto texts = [](uint64_t rows, uint64_t distinct) {
    ColumnData c = ColumnData::new_empty(type_code::kString);
    for (uint64_t r = 0; r < rows; ++r) c.extend_strings(std::vector<std::string>{"v" + std::to_string(r % distinct)});
    return c;
  };
  struct Case {
    uint64_t rows, distinct;
    bool dictionary_option;
    bool is_dictionary;
  };
  // 99 and 100 rows lie on the two sides of the row minimum for a dictionary. The other two cases
  // show that the option must be on and that 5000 texts with no repeats stay plain.
  for (const Case& c : std::vector<Case>{{99, 3, true, false}, {100, 3, true, true}, {100, 3, false, false},
                                         {5000, 5000, true, false}}) {
    auto out = convert(texts(c.rows, c.distinct), 0, c.rows, c.dictionary_option);
    ASSERT_TRUE(out.ok());
    EXPECT_EQ(out->array->type_id() == arrow::Type::DICTIONARY, c.is_dictionary) << c.rows;
    EXPECT_EQ(out->array->length(), int64_t(c.rows));
    if (c.is_dictionary) {
      auto dict = std::static_pointer_cast<arrow::DictionaryArray>(out->array);
      auto values = std::static_pointer_cast<arrow::StringArray>(dict->dictionary());
      ASSERT_EQ(values->length(), 3);
      for (int k = 0; k < 3; ++k) EXPECT_EQ(values->GetString(k), "v" + std::to_string(k));  // first-seen order
    }
  }
  // A NULL keeps text plain; an invalid UTF-8 cell among NULLs is NULL.
  ColumnData mixed = texts(200, 2);
  // Both rows count as NULL below: row 0 because 0xFF is not valid UTF-8, and row 1 because its
  // flag is set.
  mixed.get_if<ColumnData::String>()->data[1] = 0xFF;  // row 0 "v0" -> "v\xFF"
  auto out = convert(mixed, 0, 200, true, {0, 1});
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out->array->type_id(), arrow::Type::STRING);
  EXPECT_EQ(out->array->null_count(), 2);

  // The day is cut to its low 32 bits: 2^32 + 5 becomes 5, with no range error.
  auto day = convert(ColumnData::Int64{{(int64_t{1} << 32) + 5}}, 1, 1, false);
  ASSERT_TRUE(day.ok());
  EXPECT_EQ(std::static_pointer_cast<arrow::Date32Array>(day->array)->Value(0), 5);

  BlobBytes external = BlobDescriptor::encode(BlobMode::External, 3, 0, BlobView(reinterpret_cast<const uint8_t*>("s3:x"), 4));
  // Row 0 is the three bytes "raw", which are no descriptor and come back unchanged. Row 1 is the
  // external descriptor.
  ColumnData::Binary cells{{0, 3, 3 + external.size()}, {'r', 'a', 'w'}};
  cells.data.insert(cells.data.end(), external.begin(), external.end());
  // One external cell fails the whole column. The same cells with a row count of 1 convert,
  // because conversion stops at the row count and does not reach row 1.
  auto blob = convert(ColumnData(cells), 2, 2, false);
  ASSERT_FALSE(blob.ok());
  EXPECT_EQ(blob.error().message, "External blob URI descriptors are not materialized locally");
  auto raw = convert(ColumnData(cells), 2, 1, false);
  ASSERT_TRUE(raw.ok());
  EXPECT_EQ(std::static_pointer_cast<arrow::LargeBinaryArray>(raw->array)->GetString(0), "raw");
}

// Texts the caller gives up are taken over with their bytes: the same rows
// as the copying road, offsets that start past 0 kept, disordered offsets
// an error, and NULLs left to the copying road.
TEST(MmapArrow, AdoptedTextsAreTheCopiedTexts) {
  const std::vector<std::pair<std::string, StorageTypeCode>> schema = {{"s", type_code::kString}};
  // The column is passed by value, since adoption may take its bytes; each call therefore works on
  // its own copy.
  auto convert = [&](ColumnData column, uint64_t rows, bool adopt, std::vector<uint8_t> flags = {}) {
    flags.resize(rows, 0);
    std::vector<ColumnData> columns = {std::move(column)};
    const std::vector<std::vector<uint8_t>> null_flags = {flags};
    MmapConversion conversion{schema, columns, null_flags, rows, false, "/nowhere/t.zarn"};
    // Offers the same vector for taking over. It is not const, unlike the one in the test above,
    // because adoption needs to change it.
    if (adopt) conversion.adoptable = columns;
    return mmap_column_to_arrow(conversion, 0, 0);
  };
  // "xx" then rows "a", "", "bcd": the first offset is 2.
  const ColumnData::String shifted{{2, 3, 3, 6}, {'x', 'x', 'a', 'b', 'c', 'd'}};
  for (bool adopt : {false, true}) {
    auto out = convert(ColumnData(shifted), 3, adopt);
    ASSERT_TRUE(out.ok()) << adopt;
    ASSERT_EQ(out->array->type_id(), arrow::Type::STRING);
    auto strings = std::static_pointer_cast<arrow::StringArray>(out->array);
    // Checks the offsets and the UTF-8 content too, which matters when the offsets and bytes were
    // taken over and not rebuilt.
    ASSERT_TRUE(strings->ValidateFull().ok());
    EXPECT_EQ(strings->GetString(0), "a");
    EXPECT_EQ(strings->GetString(1), "");
    EXPECT_EQ(strings->GetString(2), "bcd");
    EXPECT_EQ(strings->null_count(), 0);

    ColumnData::String disordered = shifted;
    // Offsets become 2, 5, 3, 6, so row 1 would run backwards from 5 to 3.
    disordered.offsets[1] = 5;
    auto bad = convert(ColumnData(disordered), 3, adopt);
    ASSERT_FALSE(bad.ok()) << adopt;
    EXPECT_EQ(bad.error().kind, ErrorKind::InvalidData);
    ColumnData::String past = shifted;
    // The last offset is 9 while there are 6 data bytes, so row 2 would read past the end.
    past.offsets[3] = 9;
    EXPECT_FALSE(convert(ColumnData(past), 3, adopt).ok()) << adopt;

    auto with_null = convert(ColumnData(shifted), 3, adopt, {0, 1, 0});
    ASSERT_TRUE(with_null.ok());
    EXPECT_TRUE(with_null->array->IsNull(1));
    EXPECT_EQ(std::static_pointer_cast<arrow::StringArray>(with_null->array)->GetString(2), "bcd");
  }
}

TEST(MmapRead, PendingColumnAccessors) {
  OnDemandStorage t;
  // Column 0 holds three numbers and column 1 none. The accessor gives defaults for an empty or
  // absent column, whatever rows are asked, and returns stored cells in the order asked. Row 3 of
  // column 0 is an error, because that column has data but not that row.
  t.write_rows(row_field::kColumns).columns() =
      {ColumnData::Int64{{4, 5, 6}}, ColumnData::new_empty(type_code::kString)};
  EXPECT_EQ(*pending_column_rows_or_default(t, 1, type_code::kString, std::vector<uint64_t>{0, 1}),
            ColumnData::new_zeroed(type_code::kString, 2));
  EXPECT_EQ(*pending_column_rows_or_default(t, 7, type_code::kFloat64, std::vector<uint64_t>{0}),
            ColumnData(ColumnData::Float64{{0}}));
  EXPECT_EQ(*pending_column_rows_or_default(t, 0, type_code::kInt64, std::vector<uint64_t>{2, 0}),
            ColumnData(ColumnData::Int64{{6, 4}}));
  EXPECT_EQ(pending_column_rows_or_default(t, 1, type_code::kBool, std::vector<uint64_t>{9})->len(), 1u);
  EXPECT_FALSE(pending_column_rows_or_default(t, 0, type_code::kInt64, std::vector<uint64_t>{3}).ok());
}

// The cells of one projected column, with nullopt for NULL. T must be the type the column really
// holds, or std::get throws.
template <class T>
const std::vector<std::optional<T>>& values_of(const ProjectedRows& rows, size_t column) {
  return std::get<std::vector<std::optional<T>>>(rows.columns[column].values);
}

// Checks the projected columns n, s, d, flag and x of the found rows against their ids.
void expect_projected(const ProjectedRows& rows, const std::vector<uint64_t>& want_ids, size_t first = 1) {
  ASSERT_EQ(rows.found, want_ids.size());
  ASSERT_EQ(values_of<int64_t>(rows, 0).size(), want_ids.size());
  for (size_t i = 0; i < want_ids.size(); ++i) {
    const uint64_t id = want_ids[i];
    SCOPED_TRACE("id " + std::to_string(id));
    EXPECT_EQ(values_of<int64_t>(rows, 0)[i], int64_t(id));
    const bool null = is_null_row(id);
    // Column 0 is the id, so the checks start at 1 by default. Columns are recognised by name and
    // may come in differing order and number; b is compared by length alone, two bytes plus the
    // digits of the id.
    for (size_t c = first; c < rows.columns.size(); ++c) {
      const std::string& name = rows.columns[c].name;
      if (name == "n") {
        EXPECT_EQ(values_of<int64_t>(rows, c)[i], null ? std::nullopt : std::optional(int_of(id)));
      } else if (name == "x") {
        EXPECT_EQ(values_of<double>(rows, c)[i], null ? std::nullopt : std::optional(float_of(id)));
      } else if (name == "s") {
        EXPECT_EQ(values_of<std::string>(rows, c)[i], null ? std::nullopt : std::optional(text_of(id)));
      } else if (name == "d") {
        EXPECT_EQ(values_of<std::string>(rows, c)[i], null ? std::nullopt : std::optional(label_of(id)));
      } else if (name == "flag") {
        EXPECT_EQ(values_of<bool>(rows, c)[i], null ? std::nullopt : std::optional(id % 3 == 0));
      } else if (name == "b") {
        EXPECT_EQ(values_of<std::vector<uint8_t>>(rows, c)[i].value_or(std::vector<uint8_t>{}).size(),
                  null ? 0u : 2 + std::to_string(id).size());
      }
    }
  }
}

TEST(MmapRowReads, ById) {
  std::vector<FixtureGroup> groups = {group_of({1, 2, 4, 8}), group_of({20, 21, 22}), group_of(id_range(100, 4)),
                                      group_of(id_range(200, 300))};
  groups[1].deleted_rows = {1};
  groups[2].implicit_ids = true;
  groups[3].codec = block_codec::kZstd;
  Table table(groups);
  ASSERT_TRUE(table.t);
  const std::vector<std::string> names = {"n", "s", "d", "flag", "x", "b", "n"};
  // Id 3 is a gap, 21 is deleted and 150 is in no group, so these are left out. The rest come back
  // in the order asked, and the repeated 8 gives two rows. Repeated names are kept as well, which
  // puts the second "n" at column 7, after the id.
  auto rows = mmap_project_rows_by_ids(*table.t, std::vector<uint64_t>{8, 3, 21, 1, 8, 101, 150, 20, 22}, names);
  ASSERT_TRUE(rows.ok());
  ASSERT_EQ(rows.value().columns.size(), names.size() + 1);
  EXPECT_EQ(rows.value().columns[7].name, "n");
  expect_projected(rows.value(), {8, 1, 8, 101, 20, 22});

  // Descending ids give the same rows, in the order asked; no list reads every column.
  Table plain({group_of({1, 2, 4, 8}, 6), group_of({20, 21, 22}, 6)}, schema_of(6));
  ASSERT_TRUE(plain.t);
  auto down = mmap_project_rows_by_ids(*plain.t, std::vector<uint64_t>{22, 8, 4, 2}, std::nullopt);
  ASSERT_TRUE(down.ok());
  EXPECT_EQ(down.value().columns.size(), 7u);
  expect_projected(down.value(), {22, 8, 4, 2});
  // Vector columns have no one-value reader: a read of every column declines.
  EXPECT_FALSE(mmap_project_rows_by_ids(*table.t, std::vector<uint64_t>{1}, std::nullopt).applicable());

  auto none = mmap_project_rows_by_ids(*table.t, std::vector<uint64_t>{3, 21, 99}, std::vector<std::string>{"n"});
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(none.value().found, 0u);
  EXPECT_TRUE(none.value().columns.empty());

  struct Declined {
    std::vector<uint64_t> ids;
    std::vector<std::string> names;
  };
  // Each request is declined as a whole: the id column by name, an unknown name, a vector column,
  // and id 250 in the compressed group. mmap_read_columns differs here, as it drops names it does
  // not know.
  for (const Declined& d : std::vector<Declined>{{{1}, {"_id"}}, {{1}, {"nope"}}, {{1}, {"v"}}, {{250}, {"n"}}}) {
    EXPECT_FALSE(mmap_project_rows_by_ids(*table.t, d.ids, d.names).applicable()) << d.names[0];
  }
  // With the file closed an empty id list still succeeds, as it needs nothing from the file. A
  // list with an id is declined, not an error as in mmap_read_columns.
  table.t->edit_file()->reset();
  auto empty = mmap_project_rows_by_ids(*table.t, std::vector<uint64_t>{}, names);
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty.value().found, 0u);
  EXPECT_FALSE(mmap_project_rows_by_ids(*table.t, std::vector<uint64_t>{1}, names).applicable());
}

TEST(MmapRowReads, AtPositions) {
  std::vector<FixtureGroup> groups = {group_of({1, 2, 4, 8}), group_of({20, 21, 22})};
  groups[1].deleted_rows = {1};
  Table table(groups);
  ASSERT_TRUE(table.t);
  // Positions: 0..3 the first group, 4..6 the second (5 deleted).
  auto rows = mmap_project_rows_at_positions(*table.t, std::vector<uint64_t>{6, 5, 0, 7, 4, 3},
                                             std::vector<std::string>{"x", "_ID", "s", "d"});
  // Position 5 is deleted and 7 is past the end, so both drop out and the rest keep the order
  // asked: ids 22, 1, 20 and 8. "_ID" is accepted as the id column.
  ASSERT_TRUE(rows.ok());
  const ProjectedRows& r = rows.value();
  ASSERT_EQ(r.columns.size(), 4u);  // _id, then x, s and d in schema order
  EXPECT_EQ(r.columns[1].name, "x");
  EXPECT_EQ(r.columns[2].name, "s");
  expect_projected(r, {22, 1, 20, 8});

  // An empty name list asks for the count alone: position 1 is live and 5 is deleted, so one row
  // is found.
  auto found_only = mmap_project_rows_at_positions(*table.t, std::vector<uint64_t>{1, 5}, std::vector<std::string>{});
  ASSERT_TRUE(found_only.ok());
  EXPECT_EQ(found_only.value().found, 1u);
  EXPECT_TRUE(found_only.value().columns.empty());
  // Letter case is ignored for the id column but not for others, so "S" does not match s.
  EXPECT_FALSE(
      mmap_project_rows_at_positions(*table.t, std::vector<uint64_t>{1}, std::vector<std::string>{"S"}).applicable());
  EXPECT_FALSE(
      mmap_project_rows_at_positions(*table.t, std::vector<uint64_t>{1}, std::vector<std::string>{"v"}).applicable());
}

// Truncations and bit flips of a real table file: every reader answers with
// data, not applicable or an error, never crashes or reads out of bounds, and
// every batch it does answer is well formed.
TEST(MmapReadDamage, TruncationsAndBitFlips) {
  std::vector<FixtureGroup> groups = {group_of({1, 2, 5}), group_of(id_range(10, 150)), group_of(id_range(200, 150)),
                                      group_of(id_range(400, 60))};
  groups[1].codec = block_codec::kLz4;
  groups[1].deleted_rows = {3};
  groups[2].codec = block_codec::kZstd;
  groups[3].implicit_ids = true;
  groups[3].deleted_rows = {0, 59};
  const std::vector<uint8_t> good = testing::build_table_file(schema_of(), groups);
  testing::ScratchDir dir;
  const std::string path = (dir / "t.zarn").string();
  std::vector<size_t> all_columns(kColumns.size());
  for (size_t i = 0; i < all_columns.size(); ++i) all_columns[i] = i;

  // The seed is fixed and this generator's output is set by the standard, so a failing round can
  // be repeated.
  std::mt19937_64 rng(20261213);
  int answered = 0;
  for (int round = 0; round < 300; ++round) {
    std::vector<uint8_t> bytes = good;
    // A third of the rounds cut the file to a shorter length, possibly 0. The others flip one to
    // three bits, and two flips may hit the same bit and cancel out.
    if (round % 3 == 0) {
      bytes.resize(rng() % bytes.size());
    } else {
      for (int flips = 1 + int(rng() % 3); flips > 0; --flips) bytes[rng() % bytes.size()] ^= uint8_t(1u << (rng() % 8));
    }
    testing::write_bytes(path, bytes);
    OnDemandStorage t;
    t.set_path(path);
    t.edit_header()->row_count = 1;  // so that the id load reads the groups
    auto footer = load_footer_cached(t);
    // The scan below needs a footer, so a round without one ends here.
    if (!footer.ok() || !*footer) continue;
    auto batch = mmap_read_columns(t, std::nullopt, true, std::nullopt, true);
    if (batch.ok()) {
      // Cell values may have changed, so the test asks for a well-formed batch and not for the
      // original rows.
      EXPECT_TRUE(batch.value()->ValidateFull().ok()) << "round " << round;
      ++answered;
    }
    (void)ensure_ids_loaded(t);
    // Damage may leave the footer with fewer columns, so positions outside its schema are dropped
    // before the scan.
    std::vector<size_t> positions;
    for (size_t p : all_columns)
      if (p < (*footer)->schema.columns.size()) positions.push_back(p);
    (void)mmap_scan_columns(t, positions, **footer);
    // The ids touch all four groups, and position 400 below is past the 363 stored rows. Results
    // are discarded, because returning at all is what is tested here.
    const std::vector<uint64_t> ids = {1, 12, 250, 430, 5};
    for (uint64_t id : ids) (void)find_row_by_id(t, id);
    (void)mmap_project_rows_by_ids(t, ids, std::vector<std::string>{"n", "s", "d", "flag", "x", "b"});
    (void)mmap_project_rows_at_positions(t, std::vector<uint64_t>{0, 2, 3, 400}, std::vector<std::string>{"n", "s", "d"});
  }
  // Guards against a test that passes just because every damaged file was refused.
  EXPECT_GT(answered, 0);  // some damage (in values) still reads
}

}  // namespace
}  // namespace zarn::storage
