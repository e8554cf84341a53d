// The batched scan decoded ahead on worker threads: the same batches, in the
// same order, as the scan read on one thread, whatever the number of
// workers and the window; a cancelled statement and a reader that leaves
// early end it without waiting for the rest of the table.
#include "storage/reads/read_ahead.h"

#include <arrow/api.h>
#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "common/tasks/cancel.h"
#include "support/scratch_dir.h"
#include "support/table_file_builder.h"
#include "support/table_files.h"

namespace zarn::storage {
namespace {

using testing::ScratchDir;
using testing::TestGroup;
using Batches = std::vector<std::shared_ptr<arrow::RecordBatch>>;

constexpr uint64_t kEveryGroup = std::numeric_limits<uint64_t>::max();

// Groups of several shapes: plain and compressed bodies, deleted rows, a
// group of deleted rows only, NULLs, and an early group written before the
// text column existed.
std::shared_ptr<TableStorage> open_groups(const ScratchDir& dir, int groups) {
  std::vector<TestGroup> all;
  uint64_t id = 1;
  for (int k = 0; k < groups; ++k) {
    TestGroup g;
    const uint64_t n = 50 + 13 * static_cast<uint64_t>(k % 5);
    ColumnData::Int64 a;
    std::vector<std::string> texts;
    g.nulls.assign(2, std::vector<uint8_t>(bitmap_bytes(n), 0));
    for (uint64_t r = 0; r < n; ++r) {
      g.ids.push_back(id);
      a.values.push_back(static_cast<int64_t>(id * 3));
      texts.push_back("t" + std::to_string(id % 11));
      if (id % 9 == 0) g.nulls[1][r / 8] |= uint8_t(1u << (r % 8));
      if (id % 17 == 0) g.nulls[0][r / 8] |= uint8_t(1u << (r % 8));
      ++id;
    }
    if (k % 3 == 1) g.deleted = {0, 5, n - 1};
    if (k == 4) {
      g.deleted.clear();
      for (uint64_t r = 0; r < n; ++r) g.deleted.push_back(r);
    }
    if (k % 2 == 1) g.codec = block_codec::kLz4;
    g.columns = {ColumnData(a)};
    if (k != 0) g.columns.push_back(testing::strings(texts));
    all.push_back(std::move(g));
  }
  const std::string path = (dir / "t.zarn").string();
  testing::write_bytes(path, testing::build_table_file(testing::schema_a_name(), all));
  auto s = open_table_storage(path, Durability::Fast);
  EXPECT_TRUE(s.ok()) << s.error().message;
  return s.ok() ? *s : nullptr;
}

Batches read_in_order(TableStorage& s, const BatchScanRequest& request) {
  auto source = open_batch_scan(s, request);
  EXPECT_TRUE(source.ok() && *source);
  Batches out;
  for (;;) {
    auto next = (*source)->next();
    EXPECT_TRUE(next.ok());
    if (!next.ok() || !*next) return out;
    out.push_back(**next);
  }
}

std::unique_ptr<ReadAhead> start(TableStorage& s, const BatchScanRequest& request, size_t workers, size_t window) {
  auto sources = scan_batches(s, request, kEveryGroup);
  EXPECT_TRUE(sources.ok());
  auto scan = ReadAhead::start(std::move(sources).value(), workers, window);
  EXPECT_TRUE(scan.ok()) << scan.error().message;
  return std::move(scan).value();
}

TEST(ReadAhead, GivesTheBatchesOfTheScanInFileOrder) {
  ScratchDir dir;
  auto s = open_groups(dir, 23);
  ASSERT_TRUE(s);
  struct Case {
    std::vector<std::string> names;
    size_t workers, window;
  };
  const std::vector<Case> cases = {
      {{}, 1, 1}, {{}, 4, 8}, {{"name", "_id"}, 3, 1}, {{"a"}, 8, 2}, {{}, 64, 64},
  };
  for (const Case& c : cases) {
    const BatchScanRequest request{c.names, nullptr, false};
    const Batches expected = read_in_order(*s, request);
    ASSERT_GT(expected.size(), 10u);
    auto scan = start(*s, request, c.workers, c.window);
    Batches got;
    for (;;) {
      auto next = scan->next();
      ASSERT_TRUE(next.ok()) << next.error().message;
      if (!*next) break;
      got.push_back(**next);
    }
    ASSERT_EQ(got.size(), expected.size()) << c.workers << "/" << c.window;
    for (size_t i = 0; i < got.size(); ++i) EXPECT_TRUE(got[i]->Equals(*expected[i])) << "batch " << i;
    auto after = scan->next();  // used up stays used up
    ASSERT_TRUE(after.ok());
    EXPECT_FALSE(*after);
  }
}

TEST(ReadAhead, ACancelledStatementEndsTheScanWithItsError) {
  ScratchDir dir;
  auto s = open_groups(dir, 40);
  ASSERT_TRUE(s);
  CancelToken token;
  CancelScope scope(&token);
  auto scan = start(*s, BatchScanRequest{}, 2, 2);
  auto first = scan->next();
  ASSERT_TRUE(first.ok() && *first);
  token.cancel();
  size_t batches = 0;
  for (;;) {
    auto next = scan->next();
    if (!next.ok()) {
      EXPECT_EQ(next.error().kind, ErrorKind::Interrupted);
      break;
    }
    ASSERT_TRUE(*next) << "the scan ran to its end past the cancel";
    ++batches;
  }
  // At most the window's batches were decoded before the workers saw it.
  EXPECT_LE(batches, 4u);
}

TEST(ReadAhead, AReaderThatLeavesEarlyStopsTheWorkers) {
  ScratchDir dir;
  auto s = open_groups(dir, 40);
  ASSERT_TRUE(s);
  for (size_t workers : {1, 3, 8}) {
    auto scan = start(*s, BatchScanRequest{}, workers, 2);
    auto first = scan->next();
    ASSERT_TRUE(first.ok() && *first);
    scan.reset();  // joins the workers; a hang here fails the test by its timeout
  }
}

}  // namespace
}  // namespace zarn::storage
