#include "query/executor/joins/hashing/probe_loop.h"

#include <gtest/gtest.h>

#include <arrow/api.h>

#include <optional>
#include <string>
#include <vector>

#include "common/tasks/cancel.h"

namespace zarn::query::joins {
namespace {

using Keys = std::vector<std::optional<int64_t>>;

std::shared_ptr<arrow::Array> column(const Keys& keys) {
  arrow::Int64Builder b;
  for (const auto& k : keys) EXPECT_TRUE((k ? b.Append(*k) : b.AppendNull()).ok());
  std::shared_ptr<arrow::Array> out;
  EXPECT_TRUE(b.Finish(&out).ok());
  return out;
}

// What the loop was told, in order: "m p b" for a match, "u p" for a row
// without one, "a p" after each row.
std::vector<std::string> events_of(const KeyHashTable& table, const KeyCells& probe,
                                   const std::vector<KeyCells>& extra, int64_t from, int64_t to, bool rows_ahead,
                                   Status* status, int64_t fail_after = -1) {
  std::vector<std::string> out;
  int64_t row = from;
  *status = probe_loop(
      table, probe, extra, from, to, rows_ahead,
      [&](int64_t p, uint32_t b) {
        row = p;
        out.push_back("m " + std::to_string(p) + " " + std::to_string(b));
      },
      [&](int64_t p) {
        row = p;
        out.push_back("u " + std::to_string(p));
      },
      [&]() -> Status {
        out.push_back("a " + std::to_string(row));
        ++row;
        if (row - 1 == fail_after) return invalid_data("stop at {}", fail_after);
        return ok_status();
      });
  return out;
}

// The same events from comparing every pair of cells.
std::vector<std::string> pairwise(const std::vector<KeyCells>& build, const std::vector<KeyCells>& probe,
                                  int64_t from, int64_t to) {
  std::vector<std::string> out;
  for (int64_t p = from; p < to; ++p) {
    bool any = false;
    for (int64_t b = 0; b < build[0].length(); ++b) {
      bool equal = true;
      for (size_t k = 0; k < build.size(); ++k) equal = equal && probe[k].equal(p, build[k], b);
      if (!equal) continue;
      out.push_back("m " + std::to_string(p) + " " + std::to_string(b));
      any = true;
    }
    if (!any) out.push_back("u " + std::to_string(p));
    out.push_back("a " + std::to_string(p));
  }
  return out;
}

Keys cycle(int64_t n, int64_t period, int64_t null_every) {
  Keys out;
  for (int64_t i = 0; i < n; ++i) {
    if (null_every > 0 && i % null_every == 0) out.emplace_back(std::nullopt);
    else out.emplace_back(i % period);
  }
  return out;
}

// Each probe row's matches in ascending build row, then the unmatched call
// for a row with none (a NULL key meets nothing), then the row's hook, over
// exactly the rows of [from, to), with and without the build rows'
// prefetch, and over keys of two columns.
TEST(ProbeLoop, VisitsEachRowOfTheRangeAsPairwiseComparisonDoes) {
  struct Case {
    const char* name;
    std::vector<Keys> build, probe;
    int64_t from, to;
  };
  const std::vector<Case> cases = {
      {"duplicates and nulls", {{1, 2, 2, std::nullopt, 3, 1}}, {{2, std::nullopt, 7, 1, 3}}, 0, 5},
      {"a middle range", {{1, 2, 2, 3}}, {{3, 2, 1, 2, 9, 1}}, 2, 5},
      {"an empty range", {{1}}, {{1, 1}}, 1, 1},
      {"nothing built", {{std::nullopt, std::nullopt}}, {{1, std::nullopt}}, 0, 2},
      {"two columns", {{1, 1, 2, 2}, {5, 6, 5, std::nullopt}}, {{1, 2, 2, 1}, {6, 5, std::nullopt, 5}}, 0, 4},
      // Past the cancel check's stride and the prefetch's tail.
      {"many rows", {cycle(3000, 700, 11)}, {cycle(9000, 900, 13)}, 5, 8999},
  };
  for (const auto& c : cases) {
    std::vector<KeyCells> build, probe;
    for (const auto& k : c.build) build.push_back(*KeyCells::make(column(k)));
    for (const auto& k : c.probe) probe.push_back(*KeyCells::make(column(k)));
    const std::vector<KeyCells> build_extra(build.begin() + 1, build.end()), probe_extra(probe.begin() + 1, probe.end());
    const std::vector<std::string> want = pairwise(build, probe, c.from, c.to);
    for (bool by_position : {true, false}) {
      KeyHashTable table(build[0], &build_extra, by_position);
      for (bool rows_ahead : {true, false}) {
        Status st;
        EXPECT_EQ(events_of(table, probe[0], probe_extra, c.from, c.to, rows_ahead, &st), want)
            << c.name << (by_position ? " by position" : " hashed") << (rows_ahead ? ", rows ahead" : "");
        EXPECT_TRUE(st.ok()) << c.name;
      }
    }
  }
}

// The hook's error ends the loop at its row; probe_matches reports matches alone.
TEST(ProbeLoop, HookErrorStopsAtItsRowAndMatchesAloneTakeNoHooks) {
  std::vector<KeyCells> build{*KeyCells::make(column({1, 2, 2}))}, probe{*KeyCells::make(column({2, 5, 1, 2}))};
  const std::vector<KeyCells> none;
  KeyHashTable table(build[0], &none);
  Status st;
  EXPECT_EQ(events_of(table, probe[0], none, 0, 4, true, &st, 1),
            (std::vector<std::string>{"m 0 1", "m 0 2", "a 0", "u 1", "a 1"}));
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message, "stop at 1");

  std::vector<std::pair<int64_t, uint32_t>> pairs;
  ASSERT_TRUE(probe_matches(table, probe[0], none, 0, 4, false, [&](int64_t p, uint32_t b) {
                pairs.emplace_back(p, b);
              }).ok());
  EXPECT_EQ(pairs, (std::vector<std::pair<int64_t, uint32_t>>{{0, 1}, {0, 2}, {2, 0}, {3, 1}, {3, 2}}));
}

// A statement cancelled while the probe runs ends it at the next check,
// within 4096 rows, with the cancellation's error.
TEST(ProbeLoop, CancelledStatementEndsTheProbe) {
  std::vector<KeyCells> build{*KeyCells::make(column(cycle(100, 100, 0)))};
  std::vector<KeyCells> probe{*KeyCells::make(column(cycle(20000, 100, 0)))};
  const std::vector<KeyCells> none;
  KeyHashTable table(build[0], &none);
  CancelToken token;
  CancelScope scope(&token);
  int64_t last = -1;
  Status st = probe_matches(table, probe[0], none, 0, 20000, true, [&](int64_t p, uint32_t) {
    last = p;
    if (p == 10) token.cancel();
  });
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().kind, ErrorKind::Interrupted);
  EXPECT_EQ(last, 4095);
}

}  // namespace
}  // namespace zarn::query::joins
