// The fields a read of a table's listed columns gives when it finds no row
// (the read keyed SELECTs answer the shape of their answer from), remembered
// per table object and column list while the table's change counter stands:
// a write of any process moves the counter and so forgets the entry, and a
// table object opened anew (a file replaced without the counter moving) is
// another object. Tables read through rarely need it learned again.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "storage/api/merged_reads.h"

namespace zarn::query {

// The zero-row read of `columns` of `table` (the object the path's owner
// answered), as storage::read_rows_to_arrow(table, columns, 0, 0) gives it.
// Its errors are answered unchanged and not remembered.
// Every column (none listed): as read_rows_to_arrow(table, std::nullopt, 0, 0).
Result<std::shared_ptr<arrow::RecordBatch>> empty_read_of(const std::shared_ptr<storage::TableStorage>& table,
                                                          const std::filesystem::path& path,
                                                          const std::optional<std::vector<std::string>>& columns);

// The caller wrote the table under its exclusive lock, moving the counter
// from `before` to `after` by that write alone, and the write changed
// numbers in the file's cells and nothing else (no column, type, row or
// pending change): the entries kept at `before` stand for `after` too.
void carry_shapes_forward(const std::filesystem::path& path, uint64_t before, uint64_t after);

}  // namespace zarn::query
