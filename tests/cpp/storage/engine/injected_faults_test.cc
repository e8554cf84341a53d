// Every write road under injected file system failures: the failure is
// reported, the table opens again and holds exactly the rows whose stores
// were acknowledged.
#include <gtest/gtest.h>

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

enum class Road { RowMaps, Columns };

struct Injection {
  fs::FaultOp op;
  fs::FaultKind kind;
};

std::string name_of(const Injection& f) {
  static const char* ops[] = {"write", "sync", "rename", "truncate"};
  static const char* kinds[] = {"ENOSPC", "EIO", "short write"};
  return std::string(ops[static_cast<int>(f.op)]) + " " + kinds[static_cast<int>(f.kind)];
}

Result<std::vector<uint64_t>> store_two(Road road, const std::filesystem::path& table, int64_t seq,
                                        Durability durability) {
  if (road == Road::RowMaps) return store_rows(table, {who_seq_row(1, seq), who_seq_row(1, seq + 1)}, durability);
  TypedColumnBatch b;
  b.integers.emplace_back("who", std::vector<int64_t>{1, 1});
  b.integers.emplace_back("seq", std::vector<int64_t>{seq, seq + 1});
  return store_rows_locked(table, std::move(b), durability);
}

class InjectedFaults : public ::testing::TestWithParam<std::tuple<Road, Durability>> {};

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
    auto first = store_rows(table, {who_seq_row(0, 0), who_seq_row(0, 1), who_seq_row(0, 2)}, durability);
    ASSERT_TRUE(first.ok()) << first.error().message;
    acknowledged.insert(first->begin(), first->end());
    int64_t seq = 10;
    for (uint64_t skip = 0; skip < 12; ++skip, seq += 2) {
      const uint64_t fired_before = fs::faults_fired();
      Result<std::vector<uint64_t>> stored = [&] {
        fs::ScopedFault fault(injection.op, skip, injection.kind);
        return store_two(road, table, seq, durability);
      }();
      const bool fired = fs::faults_fired() != fired_before;
      const std::string where = name_of(injection) + ", call " + std::to_string(skip);
      if (stored.ok()) {
        acknowledged.insert(stored->begin(), stored->end());
      } else {
        EXPECT_TRUE(fired) << where << ": " << stored.error().message;
      }
      invalidate_engine_caches(table);
      // Opened as the writes were made, so that logged writes are replayed.
      const auto rows = read_who_seq(table, durability);
      const std::set<uint64_t> held(rows.ids.begin(), rows.ids.end());
      ASSERT_EQ(held.size(), rows.ids.size()) << where << ": an id is held twice";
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
    std::vector<int> failures;
    auto first = store_rows(table, {who_seq_row(0, 0)}, durability);
    ASSERT_TRUE(first.ok());
    acknowledged.insert(first->begin(), first->end());
    int64_t seq = 10;
    for (uint64_t skip = 0; skip < 8; ++skip, seq += 2) {
      Result<std::vector<uint64_t>> stored = [&] {
        fs::ScopedFault fault(op, skip, fs::FaultKind::Io);
        return store_two(road, table, seq, durability);
      }();
      if (!stored.ok()) {
        failures.push_back(int(op) * 100 + int(skip));
        stored = store_two(road, table, seq, durability);
      }
      ASSERT_TRUE(stored.ok()) << stored.error().message;
      acknowledged.insert(stored->begin(), stored->end());
    }
    invalidate_engine_caches(table);
    const auto rows = read_who_seq(table, durability);
    std::multiset<int64_t> seqs;
    for (const auto& [who, s] : rows.cells) seqs.insert(s);
    for (int64_t s : seqs) ASSERT_EQ(seqs.count(s), 1u) << "seq " << s << " stored twice; failed calls (op*100+skip): " << ::testing::PrintToString(failures);
    EXPECT_EQ(std::set<uint64_t>(rows.ids.begin(), rows.ids.end()), acknowledged);
  }
}

INSTANTIATE_TEST_SUITE_P(Roads, InjectedFaults,
                         ::testing::Combine(::testing::Values(Road::RowMaps, Road::Columns),
                                            ::testing::Values(Durability::Fast, Durability::Safe, Durability::Max)));

}  // namespace
}  // namespace zarn::storage
