/*
 * Keeps batches by path behind one mutex, which registering, removing and looking up each take. A
 * lookup returns a shared pointer, so a reader keeps its rows even if the entry is then replaced
 * or removed.
 */
#include "query/executor/materialized_tables.h"

#include <map>
#include <mutex>

namespace zarn::query {

namespace {

struct Map {
  std::mutex mutex;
  // Paths are compared as given: `a/b` and `a/./b` are two entries.
  std::map<std::filesystem::path, std::shared_ptr<arrow::RecordBatch>> tables;
};

Map& map() {
  static Map* m = new Map();  // process-wide, never destroyed
  return *m;
}

}  // namespace

void register_materialized_table(const std::filesystem::path& path, std::shared_ptr<arrow::RecordBatch> rows) {
  std::lock_guard lock(map().mutex);
  map().tables[path] = std::move(rows);
}

void remove_materialized_table(const std::filesystem::path& path) {
  std::lock_guard lock(map().mutex);
  map().tables.erase(path);
}

std::shared_ptr<arrow::RecordBatch> materialized_table(const std::filesystem::path& path) {
  std::lock_guard lock(map().mutex);
  auto it = map().tables.find(path);
  return it == map().tables.end() ? nullptr : it->second;
}

}  // namespace zarn::query
