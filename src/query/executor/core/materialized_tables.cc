#include "query/executor/core/materialized_tables.h"

#include <map>
#include <mutex>

namespace zarn::query {

namespace {

struct Map {
  std::mutex mutex;
  std::map<std::filesystem::path, std::shared_ptr<arrow::RecordBatch>> tables;
};

Map& map() {
  static Map* m = new Map();  // process-wide, never destroyed
  return *m;
}

thread_local const ThreadRelations* thread_relations = nullptr;

}  // namespace

ThreadRelationsGuard::ThreadRelationsGuard(const ThreadRelations& relations) : previous_(thread_relations) {
  thread_relations = &relations;
}

ThreadRelationsGuard::~ThreadRelationsGuard() { thread_relations = previous_; }

void register_materialized_table(const std::filesystem::path& path, std::shared_ptr<arrow::RecordBatch> rows) {
  std::lock_guard lock(map().mutex);
  map().tables[path] = std::move(rows);
}

void remove_materialized_table(const std::filesystem::path& path) {
  std::lock_guard lock(map().mutex);
  map().tables.erase(path);
}

std::shared_ptr<arrow::RecordBatch> materialized_table(const std::filesystem::path& path) {
  if (thread_relations) {
    auto it = thread_relations->find(path);
    if (it != thread_relations->end()) return it->second;
  }
  std::lock_guard lock(map().mutex);
  auto it = map().tables.find(path);
  return it == map().tables.end() ? nullptr : it->second;
}

}  // namespace zarn::query
