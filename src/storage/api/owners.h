// The table's one object in this process (storage's owner registry) as the
// executor's cache of open tables reaches it: the owner acquired, opened
// from the file when none is current, offered, retired, and the key a path
// is known by. An in-memory table's registered object stands for its owner.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "common/result.h"

namespace zarn::storage {

class TableStorage;

// The in-memory table registered at the path; none when there is none.
std::shared_ptr<TableStorage> memory_table_at(const std::filesystem::path& path);

// The table's owner when current (the file's modification time checked
// too); else the file opened read-only and entered as the owner. The
// missing file of a table its catalog lists is made from the registered
// schema first. Errors: "failed to open table '{}': {}" (the path, the
// open's reason).
Result<std::shared_ptr<TableStorage>> acquire_file_table(const std::filesystem::path& path);

// The owner, current or not, while it holds changes its files lack; none
// otherwise. Never opens.
std::shared_ptr<TableStorage> owner_with_unwritten_changes(const std::filesystem::path& path);

// The owner entered for the path, current or not; none when none is. Never
// opens.
std::shared_ptr<TableStorage> entered_owner(const std::filesystem::path& path);

// Enters the object as the table's owner when none is entered or the entered
// one is stale and holds nothing unwritten.
void offer_table_object(const std::filesystem::path& path, std::shared_ptr<TableStorage> table);

// Drops the owner unless it holds changes its files lack: the next request
// opens the table anew.
void retire_table_object(const std::filesystem::path& path);

// The key of a path in the process's registries (the same table under any
// spelling of its path).
std::string table_path_key(const std::filesystem::path& path);

}  // namespace zarn::storage
