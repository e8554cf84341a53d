// The state of one ZarnStorage instance: its database root, the selected
// database and table, and its caches of open tables. Several Python threads
// may call one instance at once, so every field that changes sits behind its
// own lock; no instance lock is held across engine work.
#pragma once

#include <Python.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include <nanobind/nanobind.h>

#include "common/rw_locked.h"
#include "data/value.h"
#include "fts/manager.h"
#include "query/executor/context.h"
#include "storage/file/on_demand_storage.h"

namespace zarn::storage {
class TableStorage;
}

namespace zarn::python {

namespace fs = std::filesystem;

// An open table cached by the instance with the change counter seen when it
// was stored.
struct CachedTable {
  std::shared_ptr<storage::TableStorage> storage;
  uint64_t epoch = 0;
};

// The values `replace` last wrote to a row, with the counter they belong to.
struct ReplaceEntry {
  std::unordered_map<std::string, data::Value> values;
  uint64_t epoch = 0;
};

// A column found eligible for numeric updates, with its type code and counter.
struct NumericColumnEntry {
  storage::StorageTypeCode code = 0;
  uint64_t epoch = 0;
};

// A transaction open on a storage object. `txn_id` is 0 while its BEGIN is
// still running; `owner` is the interpreter's identity of the thread that
// began it.
struct OpenTransaction {
  uint64_t txn_id = 0;
  unsigned long owner = 0;
};

class ZarnStorage {
 public:
  ZarnStorage(fs::path root, bool in_memory, storage::Durability durability);

  const fs::path root_dir;
  const fs::path temp_dir;
  const bool in_memory;
  const storage::Durability durability;

  // Keys: "<path>\0<name>" (read handle), the same plus "\0insert" (write
  // handle), and the bare table name.
  RwLocked<std::unordered_map<std::string, CachedTable>> table_cache;
  // Keys: "<path>\0<name>\0<column>".
  RwLocked<std::unordered_map<std::string, NumericColumnEntry>> table_side_cache;
  // Keys: "<path>\0<name>\0replace\0<id>".
  RwLocked<std::unordered_map<std::string, ReplaceEntry>> replace_state_cache;
  // Tables whose cached handles a store dropped: opened again by `flush`.
  RwLocked<std::unordered_map<std::string, fs::path>> reopen_on_flush;

  RwLocked<std::string> current_database;
  RwLocked<std::set<std::string>> memory_databases;
  RwLocked<fs::path> database_dir;
  RwLocked<std::unordered_map<std::string, fs::path>> table_paths;
  RwLocked<std::string> current_table;
  RwLocked<uint64_t> auto_flush_rows;
  RwLocked<uint64_t> auto_flush_bytes;
  // Variables set by SQL SET: they live with this object, not with the
  // threads that happen to run its statements.
  const std::shared_ptr<query::Session> session = std::make_shared<query::Session>();
  // The transaction BEGIN opened for this object and the thread that began
  // it: that thread's reads and writes through `execute` run in it until
  // COMMIT or ROLLBACK; other threads' statements and every row-API write
  // are refused meanwhile (sql_transactions.h).
  RwLocked<std::optional<OpenTransaction>> open_txn;
  // The full-text manager of the database, set by the first `_init_fts`;
  // empty means full-text search is not initialised for this object.
  RwLocked<std::shared_ptr<fts::FtsManager>> fts_manager;
  // The fields `_init_fts` named per table.
  RwLocked<std::unordered_map<std::string, std::vector<std::string>>> fts_index_fields;
};

// The instance behind a Python object, or null when it is not a ZarnStorage.
ZarnStorage* storage_of(PyObject* obj);

}  // namespace zarn::python
