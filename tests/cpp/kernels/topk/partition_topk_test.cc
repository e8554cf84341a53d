// The first rows of each partition from the mapped row groups, over files of
// several groups (compressed or not, deleted rows, a group written before
// the order column existed), checked against a sort of every live row;
// damaged groups are errors.
#include "kernels/topk/partition_topk.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <tuple>

#include "storage/file/format/block_codec.h"
#include "storage/table/table_storage.h"
#include "support/scratch_dir.h"
#include "support/table_file_builder.h"

namespace zarn::storage {
namespace {

using testing::ScratchDir;
using testing::TestGroup;

const double kNaN = std::numeric_limits<double>::quiet_NaN();

struct Row {
  std::optional<int64_t> p;
  std::optional<double> x;
  std::optional<int64_t> v;
};

std::vector<Row> rows_of(uint64_t seed, size_t n) {
  std::vector<Row> rows;
  uint64_t state = seed * 0x9E3779B97F4A7C15ull + 1;
  auto next = [&] {
    state ^= state << 13, state ^= state >> 7, state ^= state << 17;
    return state;
  };
  const double xs[] = {kNaN, 0.0, -0.0, 1.5, -2.0, 1.5, std::numeric_limits<double>::infinity()};
  for (size_t i = 0; i < n; ++i) {
    Row r;
    if (next() % 11) r.p = int64_t(next() % 9) - 3;
    if (next() % 7) r.x = xs[next() % 7];
    if (next() % 5) r.v = int64_t(next() % 6) - 2;
    rows.push_back(r);
  }
  return rows;
}

TestGroup make_group(const std::vector<Row>& rows, uint64_t first_id, uint8_t codec, bool with_x,
                     std::vector<uint64_t> deleted) {
  TestGroup g;
  ColumnData::Int64 ps, vs;
  ColumnData::Float64 xs;
  std::vector<uint8_t> pn((rows.size() + 7) / 8), xn(pn.size()), vn(pn.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    g.ids.push_back(first_id + i);
    ps.values.push_back(rows[i].p.value_or(5));
    vs.values.push_back(rows[i].v.value_or(-99));
    xs.values.push_back(rows[i].x.value_or(-1e300));
    if (!rows[i].p) pn[i / 8] |= uint8_t(1u << (i % 8));
    if (!rows[i].v) vn[i / 8] |= uint8_t(1u << (i % 8));
    if (!rows[i].x) xn[i / 8] |= uint8_t(1u << (i % 8));
  }
  g.columns.push_back(ColumnData(std::move(ps)));
  g.columns.push_back(ColumnData(std::move(vs)));
  g.nulls.push_back(pn);
  g.nulls.push_back(vn);
  if (with_x) {
    g.columns.push_back(ColumnData(std::move(xs)));
    g.nulls.push_back(xn);
  }
  g.codec = codec;
  g.deleted = std::move(deleted);
  return g;
}

// The window order: v descending (NULLs first), then x ascending (NULLs
// last, NaN after every number, -0.0 equal to 0.0), then position.
struct Ranked {
  std::optional<int64_t> v;
  std::optional<double> x;
  uint64_t position;
};

bool before(const Ranked& a, const Ranked& b) {
  if (a.v.has_value() != b.v.has_value()) return !a.v.has_value();
  if (a.v && *a.v != *b.v) return *a.v > *b.v;
  if (a.x.has_value() != b.x.has_value()) return a.x.has_value();
  if (a.x) {
    const bool an = std::isnan(*a.x), bn = std::isnan(*b.x);
    if (an != bn) return bn;
    if (!an && *a.x != *b.x) return *a.x < *b.x;
  }
  return a.position < b.position;
}

std::vector<uint64_t> reference(const std::vector<std::vector<Row>>& groups,
                                const std::vector<std::vector<uint64_t>>& deleted, uint64_t n) {
  std::map<std::optional<int64_t>, std::vector<Ranked>> parts;
  uint64_t position = 0;
  for (size_t g = 0; g < groups.size(); ++g)
    for (size_t r = 0; r < groups[g].size(); ++r, ++position)
      if (std::find(deleted[g].begin(), deleted[g].end(), r) == deleted[g].end())
        parts[groups[g][r].p].push_back(Ranked{groups[g][r].v, g == 1 ? std::nullopt : groups[g][r].x, position});
  std::vector<uint64_t> out;
  for (auto& [key, rows] : parts) {
    std::stable_sort(rows.begin(), rows.end(), before);
    for (size_t i = 0; i < rows.size() && i < n; ++i) out.push_back(rows[i].position);
  }
  std::sort(out.begin(), out.end());
  return out;
}

const std::vector<std::string> kNames = {"v", "x"};
const std::vector<TopkKey> kKeys = {{0, TopkKeyKind::Integer, true, true}, {0, TopkKeyKind::Real, false, false}};

std::shared_ptr<TableStorage> open_file(const ScratchDir& dir, const std::vector<TestGroup>& built,
                                        const std::function<void(std::vector<uint8_t>&, const FileFooter&)>& damage =
                                            {}) {
  const TableSchema schema = testing::make_schema({{"p", 5}, {"v", 5}, {"x", 11}});
  FileFooter footer;
  auto file = testing::build_table_file(schema, built, [&](FileFooter& f) { footer = f; });
  if (damage) damage(file, footer);
  const std::string path = (dir / "t.zarn").string();
  testing::write_bytes(path, file);
  auto s = open_table_storage(path, Durability::Fast);
  EXPECT_TRUE(s.ok()) << s.error().message;
  return s.ok() ? *s : nullptr;
}

TEST(PartitionTopk, ChoosesTheFirstRowsOfEachPartitionAsASortWould) {
  // The second group was written before x existed: its x cells are NULL.
  const std::vector<std::vector<Row>> groups = {rows_of(1, 300), rows_of(2, 250), rows_of(3, 280), rows_of(4, 90)};
  const std::vector<std::vector<uint64_t>> deleted = {{}, {}, {0, 5, 17, 200}, {}};
  const uint8_t codecs[] = {block_codec::kNone, block_codec::kZstd, block_codec::kLz4, block_codec::kNone};
  std::vector<TestGroup> built;
  uint64_t id = 1;
  for (size_t g = 0; g < groups.size(); ++g) {
    built.push_back(make_group(groups[g], id, codecs[g], g != 1, deleted[g]));
    id += groups[g].size();
  }
  ScratchDir dir;
  auto table = open_file(dir, built);
  ASSERT_TRUE(table);
  for (uint64_t n : {1, 2, 3, 50, 4096}) {
    auto got = mapped_partition_topk_rows(table->file_object(), "p", kNames, kKeys, n);
    ASSERT_TRUE(got.ok()) << (got.is_error() ? got.error().message : "not applicable");
    EXPECT_EQ(got.value().positions, reference(groups, deleted, n)) << n;
    ASSERT_EQ(got.value().ids.size(), got.value().positions.size());
    // Ids here are the positions plus one.
    for (size_t i = 0; i < got.value().ids.size(); ++i) EXPECT_EQ(got.value().ids[i], got.value().positions[i] + 1);
  }
  // Refusals: no row asked for, too many, a float partition, a key of
  // another kind than its column, a missing column.
  EXPECT_FALSE(mapped_partition_topk_rows(table->file_object(), "p", kNames, kKeys, 0).applicable());
  EXPECT_FALSE(mapped_partition_topk_rows(table->file_object(), "p", kNames, kKeys, 4097).applicable());
  EXPECT_FALSE(mapped_partition_topk_rows(table->file_object(), "x", kNames, kKeys, 1).applicable());
  const std::vector<TopkKey> wrong = {{0, TopkKeyKind::Real, false, false}};
  EXPECT_FALSE(mapped_partition_topk_rows(table->file_object(), "p", std::vector<std::string>{"v"}, wrong, 1)
                   .applicable());
  EXPECT_FALSE(mapped_partition_topk_rows(table->file_object(), "missing", kNames, kKeys, 1).applicable());
}

// The first `n` rows of each partition of rows whose key (x or v) is never
// NULL, as a sort of (NaN above every number, value, position) gives them;
// positions ascending.
std::vector<uint64_t> first_rows_by_sort(const std::vector<std::vector<Row>>& groups, bool real, bool descending,
                                         size_t n) {
  std::map<std::optional<int64_t>, std::vector<std::tuple<int, double, uint64_t>>> parts;
  uint64_t position = 0;
  for (const auto& g : groups)
    for (const Row& r : g) {
      double k = real ? *r.x : double(*r.v);
      if (k == 0) k = 0;  // -0.0 ties 0.0
      const int nan = std::isnan(k) ? 1 : 0;
      if (nan) k = 0;
      parts[r.p].push_back({descending ? -nan : nan, descending ? -k : k, position++});
    }
  std::vector<uint64_t> want;
  for (auto& [key, rows] : parts) {
    std::sort(rows.begin(), rows.end());
    for (size_t i = 0; i < rows.size() && i < n; ++i) want.push_back(std::get<2>(rows[i]));
  }
  std::sort(want.begin(), want.end());
  return want;
}

// The first `n` rows of each partition of one key (x or v), either
// direction, as first_rows_by_sort gives them.
void expect_first_rows_as_sorted(const std::vector<std::vector<Row>>& groups, const std::vector<TestGroup>& built,
                                 uint64_t n) {
  ScratchDir dir;
  auto table = open_file(dir, built);
  ASSERT_TRUE(table);
  for (bool real : {false, true})
    for (bool descending : {false, true}) {
      SCOPED_TRACE(std::string(real ? "x" : "v") + (descending ? " desc" : " asc"));
      const std::vector<TopkKey> key = {{0, real ? TopkKeyKind::Real : TopkKeyKind::Integer, descending, false}};
      auto got = mapped_partition_topk_rows(table->file_object(), "p", std::vector<std::string>{real ? "x" : "v"},
                                            key, n);
      ASSERT_TRUE(got.ok());
      EXPECT_EQ(got.value().positions, first_rows_by_sort(groups, real, descending, n));
    }
}

TEST(PartitionTopk, OneOrderKeyWithoutNulls) {
  // One key of each kind, never NULL, either direction: ranked as a sort
  // of (key, position) would.
  std::vector<std::vector<Row>> groups = {rows_of(7, 300), rows_of(8, 260)};
  for (auto& g : groups)
    for (Row& r : g) {
      if (!r.x) r.x = -0.0;
      if (!r.v) r.v = 1;
    }
  std::vector<TestGroup> built = {make_group(groups[0], 1, block_codec::kNone, true, {}),
                                  make_group(groups[1], 301, block_codec::kLz4, true, {})};
  expect_first_rows_as_sorted(groups, built, 2);
}

TEST(PartitionTopk, FirstRowPerPartitionOverManyGroups) {
  // Enough groups for several waves, so that later groups are read past
  // the picks of the earlier ones: ties at those picks, NaN and both zeros
  // among the order values, groups bit-packed or plain, one group without a
  // zone map.
  std::vector<std::vector<Row>> groups;
  std::vector<TestGroup> built;
  uint64_t id = 1;
  for (uint64_t g = 0; g < 48; ++g) {
    // Values of one spread in every group: later groups' picks beat the
    // earlier ones by little, so a row passed over wrongly shows.
    std::vector<Row> rows = rows_of(100 + g, 120);
    for (size_t i = 0; i < rows.size(); ++i) {
      Row& r = rows[i];
      r.p = r.p ? *r.p + 3 : 0;
      const int64_t spread = int64_t((g * 7919 + i * 104729 + (g * i) % 97) % 2001) - 1000;
      r.v = spread;
      r.x = i % 9 == 4 ? -0.0 : double(spread) / 4;
      if (g == 40 && i % 31 == 7) r.x = kNaN;
    }
    built.push_back(make_group(rows, id, block_codec::kNone, true, {}));
    built.back().encoded = g % 5 != 3;
    built.back().zone_map = g != 30;
    id += rows.size();
    groups.push_back(std::move(rows));
  }
  expect_first_rows_as_sorted(groups, built, 1);
}

TEST(PartitionTopk, DamagedGroupsAreErrorsNeverPassedOver) {
  const std::vector<std::vector<Row>> groups = {rows_of(5, 200), rows_of(6, 200)};
  std::vector<TestGroup> built = {make_group(groups[0], 1, block_codec::kZstd, true, {}),
                                  make_group(groups[1], 201, block_codec::kZstd, true, {})};
  ScratchDir dir;
  auto table = open_file(dir, built, [](std::vector<uint8_t>& file, const FileFooter& f) {
    const RowGroupMeta& g = f.row_groups[1];
    for (uint64_t i = g.offset + 40; i < g.offset + g.size - 8; i += 3) file[i] ^= 0x5A;
  });
  ASSERT_TRUE(table);
  auto got = mapped_partition_topk_rows(table->file_object(), "p", kNames, kKeys, 2);
  ASSERT_TRUE(got.is_error());
  EXPECT_EQ(got.error().kind, ErrorKind::InvalidData);
}

}  // namespace
}  // namespace zarn::storage
