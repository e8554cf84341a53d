// Every write road under injected file system failures: the failure is
// reported, the table opens again and holds exactly the rows whose stores
// were acknowledged.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

#include "common/files/fs_faults.h"
#include "storage/engine/engine_writes.h"
#include "storage/engine/storage_engine.h"
#include "support/engine_tables.h"
#include "support/scratch_dir.h"

namespace zarn::storage {
namespace {

using testing::read_who_seq;
using testing::ScratchDir;
using testing::who_seq_row;

// Selects the entry point in store_two: RowMaps passes one map per row to store_rows, Columns
// passes whole typed columns to store_rows_locked.
enum class Road { RowMaps, Columns };

struct Injection {
  fs::FaultOp op;
  fs::FaultKind kind;
};

// The enum values index the two arrays, so the names must stand in the order of those values, and
// a new operation or kind needs its name here or the lookup reads past the end.
std::string name_of(const Injection& f) {
  static const char* ops[] = {"write", "sync", "rename", "truncate"};
  static const char* kinds[] = {"ENOSPC", "EIO", "short write"};
  return std::string(ops[static_cast<int>(f.op)]) + " " + kinds[static_cast<int>(f.kind)];
}

// Both roads store the same two rows, who 1 with seq and seq + 1, so the tests need not know which
// road they run. Callers step seq by 2 to keep the values of their calls apart: 10 and 11, then 12
// and 13.
Result<std::vector<uint64_t>> store_two(Road road, const std::filesystem::path& table, int64_t seq,
                                        Durability durability) {
  if (road == Road::RowMaps) return store_rows(table, {who_seq_row(1, seq), who_seq_row(1, seq + 1)}, durability);
  TypedColumnBatch b;
  // The columns are matched by position: entry i of who and entry i of seq make row i, so both
  // need the same length.
  b.integers.emplace_back("who", std::vector<int64_t>{1, 1});
  b.integers.emplace_back("seq", std::vector<int64_t>{seq, seq + 1});
  return store_rows_locked(table, std::move(b), durability);
}

class InjectedFaults : public ::testing::TestWithParam<std::tuple<Road, Durability>> {};

// Keeps a set of the ids that successful stores returned and, after each attempt, compares it with
// the ids a newly opened table holds. The table lives through all twelve rounds of an injection,
// so damage left by one failure also shows in later rounds.
TEST_P(InjectedFaults, FailuresAreReportedAndOnlyAcknowledgedRowsStay) {
  const auto [road, durability] = GetParam();
  const Injection injections[] = {
      {fs::FaultOp::Write, fs::FaultKind::NoSpace}, {fs::FaultOp::Write, fs::FaultKind::ShortWrite},
      {fs::FaultOp::Sync, fs::FaultKind::Io},       {fs::FaultOp::Rename, fs::FaultKind::Io},
      {fs::FaultOp::Truncate, fs::FaultKind::Io},
  };
  for (const Injection& injection : injections) {
    ScratchDir dir;
    const auto table = dir / "t.zarn";
    std::set<uint64_t> acknowledged;
    // Stored without a fault, these three rows are there before the first failure and must outlast
    // all of them.
    auto first = store_rows(table, {who_seq_row(0, 0), who_seq_row(0, 1), who_seq_row(0, 2)}, durability);
    ASSERT_TRUE(first.ok()) << first.error().message;
    acknowledged.insert(first->begin(), first->end());
    int64_t seq = 10;
    for (uint64_t skip = 0; skip < 12; ++skip, seq += 2) {
      const uint64_t fired_before = fs::faults_fired();
      // The fault ends with the lambda, so the reading below runs on a working file system.
      Result<std::vector<uint64_t>> stored = [&] {
        fs::ScopedFault fault(injection.op, skip, injection.kind);
        return store_two(road, table, seq, durability);
      }();
      const bool fired = fs::faults_fired() != fired_before;
      const std::string where = name_of(injection) + ", call " + std::to_string(skip);
      // A store may succeed although a fault was set, for instance when it makes no more than skip
      // such calls. Its ids then count as acknowledged like any others.
      if (stored.ok()) {
        acknowledged.insert(stored->begin(), stored->end());
      } else {
        // A failed store adds no ids, and its error must come from a fault that fired in this very
        // round.
        EXPECT_TRUE(fired) << where << ": " << stored.error().message;
      }
      invalidate_engine_caches(table);
      // Opened as the writes were made, so that logged writes are replayed.
      const auto rows = read_who_seq(table, durability);
      const std::set<uint64_t> held(rows.ids.begin(), rows.ids.end());
      // The set alone would hide an id that was read twice, so its size is compared with that of
      // the list it was built from.
      ASSERT_EQ(held.size(), rows.ids.size()) << where << ": an id is held twice";
      // Equality checks both directions: a missing id is a lost acknowledged row, an extra one is
      // a row left by a failed call. If the first round fails, exactly the three starting ids must
      // be held; if it succeeds, five.
      ASSERT_EQ(held, acknowledged) << where;
    }
  }
}

// A caller told that its rows were not stored stores them again at once, on
// the same open table: the rows of the failed call must never join them.
TEST_P(InjectedFaults, ARetryAfterAFailureStoresTheRowsOnce) {
  const auto [road, durability] = GetParam();
  for (fs::FaultOp op : {fs::FaultOp::Write, fs::FaultOp::Sync, fs::FaultOp::Rename}) {
    ScratchDir dir;
    const auto table = dir / "t.zarn";
    std::set<uint64_t> acknowledged;
    // Each failed call is noted as op * 100 + skip, so operation value 1 at skip 3 reads as 103 in
    // the message below.
    std::vector<int> failures;
    auto first = store_rows(table, {who_seq_row(0, 0)}, durability);
    ASSERT_TRUE(first.ok());
    acknowledged.insert(first->begin(), first->end());
    int64_t seq = 10;
    // The caches are left alone within this loop, so that each retry and each later store meets
    // whatever the failed call left in memory.
    for (uint64_t skip = 0; skip < 8; ++skip, seq += 2) {
      Result<std::vector<uint64_t>> stored = [&] {
        fs::ScopedFault fault(op, skip, fs::FaultKind::Io);
        return store_two(road, table, seq, durability);
      }();
      if (!stored.ok()) {
        failures.push_back(int(op) * 100 + int(skip));
        // The retry passes the same seq values, now without a fault. Rows of the failed call that
        // had stayed behind would appear beside these with equal seq.
        stored = store_two(road, table, seq, durability);
      }
      ASSERT_TRUE(stored.ok()) << stored.error().message;
      acknowledged.insert(stored->begin(), stored->end());
    }
    invalidate_engine_caches(table);
    const auto rows = read_who_seq(table, durability);
    // Rows stored twice can carry different ids, so they are recognised by seq, which is unique to
    // each call; the multiset keeps the duplicates for counting.
    std::multiset<int64_t> seqs;
    for (const auto& [who, s] : rows.cells) seqs.insert(s);
    for (int64_t s : seqs) ASSERT_EQ(seqs.count(s), 1u) << "seq " << s << " stored twice; failed calls (op*100+skip): " << ::testing::PrintToString(failures);
    // Ids returned by a first try or by its retry must be the ones held, with none missing and
    // none added.
    EXPECT_EQ(std::set<uint64_t>(rows.ids.begin(), rows.ids.end()), acknowledged);
  }
}

// Column-wise stores whose vector bytes take many write calls: a failure at
// any call, in the middle of the vectors too, leaves none of the call's rows,
// and every stored row reads back the vector it was given.
TEST(InjectedFaults, AVectorStoreOfManyWriteCallsIsKeptWholeOrNotAtAll) {
  constexpr size_t kRows = 1500, kDim = 64;  // 384 KB of vectors
  // Component k of a row is its seq plus 0.25 * k, so the right vector can be worked out from the
  // stored seq alone: seq 1500 has 1500.75 at k = 3. The values used here are exact in a float,
  // which allows comparing with equality.
  auto batch = [&](int64_t seq) {
    TypedColumnBatch b;
    std::vector<int64_t> seqs(kRows);
    VectorRows vectors;
    std::vector<float> row(kDim);
    for (size_t i = 0; i < kRows; ++i) {
      seqs[i] = seq + int64_t(i);
      for (size_t k = 0; k < kDim; ++k) row[k] = float(seqs[i]) + 0.25f * float(k);
      vectors.push_back({reinterpret_cast<const uint8_t*>(row.data()), kDim * 4});
    }
    b.integers.emplace_back("seq", std::move(seqs));
    b.vectors.emplace_back("v", std::move(vectors));
    return b;
  };
  for (fs::FaultKind kind : {fs::FaultKind::NoSpace, fs::FaultKind::ShortWrite}) {
    ScratchDir dir;
    const auto table = dir / "t.zarn";
    uint64_t acknowledged = 0;
    int64_t seq = 0;
    auto first = store_rows_locked(table, batch(seq), Durability::Fast);
    ASSERT_TRUE(first.ok()) << first.error().message;
    acknowledged += first->size();
    size_t failed = 0;
    for (uint64_t skip = 0; skip < 12; ++skip) {
      // seq moves on after a failed store too, so values from different calls never overlap: the
      // first faulted call uses 1500 to 2999, the next 3000 to 4499.
      seq += int64_t(kRows);
      const uint64_t fired_before = fs::faults_fired();
      Result<std::vector<uint64_t>> stored = [&] {
        fs::ScopedFault fault(fs::FaultOp::Write, skip, kind);
        return store_rows_locked(table, batch(seq), Durability::Fast);
      }();
      if (stored.ok()) {
        acknowledged += stored->size();
      } else {
        ++failed;
        EXPECT_NE(fs::faults_fired(), fired_before) << skip << ": " << stored.error().message;
      }
      invalidate_engine_caches(table);
      // Opened anew after each store, so the columns come from the file and not from the object
      // that wrote them.
      auto opened = OnDemandStorage::open(table.string(), Durability::Fast);
      ASSERT_TRUE(opened.ok()) << opened.error().message;
      auto columns = read_columns_range(**opened, std::vector<std::string>{"seq", "v"}, 0, std::nullopt);
      ASSERT_TRUE(columns.ok()) << columns.error().message;
      const auto& seqs = std::get<ColumnData::Int64>(columns->at("seq").variant()).values;
      const auto& vectors = std::get<ColumnData::FixedList>(columns->at("v").variant());
      ASSERT_EQ(seqs.size(), acknowledged) << "fault at write call " << skip;
      // A row's vector takes 64 * 4 = 256 bytes, so the 1500 rows of the first store alone give
      // 384000. Checking the size first keeps the copies below within the data.
      ASSERT_EQ(vectors.data.size(), acknowledged * kDim * 4) << "fault at write call " << skip;
      for (size_t i = 0; i < seqs.size(); ++i) {
        float got[kDim];
        // Row i starts at byte i * 256. The bytes are copied into a float array because the raw
        // buffer need not be aligned for floats.
        std::memcpy(got, vectors.data.data() + i * kDim * 4, sizeof got);
        for (size_t k = 0; k < kDim; ++k)
          ASSERT_EQ(got[k], float(seqs[i]) + 0.25f * float(k)) << "row " << i << ", fault at write call " << skip;
      }
    }
    // The early calls fail; those past the store's last write call succeed.
    EXPECT_GE(failed, 6u);
    EXPECT_LT(failed, 12u);
  }
}

// Two roads and three durabilities give six runs of each parameterised test.
INSTANTIATE_TEST_SUITE_P(Roads, InjectedFaults,
                         ::testing::Combine(::testing::Values(Road::RowMaps, Road::Columns),
                                            ::testing::Values(Durability::Fast, Durability::Safe, Durability::Max)));

}  // namespace
}  // namespace zarn::storage
