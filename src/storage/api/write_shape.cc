#include "storage/api/write_shape.h"

#include <mutex>
#include <optional>

#include "storage/catalog/schema_registry.h"
#include "storage/engine/storage_engine.h"
#include "storage/engine/table_changes.h"
#include "storage/file/write/typed_insert.h"
#include "storage/table/table_state.h"
#include "storage/table/table_storage.h"

namespace zarn::storage {

namespace fs = std::filesystem;

namespace {

// The shape kept after a write, while the table stands as it was then.
struct KeptShape {
  std::mutex lock;
  std::optional<WriteShape> shape;
};

std::shared_ptr<KeptShape> kept_part(const fs::path& path) {
  return derived_parts(path.string())->get<KeptShape>();
}

std::optional<WriteShape> kept_shape(const fs::path& path) {
  const auto kept = kept_part(path);
  std::lock_guard lock(kept->lock);
  return kept->shape;
}

// The declared columns of a schema; the positions of its vector columns.
std::vector<std::pair<std::string, size_t>> take_columns(const TableSchema& schema, WriteShape& shape) {
  std::vector<std::pair<std::string, size_t>> vector_columns;
  for (const auto& d : schema.vector_derivations) shape.derived.insert(d.target);
  for (size_t position = 0; position < schema.columns.size(); ++position) {
    const auto& [column, code] = schema.columns[position];
    if (shape.derived.contains(column)) continue;
    shape.codes.emplace(column, code);
    if (vector_codec_of_type(code) != kNoCodec) vector_columns.emplace_back(column, position);
  }
  return vector_columns;
}

// Reads the shape from the engine's write-side object, the one the write
// itself then uses. The caller holds the table's write locks, so that no
// other writer's half-written state is read.
Status read_table_shape(TableStorage& table, WriteShape& shape) {
  const auto vector_columns = take_columns(*table.file_object().read_schema(), shape);
  for (const auto& [column, position] : vector_columns) {
    ZARN_ASSIGN_OR_RETURN(uint32_t dim, vector_column_dimension(table.file_object(), position));
    if (dim) shape.dims.emplace(column, dim);
  }
  return ok_status();
}

Status read_shape_locked(const fs::path& path, Durability durability, WriteShape& shape) {
  ZARN_ASSIGN_OR_RETURN(SharedTable table, open_table_for_write(path, durability));
  return read_table_shape(*table, shape);
}

// Keeps the shape read (none: drops what was kept) for the table as it
// stands now.
void keep_shape(const fs::path& path, std::optional<WriteShape> shape) {
  const auto kept = kept_part(path);
  std::lock_guard lock(kept->lock);
  kept->shape = std::move(shape);
}

Status read_shape(const fs::path& path, Durability durability, WriteShape& shape) {
  ZARN_ASSIGN_OR_RETURN(auto lock, lock_table_for_write(path));
  std::unique_lock write_lock(table_write_lock(path));
  return read_shape_locked(path, durability, shape);
}

// A table that create_table declared gets its file at its first write: until
// then its columns are the registered ones.
Status read_registered_shape(const fs::path& path, WriteShape& shape) {
  ZARN_ASSIGN_OR_RETURN(std::optional<TableSchema> registered, registered_table_schema(path));
  if (registered) take_columns(*registered, shape);
  return ok_status();
}

}  // namespace

Result<WriteShape> read_write_shape(const fs::path& path, Durability durability) {
  // Asked first: a shape is kept only for a file that exists, and a file
  // gone or replaced since has another stamp, which finds nothing kept. A
  // write that finds it looks at the file once, not twice.
  if (std::optional<WriteShape> kept = kept_shape(path)) return std::move(*kept);
  WriteShape shape;
  if (!table_exists(path)) {
    ZARN_TRY(read_registered_shape(path, shape));
    return shape;
  }
  ZARN_TRY(read_shape(path, durability, shape));
  return shape;
}

void keep_write_shape(const fs::path& path, Durability durability) {
  WriteShape shape;
  const bool read = table_exists(path) && read_shape_locked(path, durability, shape).ok();
  keep_shape(path, read ? std::optional<WriteShape>(std::move(shape)) : std::nullopt);
}

void keep_write_shape(const fs::path& path, TableStorage& table) {
  WriteShape shape;
  const bool read = read_table_shape(table, shape).ok();
  keep_shape(path, read ? std::optional<WriteShape>(std::move(shape)) : std::nullopt);
}

}  // namespace zarn::storage
