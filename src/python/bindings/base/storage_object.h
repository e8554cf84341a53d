// The state of one ZarnStorage instance: its engine session (database root,
// selected database and table, SET variables, open transaction) and its
// caches of open tables for the row API. Several Python threads may call one
// instance at once, so every field that changes sits behind its own lock; no
// instance lock is held across engine work.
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

#include "common/tasks/rw_locked.h"
#include "data/value.h"
#include "fts/manager.h"
#include "query/executor/context.h"
#include "query/session/session.h"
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

  RwLocked<uint64_t> auto_flush_rows;
  RwLocked<uint64_t> auto_flush_bytes;
  // The engine session every SQL text of this object runs in: the selected
  // database and table, the variables set by SQL SET (they live with this
  // object, not with the threads that happen to run its statements), and the
  // transaction BEGIN opened, which belongs to the Python thread that began
  // it (sql_transactions.h). It tells the caches above when SQL made them
  // stale.
  query::Session session;
  // The full-text manager of the database, set by the first `_init_fts`;
  // empty means full-text search is not initialised for this object.
  RwLocked<std::shared_ptr<fts::FtsManager>> fts_manager;
  // The fields `_init_fts` named per table.
  RwLocked<std::unordered_map<std::string, std::vector<std::string>>> fts_index_fields;
};

// The instance behind a Python object, or null when it is not a ZarnStorage.
ZarnStorage* storage_of(PyObject* obj);

}  // namespace zarn::python
