/*
 * Tries the statement against four COPY forms in turn; the first that matches resolves its table
 * name and goes on to the export or the import. The two Parquet forms pass a fixed "PARQUET" and
 * empty options, while the general forms pass the format and options of the statement.
 */
#include "query/executor/files/copy/copy_statements.h"

#include "query/executor/core/table_names.h"
#include "query/executor/files/copy/copy_from.h"
#include "query/executor/files/copy/copy_to.h"

namespace zarn::query::files {

namespace fs = std::filesystem;

std::optional<Result<ExecutionResult>> execute_copy_statement(const sql::SqlStatement& stmt, const fs::path& base_dir,
                                                              const fs::path& default_table_path) {
  using S = sql::SqlStatement;
  // The path is resolved from the name as written, but the body gets the name without its
  // qualifier. A failed resolution returns here and the body never runs.
  auto run = [&](const std::string& table, auto&& body) -> Result<ExecutionResult> {
    ZARN_ASSIGN_OR_RETURN(fs::path path, resolve_checked_table_path(table, base_dir, default_table_path));
    return body(path, std::string(strip_table_qualifier(table)));
  };
  if (auto* c = stmt.as<S::CopyToParquet>())
    return run(c->table, [&](const fs::path& path, const std::string& name) {
      return copy_table_to_file(path, name, base_dir, c->file_path, "PARQUET", {});
    });
  if (auto* c = stmt.as<S::CopyExport>())
    return run(c->table, [&](const fs::path& path, const std::string& name) {
      return copy_table_to_file(path, name, base_dir, c->file_path, c->format, c->options);
    });
  if (auto* c = stmt.as<S::CopyFromParquet>())
    return run(c->table, [&](const fs::path& path, const std::string& name) {
      return import_file_into_table(path, name, c->file_path, "PARQUET", {});
    });
  if (auto* c = stmt.as<S::CopyImport>())
    return run(c->table, [&](const fs::path& path, const std::string& name) {
      return import_file_into_table(path, name, c->file_path, c->format, c->options);
    });
  // An empty optional differs from one that holds an error, which is a COPY that failed.
  return std::nullopt;
}

}  // namespace zarn::query::files
