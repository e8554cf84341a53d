#include "storage/file/log/wal_recovery.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <tuple>
#include <unordered_map>

#include "common/files/fs.h"
#include "storage/file/log/row_log.h"
#include "storage/durability/active_transactions.h"

namespace zarn::storage {

namespace {

Result<uint64_t> file_length(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return os_error("stat " + path, errno);
  return static_cast<uint64_t>(st.st_size);
}

// The transaction of a record that inserts or deletes rows (0 outside one),
// or nothing for other kinds.
std::optional<uint64_t> row_change_txn(const WalRecord& r) {
  if (auto* i = std::get_if<WalInsert>(&r)) return i->txn_id;
  if (std::get_if<WalBatchInsert>(&r)) return uint64_t{0};
  if (auto* d = std::get_if<WalDelete>(&r)) return d->txn_id;
  return std::nullopt;
}

// The inserted ids of an insert record as [first, first + count).
std::optional<std::pair<uint64_t, uint64_t>> inserted_range(const WalRecord& r) {
  if (auto* i = std::get_if<WalInsert>(&r)) return std::pair{i->row_id, uint64_t{1}};
  if (auto* b = std::get_if<WalBatchInsert>(&r)) return std::pair{b->first_row_id, uint64_t{b->rows.size()}};
  return std::nullopt;
}

}  // namespace

uint64_t wal_replay_start(const std::string& log_path, uint64_t length) {
  auto marker = fs::read_file(wal_marker_path(log_path));
  if (!marker.ok() || marker->size() != 8) return kWalHeaderSize;
  uint64_t c = 0;
  std::memcpy(&c, marker->data(), 8);
  return c >= kWalHeaderSize && c <= length ? c : kWalHeaderSize;
}

Result<bool> wal_needs_replay(const std::string& log_path) {
  ZARN_ASSIGN_OR_RETURN(uint64_t length, file_length(log_path));
  if (length <= kWalHeaderSize) return false;
  return wal_replay_start(log_path, length) != length;
}

Result<WalReplay> replay_wal(const std::string& log_path, uint64_t file_next_id) {
  ZARN_ASSIGN_OR_RETURN(uint64_t length, file_length(log_path));
  uint64_t start = wal_replay_start(log_path, length);
  ZARN_ASSIGN_OR_RETURN(WalContents contents, read_wal_header(log_path));
  // A crash while appending leaves a torn last record; the writer cuts it
  // when it reopens the log. Refusing to open over it would lock the table
  // out for good, so the records before it are what the log holds.
  const WalFrames walked = scan_wal_frames(contents);
  if (start != length && std::none_of(walked.frames.begin(), walked.frames.end(),
                                      [&](const auto& f) { return f.first == start; })) {
    start = kWalHeaderSize;
  }
  // A batch whose rows all lie below `file_next_id` is in the table file:
  // nothing below reads it, so its rows are not decoded (a log that only
  // grows holds mostly such batches). Records of other kinds are small and
  // decoded wherever they lie. Decoding stops at the first record that does
  // not decode.
  std::vector<std::pair<uint64_t, WalRecord>> records;
  for (const auto& [offset, frame] : walked.frames) {
    if (auto batch = wal_frame_batch_ids(frame)) {
      const auto [first, count] = *batch;
      if (first > UINT64_MAX - count || first + count <= file_next_id) continue;
    }
    Result<WalRecord> record = decode_wal_frame(frame);
    if (!record.ok()) break;
    records.emplace_back(offset, std::move(record).value());
  }

  std::unordered_set<uint64_t> committed;
  for (const auto& [offset, r] : records) {
    if (auto* c = std::get_if<WalCommit>(&r)) committed.insert(c->txn_id);
  }
  auto is_committed = [&](uint64_t txn) { return committed.contains(txn); };

  WalReplay out;
  for (const auto& [offset, r] : records) {
    if (auto* i = std::get_if<WalInsert>(&r)) {
      if (i->txn_id != 0 && !is_committed(i->txn_id) && !transaction_is_active(i->txn_id)) {
        out.uncommitted_ids.insert(i->row_id);
      }
    } else if (auto* d = std::get_if<WalDelete>(&r)) {
      if (d->txn_id != 0 && is_committed(d->txn_id) && !transaction_is_active(d->txn_id)) {
        out.deleted_ids.push_back(d->row_id);
      }
    }
  }

  // Updates are applied only for transactions whose begin, updates and
  // commit the log holds; they come out in log order.
  std::unordered_map<uint64_t, std::vector<std::tuple<uint64_t, uint64_t, const WalUpdate*>>> open_txns;
  std::vector<std::tuple<uint64_t, uint64_t, const WalUpdate*>> applied;
  for (const auto& [offset, r] : records) {
    if (auto* b = std::get_if<WalBegin>(&r)) {
      open_txns[b->txn_id].clear();
    } else if (auto* u = std::get_if<WalUpdate>(&r)) {
      if (offset < start) continue;
      auto it = open_txns.find(u->txn_id);
      if (it != open_txns.end()) it->second.emplace_back(offset, u->row_id, u);
    } else if (auto* c = std::get_if<WalCommit>(&r)) {
      auto it = open_txns.find(c->txn_id);
      if (it == open_txns.end()) continue;
      if (!transaction_is_active(c->txn_id)) applied.insert(applied.end(), it->second.begin(), it->second.end());
      open_txns.erase(it);
    } else if (auto* a = std::get_if<WalAbort>(&r)) {
      open_txns.erase(a->txn_id);
    }
  }
  std::stable_sort(applied.begin(), applied.end(),
                   [](const auto& a, const auto& b) { return std::get<0>(a) < std::get<0>(b); });
  for (const auto& [offset, row_id, update] : applied) {
    out.updates.emplace_back(row_id, std::vector<std::pair<std::string, data::Value>>(update->values.begin(),
                                                                                      update->values.end()));
  }

  std::optional<uint64_t> max_kept_id;
  for (auto& [offset, r] : records) {
    std::optional<uint64_t> txn = row_change_txn(r);
    if (txn && *txn != 0 && !is_committed(*txn)) continue;
    if (auto range = inserted_range(r)) {
      auto [first, count] = *range;
      // A batch reaching past the file's rows stays whole.
      if (first > UINT64_MAX - count || first + count <= file_next_id) continue;
      if (count > 0) max_kept_id = std::max(max_kept_id.value_or(0), first + count - 1);
    } else if (auto* d = std::get_if<WalDelete>(&r)) {
      if (d->row_id >= file_next_id) continue;
    }
    out.kept.push_back(std::move(r));
  }
  out.next_id = max_kept_id ? *max_kept_id + 1 : file_next_id;
  return out;
}

namespace {
constexpr uint64_t kWalEmptyingBytes = uint64_t{1} << 20;
}  // namespace

Status empty_wal_when_applied(const std::string& table_path,
                              const std::function<Result<std::optional<uint64_t>>()>& file_next_id) {
  const std::string log = wal_path(table_path);
  std::error_code ec;
  const uintmax_t length = std::filesystem::file_size(log, ec);
  // Emptied once it outgrows a bound, not at every flush: each emptying
  // costs a read of the log and two syncs.
  if (ec || length <= kWalEmptyingBytes) return ok_status();
  ZARN_ASSIGN_OR_RETURN(const std::optional<uint64_t> next_id, file_next_id());
  if (!next_id) return ok_status();
  ZARN_ASSIGN_OR_RETURN(WalReplay replay, replay_wal(log, *next_id));
  if (!replay.kept.empty() || !replay.deleted_ids.empty() || !replay.updates.empty() || !replay.uncommitted_ids.empty())
    return ok_status();
  // The size marker first: a crash then leaves the whole log, whose records
  // a replay passes over as the file's, never a marker past a shorter log.
  const std::string marker = wal_marker_path(log);
  if (::unlink(marker.c_str()) != 0 && errno != ENOENT) return os_error("remove " + marker, errno);
  ZARN_TRY(fs::sync_parent_dir(marker));
  // Through the process's live writer when there is one, so that no buffer
  // of its records outlives them.
  ZARN_ASSIGN_OR_RETURN(std::shared_ptr<TableWal> wal, open_wal_for_append(log));
  return wal->truncate_to(kWalHeaderSize);
}

Status wal_write_size_marker(const std::string& table_path) {
  const std::string log = wal_path(table_path);
  auto length = file_length(log);
  if (!length.ok() || *length <= kWalHeaderSize) return ok_status();
  char bytes[8];
  uint64_t v = *length;
  std::memcpy(bytes, &v, 8);
  return fs::write_file_atomic(wal_marker_path(log), std::string_view(bytes, 8), false);
}

}  // namespace zarn::storage
