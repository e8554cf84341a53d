// What the SQL write statements share: the table they name must exist (a
// write never creates a table), and the durability of the storage object
// that runs them.
#pragma once

#include <filesystem>
#include <string>

#include "common/result.h"
#include "storage/api/database.h"

namespace zarn::query {

// Not found "table '{}' does not exist" unless the in-memory registry holds
// the table or its database's catalog lists it; a listed table without a
// file gets its file, built from the registered schema.
Status require_table(const std::filesystem::path& table_path, const std::string& table_name);

// The executing storage object's durability; "fast" when none is set.
storage::Durability statement_durability();

}  // namespace zarn::query
