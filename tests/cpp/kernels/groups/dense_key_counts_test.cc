// COUNT(*) per key of a dense range over table files of every group shape
// (compressed or not, with or without chunk index and zone maps), checked
// against a fold of the same rows in file order (rows deleted from the file
// passed over); and the ranges and tables the kernel leaves to the other
// scans.
#include "kernels/groups/dense_key_counts.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <optional>

#include "storage/file/format/block_codec.h"
#include "support/scratch_dir.h"
#include "support/table_file_builder.h"

namespace zarn::storage {
namespace {

using testing::ScratchDir;
using testing::TestGroup;
using Keys = std::vector<std::optional<int64_t>>;

struct GroupShape {
  uint8_t codec = block_codec::kNone;
  bool chunk_index = true;
  bool zone_map = true;
};

// Groups of keys (NULL: nullopt, the number stored under it `trap`) and a
// float column beside them.
std::shared_ptr<TableStorage> open_keys(const ScratchDir& dir, const std::vector<Keys>& groups,
                                        const std::vector<GroupShape>& shapes, int64_t trap,
                                        const std::function<void(FileFooter&)>& edit = {},
                                        const std::vector<uint64_t>& deleted_in_first = {}) {
  std::vector<TestGroup> built;
  uint64_t id = 1;
  for (size_t i = 0; i < groups.size(); ++i) {
    TestGroup g;
    ColumnData::Int64 keys;
    ColumnData::Float64 xs;
    std::vector<uint8_t> nulls((groups[i].size() + 7) / 8);
    for (size_t r = 0; r < groups[i].size(); ++r) {
      g.ids.push_back(id++);
      keys.values.push_back(groups[i][r].value_or(trap));
      xs.values.push_back(double(r));
      if (!groups[i][r]) nulls[r / 8] |= uint8_t(1u << (r % 8));
    }
    g.columns.push_back(ColumnData(std::move(keys)));
    g.columns.push_back(ColumnData(std::move(xs)));
    g.nulls = {nulls, {}};
    const GroupShape& shape = shapes[i % shapes.size()];
    g.codec = shape.codec;
    g.chunk_index = shape.chunk_index;
    g.zone_map = shape.zone_map;
    if (i == 0) g.deleted = deleted_in_first;
    built.push_back(std::move(g));
  }
  const std::string path = (dir / "t.zarn").string();
  testing::write_bytes(path, testing::build_table_file(testing::make_schema({{"k", 5}, {"x", 11}}), built, edit));
  auto s = open_table_storage(path, Durability::Fast);
  EXPECT_TRUE(s.ok()) << s.error().message;
  return s.ok() ? *s : nullptr;
}

// The fold of the rows in file order: groups by first appearance.
NumericGroups reference(const std::vector<Keys>& groups) {
  NumericGroups out;
  std::map<std::optional<int64_t>, size_t> index;
  for (const Keys& keys : groups) {
    for (const std::optional<int64_t>& key : keys) {
      auto [it, fresh] = index.try_emplace(key, out.rows.size());
      if (fresh) {
        out.keys.push_back(key.value_or(0));
        out.key_null.push_back(key ? 0 : 1);
        out.first_key_value.push_back(key.value_or(0));
        out.first_key_null.push_back(key ? 0 : 1);
        out.rows.push_back(0);
      }
      ++out.rows[it->second];
    }
  }
  return out;
}

Keys random_keys(int seed, size_t n, int64_t low, int64_t span, int null_every) {
  Keys keys;
  uint64_t state = uint64_t(seed) * 0x9E3779B97F4A7C15ull + 1;
  auto next = [&] {
    state ^= state << 13, state ^= state >> 7, state ^= state << 17;
    return state;
  };
  for (size_t i = 0; i < n; ++i) {
    if (null_every && next() % null_every == 0) keys.push_back(std::nullopt);
    else keys.push_back(low + int64_t(next() % uint64_t(span)));
  }
  return keys;
}

// Every range and every slice count, the tests' tables being small.
DenseKeyLimits any_range(uint64_t slice_rows = 100) { return DenseKeyLimits{0, uint64_t{1} << 22, 4, slice_rows}; }

struct Case {
  const char* name;
  std::vector<Keys> groups;
  std::vector<GroupShape> shapes = {GroupShape{}};
  int64_t trap = 0;  // stored under NULL keys
  uint64_t slice_rows = 100;
};

TEST(DenseKeyCounts, AnswersAsAFoldOfTheRowsInFileOrder) {
  // The range's least and greatest keys first met in the last group.
  std::vector<Keys> ends = {random_keys(1, 300, -40, 80, 0), random_keys(2, 300, -40, 80, 0),
                            {int64_t{40}, std::nullopt, int64_t{-41}, int64_t{0}}};
  // One key on more rows of one slice than a counter holds.
  std::vector<Keys> heavy = {Keys(70000, int64_t{5}), random_keys(3, 500, 0, 60, 7), Keys(3, int64_t{5})};
  heavy[0][100] = int64_t{9};
  const std::vector<Case> cases = {
      {"negative keys, several slices", {random_keys(4, 400, -500, 300, 0), random_keys(5, 333, -500, 300, 0),
                                         random_keys(6, 250, -500, 300, 0), random_keys(7, 390, -500, 300, 0)}},
      {"range ends met last", ends},
      {"NULL keys, the stored number inside the range",
       {random_keys(8, 300, 10, 50, 5), random_keys(9, 300, 10, 50, 3)},
       {GroupShape{}},
       30},
      {"NULL keys first", {Keys(20, std::nullopt), random_keys(11, 300, 0, 100, 9)}},
      {"NULL keys alone", {Keys(30, std::nullopt), Keys(20, std::nullopt)}, {GroupShape{}}, 7},
      {"compressed, no chunk index", {random_keys(12, 400, -7, 120, 6), random_keys(13, 400, -7, 120, 6),
                                      random_keys(14, 400, -7, 120, 6)},
       {GroupShape{block_codec::kZstd, false, true}, GroupShape{block_codec::kLz4, true, false}}},
      {"no zone maps at all", {random_keys(15, 300, 1000, 64, 11), random_keys(16, 300, 1000, 64, 11)},
       {GroupShape{block_codec::kNone, true, false}}},
      {"one slice", {random_keys(17, 300, 0, 200, 0), random_keys(18, 300, 0, 200, 4)}, {GroupShape{}}, 0, 1000},
      {"a counter past its width", heavy, {GroupShape{}}, 0, 1 << 20},
      {"a counter past its width in several slices", heavy, {GroupShape{}}, 0, 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    auto table = open_keys(dir, c.groups, c.shapes, c.trap);
    ASSERT_TRUE(table);
    auto got = count_dense_keys(*table, "k", {}, any_range(c.slice_rows));
    ASSERT_TRUE(got.ok()) << (got.is_error() ? got.error().message : "not applicable");
    const NumericGroups want = reference(c.groups);
    ASSERT_EQ(got.value().size(), want.size());
    EXPECT_EQ(got.value().key_null, want.key_null);
    EXPECT_EQ(got.value().first_key_null, want.first_key_null);
    EXPECT_EQ(got.value().rows, want.rows);
    for (size_t g = 0; g < want.size(); ++g) {
      if (want.key_null[g]) continue;
      EXPECT_EQ(got.value().keys[g], want.keys[g]) << g;
      EXPECT_EQ(got.value().first_key_value[g], want.first_key_value[g]) << g;
    }
  }
}

TEST(DenseKeyCounts, LeavesWhatItDoesNotCoverToTheOtherScans) {
  // 200 rows over keys 0 .. 99.
  const std::vector<Keys> groups = {random_keys(20, 100, 0, 100, 0), random_keys(21, 100, 0, 100, 0)};
  std::vector<Keys> at_ends = groups;
  at_ends[0][0] = int64_t{0}, at_ends[1][0] = int64_t{99};
  ScratchDir dir;
  auto table = open_keys(dir, at_ends, {GroupShape{}}, 0);
  ASSERT_TRUE(table);
  auto applies = [&](TableStorage& t, std::string column, DenseKeyLimits limits) {
    auto got = count_dense_keys(t, column, {}, limits);
    EXPECT_FALSE(got.is_error());
    return got.applicable();
  };
  // A range of 100 slots: at the limits taken, one past them left.
  EXPECT_TRUE(applies(*table, "k", DenseKeyLimits{100, 100, 1, 50}));
  EXPECT_FALSE(applies(*table, "k", DenseKeyLimits{101, 1000, 1, 50}));
  EXPECT_FALSE(applies(*table, "k", DenseKeyLimits{0, 99, 1, 50}));
  EXPECT_TRUE(applies(*table, "k", DenseKeyLimits{0, 1000, 1, 50}));
  {
    // 60 rows over keys 0 .. 99: more slots than rows.
    ScratchDir sparse_dir;
    Keys keys = random_keys(24, 60, 0, 100, 0);
    keys[0] = int64_t{0}, keys[59] = int64_t{99};
    auto sparse = open_keys(sparse_dir, {keys}, {GroupShape{}}, 0);
    ASSERT_TRUE(sparse);
    EXPECT_FALSE(applies(*sparse, "k", DenseKeyLimits{0, 1000, 1, 50}));
    EXPECT_TRUE(applies(*sparse, "k", DenseKeyLimits{0, 1000, 2, 50}));
  }
  EXPECT_FALSE(applies(*table, "x", any_range()));        // a float column
  EXPECT_FALSE(applies(*table, "missing", any_range()));  // no such column
  {
    // Zone maps that claim a narrower range than the keys: a key outside it
    // sends the statement to the other scans.
    ScratchDir narrow_dir;
    auto narrow = open_keys(narrow_dir, at_ends, {GroupShape{}}, 0, [](FileFooter& f) {
      for (auto& list : f.zone_maps)
        for (auto& e : list)
          if (e.column == 0) e = ZoneMapEntry::of_ints(0, 0, 50);
    });
    ASSERT_TRUE(narrow);
    EXPECT_FALSE(applies(*narrow, "k", any_range()));
  }
}

TEST(DenseKeyCounts, PassesOverRowsDeletedFromTheFile) {
  // Key 77 lies only on deleted rows: it is no group, though the zone maps
  // still span it.
  Keys first = random_keys(30, 200, 0, 50, 6);
  first[0] = int64_t{77}, first[130] = int64_t{77};
  const std::vector<Keys> groups = {first, random_keys(31, 200, 0, 50, 6)};
  std::vector<uint64_t> deleted{0, 3, 64, 65, 199};
  for (uint64_t r = 100; r < 140; ++r) deleted.push_back(r);
  std::vector<Keys> live = groups;
  live[0].clear();
  for (uint64_t r = 0; r < groups[0].size(); ++r)
    if (std::find(deleted.begin(), deleted.end(), r) == deleted.end()) live[0].push_back(groups[0][r]);
  const NumericGroups want = reference(live);
  for (const GroupShape& shape : {GroupShape{}, GroupShape{block_codec::kZstd, false, true}}) {
    ScratchDir dir;
    auto table = open_keys(dir, groups, {shape}, 0, {}, deleted);
    ASSERT_TRUE(table);
    auto got = count_dense_keys(*table, "k", {}, any_range(150));
    ASSERT_TRUE(got.ok()) << (got.is_error() ? got.error().message : "not applicable");
    EXPECT_EQ(got.value().rows, want.rows);
    EXPECT_EQ(got.value().key_null, want.key_null);
    for (size_t g = 0; g < want.size() && g < got.value().size(); ++g)
      if (!want.key_null[g]) EXPECT_EQ(got.value().keys[g], want.keys[g]) << g;
  }
}

TEST(DenseKeyCounts, ADamagedGroupIsAnErrorNeverPassedOver) {
  const std::vector<Keys> groups = {random_keys(22, 300, 0, 100, 0), random_keys(23, 300, 0, 100, 0)};
  for (bool zone_map : {true, false}) {
    // The second group's key section said to start past its body.
    ScratchDir dir;
    auto table = open_keys(dir, groups, {GroupShape{block_codec::kNone, true, zone_map}}, 0,
                           [](FileFooter& f) { f.chunk_index[1][0] = 1u << 30; });
    ASSERT_TRUE(table);
    auto got = count_dense_keys(*table, "k", {}, any_range());
    ASSERT_TRUE(got.is_error());
    EXPECT_EQ(got.error().kind, ErrorKind::InvalidData);
  }
}

}  // namespace
}  // namespace zarn::storage
