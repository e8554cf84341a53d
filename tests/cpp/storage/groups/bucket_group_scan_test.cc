// GROUP BY the bucket of rising bounds an integer key falls in, over table
// files of every group shape (compressed or not, encoded or not, with or
// without chunk index and zone maps, groups written before the value columns
// existed) and more row groups than the fold lists at once, checked against a
// fold of the same rows in file order: float sums bit for bit.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <optional>

#include "storage/file/format/block_codec.h"
#include "storage/groups/numeric_group_scan.h"
#include "support/scratch_dir.h"
#include "support/table_file_builder.h"

namespace zarn::storage {
namespace {

using testing::ScratchDir;
using testing::TestGroup;

// Doubles near 2^55 are 8 apart, so the 3 would be lost if an integer passed through a double on
// its way to a sum or a bound.
constexpr int64_t kBig = (int64_t{1} << 55) + 3;
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// An empty optional stands for NULL.
struct Row {
  std::optional<int64_t> key;
  std::optional<int64_t> n;
  std::optional<double> x;
};

// How one row group is written. A case may list several shapes, which its groups take in turn.
struct Shape {
  uint8_t codec = block_codec::kNone;
  bool chunk_index = true;
  bool zone_map = true;
  bool encoded = true;
  bool without_values = false;
};

TestGroup make_group(const std::vector<Row>& rows, uint64_t first_id, const Shape& shape) {
  TestGroup g;
  ColumnData::Int64 keys, ns;
  ColumnData::Float64 xs;
  // One bit per row, rounded up to whole bytes: 213 rows need 27.
  std::vector<uint8_t> key_nulls((rows.size() + 7) / 8), n_nulls(key_nulls.size()), x_nulls(key_nulls.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    g.ids.push_back(first_id + i);
    // The numbers stored under NULLs are traps: they must never count.
    keys.values.push_back(rows[i].key.value_or(-999));
    ns.values.push_back(rows[i].n.value_or(777777));
    xs.values.push_back(rows[i].x.value_or(-5e300));
    if (!rows[i].key) key_nulls[i / 8] |= uint8_t(1u << (i % 8));
    if (!rows[i].n) n_nulls[i / 8] |= uint8_t(1u << (i % 8));
    if (!rows[i].x) x_nulls[i / 8] |= uint8_t(1u << (i % 8));
  }
  // The columns go in the order of the schema in `open_groups`. With the key first, a group
  // without the value columns simply ends early.
  g.columns.push_back(ColumnData(std::move(keys)));
  g.nulls.push_back(key_nulls);
  if (!shape.without_values) {
    g.columns.push_back(ColumnData(std::move(ns)));
    g.columns.push_back(ColumnData(std::move(xs)));
    g.nulls.push_back(n_nulls);
    g.nulls.push_back(x_nulls);
  }
  g.codec = shape.codec;
  g.chunk_index = shape.chunk_index;
  g.zone_map = shape.zone_map;
  g.encoded = shape.encoded;
  return g;
}

// Sorts NaN above every number: a minimum is NaN only if all values are, while one NaN is enough
// to make the maximum NaN.
bool float_less(double u, double v) { return !std::isnan(u) && (std::isnan(v) || u < v); }

// The fold of the rows in file order: a NULL key in the last bucket, groups
// by first appearance, each with the key at its first row.
NumericGroups reference(const std::vector<Row>& rows, const std::vector<int64_t>& bounds) {
  NumericGroups out;
  std::map<int64_t, size_t> index;
  for (const Row& r : rows) {
    int64_t bucket = static_cast<int64_t>(bounds.size());
    // The bucket is the number of bounds not above the key. With {-5, 0, 10}, -6 falls in 0, -5 in
    // 1 and 10 in 3. NULL also gets 3, so it shares the last bucket with the keys from 10 up.
    if (r.key) bucket = std::upper_bound(bounds.begin(), bounds.end(), *r.key) - bounds.begin();
    auto [it, fresh] = index.try_emplace(bucket, out.rows.size());
    if (fresh) {
      out.keys.push_back(bucket);
      out.first_key_value.push_back(r.key.value_or(0));
      out.first_key_null.push_back(r.key ? 0 : 1);
      out.rows.push_back(0);
      // Each group has two totals side by side: "n" at g * 2 and "x" at g * 2 + 1.
      out.totals.resize(out.totals.size() + 2);
    }
    const size_t g = it->second;
    ++out.rows[g];
    if (r.n) {
      NumericGroupTotals& t = out.totals[g * 2];
      // The first value that is not NULL sets both extremes; starting from the initial numbers
      // could leave an extreme that no row holds.
      const bool first = t.non_null++ == 0;
      t.int_sum += *r.n;
      if (first || *r.n < t.int_min) t.int_min = *r.n;
      if (first || *r.n > t.int_max) t.int_max = *r.n;
    }
    if (r.x) {
      NumericGroupTotals& t = out.totals[g * 2 + 1];
      const bool first = t.non_null++ == 0;
      t.float_sum += *r.x;
      if (first || float_less(*r.x, t.float_min)) t.float_min = *r.x;
      if (first || float_less(t.float_max, *r.x)) t.float_max = *r.x;
    }
  }
  return out;
}

// Comparing bits tells -0.0 from 0.0, which == would not. Any two NaNs count as equal, whatever
// their bits.
bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0 || (std::isnan(a) && std::isnan(b)); }

void expect_same(const NumericGroups& got, const NumericGroups& want, bool extremes) {
  ASSERT_EQ(got.size(), want.size());
  EXPECT_EQ(got.keys, want.keys);
  EXPECT_EQ(got.rows, want.rows);
  EXPECT_EQ(got.first_key_value, want.first_key_value);
  EXPECT_EQ(got.first_key_null, want.first_key_null);
  for (size_t g = 0; g < got.size(); ++g) {
    const NumericGroupTotals &gn = got.totals[g * 2], &wn = want.totals[g * 2];
    EXPECT_EQ(gn.non_null, wn.non_null) << g;
    EXPECT_TRUE(gn.int_sum == wn.int_sum) << g;
    // Extremes are compared only if the scan was asked for them and the group has a value;
    // otherwise there is no result to hold them to.
    if (extremes && wn.non_null) EXPECT_EQ(gn.int_min, wn.int_min) << g;
    if (extremes && wn.non_null) EXPECT_EQ(gn.int_max, wn.int_max) << g;
    const NumericGroupTotals &gx = got.totals[g * 2 + 1], &wx = want.totals[g * 2 + 1];
    EXPECT_EQ(gx.non_null, wx.non_null) << g;
    EXPECT_TRUE(same_bits(gx.float_sum, wx.float_sum)) << g << ": " << gx.float_sum << " vs " << wx.float_sum;
    if (extremes && wx.non_null) EXPECT_TRUE(same_bits(gx.float_min, wx.float_min)) << g;
    if (extremes && wx.non_null) EXPECT_TRUE(same_bits(gx.float_max, wx.float_max)) << g;
  }
}

std::shared_ptr<TableStorage> open_groups(const ScratchDir& dir, const std::vector<std::vector<Row>>& groups,
                                          const std::vector<Shape>& shapes,
                                          const std::function<void(FileFooter&)>& edit = {}) {
  const TableSchema schema = testing::make_schema({{"k", 5}, {"n", 5}, {"x", 11}});
  std::vector<TestGroup> built;
  uint64_t id = 1;
  for (size_t i = 0; i < groups.size(); ++i) {
    // Ids run on from 1 across the groups, and the shapes repeat when there are fewer of them than
    // groups.
    built.push_back(make_group(groups[i], id, shapes[i % shapes.size()]));
    id += groups[i].size();
  }
  const std::string path = (dir / "t.zarn").string();
  testing::write_bytes(path, testing::build_table_file(schema, built, edit));
  auto s = open_table_storage(path, Durability::Fast);
  EXPECT_TRUE(s.ok()) << s.error().message;
  return s.ok() ? *s : nullptr;
}

// Keys in [low, low + span), a ninth NULL; values whose order of adding
// shows in their sums (1e16 beside small ones), -0.0, and NaN under the
// NULL keys of one row group.
std::vector<Row> rows_of(int seed, size_t n, int64_t low, uint64_t span, bool null_floats) {
  std::vector<Row> rows;
  // The + 1 keeps seed 0 from giving a zero state, which the xorshift steps below could never
  // leave.
  uint64_t state = uint64_t(seed) * 0x9E3779B97F4A7C15ull + 1;
  auto next = [&] {
    state ^= state << 13, state ^= state >> 7, state ^= state << 17;
    return state;
  };
  const double floats[] = {0.1, -0.0, 0.0, 2.5, 1e16, -1e16, 3.25, 7.0};
  for (size_t i = 0; i < n; ++i) {
    Row r;
    // The addition is unsigned so that a negative `low` wraps round, and the cast back gives a key
    // inside the range.
    if (next() % 9) r.key = static_cast<int64_t>(static_cast<uint64_t>(low) + next() % span);
    // One in five of the values is near 2^55, the others lie in -1000 to 1000, so both narrow and
    // wide integers meet in one group.
    if (next() % 7) r.n = next() % 5 == 0 ? kBig + int64_t(next() % 9) : int64_t(next() % 2001) - 1000;
    // Doubles near 1e16 are 2 apart, so adding a small value to such a sum rounds it; another
    // order of adding gives other bits.
    r.x = floats[next() % 8] + double(next() % 100) / 8;
    // NaN in one group of rows alone: the others' sums still tell orders apart.
    if (seed == 7 && !r.key) r.x = kNaN;
    if (null_floats && next() % 6 == 0) r.x.reset();
    rows.push_back(r);
  }
  return rows;
}

struct Case {
  const char* name;
  // The bounds must rise, since the reference searches them with `upper_bound`.
  std::vector<int64_t> bounds;
  int64_t low;
  uint64_t span;
  std::vector<Shape> shapes;
  bool null_floats = true;
  bool extremes = true;
};

TEST(BucketGroupScan, AnswersAsAFoldOfTheRowsInFileOrder) {
  const std::vector<Case> cases = {
      {"three bounds, narrow keys", {-5, 0, 10}, -20, 40, {Shape{}}},
      {"sums alone, no NULL value", {0, 3}, -4, 12, {Shape{}}, false, false},
      {"sums alone, NULL values", {0, 3}, -4, 12, {Shape{}}, true, false},
      {"seven bounds", {-9, -6, -3, 0, 3, 6, 9}, -12, 30, {Shape{}}, false, false},
      {"wide keys", {-kBig, 0, kBig}, -2 * kBig, uint64_t(4) * uint64_t(kBig), {Shape{}}},
      {"an empty bucket", {-1000, 0}, -30, 60, {Shape{}}, false, false},
      {"compressed, no index, no zone map", {-5, 0, 10}, -20, 40,
       {Shape{block_codec::kZstd, false, true}, Shape{block_codec::kLz4, true, false}}},
      {"chunks without an encoding byte", {-5, 0, 10}, -20, 40, {Shape{block_codec::kNone, true, true, false}}},
      {"groups without the value columns", {0, 3}, -4, 12,
       {Shape{}, Shape{block_codec::kNone, true, true, true, true}}, false},
      {"more bounds than the fold takes", [] {
         std::vector<int64_t> b;
         // Gives 40 bounds, -20 to 19, with keys from -25 to 24 on both sides of them. The scan
         // must still answer like the reference.
         for (int64_t k = -20; k < 20; ++k) b.push_back(k);
         return b;
       }(), -25, 50, {Shape{}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    std::vector<std::vector<Row>> groups;
    std::vector<Row> all;
    // More row groups than wait for the lanes at once.
    for (int g = 0; g < 40; ++g) {
      // Sizes grow from 200 to 707 rows, so many groups end in the middle of a bitmap byte.
      groups.push_back(rows_of(g + 1, 200 + 13 * g, c.low, c.span, c.null_floats));
      const bool without = c.shapes[g % c.shapes.size()].without_values;
      for (Row r : groups.back()) {
        // The file has no "n" and "x" for this group, so the reference must see NULL there. The
        // rows themselves still count in their buckets. The choice of shape has to match the one
        // in `open_groups`.
        if (without) r.n.reset(), r.x.reset();
        all.push_back(r);
      }
    }
    auto table = open_groups(dir, groups, c.shapes);
    ASSERT_TRUE(table);
    NumericGroupKey key{"k"};
    key.bounds = c.bounds;
    // The order matters: `expect_same` looks for "n" in the even totals and "x" in the odd ones.
    const std::vector<NumericGroupValue> values = {{"n", true, true, c.extremes}, {"x", true, true, c.extremes}};
    auto got = numeric_group_scan(*table, key, values);
    ASSERT_TRUE(got.ok()) << (got.is_error() ? got.error().message : "not applicable");
    expect_same(got.value(), reference(all, c.bounds), c.extremes);
  }
}

TEST(BucketGroupScan, ADamagedGroupIsAnErrorNeverPassedOver) {
  ScratchDir dir;
  std::vector<std::vector<Row>> groups = {rows_of(5, 300, -20, 40, true), rows_of(6, 300, -20, 40, true)};
  // The second group's key section said to start past its body.
  auto table = open_groups(dir, groups, {Shape{}}, [](FileFooter& f) { f.chunk_index[1][0] = 1u << 30; });
  ASSERT_TRUE(table);
  NumericGroupKey key{"k"};
  key.bounds = {-5, 0, 10};
  // The first group is intact, so a scan that skipped the second would return believable sums over
  // 300 of the 600 rows.
  auto got = numeric_group_scan(*table, key, std::vector<NumericGroupValue>{{"x", true, true, false}});
  // Testing only for a result that is not ok would also let "not applicable" pass.
  ASSERT_TRUE(got.is_error());
  EXPECT_EQ(got.error().kind, ErrorKind::InvalidData);
}

}  // namespace
}  // namespace zarn::storage
