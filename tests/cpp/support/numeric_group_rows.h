// Rows of an integer key, an integer value and a float value (each maybe
// NULL) written as table files of chosen group shapes, and the totals a fold
// of them in file order gives, for the tests of the numeric grouping kernels.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "storage/file/format/block_codec.h"
#include "kernels/groups/numeric_group_scan.h"
#include "support/scratch_dir.h"
#include "support/table_file_builder.h"

namespace zarn::testing {

// One stored row of the table (k int64, n int64, x float64).
struct NumericRow {
  std::optional<int64_t> key;
  std::optional<int64_t> n;
  std::optional<double> x;
};

struct GroupShape {
  uint8_t codec = storage::block_codec::kNone;
  bool chunk_index = true;
  bool zone_map = true;
  bool without_values = false;  // written before the value columns existed
  bool encoded = true;          // chunks with their encoding byte
};

// The number stored under a NULL value is a trap: it must never count.
// `key_trap` is the one stored under a NULL key.
inline TestGroup make_numeric_group(const std::vector<NumericRow>& rows, uint64_t first_id, const GroupShape& shape,
                                    int64_t key_trap) {
  TestGroup g;
  storage::ColumnData::Int64 keys, ns;
  storage::ColumnData::Float64 xs;
  std::vector<uint8_t> key_nulls((rows.size() + 7) / 8), n_nulls(key_nulls.size()), x_nulls(key_nulls.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    g.ids.push_back(first_id + i);
    keys.values.push_back(rows[i].key.value_or(key_trap));
    ns.values.push_back(rows[i].n.value_or(777777));
    xs.values.push_back(rows[i].x.value_or(-5e300));
    if (!rows[i].key) key_nulls[i / 8] |= uint8_t(1u << (i % 8));
    if (!rows[i].n) n_nulls[i / 8] |= uint8_t(1u << (i % 8));
    if (!rows[i].x) x_nulls[i / 8] |= uint8_t(1u << (i % 8));
  }
  g.columns.push_back(storage::ColumnData(std::move(keys)));
  g.nulls.push_back(key_nulls);
  if (!shape.without_values) {
    g.columns.push_back(storage::ColumnData(std::move(ns)));
    g.columns.push_back(storage::ColumnData(std::move(xs)));
    g.nulls.push_back(n_nulls);
    g.nulls.push_back(x_nulls);
  }
  g.codec = shape.codec;
  g.chunk_index = shape.chunk_index;
  g.zone_map = shape.zone_map;
  g.encoded = shape.encoded;
  return g;
}

// Writes the groups of rows (ids from 1 on, group i in shapes[i % size]) as
// t.zarn in `dir` and opens it; `edit` changes the footer, `damage` the
// finished file's bytes.
inline std::shared_ptr<storage::TableStorage> open_numeric_groups(
    const ScratchDir& dir, const std::vector<std::vector<NumericRow>>& groups, const std::vector<GroupShape>& shapes,
    const std::function<void(storage::FileFooter&)>& edit = {},
    const std::function<void(std::vector<uint8_t>&, const storage::FileFooter&)>& damage = {},
    int64_t key_trap = 999) {
  const storage::TableSchema schema = make_schema({{"k", 5}, {"n", 5}, {"x", 11}});
  std::vector<TestGroup> built;
  uint64_t id = 1;
  for (size_t i = 0; i < groups.size(); ++i) {
    built.push_back(make_numeric_group(groups[i], id, shapes[i % shapes.size()], key_trap));
    id += groups[i].size();
  }
  const std::string path = (dir / "t.zarn").string();
  storage::FileFooter footer;
  auto file = build_table_file(schema, built, [&](storage::FileFooter& f) {
    if (edit) edit(f);
    footer = f;
  });
  if (damage) damage(file, footer);
  write_bytes(path, file);
  auto s = storage::open_table_storage(path, storage::Durability::Fast);
  EXPECT_TRUE(s.ok()) << s.error().message;
  return s.ok() ? *s : nullptr;
}

// NaN after every number, as MIN/MAX order floats.
inline bool float_less(double u, double v) { return !std::isnan(u) && (std::isnan(v) || u < v); }

inline bool same_bits(double a, double b) {
  return std::memcmp(&a, &b, sizeof a) == 0 || (std::isnan(a) && std::isnan(b));
}

// Adds row `r` to group g's totals of n (totals[2g]) and x (totals[2g + 1]),
// in the order the rows come.
inline void add_row_totals(storage::NumericGroups& out, size_t g, const NumericRow& r) {
  if (r.n) {
    storage::NumericGroupTotals& t = out.totals[g * 2];
    const bool first = t.non_null++ == 0;
    t.int_sum += *r.n;
    if (first || *r.n < t.int_min) t.int_min = *r.n;
    if (first || *r.n > t.int_max) t.int_max = *r.n;
  }
  if (r.x) {
    storage::NumericGroupTotals& t = out.totals[g * 2 + 1];
    const bool first = t.non_null++ == 0;
    t.float_sum += *r.x;
    if (first || float_less(*r.x, t.float_min)) t.float_min = *r.x;
    if (first || float_less(t.float_max, *r.x)) t.float_max = *r.x;
  }
}

// Group g's totals of n and x as `want` holds them, float sums bit for bit;
// MIN and MAX too with `extremes`.
inline void expect_same_totals(const storage::NumericGroups& got, const storage::NumericGroups& want, size_t g,
                               bool extremes) {
  const storage::NumericGroupTotals &gn = got.totals[g * 2], &wn = want.totals[g * 2];
  EXPECT_EQ(gn.non_null, wn.non_null) << g;
  EXPECT_TRUE(gn.int_sum == wn.int_sum) << g;
  if (extremes && wn.non_null) EXPECT_EQ(gn.int_min, wn.int_min) << g;
  if (extremes && wn.non_null) EXPECT_EQ(gn.int_max, wn.int_max) << g;
  const storage::NumericGroupTotals &gx = got.totals[g * 2 + 1], &wx = want.totals[g * 2 + 1];
  EXPECT_EQ(gx.non_null, wx.non_null) << g;
  EXPECT_TRUE(same_bits(gx.float_sum, wx.float_sum)) << g << ": " << gx.float_sum << " vs " << wx.float_sum;
  if (extremes && wx.non_null) EXPECT_TRUE(same_bits(gx.float_min, wx.float_min)) << g;
  if (extremes && wx.non_null) EXPECT_TRUE(same_bits(gx.float_max, wx.float_max)) << g;
}

}  // namespace zarn::testing
