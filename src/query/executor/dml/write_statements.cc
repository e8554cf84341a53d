#include "query/executor/dml/write_statements.h"

#include <system_error>

#include "common/format.h"
#include "query/executor/core/context.h"
#include "query/executor/core/open_storage_cache.h"
#include "query/executor/core/table_names.h"
#include "query/executor/ddl/alter_table.h"
#include "query/executor/ddl/create_drop_table.h"
#include "query/executor/ddl/index_statements.h"
#include "query/executor/ddl/pragma.h"
#include "query/executor/ddl/query_fills.h"
#include "query/executor/ddl/show_describe.h"
#include "query/executor/ddl/table_replace.h"
#include "query/executor/dml/insert_rows.h"
#include "query/executor/dml/on_conflict.h"
#include "query/executor/dml/update_delete.h"
#include "storage/api/change_marks.h"
#include "storage/api/row_changes.h"
#include "storage/api/tables.h"

namespace zarn::query {

namespace fs = std::filesystem;

// Backticks come off both ends in rounds until neither end has one, then strip_table_qualifier
// reduces what is left. "`t`" becomes "t" in one round; "`db`.`t`" reaches the qualifier step as
// "db`.`t", because inner backticks are not touched here.
std::string short_name(const std::string& written) {
  std::string_view s = written;
  while (!s.empty() && (s.front() == '`' || s.back() == '`')) {
    if (s.front() == '`') s.remove_prefix(1);
    // The emptiness is tested again because the line above may have removed the last character:
    // for a name of one lone backtick, back() would otherwise read an empty view.
    if (!s.empty() && s.back() == '`') s.remove_suffix(1);
  }
  return std::string(strip_table_qualifier(s));
}

namespace {

// CREATE and DROP change the catalog and files of the path: they run under
// its write lock, as every writer of the table does.
template <class Run>
Result<ExecutionResult> under_table_lock(const fs::path& path, Run&& run) {
  // An in-memory table has no directory to make. For a file the parent directories are made before
  // the lock is asked for, so a first table in a new directory finds them there; directories that
  // already exist leave ec clear.
  if (!storage::is_memory_table_path(path)) {
    std::error_code ec;
    if (path.has_parent_path()) fs::create_directories(path.parent_path(), ec);
    if (ec) return Error(ErrorKind::Io, ec.message());
  }
  // The hold is a local, so the lock outlives run() and is released only after its result has been
  // built. A failure to get the lock returns before run() is called, with nothing changed by it.
  ZARN_ASSIGN_OR_RETURN(storage::TableWriteHold hold, storage::lock_table_for_write(path));
  return run();
}

// A temporary table's file in the temporary directory of the call (else
// ".zarn_tmp"); an in-memory database keeps it among its tables.
Result<fs::path> temp_path_of(const std::string& name, const fs::path& base_dir, const fs::path& default_table_path) {
  // The file name here is only a probe: it asks whether a table placed in base_dir would be an
  // in-memory one. If so, the temporary table resolves like an ordinary name.
  if (storage::is_memory_table_path(base_dir / "t.zarn"))
    return resolve_checked_table_path(name, base_dir, default_table_path);
  std::string_view written = name;
  while (!written.empty() && (written.front() == '"' || written.front() == '`')) written.remove_prefix(1);
  while (!written.empty() && (written.back() == '"' || written.back() == '`')) written.remove_suffix(1);
  // The stem is taken from the name without its outer quotes or backticks, and a name that leaves
  // no stem is refused, since the path would otherwise be just the extension. With no temporary
  // directory set, "tmp" in double quotes gives .zarn_tmp/tmp.zarn, provided the sanitizer keeps
  // the stem as it is.
  const std::string stem = sanitize_table_stem(written);
  if (stem.empty()) return invalid_input("Invalid table name '{}'", name);
  return current_temp_dir().value_or(fs::path(".zarn_tmp")) / (stem + ".zarn");
}

// Names resolve to a temporary table only while its file exists: the file
// is there from the start, not from the first row.
Status give_temp_table_its_file(const fs::path& path) {
  // In-memory tables have no file to bring into being, so there is nothing to do for them.
  if (storage::is_memory_table_path(path)) return ok_status();
  ZARN_ASSIGN_OR_RETURN(storage::SharedTable table, storage::open_table_for_read(path));
  evict_table_storage(path);
  return ok_status();
}

}  // namespace

// A name that fails to resolve gives none rather than an error, because running the statement
// itself reports that error. For a DROP, call this before the statement runs: a name stands for a
// temporary table only while its file exists, so afterwards it may resolve elsewhere.
std::optional<DefinedTable> defined_table(const sql::SqlStatement& stmt, const fs::path& base_dir,
                                          const fs::path& default_table_path) {
  auto resolved = [&](const std::string& name, bool temp, bool created) -> std::optional<DefinedTable> {
    Result<fs::path> path = temp ? temp_path_of(name, base_dir, default_table_path)
                                 : resolve_checked_table_path(name, base_dir, default_table_path);
    if (!path.ok()) return std::nullopt;
    return DefinedTable{created, short_name(name), std::move(*path)};
  };
  if (auto* create = stmt.as<sql::SqlStatement::CreateTable>()) return resolved(create->table, create->temp, true);
  if (auto* fill = stmt.as<sql::SqlStatement::CreateTableAs>()) return resolved(fill->table, fill->temp, true);
  // DROP passes temp as false because the ordinary resolution already finds an existing temporary
  // table, and execute_write_statement resolves it the same way.
  if (auto* drop = stmt.as<sql::SqlStatement::DropTable>()) return resolved(drop->table, false, false);
  return std::nullopt;
}

// Each branch that resolves a name is a lambda called on the spot, because the ZARN_ macros return
// from the function around them. An error thus becomes a filled optional holding a failed Result,
// which the caller can tell from the empty optional that means the statement is of another kind.
std::optional<Result<ExecutionResult>> execute_write_statement(const sql::SqlStatement& stmt,
                                                               const fs::path& base_dir,
                                                               const fs::path& default_table_path) {
  auto path_of = [&](const std::string& name) { return resolve_checked_table_path(name, base_dir, default_table_path); };
  if (auto* create = stmt.as<sql::SqlStatement::CreateTable>()) {
    return [&]() -> Result<ExecutionResult> {
      ZARN_ASSIGN_OR_RETURN(fs::path path, create->temp ? temp_path_of(create->table, base_dir, default_table_path)
                                                         : path_of(create->table));
      return under_table_lock(path, [&]() -> Result<ExecutionResult> {
        // The create must succeed before the temporary file is seen to, and both steps happen
        // under one hold of the lock. The result is kept in `done` so that an error from the
        // second step can still replace it.
        ZARN_ASSIGN_OR_RETURN(auto done, execute_create_table(path, create->table, create->columns, create->if_not_exists));
        if (create->temp) ZARN_TRY(give_temp_table_its_file(path));
        return done;
      });
    }();
  }
  if (auto* drop = stmt.as<sql::SqlStatement::DropTable>()) {
    return [&]() -> Result<ExecutionResult> {
      ZARN_ASSIGN_OR_RETURN(fs::path path, path_of(drop->table));
      return under_table_lock(path, [&] { return execute_drop_table(path, drop->table, drop->if_exists); });
    }();
  }
  if (auto* alter = stmt.as<sql::SqlStatement::AlterTable>()) {
    return [&]() -> Result<ExecutionResult> {
      ZARN_ASSIGN_OR_RETURN(fs::path path, path_of(alter->table));
      return under_table_lock(path, [&] { return execute_alter_table(path, alter->table, alter->operation); });
    }();
  }
  if (auto* truncate = stmt.as<sql::SqlStatement::TruncateTable>()) {
    return [&]() -> Result<ExecutionResult> {
      ZARN_ASSIGN_OR_RETURN(fs::path path, path_of(truncate->table));
      return under_table_lock(path, [&] { return execute_truncate_table(path); });
    }();
  }
  // Index statements hand on the short name, while CREATE, DROP and ALTER TABLE hand on the name
  // as written.
  if (auto* index = stmt.as<sql::SqlStatement::CreateIndex>()) {
    return [&]() -> Result<ExecutionResult> {
      ZARN_ASSIGN_OR_RETURN(fs::path path, path_of(index->table));
      return under_table_lock(path, [&] {
        return execute_create_index(path, short_name(index->table), index->name, index->columns, index->unique,
                                    index->index_type, index->if_not_exists);
      });
    }();
  }
  if (auto* index = stmt.as<sql::SqlStatement::DropIndex>()) {
    return [&]() -> Result<ExecutionResult> {
      ZARN_ASSIGN_OR_RETURN(fs::path path, path_of(index->table));
      return under_table_lock(
          path, [&] { return execute_drop_index(path, short_name(index->table), index->name, index->if_exists); });
    }();
  }
  if (auto* reindex = stmt.as<sql::SqlStatement::Reindex>()) {
    return [&]() -> Result<ExecutionResult> {
      ZARN_ASSIGN_OR_RETURN(fs::path path, path_of(reindex->table));
      return under_table_lock(path, [&] { return execute_reindex(path, short_name(reindex->table)); });
    }();
  }
  if (auto* pragma = stmt.as<sql::SqlStatement::Pragma>())
    return execute_pragma(base_dir, default_table_path, pragma->name, pragma->arg);
  if (stmt.is<sql::SqlStatement::ShowTables>()) return show_tables(base_dir);
  if (stmt.is<sql::SqlStatement::ShowDatabases>()) return show_databases(base_dir);
  // DESCRIBE and SHOW COLUMNS share one path. The pointer refers to the name inside stmt, and no
  // write lock is taken here for either.
  const std::string* described = nullptr;
  if (auto* d = stmt.as<sql::SqlStatement::Describe>()) described = &d->table;
  if (auto* d = stmt.as<sql::SqlStatement::ShowColumns>()) described = &d->table;
  if (described) {
    return [&]() -> Result<ExecutionResult> {
      ZARN_ASSIGN_OR_RETURN(fs::path path, path_of(*described));
      return describe_table(path, *described);
    }();
  }
  // Tells the statements that fill a table from a query which directory and default table that
  // query's own names are resolved against.
  const QueryPlace place{base_dir, default_table_path};
  if (auto* fill = stmt.as<sql::SqlStatement::InsertSelect>()) {
    return [&]() -> Result<ExecutionResult> {
      ZARN_ASSIGN_OR_RETURN(fs::path path, path_of(fill->table));
      // The whole fill, its source query included, is called with the target's lock already held.
      return under_table_lock(path, [&] {
        return execute_insert_select(path, short_name(fill->table), fill->columns, *fill->query, place);
      });
    }();
  }
  if (auto* fill = stmt.as<sql::SqlStatement::InsertOverwrite>()) {
    return [&]() -> Result<ExecutionResult> {
      ZARN_ASSIGN_OR_RETURN(fs::path path, path_of(fill->table));
      return under_table_lock(path, [&] {
        return execute_insert_overwrite(path, short_name(fill->table), fill->partition, *fill->query, place);
      });
    }();
  }
  if (auto* hive = stmt.as<sql::SqlStatement::HiveMultiInsert>()) {
    return [&]() -> Result<ExecutionResult> {
      std::vector<OverwriteBranch> branches;
      // Every branch is checked and resolved before any of them runs, so if the second of two
      // targets has a bad name, the first is not overwritten either. The collected branches point
      // at the partition and query inside the statement, which must therefore outlive the call.
      for (const auto& branch : hive->inserts) {
        const auto* fill = branch.as<sql::SqlStatement::InsertOverwrite>();
        if (!fill) return unsupported("Statement type not supported");
        ZARN_ASSIGN_OR_RETURN(fs::path path, path_of(fill->table));
        branches.push_back({std::move(path), short_name(fill->table), &fill->partition, &*fill->query});
      }
      if (branches.empty()) return ExecutionResult::rows_affected(0);
      // With several possible targets there is no single path to lock, so this call is not wrapped
      // in under_table_lock.
      return execute_overwrite_branches(std::move(branches), place);
    }();
  }
  if (auto* fill = stmt.as<sql::SqlStatement::CreateTableAs>()) {
    return [&]() -> Result<ExecutionResult> {
      ZARN_ASSIGN_OR_RETURN(fs::path path, fill->temp ? temp_path_of(fill->table, base_dir, default_table_path)
                                                       : path_of(fill->table));
      return under_table_lock(path, [&]() -> Result<ExecutionResult> {
        ZARN_ASSIGN_OR_RETURN(auto done, execute_create_table_as(path, fill->table, *fill->query, fill->if_not_exists, place));
        if (fill->temp) ZARN_TRY(give_temp_table_its_file(path));
        return done;
      });
    }();
  }
  if (auto* upsert = stmt.as<sql::SqlStatement::InsertOnConflict>()) {
    return [&]() -> Result<ExecutionResult> {
      ZARN_ASSIGN_OR_RETURN(fs::path path, path_of(upsert->table));
      return under_table_lock(path, [&] { return execute_insert_on_conflict(path, short_name(upsert->table), *upsert); });
    }();
  }
  if (auto* insert = stmt.as<sql::SqlStatement::Insert>()) {
    return [&]() -> Result<ExecutionResult> {
      ZARN_ASSIGN_OR_RETURN(fs::path path, path_of(insert->table));
      return execute_insert(path, short_name(insert->table), insert->columns, insert->values);
    }();
  }
  // UPDATE, like DELETE below, is not wrapped in under_table_lock: the executor takes the table's
  // write locks itself, around both choosing the rows and changing them.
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
