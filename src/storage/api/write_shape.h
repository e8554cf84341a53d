// What a write converts its values against, read from the table before the
// write takes its locks, or kept from this process's last write while the
// table's change counter has not moved.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "common/result.h"
#include "storage/file/format/column_types.h"
#include "storage/file/on_demand_storage.h"

namespace zarn::storage {

class TableStorage;
class TableState;
class DerivedParts;

// The type code of each column the table has, and the vector dimension of
// each vector column known so far. Columns a call creates join it as their
// first value fixes them.
struct WriteShape {
  std::unordered_map<std::string, StorageTypeCode> codes;
  std::unordered_map<std::string, size_t> dims;
  // Columns the engine derives itself: a value given for one is left to the
  // engine, which refuses it with its own message.
  std::unordered_set<std::string> derived;
};

// The table's shape: the registered columns of a table without a file yet,
// else the kept shape, else the one read under the table's locks.
Result<WriteShape> read_write_shape(const std::filesystem::path& path, Durability durability);

// After a write, under the table's locks: the shape as the write left it is
// kept in the table's derived parts, so that the next write of this process
// finds it without taking the locks while the table stands as it was left.
// Failures only leave nothing kept.
void keep_write_shape(const std::filesystem::path& path, Durability durability);
// The same for a write that holds the table's object, whose file exists.
void keep_write_shape(const std::filesystem::path& path, TableStorage& table);

// A write that appends rows fitting the table to its row log changes neither
// its columns nor its file: the shape kept before it stands after it. Taken
// under the table's locks before the write: the shape kept for the table as
// it stands, when nothing moved the table since it was kept (shared, not
// copied).
struct ShapeCarry {
  std::shared_ptr<TableState> state;
  std::shared_ptr<DerivedParts> parts;
  std::shared_ptr<const WriteShape> shape;
};
ShapeCarry shape_before_log_append(const std::filesystem::path& path);
// After the write, under the same locks: the carried shape is kept for the
// table as the write left it, without reading it or the file again; with
// nothing carried, as keep_write_shape(path, table).
void keep_write_shape_after_log_append(const std::filesystem::path& path, TableStorage& table, ShapeCarry carry);

}  // namespace zarn::storage
