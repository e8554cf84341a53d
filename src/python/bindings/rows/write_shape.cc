#include "python/bindings/rows/write_shape.h"

#include <mutex>
#include <optional>
#include <unordered_map>

#include "python/bindings/base/errors.h"
#include "python/bindings/base/table_access.h"
#include "storage/catalog/schema_registry.h"
#include "storage/durability/change_counter.h"
#include "storage/durability/path_registry.h"
#include "storage/engine/storage_engine.h"
#include "storage/engine/table_changes.h"
#include "storage/file/write/typed_insert.h"
#include "storage/table/table_storage.h"

namespace nb = nanobind;

namespace zarn::python {

namespace {

// Shapes kept after writes, by table path, with the change counter they
// were read at. A few tables are written at once; the map stays small.
struct KeptShape {
  uint64_t epoch = 0;
  WriteShape shape;
};
std::mutex g_kept_mutex;
std::unordered_map<std::string, KeptShape> g_kept;
constexpr size_t kMaxKeptShapes = 256;

std::optional<WriteShape> kept_shape(const fs::path& path) {
  const std::string key = storage::path_key(path);
  const uint64_t epoch = storage::table_epoch(path, key);
  std::lock_guard lock(g_kept_mutex);
  auto it = g_kept.find(key);
  if (it == g_kept.end() || it->second.epoch != epoch) return std::nullopt;
  return it->second.shape;
}

// Reads the shape from the engine's write-side object, the one the write
// itself then uses. The caller holds the table's write locks, so that no
// other writer's half-written state is read.
// The declared columns of a schema; the positions of its vector columns.
std::vector<std::pair<std::string, size_t>> take_columns(const storage::TableSchema& schema, WriteShape& shape) {
  std::vector<std::pair<std::string, size_t>> vector_columns;
  for (const auto& d : schema.vector_derivations) shape.derived.insert(d.target);
  for (size_t position = 0; position < schema.columns.size(); ++position) {
    const auto& [column, code] = schema.columns[position];
    if (shape.derived.contains(column)) continue;
    shape.codes.emplace(column, code);
    if (storage::vector_codec_of_type(code) != storage::kNoCodec) vector_columns.emplace_back(column, position);
  }
  return vector_columns;
}

// Reads the shape from the engine's write-side object, the one the write
// itself then uses. The caller holds the table's write locks, so that no
// other writer's half-written state is read.
Status read_table_shape(storage::TableStorage& table, WriteShape& shape) {
  const auto vector_columns = take_columns(*table.file_object().read_schema(), shape);
  for (const auto& [column, position] : vector_columns) {
    ZARN_ASSIGN_OR_RETURN(uint32_t dim, storage::vector_column_dimension(table.file_object(), position));
    if (dim) shape.dims.emplace(column, dim);
  }
  return ok_status();
}

Status read_shape_locked(const fs::path& path, storage::Durability durability, WriteShape& shape) {
  ZARN_ASSIGN_OR_RETURN(SharedTable table, storage::open_table_for_write(path, durability));
  return read_table_shape(*table, shape);
}

// Keeps the shape read (none: drops what was kept) with the counter now.
void keep_shape(const fs::path& path, std::optional<WriteShape> shape) {
  const std::string key = storage::path_key(path);
  const uint64_t epoch = storage::table_epoch(path, key);
  std::lock_guard lock(g_kept_mutex);
  if (!shape) {
    g_kept.erase(key);
    return;
  }
  if (g_kept.size() >= kMaxKeptShapes && !g_kept.contains(key)) g_kept.clear();
  g_kept[key] = KeptShape{epoch, std::move(*shape)};
}

Status read_shape(const fs::path& path, storage::Durability durability, WriteShape& shape) {
  ZARN_ASSIGN_OR_RETURN(auto lock, lock_table_for_write(path));
  std::unique_lock write_lock(storage::table_write_lock(path));
  return read_shape_locked(path, durability, shape);
}

// A table that create_table declared gets its file at its first write: until
// then its columns are the registered ones.
Status read_registered_shape(const fs::path& path, WriteShape& shape) {
  ZARN_ASSIGN_OR_RETURN(std::optional<storage::TableSchema> registered, storage::registered_table_schema(path));
  if (registered) take_columns(*registered, shape);
  return ok_status();
}

}  // namespace

WriteShape write_shape(ZarnStorage& self, const fs::path& path, const std::string&) {
  WriteShape shape;
  const bool exists = storage::table_exists(path);
  Status read = [&] {
    nb::gil_scoped_release release;
    if (!exists) return read_registered_shape(path, shape);
    if (std::optional<WriteShape> kept = kept_shape(path)) {
      shape = std::move(*kept);
      return ok_status();
    }
    return read_shape(path, self.durability, shape);
  }();
  if (!read.ok()) raise_io(read.error());
  return shape;
}

void keep_write_shape(const fs::path& path, storage::Durability durability) {
  WriteShape shape;
  const bool read = storage::table_exists(path) && read_shape_locked(path, durability, shape).ok();
  keep_shape(path, read ? std::optional<WriteShape>(std::move(shape)) : std::nullopt);
}

void keep_write_shape(const fs::path& path, storage::TableStorage& table) {
  WriteShape shape;
  const bool read = read_table_shape(table, shape).ok();
  keep_shape(path, read ? std::optional<WriteShape>(std::move(shape)) : std::nullopt);
}

}  // namespace zarn::python
