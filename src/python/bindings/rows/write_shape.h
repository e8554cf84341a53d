// What a write converts its Python values against, read from the table
// before the write takes its locks, or kept from this process's last write
// while the table's change counter has not moved.
#pragma once

#include <string>

#include "python/bindings/base/conversions.h"
#include "python/bindings/base/storage_object.h"

namespace zarn::storage {
class TableStorage;
}

namespace zarn::python {

// The table's column kinds, and the dimension of each vector column that
// a vector fixed. Empty for a table without a file yet. Releases the
// interpreter lock while it reads the table.
WriteShape write_shape(ZarnStorage& self, const fs::path& path, const std::string& name);

// After a write, under the table's locks: the shape as the write left it is
// kept with the table's change counter, so that the next write of this
// process finds it without taking the locks while the counter stays.
// Failures only leave nothing kept.
void keep_write_shape(const fs::path& path, storage::Durability durability);
// The same for a write that holds the table's object, whose file exists.
void keep_write_shape(const fs::path& path, storage::TableStorage& table);

}  // namespace zarn::python
