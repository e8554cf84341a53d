#include "python/bindings/write_shape.h"

#include "python/bindings/errors.h"
#include "python/bindings/row_reads.h"
#include "python/bindings/table_access.h"
#include "storage/engine/storage_engine.h"
#include "storage/engine/table_changes.h"
#include "storage/table/table_storage.h"

namespace nb = nanobind;

namespace zarn::python {

namespace {

// Rows read to find the dimension of a vector column that already has rows.
constexpr uint64_t kDimensionProbeRows = 64;

bool may_hold_vectors(storage::StorageTypeCode code) {
  return code == storage::type_code::kBinary || code == storage::type_code::kFloat32Vector ||
         code == storage::type_code::kFloat16Vector || storage::is_quantized_code(code);
}

// Reads the shape from the engine's write-side object, the one the write
// itself then uses, under the table's write locks so that no other writer's
// half-written state is read.
Status read_shape(const fs::path& path, storage::Durability durability, WriteShape& shape) {
  ZARN_ASSIGN_OR_RETURN(auto lock, lock_table_for_write(path));
  std::unique_lock write_lock(storage::table_write_lock(path));
  ZARN_ASSIGN_OR_RETURN(SharedTable table, storage::open_table_for_write(path, durability));
  size_t vector_columns = 0;
  {
    auto schema = table->on_demand->schema.read();
    for (const auto& d : schema->vector_derivations) shape.derived.insert(d.target);
    for (const auto& [column, code] : schema->columns) {
      if (shape.derived.contains(column)) continue;
      shape.codes.emplace(column, code);
      if (may_hold_vectors(code)) ++vector_columns;
    }
  }
  // A vector column's dimension is its first vector's: read from the first
  // rows that hold one.
  const uint64_t next = table->on_demand->next_id.load();
  for (uint64_t id = 1; id < next && id <= kDimensionProbeRows && shape.dims.size() < vector_columns; ++id) {
    auto row = merged_row(*table, id);
    if (!row.ok() || !*row) continue;
    for (const auto& [column, value] : **row) {
      auto code = shape.codes.find(column);
      if (code == shape.codes.end() || !may_hold_vectors(code->second) || value.is_null()) continue;
      if (shape.dims.contains(column)) continue;
      if (value.kind() == data::ValueKind::FixedList) {
        shape.dims.emplace(column, value.as_bytes().size() / 4);
      } else if (value.kind() == data::ValueKind::Binary) {
        // Vectors read back as their bytes; in a byte-string column a length
        // that is no float32 vector's marks one that holds plain bytes.
        const size_t bytes = value.as_bytes().size();
        if (bytes % 4 == 0 && bytes != 0) shape.dims.emplace(column, bytes / 4);
      }
    }
  }
  return ok_status();
}

}  // namespace

WriteShape write_shape(ZarnStorage& self, const fs::path& path, const std::string&) {
  WriteShape shape;
  if (!storage::table_exists(path)) return shape;
  Status read = [&] {
    nb::gil_scoped_release release;
    return read_shape(path, self.durability, shape);
  }();
  if (!read.ok()) raise_io(read.error());
  return shape;
}

}  // namespace zarn::python
