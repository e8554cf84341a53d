/*
 * Opens a table file as an object of its own and reports what can be read of its pending-row log,
 * with log failures put in the report.
 */
#include "storage/api/table_checks.h"

#include <system_error>

#include "storage/durability/table_wal.h"
#include "storage/table/table_storage.h"

namespace zarn::storage {

namespace fs = std::filesystem;

Result<std::shared_ptr<TableStorage>> open_table_apart(const fs::path& path) {
  return open_table_storage(path.string(), Durability::Fast);
}

RowLogCheck check_row_log(const fs::path& path) {
  RowLogCheck check;
  const std::string log = wal_path(path.string());
  std::error_code ec;
  if (!fs::exists(log, ec)) return check;
  check.present = true;
  auto contents = read_wal_header(log);
  if (!contents.ok()) {
    check.open_error = contents.error().message;
    return check;
  }
  WalDecoded decoded = decode_wal_contents(*contents);
  // Records decoded before the stop still count: a log that breaks off after three whole records
  // gives a read_error and records = 3.
  if (decoded.stop) check.read_error = decoded.stop->message;
  check.records = decoded.records.size();
  return check;
}

}  // namespace zarn::storage
