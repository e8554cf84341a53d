/*
 * Runs the numeric filter and the string equality filter on files of random rows and compares
 * positions and projected columns with a plain scan of the same data. RandomTable keeps each row
 * twice: in the groups that open_random writes to a file, and in flat vectors from which the
 * expected answers are worked out. naive_numeric repeats the zone-map pruning as well as the row
 * test, so the two sides must agree on which groups are skipped, not just on which values match.
 */
#include "storage/file/read/filtered_reads.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <unordered_set>

#include "storage/file/on_demand_storage.h"
#include "support/scratch_dir.h"
#include "support/table_file_builder.h"

namespace zarn::storage {
namespace {

using testing::ScratchDir;
using testing::TestGroup;

// Random rows in groups whose value ranges overlap only partly, so that the
// zone maps prune some groups for some bounds and not for others.
struct RandomTable {
  static constexpr uint64_t kGroups = 5;
  static constexpr uint64_t kRows = 120;
  // These flat vectors hold row r of group g at g * kRows + r, deleted and null rows included.
  std::vector<int64_t> ints;
  std::vector<double> floats;
  std::vector<std::string> texts;
  std::vector<bool> int_null;
  std::vector<bool> deleted;
  std::vector<TestGroup> groups;

  explicit RandomTable(uint64_t seed) {
    // The engine's sequence is fixed by the C++ standard and its draws are reduced with %, so a
    // seed does not give another table under another standard library.
    std::mt19937_64 rng(seed);
    const char* words[] = {"", "apple", "pear", "plum", "fig"};
    for (uint64_t g = 0; g < kGroups; ++g) {
      TestGroup group;
      ColumnData::Int64 i;
      ColumnData::Float64 f;
      ColumnData::String s{{0}, {}};
      std::vector<uint8_t> nulls(kRows / 8 + 1);
      for (uint64_t r = 0; r < kRows; ++r) {
        group.ids.push_back(1 + g * kRows + r);
        // Group g draws from g * 10 to g * 10 + 14, so neighbours can share five values: groups 0
        // and 1 overlap in 10 to 14.
        const int64_t v = int64_t(g * 10) + int64_t(rng() % 15);
        const double fv = rng() % 17 == 0 ? NAN : double(g) + double(rng() % 1000) / 500.0;
        const std::string w = words[rng() % 5];
        const bool null = rng() % 9 == 0;
        const bool del = rng() % 23 == 0;
        // A null row keeps its drawn value under the bit, so the value still counts in the zone
        // map; row 10 sets bit 2 of byte 1.
        if (null) nulls[r / 8] |= uint8_t(1u << (r % 8));
        if (del) group.deleted.push_back(r);
        i.values.push_back(v);
        f.values.push_back(fv);
        s.data.insert(s.data.end(), w.begin(), w.end());
        s.offsets.push_back(s.data.size());
        ints.push_back(v);
        floats.push_back(fv);
        texts.push_back(w);
        int_null.push_back(null);
        deleted.push_back(del);
      }
      ColumnData text_column(s);
      // The fourth column is the dictionary form of the third, so texts gives the expected values
      // of both.
      group.columns = {i, f, text_column, *text_column.build_string_dict()};
      // The single bitmap belongs to the first column, so "i" is the one column with nulls.
      group.nulls = {nulls};
      groups.push_back(group);
    }
  }
};

TableSchema filter_schema() {
  return testing::make_schema({{"i", type_code::kInt64},
                               {"f", type_code::kFloat64},
                               {"s", type_code::kString},
                               {"d", type_code::kStringDict}});
}

std::shared_ptr<OnDemandStorage> open_random(const ScratchDir& dir, const RandomTable& data) {
  const std::string path = (dir / "t.zarn").string();
  testing::write_bytes(path, testing::build_table_file(filter_schema(), data.groups));
  auto t = OnDemandStorage::open(path, Durability::Fast);
  EXPECT_TRUE(t.ok()) << t.error().message;
  return t.ok() ? *t : nullptr;
}

bool naive_int(std::string_view op, int64_t v, int64_t b) {
  if (op == "<") return v < b;
  if (op == ">") return v > b;
  if (op == "=" || op == "==") return v == b;
  if (op == ">=") return v >= b;
  if (op == "<=") return v <= b;
  if (op == "!=" || op == "<>") return v != b;
  // An unknown operator such as "~" filters nothing out.
  return true;
}

bool naive_float(std::string_view op, double v, double b) {
  // NaN on either side fails every operator, "!=" and "~" included.
  if (std::isnan(v) || std::isnan(b)) return false;
  // From 1.0 upward doubles are at least 2^-52 apart, so there the strict test means exact
  // equality; the tolerance widens it below 1.0.
  if (op == "=" || op == "==") return std::fabs(v - b) < 0x1p-52;
  if (op == "!=" || op == "<>") return std::fabs(v - b) >= 0x1p-52;
  if (op == "<") return v < b;
  if (op == ">") return v > b;
  if (op == ">=") return v >= b;
  if (op == "<=") return v <= b;
  return true;
}

// Expected (positions, texts of "s" at them) of a naive scan: positions count
// every stored row, those of the groups the zone maps rule out included.
std::pair<std::vector<uint64_t>, std::vector<std::string>> naive_numeric(const RandomTable& d, bool on_ints,
                                                                        std::string_view op, double bound) {
  std::vector<uint64_t> rows;
  std::vector<std::string> texts;
  const int64_t ib = integer_bound(bound);
  uint64_t position = 0;
  for (uint64_t g = 0; g < RandomTable::kGroups; ++g) {
    // The zone map: minimum and maximum over every row (NaN left out).
    double lo = INFINITY, hi = -INFINITY;
    for (uint64_t r = g * RandomTable::kRows; r < (g + 1) * RandomTable::kRows; ++r) {
      const double v = on_ints ? double(d.ints[r]) : d.floats[r];
      if (std::isnan(v)) continue;
      lo = std::min(lo, v);
      hi = std::max(hi, v);
    }
    // An integer bound is converted first, so NaN becomes 0 and prunes like a number; a NaN float
    // bound skips pruning and then matches no row.
    const double b = on_ints ? double(ib) : bound;
    bool pruned = false;
    if (!std::isnan(b)) {
      // For "i < 20" groups 2, 3 and 4 are pruned, as their minimum is at least 20.
      if (op == "<") pruned = lo >= b;
      else if (op == ">") pruned = hi <= b;
      else if (op == "=" || op == "==") pruned = b < lo || b > hi;
      else if (op == ">=") pruned = hi < b;
      else if (op == "<=") pruned = lo > b;
      else if (on_ints && (op == "!=" || op == "<>")) pruned = lo == hi && hi == b;
    }
    if (pruned) {
      // Skipped rows still advance the position: with group 0 pruned, group 1 starts at 120.
      position += RandomTable::kRows;
      continue;
    }
    for (uint64_t r = g * RandomTable::kRows; r < (g + 1) * RandomTable::kRows; ++r, ++position) {
      // Null integers fail each operator, "!=" and "~" included.
      const bool hit = on_ints ? !d.int_null[r] && naive_int(op, d.ints[r], ib) : naive_float(op, d.floats[r], bound);
      if (hit && !d.deleted[r]) {
        rows.push_back(position);
        texts.push_back(d.texts[r]);
      }
    }
  }
  return {rows, texts};
}

std::vector<std::string> texts_of(const ColumnData& c) {
  std::vector<std::string> out;
  for (uint64_t i = 0; i < c.len(); ++i) out.emplace_back(c.str_at(i).value_or("?"));
  return out;
}

TEST(FilteredReads, NumericFilterAgreesWithANaiveScanAndPrunesByZoneMaps) {
  // Plain groups, and every other group compressed.
  for (uint8_t codec : {block_codec::kNone, block_codec::kLz4}) {
    SCOPED_TRACE(int(codec));
    RandomTable data(20240611);
    // The second pass compresses groups 1 and 3 and leaves 0, 2 and 4 as built.
    for (size_t g = 1; g < data.groups.size(); g += 2) data.groups[g].codec = codec;
    ScratchDir dir;
    auto t = open_random(dir, data);
    ASSERT_TRUE(t);
    const char* ops[] = {"<", ">", "=", "==", ">=", "<=", "!=", "<>", "~"};
    // Integers span 0 to 54 at most, so -1 and 60 lie outside them; 2.9 and 27.5 test truncation,
    // and 1e300 saturates to INT64_MAX.
    const double int_bounds[] = {-1, 0, 2.9, 14, 20, 27.5, 44, 60, 1e300, NAN};
    const double float_bounds[] = {-1, 0.5, 1.0, 2.25, 4.998, 9, NAN};
    for (const char* op : ops) {
      for (double b : int_bounds) {
        SCOPED_TRACE(std::string("i ") + op + " " + std::to_string(b));
        // "zzz" is no column and "_id" is not delivered as one, so a non-empty result carries "s"
        // alone.
        auto got = numeric_filter_to_batch(*t, std::vector<std::string>{"s", "zzz", "_id"}, "i", op, b);
        ASSERT_TRUE(got.ok()) << got.error().message;
        auto [rows, texts] = naive_numeric(data, true, op, b);
        EXPECT_EQ(got->rows, rows);
        if (rows.empty()) {
          EXPECT_TRUE(got->columns.empty());
        } else {
          ASSERT_EQ(got->columns.size(), 1u);
          EXPECT_EQ(texts_of(got->columns.at("s")), texts);
        }
      }
      for (double b : float_bounds) {
        SCOPED_TRACE(std::string("f ") + op + " " + std::to_string(b));
        auto got = numeric_filter_to_batch(*t, std::vector<std::string>{"s"}, "f", op, b);
        ASSERT_TRUE(got.ok()) << got.error().message;
        EXPECT_EQ(got->rows, naive_numeric(data, false, op, b).first);
      }
    }
    for (const char* column : {"s", "d", "missing"}) {
      // A numeric filter on text or an unknown column is an empty result, not an error.
      auto got = numeric_filter_to_batch(*t, std::nullopt, column, ">", 0);
      ASSERT_TRUE(got.ok()) << got.error().message;
      EXPECT_TRUE(got->rows.empty() && got->columns.empty()) << column;
    }
  }
}

TEST(FilteredReads, StoredStringEqualityOnPlainAndDictionaryColumns) {
  RandomTable data(77);
  for (size_t g = 0; g < data.groups.size(); g += 2) data.groups[g].codec = block_codec::kZstd;
  ScratchDir dir;
  auto t = open_random(dir, data);
  ASSERT_TRUE(t);
  for (const char* column : {"s", "d"}) {
    for (const char* value : {"apple", "", "fig", "absent"}) {
      SCOPED_TRACE(std::string(column) + " = '" + value + "'");
      auto got = dict_string_filter_to_batch(*t, std::vector<std::string>{"i"}, column, value);
      ASSERT_TRUE(got.ok()) << got.error().message;
      std::vector<uint64_t> rows;
      std::vector<int64_t> ints;
      for (uint64_t r = 0; r < data.texts.size(); ++r) {
        if (data.texts[r] == value && !data.deleted[r]) {
          rows.push_back(r);
          ints.push_back(data.ints[r]);
        }
      }
      EXPECT_EQ(got->rows, rows);
      // ints holds the stored value of null rows too, so that value is expected back for them.
      if (!rows.empty()) EXPECT_EQ(got->columns.at("i"), ColumnData(ColumnData::Int64{ints}));
    }
  }
}

TEST(FilteredReads, IntegerBounds) {
  // Rounding is toward zero, not down; NaN gives 0 and values out of range saturate, where a plain
  // cast would be undefined.
  EXPECT_EQ(integer_bound(2.9), 2);
  EXPECT_EQ(integer_bound(-2.9), -2);
  EXPECT_EQ(integer_bound(NAN), 0);
  EXPECT_EQ(integer_bound(1e300), INT64_MAX);
  EXPECT_EQ(integer_bound(-1e300), INT64_MIN);
}

}  // namespace
}  // namespace zarn::storage
