#include "query/executor/lateral/lateral_in_joins.h"

#include <arrow/api.h>

#include "query/executor/lateral/lateral_views.h"

namespace zarn::query {

using sql::FromItem;

bool is_lateral_view(const FromItem& item) {
  return item.as<FromItem::LateralExplode>() || item.as<FromItem::LateralPosExplode>() ||
         item.as<FromItem::LateralStack>();
}

joins::SourceInfo lateral_view_source(const FromItem& item) {
  joins::SourceInfo info;
  auto named = [&](const std::string& alias) {
    if (!alias.empty()) info.names.push_back(alias);
  };
  if (const auto* e = item.as<FromItem::LateralExplode>()) {
    named(e->table_alias);
    info.columns = {e->column_alias};
  } else if (const auto* p = item.as<FromItem::LateralPosExplode>()) {
    named(p->table_alias);
    info.columns = {p->position_alias, p->column_alias};
  } else if (const auto* s = item.as<FromItem::LateralStack>()) {
    named(s->table_alias);
    info.columns = s->column_aliases;
  }
  return info;
}

Result<std::shared_ptr<arrow::RecordBatch>> expand_lateral_view(const std::shared_ptr<arrow::RecordBatch>& rows,
                                                                const FromItem& item, int source,
                                                                const joins::SourceColumns& sources,
                                                                const std::filesystem::path& table_path) {
  const joins::ReferenceRewriter names(sources, *rows->schema(), source);
  auto placed = [&](const sql::SqlExpr& e) {
    sql::SqlExpr out = e;
    names.rewrite_expr(out);
    return out;
  };
  std::shared_ptr<arrow::RecordBatch> out;
  if (const auto* e = item.as<FromItem::LateralExplode>()) {
    ZARN_ASSIGN_OR_RETURN(out, lateral_view_explode(rows, placed(e->expr), e->column_alias, e->outer, table_path));
  } else if (const auto* p = item.as<FromItem::LateralPosExplode>()) {
    ZARN_ASSIGN_OR_RETURN(out, lateral_view_posexplode(rows, placed(p->expr), p->position_alias, p->column_alias,
                                                       p->outer, table_path));
  } else if (const auto* s = item.as<FromItem::LateralStack>()) {
    std::vector<sql::SqlExpr> values;
    for (const auto& v : s->values) values.push_back(placed(v));
    ZARN_ASSIGN_OR_RETURN(out, lateral_view_stack(rows, s->rows, values, s->column_aliases, table_path));
  } else {
    return rows;
  }
  // The rows' own columns keep their tags; the new ones take the view's.
  const int width = rows->num_columns();
  arrow::FieldVector added;
  arrow::ArrayVector columns;
  for (int c = width; c < out->num_columns(); ++c) {
    added.push_back(out->schema()->field(c));
    columns.push_back(out->column(c));
  }
  auto tagged = joins::tag_source_columns(arrow::RecordBatch::Make(arrow::schema(added), out->num_rows(), columns),
                                          source);
  arrow::FieldVector fields;
  arrow::ArrayVector all;
  for (int c = 0; c < width; ++c) {
    fields.push_back(out->schema()->field(c));
    all.push_back(out->column(c));
  }
  for (int c = 0; c < tagged->num_columns(); ++c) {
    fields.push_back(tagged->schema()->field(c));
    all.push_back(tagged->column(c));
  }
  return arrow::RecordBatch::Make(arrow::schema(fields), out->num_rows(), all);
}

}  // namespace zarn::query
