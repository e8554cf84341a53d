/*
 * Lets a lateral view take part in a chain of joins as one more source. The view is described by
 * its alias and new column names; to expand it, its expressions are first rewritten to the field
 * names of the rows before it, then handed to the matching expansion. The columns the expansion
 * appends are tagged with the view's source number and, where needed, renamed, so later references
 * find them as they find a table's columns.
 */
#include "query/executor/lateral/lateral_in_joins.h"

#include <arrow/api.h>

#include <algorithm>

#include "query/executor/lateral/lateral_views.h"

namespace zarn::query {

using sql::FromItem;

bool is_lateral_view(const FromItem& item) {
  return item.as<FromItem::LateralExplode>() || item.as<FromItem::LateralPosExplode>() ||
         item.as<FromItem::LateralStack>();
}

const std::string& lateral_view_alias(const FromItem& item) {
  // Static, so that the reference returned for an item without an alias stays valid after the
  // call.
  static const std::string none;
  if (const auto* e = item.as<FromItem::LateralExplode>()) return e->table_alias;
  if (const auto* p = item.as<FromItem::LateralPosExplode>()) return p->table_alias;
  if (const auto* s = item.as<FromItem::LateralStack>()) return s->table_alias;
  return none;
}

joins::SourceInfo lateral_view_source(const FromItem& item) {
  joins::SourceInfo info;
  info.bare_names_exclusive = true;
  auto named = [&](const std::string& alias) {
    // Without an alias the source has no qualifier, and its columns can be reached by bare name
    // only.
    if (!alias.empty()) info.names.push_back(alias);
  };
  named(lateral_view_alias(item));
  if (const auto* e = item.as<FromItem::LateralExplode>()) info.columns = {e->column_alias};
  else if (const auto* p = item.as<FromItem::LateralPosExplode>()) info.columns = {p->position_alias, p->column_alias};
  else if (const auto* s = item.as<FromItem::LateralStack>()) info.columns = s->column_aliases;
  return info;
}

Result<std::shared_ptr<arrow::RecordBatch>> expand_lateral_view(const std::shared_ptr<arrow::RecordBatch>& rows,
                                                                const FromItem& item, int source,
                                                                const joins::SourceColumns& sources,
                                                                const std::filesystem::path& table_path) {
  // The view's own number serves as the count of visible sources: view 2 sees sources 0 and 1, not
  // itself. `names` refers to the schema of `rows`, which must outlive it.
  const joins::ReferenceRewriter names(sources, *rows->schema(), source);
  auto placed = [&](const sql::SqlExpr& e) {
    // The rewrite edits in place, so it works on a copy and leaves the parsed item as it was.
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
    // An item of another kind adds nothing, and the rows go back unchanged.
    return rows;
  }
  // Asked only now because the clash is recorded while `placed` runs; an error of the expansion
  // itself is returned first.
  ZARN_TRY(names.clashes());
  // The rows' own columns keep their tags; the new ones take the view's.
  const int width = rows->num_columns();
  arrow::FieldVector added;
  arrow::ArrayVector columns;
  // This relies on the expansion keeping the input columns first and appending its own: with 3
  // input columns, the new ones start at index 3.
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
    // Taken from `out`, not `rows`, because the expansion may change the number of rows and all
    // arrays must agree on it.
    all.push_back(out->column(c));
  }
  // A new column named as one of the rows' goes by a name of its own, so
  // that a reference to either finds the one it means.
  const std::string& alias = lateral_view_alias(item);
  // `fields` grows as the loop below runs, so a new column is checked against the view's earlier
  // ones too.
  auto unused = [&](const std::string& name) {
    return std::none_of(fields.begin(), fields.end(), [&](const auto& f) { return f->name() == name; });
  };
  for (int c = 0; c < tagged->num_columns(); ++c) {
    auto field = tagged->schema()->field(c);
    std::string name = field->name();
    // If the rows already have tag, view v's column becomes "v.tag"; if that is taken as well, or
    // the view has no alias, it becomes "tag_2", then "tag_3" and so on.
    if (!unused(name)) name = alias.empty() ? name : alias + "." + name;
    for (int n = 2; !unused(name); ++n) name = field->name() + "_" + std::to_string(n);
    // WithName keeps the metadata, so the tag still holds the bare name and v.tag resolves
    // whatever the field is now called.
    fields.push_back(field->WithName(name));
    all.push_back(tagged->column(c));
  }
  return arrow::RecordBatch::Make(arrow::schema(fields), out->num_rows(), all);
}

}  // namespace zarn::query
