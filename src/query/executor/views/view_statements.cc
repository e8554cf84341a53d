/*
 * Runs CREATE VIEW and DROP VIEW as locked load, edit and save sequences on the catalog, and
 * expands view references in other statements from the shared read-only catalog. A new view is
 * stored with the views it names already expanded, so dropping or replacing one of those later
 * does not alter it. Before saving, the new catalog is written to text and parsed again, which
 * catches a query that would not survive storage.
 */
#include "query/executor/views/view_statements.h"

#include "common/ascii.h"
#include "query/executor/core/table_names.h"
#include "query/executor/views/view_catalog.h"
#include "query/executor/views/view_expansion.h"
#include "query/sql_json/json_reader.h"
#include "query/sql_parser/text_utils.h"
#include "storage/api/tables.h"

namespace zarn::query {

namespace fs = std::filesystem;

namespace {

// A stored tree deeper than this cannot read back: every node takes at least
// one of the reader's nesting levels, and the file itself takes two.
constexpr size_t kMaxStoredDepth = sql::json::kNestingAllowance - 3;

// Captures copies of both paths, so the returned function does not depend on the caller's
// references. A name counts as a table if it is present or listed; a failed listing counts as not
// listed.
TableExists table_lookup(const fs::path& base_dir, const fs::path& default_table_path) {
  return [base_dir, default_table_path](std::string_view name) {
    fs::path path = resolve_table_path(name, base_dir, default_table_path);
    if (storage::table_present(path)) return true;
    auto listed = storage::table_listed(path);
    return listed.ok() && *listed;
  };
}

Result<ExecutionResult> create_view(const sql::SqlStatement::CreateView& v, const fs::path& base_dir,
                                    const fs::path& default_table_path) {
  const std::string_view stripped = trim_double_quotes(v.name);
  if (ascii_lower(stripped) == "default") return invalid_input("View name conflicts with default table");
  const TableExists is_table = table_lookup(base_dir, default_table_path);
  if (is_table(stripped)) return invalid_input("View name conflicts with existing table");
  const std::string name = sql::unicode_lower(stripped);

  auto refuse = [&](const Error& why) { return invalid_input("View '{}' cannot be stored: {}", name, why.message); };
  // Checked before the copy below, which recurses as deep as the tree.
  if (Status st = check_tree_depth(v.stmt, kMaxStoredDepth); !st.ok()) return refuse(st.error());

  ZARN_ASSIGN_OR_RETURN(ViewCatalogLock lock, lock_view_catalog(base_dir));
  ZARN_ASSIGN_OR_RETURN(ViewCatalog catalog, load_view_catalog(base_dir));
  if (catalog.file_error) return *catalog.file_error;
  sql::SelectStatement query = v.stmt;
  // Expansion runs against the catalog before the old view is erased, so CREATE VIEW v AS SELECT a
  // FROM v wraps the previous query of v when there is one. A name that is no view yet stays as
  // written and is looked up again when the view is used.
  ZARN_TRY(expand_select_views(query, catalog, is_table));
  // Measured again because the inserted queries can make a shallow statement too deep.
  if (Status st = check_tree_depth(query, kMaxStoredDepth); !st.ok()) return refuse(st.error());
  if (Status st = check_query_shape(query); !st.ok()) return refuse(st.error());

  catalog.erase(name);
  catalog.views.insert_or_assign(name, std::move(query));
  // What is stored must read back: a text that would not (non-finite
  // numbers, for one) is refused now rather than found broken later.
  ViewCatalog reread = parse_view_catalog(view_catalog_text(catalog));
  if (reread.file_error) return refuse(*reread.file_error);
  // Only the new view can cause a refusal here; views that were broken before are carried along
  // and do not block the change.
  for (const auto& [stored, broken] : reread.broken)
    if (stored == name) return refuse(Error(ErrorKind::InvalidData, broken.reason));
  ZARN_TRY(save_view_catalog(base_dir, catalog));
  return ExecutionResult::rows_affected(0);
}

Result<ExecutionResult> drop_view(const sql::SqlStatement::DropView& v, const fs::path& base_dir) {
  const std::string name = sql::unicode_lower(trim_double_quotes(v.name));
  ZARN_ASSIGN_OR_RETURN(ViewCatalogLock lock, lock_view_catalog(base_dir));
  ZARN_ASSIGN_OR_RETURN(ViewCatalog catalog, load_view_catalog(base_dir));
  if (catalog.file_error) return *catalog.file_error;
  // The two sizes together show whether erase removed anything, so dropping an unknown name writes
  // no file.
  const size_t before = catalog.views.size() + catalog.broken.size();
  catalog.erase(name);
  // The last view's removal writes an empty map, so it cannot come back.
  if (catalog.views.size() + catalog.broken.size() != before) ZARN_TRY(save_view_catalog(base_dir, catalog));
  return ExecutionResult::rows_affected(0);
}

}  // namespace

std::optional<Result<ExecutionResult>> execute_view_statement(const sql::SqlStatement& stmt, const fs::path& base_dir,
                                                              const fs::path& default_table_path) {
  if (auto* create = stmt.as<sql::SqlStatement::CreateView>()) return create_view(*create, base_dir, default_table_path);
  if (auto* drop = stmt.as<sql::SqlStatement::DropView>()) return drop_view(*drop, base_dir);
  return std::nullopt;
}

Status expand_statement_views(sql::SqlStatement& stmt, const fs::path& base_dir, const fs::path& default_table_path) {
  ZARN_ASSIGN_OR_RETURN(std::shared_ptr<const ViewCatalog> catalog, current_view_catalog(base_dir));
  // has_views is also true for an unreadable file, so that case goes on to the expansion, which
  // reports the error for names that are no table.
  if (!catalog->has_views()) return ok_status();
  return expand_views_in_statement(stmt, *catalog, table_lookup(base_dir, default_table_path));
}

}  // namespace zarn::query
