/*
 * Checks the new name, then renames the column in the schema and in the table's own list; any
 * failure returns before the old name's indexes are dropped.
 */
#include "storage/engine/column_rename.h"

#include "storage/index/index_maintenance.h"
#include "storage/file/io/table_names.h"

namespace zarn::storage {

Status rename_table_column(TableStorage& table, const std::string& old_name, const std::string& new_name) {
  ZARN_TRY(check_column_name(new_name));
  ZARN_TRY(table.file_object().write_rows(row_field::kSchema).schema().rename_column(old_name, new_name));
  table.rename_listed_column(old_name, new_name);
  return drop_indexes_on_column(table.file_object().path(), old_name);
}

}  // namespace zarn::storage
