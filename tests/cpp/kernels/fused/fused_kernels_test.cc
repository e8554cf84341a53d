// The fused kernels against scalar references: leaves bound to bit-packed
// chunks of every width the writer produces, plain integer and float
// chunks, float and text dictionaries, each with NULLs, over groups whose
// row counts end on and off a 64-row word; and the fused fold of filtered
// groupings against the fold over row bitmaps, bit for bit, over files of
// every block form with deleted rows and groups written before a column.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <random>

#include "kernels/aggregates/row_masks.h"
#include "storage/file/format/block_codec.h"
#include "storage/file/format/chunk_encoding.h"
#include "storage/file/mmap_scan/mapped_view.h"
#include "storage/file/mmap_scan/row_group_walk.h"
#include "kernels/fused/fused_group_scan.h"
#include "kernels/fused/packed_predicates.h"
#include "storage/chunks/group_codes_build.h"
#include "kernels/groups/group_codes_fold.h"
#include "support/scratch_dir.h"
#include "support/table_fixture.h"

namespace zarn::storage {
namespace {

using testing::FixtureGroup;

ScanFilter compare(const char* column, ScanOperator op, ScanValue v) {
  // The column name is a C string here, and the value is moved into the filter, so the one-line
  // cases below can build values in place.
  return ScanFilter(ScanFilter::Compare{column, op, std::move(v)});
}
ScanFilter between(const char* column, ScanValue lo, ScanValue hi) {
  // Bounds built from a value alone are inclusive, and the references below compare with >= and <=
  // to match.
  return ScanFilter(ScanFilter::Range{column, ScanBound{std::move(lo)}, ScanBound{std::move(hi)}});
}
ScanFilter in_list(const char* column, std::vector<ScanValue> values) {
  return ScanFilter(ScanFilter::In{column, std::move(values)});
}
// With negated set this is IS NOT NULL, without it IS NULL.
ScanFilter is_null(const char* column, bool negated) { return ScanFilter(ScanFilter::IsNull{column, negated}); }
ScanValue i(int64_t v) { return ScanValue::from_int(v); }
ScanValue f(double v) { return ScanValue::from_float(v); }
ScanValue s(std::string v) { return ScanValue::from_string(std::move(v)); }

// One column of one group as the test writes it: the cells (none = NULL).
struct Cells {
  // The three vectors have one entry for each row and must be equally long; ints.size() is taken
  // as the row count.
  std::vector<std::optional<int64_t>> ints;
  std::vector<std::optional<double>> floats;
  std::vector<std::optional<std::string>> texts;
};

// Columns: n (Int64), x (Float64), t (dictionary text).
TableSchema schema() {
  TableSchema out;
  out.add_column("n", type_code::kInt64);
  out.add_column("x", type_code::kFloat64);
  out.add_column("t", type_code::kStringDict);
  return out;
}

// Turns cells into one group with ids counting up from first_id. The columns must come out in the
// order of schema(): n, x, t, with one null bitmap for each.
FixtureGroup group_from(const Cells& c, uint64_t first_id) {
  FixtureGroup g;
  const uint64_t rows = c.ints.size();
  std::vector<std::vector<uint8_t>> nulls(3, std::vector<uint8_t>(bitmap_bytes(rows), 0));
  ColumnData n = ColumnData::new_empty(type_code::kInt64), t = ColumnData::new_empty(type_code::kString);
  ColumnData::Float64 x;
  for (uint64_t r = 0; r < rows; ++r) {
    g.ids.push_back(first_id + r);
    // A set bit marks a NULL: row r is bit r % 8 of byte r / 8, so row 10 is bit 2 of byte 1.
    auto null = [&](size_t col) { nulls[col][r / 8] |= uint8_t(1u << (r % 8)); };
    // A NULL keeps a value under it that must never pass.
    if (!c.ints[r]) null(0);
    if (!c.floats[r]) null(1);
    if (!c.texts[r]) null(2);
    // The value stored under a NULL is that of row 0, or 0 when row 0 is NULL too. For
    // packed_cells this is the base, so the filler does not widen the range of values and the
    // writer still packs the intended width.
    n.extend_numbers(std::vector<int64_t>{c.ints[r].value_or(c.ints[0].value_or(0))});
    x.values.push_back(c.floats[r].value_or(0.0));
    t.extend_strings(std::vector<std::string>{c.texts[r].value_or("t0")});
  }
  // The text is collected as plain strings and turned into a dictionary once the group is
  // complete.
  g.columns = {n, x, *t.build_string_dict()};
  g.null_bitmaps = std::move(nulls);
  return g;
}

struct File {
  // Members are destroyed in reverse order, so the storage and the footer are released before the
  // directory.
  testing::ScratchDir dir;
  std::shared_ptr<OnDemandStorage> t;
  SharedFooter footer;

  explicit File(const std::vector<FixtureGroup>& groups, const TableSchema& s = schema()) {
    const auto path = dir / "t.zarn";
    testing::write_bytes(path, testing::build_table_file(s, groups));
    auto opened = OnDemandStorage::open(path.string(), Durability::Fast);
    EXPECT_TRUE(opened.ok()) << opened.error().message;
    // On failure t stays null. The tests check it with ASSERT_TRUE before they use the file.
    if (!opened.ok()) return;
    t = *opened;
    auto loaded = load_footer_cached(*t);
    EXPECT_TRUE(loaded.ok() && *loaded);
    if (loaded.ok()) footer = *loaded;
  }
};

// The encoding byte of a column's chunk in group 0.
uint8_t chunk_encoding(File& file, size_t column) {
  // The lock is held to the end of the function because the opened group points into the mapped
  // bytes.
  auto mapped = MappedTable::lock(*file.t);
  EXPECT_TRUE(mapped.ok() && *mapped);
  // Only the column asked for is opened, yet section() still takes its index in the schema.
  const size_t columns[] = {column};
  auto group = open_group((*mapped)->bytes(), *file.footer, 0, columns);
  EXPECT_TRUE(group.ok());
  const ColumnSection* section = group->section(column);
  EXPECT_TRUE(section && !section->chunk.empty());
  // 0xFF stands for a missing section, so that the caller's comparison with an expected encoding
  // fails instead of reading through null.
  return section ? section->chunk[0] : 0xFF;
}

// Where a column's chunk of group 0 starts in the file.
size_t chunk_offset(File& file, size_t column) {
  auto mapped = MappedTable::lock(*file.t);
  EXPECT_TRUE(mapped.ok() && *mapped);
  const size_t columns[] = {column};
  auto group = open_group((*mapped)->bytes(), *file.footer, 0, columns);
  EXPECT_TRUE(group.ok());
  // Subtracting the start of the mapping gives a file offset because the chunk is read in place.
  // This would not hold for a chunk unpacked into other memory.
  return static_cast<size_t>(group->section(column)->chunk.data() - (*mapped)->bytes().data());
}

// The bound test's answer for every row of group 0, or the reason it has none.
FastPath<std::vector<bool>> kernel_rows(File& file, const ScanFilter& where) {
  // Three steps lead to an answer: the filter is compiled against the schema, the result is bound
  // to the chunks of one group, and the bound test is asked for one 64-row word at a time.
  // Compiling or binding may decline.
  std::optional<RowTest> test = compile_row_test(where, file.footer->schema);
  if (!test) return not_applicable;
  std::vector<size_t> columns;
  // Collects the columns the test reads, so that the group is opened with exactly those.
  row_test_columns(*test, columns);
  auto mapped = MappedTable::lock(*file.t);
  if (!mapped.ok()) return std::move(mapped).error();
  auto group = open_group((*mapped)->bytes(), *file.footer, 0, columns);
  if (!group.ok()) return std::move(group).error();
  FastPath<PackedTest> bound = bind_packed_test(*test, *group, file.footer->schema);
  // A decline and an error both pass through unchanged, which lets callers tell them apart.
  if (!bound.ok()) return std::move(bound).without_value<std::vector<bool>>();
  std::vector<bool> out(group->rows);
  // The division rounds up: 200 rows take 4 words, and 1089 rows take 18, the last of which holds
  // a single row.
  for (uint64_t w = 0; w < (group->rows + 63) / 64; ++w) {
    const uint64_t bits = packed_test_word(bound.value(), w);
    // Bit k of word w is row 64 * w + k. The second condition stops at the last row, so bits
    // beyond it in the final word are not looked at.
    for (uint64_t k = 0; k < 64 && 64 * w + k < group->rows; ++k) out[64 * w + k] = (bits >> k) & 1;
  }
  return out;
}

using Reference = std::function<bool(const Cells&, uint64_t)>;

struct Predicate {
  const char* name;
  // Lists of predicates are copied out of braces, and the shared pointer lets the copies use one
  // filter.
  std::shared_ptr<const ScanFilter> where;
  Reference keeps;
  Predicate(const char* n, ScanFilter w, Reference k)
      : name(n), where(std::make_shared<const ScanFilter>(std::move(w))), keeps(std::move(k)) {}
};

// Compares every row of group 0 with the reference. A failed ASSERT leaves only this function, so
// the caller goes on to its next predicate.
void expect_kernel_equals_reference(File& file, const Cells& cells, const Predicate& p) {
  SCOPED_TRACE(p.name);
  auto got = kernel_rows(file, *p.where);
  // Declining is a failure here: these filters must be answered by the kernels.
  ASSERT_TRUE(got.ok()) << (got.is_error() ? got.error().message : "not applicable");
  ASSERT_EQ(got.value().size(), cells.ints.size());
  for (uint64_t r = 0; r < cells.ints.size(); ++r) ASSERT_EQ(got.value()[r], p.keeps(cells, r)) << "row " << r;
}

// Integers of `width` bits above a base (both ends of the code range
// present, so the writer packs exactly that width), every 7th NULL.
Cells packed_cells(unsigned width, uint64_t rows, int64_t base, uint32_t seed) {
  // A seeded generator makes the cells the same on each run.
  std::mt19937_64 rng(seed);
  // The largest code of this width: 15 for 4 bits. The shift needs a width below 64.
  const uint64_t top = (uint64_t{1} << width) - 1;
  Cells c;
  for (uint64_t r = 0; r < rows; ++r) {
    uint64_t code = rng() & top;
    // Rows 0 and 1 hold the two ends of the range. Neither is NULL, as 0 % 7 and 1 % 7 are not 3,
    // so the range in the file is exactly 0 to top above the base.
    if (r == 0) code = 0;
    if (r == 1) code = top;
    // Runs of near values too: the codes around the range's edges.
    if (r % 5 == 2) code = std::min<uint64_t>(top, r % 3);
    // The periods 7, 11 and 13 of the NULLs share no factor, so any two of the columns are also
    // NULL on the same row somewhere within 143 rows. That exercises NULLs on both sides of AND
    // and OR.
    c.ints.push_back(r % 7 == 3 ? std::nullopt : std::optional<int64_t>(base + static_cast<int64_t>(code)));
    // Floats run from -40 to 56, so the later test x < -30 keeps those whose code % 97 is below
    // 10.
    c.floats.push_back(r % 11 == 5 ? std::nullopt : std::optional<double>(double(code % 97) - 40.0));
    c.texts.push_back(r % 13 == 6 ? std::nullopt : std::optional<std::string>("t" + std::to_string(code % 5)));
  }
  return c;
}

// Builds filters whose bounds sit at, inside and outside the ends of the chunk's range, base to
// base + top, each paired with its scalar reference.
std::vector<Predicate> integer_predicates(const Cells& c, unsigned width, int64_t base) {
  const int64_t top = static_cast<int64_t>((uint64_t{1} << width) - 1);
  // For width 4, top is 15, which puts low at base + 3 and mid at base + 7. For width 1 both fall
  // on the base, so the range shrinks to one value.
  const int64_t mid = base + top / 2, low = base + top / 5;
  auto v = [](const Cells& cells, uint64_t r) { return cells.ints[r]; };
  // base - 1 lies below the stored values and must match nothing, without disturbing the other
  // entries.
  std::vector<int64_t> listed = {base, base + top, mid, base - 1, mid + 1};
  std::vector<int64_t> many;  // beyond the code-by-code list for wide chunks
  // The step is top / 20. Up to width 4 it is 0 and the list is the base repeated twenty times, so
  // duplicates are covered; at width 5 it is 1 and the list runs from base to base + 19.
  for (int64_t k = 0; k < 20; ++k) many.push_back(base + (top / 20) * k);
  std::vector<ScanValue> listed_values, many_values;
  for (int64_t x : listed) listed_values.push_back(i(x));
  for (int64_t x : many) many_values.push_back(i(x));
  // The returned test keeps its own copy of the list, because the lists here are gone by the time
  // it runs.
  auto member = [](const std::vector<int64_t>& list) {
    return [list](const Cells& cells, uint64_t r) {
      const auto x = cells.ints[r];
      return x && std::find(list.begin(), list.end(), *x) != list.end();
    };
  };
  (void)c;
  std::vector<Predicate> out;
  out.push_back({"range inside", between("n", i(low), i(mid)),
                 [=](const Cells& cells, uint64_t r) { auto x = v(cells, r); return x && *x >= low && *x <= mid; }});
  out.push_back({"above", compare("n", ScanOperator::Gt, i(mid)),
                 [=](const Cells& cells, uint64_t r) { auto x = v(cells, r); return x && *x > mid; }});
  // Only code 0 passes, the lowest edge of the range.
  out.push_back({"at most the base", compare("n", ScanOperator::Le, i(base)),
                 [=](const Cells& cells, uint64_t r) { auto x = v(cells, r); return x && *x <= base; }});
  // The bound lies below the base, so the comparison is true for all stored values, yet NULL rows
  // must still be dropped.
  out.push_back({"every value", compare("n", ScanOperator::Ge, i(base - 5)),
                 [=](const Cells& cells, uint64_t r) { return v(cells, r).has_value(); }});
  // The bound is the largest stored value, so nothing can lie above it.
  out.push_back({"no value", compare("n", ScanOperator::Gt, i(base + top)),
                 [](const Cells&, uint64_t) { return false; }});
  // The two top codes: below them every code wraps past the span.
  out.push_back({"top codes", between("n", i(base + top - 1), i(base + top + 3)),
                 [=](const Cells& cells, uint64_t r) { auto x = v(cells, r); return x && *x >= base + top - 1; }});
  // For width 1 base + 1 is also the top value; for wider chunks it lies next to the lower edge.
  out.push_back({"equal", compare("n", ScanOperator::Eq, i(base + 1)),
                 [=](const Cells& cells, uint64_t r) { auto x = v(cells, r); return x && *x == base + 1; }});
  out.push_back({"not equal keeps no NULL", compare("n", ScanOperator::NotEq, i(base + 1)),
                 [=](const Cells& cells, uint64_t r) { auto x = v(cells, r); return x && *x != base + 1; }});
  out.push_back({"IN list", in_list("n", listed_values), member(listed)});
  out.push_back({"long IN list", in_list("n", many_values), member(many)});
  out.push_back({"IS NULL", is_null("n", false), [=](const Cells& cells, uint64_t r) { return !v(cells, r); }});
  out.push_back({"IS NOT NULL", is_null("n", true),
                 [=](const Cells& cells, uint64_t r) { return v(cells, r).has_value(); }});
  // The text none is not among t0 to t4, so it is missing from the dictionary and must match
  // nothing. The float side can keep a row whose n or t is NULL.
  out.push_back({"range and text IN or float",
                 ScanFilter::either(ScanFilter::both(between("n", i(low), i(base + top)),
                                                     in_list("t", {s("t1"), s("t3"), s("none")})),
                                    compare("x", ScanOperator::Lt, f(-30.0))),
                 [=](const Cells& cells, uint64_t r) {
                   auto x = v(cells, r);
                   const auto& t = cells.texts[r];
                   const auto& y = cells.floats[r];
                   return (x && *x >= low && t && (*t == "t1" || *t == "t3")) || (y && *y < -30.0);
                 }});
  return out;
}

// Widths 1 to 44 (the writer packs nothing wider), groups of rows that end
// inside a word, on one, and right after one.
TEST(PackedPredicates, BitPackedLeavesOfEveryWidthEqualTheScalarTest) {
  for (unsigned width = 1; width <= 44; ++width) {
    // 200 is 3 * 64 + 8, 1024 is 16 * 64 and 1089 is 17 * 64 + 1.
    for (uint64_t rows : {200u, 1024u, 1089u}) {
      SCOPED_TRACE("width " + std::to_string(width) + ", rows " + std::to_string(rows));
      // Odd widths start below zero and reach across it: width 5 gives -4 to 27. Even widths start
      // at 2^40, where values fit the width only as distances from a base.
      const int64_t base = width % 2 ? -int64_t{1} << (width / 2) : int64_t{1} << 40;
      const Cells cells = packed_cells(width, rows, base, width * 7 + rows);
      File file({group_from(cells, 1)});
      ASSERT_TRUE(file.t);
      // Pins the encoding. If the writer chose another form, the comparisons below could still
      // pass without a packed chunk being tested.
      ASSERT_EQ(chunk_encoding(file, 0), uint8_t(ChunkEncoding::BitPackInt64));
      ASSERT_EQ(chunk_encoding(file, 2), uint8_t(ChunkEncoding::StringDict));
      for (const Predicate& p : integer_predicates(cells, width, base)) {
        // Up to 16 bits the twenty-value list must be answered as well; above that the test
        // expects a decline.
        const bool wide_long_list = width > 16 && std::string(p.name) == "long IN list";
        if (wide_long_list) {
          // More codes than the list kernel compares: declined, never partial.
          EXPECT_FALSE(kernel_rows(file, *p.where).applicable());
          continue;
        }
        expect_kernel_equals_reference(file, cells, p);
      }
    }
  }
}

// The lane kernels of the range test, which leaves take only where bit
// deposits run fast, give the portable loop's bits on every width and at
// both ends of a range inside the codes' domain (as leaves bind them).
TEST(PackedPredicates, RangeLanesEqualThePortableLoop) {
  __builtin_cpu_init();
  // Without this instruction set the lane kernels cannot run, so the test is skipped, not passed.
  if (!__builtin_cpu_supports("bmi2")) GTEST_SKIP() << "no bit deposit on this processor";
  std::mt19937_64 random(11);
  // 64 codes of 56 bits take 8 * 56 = 448 bytes, the most needed here; the last 8 bytes are room
  // beyond the final code.
  std::vector<uint8_t> bytes(8 * 56 + 8);
  for (unsigned width = 1; width <= 56; ++width) {
    SCOPED_TRACE("width " + std::to_string(width));
    const uint64_t most = (uint64_t{1} << width) - 1;
    for (int round = 0; round < 40; ++round) {
      for (auto& b : bytes) b = static_cast<uint8_t>(random());
      // Each fourth round starts at 0 and each fifth ends at the largest code, so round 0 covers
      // the whole domain.
      const uint64_t lo = round % 4 == 0 ? 0 : random() & most;
      // The remainder keeps lo + span within the domain. With width 3 and lo = 5, most - lo + 1 is
      // 3, so span is 0 to 2 and the range ends at 7 at the latest. The shift by 0, 1 or 2 mixes
      // in narrower ranges.
      const uint64_t span = round % 5 == 0 ? most - lo : (random() & (most >> (round % 3))) % (most - lo + 1);
      // The two calls differ in the last argument alone, which chooses between the lanes and the
      // portable loop.
      EXPECT_EQ(packed_range_word(width, bytes.data(), lo, span, true),
                packed_range_word(width, bytes.data(), lo, span, false));
    }
  }
}

// Plain integer and float chunks (few rows, or values too far apart to
// pack), float dictionaries (many rows of few values), with NaN, -0.0 and
// infinities.
TEST(PackedPredicates, PlainAndDictionaryLeavesEqualTheScalarTest) {
  struct Layout {
    const char* name;
    uint64_t rows;
    bool far_apart;
    // The encodings the writer is expected to pick, asserted before any predicate runs so that the
    // layout really tests that form.
    ChunkEncoding ints, floats;
  };
  const double nan = std::nan("");
  const double inf = std::numeric_limits<double>::infinity();
  // Row r takes entry r % 8, so a float column repeats at most these eight values. That is what
  // makes 40000 rows of them a dictionary.
  const double specials[] = {nan, -0.0, 0.0, inf, -inf, 2.5, -7.25, 1e300};
  for (const Layout& layout : {Layout{"few rows", 15, false, ChunkEncoding::Plain, ChunkEncoding::Plain},
                               Layout{"far apart", 700, true, ChunkEncoding::Plain, ChunkEncoding::Plain},
                               Layout{"float dictionary", 40000, true, ChunkEncoding::Plain,
                                      ChunkEncoding::FloatDict}}) {
    SCOPED_TRACE(layout.name);
    Cells c;
    for (uint64_t r = 0; r < layout.rows; ++r) {
      // In the far-apart layouts odd rows lie near INT64_MAX and even rows near INT64_MIN, so
      // their distance does not fit in a signed 64-bit integer. The small layout holds r - 4
      // instead.
      const int64_t big = layout.far_apart ? (r % 2 ? INT64_MAX - int64_t(r) : INT64_MIN + int64_t(r)) : int64_t(r) - 4;
      // Multiples of 3 hold 0 to 4, the others big. Far apart, row 2 holds INT64_MIN + 2, which
      // the IN case lists, and rows 5, 11 and so on to 95 lie above INT64_MAX - 100. As doubles
      // these would all round to 2^63.
      c.ints.push_back(r % 6 == 1 ? std::nullopt : std::optional<int64_t>(r % 3 ? big : int64_t(r % 5)));
      // Under a NULL group_from stores 0.0, so the test for zero would wrongly keep such rows if
      // it passed over the null bitmap.
      c.floats.push_back(r % 9 == 4 ? std::nullopt : std::optional<double>(specials[r % 8]));
      // Empty texts and NULLs both occur, row 3 being empty and row 4 NULL, and the two must stay
      // apart.
      c.texts.push_back(r % 4 == 0 ? std::nullopt : std::optional<std::string>(r % 3 ? "a" : ""));
    }
    File file({group_from(c, 1)});
    ASSERT_TRUE(file.t);
    ASSERT_EQ(chunk_encoding(file, 0), uint8_t(layout.ints));
    ASSERT_EQ(chunk_encoding(file, 1), uint8_t(layout.floats));
    // These small accessors capture nothing, so copying them into the references below is free of
    // lifetime concerns.
    auto x = [](const Cells& cells, uint64_t r) { return cells.floats[r]; };
    auto n = [](const Cells& cells, uint64_t r) { return cells.ints[r]; };
    const std::vector<Predicate> predicates = {
        {"integer range", between("n", i(-2), i(3)),
         [=](const Cells& cells, uint64_t r) { auto v = n(cells, r); return v && *v >= -2 && *v <= 3; }},
        {"integer beyond 2^53", compare("n", ScanOperator::Gt, i(INT64_MAX - 100)),
         [=](const Cells& cells, uint64_t r) { auto v = n(cells, r); return v && *v > INT64_MAX - 100; }},
        {"integer IN", in_list("n", {i(0), i(4), i(INT64_MIN + 2)}),
         [=](const Cells& cells, uint64_t r) {
           auto v = n(cells, r);
           return v && (*v == 0 || *v == 4 || *v == INT64_MIN + 2);
         }},
        {"integer not equal", compare("n", ScanOperator::NotEq, i(2)),
         [=](const Cells& cells, uint64_t r) { auto v = n(cells, r); return v && *v != 2; }},
        {"float above zero", compare("x", ScanOperator::Gt, f(0.0)),
         [=](const Cells& cells, uint64_t r) { auto v = x(cells, r); return v && *v > 0.0; }},
        {"float equals zero (and minus zero)", compare("x", ScanOperator::Eq, f(0.0)),
         [=](const Cells& cells, uint64_t r) { auto v = x(cells, r); return v && *v == 0.0; }},
        {"float not equal keeps NaN, not NULL", compare("x", ScanOperator::NotEq, f(2.5)),
         [=](const Cells& cells, uint64_t r) { auto v = x(cells, r); return v && !(*v == 2.5); }},
        {"float at most minus infinity", compare("x", ScanOperator::Le, f(-inf)),
         [=](const Cells& cells, uint64_t r) { auto v = x(cells, r); return v && *v <= -inf; }},
        {"empty text", compare("t", ScanOperator::Eq, s("")),
         [](const Cells& cells, uint64_t r) { return cells.texts[r] && cells.texts[r]->empty(); }},
        {"text not equal", compare("t", ScanOperator::NotEq, s("a")),
         [](const Cells& cells, uint64_t r) { return cells.texts[r] && *cells.texts[r] != "a"; }},
        {"float IS NULL or integer IS NOT NULL",
         ScanFilter::either(is_null("x", false), is_null("n", true)),
         [=](const Cells& cells, uint64_t r) { return !x(cells, r) || n(cells, r); }},
        {"text range", ScanFilter::both(compare("t", ScanOperator::Gt, s("")), compare("t", ScanOperator::Le, s("a"))),
         [](const Cells& cells, uint64_t r) { return cells.texts[r] && *cells.texts[r] > "" && *cells.texts[r] <= "a"; }},
        {"text below a bound", compare("t", ScanOperator::Lt, s("a")),
         [](const Cells& cells, uint64_t r) { return cells.texts[r] && *cells.texts[r] < "a"; }},
        // A first leaf leaving few rows: the later ones test those alone,
        // NULLs and negations as over whole words.
        {"few rows left, then integer and text",
         ScanFilter::both(compare("x", ScanOperator::Eq, f(2.5)),
                          ScanFilter::both(compare("n", ScanOperator::Ge, i(0)), compare("t", ScanOperator::Ge, s("a")))),
         [=](const Cells& cells, uint64_t r) {
           // 2.5 is entry 5 of the specials, so the first leaf leaves at most 8 rows of a 64-row
           // word.
           auto v = x(cells, r);
           auto k = n(cells, r);
           return v && *v == 2.5 && k && *k >= 0 && cells.texts[r] && *cells.texts[r] >= "a";
         }},
        {"few rows left, then a float's negation",
         ScanFilter::both(compare("n", ScanOperator::Eq, i(0)), compare("x", ScanOperator::NotEq, f(0.0))),
         [=](const Cells& cells, uint64_t r) {
           // Row 0 has n = 0 and x = NaN and must be kept: the negation of a float equality holds
           // for NaN, whichever way the remaining rows are tested.
           auto v = x(cells, r);
           auto k = n(cells, r);
           return k && *k == 0 && v && !(*v == 0.0);
         }},
    };
    for (const Predicate& p : predicates) expect_kernel_equals_reference(file, c, p);
  }
}

// Run-length integers are tested once per run, runs crossing word edges and
// NULLs under them; a run-length chunk whose lengths do not add up is
// invalid data.
TEST(PackedPredicates, RunLengthLeavesEqualTheScalarTest) {
  Cells c;
  // The runs cover rows 0, 1 to 63, 64 to 127, 128 to 192, 193 to 292, 293 to 299, 300 to 499 and
  // 500 to 999. The third fills one word exactly, and the fourth reaches one row into the word
  // that starts at 192.
  const std::pair<int64_t, uint64_t> runs[] = {{5, 1},   {-3, 63}, {5, 64},           {9, 65},
                                               {0, 100}, {5, 7},   {INT64_MAX - 1, 200}, {-3, 500}};
  for (const auto& [value, length] : runs) {
    for (uint64_t k = 0; k < length; ++k) {
      const uint64_t r = c.ints.size();
      // Under a NULL group_from stores the value of row 0, which is 5. Row 70 lies in a run of 5
      // and does not split it; rows 300 and 301 lengthen the run of 5 before them. Equality with 5
      // must still drop all three.
      c.ints.push_back(r == 70 || r == 300 || r == 301 ? std::nullopt : std::optional<int64_t>(value));
      c.floats.push_back(1.0);
      // No text is NULL here, so the last reference reads the text without checking for one.
      c.texts.push_back(r % 3 ? "a" : "b");
    }
  }
  File file({group_from(c, 1)});
  ASSERT_TRUE(file.t);
  ASSERT_EQ(chunk_encoding(file, 0), uint8_t(ChunkEncoding::RleInt64));
  auto n = [](const Cells& cells, uint64_t r) { return cells.ints[r]; };
  const std::vector<Predicate> predicates = {
      {"equal", compare("n", ScanOperator::Eq, i(5)),
       [=](const Cells& cells, uint64_t r) { auto v = n(cells, r); return v && *v == 5; }},
      {"not equal keeps no NULL", compare("n", ScanOperator::NotEq, i(5)),
       [=](const Cells& cells, uint64_t r) { auto v = n(cells, r); return v && *v != 5; }},
      {"range", between("n", i(-3), i(0)),
       [=](const Cells& cells, uint64_t r) { auto v = n(cells, r); return v && *v >= -3 && *v <= 0; }},
      {"above", compare("n", ScanOperator::Gt, i(6)),
       [=](const Cells& cells, uint64_t r) { auto v = n(cells, r); return v && *v > 6; }},
      {"IN", in_list("n", {i(0), i(9), i(INT64_MAX - 1), i(77)}),
       [=](const Cells& cells, uint64_t r) {
         // 77 is in the filter's list but in no run, so the reference leaves it out.
         auto v = n(cells, r);
         return v && (*v == 0 || *v == 9 || *v == INT64_MAX - 1);
       }},
      {"no value", compare("n", ScanOperator::Lt, i(-100)), [](const Cells&, uint64_t) { return false; }},
      {"IS NULL", is_null("n", false), [=](const Cells& cells, uint64_t r) { return !n(cells, r); }},
      {"equal and text", ScanFilter::both(compare("n", ScanOperator::Eq, i(-3)), compare("t", ScanOperator::Eq, s("b"))),
       [=](const Cells& cells, uint64_t r) { auto v = n(cells, r); return v && *v == -3 && *cells.texts[r] == "b"; }},
  };
  for (const Predicate& p : predicates) expect_kernel_equals_reference(file, c, p);

  // The first run's length raised: the lengths no longer add up to the rows.
  const std::vector<uint8_t> bytes = testing::build_table_file(schema(), {group_from(c, 1)});
  // The offset is measured in the intact file. It fits these bytes too, since both are built from
  // the same cells and schema.
  const size_t offset = chunk_offset(file, 0);
  std::vector<uint8_t> damaged = bytes;
  // This byte belongs to the length of the first run, which is 1. Raised to 2, the lengths add up
  // to 1001 for a group of 1000 rows.
  damaged[offset + 17 + 8] = 2;
  testing::ScratchDir dir;
  testing::write_bytes(dir / "t.zarn", damaged);
  auto opened = OnDemandStorage::open((dir / "t.zarn").string(), Durability::Fast);
  // Opening the file, reading its footer and opening the group still succeed; the damage comes to
  // light when the test is bound to the chunk.
  ASSERT_TRUE(opened.ok());
  std::optional<RowTest> test = compile_row_test(compare("n", ScanOperator::Eq, i(5)), file.footer->schema);
  ASSERT_TRUE(test);
  auto broken_footer = load_footer_cached(**opened);
  ASSERT_TRUE(broken_footer.ok() && *broken_footer);
  auto mapped = MappedTable::lock(**opened);
  ASSERT_TRUE(mapped.ok() && *mapped);
  const size_t columns[] = {0};
  auto group = open_group((*mapped)->bytes(), **broken_footer, 0, columns);
  ASSERT_TRUE(group.ok());
  auto bound = bind_packed_test(*test, *group, (*broken_footer)->schema);
  // Binding must fail before a single word is asked for. A decline would not do, as it would pass
  // off damaged data as an unsupported form.
  ASSERT_TRUE(bound.is_error()) << (bound.ok() ? "bound" : "not applicable");
  EXPECT_EQ(bound.error().kind, ErrorKind::InvalidData) << bound.error().message;
}

// Plain texts are compared in place; a leaf over a column the group was
// written without is all NULL.
TEST(PackedPredicates, PlainTextComparedAbsentColumnsNull) {
  TableSchema plain;
  plain.add_column("n", type_code::kInt64);
  plain.add_column("u", type_code::kString);
  plain.add_column("late", type_code::kInt64);
  FixtureGroup g;
  ColumnData n = ColumnData::new_empty(type_code::kInt64), u = ColumnData::new_empty(type_code::kString);
  for (uint64_t r = 0; r < 100; ++r) {
    g.ids.push_back(r + 1);
    n.extend_numbers(std::vector<int64_t>{int64_t(r % 10)});
    // A hundred different texts, each naming its own row, so the expected rows can be told from
    // the text.
    u.extend_strings(std::vector<std::string>{"u" + std::to_string(r)});
  }
  g.columns = {n, u};  // written before "late" existed
  // 100 rows need 13 bytes of bitmap, as 12 bytes hold 96. There are two bitmaps for the two
  // columns the group has.
  g.null_bitmaps = {std::vector<uint8_t>(13, 0), std::vector<uint8_t>(13, 0)};
  File old({g}, plain);
  ASSERT_TRUE(old.t);
  // Plain texts are compared in place.
  auto listed = kernel_rows(old, in_list("u", {s("u1"), s("u77"), s("u")}));
  ASSERT_TRUE(listed.ok());
  for (uint64_t r = 0; r < 100; ++r) EXPECT_EQ(listed.value()[r], r == 1 || r == 77) << r;
  auto other = kernel_rows(old, compare("u", ScanOperator::NotEq, s("u3")));
  ASSERT_TRUE(other.ok());
  // All texts but that of row 3 differ from u3, and no text is NULL, which gives 99.
  EXPECT_EQ(std::count(other.value().begin(), other.value().end(), true), 99);
  // NULL is neither equal nor unequal to 3, so even the negated comparison keeps no row, while IS
  // NULL below keeps all 100.
  auto none = kernel_rows(old, compare("late", ScanOperator::NotEq, i(3)));
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(std::count(none.value().begin(), none.value().end(), true), 0);
  auto all = kernel_rows(old, is_null("late", false));
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(std::count(all.value().begin(), all.value().end(), true), 100);
}

// ---- the fused fold against the fold over row bitmaps ----

TableSchema fold_schema() {
  // The order here fixes the column numbers: k is 0 and q is 1, which fold_group uses for its null
  // bits and the damage test for its chunk.
  TableSchema out;
  out.add_column("k", type_code::kStringDict);
  out.add_column("q", type_code::kInt64);
  out.add_column("x", type_code::kFloat64);
  out.add_column("st", type_code::kStringDict);
  out.add_column("y", type_code::kFloat64);  // no NULLs
  out.add_column("c", type_code::kInt64);    // no NULLs
  return out;
}

// Fills a group from the row ids alone, so its contents follow from first and rows. A smaller
// columns value makes a group that lacks the last columns.
FixtureGroup fold_group(uint64_t first, uint64_t rows, size_t columns = 6) {
  // The empty text is a key of its own and must not be merged with NULL keys.
  static const char* keys[] = {"north", "south", "east", "west", ""};
  static const char* states[] = {"open", "held", "closed"};
  FixtureGroup g;
  std::vector<std::vector<uint8_t>> nulls(6, std::vector<uint8_t>(bitmap_bytes(rows), 0));
  ColumnData k = ColumnData::new_empty(type_code::kString), q = ColumnData::new_empty(type_code::kInt64),
             st = ColumnData::new_empty(type_code::kString), c = ColumnData::new_empty(type_code::kInt64);
  ColumnData::Float64 x, y;
  for (uint64_t r = 0; r < rows; ++r) {
    const uint64_t id = first + r;
    g.ids.push_back(id);
    auto null = [&](size_t col) { nulls[col][r / 8] |= uint8_t(1u << (r % 8)); };
    // The bitmap alone marks a NULL. The value below it stays an ordinary one, so a kernel that
    // passes over the bitmap gives a wrong count or sum.
    if (id % 23 == 5) null(0);
    if (id % 7 == 3) null(1);
    if (id % 9 == 4) null(2);
    if (id % 11 == 1) null(3);
    // 7 and 5 share no factor, so consecutive ids go through all five keys.
    k.extend_strings(std::vector<std::string>{keys[(id * 7) % 5]});
    // 37 and 100 share no factor, so q takes each value from 0 to 99 once in a hundred ids.
    q.extend_numbers(std::vector<int64_t>{int64_t((id * 37) % 100)});
    // NaN and -0.0 are mixed in at their own periods. Sevenths are mostly inexact in binary, so
    // adding in another order can change the last bits of a sum.
    x.values.push_back(id % 31 == 0 ? std::nan("") : (id % 17 == 0 ? -0.0 : double(id % 1000) / 7.0 - 50.0));
    st.extend_strings(std::vector<std::string>{states[id % 3]});
    // A fifth of the ids get 1e9 on top of values below 1. Small addends lose bits beside such a
    // total, so a sum split up or reordered is likely to show.
    const double big = 1e9 * (id % 5 == 0);
    y.values.push_back(id % 29 == 0 ? std::nan("") : (id % 13 == 0 ? -0.0 : double(id % 777) * 1.25e-3 + big));
    // The values run from -1500 to 1499, so integer minima are negative and sums take both signs.
    c.extend_numbers(std::vector<int64_t>{int64_t((id * 11) % 3000) - 1500});
  }
  std::vector<ColumnData> all = {*k.build_string_dict(), q, x, *st.build_string_dict(), y, c};
  // Columns and bitmaps are cut to the same length, dropping the last ones. With columns = 2 only
  // k and q remain.
  all.resize(columns);
  nulls.resize(columns);
  g.columns = std::move(all);
  g.null_bitmaps = std::move(nulls);
  return g;
}

std::vector<FixtureGroup> fold_groups() {
  // Each group's first id follows the last of the one before: 1 + 700 = 701, 701 + 1300 = 2001,
  // 2001 + 64 = 2065, 2065 + 90 = 2155. The third group fills exactly one word, and the others end
  // inside one.
  std::vector<FixtureGroup> groups = {fold_group(1, 700), fold_group(701, 1300), fold_group(2001, 64),
                                      fold_group(2065, 90, 2), fold_group(2155, 2000)};
  groups[0].in_chunk_index = false;
  groups[1].codec = block_codec::kLz4;
  // The deleted rows are the first, one inside the first word, both sides of its edge at 64, and
  // the last of 1300.
  groups[1].deleted_rows = {0, 5, 63, 64, 1299};
  groups[2].codec = block_codec::kZstd;
  groups[4].deleted_rows = {7, 1000};
  return groups;
}

// Comparing bytes tells -0.0 from 0.0, which == does not. Two NaNs count as equal whatever their
// bits.
bool same_double(double a, double b) { return std::memcmp(&a, &b, 8) == 0 || (std::isnan(a) && std::isnan(b)); }

// Extremes are compared for the columns whose extremes were asked for.
void expect_same_fold(const GroupCodeFold& a, const GroupCodeFold& b, const std::vector<bool>& extremes) {
  // Both results must have the same shape, or the indexing below would run past the shorter one.
  ASSERT_EQ(a.slots, b.slots);
  ASSERT_EQ(a.values.size(), b.values.size());
  for (uint64_t slot = 0; slot < a.slots; ++slot) {
    SCOPED_TRACE("slot " + std::to_string(slot));
    EXPECT_EQ(a.rows[slot], b.rows[slot]);
    // A slot without rows has nothing more to compare; its other fields carry no result.
    if (a.rows[slot] == 0) continue;
    EXPECT_EQ(a.first_position[slot], b.first_position[slot]);
    // The counts lie slot by slot, with one entry for each range. With 3 ranges, range 1 of slot 2
    // is entry 2 * 3 + 1 = 7.
    const size_t ranges = a.counted.size() / a.slots;
    ASSERT_EQ(a.counted.size(), b.counted.size());
    for (size_t r = 0; r < ranges; ++r) EXPECT_EQ(a.counted[slot * ranges + r], b.counted[slot * ranges + r]);
    for (size_t j = 0; j < a.float_values.size(); ++j) {
      const GroupTotals& x = a.at(slot, j);
      const GroupTotals& y = b.at(slot, j);
      EXPECT_EQ(x.non_null, y.non_null);
      // A group whose values are all NULL has no sum or extremes, so matching counts are enough.
      if (x.non_null == 0) continue;
      // An empty list means that extremes were asked for on every column.
      const bool with_extremes = extremes.empty() || extremes[j];
      if (a.float_values[j]) {
        EXPECT_TRUE(same_double(x.float_sum, y.float_sum)) << x.float_sum << " " << y.float_sum;
        if (with_extremes) EXPECT_TRUE(same_double(x.float_min, y.float_min));
        if (with_extremes) EXPECT_TRUE(same_double(x.float_max, y.float_max));
      } else {
        EXPECT_TRUE(x.int_sum == y.int_sum);
        if (with_extremes) EXPECT_EQ(x.int_min, y.int_min);
        if (with_extremes) EXPECT_EQ(x.int_max, y.int_max);
      }
    }
  }
}

TEST(FusedFold, EqualsTheFoldOverRowBitmaps) {
  File file(fold_groups(), fold_schema());
  ASSERT_TRUE(file.t);
  // The codes are built once from the whole file and shared by all requests below.
  auto k = build_file_group_codes(*file.t, "k", GroupKeyKind::Text);
  auto st = build_file_group_codes(*file.t, "st", GroupKeyKind::Text);
  ASSERT_TRUE(k.ok() && st.ok());
  const std::vector<std::pair<const char*, std::function<ScanFilter()>>> wheres = {
      {"one range", [] { return compare("q", ScanOperator::Gt, i(3)); }},
      {"range, text IN and range",
       [] {
         // The fourth group has neither st nor x. Both leaves are NULL there, so none of its rows
         // pass, while a range on q alone still keeps some.
         return ScanFilter::both(ScanFilter::both(between("q", i(10), i(70)), in_list("st", {s("open"), s("held")})),
                                 compare("x", ScanOperator::Lt, f(40.0)));
       }},
      {"text equality or NULL", [] { return ScanFilter::either(compare("st", ScanOperator::Eq, s("closed")),
                                                                is_null("q", false)); }},
      {"not equal over the key", [] { return compare("k", ScanOperator::NotEq, s("east")); }},
      {"no row", [] { return compare("st", ScanOperator::Eq, s("nowhere")); }},
      {"IN of integers", [] { return in_list("q", {i(1), i(50), i(99), i(-3)}); }},
  };
  // Value columns: two; one with NULLs; one without NULLs (the one-column
  // loops), a float summed or not, with extremes or not, a packed integer.
  struct Values {
    // The flags in float_sums and extremes go by position with the column names; an empty extremes
    // list asks for them all.
    std::vector<std::string> columns;
    std::vector<bool> float_sums, extremes;
    bool no_ranges = false;  // COUNT(*) alone: no counted range either
  };
  const std::vector<Values> value_sets = {{{"q", "x"}, {false, true}, {}},   {{"x"}, {true}, {false}},
                                          {{"y"}, {true}, {false}},            {{"y"}, {true}, {true}},
                                          {{"y"}, {false}, {true}},            {{"c"}, {false}, {true}},
                                          {{"c"}, {false}, {false}},           {{"q"}, {false}, {true}},
                                          {{}, {}, {}},                        {{}, {}, {}, true}};
  for (bool two_keys : {false, true}) {
    for (const auto& [name, where] : wheres) {
     // Sets 0, 3 and 6 also get two counted ranges, set 8 gets six and set 9 none. Among the six,
     // 70 to 10 is empty, 99 to 5000 starts at the largest q and -9 to 0 ends at the smallest.
     for (size_t set = 0; set < value_sets.size(); ++set) {
      SCOPED_TRACE(std::string(name) + (two_keys ? ", two keys" : "") + ", values " + std::to_string(set));
      GroupCodeFoldRequest request;
      request.first = k.value();
      // The count is the number of distinct key texts in the codes, taken from the same object so
      // that the two cannot disagree.
      request.first_count = static_cast<uint32_t>(k.value()->values.size());
      if (two_keys) {
        request.second = st.value();
        request.second_count = static_cast<uint32_t>(st.value()->values.size());
      }
      request.values = value_sets[set].columns;
      request.float_sums = value_sets[set].float_sums;
      request.extremes = value_sets[set].extremes;
      request.where = std::make_shared<const ScanFilter>(where());
      // Counted ranges over a packed column with NULLs and a plain one.
      if (set % 3 == 0 && !value_sets[set].no_ranges) request.counted = {GroupCodeRange{"q", 20, 60}, GroupCodeRange{"c", -1500, 0}};
      // Counts alone: ranges empty, over every value, past the packed codes
      // and over a column some groups lack.
      if (value_sets[set].columns.empty() && !value_sets[set].no_ranges)
        request.counted = {GroupCodeRange{"q", 20, 60},  GroupCodeRange{"c", -1500, 0},
                           GroupCodeRange{"q", 70, 10},  GroupCodeRange{"c", INT64_MIN, INT64_MAX},
                           GroupCodeRange{"q", 99, 5000}, GroupCodeRange{"q", -9, 0}};
      auto fused = fused_fold_group_codes(*file.t, request);
      // Each of these requests must be answered by the fused fold; a decline would leave nothing
      // to compare.
      ASSERT_TRUE(fused.ok()) << (fused.is_error() ? fused.error().message : "not applicable");
      // The same request goes to the fold over row bitmaps, which serves as the reference.
      auto general = fold_group_codes(*file.t, request);
      ASSERT_TRUE(general.ok());
      expect_same_fold(fused.value(), general.value(), request.extremes);
     }
    }
  }
  // No WHERE, a separate range, or a counted range over a float column are
  // the other fold's.
  GroupCodeFoldRequest request;
  request.first = k.value();
  request.first_count = static_cast<uint32_t>(k.value()->values.size());
  EXPECT_FALSE(fused_fold_group_codes(*file.t, request).applicable());
  // From here on the request has a WHERE, so the next two declines come from the one part added
  // before each.
  request.where = std::make_shared<const ScanFilter>(compare("q", ScanOperator::Gt, i(3)));
  request.counted = {GroupCodeRange{"x", 0, 5}};
  EXPECT_FALSE(fused_fold_group_codes(*file.t, request).applicable());
  // The float range is cleared first, so that the separate filter is the sole reason for the last
  // decline.
  request.counted.clear();
  request.filter = GroupCodeRange{"q", 0, 5};
  EXPECT_FALSE(fused_fold_group_codes(*file.t, request).applicable());
}

// A bit-packed chunk that claims fewer rows than its group, or more packed
// bytes than the block holds, is invalid data, never rows passed over.
TEST(FusedFold, DamagedPackedChunkIsInvalidData) {
  std::vector<FixtureGroup> groups = {fold_group(1, 700)};
  const std::vector<uint8_t> bytes = testing::build_table_file(fold_schema(), groups);
  // An intact file of the same groups shows where the chunk starts; the damaged copies share its
  // layout.
  File probe(groups, fold_schema());
  ASSERT_TRUE(probe.t);
  ASSERT_EQ(chunk_encoding(probe, 1), uint8_t(ChunkEncoding::BitPackInt64));
  const size_t offset = chunk_offset(probe, 1);  // of the q chunk in the file
  // One claim is below the group's 700 rows. The other, 2^40 rows of a chunk whose values up to 99
  // need 7 bits, would take 7 * 2^37 bytes, far more than the file has.
  for (uint64_t claimed : {uint64_t{10}, uint64_t{1} << 40}) {
    SCOPED_TRACE(claimed);
    std::vector<uint8_t> damaged = bytes;
    // The count is written lowest byte first, just after the encoding byte: 10 puts 10 into the
    // first byte, and 2^40 puts 1 into the sixth.
    for (int b = 0; b < 8; ++b) damaged[offset + 1 + b] = uint8_t(claimed >> (8 * b));  // the chunk's row count
    testing::ScratchDir dir;
    const auto path = dir / "t.zarn";
    testing::write_bytes(path, damaged);
    auto opened = OnDemandStorage::open(path.string(), Durability::Fast);
    ASSERT_TRUE(opened.ok());
    auto k = build_file_group_codes(**opened, "k", GroupKeyKind::Text);
    // The key codes still build, because the damage lies in q and not in k. The error below
    // therefore comes from the fold.
    ASSERT_TRUE(k.ok());
    GroupCodeFoldRequest request;
    request.first = k.value();
    request.first_count = static_cast<uint32_t>(k.value()->values.size());
    request.where = std::make_shared<const ScanFilter>(compare("q", ScanOperator::Gt, i(3)));
    auto fused = fused_fold_group_codes(**opened, request);
    // A decline is refused as well: the damage has to be reported, not handed on as an unsupported
    // request.
    ASSERT_TRUE(fused.is_error()) << (fused.ok() ? "answered" : "not applicable");
    EXPECT_EQ(fused.error().kind, ErrorKind::InvalidData) << fused.error().message;
  }
}

}  // namespace
}  // namespace zarn::storage
