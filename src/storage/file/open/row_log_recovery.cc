#include "storage/file/open/row_log_recovery.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "common/files/fs.h"
#include "storage/durability/change_counter.h"
#include "storage/file/write/logged_insert.h"
#include "storage/file/write/persist.h"
#include "storage/file/write/cell_overlay.h"
#include "storage/file/log/row_log.h"
#include "storage/durability/active_transactions.h"
#include "common/files/fs_faults.h"

namespace zarn::storage {

namespace {

std::optional<uint64_t> size_of(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return static_cast<uint64_t>(st.st_size);
}

// Cuts the log at `offset`, syncs it and rewrites the companion from what
// remains.
Status cut_log(OpenFile& f, const std::string& log, uint64_t offset) {
  if (zarn::fs::ftruncate(f.fd(), static_cast<off_t>(offset)) != 0) return os_error("truncate " + log, errno);
  ZARN_TRY(fs::sync_fd(f.fd(), log));
  ZARN_ASSIGN_OR_RETURN(uint64_t max_id, delta_file_max_id(log));
  (void)write_delta_meta(log, max_id);
  return ok_status();
}

// Drops trailing log records that hold only rows of transactions that never
// committed.
Status cut_uncommitted_tail(const std::string& log, const std::unordered_set<uint64_t>& uncommitted) {
  ZARN_ASSIGN_OR_RETURN(DeltaRecordIndex index, delta_file_record_index(log));
  ZARN_ASSIGN_OR_RETURN(auto records, delta_file_record_ids(log, index));
  size_t keep = records.size();
  while (keep > 0 && std::all_of(records[keep - 1].begin(), records[keep - 1].end(),
                                 [&](uint64_t id) { return uncommitted.contains(id); })) {
    --keep;
  }
  if (keep == records.size()) return ok_status();
  const uint64_t cut_at = index.records[keep].first;
  auto length = size_of(log);
  if (!length || *length <= cut_at) return ok_status();
  ZARN_ASSIGN_OR_RETURN(OpenFile f, OpenFile::open(log, O_WRONLY));
  return cut_log(f, log, cut_at);
}

struct ReplayRow {
  uint64_t id;
  const WalRow* values;
};

// Whether the pending-row log holds the row exactly as it was stored: a
// value of the group's own kind for every column of the table that has a
// group, and nothing else but NULLs. The log has no NULLs (a record that
// lacks a column reads NULL there, so a group-less column may be NULL),
// converts nothing and holds no column the table does not have yet.
bool log_carries(const TableSchema& schema, const WalRow& row) {
  size_t named = 0;
  for (const auto& [name, code] : schema.columns) {
    auto it = row.find(name);
    const bool has_value = it != row.end() && !it->second.is_null();
    named += it != row.end();
    const std::optional<PendingGroup> group = pending_group_of(code);
    if (!group) {
      if (has_value) return false;
      continue;
    }
    if (!has_value) return false;
    const FieldKind kind = it->second.kind();
    const bool same = (*group == PendingGroup::Int && kind == FieldKind::Int) ||
                      (*group == PendingGroup::Float && kind == FieldKind::Float) ||
                      (*group == PendingGroup::String && kind == FieldKind::String) ||
                      (*group == PendingGroup::Bool && kind == FieldKind::Bool);
    if (!same) return false;
  }
  return named == row.size();
}

// One pending-row record over the schema, of rows the log carries.
PendingColumns record_over_schema(const TableSchema& schema, const std::vector<ReplayRow>& rows) {
  PendingColumns out;
  for (const auto& [name, code] : schema.columns) {
    std::optional<PendingGroup> group = pending_group_of(code);
    if (!group) continue;
    auto cell = [&](const ReplayRow& row) -> const FieldValue& { return row.values->at(name); };
    switch (*group) {
      case PendingGroup::Int: {
        auto& v = out.ints[name];
        for (const auto& row : rows) v.push_back(cell(row).as_int());
        break;
      }
      case PendingGroup::Float: {
        auto& v = out.floats[name];
        for (const auto& row : rows) v.push_back(cell(row).as_float());
        break;
      }
      case PendingGroup::String: {
        auto& v = out.strings[name];
        for (const auto& row : rows) v.push_back(cell(row).bytes());
        break;
      }
      case PendingGroup::Bool: {
        auto& v = out.bools[name];
        for (const auto& row : rows) v.push_back(cell(row).as_bool() ? 1 : 0);
        break;
      }
    }
  }
  return out;
}

data::Value value_of(const FieldValue& v) {
  auto bytes = [&] { return data::Value::Bytes(v.bytes().begin(), v.bytes().end()); };
  switch (v.kind()) {
    case FieldKind::Null: return data::Value::null();
    case FieldKind::Bool: return data::Value::boolean(v.as_bool());
    case FieldKind::Int: return data::Value::int64(v.as_int());
    case FieldKind::Float: return data::Value::float64(v.as_float());
    case FieldKind::String: return data::Value::string(v.bytes());
    case FieldKind::Binary: return data::Value::binary(bytes());
    case FieldKind::Blob: return data::Value::blob(bytes());
    case FieldKind::Vector: return data::Value::fixed_list(bytes());
  }
  return data::Value::null();
}

// Stores the rows the log cannot carry the way a save stores them: in
// memory with their logged ids (converted as the insert converted them),
// then appended to the file as row groups. The write-ahead log is left as
// it is: a crash before the append replays them again.
Status store_rows_in_file(OnDemandStorage& t, const std::vector<ReplayRow>& rows) {
  size_t begin = 0;
  while (begin < rows.size()) {
    size_t end = begin + 1;
    while (end < rows.size() && rows[end].id == rows[end - 1].id + 1) ++end;
    std::vector<ValueRow> run;
    run.reserve(end - begin);
    for (size_t r = begin; r < end; ++r) {
      ValueRow row;
      for (const auto& [name, value] : *rows[r].values) row.emplace(name, value_of(value));
      run.push_back(std::move(row));
    }
    auto stored = insert_rows_wal(t, run, rows[begin].id);
    if (!stored.ok()) return std::move(stored).error();
    begin = end;
  }
  return append_memory_rows_to_file(t);
}

// Appends the logged inserts that reached neither the table file nor the
// pending-row log.
Status replay_inserts(OnDemandStorage& t, uint64_t file_next_id, const std::string& log) {
  // A copy: the appends below take locks that rank before the log's.
  const std::vector<WalRecord> held = t.wal_pending_snapshot();
  const std::vector<WalRecord>* pending = &held;
  std::unordered_set<uint64_t> committed;
  for (const WalRecord& r : *pending) {
    if (auto* c = std::get_if<WalCommit>(&r)) committed.insert(c->txn_id);
  }
  auto accepted = [&](uint64_t txn) {
    return (txn == 0 || committed.contains(txn)) && !transaction_is_active(txn);
  };
  std::vector<ReplayRow> rows;
  uint64_t highest = 0;
  auto take = [&](uint64_t id, const WalRow& values) {
    highest = std::max(highest, id);
    if (id >= file_next_id) rows.push_back(ReplayRow{id, &values});
  };
  for (const WalRecord& r : *pending) {
    if (auto* i = std::get_if<WalInsert>(&r)) {
      if (accepted(i->txn_id)) take(i->row_id, i->values);
    } else if (auto* b = std::get_if<WalBatchInsert>(&r)) {
      if (!accepted(0)) continue;
      for (size_t k = 0; k < b->rows.size(); ++k) take(b->first_row_id + k, b->rows[k]);
    }
  }
  if (rows.empty()) return ok_status();

  const uint64_t below_file = file_next_id == 0 ? 0 : file_next_id - 1;
  const bool log_exists = size_of(log).has_value();
  uint64_t logged_max = 0;
  if (log_exists) {
    logged_max = delta_meta_max_id(log).value_or(0);
    if (highest <= std::max(below_file, logged_max)) return ok_status();
    ZARN_ASSIGN_OR_RETURN(DeltaRecordIndex index, delta_file_record_index(log));
    ZARN_ASSIGN_OR_RETURN(auto records, delta_file_record_ids(log, index));
    std::unordered_set<uint64_t> in_log;
    for (const auto& ids : records) in_log.insert(ids.begin(), ids.end());
    std::erase_if(rows, [&](const ReplayRow& row) { return in_log.contains(row.id); });
  } else if (highest <= below_file) {
    return ok_status();
  }
  if (rows.empty()) return ok_status();

  // Rows with NULLs, converted values, byte or vector values or new columns
  // reached the file on the writer's road. Should any row need it, all of
  // them take it, in one append: split between the file and the log, a crash
  // after the file's part would leave the log's part below the file's ids,
  // where the next open no longer looks for them.
  const TableSchema schema = *t.read_schema();
  const bool all_carried =
      std::all_of(rows.begin(), rows.end(), [&](const ReplayRow& row) { return log_carries(schema, *row.values); });
  if (!all_carried) {
    std::sort(rows.begin(), rows.end(), [](const ReplayRow& x, const ReplayRow& y) { return x.id < y.id; });
    return store_rows_in_file(t, rows);
  }
  PendingColumns columns = record_over_schema(schema, rows);
  std::vector<uint64_t> ids;
  ids.reserve(rows.size());
  for (const auto& row : rows) ids.push_back(row.id);
  ZARN_TRY(DeltaFile::append(t, ids, columns));
  // The append wrote this record's largest id; the log may hold larger ones.
  const uint64_t largest = std::max(*std::max_element(ids.begin(), ids.end()), logged_max);
  if (delta_meta_max_id(log).value_or(0) < largest) ZARN_TRY(write_delta_meta(log, largest));
  return ok_status();
}

}  // namespace

bool delta_tail_is_torn(const std::string& table_path) {
  const std::string log = delta_file_path(table_path);
  const auto length = size_of(log);
  if (!length) return false;
  auto index = delta_file_record_index(log);
  return index.ok() && index->valid_end < *length;
}

Status repair_delta_tail(const std::string& table_path) {
  const std::string log = delta_file_path(table_path);
  if (!size_of(log)) return ok_status();
  auto index = delta_file_record_index(log);
  if (!index.ok()) return ok_status();
  auto length = size_of(log);
  if (!length || index->valid_end >= *length) return ok_status();
  auto f = OpenFile::open(log, O_WRONLY);
  if (!f.ok()) return ok_status();
  return cut_log(*f, log, index->valid_end);
}

Status replay_logged_writes(OnDemandStorage& t, uint64_t file_next_id, const WalReplay& replay) {
  const std::string log = delta_file_path(t.path());
  if (size_of(log) && !replay.uncommitted_ids.empty()) ZARN_TRY(cut_uncommitted_tail(log, replay.uncommitted_ids));
  ZARN_TRY(replay_inserts(t, file_next_id, log));

  for (const auto& [row_id, values] : replay.updates) {
    t.edit_delta_store()->put_row(row_id, values);
    note_table_write(t.path());
  }
  bool deletes_changed = false;
  for (uint64_t id : replay.deleted_ids) {
    ZARN_ASSIGN_OR_RETURN(bool changed, delete_in_delta_store(t, id));
    deletes_changed = deletes_changed || changed;
  }
  if (!replay.updates.empty() || deletes_changed) ZARN_TRY(save_delta_store(t));
  return ok_status();
}

}  // namespace zarn::storage
