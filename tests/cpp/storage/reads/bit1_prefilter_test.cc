// Bit1 columns under L2 from dimension 64 are ranked exactly only among the
// rows of smallest Hamming distance to the query. Below 64 dimensions every
// row is ranked exactly; where the candidates cover every row the answer is
// the exact one, in every storage state and for several queries at once;
// deleted rows never come back; the distances reported are always exact.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "compute/vector_topk.h"
#include "storage/reads/vector_search.h"
#include "storage/table/table_deletes.h"
#include "storage/table/table_storage.h"
#include "storage/table/table_writes.h"
#include "support/scratch_dir.h"

namespace zarn::storage {
namespace {

using compute::DistanceMetric;
using data::Value;

std::shared_ptr<TableStorage> bit1_table(const std::filesystem::path& path) {
  auto opened = open_or_create_table_storage(path.string(), Durability::Fast);
  EXPECT_TRUE(opened.ok()) << opened.error().message;
  if (!opened.ok()) return nullptr;
  EXPECT_TRUE((*opened)->add_column("b", DataType::Bit1Vector).ok());
  return *opened;
}

// The table opened anew, its rows read from the file.
std::shared_ptr<TableStorage> reopen(const std::filesystem::path& path) {
  auto opened = open_table_storage(path.string(), Durability::Fast);
  EXPECT_TRUE(opened.ok()) << opened.error().message;
  return opened.ok() ? *opened : nullptr;
}

void append(TableStorage& table, const std::vector<std::vector<float>>& vectors) {
  std::vector<ValueRow> rows;
  for (const auto& v : vectors) rows.push_back({{"b", Value::fixed_list_of(v)}});
  ASSERT_TRUE(append_rows(table, rows).ok());
}

// The query leans on its first value. Filler rows share every sign with it
// but are tiny, so they lie about the query's length away; the trap row
// disagrees in every sign but the first, yet its scale makes it the nearest
// row by L2. Only exact ranking of every row finds the trap.
struct Trap {
  static constexpr float kLead = 100.0f, kSmall = 0.01f;
  std::vector<float> query;
  std::vector<std::vector<float>> fillers, trap;
  explicit Trap(size_t d, size_t fillers_count) : query(d, kSmall), trap(1, std::vector<float>(d)) {
    query[0] = kLead;
    fillers.assign(fillers_count, std::vector<float>(d, kSmall));
    // The scale nearest the query for this sign pattern.
    const float s = (kLead - float(d - 1) * kSmall) / float(d);
    for (size_t i = 0; i < d; ++i) trap[0][i] = i == 0 ? s : -s;
  }
  // Exact squared distances of a filler and of the trap (decoded rows).
  double filler_distance() const { return std::pow(double(kLead) - kSmall, 2); }
  double trap_distance() const {
    const size_t d = query.size();
    const double s = (double(kLead) - double(d - 1) * kSmall) / double(d);
    return std::pow(kLead - s, 2) + double(d - 1) * std::pow(kSmall + s, 2);
  }
};

TEST(Bit1Prefilter, TheTrapRowIsFoundWhereEveryRowIsRankedExactly) {
  constexpr size_t kFillers = 100;
  struct Case {
    size_t d;
    uint64_t k;
    bool trap_found;  // dimension below 64, or max(64, 8k) covering all 101 rows
  };
  const Case cases[] = {{8, 1, true},    {63, 1, true},    {64, 1, false},  {65, 1, false}, {72, 7, false},
                        {128, 1, false}, {64, 13, true},   {65, 13, true},  {128, 12, false}, {256, 13, true}};
  for (const Case& c : cases) {
    for (bool in_file : {false, true}) {
      SCOPED_TRACE("d " + std::to_string(c.d) + " k " + std::to_string(c.k) + (in_file ? " file" : " memory"));
      testing::ScratchDir dir;
      auto table = bit1_table(dir / "t.zarn");
      ASSERT_TRUE(table);
      const Trap trap(c.d, kFillers);
      ASSERT_LT(trap.trap_distance(), trap.filler_distance());
      append(*table, trap.fillers);
      append(*table, trap.trap);
      if (in_file) ASSERT_TRUE(table->save().ok());
      for (DistanceMetric metric : {DistanceMetric::L2, DistanceMetric::L2Squared}) {
        const auto query = compute::prepare_query(trap.query, metric);
        auto found = table_vector_topk(*table, "b", std::span(&query, 1), c.k);
        ASSERT_TRUE(found.ok()) << found.error().message;
        ASSERT_EQ(found->front().size(), c.k);
        const VectorMatch& first = found->front().front();
        // Ids start at 1: the fillers are 1..100, the trap 101.
        EXPECT_EQ(first.id, c.trap_found ? int64_t{kFillers + 1} : 1);
        // Whatever was found, its distance is exact.
        const double squared = c.trap_found ? trap.trap_distance() : trap.filler_distance();
        const double want = metric == DistanceMetric::L2 ? std::sqrt(squared) : squared;
        EXPECT_NEAR(first.distance, want, 1e-4 * want);
        for (size_t i = 1; i < found->front().size(); ++i)
          EXPECT_LE(found->front()[i - 1].distance, found->front()[i].distance);
      }
    }
  }
}

TEST(Bit1Prefilter, DeletedRowsNeverComeBack) {
  // d 64, k 1: 64 candidates, the fillers tie and the earliest live one wins.
  testing::ScratchDir dir;
  {
    auto written = bit1_table(dir / "t.zarn");
    ASSERT_TRUE(written);
    append(*written, Trap(64, 100).fillers);
    ASSERT_TRUE(written->save().ok());
  }
  auto table = reopen(dir / "t.zarn");
  ASSERT_TRUE(table);
  const Trap trap(64, 100);
  const auto query = compute::prepare_query(trap.query, DistanceMetric::L2);
  auto first_id = [&](uint64_t k) {
    auto found = table_vector_topk(*table, "b", std::span(&query, 1), k);
    EXPECT_TRUE(found.ok());
    return found.ok() && !found->front().empty() ? found->front().front().id : int64_t{-1};
  };
  std::vector<uint64_t> on_disk = {1, 2, 3};
  ASSERT_TRUE(delete_ids_on_disk(*table, on_disk).ok());
  EXPECT_EQ(first_id(1), 4);
  std::vector<uint64_t> pending;
  for (uint64_t id = 4; id <= 70; ++id) pending.push_back(id);
  mark_rows_deleted(*table, pending);
  EXPECT_EQ(first_id(1), 71);
  // Every live row asked for: none of the deleted ones.
  auto all = table_vector_topk(*table, "b", std::span(&query, 1), 1000);
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(all->front().size(), 30u);
  for (const VectorMatch& m : all->front()) EXPECT_GT(m.id, 70);
}

TEST(Bit1Prefilter, CandidatesCoveringEveryRowGiveTheExactAnswer) {
  // 3,000 rows over three row groups, then rows in memory and deletes; k 400
  // asks for 3,200 candidates, more than any scan task holds.
  std::mt19937 rng(5);
  std::normal_distribution<float> normal;
  for (size_t d : {64, 100}) {
    SCOPED_TRACE("d " + std::to_string(d));
    auto random_rows = [&](size_t n) {
      std::vector<std::vector<float>> v(n, std::vector<float>(d));
      for (auto& row : v)
        for (float& x : row) x = normal(rng);
      return v;
    };
    testing::ScratchDir dir;
    {
      auto written = bit1_table(dir / "t.zarn");
      ASSERT_TRUE(written);
      for (int group = 0; group < 3; ++group) {
        append(*written, random_rows(1000));
        ASSERT_TRUE(written->save().ok());
      }
    }
    auto table = reopen(dir / "t.zarn");
    ASSERT_TRUE(table);
    append(*table, random_rows(150));
    std::vector<uint64_t> on_disk = {5, 1500}, pending = {7, 2999, 3100};
    ASSERT_TRUE(delete_ids_on_disk(*table, on_disk).ok());
    mark_rows_deleted(*table, pending);
    std::vector<compute::PreparedQuery> queries;
    for (auto& q : random_rows(3)) queries.push_back(compute::prepare_query(q, DistanceMetric::L2));
    for (uint64_t k : {400, 5000}) {
      auto prefiltered = mapped_vector_topk(*table, "b", queries, k);
      ASSERT_TRUE(prefiltered.ok());
      auto exact = merged_vector_topk(*table, "b", queries, k);
      ASSERT_TRUE(exact.ok());
      for (size_t q = 0; q < queries.size(); ++q) {
        const auto& got = prefiltered.value()[q];
        const auto& want = (*exact)[q];
        ASSERT_EQ(got.size(), want.size());
        ASSERT_EQ(got.size(), std::min<uint64_t>(k, 3150 - 5));
        for (size_t i = 0; i < want.size(); ++i)
          EXPECT_NEAR(got[i].distance, want[i].distance, 1e-4f * (1.0f + want[i].distance)) << "query " << q << " hit " << i;
      }
    }
  }
}

}  // namespace
}  // namespace zarn::storage
