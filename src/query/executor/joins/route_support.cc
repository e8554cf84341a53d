/*
 * Turns a two-table join into what the join routes work on: the opened tables with their columns,
 * the key equality of the ON clause, and the tables an expression reads. Table 0 is the FROM table
 * and table 1 the joined one throughout, so paths, tables, sources and keys share one index.
 */
#include "query/executor/joins/route_support.h"

#include <algorithm>

#include "query/executor/joins/join_keys.h"
#include "query/executor/joins/predicate_placement.h"
#include "query/executor/open_storage_cache.h"
#include "query/executor/table_names.h"
#include "storage/engine/storage_engine.h"
#include "storage/table/table_storage.h"

namespace zarn::query::joins {

using sql::SqlExpr;

FastPath<TwoTables> open_two_tables(const sql::SelectStatement& s, const std::filesystem::path& base_dir,
                                    const std::filesystem::path& default_table_path) {
  if (s.joins.size() != 1 || !s.from) return not_applicable;
  const sql::FromItem* items[2] = {&*s.from, &s.joins[0].right};
  TwoTables t;
  for (int k = 0; k < 2; ++k) {
    const auto* table = items[k]->as<sql::FromItem::Table>();
    if (!table) return not_applicable;
    t.paths[k] = resolve_table_path(table->table, base_dir, default_table_path);
    if (!storage::table_exists(t.paths[k])) return not_applicable;  // the general road names the error
    auto opened = get_or_open_table_storage(t.paths[k]);
    if (!opened.ok()) return std::move(opened).error();
    t.tables[k] = *opened;
    SourceInfo info;
    info.names = *table_source_qualifiers(*items[k]);
    info.columns = t.tables[k]->column_names_with_id();
    t.sources.add_source(std::move(info));
  }
  return t;
}

// The first equality between the two tables becomes the key, stored by table and not as written:
// with a in FROM, ON b.x = a.y gives keys[0] = a.y and keys[1] = b.x. Later equalities go to
// others with the rest, which the caller must apply or refuse.
std::optional<SidedKeys> sided_keys(const SourceColumns& sc, const SqlExpr& on) {
  SidedKeys out;
  bool found = false;
  for (auto& p : split_conjuncts(on)) {
    if (!found && parse_equi_join_condition(p).ok()) {
      const auto* b = p.as<SqlExpr::BinaryOp>();
      auto x = sc.source_of(b->left->as<SqlExpr::Column>()->name, 2);
      auto y = sc.source_of(b->right->as<SqlExpr::Column>()->name, 2);
      // An equality within one table, such as a.x = a.y, joins nothing and stays a plain
      // condition.
      if (x && y && x->first != y->first) {
        out.keys[static_cast<size_t>(x->first)] = *x;
        out.keys[static_cast<size_t>(y->first)] = *y;
        found = true;
        continue;
      }
    }
    out.others.push_back(std::move(p));
  }
  if (!found) return std::nullopt;
  return out;
}

// None means a name that could not be placed; an expression without columns, such as 1 = 1, gives
// an empty list instead. Callers that ask for exactly one source refuse both.
std::optional<std::vector<int>> sources_of_expr(const SourceColumns& sc, const SqlExpr& e, int visible) {
  std::vector<int> out;
  for (const auto& n : expr_column_names(e)) {
    auto tag = sc.source_of(n, visible);
    if (!tag) return std::nullopt;
    if (std::find(out.begin(), out.end(), tag->first) == out.end()) out.push_back(tag->first);
  }
  return out;
}

}  // namespace zarn::query::joins
