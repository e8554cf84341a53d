#include "query/executor/joins/hashing/hash_table.h"

#include <gtest/gtest.h>

#include <arrow/api.h>

#include <cmath>
#include <map>
#include <algorithm>
#include <optional>
#include <random>

namespace zarn::query::joins {
namespace {

using Array = std::shared_ptr<arrow::Array>;

// A column of `n` values drawn from a few keys (so that keys repeat), about
// one in eight NULL; `kind` picks the Arrow type the values are held in.
Array drawn(const std::string& kind, int64_t n, std::mt19937& rng) {
  std::uniform_int_distribution<int> key(-3, 12), null(0, 7);
  std::unique_ptr<arrow::ArrayBuilder> b;
  if (kind == "int64") b = std::make_unique<arrow::Int64Builder>();
  if (kind == "int32") b = std::make_unique<arrow::Int32Builder>();
  if (kind == "double") b = std::make_unique<arrow::DoubleBuilder>();
  if (kind == "text") b = std::make_unique<arrow::StringBuilder>();
  for (int64_t i = 0; i < n; ++i) {
    const int k = key(rng);
    arrow::Status st = null(rng) == 0 ? b->AppendNull() : arrow::Status::OK();
    if (st.ok() && b->length() == i) {
      if (kind == "int64") st = static_cast<arrow::Int64Builder&>(*b).Append(int64_t{k} * 1'000'003);
      if (kind == "int32") st = static_cast<arrow::Int32Builder&>(*b).Append(k * 1'000'003);
      // Whole doubles equal the integers; halves and NaN equal none of them.
      if (kind == "double")
        st = static_cast<arrow::DoubleBuilder&>(*b).Append(k == 12 ? NAN : (k % 3 == 0 ? k + 0.5 : k * 1'000'003.0));
      if (kind == "text") st = static_cast<arrow::StringBuilder&>(*b).Append("k" + std::to_string(k));
    }
    EXPECT_TRUE(st.ok());
  }
  Array out;
  EXPECT_TRUE(b->Finish(&out).ok());
  return out;
}

// Where the table appends a stretch's matches at once, they are the pairs
// probing row by row gives, in that order, whether the stretch starts at
// the first row or further on after pairs already listed. Answers whether
// the table took the stretches.
bool expect_appended_as_row_by_row(const KeyHashTable& table, const KeyCells& probe,
                                   const std::vector<KeyCells>& probe_extra) {
  std::vector<uint32_t> want_p, want_b;
  for (int64_t r = 0; r < probe.length(); ++r)
    table.for_each_match(probe, r, [&](uint32_t b) {
      want_p.push_back(static_cast<uint32_t>(r));
      want_b.push_back(b);
    }, &probe_extra);
  const int64_t half = probe.length() / 2;
  std::vector<uint32_t> got_p, got_b;
  const bool whole = table.append_matches(probe, probe_extra, 0, probe.length(), got_p, got_b);
  if (!whole) {
    EXPECT_TRUE(got_p.empty() && got_b.empty());
  } else {
    EXPECT_EQ(got_p, want_p);
    EXPECT_EQ(got_b, want_b);
    got_p.clear();
    got_b.clear();
    EXPECT_EQ(table.append_matches(probe, probe_extra, 0, half, got_p, got_b), half > 0);
    EXPECT_EQ(table.append_matches(probe, probe_extra, half, probe.length(), got_p, got_b), probe.length() > half);
    EXPECT_EQ(got_p, want_p);
    EXPECT_EQ(got_b, want_b);
  }
  return whole;
}

// Every probe row's matches, as the table gives them and as comparing every
// pair of rows gives them: the same build rows, in ascending order.
void expect_matches_as_pairwise(const std::vector<Array>& build, const std::vector<Array>& probe) {
  std::vector<KeyCells> b, p;
  for (const auto& a : build) b.push_back(*KeyCells::make(a));
  for (const auto& a : probe) p.push_back(*KeyCells::make(a));
  const std::vector<KeyCells> b_extra(b.begin() + 1, b.end()), p_extra(p.begin() + 1, p.end());
  KeyHashTable table(b[0], &b_extra);
  for (int64_t r = 0; r < p[0].length(); ++r) {
    std::vector<uint32_t> got, want;
    table.prefetch(p[0], r, &p_extra);
    table.for_each_match(p[0], r, [&](uint32_t row) { got.push_back(row); }, &p_extra);
    for (int64_t s = 0; s < b[0].length(); ++s) {
      bool equal = true;
      for (size_t k = 0; k < b.size(); ++k) equal = equal && p[k].equal(r, b[k], s);
      if (equal) want.push_back(static_cast<uint32_t>(s));
    }
    ASSERT_EQ(got, want) << "probe row " << r;
    EXPECT_EQ(table.contains(p[0], r, &p_extra), !want.empty());
  }
  expect_appended_as_row_by_row(table, p[0], p_extra);
}

// Keys of one and of two columns, integers kept as words on both sides or
// on one only (the other side's kind compared cell by cell), floats with
// NaN, text; build sides small and large enough to wrap the entries.
TEST(KeyHashTable, MatchesEveryEqualBuildRowInRowOrder) {
  const std::vector<std::vector<std::string>> build_probe_kinds[] = {
      {{"int64"}, {"int64"}},       {{"int64"}, {"int32"}},         {{"int32"}, {"double"}},
      {{"double"}, {"int64"}},      {{"double"}, {"double"}},       {{"text"}, {"text"}},
      {{"int64", "int64"}, {"int64", "int64"}}, {{"int64", "int32"}, {"int32", "double"}},
      {{"int64", "double"}, {"int64", "int64"}}, {{"text", "int64"}, {"text", "int64"}},
      {{"int64", "int64", "int64"}, {"int64", "int32", "int64"}},
  };
  std::mt19937 rng(11);
  for (const auto& kinds : build_probe_kinds)
    for (int64_t rows : {0, 1, 40, 700}) {
      SCOPED_TRACE(kinds[0][0] + "/" + kinds[1][0] + " keys " + std::to_string(kinds[0].size()) + ", rows " +
                   std::to_string(rows));
      std::vector<Array> build, probe;
      for (const auto& k : kinds[0]) build.push_back(drawn(k, rows, rng));
      for (const auto& k : kinds[1]) probe.push_back(drawn(k, 300, rng));
      expect_matches_as_pairwise(build, probe);
    }
}

// Dense integer keys are kept by position: with NULLs and repeats, probes
// below, inside and above the range, probes of other kinds (whole doubles,
// halves, text), and keys of several columns where the first or a later one
// is placed (two columns: the other one's words laid beside the rows, and
// compared cell by cell for a probe of another kind, NULLs never meeting);
// the rows and their order are those of the hashed form.
TEST(KeyHashTable, PositionFormGivesTheHashedFormsRows) {
  auto ints = [](std::vector<std::optional<int64_t>> v) {
    arrow::Int64Builder b;
    for (auto x : v) EXPECT_TRUE((x ? b.Append(*x) : b.AppendNull()).ok());
    return *b.Finish();
  };
  auto doubles = [](std::vector<double> v) {
    arrow::DoubleBuilder b;
    EXPECT_TRUE(b.AppendValues(v).ok());
    return *b.Finish();
  };
  auto text = [](std::vector<std::string> v) {
    arrow::StringBuilder b;
    EXPECT_TRUE(b.AppendValues(v).ok());
    return *b.Finish();
  };
  const Array dense = ints({5, -2, 7, std::nullopt, 5, 6, -2, 5, 9});
  const Array probe = ints({-3, -2, 5, 6, 7, 8, 9, 10, std::nullopt, 5, 100000});
  const Array second = ints({1, 2, 1, 2, 1, 1, 2, 2, 1});
  // Two values over twenty rows: too many rows a value, so the second
  // column is placed.
  std::vector<std::optional<int64_t>> halves, sevenths;
  for (int64_t i = 0; i < 20; ++i) {
    halves.push_back(i % 2);
    sevenths.push_back(i % 5 == 4 ? std::nullopt : std::optional<int64_t>(i * 7 % 13));
  }
  const Array spread = ints(halves), dense2 = ints(sevenths);
  struct Case {
    std::string name;
    std::vector<Array> build, probe;
  } cases[] = {
      {"one key", {dense}, {probe}},
      {"whole doubles", {dense}, {doubles({5.0, -2.0, 5.5, NAN, 9.0, 1e30})}},
      {"text probe", {dense}, {text({"5", "7"})}},
      {"first key placed", {dense, second}, {probe, ints({1, 2, 1, 1, 2, 1, 1, 1, 1, 2, 1})}},
      {"second key placed", {spread, dense2}, {ints({0, 1, 0, 1, 0, 1, 0, 0, 1, 1, 0}), ints({0, 7, 1, 1, 2, 3, 12, 11, 4, std::nullopt, 9})}},
      {"doubles probe the compared key", {dense, second}, {probe, doubles({1, 2, 1.5, 1, 2, NAN, 1, 1, 1, 2, 1})}},
      {"NULLs in the compared key",
       {dense, ints({1, std::nullopt, 1, 2, std::nullopt, 1, 2, 2, 1})},
       {probe, ints({1, 0, std::nullopt, 1, 0, 1, 0, 1, 1, std::nullopt, 0})}},
      {"three keys, first placed", {dense, second, second}, {probe, ints({1, 2, 1, 1, 2, 1, 1, 1, 1, 2, 1}), ints({1, 2, 1, 1, 2, 1, 1, 1, 1, 2, 2})}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<KeyCells> b, p;
    for (const auto& a : c.build) b.push_back(*KeyCells::make(a));
    for (const auto& a : c.probe) p.push_back(*KeyCells::make(a));
    const std::vector<KeyCells> b_extra(b.begin() + 1, b.end()), p_extra(p.begin() + 1, p.end());
    KeyHashTable placed(b[0], &b_extra), hashed(b[0], &b_extra, /*by_position=*/false);
    EXPECT_TRUE(placed.by_position());
    EXPECT_FALSE(hashed.by_position());
    for (int64_t r = 0; r < p[0].length(); ++r) {
      std::vector<uint32_t> got, want;
      placed.prefetch(p[0], r, &p_extra);
      placed.prefetch_rows(p[0], r, &p_extra);
      placed.for_each_match(p[0], r, [&](uint32_t row) { got.push_back(row); }, &p_extra);
      hashed.for_each_match(p[0], r, [&](uint32_t row) { want.push_back(row); }, &p_extra);
      EXPECT_EQ(got, want) << "probe row " << r;
    }
    expect_appended_as_row_by_row(placed, p[0], p_extra);
    expect_matches_as_pairwise(c.build, c.probe);
  }
}

// Stretches of probe rows listed at once, for a key of one column whose
// values hold one row each and for two integer columns laid side by side,
// each build past the slots kept in cache (the probes fetch ahead): the
// pairs of probing row by row, with NULLs on both sides, probes outside the
// range and pairs whose second column differs; a key whose values repeat,
// or probed by another kind, is left to the row-by-row probe.
TEST(KeyHashTable, StretchesListTheRowByRowMatches) {
  constexpr int64_t kValues = 150'000;
  std::mt19937 rng(41);
  auto ints = [](const std::vector<std::optional<int64_t>>& v) {
    arrow::Int64Builder b;
    for (auto x : v) EXPECT_TRUE((x ? b.Append(*x) : b.AppendNull()).ok());
    return Array(*b.Finish());
  };
  std::vector<std::optional<int64_t>> unique(kValues), firsts, seconds, probes, probe_seconds;
  for (int64_t v = 0; v < kValues; ++v) unique[size_t(v)] = rng() % 40 == 0 ? std::nullopt : std::optional(v * 2 + 7);
  std::shuffle(unique.begin(), unique.end(), rng);
  for (int64_t v = 0; v < kValues / 4; ++v)
    for (int64_t s = 0; s < 4; ++s) {
      firsts.push_back(rng() % 60 == 0 ? std::nullopt : std::optional(v));
      seconds.push_back(rng() % 60 == 0 ? std::nullopt : std::optional(int64_t(rng() % 5)));
    }
  for (int64_t r = 0; r < 50'000; ++r) {
    probes.push_back(rng() % 30 == 0 ? std::nullopt : std::optional(int64_t(rng() % (kValues * 2 + 40)) - 20));
    probe_seconds.push_back(rng() % 30 == 0 ? std::nullopt : std::optional(int64_t(rng() % 5)));
  }
  std::vector<std::optional<int64_t>> repeated(unique);
  repeated[10] = repeated[20] = 31;
  const KeyCells one = *KeyCells::make(ints(unique)), twice = *KeyCells::make(ints(repeated));
  const KeyCells first = *KeyCells::make(ints(firsts)), second = *KeyCells::make(ints(seconds));
  const KeyCells p = *KeyCells::make(ints(probes)), p2 = *KeyCells::make(ints(probe_seconds));
  arrow::DoubleBuilder as_doubles;
  for (auto x : probes) EXPECT_TRUE((x ? as_doubles.Append(double(*x)) : as_doubles.AppendNull()).ok());
  const KeyCells pd = *KeyCells::make(*as_doubles.Finish());
  const std::vector<KeyCells> none, beside{second}, probe_beside{p2};
  KeyHashTable unique_table(one), repeated_table(twice), pair_table(first, &beside);
  ASSERT_TRUE(unique_table.by_position() && repeated_table.by_position() && pair_table.by_position());
  EXPECT_TRUE(expect_appended_as_row_by_row(unique_table, p, none));
  EXPECT_TRUE(expect_appended_as_row_by_row(pair_table, p, probe_beside));
  EXPECT_FALSE(expect_appended_as_row_by_row(repeated_table, p, none));
  EXPECT_FALSE(expect_appended_as_row_by_row(unique_table, pd, none));
}

// Keys spread thinly over their range are placed only when sparse
// positions are asked for: one slot per value up to 32 values per row, by
// rank among the marked values up to 128, hashed past that. Placed, they
// give the hashed form's rows in its order, row by row and a stretch at a
// time, with repeats or not, NULLs, the range's two ends and probes just
// outside it.
TEST(KeyHashTable, SparsePositionsGiveTheHashedFormsRows) {
  std::mt19937 rng(23);
  struct Case {
    int64_t step;
    bool repeats;
    bool slots, ranks;
  };
  for (const Case c : {Case{20, true, true, false}, Case{20, false, true, false}, Case{40, true, false, true},
                       Case{40, false, false, true}, Case{100, false, false, true}, Case{200, true, false, false}}) {
    SCOPED_TRACE("values per row " + std::to_string(c.step) + (c.repeats ? ", repeats" : ""));
    arrow::Int64Builder keys, probes;
    const int64_t lo = -7 * c.step, hi = c.step * 1000 + 5;
    EXPECT_TRUE(keys.Append(hi).ok());
    for (int64_t i = 1; i < 999; ++i) EXPECT_TRUE(keys.Append(c.step * i + int64_t(rng() % 3)).ok());
    EXPECT_TRUE(keys.Append(lo).ok());
    for (int i = 0; c.repeats && i < 50; ++i) EXPECT_TRUE(keys.Append(c.step * int64_t(1 + rng() % 998)).ok());
    if (c.repeats) EXPECT_TRUE(keys.Append(lo).ok());
    EXPECT_TRUE(keys.AppendNull().ok());
    for (int64_t edge : {lo - 1, lo, lo + 1, hi - 1, hi, hi + 1, int64_t{INT64_MIN}, int64_t{INT64_MAX}})
      EXPECT_TRUE(probes.Append(edge).ok());
    // Half the probes near build keys, half anywhere about the range.
    for (int64_t i = 0; i < 4000; ++i)
      EXPECT_TRUE((i % 97 == 0  ? probes.AppendNull()
                   : i % 2 == 0 ? probes.Append(c.step * int64_t(rng() % 1000) + int64_t(rng() % 4))
                                : probes.Append(int64_t(rng() % (hi - lo + 60)) + lo - 30))
                      .ok());
    const KeyCells b = *KeyCells::make(*keys.Finish()), p = *KeyCells::make(*probes.Finish());
    KeyHashTable sparse(b, nullptr, true, /*sparse_positions=*/true), narrow(b), hashed(b, nullptr, false);
    EXPECT_EQ(sparse.by_position(), c.slots || c.ranks);
    EXPECT_EQ(sparse.by_rank(), c.ranks);
    EXPECT_FALSE(narrow.by_position());
    size_t matched = 0;
    for (int64_t r = 0; r < p.length(); ++r) {
      std::vector<uint32_t> got, want;
      sparse.prefetch(p, r);
      sparse.prefetch_rows(p, r);
      sparse.for_each_match(p, r, [&](uint32_t row) { got.push_back(row); });
      hashed.for_each_match(p, r, [&](uint32_t row) { want.push_back(row); });
      ASSERT_EQ(got, want) << "probe row " << r;
      EXPECT_EQ(sparse.first_match(p, r), want.empty() ? std::nullopt : std::optional(want[0]));
      matched += !want.empty();
    }
    EXPECT_GT(matched, 400u);
    // The ends of the range meet their rows; the values just past them none.
    for (int64_t r = 0; r < 8; ++r) EXPECT_EQ(sparse.contains(p, r), r == 1 || r == 4) << "edge probe " << r;
    // Stretches are listed at once where every value holds one row.
    EXPECT_EQ(expect_appended_as_row_by_row(sparse, p, {}), sparse.by_position() && !c.repeats);
  }
}

// A build side large enough to be filled range by range side by side:
// every key's rows, in ascending order, as a reference map gives them; keys
// of integers, of text and of two columns, repeats (one key on thousands of
// rows), NULLs, and probes of keys the build lacks.
TEST(KeyHashTable, LargeBuildGivesEveryKeysRowsInOrder) {
  constexpr int64_t kRows = 200'000, kKeys = 120'000;
  std::mt19937 rng(31);
  std::vector<std::optional<int64_t>> keys(kRows), seconds(kRows);
  for (int64_t i = 0; i < kRows; ++i) {
    if (rng() % 50 == 0) continue;
    keys[static_cast<size_t>(i)] = i % 40 == 0 ? 7 : static_cast<int64_t>(rng() % kKeys) * 3;
    seconds[static_cast<size_t>(i)] = static_cast<int64_t>(rng() % 3);
  }
  auto column = [&](const std::string& kind, const std::vector<std::optional<int64_t>>& v) {
    std::unique_ptr<arrow::ArrayBuilder> b;
    if (kind == "int64") b = std::make_unique<arrow::Int64Builder>();
    else b = std::make_unique<arrow::StringBuilder>();
    for (const auto& x : v) {
      arrow::Status st = !x ? b->AppendNull()
                         : kind == "int64" ? static_cast<arrow::Int64Builder&>(*b).Append(*x)
                                           : static_cast<arrow::StringBuilder&>(*b).Append("k" + std::to_string(*x));
      EXPECT_TRUE(st.ok());
    }
    Array out;
    EXPECT_TRUE(b->Finish(&out).ok());
    return out;
  };
  std::vector<std::optional<int64_t>> probe_keys;
  for (int64_t k = -2; k < kKeys * 3 + 2; k += 1) probe_keys.push_back(k);
  for (const bool two : {false, true})
    for (const std::string kind : {"int64", "text"}) {
      SCOPED_TRACE(kind + (two ? ", two columns" : ""));
      const KeyCells b = *KeyCells::make(column(kind, keys));
      std::vector<KeyCells> b_extra;
      if (two) b_extra.push_back(*KeyCells::make(column("int64", seconds)));
      KeyHashTable table(b, &b_extra, /*by_position=*/false);
      // The reference: rows by (key, second), ascending.
      std::map<std::pair<int64_t, int64_t>, std::vector<uint32_t>> want;
      for (int64_t i = 0; i < kRows; ++i)
        if (keys[size_t(i)]) want[{*keys[size_t(i)], two ? *seconds[size_t(i)] : 0}].push_back(uint32_t(i));
      for (const int64_t second : two ? std::vector<int64_t>{0, 1, 2} : std::vector<int64_t>{0}) {
        const KeyCells p = *KeyCells::make(column(kind, probe_keys));
        std::vector<KeyCells> p_extra;
        if (two) p_extra.push_back(*KeyCells::make(column("int64", std::vector<std::optional<int64_t>>(probe_keys.size(), second))));
        for (int64_t r = 0; r < p.length(); ++r) {
          std::vector<uint32_t> got;
          table.for_each_match(p, r, [&](uint32_t row) { got.push_back(row); }, &p_extra);
          auto it = want.find({*probe_keys[size_t(r)], second});
          ASSERT_EQ(got, it == want.end() ? std::vector<uint32_t>{} : it->second) << "key " << *probe_keys[size_t(r)];
        }
      }
    }
}

}  // namespace
}  // namespace zarn::query::joins
