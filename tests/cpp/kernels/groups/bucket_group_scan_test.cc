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
#include "kernels/groups/numeric_group_scan.h"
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
using Shape = testing::GroupShape;
using testing::same_bits;

// The fold of the rows in file order: a NULL key in the last bucket, groups
// by first appearance, each with the key at its first row.
NumericGroups reference(const std::vector<Row>& rows, const std::vector<int64_t>& bounds) {
  NumericGroups out;
  std::map<int64_t, size_t> index;
  for (const Row& r : rows) {
    int64_t bucket = static_cast<int64_t>(bounds.size());
    if (r.key) bucket = std::upper_bound(bounds.begin(), bounds.end(), *r.key) - bounds.begin();
    auto [it, fresh] = index.try_emplace(bucket, out.rows.size());
    if (fresh) {
      out.keys.push_back(bucket);
      out.first_key_value.push_back(r.key.value_or(0));
      out.first_key_null.push_back(r.key ? 0 : 1);
      out.rows.push_back(0);
      out.totals.resize(out.totals.size() + 2);
    }
    const size_t g = it->second;
    ++out.rows[g];
    testing::add_row_totals(out, g, r);
  }
  return out;
}

void expect_same(const NumericGroups& got, const NumericGroups& want, bool extremes) {
  ASSERT_EQ(got.size(), want.size());
  EXPECT_EQ(got.keys, want.keys);
  EXPECT_EQ(got.rows, want.rows);
  EXPECT_EQ(got.first_key_value, want.first_key_value);
  EXPECT_EQ(got.first_key_null, want.first_key_null);
  for (size_t g = 0; g < got.size(); ++g) {
    testing::expect_same_totals(got, want, g, extremes);
  }
}

// Under every NULL key lies -999: a kernel that read it would count the row
// in that number's bucket, not the NULL group.
std::shared_ptr<TableStorage> open_groups(const ScratchDir& dir, const std::vector<std::vector<Row>>& groups,
                                          const std::vector<Shape>& shapes,
                                          const std::function<void(FileFooter&)>& edit = {}) {
  return testing::open_numeric_groups(dir, groups, shapes, edit, {}, -999);
}

// Keys in [low, low + span), a ninth NULL; values whose order of adding
// shows in their sums (1e16 beside small ones), -0.0, and NaN under the
// NULL keys of one row group.
std::vector<Row> rows_of(int seed, size_t n, int64_t low, uint64_t span, bool null_floats) {
  std::vector<Row> rows;
  uint64_t state = uint64_t(seed) * 0x9E3779B97F4A7C15ull + 1;
  auto next = [&] {
    state ^= state << 13, state ^= state >> 7, state ^= state << 17;
    return state;
  };
  const double floats[] = {0.1, -0.0, 0.0, 2.5, 1e16, -1e16, 3.25, 7.0};
  for (size_t i = 0; i < n; ++i) {
    Row r;
    if (next() % 9) r.key = static_cast<int64_t>(static_cast<uint64_t>(low) + next() % span);
    if (next() % 7) r.n = next() % 5 == 0 ? kBig + int64_t(next() % 9) : int64_t(next() % 2001) - 1000;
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
      {"chunks without an encoding byte", {-5, 0, 10}, -20, 40, {Shape{block_codec::kNone, true, true, false, false}}},
      {"groups without the value columns", {0, 3}, -4, 12,
       {Shape{}, Shape{block_codec::kNone, true, true, true}}, false},
      {"more bounds than the fold takes", [] {
         std::vector<int64_t> b;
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
      groups.push_back(rows_of(g + 1, 200 + 13 * g, c.low, c.span, c.null_floats));
      const bool without = c.shapes[g % c.shapes.size()].without_values;
      for (Row r : groups.back()) {
        if (without) r.n.reset(), r.x.reset();
        all.push_back(r);
      }
    }
    auto table = open_groups(dir, groups, c.shapes);
    ASSERT_TRUE(table);
    NumericGroupKey key{"k"};
    key.bounds = c.bounds;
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
  auto got = numeric_group_scan(*table, key, std::vector<NumericGroupValue>{{"x", true, true, false}});
  ASSERT_TRUE(got.is_error());
  EXPECT_EQ(got.error().kind, ErrorKind::InvalidData);
}

}  // namespace
}  // namespace zarn::storage
