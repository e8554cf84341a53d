/*
 * Keeps in-memory record batches under table paths in one mutex-guarded map for the process. A
 * lookup asks the relations of the current statement context first and takes the lock only when
 * they lack the path, so a caller's relation hides a process-wide entry of the same path.
 */
#include "query/executor/core/materialized_tables.h"

#include "common/registry.h"

#include <map>
#include <mutex>

#include "query/executor/core/statement_context.h"

namespace zarn::query {

namespace {

struct Map {
  std::mutex mutex;
  std::map<std::filesystem::path, std::shared_ptr<arrow::RecordBatch>> tables;
};

Map& map() {
  static Lazy<Map> m;
  return *m;
}

}  // namespace

ThreadRelationsGuard::ThreadRelationsGuard(const ThreadRelations& relations) : scope_(derive_statement_context()) {
  // Only the address is stored, so lookups read the caller's map in place.
  static_cast<StatementContext&>(scope_.state()).relations = &relations;
}

void register_materialized_table(const std::filesystem::path& path, std::shared_ptr<arrow::RecordBatch> rows) {
  std::lock_guard lock(map().mutex);
  map().tables[path] = std::move(rows);
}

void remove_materialized_table(const std::filesystem::path& path) {
  std::lock_guard lock(map().mutex);
  map().tables.erase(path);
}

std::shared_ptr<arrow::RecordBatch> materialized_table(const std::filesystem::path& path) {
  if (const ThreadRelations* held = current_statement_context().relations) {
    auto it = held->find(path);
    if (it != held->end()) return it->second;
  }
  std::lock_guard lock(map().mutex);
  auto it = map().tables.find(path);
  // The pointer is copied under the lock, so the batch outlives a removal by another thread.
  return it == map().tables.end() ? nullptr : it->second;
}

}  // namespace zarn::query
