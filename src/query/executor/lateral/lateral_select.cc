#include "query/executor/lateral/lateral_select.h"

#include <arrow/api.h>

#include "query/executor/lateral/lateral_views.h"
#include "query/executor/select/dispatcher.h"
#include "query/executor/select/generic_path.h"
#include "query/executor/table_names.h"

namespace zarn::query {

namespace {

bool is_lateral(const sql::FromItem& item) {
  return item.as<sql::FromItem::LateralExplode>() || item.as<sql::FromItem::LateralPosExplode>() ||
         item.as<sql::FromItem::LateralStack>();
}

}  // namespace

bool joins_are_lateral_views(const sql::SelectStatement& stmt) {
  if (stmt.joins.empty()) return false;
  for (const auto& j : stmt.joins)
    if (!is_lateral(j.right)) return false;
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
  for (const auto& j : stmt.joins) {
    if (auto* e = j.right.as<sql::FromItem::LateralExplode>()) {
      ZARN_ASSIGN_OR_RETURN(rows, lateral_view_explode(rows, e->expr, e->column_alias, e->outer, path));
    } else if (auto* p = j.right.as<sql::FromItem::LateralPosExplode>()) {
      ZARN_ASSIGN_OR_RETURN(rows, lateral_view_posexplode(rows, p->expr, p->position_alias, p->column_alias,
                                                           p->outer, path));
    } else if (auto* s = j.right.as<sql::FromItem::LateralStack>()) {
      ZARN_ASSIGN_OR_RETURN(rows, lateral_view_stack(rows, s->rows, s->values, s->column_aliases, path));
    }
  }
  stmt.joins.clear();
  return run_generic_path(std::move(rows), stmt, path);
}

}  // namespace zarn::query
