// The numeric group scan over table files of every group shape (compressed
// or not, with or without chunk index and zone maps, groups written before
// a column existed), checked against a fold of the same rows in file order.
#include "kernels/groups/numeric_group_scan.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <optional>

#include "storage/file/format/block_codec.h"
#include "support/scratch_dir.h"
#include "support/numeric_group_rows.h"
#include "support/table_file_builder.h"

namespace zarn::storage {
namespace {

using testing::ScratchDir;
using testing::TestGroup;

constexpr int64_t kBig = (int64_t{1} << 55) + 3;
const double kNaN = std::numeric_limits<double>::quiet_NaN();

using Row = testing::NumericRow;
using testing::GroupShape;
using testing::same_bits;

// The fold of the rows in file order: groups by first appearance. With
// `quotient` the key is k / n; with `n_range` only rows whose n lies in it
// count.
NumericGroups reference(const std::vector<Row>& rows, int64_t modulus, bool quotient = false,
                        std::optional<std::pair<int64_t, int64_t>> n_range = std::nullopt,
                        std::optional<std::pair<int64_t, int64_t>> k_range = std::nullopt,
                        const std::function<int64_t(int64_t)>& relabel = {}) {
  NumericGroups out;
  out.float_values = {0, 1};
  std::map<std::optional<int64_t>, size_t> index;
  for (const Row& r : rows) {
    if (n_range && (!r.n || *r.n < n_range->first || *r.n > n_range->second)) continue;
    if (k_range && (!r.key || *r.key < k_range->first || *r.key > k_range->second)) continue;
    std::optional<int64_t> key = r.key;
    if (key && modulus > 0) key = *key % modulus;
    if (key && relabel) key = relabel(*key);
    if (quotient) key = key && r.n ? std::optional<int64_t>(*key / *r.n) : std::nullopt;
    auto [it, fresh] = index.try_emplace(key, out.rows.size());
    if (fresh) {
      out.keys.push_back(key.value_or(0));
      out.key_null.push_back(key ? 0 : 1);
      out.first_key_value.push_back(r.key.value_or(0));
      out.rows.push_back(0);
      out.totals.resize(out.totals.size() + 2);
    }
    const size_t g = it->second;
    ++out.rows[g];
    testing::add_row_totals(out, g, r);
  }
  return out;
}

void expect_same(const NumericGroups& got, const NumericGroups& want) {
  ASSERT_EQ(got.size(), want.size());
  EXPECT_EQ(got.key_null, want.key_null);
  EXPECT_EQ(got.rows, want.rows);
  EXPECT_EQ(got.first_key_value, want.first_key_value);
  for (size_t g = 0; g < got.size(); ++g) {
    if (!want.key_null[g]) EXPECT_EQ(got.keys[g], want.keys[g]) << g;
    testing::expect_same_totals(got, want, g, true);
  }
}

const std::vector<NumericGroupValue> kValues = {{"n", true, true, true}, {"x", true, true, true}};

std::shared_ptr<TableStorage> open_groups(const ScratchDir& dir, const std::vector<std::vector<Row>>& groups,
                                          const std::vector<GroupShape>& shapes,
                                          const std::function<void(FileFooter&)>& edit = {},
                                          const std::function<void(std::vector<uint8_t>&, const FileFooter&)>& damage = {}) {
  return testing::open_numeric_groups(dir, groups, shapes, edit, damage);
}

std::vector<Row> rows_of(int seed, size_t n, int64_t key_range) {
  std::vector<Row> rows;
  uint64_t state = uint64_t(seed) * 0x9E3779B97F4A7C15ull + 1;
  auto next = [&] {
    state ^= state << 13, state ^= state >> 7, state ^= state << 17;
    return state;
  };
  const double floats[] = {0.1, -0.0, 0.0, 2.5, kNaN, 1e16, -1e16, 3.25};
  for (size_t i = 0; i < n; ++i) {
    Row r;
    if (next() % 9) r.key = int64_t(next() % uint64_t(key_range)) - key_range / 3;
    if (next() % 7) r.n = next() % 5 == 0 ? kBig + int64_t(next() % 9) : int64_t(next() % 2001) - 1000;
    if (next() % 6) r.x = floats[next() % 8] + double(next() % 100) / 8;
    if (next() % 23 == 0) r.x = kNaN;
    rows.push_back(r);
  }
  return rows;
}

struct Case {
  const char* name;
  int64_t key_range;  // small ranges run by index, wide ones by hash
  int64_t modulus;
  std::vector<GroupShape> shapes;
  bool quotient = false;  // k / n
  std::optional<std::pair<int64_t, int64_t>> n_range = std::nullopt;
  std::optional<std::pair<int64_t, int64_t>> k_range = std::nullopt;  // tested after n's
};

TEST(NumericGroupScan, AnswersAsAFoldOfTheRowsInFileOrder) {
  const std::vector<Case> cases = {
      {"dense plain", 40, 0, {GroupShape{}}},
      {"hashed plain", int64_t{1} << 40, 0, {GroupShape{}}},
      {"remainders", 1000, 7, {GroupShape{}}},
      {"wide remainders", int64_t{1} << 40, 100000, {GroupShape{}}},
      {"compressed, no index", 30, 0,
       {GroupShape{block_codec::kZstd, false, true}, GroupShape{block_codec::kLz4, true, false}}},
      {"no zone map in one group", 30, 0, {GroupShape{}, GroupShape{block_codec::kNone, true, false}}},
      {"group without the value columns", 50, 0, {GroupShape{}, GroupShape{block_codec::kNone, true, true, true}}},
      {"filtered", 40, 0, {GroupShape{}}, false, std::pair<int64_t, int64_t>{-300, 250}},
      {"filtered remainders, compressed", 1000, 9, {GroupShape{block_codec::kZstd}}, false,
       std::pair<int64_t, int64_t>{0, kBig}},
      // The rows the range keeps never divide by zero: the others are not read.
      {"quotients of the kept rows", 5000, 0, {GroupShape{}}, true, std::pair<int64_t, int64_t>{1, 1000}},
      {"quotients under two ranges", 5000, 0, {GroupShape{block_codec::kLz4}}, true,
       std::pair<int64_t, int64_t>{1, 1000}, std::pair<int64_t, int64_t>{-100, 2000}},
      {"quotients, group without the divisor", 5000, 0,
       {GroupShape{}, GroupShape{block_codec::kNone, true, true, true}}, true, std::pair<int64_t, int64_t>{1, 1000}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    std::vector<std::vector<Row>> groups;
    std::vector<Row> all;
    for (int g = 0; g < 5; ++g) {
      groups.push_back(rows_of(g + 1, 300 + 37 * g, c.key_range));
      const bool without = c.shapes[g % c.shapes.size()].without_values;
      for (Row r : groups.back()) {
        if (without) r.n.reset(), r.x.reset();
        all.push_back(r);
      }
    }
    auto table = open_groups(dir, groups, c.shapes);
    ASSERT_TRUE(table);
    std::vector<NumericRowRange> where;
    if (c.n_range) where.push_back(NumericRowRange{"n", c.n_range->first, c.n_range->second});
    if (c.k_range) where.push_back(NumericRowRange{"k", c.k_range->first, c.k_range->second});
    auto got = numeric_group_scan(*table, NumericGroupKey{"k", c.modulus, c.quotient ? "n" : ""}, kValues, {}, where);
    ASSERT_TRUE(got.ok()) << (got.is_error() ? got.error().message : "not applicable");
    expect_same(got.value(), reference(all, c.modulus, c.quotient, c.n_range, c.k_range));
  }
}

TEST(NumericGroupScan, RelabelledKeysGroupAsTheirNumbers) {
  // Keys -10 .. 19 numbered 0 .. 3 or -1 (unmapped), every other key -1;
  // NULL keys stay a group of their own.
  std::vector<int64_t> table;
  for (int64_t k = -10; k < 20; ++k) table.push_back(k % 5 == 0 ? -1 : (k + 10) % 4);
  auto relabel = [&](int64_t k) -> int64_t {
    return k >= -10 && k < 20 ? table[static_cast<size_t>(k + 10)] : -1;
  };
  for (const std::vector<GroupShape>& shapes :
       {std::vector<GroupShape>{GroupShape{}}, {GroupShape{block_codec::kZstd, false, false}, GroupShape{}}}) {
    ScratchDir dir;
    std::vector<std::vector<Row>> groups;
    std::vector<Row> all;
    for (int g = 0; g < 4; ++g) {
      groups.push_back(rows_of(g + 11, 250 + 41 * g, 45));
      all.insert(all.end(), groups.back().begin(), groups.back().end());
    }
    auto table_file = open_groups(dir, groups, shapes);
    ASSERT_TRUE(table_file);
    NumericGroupKey key{"k"};
    key.relabel = table;
    key.relabel_base = -10;
    auto got = numeric_group_scan(*table_file, key, kValues);
    ASSERT_TRUE(got.ok()) << (got.is_error() ? got.error().message : "not applicable");
    expect_same(got.value(), reference(all, 0, false, std::nullopt, std::nullopt, relabel));
    // Numbers below -1 or beside a remainder are refused.
    key.relabel[0] = -2;
    EXPECT_FALSE(numeric_group_scan(*table_file, key, kValues).applicable());
    key.relabel[0] = 0;
    key.modulus = 3;
    EXPECT_FALSE(numeric_group_scan(*table_file, key, kValues).applicable());
  }
}

TEST(NumericGroupScan, AKeyOutsideItsZoneMapsIsStillGrouped) {
  ScratchDir dir;
  std::vector<std::vector<Row>> groups = {rows_of(3, 200, 20), rows_of(4, 200, 20)};
  groups[1][5].key = int64_t{1} << 50;
  // Zone maps that claim a narrow range: the scan must not trust them.
  auto table = open_groups(dir, groups, {GroupShape{}}, [](FileFooter& f) {
    for (auto& list : f.zone_maps)
      for (auto& e : list)
        if (e.column == 0) e = ZoneMapEntry::of_ints(0, -10, 10);
  });
  std::vector<Row> all = groups[0];
  all.insert(all.end(), groups[1].begin(), groups[1].end());
  auto got = numeric_group_scan(*table, NumericGroupKey{"k", 0}, kValues);
  ASSERT_TRUE(got.ok());
  expect_same(got.value(), reference(all, 0));
}

// Keys of a small range without a NULL, bit-packed, each group's frame of
// its own (so a key's field lies at another offset from the range's base in
// each): rows not a multiple of four, few slots (a listing lane each) and
// more, compressed bodies, and zone maps that claim a narrower range than
// a key above or below it (in a few bits or in sixteen), which the scan
// must still group; with extremes wanted, and with a float sum alone (whose
// rows, in groups where x holds no NULL, are counted by the slots' rows).
TEST(NumericGroupScan, PackedKeysWithoutNullsGroupAsTheirValues) {
  struct PackedCase {
    const char* name;
    int64_t lo, range;  // keys lo .. lo + range - 1
    uint8_t codec;
    std::optional<int64_t> stray;  // one key outside the zone maps' range
  };
  const std::vector<PackedCase> cases = {
      {"a thousand keys", 0, 1000, block_codec::kNone, std::nullopt},
      {"few negative keys, compressed", -5000, 41, block_codec::kZstd, std::nullopt},
      {"a key above the zone maps", 100, 300, block_codec::kNone, 100 + 300 + 5},
      {"a key below the zone maps", 100, 300, block_codec::kLz4, 100 - 7},
      {"a key sixteen bits above", 0, 40, block_codec::kNone, 40000},
  };
  for (const PackedCase& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    std::vector<std::vector<Row>> groups;
    std::vector<Row> all;
    for (int g = 0; g < 4; ++g) {
      std::vector<Row> rows = rows_of(g + 21, 301 + 101 * g, c.range);
      uint64_t state = uint64_t(g) + 5;
      for (Row& r : rows) {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        // Group g's keys start g keys up: its packed frame starts there.
        r.key = c.lo + (g + int64_t((state >> 33) % uint64_t(c.range - g)));
      }
      if (c.stray && g == 2) rows[37].key = *c.stray;
      if (g % 2 == 1)
        for (Row& r : rows) r.x = r.x.value_or(0.5);
      groups.push_back(rows);
      all.insert(all.end(), rows.begin(), rows.end());
    }
    auto table = open_groups(dir, groups, {GroupShape{c.codec}}, [&](FileFooter& f) {
      if (!c.stray) return;
      for (auto& list : f.zone_maps)
        for (auto& e : list)
          if (e.column == 0) e = ZoneMapEntry::of_ints(0, c.lo, c.lo + c.range - 1);
    });
    ASSERT_TRUE(table);
    auto got = numeric_group_scan(*table, NumericGroupKey{"k", 0}, kValues);
    ASSERT_TRUE(got.ok()) << (got.is_error() ? got.error().message : "not applicable");
    const NumericGroups want = reference(all, 0);
    expect_same(got.value(), want);
    const std::vector<NumericGroupValue> sum_only = {{"x", true, true, false}};
    auto summed = numeric_group_scan(*table, NumericGroupKey{"k", 0}, sum_only);
    ASSERT_TRUE(summed.ok()) << (summed.is_error() ? summed.error().message : "not applicable");
    const NumericGroups& s = summed.value();
    ASSERT_EQ(s.size(), want.size());
    EXPECT_EQ(s.rows, want.rows);
    EXPECT_EQ(s.keys, want.keys);
    for (size_t g = 0; g < s.size(); ++g) {
      EXPECT_EQ(s.totals[g].non_null, want.totals[g * 2 + 1].non_null) << g;
      EXPECT_TRUE(same_bits(s.totals[g].float_sum, want.totals[g * 2 + 1].float_sum)) << g;
    }
  }
}

TEST(NumericGroupScan, DamagedGroupsAreErrorsNeverPassedOver) {
  std::vector<std::vector<Row>> groups = {rows_of(5, 300, 10), rows_of(6, 300, 10)};
  {
    // The second group's key section said to start past its body.
    ScratchDir dir;
    auto table = open_groups(dir, groups, {GroupShape{}}, [](FileFooter& f) { f.chunk_index[1][0] = 1u << 30; });
    ASSERT_TRUE(table);
    auto got = numeric_group_scan(*table, NumericGroupKey{"k", 0}, kValues);
    ASSERT_TRUE(got.is_error());
    EXPECT_EQ(got.error().kind, ErrorKind::InvalidData);
  }
  {
    // Garbage in the middle of the second group's compressed body.
    ScratchDir dir;
    auto table = open_groups(dir, groups, {GroupShape{block_codec::kZstd}}, {}, [](std::vector<uint8_t>& file,
                                                                                  const FileFooter& f) {
      const RowGroupMeta& g = f.row_groups[1];
      for (uint64_t i = g.offset + 40; i < g.offset + g.size - 8; i += 3) file[i] ^= 0x5A;
    });
    ASSERT_TRUE(table);
    auto got = numeric_group_scan(*table, NumericGroupKey{"k", 0}, kValues);
    ASSERT_TRUE(got.is_error());
    EXPECT_EQ(got.error().kind, ErrorKind::InvalidData);
  }
}

TEST(NumericGroupScan, DeclinesWhatItCannotAnswerExactly) {
  ScratchDir dir;
  std::vector<std::vector<Row>> groups = {rows_of(7, 100, 10)};
  auto table = open_groups(dir, groups, {GroupShape{}});
  ASSERT_TRUE(table);
  auto declined = [&](const NumericGroupKey& key, std::vector<NumericGroupValue> values) {
    auto got = numeric_group_scan(*table, key, values);
    return !got.applicable();
  };
  EXPECT_TRUE(declined({"missing", 0}, kValues));
  EXPECT_TRUE(declined({"x", 0}, kValues));    // a float key
  EXPECT_TRUE(declined({"k", -3}, kValues));   // a negative modulus
  EXPECT_TRUE(declined({"k", 0}, {{"missing", true, false}}));
  EXPECT_FALSE(declined({"k", 0}, kValues));
  // A zero divisor among the rows: the general road fails on it.
  std::vector<std::vector<Row>> zero = {{Row{4, 0, 1.0}, Row{5, 1, 2.0}}};
  ScratchDir other;
  auto with_zero = open_groups(other, zero, {GroupShape{}});
  ASSERT_TRUE(with_zero);
  EXPECT_FALSE(numeric_group_scan(*with_zero, NumericGroupKey{"k", 0, "n"}, kValues).applicable());
  const NumericRowRange positive[] = {{"n", 1, 10}};
  EXPECT_TRUE(numeric_group_scan(*with_zero, NumericGroupKey{"k", 0, "n"}, kValues, {}, positive).ok());
}

}  // namespace
}  // namespace zarn::storage
