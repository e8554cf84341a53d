/*
 * Edits the state of one transaction: an ordered list of buffered writes, plus a row set and
 * insert counts derived from it. A savepoint is just a length of that list, so rolling back cuts
 * the list and derives the rest again. Nothing here locks, so callers must serialize access to a
 * context.
 */
#include "txn/context.h"

namespace zarn::txn {

std::string_view txn_status_name(TxnStatus status) {
  switch (status) {
    case TxnStatus::Active: return "Active";
    case TxnStatus::Validating: return "Validating";
    case TxnStatus::Committed: return "Committed";
    case TxnStatus::Aborted: return "Aborted";
  }
  return "Aborted";
}

namespace {

// The newest savepoint of the name.
std::optional<size_t> find_savepoint(const TxnContext& txn, std::string_view name) {
  // Names may repeat; searching from the back lets the newest one hide the older ones.
  for (size_t i = txn.savepoints.size(); i-- > 0;)
    if (txn.savepoints[i].name == name) return i;
  return std::nullopt;
}

Status writable(const TxnContext& txn) {
  if (txn.read_only) return invalid_input("Cannot write in a read-only transaction");
  return ok_status();
}

}  // namespace

void set_savepoint(TxnContext& txn, std::string name) {
  txn.savepoints.push_back({std::move(name), txn.writes.size()});
}

Status release_savepoint(TxnContext& txn, std::string_view name) {
  auto at = find_savepoint(txn, name);
  if (!at) return not_found("Savepoint '{}' not found", name);
  // Only the marker goes: the writes made since it and any later savepoints stay.
  txn.savepoints.erase(txn.savepoints.begin() + static_cast<ptrdiff_t>(*at));
  return ok_status();
}

Status rollback_to_savepoint(TxnContext& txn, std::string_view name) {
  auto at = find_savepoint(txn, name);
  if (!at) return not_found("Savepoint '{}' not found", name);
  const uint64_t position = txn.savepoints[*at].position;
  // The check keeps resize from growing the list with empty writes.
  if (position <= txn.writes.size()) txn.writes.resize(position);
  // Rebuilt rather than subtracted, because a row may be written on both sides of the cut. With
  // insert 1, insert 2, update 1 and a cut at 1, row 1 stays in the set and the count is 1.
  txn.write_set.clear();
  txn.insert_counts.clear();
  for (const auto& w : txn.writes) {
    txn.write_set.insert({w.table, w.row_id});
    if (w.kind == BufferedWrite::Kind::Insert) txn.insert_counts[w.table] += 1;
  }
  // Drops the named savepoint as well as the later ones.
  txn.savepoints.resize(*at);
  return ok_status();
}

Status buffer_inserts(TxnContext& txn, std::vector<BufferedWrite> rows) {
  ZARN_TRY(writable(txn));
  for (auto& row : rows) {
    if (!txn.write_set.insert({row.table, row.row_id}).second)
      return already_exists("Row {} in table '{}' already written in this transaction", row.row_id,
                            row.table_name);
    txn.insert_counts[row.table] += 1;
    txn.writes.push_back(std::move(row));
  }
  return ok_status();
}

Status buffer_change(TxnContext& txn, BufferedWrite write) {
  ZARN_TRY(writable(txn));
  // An already present key is fine here: a transaction may update or delete a row it wrote before.
  txn.write_set.insert({write.table, write.row_id});
  txn.writes.push_back(std::move(write));
  return ok_status();
}

void note_table(TxnContext& txn, const std::string& table_path) {
  if (txn.table_marks.contains(table_path)) return;
  txn.table_marks.emplace(table_path, storage::counter_mark(table_path));
}

bool own_change_allowed(const TxnContext& txn, const std::string& table_path) {
  auto mark = txn.table_marks.find(table_path);
  if (mark == txn.table_marks.end()) return false;  // met later, after the change
  for (const BufferedWrite& w : txn.writes)
    if (w.table == table_path) return false;
  return !storage::written_outside_commits(table_path, mark->second);
}

void note_own_change(TxnContext& txn, const std::string& table_path) {
  txn.table_marks.insert_or_assign(table_path, storage::counter_mark(table_path));
}

}  // namespace zarn::txn
