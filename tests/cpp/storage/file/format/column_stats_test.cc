/*
 * Checks per-column numeric statistics at three levels: the entries computed from column data and
 * NULL bitmaps, the byte form of the side file, and the points at which a table write creates or
 * removes that file. Computed entries are compared with literal ones or with a plain row-by-row
 * fold over the same data. Tests that touch the disk use a scratch directory and look for the
 * table path with .stats appended. Entry initialisers run in the order name, count, sum, minimum,
 * maximum, integer flag.
 */
#include "storage/file/format/column_stats.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>

#include "storage/file/write/persist.h"
#include "storage/file/on_demand_storage.h"
#include "storage/file/write/typed_insert.h"
#include "support/scratch_dir.h"

namespace zarn::storage {
namespace {

namespace sfs = std::filesystem;
using testing::ScratchDir;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(ColumnStats, EntriesFollowColumnKindsCodesAndNulls) {
  const struct {
    const char* label;
    StorageTypeCode code;
    ColumnData column;
    // A set bit marks a NULL row, lowest bit first, and an empty bitmap means no NULLs. In the
    // first case 0b010 hides row 1, so 99 is left out and 1 and 3 give count 2 and sum 4.
    std::vector<uint8_t> nulls;
    // Empty where the column gets no entry at all, as for integers in an untyped column or a float
    // column whose rows are all NULL.
    std::vector<ColumnStatsEntry> expected;
  } cases[] = {
      {"ints with a NULL", type_code::kInt64, ColumnData::Int64{{1, 99, 3}}, {0b010}, {{"c", 2, 4, 1, 3, true}}},
      {"dates", type_code::kDate, ColumnData::Int64{{-5, 7}}, {}, {{"c", 2, 2, -5, 7, true}}},
      {"untyped ints", type_code::kUntyped, ColumnData::Int64{{1, 2}}, {}, {}},
      {"floats", type_code::kFloat64, ColumnData::Float64{{2.5, -1.0}}, {}, {{"c", 2, 1.5, -1.0, 2.5, false}}},
      {"only NULL floats", type_code::kFloat64, ColumnData::Float64{{1.0, 2.0}}, {0b11}, {}},
      {"strings", type_code::kString, ColumnData::String{{0, 1}, {'a'}}, {}, {}},
      {"bools", type_code::kBool, ColumnData::Bool{{1}, 1}, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TableSchema schema;
    schema.add_column("c", c.code);
    const std::vector<ColumnData> columns = {c.column};
    const std::vector<std::vector<uint8_t>> bitmaps = {c.nulls};
    EXPECT_EQ(column_stats_entries(schema, columns, bitmaps), c.expected);
  }
}

TEST(ColumnStats, LongColumnsFoldToTheRowByRowAnswer) {
  // Long enough to be folded in stretches: sums that wrap, extremes in the
  // last rows, NULLs only in some stretches, a column of NULLs but one row,
  // and a float column whose sum depends on the order of adding.
  const uint64_t n = 700'001;
  std::vector<int64_t> wraps(n), late(n), lone(n, 5);
  std::vector<double> floats(n);
  std::vector<uint8_t> some_nulls((n + 7) / 8, 0), all_but_one((n + 7) / 8, 0xFF);
  for (uint64_t r = 0; r < n; ++r) {
    // Two of these already exceed the int64 range, so the running total wraps many times.
    wraps[r] = std::numeric_limits<int64_t>::max() - int64_t(r % 1000);
    late[r] = int64_t(r % 777) - 300;
    // Near 1e16 neighbouring doubles lie 2 apart, so adding values between 1 and 2.3 rounds, and
    // another order of adding can give another sum.
    floats[r] = r % 3 == 0 ? 1e16 : 1.0 + double(r % 10) / 7;
    if (r > 400'000 && r % 5 == 0) some_nulls[r / 8] |= uint8_t(1u << (r % 8));
  }
  // Row 700000 is a multiple of 5 past 400000 and therefore NULL in some_nulls, so the -1'000'000
  // must stay out and the minimum is -300. The 1'000'000 in row 699999 does count and is the
  // maximum.
  late[n - 1] = -1'000'000, late[n - 2] = 1'000'000;
  // Row 699998 is bit 6 of byte 87499. Clearing it leaves one value, the -42 set below, as sum,
  // minimum and maximum.
  all_but_one[(n - 3) / 8] &= uint8_t(~(1u << ((n - 3) % 8)));
  lone[n - 3] = -42;
  TableSchema schema;
  for (const char* name : {"wraps", "late", "lone", "floats"})
    schema.add_column(name, name[0] == 'f' ? type_code::kFloat64 : type_code::kInt64);
  const std::vector<ColumnData> columns = {ColumnData::Int64{wraps}, ColumnData::Int64{late},
                                           ColumnData::Int64{lone}, ColumnData::Float64{floats}};
  const std::vector<std::vector<uint8_t>> bitmaps = {some_nulls, some_nulls, all_but_one, some_nulls};
  auto null_at = [](const std::vector<uint8_t>& bits, uint64_t r) { return (bits[r / 8] >> (r % 8)) & 1; };
  std::vector<ColumnStatsEntry> want;
  for (size_t c = 0; c < columns.size(); ++c) {
    ColumnStatsEntry e{schema.columns[c].first};
    if (const auto* ints = columns[c].get_if<ColumnData::Int64>()) {
      // Summed unsigned because signed overflow is undefined in C++. The cast back to int64 below
      // gives the wrapped total, which is then turned into a double.
      uint64_t sum = 0;
      int64_t lo = std::numeric_limits<int64_t>::max(), hi = std::numeric_limits<int64_t>::min();
      for (uint64_t r = 0; r < n; ++r) {
        if (null_at(bitmaps[c], r)) continue;
        const int64_t v = ints->values[r];
        ++e.count, sum += uint64_t(v), lo = std::min(lo, v), hi = std::max(hi, v);
      }
      e.sum = double(int64_t(sum)), e.min = double(lo), e.max = double(hi), e.integer_valued = true;
    } else {
      e.min = std::numeric_limits<double>::infinity(), e.max = -e.min;
      for (uint64_t r = 0; r < n; ++r) {
        if (null_at(bitmaps[c], r)) continue;
        // Adding in row order fixes the rounding of the expected sum, so a float column folded in
        // stretches has to arrive at the same rounding.
        ++e.count, e.sum += floats[r], e.min = std::min(e.min, floats[r]), e.max = std::max(e.max, floats[r]);
      }
    }
    want.push_back(e);
  }
  EXPECT_EQ(column_stats_entries(schema, columns, bitmaps), want);
}

TEST(ColumnStats, NaNCountsButNeverBoundsTheRange) {
  // NaN stands in the middle, first and last: comparisons with NaN are false, so a range seeded
  // from a leading NaN would not move off it.
  for (const auto& values : {std::vector<double>{1, kNaN, 3}, std::vector<double>{kNaN, 3, 1}, std::vector<double>{3, 1, kNaN}}) {
    TableSchema schema;
    schema.add_column("x", type_code::kFloat64);
    const std::vector<ColumnData> columns = {ColumnData::Float64{values}};
    auto entries = column_stats_entries(schema, columns, {});
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].count, 3u);
    // NaN is unequal to itself, so the sum needs isnan and the entry is checked field by field.
    EXPECT_TRUE(std::isnan(entries[0].sum));
    EXPECT_EQ(entries[0].min, 1.0);
    EXPECT_EQ(entries[0].max, 3.0);
  }
}

TEST(ColumnStats, SideFileLayoutAndRemovalWhenNothingApplies) {
  ScratchDir dir;
  const std::string table = (dir / "t.zarn").string();
  TableSchema floats;
  floats.add_column("x", type_code::kFloat64);
  const std::vector<ColumnData> one_float = {ColumnData::Float64{{2.5}}};
  write_stats_sidecar(table, floats, one_float, {});

  std::ifstream in(table + ".stats", std::ios::binary);
  const std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  // 8 magic bytes and a 4-byte entry count make 12. The entry adds 2 + 1 for the name, 8 for the
  // count, 24 for sum, minimum and maximum, and 1 flag byte, which makes 48.
  ASSERT_EQ(bytes.size(), 48u);
  EXPECT_EQ(std::memcmp(bytes.data(), "DUDUREZA", 8), 0);
  // Copied with memcpy because the one-letter name puts the 8-byte fields at unaligned offsets
  // such as 15 and 23.
  auto u32 = [&](size_t at) { uint32_t v; std::memcpy(&v, bytes.data() + at, 4); return v; };
  auto u64 = [&](size_t at) { uint64_t v; std::memcpy(&v, bytes.data() + at, 8); return v; };
  auto f64 = [&](size_t at) { double v; std::memcpy(&v, bytes.data() + at, 8); return v; };
  EXPECT_EQ(u32(8), 1u);
  EXPECT_EQ(bytes[12], 1);  // u16 name length
  EXPECT_EQ(bytes[13], 0);
  EXPECT_EQ(bytes[14], 'x');
  EXPECT_EQ(u64(15), 1u);
  EXPECT_EQ(f64(23), 2.5);
  EXPECT_EQ(f64(31), 2.5);
  EXPECT_EQ(f64(39), 2.5);
  EXPECT_EQ(bytes[47], 0);  // float column

  // A later write with no numeric column leaves no stale file behind.
  TableSchema texts;
  texts.add_column("s", type_code::kString);
  const std::vector<ColumnData> one_text = {ColumnData::String{{0, 1}, {'a'}}};
  write_stats_sidecar(table, texts, one_text, {});
  EXPECT_FALSE(sfs::exists(table + ".stats"));
  // The file is already gone at this point, so removing a missing side file has to count as
  // success.
  EXPECT_TRUE(remove_stats_sidecar(table).ok());
}

TEST(ColumnStats, WholeFileWritesStoreStatisticsAndAppendsRemoveThem) {
  ScratchDir dir;
  const std::string path = (dir / "t.zarn").string();
  auto t = OnDemandStorage::create(path, {}, Durability::Fast);
  ASSERT_TRUE(t.ok());
  TypedColumnBatch b;
  b.integers = {{"n", {4, 5, 6}}};
  b.nulls["n"] = {false, true, false};
  ASSERT_TRUE(insert_typed_columns(**t, b).ok());
  ASSERT_TRUE(persist(**t).ok());
  ASSERT_TRUE(sfs::exists(path + ".stats"));
  // The size depends on the number of entries and their names, not on the rows, so this matches a
  // single entry with a one-letter name.
  EXPECT_EQ(sfs::file_size(path + ".stats"), 12u + 2 + 1 + 32 + 1);

  // Adding the batch again makes six rows while the stored numbers describe the first three, so
  // this second persist has to drop the side file.
  auto reopened = OnDemandStorage::open(path, Durability::Fast);
  ASSERT_TRUE(reopened.ok());
  ASSERT_TRUE(insert_typed_columns(**reopened, b).ok());
  ASSERT_TRUE(persist(**reopened).ok());
  EXPECT_FALSE(sfs::exists(path + ".stats"));
}

}  // namespace
}  // namespace zarn::storage

namespace zarn::storage {
namespace {

TEST(ColumnStats, SideFileBytesReadBackOrAreRefusedWhole) {
  const std::vector<ColumnStatsEntry> entries = {{"a", 3, 6, 1, 3, true}, {"bb", 2, 1.5, -1, 2.5, false}};
  // 85 bytes: 12 ahead of the entries, 36 for a and 37 for bb. A cut at 48 ends exactly after the
  // first entry and is still refused, because the stored count promises two.
  const std::vector<uint8_t> bytes = encode_stats_sidecar(entries);
  EXPECT_EQ(decode_stats_sidecar(bytes), entries);
  auto with_tail = bytes;
  with_tail.push_back(7);  // bytes after the last entry are ignored
  EXPECT_EQ(decode_stats_sidecar(with_tail), entries);
  // Every cut short of the whole file, and another magic, is no file.
  for (size_t cut = 0; cut < bytes.size(); ++cut)
    EXPECT_EQ(decode_stats_sidecar(std::span(bytes.data(), cut)), std::nullopt) << cut;
  auto other = bytes;
  other[0] = 'X';
  EXPECT_EQ(decode_stats_sidecar(other), std::nullopt);
  // A later entry of a name replaces the earlier one.
  const std::vector<ColumnStatsEntry> twice = {{"a", 1, 1, 1, 1, true}, {"a", 2, 4, 2, 2, true}};
  // The later entry wins whole, with count 2 and sum 4; the two are not added together.
  EXPECT_EQ(decode_stats_sidecar(encode_stats_sidecar(twice)), (std::vector<ColumnStatsEntry>{twice[1]}));
}

}  // namespace
}  // namespace zarn::storage
