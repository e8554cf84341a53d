#include "python/bindings/write_shape.h"

#include "python/bindings/errors.h"
#include "python/bindings/table_access.h"
#include "storage/catalog/schema_registry.h"
#include "storage/engine/storage_engine.h"
#include "storage/engine/table_changes.h"
#include "storage/file/write/typed_insert.h"
#include "storage/table/table_storage.h"

namespace nb = nanobind;

namespace zarn::python {

namespace {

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
// itself then uses, under the table's write locks so that no other writer's
// half-written state is read.
Status read_shape(const fs::path& path, storage::Durability durability, WriteShape& shape) {
  ZARN_ASSIGN_OR_RETURN(auto lock, lock_table_for_write(path));
  std::unique_lock write_lock(storage::table_write_lock(path));
  ZARN_ASSIGN_OR_RETURN(SharedTable table, storage::open_table_for_write(path, durability));
  const auto vector_columns = take_columns(*table->file_object().read_schema(), shape);
  for (const auto& [column, position] : vector_columns) {
    ZARN_ASSIGN_OR_RETURN(uint32_t dim, storage::vector_column_dimension(table->file_object(), position));
    if (dim) shape.dims.emplace(column, dim);
  }
  return ok_status();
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
    return exists ? read_shape(path, self.durability, shape) : read_registered_shape(path, shape);
  }();
  if (!read.ok()) raise_io(read.error());
  return shape;
}

}  // namespace zarn::python
