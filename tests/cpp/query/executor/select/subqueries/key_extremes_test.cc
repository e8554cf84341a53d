/*
 * Checks the minimum and maximum kept per outer key, and the answers read from them, against a
 * plain std::map fold. OuterKeySlots numbers the distinct outer keys, fold_slot_extremes reads
 * inner keys and values into one pair of extremes per slot, and found_by_slot_extremes turns these
 * into a yes or no for each outer row. The slots must be built first and the same ones passed to
 * both later steps, as the extremes mean nothing without their numbering.
 */
#include "query/executor/select/subqueries/key_extremes.h"

#include <gtest/gtest.h>

#include <arrow/api.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <vector>

#include "query/executor/array_builder.h"

namespace zarn::query {
namespace {

using Ints = std::vector<std::optional<int64_t>>;
using Op = sql::BinaryOperator;

std::shared_ptr<arrow::Int64Array> ints(const Ints& v) {
  return std::static_pointer_cast<arrow::Int64Array>(testing::build<arrow::Int64Builder>(arrow::int64(), v));
}

TEST(OuterKeySlots, NumbersDistinctKeysInKeyOrderAndDeclinesWideSpreads) {
  // NULL takes no slot and repeats share one, so six cells leave -3, 5 and 2^20 as slots 0, 1 and
  // 2.
  auto slots = OuterKeySlots::of(*ints({5, -3, 5, std::nullopt, int64_t{1} << 20, -3}));
  ASSERT_TRUE(slots);
  EXPECT_EQ(slots->count(), 3u);
  EXPECT_EQ(slots->slot(-3), 0);
  EXPECT_EQ(slots->slot(5), 1);
  EXPECT_EQ(slots->slot(int64_t{1} << 20), 2);
  // Near misses must give -1, not a neighbour's slot: -4 lies just below the smallest key, 4 and 6
  // on either side of 5.
  for (int64_t absent : {int64_t{-4}, int64_t{4}, int64_t{6}, (int64_t{1} << 20) + 1, int64_t{1} << 40,
                         std::numeric_limits<int64_t>::min()})
    EXPECT_EQ(slots->slot(absent), -1) << absent;
  // Two keys 2^40 apart are declined though 2^20 was accepted above, so a caller must test the
  // result before using it.
  EXPECT_FALSE(OuterKeySlots::of(*ints({0, int64_t{1} << 40})));
  EXPECT_FALSE(OuterKeySlots::of(*ints({std::nullopt, std::nullopt})));
  EXPECT_FALSE(OuterKeySlots::of(*ints({})));
}

struct Shape {
  const char* name;
  size_t rows;       // inner rows
  int64_t keys;      // distinct keys drawn from
  bool sorted;       // inner rows in key order (one key's rows together)
  double nulls;      // share of NULL keys, values, passes and outer cells
  bool with_passes;
};

// The fold over many workers against a plain per-key minimum and maximum:
// rows of one key split between tasks (sorted) or scattered over all of
// them (shuffled) must settle to the same extremes.
TEST(SlotExtremes, FoundAsAPlainFoldOverEveryShapeAndOperator) {
  const Shape shapes[] = {
      {"few rows", 40, 6, true, 0.1, false},
      {"sorted, runs across tasks", 300'000, 50'000, true, 0.0, true},
      {"shuffled", 300'000, 20'000, false, 0.05, true},
      {"shuffled, one key", 200'000, 1, false, 0.0, false},
      {"sorted with NULLs", 150'000, 9'000, true, 0.2, true},
  };
  for (const Shape& shape : shapes) {
    std::mt19937_64 rnd(shape.rows + static_cast<size_t>(shape.keys));
    auto maybe = [&](int64_t v) -> std::optional<int64_t> {
      return std::uniform_real_distribution<double>(0, 1)(rnd) < shape.nulls ? std::nullopt : std::optional(v);
    };
    std::vector<int64_t> order(shape.rows);
    // Integer division gives rising keys in near-equal runs: with 40 rows and 6 keys, row 6 gives
    // 36 / 40 = 0 and row 7 gives 42 / 40 = 1.
    for (size_t i = 0; i < shape.rows; ++i) order[i] = static_cast<int64_t>(i * static_cast<size_t>(shape.keys) / shape.rows);
    if (!shape.sorted) std::shuffle(order.begin(), order.end(), rnd);
    // A second measure beside the first (its own NULLs, no passes), folded
    // in the same pass: neither may leak into the other's runs.
    Ints keys, values, values2, outer_keys, outer_values;
    std::vector<std::optional<bool>> passes;
    for (int64_t k : order) {
      keys.push_back(maybe(k * 3 - 7));  // negative and gapped keys
      // The cast comes before the subtraction because rnd() is unsigned and 0 - 4 would wrap.
      // Values run from -4 to 4.
      values.push_back(maybe(static_cast<int64_t>(rnd() % 9) - 4));
      values2.push_back(maybe(static_cast<int64_t>(rnd() % 5) - 2));
      passes.push_back(shape.with_passes ? (maybe(1) ? std::optional(rnd() % 3 != 0) : std::nullopt)
                                         : std::optional(true));
    }
    for (int64_t k = -1; k <= shape.keys; ++k)  // two keys no inner row holds
      for (int j = 0; j < 2; ++j) outer_keys.push_back(maybe(k * 3 - 7)), outer_values.push_back(maybe(k % 9 - 4));
    using Plain = std::map<int64_t, std::pair<int64_t, int64_t>>;
    auto plain_of = [&](const Ints& vals, bool with_passes) {
      Plain plain;
      for (size_t i = 0; i < keys.size(); ++i) {
        // A NULL pass counts as a failed one. A key whose rows are all skipped gets no entry,
        // which check reads as no match.
        if (!keys[i] || !vals[i] || (with_passes && !passes[i].value_or(false))) continue;
        // The first value seeds both ends; starting from 0 would invent an extreme for a key whose
        // values are all positive.
        auto [it, added] = plain.try_emplace(*keys[i], *vals[i], *vals[i]);
        it->second.first = std::min(it->second.first, *vals[i]);
        it->second.second = std::max(it->second.second, *vals[i]);
      }
      return plain;
    };
    const Plain plain = plain_of(values, true), plain2 = plain_of(values2, false);
    auto pass_array = std::static_pointer_cast<arrow::BooleanArray>(
        testing::build<arrow::BooleanBuilder>(arrow::boolean(), passes));
    auto outer = ints(outer_keys);
    auto slots = OuterKeySlots::of(*outer);
    ASSERT_TRUE(slots) << shape.name;
    auto key_array = ints(keys), value_array = ints(values), value2_array = ints(values2);
    auto outer_value_array = ints(outer_values);
    const SlotExtremes extremes =
        fold_slot_extremes(*slots, *key_array, *value_array, shape.with_passes ? pass_array.get() : nullptr);
    // Here the first measure gets its pass array even in shapes without passes, where it is all
    // true and must act like the null pointer above.
    const std::vector<SlotExtremes> together = fold_slot_extremes(
        *slots, *key_array, {{value_array.get(), pass_array.get()}, {value2_array.get(), nullptr}});
    auto check = [&](const std::vector<uint8_t>& found, const Plain& want_of, Op op, const char* what) {
      for (size_t i = 0; i < outer_keys.size(); ++i) {
        // A NULL key, a NULL value or a key without counted inner rows stays false. The expected
        // answer uses extreme_hit itself, which the last test pins down on its own.
        bool want = false;
        if (outer_keys[i] && outer_values[i])
          if (auto it = want_of.find(*outer_keys[i]); it != want_of.end())
            want = extreme_hit(it->second.first, it->second.second, *outer_values[i], op);
        ASSERT_EQ(found[i] != 0, want) << shape.name << " " << what << " row " << i << " op " << static_cast<int>(op);
      }
    };
    // Equality is left out because two extremes cannot settle it: 1 and 3 do not tell whether a 2
    // lies between.
    for (Op op : {Op::Lt, Op::Le, Op::Gt, Op::Ge, Op::NotEq}) {
      check(found_by_slot_extremes(*slots, extremes, *outer, *outer_value_array, op), plain, op, "alone");
      // Both asked in one pass, each with its own operator.
      const Op other = op == Op::NotEq ? Op::Lt : Op::NotEq;
      const auto both = found_by_slot_extremes(
          *slots, *outer, {{&together[0], outer_value_array.get(), op}, {&together[1], outer_value_array.get(), other}});
      check(both[0], plain, op, "together, first");
      check(both[1], plain2, other, "together, second");
    }
  }
}

TEST(SlotExtremes, ExtremeHitReadsTheSideTheOperatorNeeds) {
  struct Case {
    int64_t lo, hi, x;
    Op op;
    bool hit;
  };
  // The inner value stands left of the operator: Lt asks whether lo < x, Gt whether hi > x. NotEq
  // misses only when lo and hi both equal x.
  const Case cases[] = {
      {3, 3, 3, Op::NotEq, false}, {3, 4, 3, Op::NotEq, true}, {2, 3, 3, Op::NotEq, true},
      {3, 9, 3, Op::Lt, false},    {2, 9, 3, Op::Lt, true},    {3, 9, 3, Op::Le, true},
      {1, 3, 3, Op::Gt, false},    {1, 4, 3, Op::Gt, true},    {1, 3, 3, Op::Ge, true},
      {1, 2, 3, Op::Ge, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(extreme_hit(c.lo, c.hi, c.x, c.op), c.hit) << c.lo << ".." << c.hi << " vs " << c.x;
}

}  // namespace
}  // namespace zarn::query
