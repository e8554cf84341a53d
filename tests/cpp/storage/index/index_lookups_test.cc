/*
 * Holds index lookups and range estimates to answers worked out without an index. indexed builds
 * an in-memory manager and fills its indexes through the reader from rows_of; the lookups then
 * have to agree with scan_matches or with fixed ids. A result is one of three things: an answer,
 * possibly empty; not applicable, when no index can serve the question; or an error, as for a
 * legacy key format. Composite lookups run on an ordered and on a hash index, which differ in
 * result order and in whether ranges are served.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>

#include "storage/index/index_catalog.h"
#include "storage/index/index_lookups.h"

namespace zarn::storage {
namespace {

using data::Value;
using data::ValueKind;
using K = IndexKey;
using Op = IndexPredicate::Op;
using Rows = std::vector<std::pair<uint64_t, RowValues>>;

// The closure owns its copy of the rows, so the reader can run once for each index being rebuilt
// and after the caller's list is gone. It ignores the column list and hands over whole rows; a
// failing visit ends the pass and its status is returned.
TableRowReader rows_of(Rows rows) {
  return [rows = std::move(rows)](const std::vector<std::string>&, const IndexRowVisitor& visit) -> Status {
    for (const auto& [id, values] : rows) ZARN_TRY(visit(id, values));
    return ok_status();
  };
}

// An in-memory manager whose indexes are filled from `rows`.
IndexManager indexed(const Rows& rows, const std::vector<std::tuple<std::string, std::vector<std::string>, IndexKind, DataType>>& indexes) {
  IndexManager m = std::move(IndexManager::make_new("t", "zarndb_memory:db")).value();
  m.row_reader = rows_of(rows);
  for (const auto& [name, columns, kind, type] : indexes) {
    EXPECT_TRUE(create_index(m, name, columns, kind, false, type).ok());
    Status st = rebuild_index(m, name);
    EXPECT_TRUE(st.ok()) << st.error().message;
  }
  return m;
}

RowIds sorted(RowIds ids) {
  std::sort(ids.begin(), ids.end());
  return ids;
}

// The value as a number, for the reference filter (test values are small).
std::optional<double> number(const Value& v) {
  switch (v.kind()) {
    case ValueKind::Int64: return static_cast<double>(v.as_int64());
    case ValueKind::UInt32: return static_cast<double>(v.as_uint32());
    case ValueKind::Float64: return v.as_float64();
    // Null and the kinds not listed, UInt64 among them, have no number and so never match. The
    // filter fits only rows of the three kinds above.
    default: return std::nullopt;
  }
}

// What a scan answers: a Null or NaN value never satisfies a comparison.
bool scan_matches(const Value& cell, const IndexPredicate& p) {
  auto x = number(cell);
  if (!x || std::isnan(*x)) return false;
  auto holds = [&](Op op, const Value& v) {
    // A NaN bound needs no test of its own, as each of the comparisons below is false for it.
    auto y = number(v);
    if (!y) return false;
    switch (op) {
      case Op::Eq: case Op::In: return *x == *y;
      case Op::Gt: return *x > *y;
      case Op::Ge: return *x >= *y;
      case Op::Lt: return *x < *y;
      case Op::Le: return *x <= *y;
      default: return false;
    }
  };
  switch (p.op) {
    case Op::Between: return holds(Op::Ge, p.values[0]) && holds(Op::Le, p.values[1]);
    case Op::In: return std::any_of(p.values.begin(), p.values.end(), [&](const Value& v) { return holds(Op::Eq, v); });
    default: return holds(p.op, p.values[0]);
  }
}

TEST(IndexLookups, SingleColumnLookupsReturnWhatAScanReturns) {
  std::mt19937 rng(11);
  Rows rows;
  for (uint64_t id = 1; id <= 300; ++id) {
    // r runs from -8 to 15, so 300 rows give many ids per key. 15 becomes Null in i and ih,
    // negatives become Null in u, 14 becomes NaN in f, and 0 becomes -0.0 there. The fixed seed
    // makes each run use the same rows.
    int r = static_cast<int>(rng() % 24) - 8;
    Value i = r == 15 ? Value::null() : Value::int64(r);
    Value u = r < 0 ? Value::null() : Value::uint32(static_cast<uint32_t>(r));
    Value f = r == 14 ? Value::float64(std::nan("")) : (r == 0 ? Value::float64(-0.0) : Value::float64(r / 2.0));
    rows.push_back({id, {{"i", i}, {"ih", i}, {"u", u}, {"f", f}}});
  }
  IndexManager m = indexed(rows, {{"i_tree", {"i"}, IndexKind::BTree, DataType::Int64},
                                  {"i_hash", {"ih"}, IndexKind::Hash, DataType::Int64},
                                  {"u_tree", {"u"}, IndexKind::BTree, DataType::UInt32},
                                  {"f_tree", {"f"}, IndexKind::BTree, DataType::Float64}});
  // The probes cross kinds and ranges: Float 3.0 has to find integer 3, 2.5 falls between integer
  // keys, and 1e30 is past what any 64-bit integer holds, so Lt 1e30 on i has to return each row
  // that is not Null.
  const std::vector<Value> probes = {Value::int64(3),        Value::int64(-3),        Value::uint32(4),
                                     Value::float64(2.5),    Value::float64(3.0),     Value::float64(-0.0),
                                     Value::float64(1e30),   Value::float64(-1e30),   Value::float64(std::nan("")),
                                     Value::int64(1000),     Value::null()};
  std::vector<IndexPredicate> predicates;
  for (const Value& v : probes) {
    for (Op op : {Op::Eq, Op::Gt, Op::Ge, Op::Lt, Op::Le}) predicates.push_back(IndexPredicate::compare(op, v));
  }
  predicates.push_back(IndexPredicate::between(Value::float64(-2.5), Value::int64(4)));
  predicates.push_back(IndexPredicate::between(Value::int64(5), Value::int64(1)));
  predicates.push_back(IndexPredicate::in({Value::int64(2), Value::float64(2.5), Value::uint32(7), Value::float64(6.0)}));

  int checked = 0;
  for (const std::string column : {"i", "ih", "u", "f"}) {
    for (const IndexPredicate& p : predicates) {
      SCOPED_TRACE(::testing::Message() << column << " op " << int(p.op) << " " << p.values[0].debug());
      auto got = index_range_lookup(m, column, p);
      auto estimate = index_range_estimate(m, column, p, 1000);
      const bool range = p.op != Op::Eq && p.op != Op::In;
      if (column == "ih" && range) {
        EXPECT_FALSE(got.applicable());  // ranges need an ordered index
        EXPECT_FALSE(estimate.applicable());
        continue;
      }
      ASSERT_TRUE(got.ok());
      // A range of few keys is counted exactly; equalities are not estimated.
      EXPECT_EQ(estimate.applicable(), range);
      if (range) EXPECT_EQ(estimate.value().rows, got.value().size());
      RowIds want;
      for (const auto& [id, values] : rows) {
        if (scan_matches(values.at(column), p)) want.push_back(id);
      }
      if (p.op == Op::Eq && p.values[0].is_null()) continue;  // Eq Null is answered by the Null key, checked below
      // Rows were added by ascending id, so want is sorted already. Comparing whole lists also
      // catches an id returned twice.
      EXPECT_EQ(sorted(got.value()), want);
      ++checked;
    }
  }
  // Guards against the skips above hiding the work: 4 columns by 58 predicates make 232 pairs,
  // less 46 ranges on ih and 4 Eq Null, which leaves 182.
  EXPECT_GT(checked, 150);
  auto nulls = index_range_lookup(m, "i", IndexPredicate::eq(Value::null()));
  ASSERT_TRUE(nulls.ok());
  EXPECT_FALSE(nulls.value().empty());
  for (uint64_t id : nulls.value()) EXPECT_TRUE(rows[id - 1].second.at("i").is_null());
}

TEST(IndexLookups, SingleColumnChoiceAndListShape) {
  Rows rows = {{1, {{"c", Value::int64(1)}, {"u", Value::uint64(5)}}},
               {2, {{"c", Value::int64(1)}, {"u", Value::uint64(6)}}},
               {3, {{"c", Value::int64(2)}, {"u", Value::uint64(5)}}}};
  IndexManager m = indexed(rows, {{"c_hash", {"c"}, IndexKind::Hash, DataType::Int64},
                                  {"u_tree", {"u"}, IndexKind::BTree, DataType::UInt64}});
  EXPECT_FALSE(index_range_lookup(m, "c", IndexPredicate::compare(Op::Gt, Value::int64(0))).applicable());
  EXPECT_FALSE(index_range_lookup(m, "zz", IndexPredicate::eq(Value::int64(0))).applicable());
  // An absent key is an answer with no rows; the two cases above give no answer at all, and the
  // caller has to find the rows another way.
  auto missing = index_range_lookup(m, "c", IndexPredicate::eq(Value::int64(9)));
  ASSERT_TRUE(missing.ok());
  EXPECT_TRUE(missing.value().empty());
  auto twice = index_range_lookup(m, "c", IndexPredicate::in({Value::int64(1), Value::int64(1)}));
  ASSERT_TRUE(twice.ok());
  // Repeated values in the list are not merged: each 1 brings rows 1 and 2, so a caller that wants
  // distinct rows has to drop repeats.
  EXPECT_EQ(sorted(twice.value()), (RowIds{1, 1, 2, 2}));
  // A signed probe finds the unsigned keys of an unsigned column.
  auto signed_probe = index_range_lookup(m, "u", IndexPredicate::eq(Value::int64(5)));
  ASSERT_TRUE(signed_probe.ok());
  EXPECT_EQ(sorted(signed_probe.value()), (RowIds{1, 3}));
  // A probe of another kind of value than the column is for another path.
  EXPECT_FALSE(index_range_lookup(m, "u", IndexPredicate::eq(Value::string("5"))).applicable());
  EXPECT_FALSE(index_range_lookup(m, "u", IndexPredicate::compare(Op::Lt, Value::string("5"))).applicable());
}

TEST(IndexLookups, RangeEstimatesOfManyKeys) {
  // 40,000 integer keys, each twice, and texts; ranges past the keys counted
  // one by one are estimated from the spread of those counted.
  Rows rows;
  for (uint64_t id = 1; id <= 80'000; ++id) {
    const auto k = static_cast<int64_t>((id - 1) / 2);
    // Ids 1 and 2 get key 0, ids 79,999 and 80,000 get key 39,999. The texts run from t100000 to
    // t139999, all of one length, so they sort as the numbers do.
    rows.push_back({id, {{"i", Value::int64(k)}, {"s", Value::string("t" + std::to_string(100'000 + k))}}});
  }
  IndexManager m = indexed(rows, {{"i_tree", {"i"}, IndexKind::BTree, DataType::Int64},
                                  {"s_tree", {"s"}, IndexKind::BTree, DataType::String}});
  struct Case {
    IndexPredicate p;
    uint64_t rows;
  };
  // Wanted rows are keys times two: 10,000 to 29,999 is 20,000 keys, and above 39,990.5 lie the
  // nine keys 39,991 to 39,999. The last range starts past the largest key.
  const Case cases[] = {
      {IndexPredicate::between(Value::int64(100), Value::int64(199)), 200},
      {IndexPredicate::between(Value::int64(10'000), Value::int64(29'999)), 40'000},
      {IndexPredicate::compare(Op::Ge, Value::int64(0)), 80'000},
      {IndexPredicate::compare(Op::Lt, Value::int64(30'000)), 60'000},
      {IndexPredicate::compare(Op::Gt, Value::float64(39'990.5)), 18},
      {IndexPredicate::between(Value::int64(50'000), Value::int64(60'000)), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.p.values[0].debug());
    auto estimate = index_range_estimate(m, "i", c.p, 0);
    ASSERT_TRUE(estimate.ok());
    // The tolerance is 1% of the wanted count: 400 rows for 40,000, and none for the empty range,
    // which has to come out as exactly 0.
    EXPECT_NEAR(static_cast<double>(estimate.value().rows), static_cast<double>(c.rows), c.rows * 0.01);
    EXPECT_EQ(estimate.value().indexed, 80'000u);
    ASSERT_EQ(index_range_lookup(m, "i", c.p).value().size(), c.rows);
  }
  // Texts are counted until past the limit.
  auto texts = IndexPredicate::between(Value::string("t110000"), Value::string("t129999"));
  EXPECT_EQ(index_range_estimate(m, "s", texts, 100'000).value().rows, 40'000u);
  EXPECT_GT(index_range_estimate(m, "s", texts, 500).value().rows, 500u);
  // Each key adds two rows, so the count passes 500 at 502, after 251 keys, and has to stop there.
  EXPECT_LE(index_range_estimate(m, "s", texts, 500).value().rows, 502u);
}

class CompositeLookups : public ::testing::TestWithParam<IndexKind> {};

TEST_P(CompositeLookups, FullKeyPrefixAndRange) {
  const IndexKind kind = GetParam();
  const bool tree = kind == IndexKind::BTree;
  Rows rows = {{30, {{"a", Value::int64(1)}, {"b", Value::int64(20)}}},
               {10, {{"a", Value::int64(1)}, {"b", Value::int64(10)}}},
               {20, {{"a", Value::int64(2)}, {"b", Value::int64(10)}}},
               {40, {{"a", Value::float64(3.0)}, {"b", Value::int64(10)}}},
               {50, {{"a", Value::int64(1)}, {"b", Value::null()}}},
               {60, {{"a", Value::int64(1)}}}};  // lacks b: not in the index
  IndexManager m = indexed(rows, {{"ab", {"a", "b"}, kind, DataType::Int64}});
  const std::vector<std::string> ab = {"a", "b"};

  auto full = index_lookup_composite(m, ab, {{"a", Value::int64(1)}, {"b", Value::int64(20)}});
  ASSERT_TRUE(full.ok());
  EXPECT_EQ(full.value(), RowIds{30});
  // Each part matches by number: Int 3 finds the stored Float 3.0, and Float 10.0 the stored Int
  // 10.
  auto across_kinds = index_lookup_composite(m, ab, {{"a", Value::int64(3)}, {"b", Value::float64(10.0)}});
  ASSERT_TRUE(across_kinds.ok());
  EXPECT_EQ(across_kinds.value(), RowIds{40});
  // A full lookup needs an index on exactly these columns in this order, and a value for each of
  // them.
  EXPECT_FALSE(index_lookup_composite(m, {"a"}, {{"a", Value::int64(1)}}).applicable());
  EXPECT_FALSE(index_lookup_composite(m, ab, {{"a", Value::int64(1)}}).applicable());
  EXPECT_FALSE(index_lookup_composite(m, {"b", "a"}, {{"a", Value::int64(1)}, {"b", Value::int64(10)}}).applicable());

  auto prefix = index_prefix_lookup(m, ab, {{"a", Value::int64(1)}}, std::nullopt);
  ASSERT_TRUE(prefix.ok());
  // Key order for an ordered index: (1, Null), (1, 10), (1, 20); ascending ids for a hash index.
  EXPECT_EQ(prefix.value(), tree ? (RowIds{50, 10, 30}) : (RowIds{10, 30, 50}));
  auto by_float = index_prefix_lookup(m, ab, {{"a", Value::float64(2.0)}}, std::nullopt);
  ASSERT_TRUE(by_float.ok());
  EXPECT_EQ(by_float.value(), RowIds{20});

  // Under a = 1 the b parts are Null, 10 and 20; only 20 lies in 14.5 to 20, which shows the upper
  // end is included.
  IndexPrefixRange range{"b", Value::float64(14.5), Value::int64(20)};
  auto ranged = index_prefix_lookup(m, ab, {{"a", Value::int64(1)}}, range);
  if (!tree) {
    EXPECT_FALSE(ranged.applicable());
    return;
  }
  ASSERT_TRUE(ranged.ok());
  EXPECT_EQ(ranged.value(), RowIds{30});
  // The Null part lies in no range, even one that starts below every number.
  auto wide = index_prefix_lookup(m, ab, {{"a", Value::int64(1)}}, IndexPrefixRange{"b", Value::float64(-1e300), Value::int64(10)});
  ASSERT_TRUE(wide.ok());
  EXPECT_EQ(wide.value(), RowIds{10});
  // A range on another column than the next one is ignored.
  auto other = index_prefix_lookup(m, ab, {{"a", Value::int64(1)}}, IndexPrefixRange{"c", Value::int64(0), Value::int64(0)});
  ASSERT_TRUE(other.ok());
  // All rows with a = 1 come back, so the caller has to apply the ignored range itself.
  EXPECT_EQ(other.value().size(), 3u);
  EXPECT_FALSE(index_prefix_lookup(m, ab, {{"b", Value::int64(1)}}, std::nullopt).applicable());
}

INSTANTIATE_TEST_SUITE_P(Kinds, CompositeLookups, ::testing::Values(IndexKind::BTree, IndexKind::Hash));

TEST(IndexLookups, LegacyCompositeFormatIsAnError) {
  IndexManager m = indexed({}, {{"ab", {"a", "b"}, IndexKind::BTree, DataType::Int64}});
  // The index is empty, so reading it would give a plausible empty answer; the lookups have to
  // report the format instead.
  m.defs.at("ab").key_format = 0;
  auto got = index_lookup_composite(m, {"a", "b"}, {{"a", Value::int64(1)}, {"b", Value::int64(2)}});
  ASSERT_TRUE(got.is_error());
  EXPECT_EQ(got.error().kind, ErrorKind::InvalidData);
  EXPECT_EQ(got.error().message, "composite index 'ab' uses a legacy key format; rebuild the index");
  EXPECT_TRUE(index_prefix_lookup(m, {"a", "b"}, {{"a", Value::int64(1)}}, std::nullopt).is_error());
}

}  // namespace
}  // namespace zarn::storage
