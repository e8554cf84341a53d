// The multi-predicate scan (its driver and its per-predicate worker) and the
// string metadata scan over mapped table files: random files of every
// row-group shape checked against a naive read, small fixtures for the
// worker's records, zone maps and dictionaries, and damaged files.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "data/value.h"
#include "storage/file/format/chunk_encoding.h"
#include "storage/file/write/logged_insert.h"
#include "storage/file/mmap_scan/mapped_view.h"
#include "storage/file/mmap_scan/multi_predicate.h"
#include "storage/file/mmap_scan/numeric_scans.h"
#include "storage/file/mmap_scan/row_group_walk.h"
#include "storage/file/mmap_scan/string_metadata.h"
#include "storage/file/mmap_scan/string_scans.h"
#include "storage/file/log/row_log.h"
#include "storage/file/on_demand_storage.h"
#include "support/scan_files.h"
#include "support/scratch_dir.h"
#include "support/table_file_builder.h"
#include "support/table_files.h"

namespace zarn::storage {
namespace {

using testing::ModelRow;
using testing::RandomFile;
using testing::ScratchDir;
using testing::Stored;
using testing::TestGroup;
using Positions = std::vector<uint64_t>;
using P = MultiScanPredicate;
constexpr double kInf = std::numeric_limits<double>::infinity();

// Writes the groups as one table file named t.zarn in dir and opens it. The name is fixed, so a
// second call on the same directory would replace the first table's file, and each table in these
// tests gets its own ScratchDir. edit_footer lets a test falsify the footer while the file is
// built. A failed open is recorded and gives null, so callers assert the pointer before they use
// it.
std::shared_ptr<OnDemandStorage> open_file(const ScratchDir& dir, const TableSchema& schema,
                                           const std::vector<TestGroup>& groups,
                                           const std::function<void(FileFooter&)>& edit_footer = {}) {
  const std::string path = (dir / "t.zarn").string();
  testing::write_bytes(path, testing::build_table_file(schema, groups, edit_footer));
  auto t = OnDemandStorage::open(path, Durability::Fast);
  EXPECT_TRUE(t.ok()) << t.error().message;
  return t.ok() ? *t : nullptr;
}

// Whether a stored row satisfies one predicate (a missing column never does).
bool satisfies(const ModelRow& row, const P& p) {
  // The position is looked up in testing::scan_schema(), so this reference check fits only rows
  // whose cells follow that schema. A missing column and an empty cell must both be caught before
  // either optional is dereferenced.
  const auto position = testing::scan_schema().column_index(p.column);
  if (!position || !row.cells[*position]) return false;
  const Stored& v = *row.cells[*position];
  // The string kinds read the cell with std::get<std::string>, which throws for another stored
  // type. The random test therefore draws string predicates only on "s", "d" and a missing column.
  switch (p.kind) {
    case P::Kind::Range: return testing::in_range(v, p.lo, p.hi);
    case P::Kind::IntegerIn: return testing::in_list(v, p.integers);
    case P::Kind::StringEqual: return std::get<std::string>(v) == p.text;
    case P::Kind::StringIn:
      return std::find(p.texts.begin(), p.texts.end(), std::get<std::string>(v)) != p.texts.end();
  }
  return false;
}

// A FastPath holds rows, an error or "not applicable", and the message tells the last two apart.
// The ASSERT ends only this helper, not the calling test, so a loop over many chains goes on after
// a failure.
void expect_rows(FastPath<Positions> got, const Positions& want, const std::string& what) {
  ASSERT_TRUE(got.ok()) << what << ": " << (got.is_error() ? got.error().message : "not applicable");
  EXPECT_EQ(got.value(), want) << what;
}

TEST(MmapMultiPredicateScan, UnionAgreesWithANaiveReadOfRandomFiles) {
  // The two ends of a range are drawn independently from this list, so reversed ranges such as 3
  // to -2 and ranges with a NaN end can occur too. The scan must then agree with what
  // testing::in_range says.
  const double bounds[] = {-kInf, -10.5, -2, 0, 0.5, 1, 2.5, 3, 9.75, kInf, std::nan("")};
  // The order counts: ranges draw from all six names, integer IN lists only from the first four,
  // which leaves out "b" and "missing". In the same way string IN lists draw only "s" and "d" from
  // texts.
  const std::string numeric[] = {"i", "u", "ts", "f", "b", "missing"};
  const std::string texts[] = {"s", "d", "missing"};
  const std::string values[] = {"s1", "", "zz", "s3"};
  const std::optional<uint64_t> limits[] = {std::nullopt, 0, 2, 5};
  for (uint32_t seed = 1; seed <= 30; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    ScratchDir dir;
    const RandomFile file(seed);
    auto t = open_file(dir, testing::scan_schema(), file.groups);
    ASSERT_TRUE(t);
    std::mt19937 rng(seed);
    // n must be at least 1, because n - 1 wraps for 0. Some calls draw twice within one argument
    // list, where C++ leaves the order open, so a seed need not give the same chain under another
    // compiler. The check still holds, since the expected rows come from the chain itself.
    auto pick = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
    for (int q = 0; q < 25; ++q) {
      std::vector<P> chain;
      std::string what;
      // Mostly the combined pass; a string IN list or a single leaf takes the separate scans.
      const size_t leaves = q % 7 == 0 ? 1 : 2 + pick(2);
      // A single leaf comes up for q = 0, 7, 14 and 21, otherwise two or three. A string IN list
      // needs q to be a multiple of 5, because pick(3) yields only 0 to 2 and never reaches the
      // default branch.
      for (size_t k = 0; k < leaves; ++k) {
        switch (pick(q % 5 == 0 ? 4 : 3)) {
          case 0: chain.push_back(P::range(numeric[pick(6)], bounds[pick(11)], bounds[pick(11)])); break;
          // The first value runs from -3 to 3. A draw of 5 gives 2 and so a list that holds 2
          // twice, which must not list a row twice.
          case 1: chain.push_back(P::integer_in(numeric[pick(4)], {int64_t(pick(7)) - 3, 2})); break;
          case 2: chain.push_back(P::string_equal(texts[pick(3)], values[pick(4)])); break;
          default: chain.push_back(P::string_in(texts[pick(2)], {values[pick(4)], values[pick(4)]})); break;
        }
        what += " OR " + chain.back().column;
      }
      const auto limit = limits[pick(4)];
      // The reference walks positions upward and stops at the limit, so it wants the lowest
      // matching positions. A deleted row still uses up its position: p counts stored rows, not
      // visible ones. A limit of 0 ends the loop before the first row.
      Positions want;
      for (uint64_t p = 0; p < file.rows.size() && want.size() < limit.value_or(UINT64_MAX); ++p)
        if (!file.rows[p].deleted &&
            std::any_of(chain.begin(), chain.end(), [&](const P& leaf) { return satisfies(file.rows[p], leaf); }))
          want.push_back(p);
      expect_rows(multi_predicate_scan(*t, chain, limit), want, what);
    }
  }
}

// Two groups: n = 5, 5, 5, 7 with row 1 deleted and row 2 NULL in every
// column, then n = 100..103; s and d hold the same texts, and d's second
// group holds no "a".
std::vector<TestGroup> two_groups() {
  TestGroup a, b;
  a.ids = {1, 2, 3, 4};
  b.ids = {5, 6, 7, 8};
  // Positions 0 to 3 belong to a, 4 to 7 to b. Rows 1 and 2 still store n = 5 beneath the deletion
  // and the NULL, and row 2 also stores "a", so a scan that ignored either mark would return extra
  // rows.
  a.columns = {ColumnData::Int64{{5, 5, 5, 7}}, testing::strings({"a", "y", "a", "ab"})};
  b.columns = {ColumnData::Int64{{100, 101, 102, 103}}, testing::strings({"x", "q", "x", "x"})};
  // d is derived from column 1 once s is in place, so the two columns hold equal texts in two
  // encodings, and each group gets a dictionary of its own.
  for (TestGroup* g : {&a, &b}) g->columns.push_back(*g->columns[1].build_string_dict());
  a.deleted = {1};
  // One bitmap byte per column, lowest bit first: 0b0100 marks row 2 in n, s and d alike.
  a.nulls.assign(3, {0b0100});
  return {a, b};
}
TableSchema two_group_schema() {
  return testing::make_schema({{"n", type_code::kInt64}, {"s", type_code::kString}, {"d", type_code::kStringDict}});
}

TEST(MmapMultiPredicateScan, ChainsOverKnownGroups) {
  ScratchDir dir;
  auto t = open_file(dir, two_group_schema(), two_groups());
  ASSERT_TRUE(t);
  struct Case { std::vector<P> chain; Positions want; };
  // In the second chain s = "x" gives rows 4, 6 and 7 while the list gives 3 and 5, so the two
  // must be merged into position order. In the last chain n = 5 leaves only row 0 once rows 1 and
  // 2 drop out, and the texts add 3 and 5.
  const Case cases[] = {
      {{P::range("n", 5, 7), P::string_equal("d", "a")}, {0, 3}},       // row 0 matches both, listed once
      {{P::string_equal("s", "x"), P::integer_in("n", {101, 7})}, {3, 4, 5, 6, 7}},
      {{P::string_equal("nope", "a"), P::range("n", 100, 100)}, {4}},  // a missing column adds nothing
      {{P::string_equal("s", "aa"), P::range("n", 1000, 2000)}, {}},    // same length as "ab", other bytes
      {{P::string_equal("d", ""), P::range("n", -kInf, 4)}, {}},
      {{P::range("n", 5, 5), P::string_in("s", {"q", "ab"})}, {0, 3, 5}},
  };
  for (const Case& c : cases) {
    std::string what;
    for (const P& p : c.chain) what += p.column + " ";
    expect_rows(multi_predicate_scan(*t, c.chain, std::nullopt), c.want, what);
    // The limit applies to the union, not to the first predicate: in the second chain "x" first
    // appears at row 4, but the list matches row 3, so row 3 is the answer.
    expect_rows(multi_predicate_scan(*t, c.chain, 1),
                c.want.empty() ? Positions{} : Positions{c.want.front()}, what + "limit 1");
  }
  // An empty chain is still answered, with no rows, rather than refused as not applicable.
  expect_rows(multi_predicate_scan(*t, {}, std::nullopt), {}, "no predicates");

  // A leaf no scan can answer (a range over text) makes the whole chain not
  // applicable, on the combined pass and on the separate scans alike: its
  // rows are never left out of the union.
  for (const std::vector<P>& chain : {std::vector<P>{P::range("s", 0, 10), P::string_equal("d", "a")},
                                      std::vector<P>{P::range("s", 0, 10), P::string_in("d", {"a"})},
                                      std::vector<P>{P::string_in("d", {"x"}), P::range("d", 0, 10)}})
    EXPECT_FALSE(multi_predicate_scan(*t, chain, std::nullopt).applicable()) << chain.front().column;

  // A chain the worker cannot take goes to the separate scans, which report
  // what they report alone.
  const std::vector<P> text_on_numbers = {P::string_equal("n", "5"), P::range("n", 5, 5)};
  // A range over text is merely not applicable, but text equality on a numeric column is an error,
  // and the valid range beside it must not hide that.
  EXPECT_EQ(multi_predicate_scan(*t, text_on_numbers, std::nullopt).error(),
            invalid_input("column 'n' is not a string column"));

  // Empties the file handle while the table object lives on. This has to stay the last step, since
  // scans on t fail from here on.
  t->edit_file()->reset();
  const std::vector<P> two = {P::range("n", 5, 5), P::string_equal("d", "a")};
  EXPECT_EQ(multi_predicate_scan(*t, two, std::nullopt).error(), not_connected("File not open for multi-pred scan"));
}

TEST(MmapMultiPredicateScan, WorkerRecords) {
  ScratchDir dir;
  auto t = open_file(dir, two_group_schema(), two_groups());
  ASSERT_TRUE(t);
  auto footer = load_footer_cached(*t);
  ASSERT_TRUE(footer.ok() && *footer);
  auto mapped = MappedTable::lock_or_fail(*t, "not open");
  ASSERT_TRUE(mapped.ok());
  const auto tasks = row_group_tasks(**footer);
  // shared points at the footer and views the mapped bytes, so footer, mapped and tasks must stay
  // alive for as long as run is called.
  const MultiScanShared shared{mapped->bytes(), &**footer, tasks, std::nullopt};
  auto run = [&](ScanRequest r) { return multi_pred_scan_rg_worker(r, resolve_column(**footer, r.column), shared); };

  // Sets only what the kinds have in common; the caller adds value, lo and hi, or values to suit
  // the kind.
  auto request = [](ScanRequest::Kind kind, std::string_view column) {
    ScanRequest r;
    r.kind = kind;
    r.column = column;
    return r;
  };
  // "q" stands only in the second group's dictionary, at row 5, so the first group must contribute
  // nothing without failing the scan.
  ScanRequest absent = request(ScanRequest::Kind::StringEqual, "d");
  absent.value = "q";
  expect_rows(run(absent), {5}, "dictionary value of the second group only");
  absent.value = "zzz";
  expect_rows(run(absent), {}, "value in no dictionary");
  // The bounds admit any number, so the empty answer can come only from the missing column.
  ScanRequest missing = request(ScanRequest::Kind::Range, "nope");
  missing.lo = -kInf;
  missing.hi = kInf;
  expect_rows(run(missing), {}, "missing column");
  // 5 is stored in rows 0, 1 and 2, of which row 1 is deleted and row 2 is NULL; 103 is row 7.
  const int64_t list[] = {5, 103};
  ScanRequest in = request(ScanRequest::Kind::IntegerIn, "n");
  in.values = list;
  expect_rows(run(in), {0, 7}, "IN skips the deleted and the NULL row");

  // Called directly, the worker answers a type mismatch with "not applicable", even for text
  // equality on numbers. The error that multi_predicate_scan gives for such a chain comes from the
  // separate scans.
  EXPECT_FALSE(run(request(ScanRequest::Kind::StringEqual, "n")).applicable());
  EXPECT_FALSE(run(request(ScanRequest::Kind::Range, "s")).applicable());
}

// The first group's block is cut short in the directory; its zone map still
// says n lies in 5..7.
TEST(MmapMultiPredicateScan, ZoneMapsPassOverGroupsUnreadAndDamageIsInvalidData) {
  ScratchDir dir;
  auto t = open_file(dir, two_group_schema(), two_groups(), [](FileFooter& f) { f.row_groups[0].size = 40; });
  ASSERT_TRUE(t);
  // Both ranges lie above 7, the top of the first group's zone map. The group that is passed over
  // still counts its four rows, so the second group's first match is position 4, not 0.
  expect_rows(multi_predicate_scan(*t, std::vector<P>{P::range("n", 100, 101), P::range("n", 103, 200)},
                                   std::nullopt),
              {4, 5, 7}, "the damaged group is never read");
  expect_rows(mmap_range_scan(*t, "n", std::nullopt, 50, kInf), {4, 5, 6, 7}, "single scan");
  // These scans cannot pass over the first group: 5 lies within its zone map and "a" is stored in
  // it. The intact match at n = 100 must not come back as a partial answer.
  for (auto got : {multi_predicate_scan(*t, std::vector<P>{P::range("n", 5, 5), P::range("n", 100, 100)},
                                        std::nullopt),
                   mmap_range_scan(*t, "n", std::nullopt, 5, 5), mmap_string_eq_scan(*t, "s", "a", std::nullopt)}) {
    ASSERT_TRUE(got.is_error());
    EXPECT_EQ(got.error().kind, ErrorKind::InvalidData) << got.error().message;
  }
}

// Groups large enough to be scanned by pool tasks: their rows join in
// directory order, and a damaged group is the scan's error unless its zone
// map rules it out.
TEST(MmapScanDamage, GroupsScannedInParallelJoinInOrder) {
  constexpr uint64_t kRows = 30000;
  // Spread over the whole 64-bit range, so that the chunks stay plain.
  auto value = [](uint64_t p) { return static_cast<int64_t>(p * 0x9E3779B97F4A7C15u + 1); };
  std::vector<TestGroup> groups(3);
  for (uint64_t k = 0; k < 3; ++k) {
    ColumnData::Int64 v;
    for (uint64_t r = 0; r < kRows; ++r) {
      groups[k].ids.push_back(k * kRows + r + 1);
      v.values.push_back(value(k * kRows + r));
    }
    groups[k].columns = {v};
  }
  // Row 0 of the third group is position 60000, which the expected rows below leave out.
  groups[2].deleted = {0};
  const TableSchema schema = testing::make_schema({{"v", type_code::kInt64}});
  Positions want;
  for (uint64_t p = 0; p < 3 * kRows; ++p)
    if (p != 2 * kRows && value(p) >= 0) want.push_back(p);
  {
    ScratchDir dir;
    auto t = open_file(dir, schema, groups);
    ASSERT_TRUE(t);
    expect_rows(mmap_range_scan(*t, "v", std::nullopt, 0, kInf), want, "every group");
    ASSERT_LT(value(1), 0);
    // value(1) is negative, so the range misses it and only the list can add position 1. value(2 *
    // kRows) belongs to the deleted row and must add nothing.
    const std::vector<P> chain = {P::range("v", 0, kInf), P::integer_in("v", {value(1), value(2 * kRows)})};
    want.insert(std::lower_bound(want.begin(), want.end(), 1), 1);  // the deleted row stays out
    expect_rows(multi_predicate_scan(*t, chain, std::nullopt), want, "two predicates");
  }
  ScratchDir dir;
  auto t = open_file(dir, schema, groups, [](FileFooter& f) {
    f.row_groups[1].size = 40;
    f.zone_maps[1][0] = ZoneMapEntry::of_ints(0, 1, 2);  // the damaged group claims only 1 and 2
  });
  ASSERT_TRUE(t);
  // An unbounded range cannot rule out the group that claims 1 to 2, so its block is read. Its
  // 30000 ids need 240000 bytes where the directory grants the block 40.
  auto damaged = mmap_range_scan(*t, "v", std::nullopt, -kInf, kInf);
  ASSERT_TRUE(damaged.is_error());
  EXPECT_EQ(damaged.error(), invalid_data("RG IDs truncated"));
  Positions outside;
  // Leaves out the damaged group, positions 30000 to 59999, and the deleted row at 60000. The
  // upper bound 0 lies below the claimed minimum of 1, which is what lets the scan pass over the
  // group.
  for (uint64_t p = 0; p < 3 * kRows; ++p)
    if ((p < kRows || p > 2 * kRows) && value(p) <= 0) outside.push_back(p);
  expect_rows(mmap_range_scan(*t, "v", std::nullopt, -kInf, 0), outside, "the damaged group ruled out");
  EXPECT_GT(outside.size(), kRows / 2);
}

// Random bytes of random files flipped, and block sizes cut: every scan
// answers rows or an invalid-data error, and reads nothing outside the file
// (the sanitizer build checks that).
TEST(MmapScanDamage, DamagedBlocksNeverCrashTheScans) {
  int opened_files = 0;
  for (uint32_t seed = 1; seed <= 40; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    RandomFile file(seed);
    for (TestGroup& g : file.groups) g.codec = block_codec::kNone;  // damage reaches the decoders, not the codecs
    std::mt19937 rng(seed);
    std::vector<uint8_t> bytes = testing::build_table_file(testing::scan_schema(), file.groups, [&](FileFooter& f) {
      if (rng() % 3 == 0) {
        RowGroupMeta& g = f.row_groups[rng() % f.row_groups.size()];
        // The subtraction leaves between 1 byte and the full size, and the maximum then keeps at
        // least the row-group header.
        g.size = std::max<uint64_t>(kRowGroupHeaderSize, g.size - rng() % g.size);
      }
    });
    // The footer's offset is read from the header, so that the flips land only between the two and
    // leave both as written.
    const uint64_t footer_offset = load_le<uint64_t>(bytes.data() + 76);
    for (int flips = 0; flips < 12; ++flips) {
      const uint64_t at = kHeaderSize + rng() % (footer_offset - kHeaderSize);
      bytes[at] = uint8_t(rng());
    }
    ScratchDir dir;
    const std::string path = (dir / "t.zarn").string();
    testing::write_bytes(path, bytes);
    auto opened = OnDemandStorage::open(path, Durability::Fast);
    // Opening may refuse a file; the count after the loop makes sure that more than half of the 40
    // are still scanned.
    if (!opened.ok()) continue;
    OnDemandStorage& t = **opened;
    // Rows and "not applicable" pass without comparison, since a changed byte may simply change a
    // value. Only the kind of an error is pinned.
    auto check = [](const auto& got, const char* what) {
      if (got.is_error()) {
        EXPECT_EQ(got.error().kind, ErrorKind::InvalidData) << what << ": " << got.error().message;
      }
    };
    const std::vector<std::string> two = {"s1", ""};
    for (const char* column : {"i", "u", "ts", "f", "b"}) {
      check(mmap_range_scan(t, column, std::nullopt, -3, 3), column);
      check(mmap_range_scan(t, column, 2, -kInf, kInf), column);
      check(mmap_in_scan(t, column, std::vector<int64_t>{1, 2}, std::nullopt), column);
    }
    for (const char* column : {"s", "d"}) {
      check(mmap_string_eq_scan(t, column, "s2", std::nullopt), column);
      check(mmap_string_in_scan(t, column, two, std::nullopt), column);
      check(mmap_string_in_count(t, column, two), column);
    }
    const std::vector<P> chain = {P::range("i", 0, 5), P::string_equal("d", "s1"), P::integer_in("f", {1})};
    check(multi_predicate_scan(t, chain, std::nullopt), "multi-predicate");
    check(multi_predicate_scan(t, chain, 3), "multi-predicate");
    auto metadata = mmap_string_metadata_scan(t, "d", "s1");
    if (!metadata.ok()) {
      EXPECT_EQ(metadata.error().kind, ErrorKind::InvalidData) << metadata.error().message;
    }
    ++opened_files;
  }
  EXPECT_GT(opened_files, 20);  // the damage lies in blocks, which opening does not read
}

// A bit-packed chunk whose count times width comes within 8 of 2^64: the
// byte length of its packed bits must not wrap around to a small number.
TEST(MmapScanDamage, BitPackedSizesThatOverflowAreInvalidData) {
  TestGroup g;
  ColumnData::Int64 k;
  for (uint64_t r = 0; r < 64; ++r) {
    g.ids.push_back(r + 1);
    k.values.push_back(int64_t(r % 5));
  }
  g.columns = {k};
  const TableSchema schema = testing::make_schema({{"k", type_code::kInt64}});
  std::vector<uint8_t> bytes = testing::build_table_file(schema, {g});
  // The 64 ids take 512 bytes; the deletion vector and the null bitmap need one bit per row, 8
  // bytes each. The column's chunk starts right behind them.
  const uint64_t chunk = kHeaderSize + kRowGroupHeaderSize + 8 * 64 + 8 + 8;  // ids, deletion vector, null bitmap
  // Ties the computed offset to the real layout: if the writer placed or encoded the chunk
  // otherwise, the test would stop here instead of overwriting unrelated bytes.
  ASSERT_EQ(bytes[chunk], uint8_t(ChunkEncoding::BitPackInt64));
  // Rounding up to bytes adds 7 bits, and 2^64 - 5 + 7 wraps to 2, which makes zero whole bytes. A
  // length worked out that way would seem to fit into any chunk.
  const uint64_t count = (~uint64_t{0} - 4) / 59;  // 59 * count = 2^64 - 5
  store_le<uint64_t>(bytes.data() + chunk + 1, count);
  // 59 is a possible width for 64-bit values, so the width alone gives no reason to refuse the
  // chunk; only its product with the count does.
  bytes[chunk + 9] = 59;
  ScratchDir dir;
  const std::string path = (dir / "t.zarn").string();
  testing::write_bytes(path, bytes);
  auto t = OnDemandStorage::open(path, Durability::Fast);
  ASSERT_TRUE(t.ok()) << t.error().message;
  for (auto got : {mmap_range_scan(**t, "k", std::nullopt, 0, 3), mmap_in_scan(**t, "k", std::vector<int64_t>{1}, 2)}) {
    ASSERT_TRUE(got.is_error());
    EXPECT_EQ(got.error().kind, ErrorKind::InvalidData) << got.error().message;
  }
}

// ---- string metadata scan ----------------------------------------------------

TestGroup text_group(uint64_t first_id, const std::vector<std::string>& values) {
  // The columns are d and then s, the order of the schemas below. first_id lets a second group
  // continue the ids of the first.
  TestGroup g;
  for (uint64_t i = 0; i < values.size(); ++i) g.ids.push_back(first_id + i);
  const ColumnData plain = testing::strings(values);
  g.columns = {*plain.build_string_dict(), plain};
  return g;
}

TEST(MmapStringMetadataScan, ProvesOnlyWhatEveryRowHolds) {
  const TableSchema schema = testing::make_schema({{"d", type_code::kStringDict}, {"s", type_code::kString}});
  const std::vector<std::string> all_a(200, "a");
  std::vector<std::string> one_b = all_a;
  one_b[150] = "b";
  // The defaults describe a search for "a" in d that proves nothing, so a case spells out only
  // what differs from that.
  struct Case {
    const char* what;
    std::vector<TestGroup> groups;
    std::string column = "d";
    std::string value = "a";
    bool want = false;
  };
  std::vector<Case> cases = {
      {"no groups", {}, "d", "a", true},
      {"every row holds the value", {text_group(1, all_a), text_group(201, {"a", "a"})}, "d", "a", true},
      {"every row holds another value", {text_group(1, all_a)}, "d", "b"},
      {"a second value in one group", {text_group(1, all_a), text_group(201, one_b)}},
      {"a plain string column", {text_group(1, all_a)}, "s"},
      {"a missing column", {text_group(1, all_a)}, "nope"},
  };
  Case null_row{"one NULL row", {text_group(1, all_a), text_group(201, all_a)}};
  // Only d gets a bitmap. Bit 3 of its third byte is row 2 * 8 + 3 = 19 of the second group.
  null_row.groups[1].nulls = {{0, 0, 0b1000}};
  Case deleted{"one deleted row", {text_group(1, all_a), text_group(201, all_a)}};
  // The deleted row holds "a" like the rest, so a false answer means "not proven", not that some
  // row differs. The same goes for the compressed group and the one without a chunk index.
  deleted.groups[0].deleted = {7};
  Case compressed{"a compressed group", {text_group(1, all_a), text_group(201, all_a)}};
  compressed.groups[1].codec = block_codec::kZstd;
  Case unindexed{"a group without chunk index", {text_group(1, all_a)}};
  unindexed.groups[0].chunk_index = false;
  for (Case c : {null_row, deleted, compressed, unindexed}) cases.push_back(c);

  for (const Case& c : cases) {
    ScratchDir dir;
    auto t = open_file(dir, schema, c.groups);
    ASSERT_TRUE(t);
    auto got = mmap_string_metadata_scan(*t, c.column, c.value);
    ASSERT_TRUE(got.ok()) << c.what << ": " << got.error().message;
    EXPECT_EQ(*got, c.want) << c.what;
  }
}

TEST(MmapStringMetadataScan, ChangesOutsideTheFileAndDamage) {
  const TableSchema schema = testing::make_schema({{"d", type_code::kStringDict}, {"s", type_code::kString}});
  const std::vector<TestGroup> groups = {text_group(1, {"a", "a", "a"})};
  // An error also returns false but records a failure, so an EXPECT_FALSE below cannot pass
  // quietly because of one.
  auto proves = [](OnDemandStorage& t) {
    auto got = mmap_string_metadata_scan(t, "d", "a");
    EXPECT_TRUE(got.ok()) << got.error().message;
    return got.ok() && *got;
  };
  {
    ScratchDir dir;
    auto t = open_file(dir, schema, groups);
    // The proof has to succeed first, so that the false below can be put down to the log written
    // in between.
    ASSERT_TRUE(t && proves(*t));
    std::ofstream(delta_file_path(t->path())) << "pending rows";
    EXPECT_FALSE(proves(*t)) << "a pending-row log";
  }
  {
    ScratchDir dir;
    auto t = open_file(dir, schema, groups);
    ASSERT_TRUE(t);
    // The update lives in the table object while the file still holds "a" in each row, so the
    // file's metadata alone would go on proving the value.
    t->edit_delta_store()->put(2, "d", data::Value::string("b"));
    EXPECT_FALSE(proves(*t)) << "a pending cell update";
  }
  {
    ScratchDir dir;
    auto t = open_file(dir, schema, groups);
    ASSERT_TRUE(t);
    const std::vector<ValueRow> rows = {{{"d", data::Value::string("b")}, {"s", data::Value::string("b")}}};
    ASSERT_TRUE(insert_rows_wal(*t, rows).ok());
    EXPECT_FALSE(proves(*t)) << "a row held in memory";
  }
  {
    // The file shrinks under a table that holds its footer and map.
    ScratchDir dir;
    auto t = open_file(dir, schema, groups);
    ASSERT_TRUE(t && proves(*t));
    // The cached footer now describes bytes the file no longer has. On POSIX systems touching
    // mapped pages past a file's end raises SIGBUS, so the scan must answer from the current
    // length, with an error.
    std::filesystem::resize_file(t->path(), kHeaderSize + 40);
    auto got = mmap_string_metadata_scan(*t, "d", "a");
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error(), invalid_data("RG extends past EOF"));
    t->edit_file()->reset();
    EXPECT_EQ(mmap_string_metadata_scan(*t, "d", "a").error(),
              not_connected("File not open for string metadata scan"));
  }
}

}  // namespace
}  // namespace zarn::storage
