#include "query/executor/dml/dml_table.h"

#include "query/executor/core/context.h"
#include "storage/api/change_marks.h"
#include "storage/api/tables.h"

namespace zarn::query {

Status require_table(const std::filesystem::path& table_path, const std::string& table_name) {
  if (storage::is_memory_table_path(table_path)) {
    if (storage::table_present(table_path)) return ok_status();
    return not_found("table '{}' does not exist", table_name);
  }
  // A table file there answers both questions below with one look.
  if (storage::table_present(table_path)) return ok_status();
  ZARN_ASSIGN_OR_RETURN(bool listed, storage::table_listed(table_path));
  if (!listed) return not_found("table '{}' does not exist", table_name);
  // A table created in SQL has no file until its first write: it is made
  // here from the registered schema, constraints and defaults included.
  return storage::ensure_table_file(table_path, statement_durability());
}

storage::Durability statement_durability() {
  uint8_t d = current_durability();
  if (d > uint8_t(storage::Durability::Max)) return storage::Durability::Fast;
  return storage::Durability(d);
}

}  // namespace zarn::query
