// The filtered-scan dispatch: candidate rows of filter trees from the mapped
// scans, checked against the general read with the exact batch filter, and
// its choices between the children of AND and OR.
#include "storage/reads/scan_dispatch.h"

#include <arrow/api.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <random>
#include <set>

#include "storage/table/merging_reader.h"
#include "storage/file/mmap_scan/mapped_view.h"
#include "storage/file/mmap_scan/numeric_scans.h"
#include "storage/reads/scan.h"
#include "support/scan_files.h"
#include "support/scratch_dir.h"
#include "support/table_file_builder.h"
#include "support/table_files.h"

namespace zarn::storage {
namespace {

using testing::ScratchDir;
using testing::TestGroup;
using V = ScanLiteral;
using Ids = std::vector<int64_t>;

// Checks the candidate rows of the filter dispatch in two ways. Random filters over random files
// must give a set that holds every match found by the general read, and only live rows; a flag
// cleared while the filter is drawn tells whether the set must match exactly. Fixed small tables
// then pin the ids, the declined filters, the errors and the costs that decide between the
// children of an AND. Both ways turn positions into ids first, since ids are what the general read
// returns.
constexpr int64_t kTwo53 = testing::kTwo53;

// On failure the expectation is recorded and null returned, so callers assert on the pointer
// before they use it.
std::shared_ptr<TableStorage> open_storage(const ScratchDir& dir, const std::vector<TestGroup>& groups,
                                           const TableSchema& schema) {
  const std::string path = (dir / "t.zarn").string();
  testing::write_bytes(path, testing::build_table_file(schema, groups));
  auto s = open_table_storage(path, Durability::Fast);
  EXPECT_TRUE(s.ok()) << s.error().message;
  return s.ok() ? *s : nullptr;
}

// Copies the raw values without looking at validity, so the batch needs an int64 "_id" column
// without NULLs.
Ids ids_of(const arrow::RecordBatch& batch) {
  const auto& ids = static_cast<const arrow::Int64Array&>(*batch.GetColumnByName("_id"));
  return Ids(ids.raw_values(), ids.raw_values() + ids.length());
}

// The ids of the live rows the exact batch filter selects from the general
// read; none when it cannot evaluate the filter.
std::optional<Ids> matching_ids(TableStorage& s, const ScanFilter& filter) {
  // Reads all columns, so the filter can name any of them and "_id" is there for the ids.
  auto all = read_rows_to_arrow(s, std::nullopt, 0, std::nullopt);
  EXPECT_TRUE(all.ok());
  auto selected = filter_scan_batch(project_scan_batch(*all, 0), &filter);
  if (!selected.ok()) return std::nullopt;
  auto rows = scan_output_schema(std::move(selected).value());
  EXPECT_TRUE(rows.ok());
  return ids_of(**rows);
}

// Keeps the three outcomes of the dispatch apart: ids, a decline and an error. On the way it
// checks that the positions rise strictly.
FastPath<Ids> candidate_ids(TableStorage& s, const ScanFilter& filter) {
  auto positions = scan_filter_candidates(s, filter);
  if (!positions.ok()) return positions.applicable() ? FastPath<Ids>(std::move(positions).error()) : not_applicable;
  // Sorted and without equal neighbours together mean that no row is listed twice.
  EXPECT_TRUE(std::is_sorted(positions.value().begin(), positions.value().end()));
  EXPECT_TRUE(std::adjacent_find(positions.value().begin(), positions.value().end()) == positions.value().end());
  auto ids = ids_for_positions(s.file_object(), positions.value());
  EXPECT_TRUE(ids.ok());
  return Ids(ids->begin(), ids->end());
}

ScanLiteral random_literal(std::mt19937& rng) {
  auto pick = [&](int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); };
  const int v = pick(25) - 12;
  switch (pick(7)) {
    case 0: return V::from_float(v / 4.0);
    case 1: return V::from_uint(uint64_t(v < 0 ? -v : v));
    // Odd v gives numbers around 2^53, such as 2^53 + 1 for v = 1, and even v gives -2^53 - 1.
    // Neither of these two examples has an exact double, so a road through doubles would confuse
    // them with a neighbour.
    case 2: return V::from_int(v % 2 ? kTwo53 + v : -kTwo53 - 1);
    case 3: return V::from_string(v % 3 ? "s" + std::to_string(pick(5)) : "");
    case 4: return V::from_bool(v > 0);
    default: return V::from_int(v);
  }
}

// Leaves over every filterable column kind; `exact` is cleared when the
// dispatch may widen the answer.
ScanFilter random_filter(std::mt19937& rng, int depth, bool& exact) {
  auto pick = [&](int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); };
  const std::string columns[] = {"i", "u", "f", "b", "s", "d", "bin", "\"t\".i"};
  // The last entry is column i again under a qualified name; the 8 has to grow with the list.
  const std::string column = columns[pick(8)];
  // Depth 0 draws only the four leaf kinds, which ends the recursion.
  switch (depth > 0 ? pick(6) : pick(4)) {
    case 0: {
      const auto op = ScanOperator(pick(6));
      // The flag is only ever cleared, so one widened leaf anywhere marks the whole filter as
      // inexact; the caller sets it to true beforehand.
      if (op == ScanOperator::Lt || op == ScanOperator::Gt) exact = false;
      return ScanFilter::Compare{column, op, random_literal(rng)};
    }
    case 1: {
      ScanFilter::Range r{column, std::nullopt, std::nullopt};
      // Each bound is missing in one draw of three, so a range can be open on either side or on
      // both.
      if (pick(3)) r.low = ScanBound{random_literal(rng), pick(3) != 0};
      if (pick(3)) r.high = ScanBound{random_literal(rng), pick(3) != 0};
      if ((r.low && !r.low->inclusive) || (r.high && !r.high->inclusive)) exact = false;
      return r;
    }
    case 2: {
      ScanFilter::In in{column, {}};
      // Half the lists hold only strings; the others mix kinds freely. A list has up to three
      // values and can be empty.
      const bool strings = pick(2);
      for (int k = pick(4); k > 0; --k)
        in.values.push_back(strings ? V::from_string("s" + std::to_string(pick(6))) : random_literal(rng));
      return in;
    }
    case 3: return ScanFilter::IsNull{column, pick(2) == 0};
    case 4:
      // An AND may be answered from one child alone, which leaves in rows that the other child
      // would reject.
      exact = false;
      return ScanFilter::both(random_filter(rng, depth - 1, exact), random_filter(rng, depth - 1, exact));
    // The union of two exact answers is exact, so an OR leaves the flag to its children.
    default: return ScanFilter::either(random_filter(rng, depth - 1, exact), random_filter(rng, depth - 1, exact));
  }
}

// The suffixes keep kinds apart in a message: an integer 2 prints as 2, an unsigned one as 2u and
// a float as 2.000000f.
std::string literal_text(const ScanLiteral& v) {
  switch (v.kind()) {
    case ScanLiteral::Kind::Int: return std::to_string(v.as_int());
    case ScanLiteral::Kind::UInt: return std::to_string(v.as_uint()) + "u";
    case ScanLiteral::Kind::Float: return std::to_string(v.as_float()) + "f";
    case ScanLiteral::Kind::String: return "'" + v.as_string() + "'";
    case ScanLiteral::Kind::Bool: return v.as_bool() ? "true" : "false";
  }
  return "?";
}

// The filter as text, for failure messages.
std::string describe(const ScanFilter& f) {
  // Indexed by the operator's number, so the order has to follow ScanOperator.
  const char* ops[] = {"=", "!=", "<", "<=", ">", ">="};
  if (const auto* c = f.as<ScanFilter::Compare>()) return c->column + " " + ops[int(c->op)] + " " + literal_text(c->value);
  // A range above 2 and up to 5 prints as i in (2, 5]; a missing bound prints as - or +.
  if (const auto* r = f.as<ScanFilter::Range>())
    return r->column + " in " + (r->low ? (r->low->inclusive ? "[" : "(") + literal_text(r->low->value) : "(-") + ", " +
           (r->high ? literal_text(r->high->value) + (r->high->inclusive ? "]" : ")") : "+)");
  if (const auto* in = f.as<ScanFilter::In>()) {
    std::string out = in->column + " IN (";
    for (const auto& v : in->values) out += literal_text(v) + " ";
    return out + ")";
  }
  if (const auto* n = f.as<ScanFilter::IsNull>()) return n->column + (n->negated ? " IS NOT NULL" : " IS NULL");
  if (const auto* a = f.as<ScanFilter::And>()) return "(" + describe(*a->left) + " AND " + describe(*a->right) + ")";
  // Only an OR is left at this point, so the pointer is used without a test.
  const auto* o = f.as<ScanFilter::Or>();
  return "(" + describe(*o->left) + " OR " + describe(*o->right) + ")";
}

TEST(ScanRoads, CandidatesHoldEveryMatchOfRandomFilters) {
  int answered = 0;
  for (uint32_t seed = 1; seed <= 25; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    ScratchDir dir;
    const testing::RandomFile file(seed);
    auto s = open_storage(dir, file.groups, testing::scan_schema());
    ASSERT_TRUE(s);
    auto all = read_rows_to_arrow(*s, std::nullopt, 0, std::nullopt);
    ASSERT_TRUE(all.ok());
    const Ids live = ids_of(**all);
    std::mt19937 rng(seed);
    for (int q = 0; q < 120; ++q) {
      bool exact = true;
      const ScanFilter filter = random_filter(rng, q % 3, exact);
      const auto want = matching_ids(*s, filter);
      auto got = candidate_ids(*s, filter);
      if (got.is_error()) {
        // An equality with a string on a column without strings.
        EXPECT_EQ(got.error().kind, ErrorKind::InvalidInput) << got.error().message;
        EXPECT_NE(got.error().message.find("is not a string column"), std::string::npos);
        // An error leaves no candidates to compare.
        continue;
      }
      if (!got.ok() || !want) continue;
      ++answered;
      const Ids& c = got.value();
      // std::includes needs both lists in rising order, which holds as long as ids rise with the
      // positions. This first check finds deleted or foreign rows among the candidates.
      EXPECT_TRUE(std::includes(live.begin(), live.end(), c.begin(), c.end())) << describe(filter);
      // The rule that matters to callers: extra rows can be filtered out later, but a match
      // missing here is lost.
      EXPECT_TRUE(std::includes(c.begin(), c.end(), want->begin(), want->end())) << describe(filter);
      if (exact) EXPECT_EQ(c, *want) << describe(filter);
    }
  }
  // Filters naming the uint64 column are left to the general road.
  EXPECT_GT(answered, 350);
}

// Groups of rows 1..4 of "i" and "f" (Int64, Float64) and "s" (String).
struct SmallTable {
  // Declared before the storage, so it is destroyed after it.
  ScratchDir dir;
  std::shared_ptr<TableStorage> s;

  explicit SmallTable(bool zone_maps = true) {
    TestGroup a, b;
    a.ids = {1, 2, 3, 4};
    // The large last value stretches this group's zone map for i from 1 to 2^53 + 1, so ranges
    // such as i >= 5 cannot rule the group out.
    a.columns = {ColumnData::Int64{{1, 2, 3, kTwo53 + 1}}, ColumnData::Float64{{1.5, 2, 3, 4}}, testing::strings({"k", "x", "k", "y"})};
    b.ids = {5, 6, 7, 8};
    b.columns = {ColumnData::Int64{{4, 5, 9, 20}}, ColumnData::Float64{{5, 6, 7, 8}}, testing::strings({"y", "k", "z", "z"})};
    // Position 3 is the row with id 8, which leaves ids 1 to 7 alive.
    b.deleted = {3};
    a.zone_map = b.zone_map = zone_maps;
    s = open_storage(dir, {a, b}, testing::make_schema({{"i", type_code::kInt64}, {"f", type_code::kFloat64},
                                                        {"s", type_code::kString}}));
  }
};

// A decline fails the expectation here, so it cannot pass for an answer that is rightly empty.
Ids ids_or_empty(FastPath<Ids> got) {
  EXPECT_TRUE(got.ok()) << (got.is_error() ? got.error().message : "not applicable");
  return got.ok() ? got.value() : Ids{};
}

TEST(ScanRoads, LeavesAndLiterals) {
  SmallTable t;
  ASSERT_TRUE(t.s);
  TableStorage& s = *t.s;
  auto cmp = [](std::string c, ScanOperator op, V v) { return ScanFilter(ScanFilter::Compare{c, op, v}); };
  // Strict comparisons are widened to inclusive ones; fractions select exactly.
  EXPECT_EQ(ids_or_empty(candidate_ids(s, cmp("i", ScanOperator::Lt, V::from_int(3)))), (Ids{1, 2, 3}));
  // Widening to i >= 2.5 adds no row, because no integer equals 2.5.
  EXPECT_EQ(ids_or_empty(candidate_ids(s, cmp("i", ScanOperator::Gt, V::from_float(2.5)))), (Ids{3, 4, 5, 6, 7}));
  // No integer can match, and that is an answer with no rows, not a decline.
  EXPECT_EQ(ids_or_empty(candidate_ids(s, cmp("i", ScanOperator::Eq, V::from_float(2.5)))), Ids{});
  EXPECT_EQ(ids_or_empty(candidate_ids(s, cmp("f", ScanOperator::Le, V::from_int(2)))), (Ids{1, 2}));
  // The exact answer would be ids 3 and 5; the widened bounds add the rows with i = 2 and i = 5.
  EXPECT_EQ(ids_or_empty(candidate_ids(s, ScanFilter::Range{"i", ScanBound{V::from_int(2), false},
                                                            ScanBound{V::from_int(5), false}})),
            (Ids{2, 3, 5, 6}));
  // Integers above 2^53 never pass through a double: IN lists keep them, ranges decline.
  EXPECT_EQ(ids_or_empty(candidate_ids(s, ScanFilter::In{"i", {V::from_int(kTwo53 + 1), V::from_uint(9)}})),
            (Ids{4, 7}));
  // As a double, 2^53 + 1 rounds to 2^53 and would match the wrong number, so the equality
  // declines; 2^53 itself is exact and is answered.
  EXPECT_FALSE(candidate_ids(s, cmp("i", ScanOperator::Eq, V::from_int(kTwo53 + 1))).applicable());
  EXPECT_TRUE(candidate_ids(s, cmp("i", ScanOperator::Eq, V::from_int(kTwo53))).ok());
  // A fraction makes the list decline even though the column holds 1.5; the whole numbers in the
  // next check are answered.
  EXPECT_FALSE(candidate_ids(s, ScanFilter::In{"f", {V::from_float(1.5)}}).applicable());
  EXPECT_EQ(ids_or_empty(candidate_ids(s, ScanFilter::In{"f", {V::from_int(2), V::from_int(1)}})), (Ids{2}));
  EXPECT_EQ(ids_or_empty(candidate_ids(s, ScanFilter::In{"s", {V::from_string("k"), V::from_string("z")}})),
            (Ids{1, 3, 6, 7}));
  EXPECT_EQ(ids_or_empty(candidate_ids(s, cmp("\"t\".\"s\"", ScanOperator::Eq, V::from_string("y")))), (Ids{4, 5}));
  EXPECT_EQ(ids_or_empty(candidate_ids(s, ScanFilter::In{"s", {}})), Ids{});

  // The last two show the rule for trees: an AND declines when neither child can be answered, an
  // OR as soon as one cannot, since that child's rows would be missing from the union.
  const ScanFilter declined[] = {
      cmp("i", ScanOperator::NotEq, V::from_int(1)),
      ScanFilter::IsNull{"i", true},
      cmp("i", ScanOperator::Eq, V::from_bool(true)),
      cmp("missing", ScanOperator::Lt, V::from_int(1)),
      cmp("f", ScanOperator::Lt, V::from_float(std::numeric_limits<double>::infinity())),
      ScanFilter::In{"i", {V::from_int(1), V::from_string("a")}},
      ScanFilter::In{"s", {V::from_int(1), V::from_int(2)}},
      ScanFilter::both(ScanFilter::IsNull{"i", false}, cmp("i", ScanOperator::NotEq, V::from_int(1))),
      ScanFilter::either(cmp("i", ScanOperator::Eq, V::from_int(1)), ScanFilter::IsNull{"i", false}),
  };
  for (const ScanFilter& f : declined) EXPECT_FALSE(candidate_ids(s, f).applicable());
  // A string in an equality is an error for this column, while a string in the IN list above only
  // declines.
  auto wrong = candidate_ids(s, cmp("i", ScanOperator::Eq, V::from_string("a")));
  ASSERT_TRUE(wrong.is_error());
  EXPECT_EQ(wrong.error(), invalid_input("column 'i' is not a string column"));
}

TEST(ScanRoads, AndTakesTheCheaperChildAndOrTheUnion) {
  SmallTable t;
  ASSERT_TRUE(t.s);
  TableStorage& s = *t.s;
  // Each AND below returns the ids of one child, which shows the child that was chosen. For i >= 5
  // AND s = 'k' the left child alone would give 4, 6 and 7 and the right one gives 1, 3 and 6,
  // though only row 6 passes both. For i >= 0 AND f >= 5 the costs are 7 and 3 live rows, so f is
  // read.
  auto cmp = [](std::string c, ScanOperator op, V v) { return ScanFilter(ScanFilter::Compare{c, op, v}); };
  // A string equality costs nothing, whatever the zone maps of the other side.
  EXPECT_EQ(ids_or_empty(candidate_ids(s, ScanFilter::both(cmp("i", ScanOperator::Ge, V::from_int(5)),
                                                           cmp("s", ScanOperator::Eq, V::from_string("k"))))),
            (Ids{1, 3, 6}));
  // Equal costs keep the left child.
  EXPECT_EQ(ids_or_empty(candidate_ids(s, ScanFilter::both(ScanFilter::In{"i", {V::from_int(1)}},
                                                           ScanFilter::In{"f", {V::from_int(3)}}))),
            (Ids{1}));
  // The zone maps rank a range by the live rows of the groups they keep.
  EXPECT_EQ(ids_or_empty(candidate_ids(s, ScanFilter::both(cmp("i", ScanOperator::Ge, V::from_int(0)),
                                                           cmp("f", ScanOperator::Ge, V::from_int(5))))),
            (Ids{5, 6, 7}));
  // The left child cannot be answered, so the right one is taken; this is sound because every row
  // of the AND is among its rows.
  EXPECT_EQ(ids_or_empty(candidate_ids(s, ScanFilter::both(ScanFilter::IsNull{"i", false},
                                                           cmp("i", ScanOperator::Le, V::from_int(2))))),
            (Ids{1, 2}));
  // The children give ids 1, 5, 7 and 5, 6; the shared id 5 appears once in the union.
  EXPECT_EQ(ids_or_empty(candidate_ids(s, ScanFilter::either(ScanFilter::In{"i", {V::from_int(1), V::from_int(4), V::from_int(9)}},
                                                             ScanFilter::In{"i", {V::from_int(4), V::from_int(5)}}))),
            (Ids{1, 5, 6, 7}));
  // An empty list is an answered child, unlike a declined one, so the union is still possible.
  EXPECT_EQ(ids_or_empty(candidate_ids(s, ScanFilter::either(ScanFilter::In{"i", {V::from_int(2)}},
                                                             ScanFilter::In{"i", {}}))),
            (Ids{2}));

  // No value means that the filter cannot be answered, which is different from the cost 0 of a
  // string equality.
  auto cost = [&](const ScanFilter& f) {
    auto c = scan_filter_cost(s, f);
    EXPECT_TRUE(c.ok());
    return c.ok() ? *c : std::nullopt;
  };
  EXPECT_EQ(cost(cmp("s", ScanOperator::Eq, V::from_string("k"))), 0u);
  // The cost is the length of the list, with the repeated 2 counted twice.
  EXPECT_EQ(cost(ScanFilter::In{"i", {V::from_int(1), V::from_int(2), V::from_int(2)}}), 3u);
  EXPECT_EQ(cost(cmp("i", ScanOperator::Lt, V::from_int(3))), 4u);  // the first group's live rows
  EXPECT_EQ(cost(cmp("i", ScanOperator::Ge, V::from_int(5))), 7u);  // both groups' live rows
  EXPECT_EQ(cost(cmp("i", ScanOperator::NotEq, V::from_int(5))), std::nullopt);
  // An OR has to read both children, so their costs add up: 1 + 7.
  EXPECT_EQ(cost(ScanFilter::either(ScanFilter::In{"i", {V::from_int(1)}}, cmp("i", ScanOperator::Ge, V::from_int(5)))), 8u);
  // The child without a cost is passed over, and the other one sets the cost of the AND.
  EXPECT_EQ(cost(ScanFilter::both(ScanFilter::IsNull{"i", false}, ScanFilter::In{"i", {V::from_int(1)}})), 1u);

  SmallTable bare(/*zone_maps=*/false);
  ASSERT_TRUE(bare.s);
  auto no_zone_map = scan_filter_cost(*bare.s, cmp("i", ScanOperator::Ge, V::from_int(5)));
  ASSERT_TRUE(no_zone_map.ok());
  // Without zone maps the range still has a cost, but a huge one, so an IN list or a string
  // equality beside it in an AND wins. Two such costs add up to 2^63 - 2, which still fits in 64
  // bits.
  EXPECT_EQ(*no_zone_map, (uint64_t{1} << 62) - 1);
}

TEST(ScanRoads, ZoneMapEstimate) {
  ScratchDir dir;
  std::vector<TestGroup> groups;
  for (int64_t k = 0; k < 3; ++k) {
    TestGroup g;
    g.ids = {uint64_t(2 * k + 1), uint64_t(2 * k + 2)};
    // The groups span 0 to 5, 10 to 15 and 20 to 25, and after the deletions below they have 2, 0
    // and 1 live rows.
    g.columns = {ColumnData::Int64{{10 * k, 10 * k + 5}}};
    if (k == 1) g.deleted = {0, 1};
    if (k == 2) g.deleted = {0};
    groups.push_back(g);
  }
  auto s = open_storage(dir, groups, testing::make_schema({{"i", type_code::kInt64}}));
  ASSERT_TRUE(s);
  struct Case { double lo, hi; uint64_t rows; uint32_t groups; };
  // A group counts when its span meets the closed range and it has a live row. The range 5.5 to
  // 14.5 meets only the middle group, which has none. The range 4.5 to 20 touches the last group
  // at 20, a deleted row's value that its zone map still covers, so its live row counts although
  // it holds 25.
  const Case cases[] = {{-1e300, 1e300, 3, 2}, {5.5, 14.5, 0, 0}, {4.5, 20, 3, 2}, {15, 19.9, 0, 0}, {25, 25, 1, 1}};
  for (const Case& c : cases) {
    auto e = zone_map_range_estimate(*s, "i", c.lo, c.hi);
    ASSERT_TRUE(e.ok());
    EXPECT_TRUE(e->has_zone_map);
    EXPECT_EQ(e->candidate_rows, c.rows) << c.lo;
    EXPECT_EQ(e->candidate_groups, c.groups) << c.lo;
    // The total counts live rows only, whereas the total of groups includes the one whose rows are
    // all deleted.
    EXPECT_EQ(e->total_rows, 3u);
    EXPECT_EQ(e->total_groups, 3u);
  }
  // An unknown column is reported as having no zone map, not as an error.
  auto missing = zone_map_range_estimate(*s, "missing", 0, 1);
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(missing->has_zone_map);
}

}  // namespace
}  // namespace zarn::storage
