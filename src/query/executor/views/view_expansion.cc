/*
 * Walks a statement tree and replaces each FROM table that names a view with a subquery holding a
 * copy of the view's stored query. The path link set at a replaced node passes to the nodes below
 * it, so references inside the inserted query are expanded in turn and checked against the views
 * above them. The first error ends the walk, leaving earlier replacements in place.
 */
#include "query/executor/views/view_expansion.h"

#include <deque>

#include "query/executor/core/table_names.h"
#include "query/executor/core/tree_walk.h"
#include "query/sql_parser/text_utils.h"

namespace zarn::query {

namespace {

// One view on the current expansion path; the path of a node is its chain
// of parents, shared by the node's children.
struct PathLink {
  std::string name;
  const PathLink* parent;
  size_t length;
};

Status expand(TreeNode root, const ViewCatalog& catalog, const TableExists& is_table) {
  std::deque<PathLink> links;  // stable addresses for the walk's tags
  return walk_tree(root, static_cast<const PathLink*>(nullptr),
                   [&](TreeNode node, size_t, const PathLink*& path) -> Status {
                     auto** item = std::get_if<sql::FromItem*>(&node);
                     if (!item) return ok_status();
                     auto* table = std::get_if<sql::FromItem::Table>(&(*item)->source);
                     if (!table) return ok_status();
                     const std::string name = sql::unicode_lower(trim_double_quotes(table->table));
                     auto it = catalog.views.find(name);
                     if (it == catalog.views.end()) {
                       for (const auto& [stored, broken] : catalog.broken)
                         if (sql::unicode_lower(stored) == name)
                           return invalid_data("View '{}' cannot be used: {}", name, broken.reason);
                       // An existing table stays usable while the view file is unreadable;
                       // `is_table` is asked only in that case.
                       if (catalog.file_error && !is_table(table->table)) return *catalog.file_error;
                       return ok_status();
                     }
                     // Only the views above this node count: FROM v JOIN v is accepted, but if v
                     // reads w and w reads v, the inner v is refused.
                     for (const PathLink* p = path; p; p = p->parent)
                       if (p->name == name) return invalid_input("View '{}' refers to itself", name);
                     // The outermost view has length 1, so 32 nested views pass and the 33rd is
                     // refused.
                     const size_t length = path ? path->length + 1 : 1;
                     if (length > kMaxViewNesting)
                       return invalid_input("Views nest more than {} levels deep at view '{}'", kMaxViewNesting,
                                            name);
                     path = &links.emplace_back(PathLink{name, path, length});
                     // Taken before the assignment below, which destroys the Table that `table`
                     // points into.
                     std::string alias = table->alias ? *table->alias : table->table;
                     **item = sql::FromItem(sql::FromItem::Subquery{
                         sql::Box<sql::SqlStatement>::make(it->second), std::move(alias)});
                     return ok_status();
                   });
}

}  // namespace

Status expand_views_in_statement(sql::SqlStatement& stmt, const ViewCatalog& catalog, const TableExists& is_table) {
  return expand(TreeNode(&stmt), catalog, is_table);
}

Status expand_select_views(sql::SelectStatement& stmt, const ViewCatalog& catalog, const TableExists& is_table) {
  return expand(TreeNode(&stmt), catalog, is_table);
}

Status rewrite_statements(std::vector<sql::SqlStatement>& list, const ViewCatalog& catalog,
                          const TableExists& is_table) {
  // The first failure stops the loop; statements before it stay expanded.
  for (auto& s : list) ZARN_TRY(expand_views_in_statement(s, catalog, is_table));
  return ok_status();
}

}  // namespace zarn::query
