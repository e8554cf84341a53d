// Numeric cells written in place into a table file, stopped at every step: a
// child process is killed at each file write, sync and rename of a change in
// turn (and, in this process, each write fails in turn); the table then
// reads with the change whole or not at all, and no journal is left once it
// is opened again. A change wider than a chunk's packing moves its row
// groups and is stopped at every step alike.
#include <gtest/gtest.h>

#include <arrow/api.h>

#include <filesystem>

#include "common/files/fs.h"
#include "common/files/fs_faults.h"
#include "query/executor/core/open_storage_cache.h"
#include "query/executor/dispatch/entry.h"
#include "storage/file/delete/delete_patches.h"
#include "storage/file/delete/deletion_write.h"
#include "storage/file/format/row_group.h"
#include "storage/file/mmap_scan/mapped_view.h"
#include "storage/file/on_demand_storage.h"
#include "storage/file/read/id_reads.h"
#include "storage/file/write/in_place_numeric.h"
#include "support/child_process.h"
#include "support/le_bytes.h"
#include "support/sample_rows.h"
#include "support/scratch_dir.h"

namespace zarn::storage {
namespace {

using testing::ScratchDir;

constexpr int kRows = 2000;

class InPlaceNumeric : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(run("CREATE TABLE t (k BIGINT, f DOUBLE, g DOUBLE, z BIGINT)").ok());
    // Three row groups, floats stored plain, z (all 0) packed to no bits.
    for (int part = 0; part < 3; ++part) {
      std::string values;
      for (int k = part * kRows; k < (part + 1) * kRows; ++k)
        values += std::string(values.empty() ? "" : ", ") + "(" + std::to_string(k) + ", " + std::to_string(k) +
                  ".5, " + std::to_string(-k) + ".25, 0)";
      ASSERT_TRUE(run("INSERT INTO t VALUES " + values).ok());
      auto table = query::get_or_open_table_storage(path());
      ASSERT_TRUE(table.ok());
      ASSERT_TRUE((*table)->flush().ok());
    }
    before_ = cells();
  }
  void TearDown() override {
    fs::disarm_faults();
    query::evict_table_storage(path());
  }

  std::filesystem::path path() const { return dir_ / "t.zarn"; }

  Result<query::ExecutionResult> run(const std::string& sql) {
    query::ExecutionContext ctx{.base_dir = dir_.path(), .default_table_path = path(), .session = session_};
    return query::execute_in_context(ctx, sql);
  }

  struct Cells {
    double f = 0, g = 0;
    int64_t z = 0;
    bool operator==(const Cells&) const = default;
  };

  // f, g and z of every row, read by a fresh open.
  std::vector<Cells> cells() {
    query::evict_table_storage(path());
    auto r = run("SELECT f, g, z FROM t ORDER BY k");
    EXPECT_TRUE(r.ok()) << r.error().message;
    auto batch = query::execution_result_to_batch(std::move(*r));
    EXPECT_TRUE(batch.ok());
    const auto& f = static_cast<const arrow::DoubleArray&>(*(*batch)->GetColumnByName("f"));
    const auto& g = static_cast<const arrow::DoubleArray&>(*(*batch)->GetColumnByName("g"));
    const auto& z = static_cast<const arrow::Int64Array&>(*(*batch)->GetColumnByName("z"));
    std::vector<Cells> out;
    for (int64_t i = 0; i < f.length(); ++i) out.push_back(Cells{f.Value(i), g.Value(i), z.Value(i)});
    return out;
  }

  // The change: f = 1 and g = 2 (outside every later group's zone map) on
  // every row with k in [10, 5000]; `wide` sets z = 2^40 too, which its
  // packing cannot take.
  static constexpr int64_t kWide = int64_t{1} << 40;
  static FastPath<InPlaceOutcome> change(OnDemandStorage& t, bool wide = false) {
    std::vector<InPlaceColumn> columns = {{"f", {std::bit_cast<uint64_t>(1.0)}},
                                          {"g", {std::bit_cast<uint64_t>(2.0)}}};
    if (wide) columns.push_back({"z", {uint64_t(kWide)}});
    return update_numeric_in_place_by_range(t, "k", 10, 5000, columns);
  }

  std::vector<Cells> changed(bool wide = false) const {
    auto out = before_;
    for (int k = 10; k <= 5000; ++k) out[size_t(k)] = {1.0, 2.0, wide ? kWide : 0};
    return out;
  }

  ScratchDir dir_;
  std::shared_ptr<query::SessionVariables> session_ = std::make_shared<query::SessionVariables>();
  std::vector<Cells> before_;
};

TEST_F(InPlaceNumeric, AKillAtAnyStepLeavesTheChangeWholeOrAbsent) {
  query::evict_table_storage(path());
  const auto original = fs::read_file(path().string());
  ASSERT_TRUE(original.ok());
  for (bool wide : {false, true})
  for (auto [op, durability] : {std::pair{fs::FaultOp::Write, Durability::Fast},
                                {fs::FaultOp::Write, Durability::Safe}, {fs::FaultOp::Sync, Durability::Safe},
                                {fs::FaultOp::Rename, Durability::Safe}, {fs::FaultOp::Truncate, Durability::Safe}}) {
    bool finished = false;
    for (uint64_t step = 0; !finished && step < 64; ++step) {
      query::evict_table_storage(path());
      const pid_t child = testing::spawn_child([&, op = op, durability = durability] {
        auto t = OnDemandStorage::open(path().string(), durability);
        if (!t.ok()) return 2;
        fs::arm_fault(op, step, fs::FaultKind::Kill);
        auto done = change(**t, wide);
        return done.applicable() && !done.is_error() ? 0 : 3;
      });
      const int code = testing::wait_child(child);
      ASSERT_NE(code, 2);
      ASSERT_NE(code, 3) << "the change was not made in place";
      finished = code == 0;
      const auto now = cells();
      EXPECT_TRUE(now == before_ || now == changed(wide)) << "op " << int(op) << " step " << step << " wide " << wide;
      EXPECT_FALSE(std::filesystem::exists(in_place_journal_path(path().string())));
      EXPECT_FALSE(has_interrupted_deletion(path().string()));
      // Back to the rows as they were for the next step: the moved groups
      // as the original file holds them, so that the next change moves them.
      if (wide) {
        query::evict_table_storage(path());
        ASSERT_TRUE(fs::write_file_atomic(path().string(), *original, false).ok());
        ASSERT_EQ(cells(), before_);
      } else if (now != before_) {
        auto t = OnDemandStorage::open(path().string(), Durability::Fast);
        ASSERT_TRUE(t.ok());
        for (const char* column : {"f", "g"}) {
          std::vector<uint64_t> ids;
          InPlaceColumn old{column, {}};
          for (int k = 10; k <= 5000; ++k) {
            ids.push_back(uint64_t(k + 1));
            old.bits.push_back(std::bit_cast<uint64_t>(column[0] == 'f' ? before_[k].f : before_[k].g));
          }
          ASSERT_TRUE(update_numeric_in_place(**t, ids, std::span(&old, 1)).applicable());
        }
        ASSERT_EQ(cells(), before_);
      }
    }
    EXPECT_TRUE(finished) << "op " << int(op) << " wide " << wide;
  }
}

TEST_F(InPlaceNumeric, AFailedWriteChangesNothing) {
  query::evict_table_storage(path());
  const auto original = fs::read_file(path().string());
  ASSERT_TRUE(original.ok());
  for (bool wide : {false, true}) {
    bool finished = false;
    for (uint64_t step = 0; !finished && step < 64; ++step) {
      query::evict_table_storage(path());
      auto t = OnDemandStorage::open(path().string(), Durability::Safe);
      ASSERT_TRUE(t.ok());
      const uint64_t fired = fs::faults_fired();
      fs::arm_fault(fs::FaultOp::Write, step, fs::FaultKind::ShortWrite);
      auto done = change(**t, wide);
      fs::disarm_faults();
      ASSERT_TRUE(done.applicable());
      finished = fs::faults_fired() == fired;
      // A failed write leaves nothing. Of a moving change, one past its last
      // step (the retiring of its spent redo record) leaves it whole.
      if (finished || !wide) {
        EXPECT_EQ(done.is_error(), !finished) << step << " wide " << wide;
      }
      EXPECT_EQ(cells(), done.is_error() ? before_ : changed(wide)) << step << " wide " << wide;
      if (!done.is_error()) {
        EXPECT_EQ(done.value().rows, std::vector<uint64_t>{4991});
      }
      EXPECT_FALSE(std::filesystem::exists(in_place_journal_path(path().string())));
      if (!done.is_error()) {
        query::evict_table_storage(path());
        ASSERT_TRUE(fs::write_file_atomic(path().string(), *original, false).ok());
      }
    }
    EXPECT_TRUE(finished) << "the change never finished, wide " << wide;
  }
}

TEST_F(InPlaceNumeric, RowsAlreadyHoldingTheValuesAreCountedNotWritten) {
  auto t = OnDemandStorage::open(path().string(), Durability::Fast);
  ASSERT_TRUE(t.ok());
  const auto first = change(**t);
  ASSERT_TRUE(first.applicable() && !first.is_error());
  EXPECT_TRUE(first.value().written);
  const auto again = change(**t);
  ASSERT_TRUE(again.applicable() && !again.is_error());
  EXPECT_FALSE(again.value().written);
  EXPECT_EQ(again.value().rows, std::vector<uint64_t>{4991});
  // By id: a missing id and a repeated one (the later value wins).
  InPlaceColumn f{"f", {std::bit_cast<uint64_t>(7.0), std::bit_cast<uint64_t>(8.0), std::bit_cast<uint64_t>(9.0)}};
  const std::vector<uint64_t> ids = {3, 999999, 3};
  const auto by_id = update_numeric_in_place(**t, ids, std::span(&f, 1));
  ASSERT_TRUE(by_id.applicable() && !by_id.is_error());
  EXPECT_EQ(by_id.value().rows, (std::vector<uint64_t>{1, 0, 1}));
  EXPECT_EQ(cells()[2].f, 9.0);
  // Columns the writer does not take.
  InPlaceColumn id{"_id", {1}};
  EXPECT_FALSE(update_numeric_in_place(**t, std::vector<uint64_t>{3}, std::span(&id, 1)).applicable());
  InPlaceColumn missing{"nope", {1}};
  EXPECT_FALSE(update_numeric_in_place(**t, std::vector<uint64_t>{3}, std::span(&missing, 1)).applicable());
}

// A filter chunk that does not decode is the change's invalid-data error,
// and nothing is written.
TEST_F(InPlaceNumeric, ADamagedFilterChunkIsAnErrorAndNothingIsWritten) {
  query::evict_table_storage(path());
  uint64_t at = 0;
  {
    auto t = OnDemandStorage::open(path().string(), Durability::Fast);
    ASSERT_TRUE(t.ok());
    auto footer = load_footer_cached(**t);
    ASSERT_TRUE(footer.ok() && *footer);
    const FileFooter& f = **footer;
    ASSERT_GE(f.row_groups.size(), 2u);
    // Where k's chunk starts in the second group.
    const RowGroupMeta& g = f.row_groups[1];
    at = g.offset + kRowGroupHeaderSize + f.chunk_index[1][0] + bitmap_bytes(g.row_count);
  }
  auto bytes = fs::read_file(path().string());
  ASSERT_TRUE(bytes.ok());
  std::string damaged = *bytes;
  damaged[at] = 2;          // a bit-packed chunk
  damaged[at + 9] = char(200);  // of a width no reader takes
  ASSERT_TRUE(fs::write_file_atomic(path().string(), damaged, false).ok());
  auto t = OnDemandStorage::open(path().string(), Durability::Fast);
  ASSERT_TRUE(t.ok());
  const auto done = change(**t);
  ASSERT_TRUE(done.is_error());
  EXPECT_EQ(done.error().kind, ErrorKind::InvalidData);
  EXPECT_EQ(*fs::read_file(path().string()), damaged);
}

TEST_F(InPlaceNumeric, AJournalThatDescribesNoChangeIsDroppedUnapplied) {
  const std::string journal = in_place_journal_path(path().string());
  query::evict_table_storage(path());
  const auto identity = file_identity(path().string());
  ASSERT_TRUE(identity.has_value());
  uint64_t footer_offset = 0;
  {
    auto t = OnDemandStorage::open(path().string(), Durability::Fast);
    ASSERT_TRUE(t.ok());
    footer_offset = (*t)->footer_offset();
  }
  auto journal_of = [&](uint64_t inode, uint64_t offset) {
    testing::LeBytes b;
    b.raw("ZRNU").u64(identity->device).u64(inode).u64(identity->length).u64(footer_offset).u64(1);
    b.u64(offset).u64(8).u64(0x4141414141414141);
    return std::string(b.b.begin(), b.b.end());
  };
  // Cut short, of another file, reaching past the end of the file.
  for (const std::string& bytes : {std::string("ZRNU\x01"), journal_of(identity->inode + 1, 4096),
                                   journal_of(identity->inode, identity->length - 4)}) {
    ASSERT_TRUE(fs::write_file_atomic(journal, bytes, false).ok());
    EXPECT_EQ(cells(), before_);
    EXPECT_FALSE(std::filesystem::exists(journal));
    EXPECT_EQ(file_identity(path().string())->length, identity->length);
  }
}

// A later group may repeat an id (its older copy deleted, or still live) and
// a group's ids may have gaps: the write changes the copy every read by id
// takes, the latest live one, and only that.
TEST(InPlaceNumericById, WritesTheCopyReadsByIdTake) {
  ScratchDir dir;
  const std::string path = (dir / "t.zarn").string();
  std::vector<uint64_t> older_ids, later_ids{15, 25, 40};
  for (uint64_t id = 10; id < 30; ++id) older_ids.push_back(id);
  for (uint64_t id = 200; id < 500; id += 2) later_ids.push_back(id);
  testing::TestGroup older = testing::sample_group(0, older_ids);
  older.deleted = {5, 10};  // ids 15 and 20
  testing::write_bytes(path, testing::build_table_file(testing::sample_schema(),
                                                       {older, testing::sample_group(100, later_ids)}));
  auto t = OnDemandStorage::open(path, Durability::Fast);
  ASSERT_TRUE(t.ok()) << t.error().message;
  struct Case {
    uint64_t id;
    uint64_t rows;  // 1 when a live copy has the id
  };
  // 15: deleted in the older group, live in the later; 25: live in both;
  // 12: only in the older; 20: deleted; 31: in no group; 400: past a gap.
  const Case cases[] = {{15, 1}, {25, 1}, {12, 1}, {20, 0}, {31, 0}, {400, 1}};
  std::vector<uint64_t> ids, expected;
  InPlaceColumn real{"real", {}};
  for (const Case& c : cases) {
    ids.push_back(c.id);
    expected.push_back(c.rows);
    real.bits.push_back(std::bit_cast<uint64_t>(double(c.id) + 0.5));
  }
  const auto done = update_numeric_in_place(**t, ids, std::span(&real, 1));
  ASSERT_TRUE(done.applicable() && !done.is_error());
  EXPECT_EQ(done.value().rows, expected);
  for (const Case& c : cases) {
    if (!c.rows) continue;
    auto row = read_stored_row(**t, c.id);
    ASSERT_TRUE(row.ok() && row->has_value()) << c.id;
    for (const auto& [name, v] : **row)
      if (name == "real") EXPECT_EQ(v, data::Value::float64(double(c.id) + 0.5)) << c.id;
  }
  // The older copy of 25 and every other row keep their values.
  auto unchanged = read_stored_row(**t, 26);
  ASSERT_TRUE(unchanged.ok() && unchanged->has_value());
  for (const auto& [name, v] : **unchanged)
    if (name == "real") EXPECT_EQ(v, testing::sample_value(6, 16));
}

}  // namespace
}  // namespace zarn::storage
