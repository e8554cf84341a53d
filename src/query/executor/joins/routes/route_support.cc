/*
 * Holds the steps the join routes share: opening both tables of a single join, splitting its ON
 * into a key pair and the rest, and putting ORDER BY, LIMIT and OFFSET on a finished batch. The
 * FROM table is source 0 and the joined table source 1 throughout, so one number indexes the
 * paths, tables and keys alike. A route that takes nothing beside the key equality uses
 * open_keyed_tables; one that can handle further conditions calls open_two_tables and sided_keys
 * itself.
 */
#include "query/executor/joins/routes/route_support.h"

#include <arrow/api.h>

#include <algorithm>

#include "query/executor/core/open_storage_cache.h"
#include "query/executor/core/table_names.h"
#include "query/executor/joins/hashing/join_keys.h"
#include "query/executor/joins/predicate_placement.h"
#include "query/executor/select/ordering.h"
#include "storage/api/merged_reads.h"
#include "storage/api/tables.h"

namespace zarn::query::joins {

using sql::SqlExpr;

FastPath<TwoTables> open_two_tables(const sql::SelectStatement& s, const std::filesystem::path& base_dir,
                                    const std::filesystem::path& default_table_path) {
  if (s.joins.size() != 1 || !s.from) return not_applicable;
  const sql::FromItem* items[2] = {&*s.from, &s.joins[0].right};
  TwoTables t;
  // The order matters: sources are added FROM first, which is what makes a source's number equal
  // to its index in the tables.
  for (int k = 0; k < 2; ++k) {
    const auto* table = items[k]->as<sql::FromItem::Table>();
    if (!table) return not_applicable;
    t.paths[k] = resolve_table_path(table->table, base_dir, default_table_path);
    if (!storage::table_present(t.paths[k])) return not_applicable;  // the general road names the error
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

FastPath<KeyedTables> open_keyed_tables(const sql::SelectStatement& s, const std::filesystem::path& base_dir,
                                        const std::filesystem::path& default_table_path) {
  FastPath<TwoTables> opened = open_two_tables(s, base_dir, default_table_path);
  // Errors are told apart before the plain not applicable, or a failed open would be silently
  // retried elsewhere.
  if (opened.is_error()) return std::move(opened).error();
  if (!opened.ok()) return not_applicable;
  auto keys = sided_keys(opened.value().sources, s.joins[0].on);
  // KeyedTables has no place for further conditions, so a join that has some is refused rather
  // than answered without them.
  if (!keys || !keys->others.empty()) return not_applicable;
  return KeyedTables{std::move(opened).value(), keys->keys};
}

FastPath<ExecutionResult> finish_route_batch(std::shared_ptr<arrow::RecordBatch> batch, const sql::SelectStatement& s) {
  // Arrow gives -1 for a missing name and also for one that several columns share, so an ambiguous
  // ORDER BY is refused too.
  for (const auto& o : s.order_by)
    if (o.expr || batch->schema()->GetFieldIndex(std::string(trim_double_quotes(o.column))) < 0) return not_applicable;
  if (!s.order_by.empty()) {
    auto sorted = apply_order_by_with_limit(batch, s.order_by, row_budget(s));
    if (!sorted.ok()) return std::move(sorted).error();
    batch = *sorted;
  }
  // The cut comes after the sort, since LIMIT and OFFSET count rows in the sorted order.
  batch = apply_limit_offset(batch, s.limit, s.offset);
  if (batch->num_rows() == 0) return ExecutionResult::empty(batch->schema());
  return ExecutionResult::of_batch(std::move(batch));
}

std::optional<SidedKeys> sided_keys(const SourceColumns& sc, const SqlExpr& on) {
  SidedKeys out;
  bool found = false;
  for (auto& p : split_conjuncts(on)) {
    // Only the first usable equality becomes the key. For e.k = u.k AND e.a = u.b AND u.c > 5 the
    // keys are the two k columns, and the other two conjuncts land in others.
    if (!found && parse_equi_join_condition(p).ok()) {
      const auto* b = p.as<SqlExpr::BinaryOp>();
      auto x = sc.source_of(b->left->as<SqlExpr::Column>()->name, 2);
      auto y = sc.source_of(b->right->as<SqlExpr::Column>()->name, 2);
      // An equality within one table, such as e.a = e.b, or with a name that cannot be placed is
      // no join key and stays among the others.
      if (x && y && x->first != y->first) {
        // Filing by source number makes u.k = e.k and e.k = u.k give the same result.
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

// Lists each source once, in order of first mention. One name that cannot be placed makes the
// whole answer none, while an expression without columns gives an empty list, so callers must tell
// the two apart.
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
