// The single-column filter scans over mapped table files, checked against a
// naive evaluation of the stored rows: random files of every row-group shape
// the writers produce (compressed, plain chunks, implicit ids, no chunk
// index, no zone map, groups written before later columns existed), with
// NULLs and deleted rows.
#include <arrow/api.h>
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <iterator>
#include <limits>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "storage/file/format/chunk_encoding.h"
#include "storage/file/mmap_scan/batch_scan.h"
#include "storage/file/mmap_scan/mapped_view.h"
#include "storage/file/mmap_scan/numeric_scans.h"
#include "storage/file/mmap_scan/string_scans.h"
#include "storage/file/on_demand_storage.h"
#include "storage/reads/scan.h"
#include "support/scratch_dir.h"
#include "support/scan_files.h"
#include "support/table_file_builder.h"
#include "support/table_files.h"

namespace zarn::storage {
namespace {

using testing::ScratchDir;
using testing::TestGroup;
using Positions = std::vector<uint64_t>;

using testing::kTwo53;
using testing::ModelRow;
using testing::RandomFile;
using testing::scan_schema;
using testing::Stored;
// Not exactly representable as a double: converting it rounds up to 2^63, so a comparison done in
// doubles would confuse the largest int64 with a bound just above it.
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Writes the groups as t.zarn in `dir` and opens that file, so a second call with the same
// directory would overwrite the first file. The checks are EXPECTs because ASSERT cannot be used
// in a function that returns a value. A failed open therefore comes back as nullptr, and callers
// must stop on it before dereferencing.
std::shared_ptr<OnDemandStorage> open_file(const ScratchDir& dir, const std::vector<TestGroup>& groups,
                                           const TableSchema& schema = scan_schema()) {
  const std::string path = (dir / "t.zarn").string();
  testing::write_bytes(path, testing::build_table_file(schema, groups));
  auto t = OnDemandStorage::open(path, Durability::Fast);
  EXPECT_TRUE(t.ok()) << t.error().message;
  return t.ok() ? *t : nullptr;
}

// The name must exist in scan_schema(), since the lookup result is dereferenced unchecked. Tests
// that build their own schema need their own lookup.
size_t column_of(std::string_view name) { return *scan_schema().column_index(name); }

using testing::in_list;
using testing::in_range;

// The reference answer for the scans. Positions count rows from 0 across the whole file, deleted
// ones included, and come out in ascending order. A deleted row or a NULL cell never matches and
// uses up none of the limit: if rows 0, 1 and 2 match but row 1 is deleted, a limit of 2 gives {0,
// 2}. A limit of 0 ends the loop before the first row, and no limit counts as UINT64_MAX.
Positions naive(const std::vector<ModelRow>& rows, size_t column, const std::function<bool(const Stored&)>& match,
                std::optional<uint64_t> limit) {
  Positions out;
  for (uint64_t p = 0; p < rows.size() && out.size() < limit.value_or(UINT64_MAX); ++p) {
    const ModelRow& row = rows[p];
    if (!row.deleted && row.cells[column] && match(*row.cells[column])) out.push_back(p);
  }
  return out;
}

// A scan has three outcomes: a value, an error, or not applicable. The last two both fail here,
// and the message tells them apart. The ASSERT leaves only this helper, so the calling test goes
// on with its next check.
void expect_positions(FastPath<Positions> got, const Positions& want, const std::string& what) {
  ASSERT_TRUE(got.ok()) << what << ": " << (got.is_error() ? got.error().message : "not applicable");
  EXPECT_EQ(got.value(), want) << what;
}

TEST(MmapScanFilters, ScansAgreeWithANaiveReadOfRandomFiles) {
  // Sixteen bounds, matching pick(16) below. The step after 2^53 is 2^53 + 2 because doubles have
  // no value between them, and ±2^63 sit at the edges of int64. Adding a bound without changing
  // the pick would leave it untested.
  const double bounds[] = {-kInf, -10.5, -2, -0.25, 0, 0.5, 1, 2.5, 3, 9.75, double(kTwo53),
                           double(kTwo53) + 2, 9223372036854775808.0, -9223372036854775808.0, kInf, std::nan("")};
  // The lists cover duplicates, values no double holds exactly, and a long unsorted list, as a
  // scan may treat each of these differently from a single value. A repeated value must not report
  // its row twice.
  const std::vector<int64_t> lists[] = {{3}, {3, 3, -2}, {kTwo53 + 1, kMax}, {kMin, 0, 1, 2, 4, 5, 6, 7, 8, 9, 10, 11,
                                                                          12, 13, 14, 15, 16, 17, -1}};
  const std::vector<std::string> strings[] = {{"s1"}, {""}, {"zz"}, {"s0", "s3", "s0"}, {"", "s4", "absent"}};
  const std::optional<uint64_t> limits[] = {std::nullopt, 0, 1, 3};
  for (uint32_t seed = 1; seed <= 40; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    ScratchDir dir;
    const RandomFile file(seed);
    auto t = open_file(dir, file.groups);
    ASSERT_TRUE(t);
    std::mt19937 rng(seed);
    // The distribution includes both ends, hence n - 1, and n must be at least 1. Every draw
    // advances the same generator, so adding or removing one changes all later queries of that
    // seed.
    auto pick = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
    for (int q = 0; q < 30; ++q) {
      const auto limit = limits[pick(4)];
      const std::string numeric[] = {"i", "u", "ts", "f", "b"};
      const std::string column = numeric[pick(5)];
      // The two bounds are drawn independently, so reversed ranges and NaN bounds occur too.
      // in_range decides what those should select.
      double lo = bounds[pick(16)], hi = bounds[pick(16)];
      // Makes roughly a quarter of the ranges single points, which independent draws would seldom
      // produce.
      if (pick(4) == 0) hi = lo;
      const std::string what = column + " in [" + std::to_string(lo) + ", " + std::to_string(hi) + "]";
      expect_positions(mmap_range_scan(*t, column, limit, lo, hi),
                       naive(file.rows, column_of(column), [&](const Stored& v) { return in_range(v, lo, hi); }, limit),
                       what);
      // The integer IN scan does not apply to the bool column, so comparing it with the naive read
      // would fail.
      if (column != "b") {
        const auto& list = lists[pick(4)];
        expect_positions(mmap_in_scan(*t, column, list, limit),
                         naive(file.rows, column_of(column), [&](const Stored& v) { return in_list(v, list); }, limit),
                         column + " IN list");
      }
      const std::string text = pick(2) ? "s" : "d";
      const auto& values = strings[pick(5)];
      // std::get throws on a cell of another type. This holds up because naive calls the match on
      // non-NULL cells only, and `text` names a string column.
      auto equal_any = [&](const Stored& v) {
        return std::find(values.begin(), values.end(), std::get<std::string>(v)) != values.end();
      };
      expect_positions(mmap_string_in_scan(*t, text, values, limit), naive(file.rows, column_of(text), equal_any, limit),
                       text + " IN strings");
      expect_positions(mmap_string_eq_scan(*t, text, values[0], limit),
                       naive(file.rows, column_of(text), [&](const Stored& v) { return std::get<std::string>(v) == values[0]; },
                             limit),
                       text + " = '" + values[0] + "'");
    }
  }
}

// The values sit at positions 0 to 5 while their ids run from 1 to 6, so a scan that returned ids
// instead of positions would fail. [1.5, 3.5] selects 2 and 3, at positions 1 and 2.
TEST(MmapScanFilters, FractionsAndLargeIntegersCompareExactly) {
  ScratchDir dir;
  TestGroup g;
  g.ids = {1, 2, 3, 4, 5, 6};
  const int64_t values[] = {1, 2, 3, kTwo53, kTwo53 + 1, kMax};
  g.columns = {ColumnData::Int64{{values, values + 6}}};
  auto t = open_file(dir, {g}, testing::make_schema({{"i", type_code::kInt64}}));
  ASSERT_TRUE(t);
  struct Case { double lo, hi; Positions want; };
  const Case cases[] = {
      {-kInf, 2.5, {0, 1}},                      // x < 2.5 holds 2
      {2.5, 2.5, {}},                           // x = 2.5 holds nothing
      {1.5, 3.5, {1, 2}},
      {double(kTwo53), double(kTwo53), {3}},    // not 2^53 + 1, which no double holds
      {double(kTwo53) + 2, kInf, {5}},
      {9223372036854775808.0, kInf, {}},        // above every int64, even the largest
      {std::nan(""), kInf, {}},
  };
  for (const Case& c : cases) expect_positions(mmap_range_scan(*t, "i", std::nullopt, c.lo, c.hi), c.want,
                                               std::to_string(c.lo) + ".." + std::to_string(c.hi));
  // Results follow row order, not list order: 2 is at position 1 and 2^53 + 1 at position 4.
  // Comparing as doubles would round 2^53 + 1 down to 2^53 and wrongly add position 3.
  expect_positions(mmap_in_scan(*t, "i", std::vector<int64_t>{kTwo53 + 1, 2}, std::nullopt), {1, 4}, "IN");
}

// Pins down which requests a scan declines as not applicable and which it reports as errors.
// Callers can tell the two apart, so moving a case from one to the other changes the contract.
TEST(MmapScanFilters, AnswersForOtherColumnsAndClosedFiles) {
  ScratchDir dir;
  const RandomFile file(3);
  auto t = open_file(dir, file.groups);
  ASSERT_TRUE(t);
  const std::vector<std::string> two = {"a", "b"};
  EXPECT_FALSE(mmap_range_scan(*t, "missing", std::nullopt, 0, 1).applicable());
  EXPECT_FALSE(mmap_range_scan(*t, "s", std::nullopt, 0, 1).applicable());
  EXPECT_FALSE(mmap_range_scan(*t, "bin", std::nullopt, 0, 1).applicable());
  EXPECT_FALSE(mmap_in_scan(*t, "b", std::vector<int64_t>{1}, std::nullopt).applicable());
  EXPECT_FALSE(mmap_in_scan(*t, "s", std::vector<int64_t>{1}, std::nullopt).applicable());
  EXPECT_FALSE(mmap_string_eq_scan(*t, "missing", "a", std::nullopt).applicable());
  EXPECT_FALSE(mmap_string_in_scan(*t, "i", two, std::nullopt).applicable());
  // A string equality on an existing non-string column is an error, whereas a missing column above
  // is merely not applicable. The IN scan with one value gives the same error, while with two
  // values on a non-string column it is not applicable.
  EXPECT_EQ(mmap_string_eq_scan(*t, "i", "a", std::nullopt).error(), invalid_input("column 'i' is not a string column"));
  EXPECT_EQ(mmap_string_in_scan(*t, "bin", std::vector<std::string>{"a"}, std::nullopt).error(),
            invalid_input("column 'bin' is not a string column"));
  // Empty lists touch nothing, not even the column.
  EXPECT_TRUE(mmap_in_scan(*t, "missing", {}, std::nullopt).ok());
  EXPECT_TRUE(mmap_string_in_scan(*t, "missing", {}, std::nullopt).ok());

  // Drops the open file while the storage object lives on. This has to come after the checks
  // above, as the scans below all fail from here on.
  t->edit_file()->reset();
  EXPECT_EQ(mmap_range_scan(*t, "i", std::nullopt, 0, 1).error(), not_connected("File not open for range scan"));
  // With a limit of 0 no row could be returned, yet the closed file is still reported: the open
  // check takes precedence over the shortcut for an empty answer.
  EXPECT_EQ(mmap_range_scan(*t, "i", 0, 0, 1).error(), not_connected("File not open for range scan"));
  EXPECT_EQ(mmap_in_scan(*t, "i", std::vector<int64_t>{1}, std::nullopt).error(),
            not_connected("File not open for IN scan"));
  EXPECT_EQ(mmap_string_eq_scan(*t, "s", "a", std::nullopt).error(), not_connected("File not open for string scan"));
  EXPECT_EQ(mmap_string_in_scan(*t, "s", two, std::nullopt).error(),
            not_connected("File not open for string IN scan"));
}

// Two groups large enough for the compact forms the writer picks
// (bit-packed integers, a float dictionary, a dictionary with two-byte
// codes), the second compressed, with NULLs and deleted rows: the scans that
// read the first in place agree with a naive read.
TEST(MmapScanFilters, CompactChunkFormsAgreeWithANaiveRead) {
  constexpr uint64_t kRows = 40000;
  const TableSchema schema = testing::make_schema({{"k", type_code::kInt64}, {"f", type_code::kFloat64},
                                                   {"d", type_code::kStringDict}, {"s", type_code::kString}});
  std::vector<ModelRow> model;
  std::vector<TestGroup> groups(2);
  for (uint64_t g = 0; g < 2; ++g) {
    TestGroup& group = groups[g];
    ColumnData::Int64 k;
    ColumnData::Float64 f;
    std::vector<std::string> texts;
    // One bitmap for each of the four columns, one bit per row, lowest bit first, with a set bit
    // meaning NULL. Row 16 is NULL and sets bit 0 of byte 2.
    group.nulls.assign(4, std::vector<uint8_t>(bitmap_bytes(kRows), 0));
    for (uint64_t r = 0; r < kRows; ++r) {
      group.ids.push_back(g * kRows + r + 1);
      // 7919 shares no factor with 1000, so the values run through 0 to 999 in scattered order, 40
      // times each per group. Row 1 of the first group gets 919. The floats take 97 distinct
      // quarters from 0 to 24, and the texts 300 distinct strings, more than one byte can number.
      k.values.push_back(int64_t((r * 7919 + g) % 1000));
      f.values.push_back(double((r + g) % 97) / 4);
      texts.push_back("v" + std::to_string((r * 31 + g) % 300));
      ModelRow row;
      // Deletions and NULLs follow different periods so that they also overlap: row 107 is the
      // first that is both (107 = 6 * 17 + 5 = 8 * 13 + 3).
      row.deleted = r % 17 == 5;
      // Deleted rows are numbered within their group, while the model and the scan results count
      // through the whole file.
      if (row.deleted) group.deleted.push_back(r);
      const bool null = r % 13 == 3;
      // A NULL row keeps a real value in its chunk: row 3 of the first group stores 757 in k. A
      // scan that looked at values without the bitmap could report such rows.
      if (null)
        for (auto& bits : group.nulls) bits[r / 8] |= uint8_t(1u << (r % 8));
      // The cells must follow the schema order k, f, d, s. The text appears twice because d and s
      // hold the same strings, one as a dictionary and one as plain chunks.
      for (Stored v : {Stored(k.values.back()), Stored(f.values.back()), Stored(texts.back()), Stored(texts.back())})
        row.cells.push_back(null ? std::nullopt : std::optional<Stored>(v));
      model.push_back(row);
    }
    const ColumnData plain = testing::strings(texts);
    group.columns = {k, f, *plain.build_string_dict(), plain};
  }
  groups[1].codec = block_codec::kZstd;
  ScratchDir dir;
  auto t = open_file(dir, groups, schema);
  ASSERT_TRUE(t);
  {
    // The first group holds the forms the test is about.
    auto footer = load_footer_cached(*t);
    ASSERT_TRUE(footer.ok() && *footer);
    std::ifstream in(t->path(), std::ios::binary);
    const std::vector<char> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Chunk offsets in the index are relative to the group's body, which starts after the group
    // header. A chunk opens with its null bitmap, and the encoding byte comes right behind it.
    // Reading it straight from the file works for the first group because its body is not
    // compressed.
    const uint64_t body = (*footer)->row_groups[0].offset + kRowGroupHeaderSize;
    auto encoding = [&](size_t column) { return uint8_t(file[body + (*footer)->chunk_index[0][column] + bitmap_bytes(kRows)]); };
    EXPECT_EQ(encoding(0), uint8_t(ChunkEncoding::BitPackInt64));
    EXPECT_EQ(encoding(1), uint8_t(ChunkEncoding::FloatDict));
    EXPECT_EQ(encoding(2), uint8_t(ChunkEncoding::StringDict));
  }
  auto column = [&](std::string_view name) { return *schema.column_index(name); };
  const std::vector<std::string> texts = {"v7", "v299", "absent"};
  // Without a limit both groups are read. With a limit of 3 each answer already fills up inside
  // the first group, which tests stopping early in the chunks read in place.
  for (const std::optional<uint64_t> limit : {std::optional<uint64_t>(), std::optional<uint64_t>(3)}) {
    expect_positions(mmap_range_scan(*t, "k", limit, 100, 199),
                     naive(model, column("k"), [](const Stored& v) { return in_range(v, 100, 199); }, limit), "k range");
    expect_positions(mmap_in_scan(*t, "k", std::vector<int64_t>{3, 500, 999}, limit),
                     naive(model, column("k"), [](const Stored& v) { return in_list(v, {3, 500, 999}); }, limit), "k IN");
    expect_positions(mmap_range_scan(*t, "f", limit, 1, 2),
                     naive(model, column("f"), [](const Stored& v) { return in_range(v, 1, 2); }, limit), "f range");
    // Integer list values have to match float cells: 2 is stored as 8 / 4 and 3 as 12 / 4, so with
    // the limit the answer is {8, 12, 105}, where 105 % 97 is 8 again.
    expect_positions(mmap_in_scan(*t, "f", std::vector<int64_t>{2, 3}, limit),
                     naive(model, column("f"), [](const Stored& v) { return in_list(v, {2, 3}); }, limit), "f IN");
    for (const char* name : {"d", "s"}) {
      auto any = [&](const Stored& v) { return std::find(texts.begin(), texts.end(), std::get<std::string>(v)) != texts.end(); };
      expect_positions(mmap_string_in_scan(*t, name, texts, limit), naive(model, column(name), any, limit), "IN texts");
      expect_positions(mmap_string_eq_scan(*t, name, "v7", limit),
                       naive(model, column(name), [](const Stored& v) { return std::get<std::string>(v) == "v7"; }, limit),
                       "= 'v7'");
    }
  }
}

TEST(MmapScanFilters, DamagedGroupsAreInvalidData) {
  ScratchDir dir;
  TestGroup g;
  for (uint64_t id = 1; id <= 200; ++id) g.ids.push_back(id);
  g.columns = {ColumnData::Int64{std::vector<int64_t>(200, 7)}};
  g.codec = block_codec::kZstd;
  const std::string path = (dir / "t.zarn").string();
  std::vector<uint8_t> bytes = testing::build_table_file(testing::make_schema({{"i", type_code::kInt64}}), {g});
  // Garbles the compressed body after its first bytes.
  for (size_t at = kHeaderSize + kRowGroupHeaderSize + 8; at < kHeaderSize + kRowGroupHeaderSize + 24; ++at)
    bytes[at] ^= 0x5a;
  // The loop above changes sixteen bytes, at offsets 8 to 23 of the body. XOR with a nonzero mask
  // alters every one of them whatever it held. The file and group headers stay intact.
  testing::write_bytes(path, bytes);
  auto t = OnDemandStorage::open(path, Durability::Fast);
  // Opening must still succeed: the damage lies in a group's body and is expected to surface when
  // a scan reads it.
  ASSERT_TRUE(t.ok()) << t.error().message;
  // The range admits every stored 7, so the group cannot be ruled out by its values.
  auto scanned = mmap_range_scan(**t, "i", std::nullopt, -kInf, kInf);
  ASSERT_TRUE(scanned.is_error());
  EXPECT_EQ(scanned.error().kind, ErrorKind::InvalidData) << scanned.error().message;
}

// ---- batch cursors ------------------------------------------------------------

ScanFilter::Ptr leaf(ScanFilter f) { return std::make_unique<ScanFilter>(std::move(f)); }

// Favours values where integer and float comparison part ways. Case 2 gives 2^53 + v for odd v and
// a value at or just below kMax for even v. Case 3 gives NaN unless v divides by 3, and otherwise
// up to ±1.2e19, beyond the int64 range. Draws 5 and 6 both fall to the default, so edges come up
// twice as often as any other kind.
ScanLiteral random_literal(std::mt19937& rng) {
  const int k = std::uniform_int_distribution<int>(0, 6)(rng);
  const int v = std::uniform_int_distribution<int>(-12, 12)(rng);
  switch (k) {
    case 0: return ScanLiteral::from_float(v / 4.0);
    case 1: return ScanLiteral::from_uint(uint64_t(v < 0 ? -v : v));
    case 2: return ScanLiteral::from_int(v % 2 ? kTwo53 + v : kMax - (v < 0 ? -v : v));
    case 3: return ScanLiteral::from_float(v % 3 ? std::nan("") : v * 1e18);
    case 4: return ScanLiteral::from_int(v);
    default: {  // the usual edges of a group's values
      const int64_t edges[] = {-10, 10, kMax, kMin, kTwo53 + 1, -kTwo53 - 1};
      // Adding 12 keeps the index from going negative: v = -9 gives 3 % 6 = 3, which is kMin.
      return ScanLiteral::from_int(edges[(v + 12) % 6]);
    }
  }
}

// Random trees over the numeric columns the zone maps cover, with leaves of
// every kind.
ScanFilter random_filter(std::mt19937& rng, int depth) {
  // At depth 0 only the four leaf kinds can be drawn, which ends the recursion. Above that, leaves
  // take four chances in seven, AND two and OR one.
  auto pick = [&](int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); };
  // One name is quoted and qualified with a table, so the filter has to resolve it to the plain
  // column f.
  const std::string columns[] = {"i", "\"t\".\"f\"", "u", "b"};
  const std::string column = columns[pick(4)];
  switch (depth > 0 ? pick(7) : pick(4)) {
    case 0: return ScanFilter::Compare{column, ScanOperator(pick(6)), random_literal(rng)};
    case 1: {
      ScanFilter::Range r{column, std::nullopt, std::nullopt};
      // Each bound is left out one time in three, so ranges open at one end or at both occur. The
      // flag says whether the bound itself is included.
      if (pick(3)) r.low = ScanBound{random_literal(rng), pick(2) == 0};
      if (pick(3)) r.high = ScanBound{random_literal(rng), pick(2) == 0};
      return r;
    }
    case 2: {
      ScanFilter::In in{column, {}};
      // May add nothing at all, leaving an empty list, which matches no row.
      for (int k = pick(4); k > 0; --k) in.values.push_back(random_literal(rng));
      return in;
    }
    case 3: return ScanFilter::IsNull{column, pick(2) == 0};
    // C++ does not fix which argument is evaluated first, so the tree built from a seed can differ
    // between compilers. The comparison is unaffected, since both scans of a query get the same
    // filter object.
    case 4: case 5: return ScanFilter::both(random_filter(rng, depth - 1), random_filter(rng, depth - 1));
    default: return ScanFilter::either(random_filter(rng, depth - 1), random_filter(rng, depth - 1));
  }
}

// The ids of every cursor's batches, cursor by cursor; with `filter`, only
// the rows it selects (none: the filter cannot be evaluated).
std::optional<std::vector<std::vector<int64_t>>> cursor_ids(std::vector<BatchCursor>& cursors,
                                                            const ScanFilter* filter) {
  std::vector<std::vector<int64_t>> out;
  for (BatchCursor& cursor : cursors) {
    // Added before anything is read, so a cursor without rows still has its entry and the result
    // is as long as the cursor list.
    out.emplace_back();
    for (;;) {
      auto batch = cursor.next();
      EXPECT_TRUE(batch.ok()) << batch.error().message;
      // An empty batch marks the end of the cursor. An error also leaves the loop, since carrying
      // on could repeat it forever.
      if (!batch.ok() || !*batch) break;
      auto selected = filter_scan_batch(project_scan_batch(**batch, 0), filter);
      // Gives up on the whole result, dropping ids already gathered and leaving the cursors partly
      // read.
      if (!selected.applicable()) return std::nullopt;
      EXPECT_TRUE(selected.ok());
      if (!selected.ok()) break;
      auto rows = scan_output_schema(std::move(selected).value());
      EXPECT_TRUE(rows.ok());
      // The cast is unchecked: it relies on the output having an _id column of int64 values.
      const auto& ids = static_cast<const arrow::Int64Array&>(*(*rows)->GetColumnByName("_id"));
      for (int64_t r = 0; r < ids.length(); ++r) out.back().push_back(ids.Value(r));
    }
  }
  return out;
}

// Removes the cursor boundaries but keeps the order, so two scans can be compared even if their
// groups are spread over cursors differently.
std::vector<int64_t> flat(const std::vector<std::vector<int64_t>>& parts) {
  std::vector<int64_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Runs each filter twice, once with the scan allowed to skip groups by it and once without, and
// then applies it to the rows both times. Skipping a group that held a match would make the pruned
// ids come up short.
TEST(MmapBatchScan, ZoneMapsPassOverOnlyGroupsWithoutMatches) {
  for (uint32_t seed = 1; seed <= 25; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    ScratchDir dir;
    RandomFile file(seed);
    // Taking the minimum keeps groups that were written with fewer columns as they are, since a
    // plain resize to 5 would add columns to them.
    for (auto& g : file.groups) g.columns.resize(std::min<size_t>(g.columns.size(), 5));  // the numeric columns
    const TableSchema schema = testing::make_schema({{"i", type_code::kInt64}, {"u", type_code::kUInt64},
                                                     {"ts", type_code::kTimestamp}, {"f", type_code::kFloat64},
                                                     {"b", type_code::kBool}});
    auto t = open_file(dir, file.groups, schema);
    ASSERT_TRUE(t);
    const std::vector<std::string> names = {"i", "f", "u", "b"};
    auto everything = mmap_batch_scan(*t, names, true, nullptr, 3);
    bool any_live = false;
    // A file without live rows makes the batch scan not applicable instead of giving empty
    // cursors, so the rest of the test is skipped for that seed.
    for (const ModelRow& r : file.rows) any_live |= !r.deleted;
    if (!any_live) {
      EXPECT_FALSE(everything.applicable());
      continue;
    }
    ASSERT_TRUE(everything.ok());
    const auto all = cursor_ids(everything.value(), nullptr);
    ASSERT_TRUE(all);
    std::vector<int64_t> live_ids;
    // Walks the model in step with the ids of the groups. It must advance for deleted rows too, or
    // every later id would be checked against the wrong row.
    uint64_t position = 0;
    for (const TestGroup& g : file.groups)
      for (uint64_t id : g.ids)
        if (!file.rows[position++].deleted) live_ids.push_back(int64_t(id));
    EXPECT_EQ(flat(*all), live_ids);

    std::mt19937 rng(seed);
    for (int q = 0; q < 150; ++q) {
      const ScanFilter filter = random_filter(rng, q % 3);
      // Both scans are opened anew for each query because reading a cursor uses it up.
      auto unpruned = mmap_batch_scan(*t, names, true, nullptr, 2);
      auto pruned = mmap_batch_scan(*t, names, true, &filter, 2);
      // Holds even when the filter rules out every group: that must give a successful scan without
      // rows, not a not-applicable one.
      ASSERT_TRUE(unpruned.ok() && pruned.ok());
      const auto want = cursor_ids(unpruned.value(), &filter);
      const auto got = cursor_ids(pruned.value(), &filter);
      // When the filter cannot be evaluated on the full scan there is nothing to compare. The
      // pruned scan may still succeed then, because it may have skipped the batches that posed the
      // problem.
      if (want) {
        ASSERT_TRUE(got);
        EXPECT_EQ(flat(*got), flat(*want)) << "query " << q;
      }
    }
  }
}

// Group k has ids 2k + 1 and 2k + 2, i values 10k and 10k + 5, and f equal to 10k in both rows.
// The gaps between groups let each expected answer below be worked out by hand.
TEST(MmapBatchScan, PartitionsAndSkips) {
  ScratchDir dir;
  std::vector<TestGroup> groups;
  for (uint64_t k = 0; k < 10; ++k) {
    TestGroup g;
    g.ids = {2 * k + 1, 2 * k + 2};
    const int64_t lo = 10 * int64_t(k);
    g.columns = {ColumnData::Int64{{lo, lo + 5}}, ColumnData::Float64{{double(lo), double(lo)}}};
    if (k == 9) g.deleted = {0, 1};
    groups.push_back(g);
  }
  auto t = open_file(dir, groups, testing::make_schema({{"i", type_code::kInt64}, {"f", type_code::kFloat64}}));
  ASSERT_TRUE(t);
  struct Shape { uint64_t partitions; std::vector<size_t> groups_per_cursor; };
  // Groups are dealt out in equal runs, rounded up: 10 over 4 gives runs of 3 and a last one of 1,
  // and 10 over 6 gives runs of 2, so only five cursors come back. Zero partitions acts like one.
  for (const Shape& shape : {Shape{4, {3, 3, 3, 1}}, Shape{6, {2, 2, 2, 2, 2}}, Shape{1, {10}}, Shape{0, {10}}}) {
    auto cursors = mmap_batch_scan(*t, std::nullopt, true, nullptr, shape.partitions);
    ASSERT_TRUE(cursors.ok());
    const auto ids = cursor_ids(cursors.value(), nullptr);
    ASSERT_EQ(ids->size(), shape.groups_per_cursor.size()) << shape.partitions;
    for (size_t c = 0; c < ids->size(); ++c) {
      // The fully deleted last group yields no rows.
      const size_t groups_read = std::min<size_t>(shape.groups_per_cursor[c], 9 - std::min<size_t>(9, c * shape.groups_per_cursor[0]));
      // c times the first run length is the cursor's first group. With 6 partitions cursor 4
      // starts at group 8, of which one live group remains, so 2 rows. With 4 partitions cursor 3
      // starts at the deleted group 9 and yields none.
      EXPECT_EQ((*ids)[c].size(), 2 * groups_read) << shape.partitions << " cursor " << c;
    }
  }

  // Groups read for a filter, by their first id.
  auto groups_read = [&](const ScanFilter& filter) {
    auto cursors = mmap_batch_scan(*t, std::nullopt, true, &filter, 1);
    EXPECT_TRUE(cursors.ok());
    std::vector<int64_t> firsts;
    // The filter went to the scan but not to cursor_ids, so whole groups come back. The odd id is
    // the first of its group: 2k + 1 stands for group k.
    for (int64_t id : flat(*cursor_ids(cursors.value(), nullptr)))
      if (id % 2 == 1) firsts.push_back(id);
    return firsts;
  };
  using V = ScanLiteral;
  // No row equals 12, but group 1 spans 10 to 15 and so cannot be excluded. 17 falls in the gap
  // between 15 and 20, which leaves no group.
  EXPECT_EQ(groups_read(ScanFilter::Compare{"i", ScanOperator::Eq, V::from_int(12)}), (std::vector<int64_t>{3}));
  EXPECT_TRUE(groups_read(ScanFilter::Compare{"i", ScanOperator::Eq, V::from_int(17)}).empty());
  EXPECT_EQ(groups_read(ScanFilter::Compare{"\"t\".\"i\"", ScanOperator::Lt, V::from_int(10)}),
            (std::vector<int64_t>{1}));
  // A float literal on an integer zone map keeps every group.
  EXPECT_EQ(groups_read(ScanFilter::Compare{"i", ScanOperator::Gt, V::from_float(84.5)}).size(), 9u);
  // Group 2 holds nothing but 20 in f and is kept all the same. Nine is every group except the
  // deleted one.
  EXPECT_EQ(groups_read(ScanFilter::Compare{"f", ScanOperator::NotEq, V::from_int(20)}).size(), 9u);
  // An integer literal does prune on a float column: only group 8 reaches 80.
  EXPECT_EQ(groups_read(ScanFilter::Compare{"f", ScanOperator::Ge, V::from_int(80)}), (std::vector<int64_t>{17}));
  EXPECT_TRUE(groups_read(ScanFilter::In{"i", {}}).empty());
  // 11 lies in group 1 and 41 in group 4, and the unsigned literal works against the signed
  // column.
  EXPECT_EQ(groups_read(ScanFilter::In{"i", {V::from_int(11), V::from_uint(41)}}), (std::vector<int64_t>{3, 9}));
  // Both bounds are exclusive, so group 1, which ends at 15, and group 3, which starts at 30, drop
  // out and group 2 remains.
  EXPECT_EQ(groups_read(ScanFilter::Range{"i", ScanBound{V::from_int(15), false}, ScanBound{V::from_int(30), false}}),
            (std::vector<int64_t>{5}));
  // OR keeps a group if either side may match: group 0 through i and group 3 through f.
  EXPECT_EQ(groups_read(ScanFilter::either(ScanFilter::Compare{"i", ScanOperator::Eq, V::from_int(0)},
                                           ScanFilter::Compare{"f", ScanOperator::Eq, V::from_float(30)})),
            (std::vector<int64_t>{1, 7}));
  // Groups 3 to 8 pass the comparison, and the null test rules out none of them.
  EXPECT_EQ(groups_read(ScanFilter::both(ScanFilter::Compare{"i", ScanOperator::Ge, V::from_int(30)},
                                         ScanFilter::IsNull{"i", false})).size(), 6u);
}

TEST(MmapBatchScan, NotApplicableWithoutLiveRowsAndNotOpen) {
  ScratchDir dir;
  TestGroup g;
  g.ids = {1, 2};
  g.columns = {ColumnData::Int64{{1, 2}}};
  g.deleted = {0, 1};
  auto t = open_file(dir, {g}, testing::make_schema({{"i", type_code::kInt64}}));
  ASSERT_TRUE(t);
  EXPECT_FALSE(mmap_batch_scan(*t, std::nullopt, true, nullptr, 4).applicable());

  // open_file uses a fixed file name, so the second file needs its own directory while the first
  // storage is still open.
  ScratchDir other;
  // Leaves one live row, so the scan cannot end as not applicable before it meets the closed file.
  g.deleted = {1};
  auto u = open_file(other, {g}, testing::make_schema({{"i", type_code::kInt64}}));
  ASSERT_TRUE(u);
  // Loads the footer while the file is still open, since it has to be read before the reset below.
  ASSERT_TRUE(load_footer_cached(*u).ok());
  u->edit_file()->reset();
  EXPECT_EQ(mmap_batch_scan(*u, std::nullopt, true, nullptr, 4).error(),
            not_connected("File not open for mmap batch scan"));
}

}  // namespace
}  // namespace zarn::storage
