// What a write converts its Python values against, read from the table
// before the write takes its locks.
#pragma once

#include <string>

#include "python/bindings/conversions.h"
#include "python/bindings/storage_object.h"

namespace zarn::python {

// The table's column kinds, and the dimension of each vector column that
// a vector fixed. Empty for a table without a file yet. Releases the
// interpreter lock while it reads the table.
WriteShape write_shape(ZarnStorage& self, const fs::path& path, const std::string& name);

}  // namespace zarn::python
