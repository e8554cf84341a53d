#include "storage/api/write_shape.h"

#include <mutex>
#include <optional>

#include "storage/catalog/schema_registry.h"
#include "storage/durability/change_counter.h"
#include "storage/engine/storage_engine.h"
#include "storage/engine/table_changes.h"
#include "storage/file/write/typed_insert.h"
#include "storage/table/table_state.h"
#include "storage/table/table_storage.h"

namespace zarn::storage {

namespace fs = std::filesystem;

namespace {

// The shape kept after a write, while the table stands as it was then.
// Immutable once kept: a write that leaves it as it was hands the same one
// on to the parts after it.
struct KeptShape {
  std::mutex lock;
  std::shared_ptr<const WriteShape> shape;
};

std::shared_ptr<const WriteShape> kept_in(DerivedParts& parts) {
  const auto kept = parts.get<KeptShape>();
  std::lock_guard lock(kept->lock);
  return kept->shape;
}

void keep_in(DerivedParts& parts, std::shared_ptr<const WriteShape> shape) {
  const auto kept = parts.get<KeptShape>();
  std::lock_guard lock(kept->lock);
  kept->shape = std::move(shape);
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
void keep_shape(const fs::path& path, std::shared_ptr<const WriteShape> shape) {
  keep_in(*derived_parts(path.string()), std::move(shape));
}

// The shape of the write-side object, or none when it cannot be read.
std::shared_ptr<const WriteShape> shape_of(TableStorage& table) {
  auto shape = std::make_shared<WriteShape>();
  if (!read_table_shape(table, *shape).ok()) return nullptr;
  return shape;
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
  if (std::shared_ptr<const WriteShape> kept = kept_in(*derived_parts(path.string()))) return WriteShape(*kept);
  WriteShape shape;
  if (!table_exists(path)) {
    ZARN_TRY(read_registered_shape(path, shape));
    return shape;
  }
  ZARN_TRY(read_shape(path, durability, shape));
  return shape;
}

void keep_write_shape(const fs::path& path, Durability durability) {
  auto shape = std::make_shared<WriteShape>();
  const bool read = table_exists(path) && read_shape_locked(path, durability, *shape).ok();
  keep_shape(path, read ? std::move(shape) : nullptr);
}

void keep_write_shape(const fs::path& path, TableStorage& table) { keep_shape(path, shape_of(table)); }

ShapeCarry shape_before_log_append(const fs::path& path) {
  ShapeCarry carry;
  carry.state = table_state(path.string());
  carry.parts = carry.state->parts_at_epoch(table_epoch(path));
  if (carry.parts) carry.shape = kept_in(*carry.parts);
  return carry;
}

void keep_write_shape_after_log_append(const fs::path& path, TableStorage& table, ShapeCarry carry) {
  std::shared_ptr<DerivedParts> after =
      carry.state ? carry.state->parts_after_own_write(carry.parts, table_epoch(path)) : nullptr;
  if (!after) return keep_write_shape(path, table);
  keep_in(*after, carry.shape ? std::move(carry.shape) : shape_of(table));
}

}  // namespace zarn::storage
