/*
 * Tests the common helpers: text formatting, results that carry errors, parallel ranges,
 * whole-file writes, the Arrow setup and a value guarded by a reader-writer lock. The tests share
 * no state, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <numeric>

#include <arrow/api.h>
#include <arrow/compute/api.h>
#include <arrow/io/memory.h>
#include <arrow/ipc/reader.h>
#include <arrow/ipc/writer.h>

#include "common/arrow_support.h"
#include "common/format.h"
#include "common/files/fs.h"
#include "common/memory.h"
#include "common/tasks/parallel.h"
#include "common/result.h"

namespace zarn {
namespace {

// Placeholders are filled from left to right, and one without an argument stays in the text as {}.
// Floating-point values come out in plain decimal digits without an exponent, even 1e20 and
// 1.5e-7, and a whole 1.0 loses its fraction.
TEST(Format, PlaceholdersInOrder) {
  struct Case { std::string got, want; };
  const Case cases[] = {
      {format("Row not found: {}", uint64_t{42}), "Row not found: 42"},
      {format("Version mismatch: expected {}, got {}", 4u, 3u), "Version mismatch: expected 4, got 3"},
      {format("{} and {}", "a"), "a and {}"},
      {format("x={}", -7), "x=-7"},
      {format("{}", 1e20), "100000000000000000000"},
      {format("{}", 1.5e-7), "0.00000015"},
      {format("{}", 0.1), "0.1"},
      {format("{}", 1.0), "1"},
      {format("{}", -2.5f), "-2.5"},
      {format("{}", true), "true"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

Result<int> half(int x) {
  if (x % 2) return invalid_input("odd: {}", x);
  return x / 2;
}

// Each macro returns from this function at the first error, so the second halving runs only on a
// good first result.
Result<int> quarter(int x) {
  ZARN_ASSIGN_OR_RETURN(int h, half(x));
  ZARN_ASSIGN_OR_RETURN(int q, half(h));
  return q;
}

TEST(Result, PropagatesErrors) {
  ASSERT_TRUE(quarter(8).ok());
  EXPECT_EQ(*quarter(8), 2);
  // 6 halves to 3, and halving 3 fails. The message names 3, not 6, so the inner error arrives
  // unchanged.
  auto r = quarter(6);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, ErrorKind::InvalidInput);
  EXPECT_EQ(r.error().message, "odd: 3");
}

// An error counts as applicable: the fast path took the case on and failed, whereas not_applicable
// leaves it to another path.
TEST(FastPath, NotApplicableIsNotAnError) {
  FastPath<int> na = not_applicable;
  FastPath<int> v = 5;
  FastPath<int> e = invalid_data("bad");
  EXPECT_FALSE(na.applicable());
  EXPECT_FALSE(na.is_error());
  EXPECT_TRUE(v.ok());
  EXPECT_EQ(v.value(), 5);
  EXPECT_TRUE(e.applicable());
  EXPECT_TRUE(e.is_error());
}

TEST(Parallel, CoversEveryIndexOnce) {
  // Atomic counters, because ranges may run on several threads. A gap would leave a 0, and an
  // overlap a 2.
  std::vector<std::atomic<int>> hits(100000);
  parallel::for_range(hits.size(), 1000, [&](size_t b, size_t e) {
    for (size_t i = b; i < e; ++i) hits[i].fetch_add(1);
  });
  for (auto& h : hits) ASSERT_EQ(h.load(), 1);
  EXPECT_GE(parallel::concurrency(), 1u);
}

TEST(Fs, AtomicWriteReplacesWholeFile) {
  // The process id keeps test runs going on at the same time out of each other's directory.
  auto dir = std::filesystem::temp_directory_path() / ("zarn_fs_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::string path = (dir / "f.json").string();
  ASSERT_TRUE(fs::write_file_atomic(path, "first").ok());
  ASSERT_TRUE(fs::write_file_atomic(path, "second").ok());
  auto r = fs::read_file(path);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, "second");
  EXPECT_FALSE(fs::exists(path + ".tmp"));
  auto missing = fs::read_file((dir / "nope").string());
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind, ErrorKind::NotFound);
  std::filesystem::remove_all(dir);
}

TEST(Arrow, ComputeKernelsAndIpcRoundTrip) {
  // Comes before Sum, which needs its kernel registered.
  ASSERT_TRUE(ensure_arrow_compute().ok());
  arrow::Int64Builder b(memory::arrow_pool());
  ASSERT_TRUE(b.AppendValues({3, 1, 2}).ok());
  auto arr = *b.Finish();
  auto sum = arrow::compute::Sum(arr);
  ASSERT_TRUE(sum.ok()) << sum.status().ToString();
  EXPECT_EQ(sum->scalar_as<arrow::Int64Scalar>().value, 6);

  auto batch = arrow::RecordBatch::Make(arrow::schema({arrow::field("v", arrow::int64())}), 3, {arr});
  auto sink = *arrow::io::BufferOutputStream::Create();
  auto writer = *arrow::ipc::MakeStreamWriter(sink, batch->schema());
  ASSERT_TRUE(writer->WriteRecordBatch(*batch).ok());
  // Close writes the end of the stream, so it must come before the sink is finished.
  ASSERT_TRUE(writer->Close().ok());
  auto buf = *sink->Finish();
  auto reader = *arrow::ipc::RecordBatchStreamReader::Open(std::make_shared<arrow::io::BufferReader>(buf));
  std::shared_ptr<arrow::RecordBatch> back;
  ASSERT_TRUE(reader->ReadNext(&back).ok());
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->Equals(*batch));
  // The arrays are still alive here, so the pool must show memory in use.
  EXPECT_GT(memory::arrow_pool()->total_bytes_allocated(), 0);
}

}  // namespace
}  // namespace zarn

#include <thread>

#include "common/tasks/rw_locked.h"

namespace zarn {
namespace {

TEST(RwLocked, GuardsReadersAndWriters) {
  RwLocked<std::vector<int>> v;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      // The temporary guard from write() lives until the end of the statement, so push_back runs
      // under the lock. Four threads with 1000 pushes each give 4000 elements; a lost update would
      // show as fewer.
      for (int i = 0; i < 1000; ++i) v.write()->push_back(i);
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(v.read()->size(), 4000u);
  v.set({1, 2});
  EXPECT_EQ(v.snapshot(), (std::vector<int>{1, 2}));
}

}  // namespace
}  // namespace zarn
