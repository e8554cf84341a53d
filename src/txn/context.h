// One live transaction: its buffered row changes, savepoints and the rows it
// has written, and the operations on them. The transaction manager owns the
// contexts and runs these operations under its lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"
#include "data/value.h"
#include "storage/durability/change_counter.h"
#include "txn/clock.h"

namespace zarn::txn {

enum class TxnStatus : uint8_t { Active, Validating, Committed, Aborted };
std::string_view txn_status_name(TxnStatus status);

// A row's cells by column name, never holding "_id".
using RowValues = std::map<std::string, data::Value>;

// One buffered row change. `table` is the table's resolved path, the key of
// every comparison; `table_name` is the name as written, for messages.
struct BufferedWrite {
  enum class Kind : uint8_t { Insert, Update, Delete };
  Kind kind = Kind::Insert;
  std::string table;
  std::string table_name;
  uint64_t row_id = 0;
  RowValues old_values;  // update and delete: the whole row before the statement
  RowValues values;      // insert: the new row; update: the assigned columns
};

struct TxnSavepoint {
  std::string name;
  uint64_t position = 0;  // the length of `writes` when it was taken
};

using RowKey = std::pair<std::string, uint64_t>;  // (table path, row id)

inline constexpr std::string_view kStatementSavepoint = "__stmt_savepoint__";

struct TxnContext {
  uint64_t txn_id = 0;
  uint64_t start_ts = 0;
  bool read_only = false;
  TxnStatus status = TxnStatus::Active;
  TxnInstant last_activity{};
  uint64_t snapshot_id = 0;
  std::vector<BufferedWrite> writes;
  std::vector<TxnSavepoint> savepoints;
  std::set<RowKey> write_set;
  std::map<std::string, uint64_t> insert_counts;
  // Each table's change counter when the transaction first read or wrote it:
  // commit refuses a table that another process has written since.
  std::map<std::string, storage::CounterMark> table_marks;
};

void set_savepoint(TxnContext& txn, std::string name);
// Not found "Savepoint '{}' not found".
Status release_savepoint(TxnContext& txn, std::string_view name);
Status rollback_to_savepoint(TxnContext& txn, std::string_view name);

// Invalid input "Cannot write in a read-only transaction" for a read-only
// transaction; inserts also refuse a row the transaction already wrote
// ("Row {} in table '{}' already written in this transaction"), keeping the
// rows before it.
Status buffer_inserts(TxnContext& txn, std::vector<BufferedWrite> rows);
Status buffer_change(TxnContext& txn, BufferedWrite write);

// Remembers the table's counter the first time the transaction meets it.
void note_table(TxnContext& txn, const std::string& table_path);

// A statement of the transaction's own session that runs outside it (CREATE
// or DROP TABLE) changes a table the transaction may have met. When the
// transaction has read that table but written none of its rows, and nothing
// else changed it since, the change is the session's own and must not fail
// the commit: `own_change_allowed` says so before the statement runs, and
// `note_own_change` takes the table's counter anew after it. A table with
// buffered writes keeps its old mark, so the commit still refuses to apply
// them to a table made anew.
bool own_change_allowed(const TxnContext& txn, const std::string& table_path);
void note_own_change(TxnContext& txn, const std::string& table_path);

}  // namespace zarn::txn
