/*
 * Runs a SELECT whose joins are lateral views by reading the whole FROM source as one batch,
 * widening that batch view by view, and passing the result to the generic path. While the views
 * are expanded, columns carry the number of the source they came from. References in the statement
 * are rewritten against those tagged columns, so the rewrite must come before the tags are
 * stripped.
 */
#include "query/executor/lateral/lateral_select.h"

#include <arrow/api.h>

#include "query/executor/core/table_names.h"
#include "query/executor/joins/predicate_placement.h"
#include "query/executor/joins/sources/source_columns.h"
#include "query/executor/lateral/lateral_in_joins.h"
#include "query/executor/select/dispatcher.h"
#include "query/executor/select/generic_path.h"

namespace zarn::query {

bool joins_are_lateral_views(const sql::SelectStatement& stmt) {
  if (stmt.joins.empty()) return false;
  for (const auto& j : stmt.joins)
    if (!is_lateral_view(j.right)) return false;
  return true;
}

Result<ExecutionResult> execute_lateral_select(sql::SelectStatement stmt, const std::filesystem::path& base_dir,
                                               const std::filesystem::path& default_table_path) {
  if (!stmt.from) return invalid_input("LATERAL VIEW requires a base FROM source");
  // Every row and column of the source: the clauses may name any of them.
  sql::SelectStatement source;
  source.columns.emplace_back(sql::SelectColumn::All{});
  source.from = stmt.from;
  const auto path = select_source_table_path(source, base_dir, default_table_path);
  ZARN_ASSIGN_OR_RETURN(auto result, execute_select(std::move(source), path, base_dir, default_table_path));
  ZARN_ASSIGN_OR_RETURN(auto rows, execution_result_to_batch(std::move(result)));
  // The FROM source and each view are sources of their own, so that a
  // view's column named as the source's is found by its qualifier.
  joins::SourceColumns sources;
  joins::SourceInfo from;
  from.names = joins::table_source_qualifiers(*stmt.from).value_or(std::vector<std::string>{});
  if (const auto* sub = stmt.from->as<sql::FromItem::Subquery>(); sub && !sub->alias.empty())
    from.names.push_back(sub->alias);
  from.columns = rows->schema()->field_names();
  sources.add_source(std::move(from));
  rows = joins::tag_source_columns(rows, 0);
  for (size_t k = 0; k < stmt.joins.size(); ++k) {
    // Source 0 is the FROM item, so view k is source k + 1, the same order in which the sources
    // are added.
    const int source = static_cast<int>(k) + 1;
    // Added before the expansion, so the list passed along already includes this view.
    sources.add_source(lateral_view_source(stmt.joins[k].right));
    ZARN_ASSIGN_OR_RETURN(rows, expand_lateral_view(rows, stmt.joins[k].right, source, sources, path));
  }
  const joins::ReferenceRewriter names(sources, *rows->schema(), static_cast<int>(sources.sources().size()));
  names.rewrite_statement(stmt);
  ZARN_TRY(names.clashes());
  rows = joins::strip_source_tags(rows);
  // The views are now plain rows and columns of the batch, so the statement goes on without its
  // join clauses.
  stmt.joins.clear();
  return run_generic_path(std::move(rows), stmt, path);
}

}  // namespace zarn::query
