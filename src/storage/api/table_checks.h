// What PRAGMA table_info and integrity_check read of a table: its object
// opened apart from the process's owner (so a check sees the file as it is,
// not what this process holds), and the state of the pending-row log
// beside the file.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "common/result.h"

namespace zarn::storage {

class TableStorage;

// The table file opened as a new object of its own; a missing file is an
// error.
Result<std::shared_ptr<TableStorage>> open_table_apart(const std::filesystem::path& path);

// The pending-row log beside a table file as a check finds it.
struct RowLogCheck {
  bool present = false;
  std::optional<std::string> open_error;  // the log could not be read
  std::optional<std::string> read_error;  // why its records stop before its end
  size_t records = 0;                      // the whole records read
};
RowLogCheck check_row_log(const std::filesystem::path& path);

}  // namespace zarn::storage
