// The folds of the mapped file (filtered counts, sums, extremes, CASE counts
// and distinct counts) against a naive pass over the stored rows of random
// files of every row-group shape the writers produce: compressed groups,
// plain and encoded chunks, no chunk index or zone map, groups written
// before later columns existed, NULLs, NaN, infinities, integers beyond
// 2^53 and deleted rows.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <set>
#include <string>

#include "kernels/aggregates/mapped_distinct.h"
#include "kernels/aggregates/mapped_fold.h"
#include "storage/file/on_demand_storage.h"
#include "support/scan_files.h"
#include "support/scratch_dir.h"
#include "support/table_file_builder.h"
#include "support/table_files.h"

namespace zarn::storage {
namespace {

using testing::ModelRow;
using testing::RandomFile;
using testing::ScratchDir;
using testing::Stored;

// Writes the groups as t.zarn in dir and opens the file. After a recorded failure it returns null,
// and callers stop on ASSERT_TRUE. They declare the directory before the storage, so the storage
// is released first.
std::shared_ptr<OnDemandStorage> open_file(const ScratchDir& dir, const std::vector<testing::TestGroup>& groups) {
  const std::string path = (dir / "t.zarn").string();
  testing::write_bytes(path, testing::build_table_file(testing::scan_schema(), groups));
  auto t = OnDemandStorage::open(path, Durability::Fast);
  EXPECT_TRUE(t.ok()) << t.error().message;
  return t.ok() ? *t : nullptr;
}

// The name must be a column of scan_schema(), since the lookup's result is dereferenced directly.
size_t column_of(std::string_view name) { return *testing::scan_schema().column_index(name); }

// A null pointer stands for NULL. Otherwise the pointer leads into row and is good for as long as
// row lives.
const Stored* cell(const ModelRow& row, std::string_view name) {
  const auto& c = row.cells[column_of(name)];
  return c ? &*c : nullptr;
}

ScanFilter compare(std::string column, ScanOperator op, ScanValue v) {
  return ScanFilter::Compare{std::move(column), op, std::move(v)};
}

// A filter and the rows it keeps, told by hand.
struct Case {
  std::string what;
  // An empty function means no WHERE, and the test then passes a null filter.
  std::function<ScanFilter()> filter;
  // As in SQL, comparing with NULL keeps no row, so the predicates look for a value before they
  // compare.
  std::function<bool(const ModelRow&)> keeps;
};

// std::get throws when the cell holds another type, so this function, float_of and text_of each
// need the name of a column of their own kind. NULL becomes an empty optional.
std::optional<int64_t> int_of(const ModelRow& r, std::string_view name) {
  const Stored* c = cell(r, name);
  return c ? std::optional<int64_t>(std::get<int64_t>(*c)) : std::nullopt;
}
std::optional<double> float_of(const ModelRow& r, std::string_view name) {
  const Stored* c = cell(r, name);
  return c ? std::optional<double>(std::get<double>(*c)) : std::nullopt;
}
std::optional<std::string> text_of(const ModelRow& r, std::string_view name) {
  const Stored* c = cell(r, name);
  return c ? std::optional<std::string>(std::get<std::string>(*c)) : std::nullopt;
}

// 2^53 + 1 is the first positive integer that a double cannot hold; it rounds to 2^53. The cases
// built on it fail if integers are compared as doubles.
const int64_t kTwo53 = testing::kTwo53;

std::vector<Case> cases() {
  return {
      {"every row", nullptr, [](const ModelRow&) { return true; }},
      {"i in [-3, 5]",
       [] {
         // Both bounds carry true for inclusive, so -3 and 5 themselves pass.
         return ScanFilter(ScanFilter::Range{"i", ScanBound{ScanValue::from_int(-3), true},
                                             ScanBound{ScanValue::from_int(5), true}});
       },
       [](const ModelRow& r) { auto v = int_of(r, "i"); return v && *v >= -3 && *v <= 5; }},
      {"i < 2^53 + 1 (exact)",
       [] { return compare("i", ScanOperator::Lt, ScanValue::from_int(kTwo53 + 1)); },
       [](const ModelRow& r) { auto v = int_of(r, "i"); return v && *v < kTwo53 + 1; }},
      {"i >= 2^53",
       [] { return compare("i", ScanOperator::Ge, ScanValue::from_int(kTwo53)); },
       [](const ModelRow& r) { auto v = int_of(r, "i"); return v && *v >= kTwo53; }},
      {"i = 2^53 + 1 (exact)",
       [] { return compare("i", ScanOperator::Eq, ScanValue::from_int(kTwo53 + 1)); },
       [](const ModelRow& r) { auto v = int_of(r, "i"); return v && *v == kTwo53 + 1; }},
      {"f < 1.25",
       [] { return compare("f", ScanOperator::Lt, ScanValue::from_float(1.25)); },
       [](const ModelRow& r) { auto v = float_of(r, "f"); return v && *v < 1.25; }},
      {"f <> 0",
       [] { return compare("f", ScanOperator::NotEq, ScanValue::from_int(0)); },
       [](const ModelRow& r) { auto v = float_of(r, "f"); return v && !(*v == 0.0); }},
      {"s in (s1, '') and d is not null",
       [] {
         // The true in IsNull asks for IS NOT NULL; the false in the next case asks for IS NULL.
         return ScanFilter::both(ScanFilter::In{"s", {ScanValue::from_string("s1"), ScanValue::from_string("")}},
                                 ScanFilter::IsNull{"d", true});
       },
       [](const ModelRow& r) {
         auto s = text_of(r, "s");
         return s && (*s == "s1" || s->empty()) && cell(r, "d");
       }},
      {"d = s3 or i is null",
       [] {
         return ScanFilter::either(compare("d", ScanOperator::Eq, ScanValue::from_string("s3")),
                                   ScanFilter::IsNull{"i", false});
       },
       [](const ModelRow& r) { auto d = text_of(r, "d"); return (d && *d == "s3") || !cell(r, "i"); }},
      {"d <> s2",
       [] { return compare("d", ScanOperator::NotEq, ScanValue::from_string("s2")); },
       [](const ModelRow& r) { auto d = text_of(r, "d"); return d && *d != "s2"; }},
      // Texts ordered byte for byte, as the evaluator orders them.
      {"s < s1 and d >= s2",
       [] {
         return ScanFilter::both(compare("s", ScanOperator::Lt, ScanValue::from_string("s1")),
                                 compare("d", ScanOperator::Ge, ScanValue::from_string("s2")));
       },
       [](const ModelRow& r) {
         // In byte order the empty text and s0 lie below s1, while s10 lies above it.
         auto s = text_of(r, "s");
         auto d = text_of(r, "d");
         return s && *s < "s1" && d && *d >= "s2";
       }},
      {"s > '' or d <= s",
       [] {
         return ScanFilter::either(compare("s", ScanOperator::Gt, ScanValue::from_string("")),
                                   compare("d", ScanOperator::Le, ScanValue::from_string("s")));
       },
       [](const ModelRow& r) {
         auto s = text_of(r, "s");
         auto d = text_of(r, "d");
         // For d <= s, the empty text and s itself pass, but s1 does not: it is longer with the
         // same start, so it sorts after s.
         return (s && *s > "") || (d && *d <= "s");
       }},
  };
}

// Orders NaN above every number: (1, NaN) is true, (NaN, 1) and (NaN, NaN) are false. A minimum is
// therefore NaN only when no number was seen, and one NaN is enough to make the maximum NaN.
bool float_less(double u, double v) { return !std::isnan(u) && (std::isnan(v) || u < v); }

TEST(MappedFold, FoldsAgreeWithANaivePassOverRandomFiles) {
  // The seeds are fixed, so a failure can be repeated from the seed in the trace.
  for (uint32_t seed = 1; seed <= 40; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    ScratchDir dir;
    const RandomFile file(seed);
    auto t = open_file(dir, file.groups);
    ASSERT_TRUE(t);
    for (const Case& c : cases()) {
      SCOPED_TRACE(c.what);
      // The request holds pointers to this filter and to the indicator, so both are declared
      // before it and outlive the calls below.
      std::optional<ScanFilter> where;
      if (c.filter) where = c.filter();
      const ScanFilter indicator = compare("i", ScanOperator::Ge, ScanValue::from_int(0));
      FoldRequest request;
      request.where = where ? &*where : nullptr;
      // The flag asks for more than a count. Text is only counted, and the next test shows that a
      // text sum is declined.
      request.columns = {{"i", true}, {"f", true}, {"s", false}};
      request.indicators = {&indicator};
      auto got = fold_mapped_rows(*t, request);
      // The fold can answer, decline or fail; here a decline counts as a failure too.
      ASSERT_TRUE(got.ok()) << (got.is_error() ? got.error().message : "not applicable");
      const FoldTotals& totals = got.value();

      uint64_t rows = 0, ints = 0, floats = 0, texts = 0, holds = 0;
      // A sum of 64-bit integers can leave the 64-bit range, so the reference adds in 128 bits.
      __int128 int_sum = 0;
      double float_sum = 0.0, fmin = 0, fmax = 0;
      int64_t imin = 0, imax = 0;
      for (const ModelRow& r : file.rows) {
        if (r.deleted || !c.keeps(r)) continue;
        ++rows;
        if (auto v = int_of(r, "i")) {
          // The count is still 0 at the first value, which seeds both extremes. It must be raised
          // after them, not before.
          imin = ints == 0 ? *v : std::min(imin, *v);
          imax = ints == 0 ? *v : std::max(imax, *v);
          ++ints, int_sum += *v;
          // This mirrors the indicator i >= 0, counted among the rows that the filter keeps; a
          // NULL i does not count.
          holds += *v >= 0;
        }
        if (auto v = float_of(r, "f")) {
          if (floats == 0 || float_less(*v, fmin)) fmin = *v;
          if (floats == 0 || float_less(fmax, *v)) fmax = *v;
          // Float addition depends on its order, so the reference adds in the order of the stored
          // rows.
          ++floats, float_sum += *v;
        }
        texts += cell(r, "s") != nullptr;
      }
      EXPECT_EQ(totals.rows, rows);
      EXPECT_EQ(totals.indicators[0], holds);
      EXPECT_EQ(totals.columns[0].count, ints);
      EXPECT_TRUE(totals.columns[0].int_sum == int_sum);
      if (ints) {
        EXPECT_EQ(totals.columns[0].int_min, imin);
        EXPECT_EQ(totals.columns[0].int_max, imax);
      }
      EXPECT_EQ(totals.columns[1].count, floats);
      if (floats) {
        // Bit for bit: the same additions in the same order.
        EXPECT_EQ(std::isnan(totals.columns[1].float_sum), std::isnan(float_sum));
        // NaN is unequal to itself, so whether there is one is compared first, and the values only
        // when there is none. Adding infinities of both signs gives NaN as well.
        if (!std::isnan(float_sum)) {
          EXPECT_EQ(totals.columns[1].float_sum, float_sum);
        }
        EXPECT_EQ(std::isnan(totals.columns[1].float_min), std::isnan(fmin));
        if (!std::isnan(fmin)) {
          EXPECT_EQ(totals.columns[1].float_min, fmin);
        }
        EXPECT_EQ(std::isnan(totals.columns[1].float_max), std::isnan(fmax));
        if (!std::isnan(fmax)) {
          EXPECT_EQ(totals.columns[1].float_max, fmax);
        }
      }
      EXPECT_EQ(totals.columns[2].count, texts);

      for (std::string name : {"i", "s", "d"}) {
        SCOPED_TRACE("distinct " + name);
        auto n = count_distinct_mapped(*t, request.where, name);
        ASSERT_TRUE(n.ok()) << (n.is_error() ? n.error().message : "not applicable");
        std::set<std::string> seen;
        for (const ModelRow& r : file.rows) {
          // A distinct count leaves NULL out, so a NULL cell adds nothing to the set.
          if (r.deleted || !c.keeps(r) || !cell(r, name)) continue;
          const Stored& v = *cell(r, name);
          // Integers become decimal text so that one set type serves all three columns; different
          // integers give different texts.
          seen.insert(name == "i" ? std::to_string(std::get<int64_t>(v)) : std::get<std::string>(v));
        }
        EXPECT_EQ(n.value(), seen.size());
      }
    }
  }
}

TEST(MappedFold, DeclinesWhatItCannotCompareExactly) {
  ScratchDir dir;
  const RandomFile file(3);
  auto t = open_file(dir, file.groups);
  ASSERT_TRUE(t);
  const ScanFilter declined[] = {
      compare("i", ScanOperator::Lt, ScanValue::from_float(2.5)),                // a fraction against integers
      compare("f", ScanOperator::Eq, ScanValue::from_int(kTwo53 + 1)),           // not a double
      compare("u", ScanOperator::Eq, ScanValue::from_int(1)),                    // unsigned column
      compare("s", ScanOperator::Eq, ScanValue::from_int(1)),                    // text against a number
      compare("nope", ScanOperator::Eq, ScanValue::from_int(1)),
  };
  for (const ScanFilter& f : declined) {
    FoldRequest request;
    request.where = &f;
    auto got = fold_mapped_rows(*t, request);
    // A decline is neither an answer nor an error, so both are ruled out for these filters.
    EXPECT_FALSE(got.applicable() && got.ok());
    EXPECT_FALSE(got.is_error());
  }
  FoldRequest sums_of_text;
  sums_of_text.columns = {{"s", true}};
  EXPECT_FALSE(fold_mapped_rows(*t, sums_of_text).applicable());
  // Distinct counts are declined for the float column even without a filter.
  EXPECT_FALSE(count_distinct_mapped(*t, nullptr, "f").applicable());
}

}  // namespace
}  // namespace zarn::storage
