// Group codes and their fold over table files of every block form
// (uncompressed with and without the chunk index, LZ4, Zstd), deleted rows,
// NULLs, groups written before a column existed and a dictionary chunk,
// checked against a scalar fold over the rows the file was built from.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <set>

#include "common/tasks/parallel.h"
#include "storage/durability/change_counter.h"
#include "storage/file/format/block_codec.h"
#include "storage/file/format/byte_io.h"
#include "storage/file/mmap_scan/mapped_view.h"
#include "kernels/groups/group_code_counts.h"
#include "kernels/groups/group_code_picks.h"
#include "storage/chunks/group_codes_build.h"
#include "kernels/groups/group_codes_fold.h"
#include "kernels/groups/text_group_fold.h"
#include "kernels/groups/wide_text_codes.h"
#include "storage/table/table_storage.h"
#include "support/scratch_dir.h"
#include "support/table_fixture.h"

namespace zarn::storage {
namespace {

using testing::FixtureGroup;

// s: plain text, d: dictionary text, g: integers, x: floats.
TableSchema schema() {
  TableSchema s;
  s.add_column("s", type_code::kString);
  s.add_column("d", type_code::kStringDict);
  s.add_column("g", type_code::kInt64);
  s.add_column("x", type_code::kFloat64);
  return s;
}

struct Cell {
  std::optional<std::string> s, d;
  std::optional<int64_t> g;
  std::optional<double> x;
};

Cell written_cell(uint64_t id) {
  static const char* texts[] = {"item7", "item007", "", "b"};
  Cell c;
  if (id % 7 != 3) c.s = texts[id % 4];
  if (id % 5 != 1) c.d = std::string("label") + std::to_string(id % 3);
  if (id % 6 != 2) c.g = (id % 3 == 0) ? (int64_t{1} << 62) + int64_t(id) : -int64_t(id);
  if (id % 4 != 0) c.x = id % 36 == 9 ? std::nan("") : (id % 11 == 0 ? -0.0 : double(id) / 3);
  return c;
}

// The group of ids 461 to 500 is written before g and x existed.
Cell cell_of(uint64_t id) {
  Cell c = written_cell(id);
  if (id > 460 && id <= 500) c.g.reset(), c.x.reset();
  return c;
}

// The group's columns; a NULL holds a value under it, which must never count.
FixtureGroup group_of(uint64_t first, uint64_t rows, size_t columns = 4) {
  FixtureGroup g;
  std::vector<std::vector<uint8_t>> nulls(4, std::vector<uint8_t>(bitmap_bytes(rows), 0));
  ColumnData s = ColumnData::new_empty(type_code::kString), d = ColumnData::new_empty(type_code::kString),
             n = ColumnData::new_empty(type_code::kInt64);
  ColumnData::Float64 x;
  // Added at once: added a row at a time, a large group's columns are copied
  // over and over.
  std::vector<std::string> s_rows, d_rows;
  std::vector<int64_t> n_rows;
  for (uint64_t r = 0; r < rows; ++r) {
    const uint64_t id = first + r;
    g.ids.push_back(id);
    const Cell c = written_cell(id);
    auto null = [&](size_t col) { nulls[col][r / 8] |= uint8_t(1u << (r % 8)); };
    if (!c.s) null(0);
    if (!c.d) null(1);
    if (!c.g) null(2);
    if (!c.x) null(3);
    s_rows.push_back(c.s.value_or("item7"));
    d_rows.push_back(c.d.value_or("label1"));
    n_rows.push_back(c.g.value_or(99));
    x.values.push_back(c.x.value_or(1e9));
  }
  s.extend_strings(s_rows);
  d.extend_strings(d_rows);
  n.extend_numbers(n_rows);
  std::vector<ColumnData> all = {s, *d.build_string_dict(), n, x};
  all.resize(columns);
  nulls.resize(columns);
  g.columns = std::move(all);
  g.null_bitmaps = std::move(nulls);
  return g;
}

struct Table {
  testing::ScratchDir dir;
  std::shared_ptr<OnDemandStorage> t;
  std::vector<std::pair<uint64_t, bool>> rows;  // id and live, in row position order

  explicit Table(const std::vector<FixtureGroup>& groups) {
    const auto path = dir / "t.zarn";
    testing::write_bytes(path, testing::build_table_file(schema(), groups));
    auto opened = OnDemandStorage::open(path.string(), Durability::Fast);
    EXPECT_TRUE(opened.ok()) << opened.error().message;
    if (opened.ok()) t = *opened;
    for (const FixtureGroup& g : groups)
      for (size_t r = 0; r < g.ids.size(); ++r)
        rows.emplace_back(g.ids[r], std::find(g.deleted_rows.begin(), g.deleted_rows.end(), r) == g.deleted_rows.end());
  }
};

std::vector<FixtureGroup> mixed_groups() {
  std::vector<FixtureGroup> groups = {group_of(1, 70), group_of(71, 300), group_of(371, 90), group_of(461, 40, 2),
                                      group_of(501, 130)};
  groups[0].in_chunk_index = false;
  groups[1].codec = block_codec::kLz4;
  groups[1].deleted_rows = {0, 5, 299};
  groups[2].codec = block_codec::kZstd;
  groups[4].deleted_rows = {7};
  return groups;
}

// The key of a row as the fold groups it: its value, NULL a key of its own.
using Key = std::optional<std::string>;

Key key_text(const GroupCodes& codes, uint16_t code) {
  if (codes.null_code == code) return std::nullopt;
  if (!codes.numbers.empty()) return std::to_string(codes.numbers.at(code));
  return codes.values.at(code);
}

struct Reference {
  uint64_t rows = 0, first = UINT64_MAX, g_count = 0, x_count = 0;
  __int128 g_sum = 0;
  double x_sum = 0;
  std::optional<int64_t> g_min, g_max;
  std::optional<double> x_min, x_max;
};

bool float_less(double u, double v) { return !std::isnan(u) && (std::isnan(v) || u < v); }

// More groups than the fold lists at once, of few rows each: the float sums
// continue from batch to batch.
std::vector<FixtureGroup> many_small_groups() {
  std::vector<FixtureGroup> groups;
  for (uint64_t first = 1, k = 0; k < 150; ++k) {
    const uint64_t rows = 5 + k % 13;
    // Ids 461 to 500 keep their first columns only, as in mixed_groups.
    if (first <= 500 && first + rows > 461) {
      if (first < 461) groups.push_back(group_of(first, 461 - first));
      groups.push_back(group_of(461, 40, 2));
      first = 501;
      continue;
    }
    groups.push_back(group_of(first, rows));
    if (k % 17 == 4) groups.back().deleted_rows = {1};
    first += rows;
  }
  return groups;
}

class GroupCodesOverFiles : public ::testing::TestWithParam<std::tuple<const char*, bool>> {};

TEST_P(GroupCodesOverFiles, FoldEqualsAScalarFold) {
  const std::string column = std::get<0>(GetParam());
  Table table(std::get<1>(GetParam()) ? many_small_groups() : mixed_groups());
  ASSERT_TRUE(table.t);
  const GroupKeyKind kind = column == "g" ? GroupKeyKind::Integer : GroupKeyKind::Text;
  auto built = build_file_group_codes(*table.t, column, kind);
  ASSERT_TRUE(built.ok()) << (built.is_error() ? built.error().message : "not applicable");
  const GroupCodes& codes = *built.value();
  ASSERT_EQ(codes.codes.size(), table.rows.size());

  auto key_of_cell = [&](const Cell& c) -> Key {
    if (column == "s") return c.s;
    if (column == "d") return c.d;
    return c.g ? Key(std::to_string(*c.g)) : std::nullopt;
  };
  // Codes name the row's own value; equal values share one code.
  std::map<Key, uint16_t> code_of;
  for (size_t p = 0; p < table.rows.size(); ++p) {
    const Key key = key_of_cell(cell_of(table.rows[p].first));
    EXPECT_EQ(key_text(codes, codes.codes[p]), key) << p;
    auto [it, added] = code_of.emplace(key, codes.codes[p]);
    EXPECT_EQ(it->second, codes.codes[p]) << p;
  }

  GroupCodeFoldRequest request;
  request.first = built.value();
  request.first_count = static_cast<uint32_t>(std::max(codes.values.size(), codes.numbers.size()));
  request.values = {"g", "x"};
  request.float_sums = {false, true};
  auto folded = fold_group_codes(*table.t, request);
  ASSERT_TRUE(folded.ok()) << (folded.is_error() ? folded.error().message : "not applicable");

  std::map<Key, Reference> want;
  for (size_t p = 0; p < table.rows.size(); ++p) {
    if (!table.rows[p].second) continue;
    const uint64_t id = table.rows[p].first;
    const Cell c = cell_of(id);
    Reference& r = want[key_of_cell(c)];
    ++r.rows;
    r.first = std::min<uint64_t>(r.first, p);
    if (c.g) {
      ++r.g_count;
      r.g_sum += *c.g;
      if (!r.g_min || *c.g < *r.g_min) r.g_min = c.g;
      if (!r.g_max || *c.g > *r.g_max) r.g_max = c.g;
    }
    if (c.x) {
      ++r.x_count;
      r.x_sum += *c.x;
      if (!r.x_min || float_less(*c.x, *r.x_min)) r.x_min = c.x;
      if (!r.x_max || float_less(*r.x_max, *c.x)) r.x_max = c.x;
    }
  }
  const GroupCodeFold& fold = folded.value();
  size_t groups = 0;
  for (uint64_t slot = 0; slot < fold.slots; ++slot) {
    if (fold.rows[slot] == 0) continue;
    ++groups;
    const Key key = key_text(codes, static_cast<uint16_t>(slot));
    SCOPED_TRACE(key.value_or("NULL"));
    ASSERT_TRUE(want.count(key));
    const Reference& r = want[key];
    EXPECT_EQ(fold.rows[slot], r.rows);
    EXPECT_EQ(fold.first_position[slot], r.first);
    const GroupCodeAccumulator& g = fold.at(slot, 0);
    const GroupCodeAccumulator& x = fold.at(slot, 1);
    EXPECT_EQ(g.non_null, r.g_count);
    EXPECT_TRUE(g.int_sum == r.g_sum);
    if (r.g_min) {
      EXPECT_EQ(g.int_min, *r.g_min);
    }
    if (r.g_max) {
      EXPECT_EQ(g.int_max, *r.g_max);
    }
    EXPECT_EQ(x.non_null, r.x_count);
    // Bit for bit: the same additions in the same order.
    EXPECT_TRUE(std::memcmp(&x.float_sum, &r.x_sum, sizeof(double)) == 0 || (std::isnan(x.float_sum) && std::isnan(r.x_sum)));
    if (r.x_min) {
      EXPECT_TRUE(std::memcmp(&x.float_min, &*r.x_min, 8) == 0 || (std::isnan(x.float_min) && std::isnan(*r.x_min)));
    }
    if (r.x_max) {
      EXPECT_TRUE(std::memcmp(&x.float_max, &*r.x_max, 8) == 0 || (std::isnan(x.float_max) && std::isnan(*r.x_max)));
    }
  }
  EXPECT_EQ(groups, want.size());

  // The counts alone, the rows cut into slices across row groups and their
  // deleted rows: the fold's rows and first rows.
  for (uint64_t slice_rows : {uint64_t{0}, uint64_t{1}, uint64_t{7}, uint64_t{64}, uint64_t{301}}) {
    SCOPED_TRACE(slice_rows);
    auto counts = count_group_codes(*table.t, codes, request.first_count, slice_rows);
    ASSERT_TRUE(counts.ok()) << (counts.is_error() ? counts.error().message : "not applicable");
    EXPECT_EQ(counts.value().rows, fold.rows);
    EXPECT_EQ(counts.value().first_position, fold.first_position);
  }
}

// The fold of a few picked codes is the whole fold's on those codes, bit
// for bit (deleted rows, a code whose rows are all deleted, a group written
// before the value columns existed, every block form), and no other code
// keeps rows.
TEST_P(GroupCodesOverFiles, PickedCodesFoldAsTheWholeFold) {
  const std::string column = std::get<0>(GetParam());
  Table table(std::get<1>(GetParam()) ? many_small_groups() : mixed_groups());
  ASSERT_TRUE(table.t);
  auto built = build_file_group_codes(*table.t, column, column == "g" ? GroupKeyKind::Integer : GroupKeyKind::Text);
  ASSERT_TRUE(built.ok());
  const GroupCodes& codes = *built.value();
  GroupCodeFoldRequest request;
  request.first = built.value();
  request.first_count = static_cast<uint32_t>(std::max(codes.values.size(), codes.numbers.size()));
  request.values = {"g", "x"};
  // x's extremes folded with its sum in row order, or alone per row group.
  for (bool x_summed : {true, false}) {
    SCOPED_TRACE(x_summed);
    request.float_sums = {false, x_summed};
    auto whole = fold_group_codes(*table.t, request);
    ASSERT_TRUE(whole.ok());
    const GroupCodeFold& all = whole.value();

    std::vector<std::vector<uint16_t>> picks = {{}, {0}, {static_cast<uint16_t>(request.first_count - 1)}};
    std::vector<uint16_t> every_third, every_code;
    for (uint32_t c = 0; c < request.first_count; ++c) {
      if (c % 3 == 1) every_third.push_back(static_cast<uint16_t>(c));
      every_code.push_back(static_cast<uint16_t>(c));
    }
    picks.push_back(every_third);
    picks.push_back(every_code);
    if (codes.null_code) picks.push_back({*codes.null_code});
    // The codes whose rows are all deleted.
    std::vector<uint16_t> dead;
    for (uint16_t c : every_code)
      if (all.rows[c] == 0) dead.push_back(c);
    if (!dead.empty()) picks.push_back(dead);

    for (const std::vector<uint16_t>& picked : picks) {
      SCOPED_TRACE(picked.size());
      auto folded = fold_picked_codes(*table.t, request, picked);
      ASSERT_TRUE(folded.ok()) << (folded.is_error() ? folded.error().message : "not applicable");
      const GroupCodeFold& fold = folded.value();
      ASSERT_EQ(fold.slots, all.slots);
      EXPECT_EQ(fold.float_values, all.float_values);
      for (uint64_t slot = 0; slot < fold.slots; ++slot) {
        SCOPED_TRACE(slot);
        if (std::find(picked.begin(), picked.end(), slot) == picked.end()) {
          EXPECT_EQ(fold.rows[slot], 0u);
          continue;
        }
        EXPECT_EQ(fold.rows[slot], all.rows[slot]);
        EXPECT_EQ(fold.first_position[slot], all.first_position[slot]);
        if (all.rows[slot] == 0) continue;
        for (size_t j = 0; j < 2; ++j) {
          const GroupCodeAccumulator& got = fold.at(slot, j);
          const GroupCodeAccumulator& want = all.at(slot, j);
          EXPECT_EQ(got.non_null, want.non_null);
          if (want.non_null == 0) continue;
          if (j == 0) {
            EXPECT_TRUE(got.int_sum == want.int_sum);
            EXPECT_EQ(got.int_min, want.int_min);
            EXPECT_EQ(got.int_max, want.int_max);
          } else {
            for (auto [a, b] : {std::pair{got.float_sum, want.float_sum}, std::pair{got.float_min, want.float_min},
                                std::pair{got.float_max, want.float_max}})
              EXPECT_TRUE(std::memcmp(&a, &b, 8) == 0 || (std::isnan(a) && std::isnan(b))) << a << " " << b;
          }
        }
      }
    }
  }
  // Codes outside the record, or a request of another shape.
  EXPECT_FALSE(fold_picked_codes(*table.t, request, std::vector<uint16_t>{uint16_t(request.first_count)}).applicable());
  GroupCodeFoldRequest two = request;
  two.second = built.value();
  two.second_count = request.first_count;
  EXPECT_FALSE(fold_picked_codes(*table.t, two, std::vector<uint16_t>{0}).applicable());
}

// Integer keys of a small range (coded through a table by their place in
// it) beside groups of far apart ones (through a hash), NULLs among them,
// a group of NULLs only: each row's code names its value, and codes number
// the values in order of first appearance through the file.
TEST(GroupCodes, IntegerKeysOfSmallAndWideRanges) {
  std::vector<FixtureGroup> groups = {group_of(1, 300), group_of(301, 70), group_of(371, 200), group_of(571, 40)};
  std::vector<std::optional<int64_t>> keys;
  for (size_t k = 0; k < groups.size(); ++k) {
    FixtureGroup& g = groups[k];
    const uint64_t rows = g.ids.size();
    std::vector<int64_t> values(rows, 77);
    std::vector<uint8_t> nulls(bitmap_bytes(rows), 0);
    for (uint64_t r = 0; r < rows; ++r) {
      std::optional<int64_t> v;
      if (k == 0) v = static_cast<int64_t>((r * 7) % 11) - 5;  // -5 .. 5
      if (k == 1) v = r % 3 == 0 ? std::optional<int64_t>() : std::optional<int64_t>(INT64_MIN + int64_t(r % 4));
      if (k == 2 && r % 5 != 2) v = static_cast<int64_t>(r % 9) * 1000003 - 4;  // wider than the rows
      if (v) values[r] = *v;
      else nulls[r / 8] |= uint8_t(1u << (r % 8));
      keys.push_back(v);
    }
    ColumnData column = ColumnData::new_empty(type_code::kInt64);
    column.extend_numbers(values);
    g.columns[2] = column;
    g.null_bitmaps[2] = nulls;
  }
  groups[1].codec = block_codec::kZstd;
  Table table(groups);
  ASSERT_TRUE(table.t);
  auto built = build_file_group_codes(*table.t, "g", GroupKeyKind::Integer);
  ASSERT_TRUE(built.ok()) << (built.is_error() ? built.error().message : "not applicable");
  const GroupCodes& codes = *built.value();
  ASSERT_EQ(codes.codes.size(), keys.size());
  std::map<std::optional<int64_t>, uint16_t> code_of;
  int last_value_code = -1;
  for (size_t p = 0; p < keys.size(); ++p) {
    SCOPED_TRACE(p);
    const uint16_t c = codes.codes[p];
    if (keys[p]) {
      EXPECT_NE(codes.null_code, c);
      EXPECT_EQ(codes.numbers.at(c), *keys[p]);
    } else {
      EXPECT_EQ(codes.null_code, c);
    }
    auto [it, added] = code_of.emplace(keys[p], c);
    // A value's code at its first row is above every earlier value's (NULL's
    // comes after its first group's values).
    if (added && keys[p]) {
      EXPECT_TRUE(last_value_code < 0 || c > last_value_code);
      last_value_code = c;
    }
    EXPECT_EQ(it->second, c);
  }
  EXPECT_EQ(codes.numbers.size(), code_of.size());
}

// Integer keys stored as narrow bit-packed fields (1 to 16 bits, packed
// bytes too few for whole-word reads, compressed blocks, deleted rows, a
// group without the column) get exactly the codes of values decoded: each
// group's values in order of first appearance, NULL's code after its first
// group's values, and a value under a NULL never coded or counted.
TEST(GroupCodes, BitPackedIntegerKeysCodeAsDecodedValues) {
  using Value = std::function<std::optional<int64_t>(uint64_t)>;
  struct Part {
    uint64_t rows;
    Value value;        // none: NULL
    int64_t under_null;  // the value stored under a NULL
    uint8_t codec = block_codec::kNone;
  };
  struct Case {
    const char* name;
    std::vector<Part> parts;  // an empty part: a group written before the column existed
    bool codes;               // expected: coded (else declined)
  };
  auto cycle = [](int64_t first, uint64_t step, uint64_t span, uint64_t null_every = 0) -> Value {
    return [=](uint64_t r) -> std::optional<int64_t> {
      if (null_every && r % null_every == null_every - 1) return std::nullopt;
      return first + static_cast<int64_t>((r * step) % span);
    };
  };
  const Case cases[] = {
      {"ten bits, NULLs over a value met later",
       {{1003, [](uint64_t r) -> std::optional<int64_t> {
           const int64_t v = static_cast<int64_t>((r * 37) % 1000);
           if (v == 500) return std::nullopt;
           return 999 - v;
         }, 499, block_codec::kNone},
        {0, nullptr, 0},
        {517, cycle(0, 1, 1000, 9), 3, block_codec::kZstd},
        {300, cycle(-2, 3, 7), 9}},
       true},
      // Each group's restored body is freed once it is coded, and the next
      // one's restored into the same memory.
      {"compressed groups of different values",
       {{600, cycle(0, 5, 90, 7), 1, block_codec::kLz4}, {600, cycle(200, 3, 80, 11), 2, block_codec::kZstd},
        {600, cycle(50, 7, 200), 0, block_codec::kLz4}, {600, cycle(300, 1, 60, 5), 3, block_codec::kZstd},
        {600, cycle(-40, 1, 100), 0, block_codec::kLz4}, {600, cycle(7, 9, 250, 13), 8, block_codec::kLz4}},
       true},
      {"one bit and too few bytes for whole words", {{17, cycle(6, 1, 2, 5), 5}, {40, cycle(5, 1, 2), 5}}, true},
      {"sixteen bits, every value", {{65536, cycle(-30000, 40503, 65536), 0}, {16, cycle(35534, 1, 2), 0}}, true},
      {"sixteen bits and NULL", {{65536, cycle(-30000, 40503, 65536, 1000), 35535}}, true},
      {"too many in all", {{65536, cycle(0, 40503, 65536), 0}, {64, cycle(65536, 1, 20), 0}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<FixtureGroup> groups;
    std::vector<std::optional<int64_t>> keys;  // per row position
    uint64_t first = 1;
    for (const Part& part : c.parts) {
      if (part.rows == 0) {
        groups.push_back(group_of(first, 40, 2));
        keys.insert(keys.end(), 40, std::nullopt);
        first += 40;
        continue;
      }
      FixtureGroup g = group_of(first, part.rows);
      std::vector<int64_t> values(part.rows);
      std::vector<uint8_t> nulls(bitmap_bytes(part.rows), 0);
      for (uint64_t r = 0; r < part.rows; ++r) {
        const std::optional<int64_t> v = part.value(r);
        values[r] = v.value_or(part.under_null);
        if (!v) nulls[r / 8] |= uint8_t(1u << (r % 8));
        keys.push_back(v);
      }
      ColumnData column = ColumnData::new_empty(type_code::kInt64);
      column.extend_numbers(values);
      g.columns[2] = column;
      g.null_bitmaps[2] = nulls;
      g.codec = part.codec;
      if (part.rows > 100) g.deleted_rows = {2, part.rows - 1};
      groups.push_back(std::move(g));
      first += part.rows;
    }
    // The codes as values decoded give them.
    std::vector<int64_t> numbers;
    std::vector<uint16_t> expected;
    std::map<int64_t, uint16_t> code_of;
    std::optional<uint16_t> null_code;
    uint64_t at = 0;
    for (const FixtureGroup& g : groups) {
      const uint64_t rows = g.ids.size();
      bool nulls = false;
      for (uint64_t r = at; r < at + rows; ++r) {
        if (!keys[r]) {
          nulls = true;
          continue;
        }
        if (code_of.emplace(*keys[r], static_cast<uint16_t>(numbers.size())).second) numbers.push_back(*keys[r]);
      }
      if (nulls && !null_code) {
        null_code = static_cast<uint16_t>(numbers.size());
        numbers.push_back(0);
      }
      for (uint64_t r = at; r < at + rows; ++r) expected.push_back(keys[r] ? code_of.at(*keys[r]) : *null_code);
      at += rows;
    }
    Table table(groups);
    ASSERT_TRUE(table.t);
    auto built = build_file_group_codes(*table.t, "g", GroupKeyKind::Integer);
    ASSERT_FALSE(built.is_error()) << built.error().message;
    ASSERT_EQ(built.applicable(), c.codes);
    if (!c.codes) continue;
    const GroupCodes& codes = *built.value();
    EXPECT_EQ(codes.numbers, numbers);
    EXPECT_EQ(codes.null_code, null_code);
    ASSERT_EQ(codes.codes.size(), expected.size());
    for (size_t p = 0; p < expected.size(); ++p)
      if (codes.codes[p] != expected[p]) {
        ADD_FAILURE() << "first different code at row " << p;
        break;
      }
  }
}

INSTANTIATE_TEST_SUITE_P(Keys, GroupCodesOverFiles,
                         ::testing::Combine(::testing::Values("s", "d", "g"), ::testing::Bool()));

// Grouping by the texts themselves equals a scalar fold over the rows: the
// same groups (item7 and item007 apart, NULL its own), totals, first rows
// and float sums bit for bit.
TEST(TextGroups, FoldEqualsAScalarFold) {
  Table table(mixed_groups());
  ASSERT_TRUE(table.t);
  for (const std::string column : {"s", "d"}) {
    SCOPED_TRACE(column);
    auto folded = fold_text_groups(*table.t, TextGroupFoldRequest{column, {"g", "x"}, {false, true}});
    ASSERT_TRUE(folded.ok()) << (folded.is_error() ? folded.error().message : "not applicable");
    std::map<Key, Reference> want;
    for (size_t p = 0; p < table.rows.size(); ++p) {
      if (!table.rows[p].second) continue;
      const Cell c = cell_of(table.rows[p].first);
      Reference& r = want[column == "s" ? c.s : c.d];
      ++r.rows;
      r.first = std::min<uint64_t>(r.first, p);
      if (c.g) {
        ++r.g_count;
        r.g_sum += *c.g;
        if (!r.g_min || *c.g < *r.g_min) r.g_min = c.g;
        if (!r.g_max || *c.g > *r.g_max) r.g_max = c.g;
      }
      if (c.x) {
        ++r.x_count;
        r.x_sum += *c.x;
        if (!r.x_min || float_less(*c.x, *r.x_min)) r.x_min = c.x;
        if (!r.x_max || float_less(*r.x_max, *c.x)) r.x_max = c.x;
      }
    }
    const TextGroupFold& got = folded.value();
    const GroupCodeFold& fold = got.fold;
    ASSERT_EQ(fold.slots, want.size());
    std::set<Key> seen;
    for (uint64_t slot = 0; slot < fold.slots; ++slot) {
      const Key key = got.null_slot == slot ? Key() : Key(got.keys[slot]);
      SCOPED_TRACE(key.value_or("NULL"));
      ASSERT_TRUE(want.count(key));
      EXPECT_TRUE(seen.insert(key).second);
      const Reference& r = want[key];
      EXPECT_EQ(fold.rows[slot], r.rows);
      EXPECT_EQ(fold.first_position[slot], r.first);
      const GroupCodeAccumulator& g = fold.at(slot, 0);
      const GroupCodeAccumulator& x = fold.at(slot, 1);
      EXPECT_EQ(g.non_null, r.g_count);
      EXPECT_TRUE(g.int_sum == r.g_sum);
      if (r.g_min) {
        EXPECT_EQ(g.int_min, *r.g_min);
      }
      if (r.g_max) {
        EXPECT_EQ(g.int_max, *r.g_max);
      }
      EXPECT_EQ(x.non_null, r.x_count);
      auto same = [](double a, double b) { return std::memcmp(&a, &b, 8) == 0 || (std::isnan(a) && std::isnan(b)); };
      EXPECT_TRUE(same(x.float_sum, r.x_sum));
      if (r.x_min) {
        EXPECT_TRUE(same(x.float_min, *r.x_min));
      }
      if (r.x_max) {
        EXPECT_TRUE(same(x.float_max, *r.x_max));
      }
    }
  }
  // What the texts cannot answer: a key that is no text, a text value.
  EXPECT_FALSE(fold_text_groups(*table.t, TextGroupFoldRequest{"g", {}, {}}).applicable());
  EXPECT_FALSE(fold_text_groups(*table.t, TextGroupFoldRequest{"s", {"d"}, {}}).applicable());
  EXPECT_FALSE(fold_text_groups(*table.t, TextGroupFoldRequest{"missing", {}, {}}).applicable());
}

// Row groups of mostly distinct texts (their rows handed to the merge
// ungrouped; short texts carried in its entries, long ones read in place),
// deleted rows among them (the first ones too) and NULLs, beside groups of
// few texts, more row groups than workers (so that the batched fold merges
// over several batches, a compressed group of distinct texts in the last):
// the groups, first rows, integer sums and row-order float sums of a scalar
// fold, with and without float sums (the batched fold).
TEST(TextGroups, MostlyDistinctGroupsWithDeletedRows) {
  struct Row {
    std::optional<std::string> s;
    int64_t g = 0;
    double x = 0;
    bool live = true;
  };
  std::vector<Row> rows;
  std::vector<FixtureGroup> groups;
  uint64_t id = 1;
  std::vector<uint64_t> counts = {9000, 300, 9500};
  counts.insert(counts.end(), parallel::concurrency() + 1, 300);
  counts.push_back(8500);
  for (const uint64_t count : counts) {
    FixtureGroup g;
    std::vector<std::vector<uint8_t>> nulls(4, std::vector<uint8_t>(bitmap_bytes(count), 0));
    ColumnData s = ColumnData::new_empty(type_code::kString), d = ColumnData::new_empty(type_code::kString),
               n = ColumnData::new_empty(type_code::kInt64);
    ColumnData::Float64 x;
    for (uint64_t r = 0; r < count; ++r, ++id) {
      g.ids.push_back(id);
      Row row;
      if (id % 97 == 5) {
        nulls[0][r / 8] |= uint8_t(1u << (r % 8));
      } else if (count < 1000) {
        row.s = "k" + std::to_string(id % 7);
      } else {
        row.s = (id % 3 == 0 ? "a-rather-long-key-" : "k") + std::to_string((id * 7919) % 12000);
      }
      row.g = static_cast<int64_t>(id % 11) - 5;
      row.x = id % 13 == 0 ? 1e16 : double(id) / 7;
      s.extend_strings(std::vector<std::string>{row.s.value_or("k1")});
      d.extend_strings(std::vector<std::string>{"label"});
      n.extend_numbers(std::vector<int64_t>{row.g});
      x.values.push_back(row.x);
      rows.push_back(row);
    }
    g.columns = {s, *d.build_string_dict(), n, x};
    g.null_bitmaps = std::move(nulls);
    groups.push_back(std::move(g));
  }
  groups[0].deleted_rows = {0, 1, 2, 77, 8999};
  groups[2].deleted_rows = {0, 4000};
  groups[2].codec = block_codec::kLz4;
  groups.back().codec = block_codec::kZstd;
  groups.back().deleted_rows = {3};
  for (size_t k = 0, at = 0; k < groups.size(); at += groups[k].ids.size(), ++k)
    for (uint64_t r : groups[k].deleted_rows) rows[at + r].live = false;
  Table table(groups);
  ASSERT_TRUE(table.t);

  struct Want {
    uint64_t rows = 0, first = UINT64_MAX;
    __int128 g_sum = 0;
    double x_sum = 0;
  };
  std::map<Key, Want> want;
  for (size_t p = 0; p < rows.size(); ++p) {
    if (!rows[p].live) continue;
    Want& w = want[rows[p].s];
    ++w.rows;
    w.first = std::min<uint64_t>(w.first, p);
    w.g_sum += rows[p].g;
    w.x_sum += rows[p].x;
  }
  // Also with each row's slot asked for: every live row's slot is its key's,
  // and counting those slots gives the fold's rows and first rows.
  for (const int variant : {0, 1, 2}) {
    const bool sums = variant == 1;
    SCOPED_TRACE(variant);
    TextGroupFoldRequest request{"s", {}, {}};
    if (sums) request = TextGroupFoldRequest{"s", {"g", "x"}, {false, true}};
    request.row_slots = variant == 2;
    auto folded = fold_text_groups(*table.t, request);
    ASSERT_TRUE(folded.ok()) << (folded.is_error() ? folded.error().message : "not applicable");
    const TextGroupFold& got = folded.value();
    ASSERT_EQ(got.fold.slots, want.size());
    for (uint64_t slot = 0; slot < got.fold.slots; ++slot) {
      const Key key = got.null_slot == slot ? Key() : Key(got.keys[slot]);
      ASSERT_TRUE(want.count(key)) << key.value_or("NULL");
      const Want& w = want[key];
      EXPECT_EQ(got.fold.rows[slot], w.rows) << key.value_or("NULL");
      EXPECT_EQ(got.fold.first_position[slot], w.first) << key.value_or("NULL");
      if (!sums) continue;
      EXPECT_TRUE(got.fold.at(slot, 0).int_sum == w.g_sum) << key.value_or("NULL");
      const double x = got.fold.at(slot, 1).float_sum;
      EXPECT_EQ(std::memcmp(&x, &w.x_sum, sizeof x), 0) << key.value_or("NULL");
    }
    if (!request.row_slots) {
      EXPECT_TRUE(got.row_slots.empty());
      continue;
    }
    ASSERT_EQ(got.row_slots.size(), rows.size());
    for (size_t p = 0; p < rows.size(); ++p) {
      if (!rows[p].live) continue;
      const uint32_t slot = got.row_slots.at(p);
      ASSERT_LT(slot, got.fold.slots) << p;
      EXPECT_EQ(got.null_slot == slot ? Key() : Key(got.keys[slot]), rows[p].s) << p;
    }
    GroupCodes codes;
    codes.wide_codes = got.row_slots;
    codes.row_count = rows.size();
    for (const uint64_t slice_rows : {uint64_t{0}, uint64_t{1000}}) {
      auto counted = count_wide_group_codes(*table.t, codes, static_cast<uint32_t>(got.fold.slots), slice_rows);
      ASSERT_TRUE(counted.ok());
      EXPECT_EQ(counted.value().rows, got.fold.rows);
      EXPECT_EQ(counted.value().first_position, got.fold.first_position);
    }
  }
}

// A column of more texts than 16-bit codes number keeps its rows' slots as
// wide codes when its groups are few beside its rows: served while the
// table keeps its stamp, built again after a write; a column of mostly
// distinct texts is declined, and the decline remembered.
TEST(TextGroups, WideCodesKeptForTheTableAsItIs) {
  TableSchema schema;
  schema.add_column("s", type_code::kString);
  schema.add_column("u", type_code::kString);
  std::vector<FixtureGroup> groups;
  uint64_t id = 1;
  for (int k = 0; k < 3; ++k) {
    FixtureGroup g;
    ColumnData s = ColumnData::new_empty(type_code::kString), u = ColumnData::new_empty(type_code::kString);
    std::vector<uint8_t> nulls(bitmap_bytes(9000), 0);
    for (uint64_t r = 0; r < 9000; ++r, ++id) {
      g.ids.push_back(id);
      if (id % 101 == 7) nulls[r / 8] |= uint8_t(1u << (r % 8));
      s.extend_strings(std::vector<std::string>{"k" + std::to_string((id * 7919) % 5000)});
      u.extend_strings(std::vector<std::string>{"u" + std::to_string(id)});
    }
    g.columns = {s, u};
    g.null_bitmaps = {nulls, std::vector<uint8_t>(bitmap_bytes(9000), 0)};
    groups.push_back(std::move(g));
  }
  groups[1].deleted_rows = {0, 5, 8999};
  testing::ScratchDir dir;
  testing::write_bytes(dir / "t.zarn", testing::build_table_file(schema, groups));
  auto opened = OnDemandStorage::open((dir / "t.zarn").string(), Durability::Fast);
  ASSERT_TRUE(opened.ok());
  TableStorage storage(std::move(*opened));

  bool declined = true;
  EXPECT_EQ(current_wide_text_codes(storage, "s", declined), nullptr);
  EXPECT_FALSE(declined);
  const uint64_t builds = wide_text_code_builds();
  // The first fold at a stamp keeps nothing; the second keeps the codes.
  ASSERT_TRUE(fold_text_groups_keeping_codes(storage, TextGroupFoldRequest{"s", {}, {}}).ok());
  EXPECT_EQ(current_wide_text_codes(storage, "s", declined), nullptr);
  EXPECT_FALSE(declined);
  EXPECT_EQ(wide_text_code_builds(), builds);
  auto folded = fold_text_groups_keeping_codes(storage, TextGroupFoldRequest{"s", {}, {}});
  ASSERT_TRUE(folded.ok());
  const TextGroupFold& fold = folded.value();
  EXPECT_EQ(fold.fold.slots, 5001u);  // the texts and NULL
  std::shared_ptr<const GroupCodes> kept = current_wide_text_codes(storage, "s", declined);
  ASSERT_NE(kept, nullptr);
  EXPECT_EQ(kept->values, fold.keys);
  EXPECT_EQ(kept->wide_null_code, fold.null_slot);
  auto counted = count_wide_group_codes(storage.file_object(), *kept, static_cast<uint32_t>(kept->values.size()));
  ASSERT_TRUE(counted.ok());
  EXPECT_EQ(counted.value().rows, fold.fold.rows);
  EXPECT_EQ(counted.value().first_position, fold.fold.first_position);
  EXPECT_EQ(wide_text_code_builds(), builds + 1);

  // A write moves the change counter on: the record no longer serves.
  bump_table_epoch(storage.path());
  EXPECT_EQ(current_wide_text_codes(storage, "s", declined), nullptr);
  EXPECT_FALSE(declined);

  // The fold after the write is a first one again.
  ASSERT_TRUE(fold_text_groups_keeping_codes(storage, TextGroupFoldRequest{"s", {}, {}}).ok());
  EXPECT_EQ(current_wide_text_codes(storage, "s", declined), nullptr);
  EXPECT_EQ(wide_text_code_builds(), builds + 1);

  // Mostly distinct texts: the fold answers, no record is kept.
  ASSERT_TRUE(fold_text_groups_keeping_codes(storage, TextGroupFoldRequest{"u", {}, {}}).ok());
  EXPECT_FALSE(current_wide_text_codes(storage, "u", declined));
  EXPECT_FALSE(declined);
  auto distinct = fold_text_groups_keeping_codes(storage, TextGroupFoldRequest{"u", {}, {}});
  ASSERT_TRUE(distinct.ok());
  EXPECT_EQ(distinct.value().fold.slots, 27000u - 3);
  EXPECT_EQ(current_wide_text_codes(storage, "u", declined), nullptr);
  EXPECT_TRUE(declined);
}

TEST(GroupCodes, TwoKeysAndARangeCountTheRowsOfEachPair) {
  Table table(mixed_groups());
  ASSERT_TRUE(table.t);
  auto s = build_file_group_codes(*table.t, "s", GroupKeyKind::Text);
  auto d = build_file_group_codes(*table.t, "d", GroupKeyKind::Text);
  ASSERT_TRUE(s.ok() && d.ok());
  GroupCodeFoldRequest request;
  request.first = s.value();
  request.first_count = static_cast<uint32_t>(s.value()->values.size());
  request.second = d.value();
  request.second_count = static_cast<uint32_t>(d.value()->values.size());
  request.filter = GroupCodeRange{"g", -300, -10};
  auto folded = fold_group_codes(*table.t, request);
  ASSERT_TRUE(folded.ok());
  std::map<std::pair<Key, Key>, uint64_t> want;
  for (size_t p = 0; p < table.rows.size(); ++p) {
    const uint64_t id = table.rows[p].first;
    const Cell c = cell_of(id);
    if (!table.rows[p].second || !c.g || *c.g < -300 || *c.g > -10) continue;
    ++want[{c.s, c.d}];
  }
  std::map<std::pair<Key, Key>, uint64_t> got;
  const GroupCodeFold& fold = folded.value();
  for (uint64_t slot = 0; slot < fold.slots; ++slot)
    if (fold.rows[slot])
      got[{key_text(*s.value(), uint16_t(slot / request.second_count)),
           key_text(*d.value(), uint16_t(slot % request.second_count))}] = fold.rows[slot];
  EXPECT_EQ(got, want);
}

// A float column without a NULL, read for its sum alone, counts each
// group's rows per slot; where a group holds a NULL, row by row. Counts and
// sums still equal a scalar fold, the sums bit for bit.
TEST(GroupCodes, FloatsWithoutNullsCountByTheSlotsRows) {
  std::vector<FixtureGroup> groups;
  for (uint64_t first = 1; first < 1200; first += 300) {
    FixtureGroup g = group_of(first, 300);
    // Only the third group keeps a NULL in x.
    std::fill(g.null_bitmaps[3].begin(), g.null_bitmaps[3].end(), 0);
    if (first == 601) g.null_bitmaps[3][2] = 1;
    groups.push_back(std::move(g));
  }
  Table table(groups);
  ASSERT_TRUE(table.t);
  auto built = build_file_group_codes(*table.t, "d", GroupKeyKind::Text);
  ASSERT_TRUE(built.ok());
  GroupCodeFoldRequest request;
  request.first = built.value();
  request.first_count = static_cast<uint32_t>(built.value()->values.size());
  request.values = {"x"};
  request.float_sums = {true};
  request.extremes = {false};
  auto folded = fold_group_codes(*table.t, request);
  ASSERT_TRUE(folded.ok()) << (folded.is_error() ? folded.error().message : "not applicable");
  std::map<Key, std::pair<uint64_t, double>> want;  // non-NULL x, and their sum in row order
  for (size_t p = 0; p < table.rows.size(); ++p) {
    const uint64_t id = table.rows[p].first;
    const Cell c = cell_of(id);
    auto& w = want[c.d];
    if (id == 601 + 2 * 8) continue;  // the one NULL
    ++w.first;
    w.second += written_cell(id).x.value_or(1e9);
  }
  const GroupCodeFold& fold = folded.value();
  size_t groups_seen = 0;
  for (uint64_t slot = 0; slot < fold.slots; ++slot) {
    if (fold.rows[slot] == 0) continue;
    ++groups_seen;
    const Key key = key_text(*built.value(), static_cast<uint16_t>(slot));
    SCOPED_TRACE(key.value_or("NULL"));
    const auto& w = want[key];
    EXPECT_EQ(fold.at(slot, 0).non_null, w.first);
    const double got = fold.at(slot, 0).float_sum;
    EXPECT_TRUE(std::memcmp(&got, &w.second, 8) == 0 || (std::isnan(got) && std::isnan(w.second)));
  }
  EXPECT_EQ(groups_seen, want.size());
}

// Codes made row group by row group as the fold reaches each group answer
// as the same codes held whole (deleted rows, NULLs, more groups than one
// batch, two float sums, with and without float extremes: without, the
// lists are added as the fold goes); a group whose codes cannot be made leaves the fold
// not applicable, and an error making them is the fold's error.
TEST(GroupCodes, CodesMadeAsTheFoldGoesAnswerAsHeldCodes) {
  Table table(many_small_groups());
  ASSERT_TRUE(table.t);
  auto built = build_file_group_codes(*table.t, "s", GroupKeyKind::Text);
  ASSERT_TRUE(built.ok());
  const std::shared_ptr<const GroupCodes> codes = built.value();
  std::vector<uint64_t> first_of_group;  // every fixture group holds rows
  for (uint64_t k = 0, at = 0; k < many_small_groups().size(); ++k) {
    first_of_group.push_back(at);
    at += many_small_groups()[k].ids.size();
  }
  GroupCodeFoldRequest held;
  held.first = codes;
  held.first_count = static_cast<uint32_t>(codes->values.size());
  held.values = {"x", "g", "x"};
  held.float_sums = {true, false, true};
  auto want = fold_group_codes(*table.t, held);
  ASSERT_TRUE(want.ok());

  enum class Fill { Copies, FailsGroup40, ErrsGroup90 };
  // Without float extremes the made codes wait in the lanes' places and
  // are picked there as the fold goes; with them the groups' rows are listed.
  for (const std::vector<bool>& extremes : {std::vector<bool>{}, std::vector<bool>{false, true, false}}) {
    for (Fill kind : {Fill::Copies, Fill::FailsGroup40, Fill::ErrsGroup90}) {
      SCOPED_TRACE(static_cast<int>(kind));
      SCOPED_TRACE(extremes.size());
      GroupCodeFoldRequest made = held;
      made.extremes = extremes;
      made.first = nullptr;
      made.first_fill = [&](Bytes, uint64_t group, uint64_t rows, uint16_t* out) -> Result<bool> {
        if (kind == Fill::ErrsGroup90 && group == 90) return invalid_data("damaged key");
        std::copy_n(codes->codes.begin() + static_cast<ptrdiff_t>(first_of_group.at(group)), rows, out);
        return !(kind == Fill::FailsGroup40 && group == 40);
      };
      auto got = fold_group_codes(*table.t, made);
      if (kind == Fill::FailsGroup40) {
        EXPECT_FALSE(got.applicable());
        continue;
      }
      if (kind == Fill::ErrsGroup90) {
        ASSERT_TRUE(got.is_error());
        EXPECT_EQ(got.error().message, "damaged key");
        continue;
      }
      ASSERT_TRUE(got.ok());
      const GroupCodeFold& a = got.value();
      const GroupCodeFold& b = want.value();
      EXPECT_EQ(a.rows, b.rows);
      EXPECT_EQ(a.first_position, b.first_position);
      for (uint64_t slot = 0; slot < a.slots; ++slot)
        for (size_t j = 0; j < 3; ++j) {
          EXPECT_EQ(a.at(slot, j).non_null, b.at(slot, j).non_null);
          EXPECT_TRUE(a.at(slot, j).int_sum == b.at(slot, j).int_sum);
          EXPECT_EQ(std::memcmp(&a.at(slot, j).float_sum, &b.at(slot, j).float_sum, 8), 0) << slot;
        }
    }
  }
}

ScanFilter compare(const char* column, ScanOperator op, ScanValue v) {
  return ScanFilter(ScanFilter::Compare{column, op, std::move(v)});
}

// One key (s), two keys under a range (s, d), a WHERE that keeps some rows,
// and a key of more slots than lanes (g: a lane holds several), each
// summing x, g and x of `table`; `extremes` and `counted` asked of each.
Result<std::vector<std::pair<std::string, GroupCodeFoldRequest>>> fold_shapes(
    const Table& table, std::vector<bool> extremes, std::vector<GroupCodeRange> counted) {
  auto s = build_file_group_codes(*table.t, "s", GroupKeyKind::Text);
  auto d = build_file_group_codes(*table.t, "d", GroupKeyKind::Text);
  auto g = build_file_group_codes(*table.t, "g", GroupKeyKind::Integer);
  if (!s.ok() || !d.ok() || !g.ok() || g.value()->numbers.size() <= 64) return invalid_data("codes of s, d and g");
  GroupCodeFoldRequest one;
  one.first = s.value();
  one.first_count = static_cast<uint32_t>(s.value()->values.size());
  one.values = {"x", "g", "x"};
  one.float_sums = {true, false, true};
  one.extremes = std::move(extremes);
  GroupCodeFoldRequest two = one;
  two.second = d.value();
  two.second_count = static_cast<uint32_t>(d.value()->values.size());
  two.filter = GroupCodeRange{"g", -900, -10};
  two.counted = std::move(counted);
  GroupCodeFoldRequest where = one;
  where.where = std::make_shared<const ScanFilter>(compare("x", ScanOperator::Gt, ScanValue::from_float(40.0)));
  GroupCodeFoldRequest many = one;
  many.first = g.value();
  many.first_count = static_cast<uint32_t>(g.value()->numbers.size());
  return std::vector<std::pair<std::string, GroupCodeFoldRequest>>{
      {"one key", one}, {"two keys", two}, {"where", where}, {"many slots", many}};
}

// Lanes that list each row once answer as lanes that pick their rows out of
// the codes: one key, two keys under a range, a WHERE that keeps some rows,
// and a key of more slots than lanes (a lane lists several), over deleted
// rows, NULLs and more groups than one batch.
TEST(GroupCodes, ListingLanesAnswerAsPickingLanes) {
  Table table(many_small_groups());
  ASSERT_TRUE(table.t);
  auto shapes = fold_shapes(table, {}, {});
  ASSERT_TRUE(shapes.ok());
  for (const auto& [shape, fold] : shapes.value()) {
    SCOPED_TRACE(shape);
    const GroupCodeFoldRequest* request = &fold;
    auto picked = fold_group_codes(*table.t, *request);
    GroupCodeFoldRequest listing = *request;
    listing.picking_rows = 0;
    auto listed = fold_group_codes(*table.t, listing);
    ASSERT_TRUE(picked.ok() && listed.ok());
    const GroupCodeFold& a = listed.value();
    const GroupCodeFold& b = picked.value();
    EXPECT_EQ(a.rows, b.rows);
    for (uint64_t slot = 0; slot < a.slots; ++slot)
      for (size_t j = 0; j < 3; ++j) {
        EXPECT_EQ(a.at(slot, j).non_null, b.at(slot, j).non_null);
        EXPECT_EQ(std::memcmp(&a.at(slot, j).float_sum, &b.at(slot, j).float_sum, 8), 0) << slot;
      }
  }
}

// Listing lanes over row groups of many rows per slot and no NULL or
// deleted row (each lane's lists then sized from the slots' rows) add each
// slot's values in row order: a slot a lane, a lane of many slots named by
// a byte each, and more slots than a byte names per lane; as the fold goes
// and in batches, of held codes and of codes made as the fold goes, against
// a scalar fold of the codes.
TEST(GroupCodes, ListsOfSlotsCountedAheadAddInRowOrder) {
  std::vector<FixtureGroup> groups;
  for (uint64_t first = 1; first < 160000; first += 80000) {
    FixtureGroup g = group_of(first, 80000);
    std::fill(g.null_bitmaps[3].begin(), g.null_bitmaps[3].end(), 0);
    groups.push_back(std::move(g));
  }
  Table table(groups);
  ASSERT_TRUE(table.t);
  for (const uint32_t slots : {40u, 700u, 20000u}) {
    SCOPED_TRACE(slots);
    std::vector<uint16_t> codes(table.rows.size());
    uint64_t state = slots;
    for (uint16_t& code : codes) {
      state = state * 6364136223846793005ull + 1442695040888963407ull;
      code = static_cast<uint16_t>((state >> 33) % slots);
    }
    std::vector<uint64_t> rows(slots, 0), firsts(slots, UINT64_MAX);
    std::vector<double> sums(slots, 0.0);
    for (size_t p = 0; p < codes.size(); ++p) {
      if (rows[codes[p]]++ == 0) firsts[codes[p]] = p;
      sums[codes[p]] += written_cell(table.rows[p].first).x.value_or(1e9);
    }
    // Made codes are picked where the lanes go with the fold (places), else
    // listed.
    for (const auto& [places, made] : std::vector<std::pair<uint32_t, bool>>{
             {kLanePlaces, false}, {0u, false}, {kLanePlaces, true}, {0u, true}, {1u, true}}) {
      SCOPED_TRACE(places);
      SCOPED_TRACE(made ? "made" : "held");
      GroupCodeFoldRequest request;
      if (made) {
        request.first_fill = [&](Bytes, uint64_t group, uint64_t n, uint16_t* out) -> Result<bool> {
          std::copy_n(codes.begin() + static_cast<ptrdiff_t>(80000 * group), n, out);
          return true;
        };
      } else {
        request.first_codes = codes;
      }
      request.first_count = slots;
      request.values = {"x"};
      request.float_sums = {true};
      request.extremes = {false};
      request.picking_rows = 0;
      request.lane_places = places;
      auto folded = fold_group_codes(*table.t, request);
      ASSERT_TRUE(folded.ok()) << (folded.is_error() ? folded.error().message : "not applicable");
      const GroupCodeFold& fold = folded.value();
      EXPECT_EQ(fold.rows, rows);
      EXPECT_EQ(fold.first_position, firsts);
      for (uint32_t slot = 0; slot < slots; ++slot) {
        const double got = fold.at(slot, 0).float_sum;
        EXPECT_TRUE(std::memcmp(&got, &sums[slot], 8) == 0 || (std::isnan(got) && std::isnan(sums[slot]))) << slot;
        EXPECT_EQ(fold.at(slot, 0).non_null, rows[slot]) << slot;
      }
    }
  }
}

// Groups folded by whichever worker is free while the lanes add them
// (listing their rows, or picking them out of held codes) answer as batches
// of groups: every number of places the groups wait in (one, a few that
// 150 groups wrap round many times, more than the groups), one key of fewer
// slots than lanes (lanes with no rows), two keys under a range, a WHERE,
// and a key of more slots than lanes, over deleted rows, NULLs and groups
// of few rows.
TEST(GroupCodes, GroupsAddedAsTheFoldGoesAnswerAsBatches) {
  Table table(many_small_groups());
  ASSERT_TRUE(table.t);
  // Float extremes keep the batches.
  auto shapes = fold_shapes(table, {false, true, false}, {GroupCodeRange{"g", -400, 0}});
  ASSERT_TRUE(shapes.ok());
  for (const auto& [shape, fold] : shapes.value()) {
    SCOPED_TRACE(shape);
    const GroupCodeFoldRequest* request = &fold;
    GroupCodeFoldRequest batches = *request;
    batches.lane_places = 0;
    auto picked = fold_group_codes(*table.t, batches);
    batches.picking_rows = 0;
    auto want = fold_group_codes(*table.t, batches);
    ASSERT_TRUE(want.ok() && picked.ok());
    for (const auto& [places, picking_rows] : std::vector<std::pair<uint32_t, uint64_t>>{
             {1, 0}, {2, 0}, {3, 0}, {16, 0}, {1000, 0}, {1, kPickingRows}, {3, kPickingRows}, {1000, kPickingRows}}) {
      SCOPED_TRACE(places);
      SCOPED_TRACE(picking_rows == 0 ? "listing" : "picking");
      GroupCodeFoldRequest going = *request;
      going.picking_rows = picking_rows;
      going.lane_places = places;
      auto listed = fold_group_codes(*table.t, going);
      ASSERT_TRUE(listed.ok());
      for (const GroupCodeFold* b : {&want.value(), &picked.value()}) {
        const GroupCodeFold& a = listed.value();
        EXPECT_EQ(a.rows, b->rows);
        EXPECT_EQ(a.first_position, b->first_position);
        EXPECT_EQ(a.counted, b->counted);
        for (uint64_t slot = 0; slot < a.slots; ++slot) {
          if (a.rows[slot] == 0) continue;
          for (size_t j = 0; j < 3; ++j) {
            EXPECT_EQ(a.at(slot, j).non_null, b->at(slot, j).non_null);
            EXPECT_TRUE(a.at(slot, j).int_sum == b->at(slot, j).int_sum);
            EXPECT_EQ(std::memcmp(&a.at(slot, j).float_sum, &b->at(slot, j).float_sum, 8), 0) << slot;
          }
          if (a.at(slot, 1).non_null != 0) {
            EXPECT_EQ(a.at(slot, 1).int_min, b->at(slot, 1).int_min);
            EXPECT_EQ(a.at(slot, 1).int_max, b->at(slot, 1).int_max);
          }
        }
      }
    }
  }
}

// A WHERE of any form the row bitmaps answer, against the scalar test of
// the cells it names (NULL passes no comparison), folded by key s.
TEST(GroupCodes, AnyWhereFoldsAsAScalarFold) {
  Table table(mixed_groups());
  ASSERT_TRUE(table.t);
  auto s = build_file_group_codes(*table.t, "s", GroupKeyKind::Text);
  ASSERT_TRUE(s.ok());
  const GroupCodes& codes = *s.value();
  const int64_t big = int64_t{1} << 62;
  struct Case {
    const char* name;
    std::function<ScanFilter()> where;
    std::function<bool(const Cell&)> keeps;
  };
  const std::vector<Case> cases = {
      {"integer range and dictionary IN",
       [] {
         return ScanFilter::both(
             ScanFilter(ScanFilter::Range{"g", ScanBound{ScanValue::from_int(-300)}, ScanBound{ScanValue::from_int(-10)}}),
             ScanFilter(ScanFilter::In{"d", {ScanValue::from_string("label0"), ScanValue::from_string("label2")}}));
       },
       [](const Cell& c) { return c.g && *c.g >= -300 && *c.g <= -10 && c.d && *c.d != "label1"; }},
      {"float above, NaN and NULL out", [] { return compare("x", ScanOperator::Gt, ScanValue::from_float(10.0)); },
       [](const Cell& c) { return c.x && !std::isnan(*c.x) && *c.x > 10.0; }},
      {"text equality or NULL",
       [] {
         return ScanFilter::either(compare("s", ScanOperator::Eq, ScanValue::from_string("item7")),
                                   ScanFilter(ScanFilter::IsNull{"g", false}));
       },
       [](const Cell& c) { return (c.s && *c.s == "item7") || !c.g; }},
      {"text inequality", [] { return compare("s", ScanOperator::NotEq, ScanValue::from_string("")); },
       [](const Cell& c) { return c.s && !c.s->empty(); }},
      {"zero equals minus zero", [] { return compare("x", ScanOperator::Eq, ScanValue::from_float(0.0)); },
       [](const Cell& c) { return c.x && *c.x == 0.0; }},
      {"no row", [] { return compare("d", ScanOperator::Eq, ScanValue::from_string("nowhere")); },
       [](const Cell&) { return false; }},
      {"integers beyond 2^53", [big] { return compare("g", ScanOperator::Ge, ScanValue::from_int(big + 100)); },
       [big](const Cell& c) { return c.g && *c.g >= big + 100; }},
  };
  // Lanes picking their rows out of the codes, and lanes listing them
  // (the kept rows walked by their bits).
  for (const Case& c : cases)
  for (const uint64_t picking_rows : {kPickingRows, uint64_t{0}}) {
    SCOPED_TRACE(c.name);
    SCOPED_TRACE(picking_rows == 0 ? "listing" : "picking");
    GroupCodeFoldRequest request;
    request.first = s.value();
    request.first_count = static_cast<uint32_t>(codes.values.size());
    request.values = {"g", "x"};
    request.float_sums = {false, true};
    request.picking_rows = picking_rows;
    request.where = std::make_shared<const ScanFilter>(c.where());
    auto folded = fold_group_codes(*table.t, request);
    ASSERT_TRUE(folded.ok()) << (folded.is_error() ? folded.error().message : "not applicable");
    std::map<Key, Reference> want;
    for (size_t p = 0; p < table.rows.size(); ++p) {
      const Cell cell = cell_of(table.rows[p].first);
      if (!table.rows[p].second || !c.keeps(cell)) continue;
      Reference& r = want[cell.s];
      ++r.rows;
      r.first = std::min<uint64_t>(r.first, p);
      if (cell.g) ++r.g_count, r.g_sum += *cell.g;
      if (cell.x) ++r.x_count, r.x_sum += *cell.x;
    }
    const GroupCodeFold& fold = folded.value();
    std::map<Key, Reference> got;
    for (uint64_t slot = 0; slot < fold.slots; ++slot) {
      if (fold.rows[slot] == 0) continue;
      Reference& r = got[key_text(codes, static_cast<uint16_t>(slot))];
      r.rows = fold.rows[slot];
      r.first = fold.first_position[slot];
      r.g_count = fold.at(slot, 0).non_null;
      r.g_sum = fold.at(slot, 0).int_sum;
      r.x_count = fold.at(slot, 1).non_null;
      r.x_sum = fold.at(slot, 1).float_sum;
    }
    ASSERT_EQ(got.size(), want.size());
    for (const auto& [key, w] : want) {
      SCOPED_TRACE(key.value_or("NULL"));
      ASSERT_TRUE(got.count(key));
      const Reference& g = got[key];
      EXPECT_EQ(g.rows, w.rows);
      EXPECT_EQ(g.first, w.first);
      EXPECT_EQ(g.g_count, w.g_count);
      EXPECT_TRUE(g.g_sum == w.g_sum);
      EXPECT_EQ(g.x_count, w.x_count);
      EXPECT_TRUE(std::memcmp(&g.x_sum, &w.x_sum, 8) == 0 || (std::isnan(g.x_sum) && std::isnan(w.x_sum)));
    }
  }
  // A WHERE the bitmaps cannot answer exactly (an integer column against a
  // fraction) declines.
  GroupCodeFoldRequest request;
  request.first = s.value();
  request.first_count = static_cast<uint32_t>(codes.values.size());
  request.where = std::make_shared<const ScanFilter>(compare("g", ScanOperator::Gt, ScanValue::from_float(1.5)));
  auto declined = fold_group_codes(*table.t, request);
  EXPECT_FALSE(declined.applicable());
}

TEST(GroupCodes, DeclinesWhatItCannotCode) {
  Table table(mixed_groups());
  ASSERT_TRUE(table.t);
  struct Case {
    const char* column;
    GroupKeyKind kind;
  };
  for (const Case& c : {Case{"missing", GroupKeyKind::Text}, Case{"g", GroupKeyKind::Text},
                        Case{"s", GroupKeyKind::Integer}, Case{"x", GroupKeyKind::Integer}}) {
    auto built = build_file_group_codes(*table.t, c.column, c.kind);
    EXPECT_FALSE(built.applicable()) << c.column;
    EXPECT_FALSE(built.is_error()) << c.column;
  }
  auto s = build_file_group_codes(*table.t, "s", GroupKeyKind::Text);
  ASSERT_TRUE(s.ok());
  GroupCodeFoldRequest request;
  request.first = s.value();
  request.first_count = static_cast<uint32_t>(s.value()->values.size());
  request.values = {"s"};
  EXPECT_FALSE(fold_group_codes(*table.t, request).applicable());  // text values
  request.values = {};
  request.filter = GroupCodeRange{"x", 0, 1};  // a float filter
  EXPECT_FALSE(fold_group_codes(*table.t, request).applicable());
}

TEST(GroupCodes, MoreThanSixteenBitsOfKeysDecline) {
  std::vector<FixtureGroup> groups;
  FixtureGroup g;
  ColumnData s = ColumnData::new_empty(type_code::kString);
  for (uint64_t id = 1; id <= 65537; ++id) {
    g.ids.push_back(id);
    s.extend_strings(std::vector<std::string>{"k" + std::to_string(id)});
  }
  g.columns = {s};
  g.null_bitmaps = {std::vector<uint8_t>(bitmap_bytes(g.ids.size()), 0)};
  Table table({g});
  ASSERT_TRUE(table.t);
  auto built = build_file_group_codes(*table.t, "s", GroupKeyKind::Text);
  EXPECT_FALSE(built.applicable());
  EXPECT_FALSE(built.is_error());

  // The decline is remembered while the table keeps its stamp: the next
  // call builds nothing.
  TableStorage storage(table.t);
  EXPECT_FALSE(cached_file_group_codes(storage, "s", GroupKeyKind::Text).applicable());
  const uint64_t builds = file_group_code_builds();
  auto again = cached_file_group_codes(storage, "s", GroupKeyKind::Text);
  EXPECT_FALSE(again.applicable());
  EXPECT_FALSE(again.is_error());
  EXPECT_EQ(file_group_code_builds(), builds);
  // A write moves the table's change counter on: the memory no longer holds.
  bump_table_epoch(storage.path());
  EXPECT_FALSE(cached_file_group_codes(storage, "s", GroupKeyKind::Text).applicable());
  EXPECT_EQ(file_group_code_builds(), builds + 1);
  // Another column is not declined by it.
  auto other = fold_text_groups(*table.t, TextGroupFoldRequest{"s", {}, {}});
  ASSERT_TRUE(other.ok());
  EXPECT_EQ(other.value().fold.slots, 65537u);
}

// A damaged block is an error of the read, never rows left out.
// Whether a column has more values than codes is seen early from a few
// groups, never wrongly: values under NULLs do not count, nor does one value
// in several groups; a column of exactly as many values as codes is coded.
TEST(GroupCodes, TooManyValuesAreToldExactly) {
  struct Case {
    const char* name;
    std::vector<uint64_t> group_rows;  // rows per group
    uint64_t distinct;                 // values, shared round-robin by the groups' rows
    bool nulls;                        // every 1000th row after the first of each value NULL, a value of its own under it
    bool integers;
    bool codes;                        // expected: coded (else declined)
  };
  const Case cases[] = {
      {"65535 texts and NULL", {40000, 40000}, 65535, true, false, true},
      {"65536 texts", {70000}, 65536, false, false, true},
      {"65536 texts and NULL", {70000}, 65536, true, false, false},
      {"groups of few, many in all", {30000, 30000, 30000}, 90000, false, false, false},
      {"65536 integers", {40000, 40000}, 65536, false, true, true},
      {"65537 integers", {40000, 40000}, 65537, false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TableSchema schema;
    schema.add_column("k", c.integers ? type_code::kInt64 : type_code::kString);
    std::vector<FixtureGroup> groups;
    uint64_t id = 1;
    for (uint64_t rows : c.group_rows) {
      FixtureGroup g;
      ColumnData k = ColumnData::new_empty(c.integers ? type_code::kInt64 : type_code::kString);
      std::vector<uint8_t> nulls(bitmap_bytes(rows), 0);
      for (uint64_t r = 0; r < rows; ++r, ++id) {
        g.ids.push_back(id);
        const bool null = c.nulls && id > c.distinct && id % 1000 == 0;
        if (null) nulls[r / 8] |= uint8_t(1u << (r % 8));
        const uint64_t value = null ? 1000000 + id : (id - 1) % c.distinct;
        if (c.integers) k.extend_numbers(std::vector<int64_t>{static_cast<int64_t>(value)});
        else k.extend_strings(std::vector<std::string>{"k" + std::to_string(value)});
      }
      g.columns = {k};
      g.null_bitmaps = {nulls};
      groups.push_back(std::move(g));
    }
    testing::ScratchDir dir;
    testing::write_bytes(dir / "t.zarn", testing::build_table_file(schema, groups));
    auto opened = OnDemandStorage::open((dir / "t.zarn").string(), Durability::Fast);
    ASSERT_TRUE(opened.ok());
    auto built = build_file_group_codes(**opened, "k", c.integers ? GroupKeyKind::Integer : GroupKeyKind::Text);
    EXPECT_FALSE(built.is_error());
    EXPECT_EQ(built.applicable(), c.codes);
    if (built.ok()) {
      const GroupCodes& codes = *built.value();
      EXPECT_EQ(std::max(codes.values.size(), codes.numbers.size()), c.distinct + (c.nulls ? 1 : 0));
    }
  }
}

// A plain text chunk read in place is checked as its decoding checks it:
// offsets out of order or past the texts are an error, under a NULL row too.
TEST(TextGroups, DamagedTextOffsetsAreErrors) {
  TableSchema one;
  one.add_column("s", type_code::kString);
  constexpr uint32_t kRows = 200;
  FixtureGroup g;
  ColumnData s = ColumnData::new_empty(type_code::kString);
  std::vector<uint8_t> nulls(bitmap_bytes(kRows), 0);
  nulls[0] |= 1u << 5;  // row 5 NULL
  for (uint32_t r = 0; r < kRows; ++r) {
    g.ids.push_back(r + 1);
    s.extend_strings(std::vector<std::string>{"t" + std::to_string(100 + r % 9)});  // 4 bytes each
  }
  g.columns = {s};
  g.null_bitmaps = {nulls};
  const std::vector<uint8_t> clean = testing::build_table_file(one, {g});
  // The offsets 0, 4, 8, 12 as the chunk stores them.
  std::vector<uint8_t> run(16);
  for (uint32_t i = 0; i < 4; ++i) store_le<uint32_t>(run.data() + 4 * i, 4 * i);
  const auto found = std::search(clean.begin(), clean.end(), run.begin(), run.end());
  ASSERT_NE(found, clean.end());
  const size_t offsets = static_cast<size_t>(found - clean.begin());

  struct Case {
    const char* name;
    uint32_t index;  // offset index changed
    uint32_t value;
    bool error;
  };
  const Case cases[] = {
      {"untouched", 3, 12, false},
      {"offset before the one ahead of it", 3, 2, true},
      {"offset under a NULL row out of order", 6, 1, true},
      {"last offset past the texts", kRows, 4 * kRows + 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> bytes = clean;
    store_le<uint32_t>(bytes.data() + offsets + 4 * c.index, c.value);
    testing::ScratchDir dir;
    testing::write_bytes(dir / "t.zarn", bytes);
    auto opened = OnDemandStorage::open((dir / "t.zarn").string(), Durability::Fast);
    ASSERT_TRUE(opened.ok());
    auto folded = fold_text_groups(**opened, TextGroupFoldRequest{"s", {}, {}});
    EXPECT_EQ(folded.is_error(), c.error);
    if (!c.error) {
      ASSERT_TRUE(folded.ok());
      EXPECT_EQ(folded.value().fold.slots, 10u);  // nine texts and NULL
    }
  }
}

TEST(GroupCodes, DamagedBlocksAreErrors) {
  std::vector<FixtureGroup> groups = {group_of(1, 200), group_of(201, 200)};
  groups[1].codec = block_codec::kZstd;
  std::vector<uint8_t> bytes = testing::build_table_file(schema(), groups);
  uint64_t second = 0;
  {
    Table table(groups);
    ASSERT_TRUE(table.t);
    auto footer = load_footer_cached(*table.t);
    ASSERT_TRUE(footer.ok() && *footer);
    second = (*footer)->row_groups[1].offset;
  }
  for (uint64_t at = second + 40; at < second + 72; ++at) bytes[at] ^= 0x5A;
  testing::ScratchDir dir;
  const auto path = dir / "t.zarn";
  testing::write_bytes(path, bytes);
  auto opened = OnDemandStorage::open(path.string(), Durability::Fast);
  ASSERT_TRUE(opened.ok());
  auto built = build_file_group_codes(**opened, "s", GroupKeyKind::Text);
  EXPECT_TRUE(built.is_error());
  EXPECT_TRUE(fold_text_groups(**opened, TextGroupFoldRequest{"s", {}, {}}).is_error());
  EXPECT_TRUE(fold_text_groups(**opened, TextGroupFoldRequest{"d", {"x"}, {true}}).is_error());
}

}  // namespace
}  // namespace zarn::storage
