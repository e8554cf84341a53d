// The state of one ZarnStorage instance: its engine session (database root,
// selected database and table, SET variables, open transaction, and the row
// methods over its tables) and its full-text handle. Several Python threads may call one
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
#include "query/executor/core/context.h"
#include "query/session/session.h"

namespace zarn::python {

namespace fs = std::filesystem;

class ZarnStorage {
 public:
  ZarnStorage(fs::path root, bool in_memory, storage::Durability durability);

  const fs::path root_dir;
  const fs::path temp_dir;
  const bool in_memory;
  const storage::Durability durability;

  // What set_auto_flush took and get_auto_flush answers. Every store
  // writes its rows before it returns, so no row waits in memory for them.
  RwLocked<uint64_t> auto_flush_rows;
  RwLocked<uint64_t> auto_flush_bytes;
  // The engine session every SQL text of this object runs in: the selected
  // database and table, the variables set by SQL SET (they live with this
  // object, not with the threads that happen to run its statements), and the
  // transaction BEGIN opened, which belongs to the Python thread that began
  // it (sql_transactions.h). Every row method reaches the tables through it
  // (row_methods.h), which keeps which open object answers for which table.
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
