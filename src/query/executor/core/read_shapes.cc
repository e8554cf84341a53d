#include "query/executor/core/read_shapes.h"

#include <mutex>
#include <unordered_map>

#include "common/registry.h"
#include "storage/api/change_marks.h"
#include "storage/api/owners.h"

namespace zarn::query {

namespace {

using Batch = std::shared_ptr<arrow::RecordBatch>;

struct Shape {
  std::string path_key;
  std::weak_ptr<storage::TableStorage> table;
  uint64_t epoch = 0;
  Batch empty;
};

// A process meets a few tables; past the bound the map starts over.
constexpr size_t kMaxShapes = 256;

struct Shapes {
  std::mutex mutex;
  // By the path's key and the column list, '\0'-separated.
  std::unordered_map<std::string, Shape> by_key;
};

Lazy<Shapes> g_shapes;

// Every column is keyed by a '\1' after the path's key, which no column
// list gives.
std::string shape_key(const std::string& path_key, const std::optional<std::vector<std::string>>& columns) {
  std::string key = path_key;
  if (!columns) return key + '\1';
  for (const std::string& c : *columns) {
    key += '\0';
    key += c;
  }
  return key;
}

}  // namespace

Result<Batch> empty_read_of(const std::shared_ptr<storage::TableStorage>& table, const std::filesystem::path& path,
                            const std::optional<std::vector<std::string>>& columns) {
  // Read before the table is: a write landing meanwhile moves the counter
  // past the value the entry is kept under.
  const uint64_t epoch = storage::table_epoch(path);
  std::string path_key = storage::table_path_key(path);
  const std::string key = shape_key(path_key, columns);
  Shapes& shapes = g_shapes.get();
  {
    std::lock_guard lock(shapes.mutex);
    auto it = shapes.by_key.find(key);
    if (it != shapes.by_key.end() && it->second.epoch == epoch && it->second.table.lock() == table)
      return it->second.empty;
  }
  Result<Batch> empty = storage::read_rows_to_arrow(*table, columns, 0, 0);
  if (!empty.ok()) return empty;
  std::lock_guard lock(shapes.mutex);
  if (shapes.by_key.size() >= kMaxShapes && !shapes.by_key.contains(key)) shapes.by_key.clear();
  shapes.by_key[key] = Shape{std::move(path_key), table, epoch, *empty};
  return empty;
}

void carry_shapes_forward(const std::filesystem::path& path, uint64_t before, uint64_t after) {
  const std::string path_key = storage::table_path_key(path);
  Shapes& shapes = g_shapes.get();
  std::lock_guard lock(shapes.mutex);
  for (auto& [key, shape] : shapes.by_key)
    if (shape.epoch == before && shape.path_key == path_key) shape.epoch = after;
}

}  // namespace zarn::query
