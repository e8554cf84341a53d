// The mapped vector search gives the merged road's answer over the storage
// states a table passes through: for float32 and Binary columns exactly (the same ids
// in the same order, the same distances to the bit), for columns scored from
// their codes the same distances up to rounding. It is really taken where it
// can read the rows; where it cannot, the search still answers through the
// merged road.
#include <gtest/gtest.h>

#include <filesystem>
#include <random>

#include "compute/vector_topk.h"
#include "storage/engine/table_changes.h"
#include "storage/file/log/row_log.h"
#include "storage/file/mmap_scan/mapped_view.h"
#include "storage/file/write/replace_rows.h"
#include "storage/reads/vector_search.h"
#include "storage/table/table_deletes.h"
#include "storage/table/table_flush.h"
#include "storage/table/table_row_log.h"
#include "storage/table/table_storage.h"
#include "storage/table/table_writes.h"
#include "support/scratch_dir.h"

namespace zarn::storage {
namespace {

using compute::DistanceMetric;
using data::Value;

constexpr int kDim = 20;  // a tail past the 16-value blocks of the fused pass

// Small integer values, so that many rows tie.
std::vector<float> random_vector(std::mt19937& rng) {
  std::vector<float> v(kDim);
  for (float& x : v) x = float(std::uniform_int_distribution<int>(-2, 2)(rng));
  return v;
}

// i restarts at 0 on each call, so "n" is not unique across batches. The special rows come early,
// at i = 5 (NULL vector), 7 (short blob) and 9 (NULL blob), so even a batch of 20 rows has one of
// each.
std::vector<ValueRow> random_rows(std::mt19937& rng, int n) {
  std::vector<ValueRow> rows;
  for (int i = 0; i < n; ++i) {
    ValueRow row{{"n", Value::int64(i)}};
    for (const char* c : {"v", "h", "q", "b"}) row.emplace(c, Value::fixed_list_of(random_vector(rng)));
    // Now and then a NULL vector: the merged read scores its stored zeros.
    if (i % 97 == 5) row["v"] = Value::null();
    // Raw float32 blobs; NULL rows and blobs of another length are passed over.
    const std::vector<float> blob = random_vector(rng);
    const auto* bytes = reinterpret_cast<const uint8_t*>(blob.data());
    // A full blob is 80 bytes, 20 floats; the short one is 76 bytes, 19 floats.
    const size_t length = i % 89 == 7 ? 4 * kDim - 4 : 4 * kDim;
    row.emplace("r", i % 61 == 9 ? Value::null() : Value::binary(Value::Bytes(bytes, bytes + length)));
    rows.push_back(std::move(row));
  }
  return rows;
}

struct Search {
  DistanceMetric metric;
  size_t queries;
  uint64_t k;
};
// The last search asks for 5000 hits, more than the at most 3450 rows the tests store, so it ranks
// all rows that can be scored instead of cutting the list at k.
const Search kSearches[] = {{DistanceMetric::L2, 1, 10},           {DistanceMetric::CosineDistance, 1, 7},
                            {DistanceMetric::InnerProduct, 3, 12}, {DistanceMetric::L1, 2, 5},
                            {DistanceMetric::L2Squared, 40, 3},    {DistanceMetric::CosineSimilarity, 1, 5000}};

// Compares both roads for every column and search; answers whether the
// mapped road was taken every time.
bool roads_agree(TableStorage& table, std::mt19937& rng) {
  // A mapped search has three outcomes: an answer, a refusal (neither ok nor an error) and an
  // error. An error fails at once; a refusal only clears this flag, and the caller decides whether
  // that is acceptable.
  bool mapped_everywhere = true;
  for (const char* column : {"v", "h", "q", "b", "r"}) {
    for (const Search& s : kSearches) {
      SCOPED_TRACE(std::string(column) + " metric " + std::to_string(int(s.metric)) + " queries " +
                   std::to_string(s.queries));
      std::vector<compute::PreparedQuery> queries;
      // The queries are prepared once and passed to both roads, so a difference in the answers
      // cannot come from the queries.
      for (size_t q = 0; q < s.queries; ++q) queries.push_back(compute::prepare_query(random_vector(rng), s.metric));
      auto merged = merged_vector_topk(table, column, queries, s.k);
      EXPECT_TRUE(merged.ok()) << merged.error().message;
      auto mapped = mapped_vector_topk(table, column, queries, s.k);
      EXPECT_FALSE(mapped.is_error());
      if (!mapped.ok()) {
        mapped_everywhere = false;
        continue;
      }
      if (!merged.ok()) continue;
      EXPECT_FALSE(merged->front().empty());
      EXPECT_EQ(mapped.value().size(), merged->size());
      for (size_t q = 0; q < merged->size() && q < mapped.value().size(); ++q) {
        EXPECT_EQ(mapped.value()[q].size(), (*merged)[q].size()) << "query " << q;
        // Lists of different length are already reported above; skipping them keeps the loop below
        // from indexing past the shorter one.
        if (mapped.value()[q].size() != (*merged)[q].size()) continue;
        for (size_t i = 0; i < (*merged)[q].size(); ++i) {
          const VectorMatch& got = mapped.value()[q][i];
          const VectorMatch& want = (*merged)[q][i];
          if (std::string(column) == "v" || std::string(column) == "r") {
            EXPECT_EQ(got.id, want.id) << "query " << q << " hit " << i;
            // Comparing bit patterns is stricter than comparing floats: 0.0 and -0.0 count as
            // different, and a NaN equals the same NaN.
            EXPECT_EQ(std::bit_cast<uint32_t>(got.distance), std::bit_cast<uint32_t>(want.distance))
                << "query " << q << " hit " << i;
          } else {
            // Near ties may swap: the distance at each rank is compared.
            EXPECT_NEAR(got.distance, want.distance, 1e-4f * (1.0f + std::fabs(want.distance)))
                << "query " << q << " hit " << i;
          }
        }
      }
      // The public entry answers as the roads do.
      auto chosen = table_vector_topk(table, column, queries, s.k);
      // Reached only when both roads answered. It compares the hit count of the first query, not
      // the ids or distances.
      EXPECT_TRUE(chosen.ok());
      if (chosen.ok()) {
        EXPECT_EQ(chosen->front().size(), merged->front().size());
      }
    }
  }
  return mapped_everywhere;
}

// Gives null after a failure, so callers assert the pointer before they use it.
std::shared_ptr<TableStorage> open_table(const std::filesystem::path& path) {
  auto opened = open_or_create_table_storage(path.string(), Durability::Fast);
  EXPECT_TRUE(opened.ok()) << opened.error().message;
  return opened.ok() ? *opened : nullptr;
}

// Three row groups, more rows than one block of the scan.
void fill(TableStorage& table, std::mt19937& rng) {
  // A failed ASSERT here ends only this function, not the calling test. The columns are declared
  // first because the same kind of float list is passed for "v", "h", "q" and "b", and the
  // declared type decides how each is stored.
  ASSERT_TRUE(table.add_column("v", DataType::Float32Vector).ok());
  ASSERT_TRUE(table.add_column("h", DataType::Float16Vector).ok());
  ASSERT_TRUE(table.add_column("q", DataType::BFloat16Vector).ok());
  ASSERT_TRUE(table.add_column("b", DataType::Int8Vector).ok());
  ASSERT_TRUE(table.add_column("r", DataType::Binary).ok());
  // Saving after each append gives the groups ids 1..1500, 1501..2200 and 2201..3100. The ids
  // deleted later in the tests are picked from these ranges.
  for (int n : {1500, 700, 900}) {
    auto rows = random_rows(rng, n);
    ASSERT_TRUE(append_rows(table, rows).ok());
    ASSERT_TRUE(table.save().ok());
  }
}

// The blocks build on one another: each changes the same table and leaves its rows, deletes and
// updates to the next. Adding, removing or reordering appends shifts the ids that later blocks
// name.
TEST(VectorSearchRoads, MappedRoadEqualsMergedRoadInEveryStorageState) {
  testing::ScratchDir dir;
  std::mt19937 rng(7);
  {
    // The scope releases this handle before the file is opened again below; that second opening is
    // what gives a table whose rows are read from the file.
    auto written = open_table(dir / "t.zarn");
    ASSERT_TRUE(written);
    fill(*written, rng);
    SCOPED_TRACE("rows held whole in memory");
    EXPECT_TRUE(written->file_object().rows_live_in_memory());
    EXPECT_TRUE(roads_agree(*written, rng));
  }
  // Opened anew, the rows are read from the file.
  auto reopened = open_table_storage((dir / "t.zarn").string(), Durability::Fast);
  ASSERT_TRUE(reopened.ok()) << reopened.error().message;
  auto opened = *reopened;
  TableStorage& table = *opened;
  // Guards the setup of a state: if the rows were held whole in memory, the comparison would only
  // repeat the first block.
  auto from_file = [&] { return !table.file_object().rows_live_in_memory(); };
  {
    SCOPED_TRACE("file rows only");
    EXPECT_TRUE(from_file());
    EXPECT_TRUE(roads_agree(table, rng));
  }
  {
    SCOPED_TRACE("file and memory rows");
    // These rows are not saved yet and get ids 3101..3400, after the 3100 in the file.
    auto rows = random_rows(rng, 300);
    ASSERT_TRUE(append_rows(table, rows).ok());
    EXPECT_TRUE(from_file());
    EXPECT_TRUE(roads_agree(table, rng));
  }
  {
    SCOPED_TRACE("pending deletes of file and memory rows");
    // The ids cover the start and middle of the first group, both ends of the second (1501 and
    // 2200), and two rows held in memory (3101 and 3150).
    std::vector<uint64_t> ids = {1, 2, 3, 600, 1501, 2200, 3101, 3150};
    mark_rows_deleted(table, ids);
    EXPECT_TRUE(from_file());
    EXPECT_TRUE(roads_agree(table, rng));
  }
  {
    SCOPED_TRACE("deletion vectors in the file");
    // The save comes first so that the deletes after it are made on the file. The footer check
    // below confirms that at least one row group records deleted rows; without it the block could
    // pass without reaching this state.
    ASSERT_TRUE(table.save().ok());
    std::vector<uint64_t> ids = {10, 11, 1700};
    auto on_disk = delete_ids_on_disk(table, ids);
    ASSERT_TRUE(on_disk.ok());
    EXPECT_TRUE(from_file());
    auto footer = load_footer_cached(table.file_object());
    ASSERT_TRUE(footer.ok() && *footer);
    EXPECT_TRUE(std::any_of((*footer)->row_groups.begin(), (*footer)->row_groups.end(),
                            [](const RowGroupMeta& g) { return g.deleted_count > 0; }));
    EXPECT_TRUE(roads_agree(table, rng));
  }
  {
    SCOPED_TRACE("pending-row log");
    auto rows = random_rows(rng, 20);
    ASSERT_TRUE(append_delta_rows(table, std::span<const ValueRow>(rows)).ok());
    // Confirms that the 20 rows went to the log file and not to the rows in memory. They have ids
    // 3401..3420.
    EXPECT_EQ(delta_file_row_count(table.file_object().path()), 20u);
    EXPECT_TRUE(roads_agree(table, rng));
  }
  {
    SCOPED_TRACE("pending-row log, its rows partly deleted, and memory rows after it");
    // The first and the fifth row of the log, so a road must skip rows inside the log and still
    // give the rows after them their right ids.
    std::vector<uint64_t> ids = {3401, 3405};
    mark_rows_deleted(table, ids);
    auto rows = random_rows(rng, 30);
    ASSERT_TRUE(append_rows(table, rows).ok());
    EXPECT_TRUE(roads_agree(table, rng));
  }
  {
    SCOPED_TRACE("a pending update of another column");
    // The log is flushed before the update, so the pending change to "n" is met without log rows.
    // No searched column changes, and the mapped road must still be taken.
    ASSERT_TRUE(flush_delta_log(table).ok());
    std::vector<CellUpdate> updates = {{"n", 40, Value::int64(-1)}};
    record_delta_updates(table, updates);
    EXPECT_TRUE(roads_agree(table, rng));
  }
  {
    SCOPED_TRACE("a replaced row");
    // Pending changes are written out first, because the replacement below works on the file
    // object directly.
    ASSERT_TRUE(table.flush().ok());
    ASSERT_TRUE(table.save().ok());
    std::unordered_map<std::string, FieldValue> values;
    const std::vector<float> twos(kDim, 2.0f);
    // The vector is passed as its raw float32 bytes, 20 * 4 = 80 of them. Only "v" is given a new
    // value.
    values.emplace("v", FieldValue::vector(std::string(reinterpret_cast<const char*>(twos.data()), kDim * 4)));
    auto replaced = replace_row(table.file_object(), 50, values);
    ASSERT_TRUE(replaced.ok()) << replaced.error().message;
    // The call can succeed and still answer false, so the value is checked as well as the result.
    EXPECT_TRUE(*replaced);
    EXPECT_TRUE(roads_agree(table, rng));
  }
  {
    SCOPED_TRACE("after a flush of everything");
    ASSERT_TRUE(table.flush().ok());
    EXPECT_TRUE(roads_agree(table, rng));
  }
}

TEST(VectorSearchRoads, MappedRoadDeclinesWhatItCannotRead) {
  testing::ScratchDir dir;
  std::mt19937 rng(3);
  auto opened = open_or_create_table_storage((dir / "t.zarn").string(), Durability::Fast);
  ASSERT_TRUE(opened.ok()) << opened.error().message;
  TableStorage& table = **opened;
  fill(table, rng);
  // A vector of d ones. With d = 21 it fits neither the 20 values of "v" nor any blob of "r": it
  // would need 84 bytes, and the blobs have 76 or 80.
  auto query = [](size_t d) { return std::vector{compute::prepare_query(std::vector<float>(d, 1.0f), DistanceMetric::L2)}; };
  struct Case {
    const char* what;
    const char* column;
    size_t dim;
  };
  for (const Case& c : {Case{"another dimension", "v", kDim + 1}, Case{"blobs of another length", "r", kDim + 1},
                        Case{"not a vector column", "n", kDim},
                        Case{"unknown column", "x", kDim}}) {
    SCOPED_TRACE(c.what);
    auto mapped = mapped_vector_topk(table, c.column, query(c.dim), 3);
    // A refusal is neither ok nor an error; an error here would mean the mapped road had judged
    // the request itself instead of leaving it to the merged road.
    EXPECT_TRUE(!mapped.ok() && !mapped.is_error());
    // The merged road gives the error.
    EXPECT_FALSE(table_vector_topk(table, c.column, query(c.dim), 3).ok());
  }
}

TEST(VectorSearchRoads, RescoreThroughTheMappedScanEqualsTheMergedRoad) {
  testing::ScratchDir dir;
  std::mt19937 rng(9);
  {
    auto written = open_table(dir / "t.zarn");
    ASSERT_TRUE(written);
    ASSERT_TRUE(written->add_column("v", DataType::Float32Vector).ok());
    // Two row groups, ids 1..1200 and 1201..2000. The quantized columns are added afterwards, from
    // the stored vectors of "v".
    for (int n : {1200, 800}) {
      std::vector<ValueRow> rows;
      for (int i = 0; i < n; ++i) rows.push_back({{"v", Value::fixed_list_of(random_vector(rng))}});
      ASSERT_TRUE(append_rows(*written, rows).ok());
      ASSERT_TRUE(written->save().ok());
    }
    for (auto [name, type] : {std::pair{"i8", DataType::Int8Vector}, std::pair{"bits", DataType::Bit1Vector},
                              std::pair{"bf", DataType::BFloat16Vector}})
      ASSERT_TRUE(add_quantized_column(*written, "v", name, type).ok());
    ASSERT_TRUE(written->flush().ok());
  }
  auto reopened = open_table_storage((dir / "t.zarn").string(), Durability::Fast);
  ASSERT_TRUE(reopened.ok()) << reopened.error().message;
  TableStorage& table = **reopened;
  // One row in each row group, so both the candidate search and the rescoring must pass over
  // deleted rows; 1998 remain.
  std::vector<uint64_t> deleted = {4, 1300};
  ASSERT_TRUE(delete_ids_on_disk(table, deleted).ok());
  for (const char* accelerator : {"i8", "bits", "bf"}) {
    for (DistanceMetric metric : {DistanceMetric::L2, DistanceMetric::CosineDistance, DistanceMetric::InnerProduct}) {
      // The pairs are hits wanted and candidates rescored. {3, 3} leaves no spare candidate, so
      // the choice made from the codes decides the hits; {50, 5000} asks for more candidates than
      // there are rows.
      for (auto [k, candidates] : {std::pair<uint64_t, uint64_t>{10, 40}, {3, 3}, {50, 5000}}) {
        SCOPED_TRACE(std::string(accelerator) + " metric " + std::to_string(int(metric)) + " k " + std::to_string(k));
        const compute::PreparedQuery query = compute::prepare_query(random_vector(rng), metric);
        // Checks that the mapped road can scan this accelerator column. If it refused, the
        // comparison below could pass without the mapped scan taking part.
        EXPECT_TRUE(mapped_vector_topk(table, accelerator, std::span(&query, 1), candidates, CodeRows::Decoded).ok());
        auto fast = table_vector_rescore(table, "v", accelerator, query, k, candidates);
        auto merged = merged_vector_rescore(table, "v", accelerator, query, k, candidates);
        ASSERT_TRUE(fast.ok() && merged.ok());
        ASSERT_EQ(fast->size(), merged->size());
        for (size_t i = 0; i < fast->size(); ++i) {
          // The small integer vectors tie often, so equal ids at each rank also require both roads
          // to break ties alike.
          EXPECT_EQ((*fast)[i].id, (*merged)[i].id) << "hit " << i;
          EXPECT_EQ(std::bit_cast<uint32_t>((*fast)[i].distance), std::bit_cast<uint32_t>((*merged)[i].distance));
        }
      }
    }
  }
}

}  // namespace
}  // namespace zarn::storage
