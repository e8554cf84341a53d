#include "query/executor/dml/write_statements.h"

#include <system_error>

#include "query/executor/ddl/create_drop_table.h"
#include "query/executor/dml/insert_rows.h"
#include "query/executor/dml/update_delete.h"
#include "query/executor/table_names.h"
#include "storage/durability/change_counter.h"
#include "storage/engine/table_changes.h"

namespace zarn::query {

namespace fs = std::filesystem;

std::string short_name(const std::string& written) {
  std::string_view s = written;
  while (!s.empty() && (s.front() == '`' || s.back() == '`')) {
    if (s.front() == '`') s.remove_prefix(1);
    if (!s.empty() && s.back() == '`') s.remove_suffix(1);
  }
  return std::string(strip_table_qualifier(s));
}

namespace {

// CREATE and DROP change the catalog and files of the path: they run under
// its write lock, as every writer of the table does.
template <class Run>
Result<ExecutionResult> under_table_lock(const fs::path& path, Run&& run) {
  if (!storage::is_memory_table_path(path)) {
    std::error_code ec;
    if (path.has_parent_path()) fs::create_directories(path.parent_path(), ec);
    if (ec) return Error(ErrorKind::Io, ec.message());
  }
  ZARN_ASSIGN_OR_RETURN(storage::TableWriteHold hold, storage::lock_table_for_write(path));
  return run();
}

}  // namespace

std::optional<Result<ExecutionResult>> execute_write_statement(const sql::SqlStatement& stmt,
                                                               const fs::path& base_dir,
                                                               const fs::path& default_table_path) {
  auto path_of = [&](const std::string& name) { return resolve_checked_table_path(name, base_dir, default_table_path); };
  if (auto* create = stmt.as<sql::SqlStatement::CreateTable>()) {
    if (create->temp) return std::nullopt;
    return [&]() -> Result<ExecutionResult> {
      ZARN_ASSIGN_OR_RETURN(fs::path path, path_of(create->table));
      return under_table_lock(path, [&] {
        return execute_create_table(path, create->table, create->columns, create->if_not_exists);
      });
    }();
  }
  if (auto* drop = stmt.as<sql::SqlStatement::DropTable>()) {
    return [&]() -> Result<ExecutionResult> {
      ZARN_ASSIGN_OR_RETURN(fs::path path, path_of(drop->table));
      return under_table_lock(path, [&] { return execute_drop_table(path, drop->table, drop->if_exists); });
    }();
  }
  if (auto* insert = stmt.as<sql::SqlStatement::Insert>()) {
    return [&]() -> Result<ExecutionResult> {
      ZARN_ASSIGN_OR_RETURN(fs::path path, path_of(insert->table));
      return execute_insert(path, short_name(insert->table), insert->columns, insert->values);
    }();
  }
  if (auto* update = stmt.as<sql::SqlStatement::Update>()) {
    return [&]() -> Result<ExecutionResult> {
      ZARN_ASSIGN_OR_RETURN(fs::path path, path_of(update->table));
      return execute_update(path, short_name(update->table), update->assignments, update->where_clause);
    }();
  }
  if (auto* del = stmt.as<sql::SqlStatement::Delete>()) {
    return [&]() -> Result<ExecutionResult> {
      ZARN_ASSIGN_OR_RETURN(fs::path path, path_of(del->table));
      return execute_delete(path, short_name(del->table), del->where_clause);
    }();
  }
  return std::nullopt;
}

}  // namespace zarn::query
