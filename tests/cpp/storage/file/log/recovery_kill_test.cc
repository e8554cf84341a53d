// A writer process killed with SIGKILL at random moments of a mixed workload
// (inserts through the pending-row log, cell updates, every delete path,
// range patches, streaming rewrites and merges of the log) leaves a table
// that reopens with every acknowledged write and no duplicate or revived row.
#include <gtest/gtest.h>

#include <csignal>
#include <map>
#include <random>
#include <set>

#include "storage/table/table_storage.h"
#include "storage/file/write/cell_overlay.h"
#include "storage/file/delete/delete_patches.h"
#include "storage/file/delete/deletion_vectors.h"
#include "storage/file/mmap_scan/mapped_view.h"
#include "storage/file/write/row_log_fold.h"
#include "storage/file/log/row_log_append.h"
#include "storage/file/write/rewrite.h"
#include "storage/file/delete/soft_deletes.h"
#include "support/child_process.h"
#include "support/scratch_dir.h"
#include "support/table_rows.h"
#include "storage/table/table_deletes.h"
#include "storage/table/table_row_log.h"
#include "storage/engine/table_changes.h"

namespace zarn::storage {
namespace {

using testing::RowMap;
using testing::ScratchDir;
using testing::TestRow;

// Values of inserted rows follow from their ids, so the parent knows them.
TestRow inserted_row(uint64_t id) {
  // The x values run from 0.5 to 996.5, which keeps inserted rows within reach of the range
  // deletes. Id 1000 gives a = 7000, x = 3.5 and s = "new-1000".
  return TestRow{id, static_cast<int64_t>(id * 7), static_cast<double>(id % 997) + 0.5, "new-" + std::to_string(id)};
}

// The order matters: apply() and Writer::next() recognise deletes by comparing against
// kRangeDelete and kStoreDelete, so a new delete kind belongs between those two.
enum Kind : uint8_t { kInsert, kUpdate, kRangeDelete, kInPlaceDelete, kSoftDelete, kStoreDelete, kRewrite, kMerge };
// Must equal the number of kinds, since the next operation is drawn modulo this.
constexpr int kKinds = 8;

// What one operation changes: the ids it inserts, updates (to `a`) or
// deletes.
struct Op {
  uint8_t kind = kInsert;
  // Stays empty for rewrites and merges, which must change no row. Updates and deletes may name an
  // id twice.
  std::vector<uint64_t> ids;
  int64_t a = 0;
  // Inclusive bounds on x for a range delete. They are not sent to the parent, which needs only
  // the ids.
  double lo = 0, hi = 0;
};

// Both processes use this on their own models, so the parent can follow the child from the
// messages alone. A repeated id does no harm, as the second assignment or erase changes nothing.
void apply(RowMap& model, const Op& op) {
  for (uint64_t id : op.ids) {
    if (op.kind == kInsert) model[id] = inserted_row(id);
    if (op.kind == kUpdate && model.contains(id)) model[id].a = op.a;
    if (op.kind >= kRangeDelete && op.kind <= kStoreDelete) model.erase(id);
  }
}

// The child's side: chooses the next operation from its model and runs it
// the way the executors do (deletes of stored rows fold the log first).
struct Writer {
  std::mt19937 rng;
  RowMap model;

  // Draws three times with replacement, so the same id can appear more than once. An empty model
  // has to return early because the modulo below would divide by zero.
  std::vector<uint64_t> some_live_ids() {
    std::vector<uint64_t> ids;
    if (model.empty()) return ids;
    for (int k = 0; k < 3; ++k) ids.push_back(std::next(model.begin(), rng() % model.size())->first);
    return ids;
  }

  Op next(OnDemandStorage& t) {
    Op op;
    op.kind = static_cast<uint8_t>(rng() % kKinds);
    if (op.kind == kInsert) {
      const uint64_t n = 1 + rng() % 40;
      // The ids are predicted before the insert runs so that the parent knows them even if the
      // kill comes midway. With a next id of 201 and n = 3 they are 201, 202 and 203; run() fails
      // if the table hands out others.
      for (uint64_t i = 0; i < n; ++i) op.ids.push_back(t.next_id() + i);
    } else if (op.kind == kUpdate) {
      op.ids = some_live_ids();
      op.a = static_cast<int64_t>(rng() % 100000) - 50000;
    } else if (op.kind == kRangeDelete) {
      op.lo = rng() % 1000;
      op.hi = op.lo + rng() % 60;
      // Works out the affected ids from the model with both ends included and rows with a null x
      // left out. The delete itself must match the same rows, or the final comparison fails.
      for (const auto& [id, r] : model) {
        if (r.x && *r.x >= op.lo && *r.x <= op.hi) op.ids.push_back(id);
      }
    } else if (op.kind <= kStoreDelete) {
      op.ids = some_live_ids();
    }
    return op;
  }

  // Carries out one operation and updates the model only if every step succeeded; an error returns
  // before apply().
  Status run(TableStorage& s, const Op& op) {
    OnDemandStorage& t = s.file_object();
    switch (op.kind) {
      case kInsert: {
        std::vector<ValueRow> rows;
        for (uint64_t id : op.ids) {
          const TestRow r = inserted_row(id);
          rows.push_back({{"a", data::Value::int64(r.a)}, {"x", data::Value::float64(*r.x)},
                          {"s", data::Value::string(r.s)}});
        }
        ZARN_ASSIGN_OR_RETURN(std::vector<uint64_t> ids, append_delta_rows(s, rows));
        if (ids != op.ids) return other_error("ids handed out differ from the expected ones");
        break;
      }
      case kUpdate:
        for (uint64_t id : op.ids) t.edit_delta_store()->put(id, "a", data::Value::int64(op.a));
        ZARN_TRY(save_delta_store(t));
        break;
      case kStoreDelete:
        // Unlike the deletes under default, this one does not fold the log first, so the marked
        // ids may belong to rows still in it.
        t.edit_delta_store()->delete_rows(op.ids);
        ZARN_TRY(save_delta_store(t));
        break;
      case kRewrite:
        ZARN_TRY(rewrite_streaming(t, false));
        break;
      case kMerge:
        ZARN_TRY(merge_delta_file(t));
        break;
      default: {
        ZARN_TRY(merge_delta_file(t));
        if (op.kind == kRangeDelete) {
          auto done = stage_delete_patch(s, "x", op.lo, op.hi);
          if (done.is_error()) return done.error();
          // The patch did the whole delete. If it was not applicable, control goes on to the
          // general delete below with the ids already worked out.
          if (done.ok()) break;
        }
        // Only the in-place kind tries the delete on disk. Soft deletes, and range deletes without
        // a patch, start as not applicable and so take the general path.
        auto done = op.kind == kInPlaceDelete ? delete_ids_on_disk(s, op.ids) : FastPath<uint64_t>(not_applicable);
        if (done.is_error()) return done.error();
        if (!done.applicable()) {
          // The executors' road for every other delete.
          const std::vector<int64_t> ids(op.ids.begin(), op.ids.end());
          ZARN_TRY(delete_table_rows(s, ids));
        }
      }
    }
    apply(model, op);
    return ok_status();
  }
};

// Child to parent: an operation before it starts (tag 1), then its
// acknowledgement (tag 2).
void send(int fd, uint8_t tag, const Op& op) {
  // The layout is tag, kind, a, id count and then the ids, 14 bytes plus 8 per id, so 3 ids make
  // 38 bytes. receive() must read the fields in the same order and widths.
  std::string msg(1, static_cast<char>(tag));
  const uint32_t n = static_cast<uint32_t>(op.ids.size());
  msg.push_back(static_cast<char>(op.kind));
  msg.append(reinterpret_cast<const char*>(&op.a), 8);
  msg.append(reinterpret_cast<const char*>(&n), 4);
  msg.append(reinterpret_cast<const char*>(op.ids.data()), 8 * op.ids.size());
  (void)!::write(fd, msg.data(), msg.size());
}

// A pipe may hand over fewer bytes than asked, hence the loop. Returns false at the end of the
// pipe or on an error, and true at once when n is 0, as for an operation without ids.
bool read_exact(int fd, void* p, size_t n) {
  auto* out = static_cast<char*>(p);
  while (n > 0) {
    const ssize_t got = ::read(fd, out, n);
    if (got <= 0) return false;
    out += got;
    n -= static_cast<size_t>(got);
  }
  return true;
}

// A message cut off by the kill returns false, and the operation may then be only partly filled
// and must not be used.
bool receive(int fd, uint8_t& tag, Op& op) {
  uint32_t n = 0;
  if (!read_exact(fd, &tag, 1) || !read_exact(fd, &op.kind, 1) || !read_exact(fd, &op.a, 8) ||
      !read_exact(fd, &n, 4)) {
    return false;
  }
  op.ids.resize(n);
  return read_exact(fd, op.ids.data(), 8 * n);
}

// The table as a fresh reader sees it, cell updates applied, and how many
// live rows the files hold in all (duplicates counted).
struct TableView {
  RowMap rows;
  // Counted separately because a map keyed by id would hide a row stored twice.
  uint64_t raw_rows = 0;
};

TableView view_of(const std::string& path) {
  TableView v;
  v.rows = testing::read_table(path);
  auto store = DeltaStore::load(path);
  EXPECT_TRUE(store.ok());
  // Lays pending updates over the rows read. Only column a is looked at, since it is the one the
  // workload updates, and updates of ids without a row are passed over.
  for (const auto& [id, columns] : store->updates()) {
    auto row = v.rows.find(id);
    auto a = columns.find("a");
    if (row != v.rows.end() && a != columns.end() && a->second.value.kind() == data::ValueKind::Int64) {
      row->second.a = a->second.value.as_int64();
    }
  }
  const RowIdSet& deleted = store->deleted();
  auto file = OpenFile::open_read_only(path);
  MmapSlot slot;
  auto layout = read_file_layout(slot, file->fd());
  EXPECT_TRUE(layout.ok());
  for (const RowGroupMeta& g : layout->footer.row_groups) {
    if (g.row_count == 0) continue;
    std::vector<uint8_t> block(g.size);
    EXPECT_TRUE(read_at(slot, file->fd(), block.data(), block.size(), g.offset).ok());
    auto group = decode_row_group_block(block, g.first_id, g.row_count, {});
    EXPECT_TRUE(group.ok());
    for (uint64_t i = 0; i < group->ids.size(); ++i) {
      // Bit i % 8 of byte i / 8 marks row i as deleted, so row 10 is bit 2 of byte 1. Rows beyond
      // the end of the bitmap count as live.
      const bool dropped = i / 8 < group->deleted.size() && (group->deleted[i / 8] >> (i % 8)) & 1;
      v.raw_rows += !dropped && !deleted.contains(group->ids[i]);
    }
  }
  invalidate_mmap(slot);
  auto log = load_delta_file(path);
  if (log.ok() && *log) {
    // A row found both in a row group and in the log is counted twice here, which is how an
    // unfinished fold would show.
    for (uint64_t id : (*log)->ids) v.raw_rows += !deleted.contains(id);
  }
  return v;
}

// Compares the reopened table with the acknowledged model; the operation
// under way at the kill may have happened or not.
void expect_acknowledged(const TableView& now, const RowMap& model, const Op* in_flight, int round) {
  // The state the table would have if the interrupted operation had run to its end.
  RowMap with_op = model;
  if (in_flight) apply(with_op, *in_flight);
  // An id that only the interrupted operation would insert needs no check when the table lacks it,
  // since its absence matches the earlier state.
  std::set<uint64_t> ids;
  for (const auto& [id, r] : model) ids.insert(id);
  for (const auto& [id, r] : now.rows) ids.insert(id);
  for (uint64_t id : ids) {
    auto got = now.rows.find(id);
    auto before = model.find(id);
    auto after = with_op.find(id);
    const bool matches_before = got == now.rows.end() ? before == model.end()
                                                      : before != model.end() && got->second == before->second;
    const bool matches_after = got == now.rows.end() ? after == with_op.end()
                                                     : after != with_op.end() && got->second == after->second;
    // Each row is judged by itself, so an operation that took effect for only some of its ids
    // passes, while a row matching neither state fails.
    EXPECT_TRUE(matches_before || matches_after)
        << "round " << round << ": row " << id << (got == now.rows.end() ? " lost" : " wrong or revived");
  }
  EXPECT_EQ(now.raw_rows, now.rows.size()) << "round " << round << ": duplicate rows";
}

TEST(KillRecovery, AcknowledgedWritesSurviveAndNoRowComesBack) {
  // The fixed seed repeats the tables, the operation seeds and the acknowledgement counts, but not
  // the exact moment of each kill.
  std::mt19937 rng(4242);
  int round = 0;
  for (Durability durability : {Durability::Safe, Durability::Max}) {
    for (int k = 0; k < 8; ++k, ++round) {
      ScratchDir dir;
      const std::string path = (dir / "t.zarn").string();
      const auto rows = testing::make_rows(200, 50 + round);
      testing::write_table(path, rows, 40, round % 2 ? block_codec::kLz4 : block_codec::kNone);
      int pipe_fds[2];
      ASSERT_EQ(::pipe(pipe_fds), 0);
      const uint32_t seed = rng();
      const pid_t child = testing::spawn_child([&] {
        ::close(pipe_fds[0]);
        // Starts from the same rows as the parent's model, which the two keep in step through the
        // messages.
        Writer w{std::mt19937(seed), testing::to_map(rows)};
        auto opened = OnDemandStorage::open(path, durability);
        // The codes 2, 3 and 4 tell a failed open, operation and reopen apart. The loop below has
        // no other way out, so a healthy child ends only by the kill.
        if (!opened.ok()) return 2;
        auto s = std::make_shared<TableStorage>(*opened);
        for (;;) {
          const Op op = w.next(s->file_object());
          // Announced before it runs, so the parent knows what a kill may have left half done, and
          // acknowledged only after run() has returned success.
          send(pipe_fds[1], 1, op);
          if (!w.run(*s, op).ok()) return 3;
          send(pipe_fds[1], 2, op);
          // Reopens after about one operation in three, so later operations also start from state
          // read back from the files.
          if (w.rng() % 3 == 0) {
            auto reopened = OnDemandStorage::open(path, durability);
            if (!reopened.ok()) return 4;
            s = std::make_shared<TableStorage>(*reopened);
          }
        }
      });
      ::close(pipe_fds[1]);
      RowMap model = testing::to_map(rows);
      std::optional<Op> in_flight;
      auto take = [&](uint8_t tag, const Op& op) {
        if (tag == 1) {
          in_flight = op;
        } else {
          apply(model, op);
          in_flight.reset();
        }
      };
      // The kill lands while the operation after a random number of
      // acknowledgements runs, somewhere between its first and last write.
      const int acks_wanted = 3 + static_cast<int>(rng() % 25);
      // Waits for enough acknowledgements and for an operation to be announced after them. With
      // three wanted, the third acknowledgement clears in_flight, so the loop reads one more
      // message, the start of the fourth operation.
      for (int acks = 0; acks < acks_wanted || !in_flight;) {
        uint8_t tag = 0;
        Op op;
        ASSERT_TRUE(receive(pipe_fds[0], tag, op)) << "round " << round << ": the writer stopped";
        take(tag, op);
        acks += tag == 2;
      }
      // A random delay moves the kill around within the operation; volatile keeps the loop from
      // being optimised away. The child may get past the announced operation meanwhile.
      for (volatile uint32_t spin = rng() % 200000; spin > 0; spin = spin - 1) {
      }
      ::kill(child, SIGKILL);
      ASSERT_EQ(testing::wait_child(child), -1) << "round " << round << ": the writer failed";
      // Messages sent before the child died still count, so the pipe is drained before anything is
      // compared. The reads come to an end because the parent has closed its own write end and the
      // child's went with the process.
      uint8_t tag = 0;
      Op op;
      while (receive(pipe_fds[0], tag, op)) take(tag, op);
      ::close(pipe_fds[0]);

      // Opening comes before view_of() so that recovery has run on the files the view reads.
      auto reopened = OnDemandStorage::open(path, durability);
      ASSERT_TRUE(reopened.ok()) << "round " << round << ": " << reopened.error().message;
      const TableView now = view_of(path);
      expect_acknowledged(now, model, in_flight ? &*in_flight : nullptr, round);
      // Folding whatever the crash left changes no row.
      ASSERT_TRUE(merge_delta_file(**reopened).ok());
      // Compared with the view before the merge, not with the model, because the interrupted
      // operation may rightly have gone either way.
      const TableView merged = view_of(path);
      EXPECT_TRUE(merged.rows == now.rows) << "round " << round << ": the merge changed rows";
      EXPECT_EQ(merged.raw_rows, merged.rows.size()) << "round " << round;
    }
  }
}

}  // namespace
}  // namespace zarn::storage
