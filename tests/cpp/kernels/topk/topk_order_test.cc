// The bounded selection against a reference built another way: the rows of
// each class (NULL, NaN, numbers) are put in order separately and joined as
// the general road places them, then the first `budget` are kept. Selections
// split between several selectors and merged must choose the same rows.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "kernels/topk/topk_order.h"

namespace zarn::storage {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

struct Row {
  std::optional<double> real;  // NULL when empty
  std::optional<int64_t> integer;
  std::optional<std::string> text;
};

KeyCell cell_of(const Row& row, TopkKeyKind kind) {
  KeyCell c;
  switch (kind) {
    case TopkKeyKind::Real:
      if (row.real) c.null = false, c.real = *row.real;
      break;
    case TopkKeyKind::Integer:
    case TopkKeyKind::TextLength:
      if (row.integer) c.null = false, c.integer = *row.integer;
      break;
    case TopkKeyKind::Text:
      if (row.text) c.null = false, c.text = *row.text;
      break;
  }
  return c;
}

std::vector<uint64_t> select(const std::vector<Row>& rows, const TopkKey& key, uint64_t budget, size_t parts) {
  std::vector<TopkSelector> selectors;
  for (size_t p = 0; p < parts; ++p) selectors.emplace_back(std::span<const TopkKey>(&key, 1), budget);
  for (uint64_t i = 0; i < rows.size(); ++i) {
    const KeyCell c = cell_of(rows[i], key.kind);
    selectors[i % parts].offer(std::span<const KeyCell>(&c, 1), i);
  }
  TopkSelector all(std::span<const TopkKey>(&key, 1), budget);
  for (const auto& s : selectors) all.merge(s);
  return all.ordered_positions();
}

// NULLs at the start or end; NaN after every number ascending, before them
// descending; numbers by value, equal numbers (0.0 and -0.0 among them) in
// position order.
std::vector<uint64_t> reference_reals(const std::vector<Row>& rows, bool descending, bool nulls_first,
                                      uint64_t budget) {
  std::vector<uint64_t> nulls, nans, numbers;
  for (uint64_t i = 0; i < rows.size(); ++i) {
    if (!rows[i].real) nulls.push_back(i);
    else if (std::isnan(*rows[i].real)) nans.push_back(i);
    else numbers.push_back(i);
  }
  std::stable_sort(numbers.begin(), numbers.end(), [&](uint64_t a, uint64_t b) {
    return descending ? *rows[a].real > *rows[b].real : *rows[a].real < *rows[b].real;
  });
  std::vector<uint64_t> out;
  auto add = [&](const std::vector<uint64_t>& part) { out.insert(out.end(), part.begin(), part.end()); };
  if (nulls_first) add(nulls);
  if (descending) add(nans);
  add(numbers);
  if (!descending) add(nans);
  if (!nulls_first) add(nulls);
  if (out.size() > budget) out.resize(budget);
  return out;
}

std::vector<Row> awkward_reals() {
  std::vector<Row> rows;
  const std::vector<std::optional<double>> values = {
      2.5, std::nullopt, kNaN, -0.0, 0.0, 1.0, kNaN, -3.0, 2.5, std::nullopt, 0.0, -0.0, 1e300, -1e300, 1.0};
  std::mt19937_64 rng(7);
  for (int rep = 0; rep < 40; ++rep)
    for (const auto& v : values) {
      Row r;
      if (v && rng() % 3 == 0) r.real = *v + double(rng() % 5);
      else r.real = v;
      rows.push_back(r);
    }
  return rows;
}

TEST(TopkSelector, RealsFollowTheGeneralOrderAtEveryBudgetAndSplit) {
  const std::vector<Row> rows = awkward_reals();
  const uint64_t n = rows.size();
  for (bool descending : {false, true})
    for (bool nulls_first : {false, true})
      for (uint64_t budget : {uint64_t(0), uint64_t(1), uint64_t(7), uint64_t(100), n, n + 5,
                              uint64_t(1'000'000'000'000)})
        for (size_t parts : {size_t(1), size_t(3), size_t(16)}) {
          TopkKey key{0, TopkKeyKind::Real, descending, nulls_first};
          EXPECT_EQ(select(rows, key, budget, parts), reference_reals(rows, descending, nulls_first, budget))
              << descending << nulls_first << " budget " << budget << " parts " << parts;
        }
}

TEST(TopkSelector, IntegersAbove2To53CompareAsIntegers) {
  const int64_t big = int64_t(1) << 53;
  // As doubles the first three tie; position order would then win.
  std::vector<Row> rows(5);
  rows[0].integer = big + 1;
  rows[1].integer = big;
  rows[2].integer = big + 2;
  rows[3].integer = std::numeric_limits<int64_t>::max();
  rows[4].integer = std::numeric_limits<int64_t>::min();
  TopkKey asc{0, TopkKeyKind::Integer, false, false};
  EXPECT_EQ(select(rows, asc, 4, 2), (std::vector<uint64_t>{4, 1, 0, 2}));
  TopkKey desc{0, TopkKeyKind::Integer, true, true};
  EXPECT_EQ(select(rows, desc, 3, 1), (std::vector<uint64_t>{3, 2, 0}));
}

TEST(TopkSelector, TextsInByteOrderWithTiesInPositionOrder) {
  std::vector<Row> rows;
  for (const char* t : {"b", "a", "\xc3\xa9", "B", "", "a", "ab"}) rows.push_back(Row{{}, {}, std::string(t)});
  rows.push_back(Row{});  // NULL
  TopkKey asc{0, TopkKeyKind::Text, false, false};
  EXPECT_EQ(select(rows, asc, 8, 3), (std::vector<uint64_t>{4, 3, 1, 5, 6, 0, 2, 7}));
  TopkKey desc_nulls_last{0, TopkKeyKind::Text, true, false};
  EXPECT_EQ(select(rows, desc_nulls_last, 3, 2), (std::vector<uint64_t>{2, 0, 6}));
}

TEST(TopkSelector, SecondKeyBreaksTiesOfTheFirst) {
  // (g DESC, f ASC): g ties are ordered by f, then by position.
  const std::vector<std::pair<int64_t, double>> rows = {{1, 5.0}, {2, 3.0}, {2, 1.0}, {1, 0.5}, {2, 1.0}, {0, 9.0}};
  const TopkKey keys[] = {{0, TopkKeyKind::Integer, true, true}, {1, TopkKeyKind::Real, false, false}};
  TopkSelector a(keys, 4), b(keys, 4);
  for (uint64_t i = 0; i < rows.size(); ++i) {
    KeyCell cells[2];
    cells[0].null = cells[1].null = false;
    cells[0].integer = rows[i].first;
    cells[1].real = rows[i].second;
    (i < 3 ? a : b).offer(cells, i);
  }
  a.merge(b);
  EXPECT_EQ(a.ordered_positions(), (std::vector<uint64_t>{2, 4, 1, 3}));
}

TEST(TopkSelector, CutToBudgetLeavesTheBudgetthRowAsTheBound) {
  // Rows better than a cut's bound are admitted without a new cut; the
  // merged selections of a wave of groups must bound the next wave by the
  // budget-th row, not by the last cut's.
  const TopkKey key{0, TopkKeyKind::Integer, true, true};
  TopkSelector best(std::span<const TopkKey>(&key, 1), 10);
  uint64_t position = 0;
  auto offer = [&](int64_t v) {
    KeyCell c;
    c.null = false;
    c.integer = v;
    best.offer(std::span<const KeyCell>(&c, 1), position++);
  };
  for (int64_t v = 100; v < 140; ++v) offer(v);
  for (int64_t v = 200; v < 205; ++v) offer(v);
  best.tighten();
  ASSERT_NE(best.first_bound(), nullptr);
  best.cut_to_budget();
  // The five rows of 200.. and the best five of the first ones.
  EXPECT_EQ(best.first_bound()->integer, 135);
  best.cut_to_budget();  // nothing more to cut: the same bound
  EXPECT_EQ(best.first_bound()->integer, 135);
}

}  // namespace
}  // namespace zarn::storage
