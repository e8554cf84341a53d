#include "query/executor/routes/index_read.h"

#include <arrow/api.h>

#include <algorithm>
#include <map>
#include <mutex>

#include "query/executor/aggregation/driver.h"
#include "query/executor/core/context.h"
#include "query/executor/core/table_names.h"
#include "query/executor/planner/access_planner.h"
#include "query/executor/routes/between_estimate.h"
#include "query/executor/routes/index_id_sets.h"
#include "query/executor/select/generic_path.h"
#include "query/executor/select/projection.h"
#include "query/executor/window/window_functions.h"
#include "storage/api/index_reads.h"
#include "storage/api/mapped_kernels.h"
#include "storage/api/merged_reads.h"
#include "storage/api/scan_kernels.h"
#include "storage/api/tables.h"

namespace zarn::query::routes {

namespace {

using Batch = std::shared_ptr<arrow::RecordBatch>;
using sql::SqlExpr;
using Op = storage::IndexPredicate::Op;

// Fewer ids than this are read one by one; more by one take.
constexpr size_t kPointReads = 8;

bool shape_fits(const sql::SelectStatement& s) {
  if (!s.where_clause || !s.group_by.empty() || !s.group_by_exprs.empty() || s.having || !s.joins.empty() ||
      s.distinct || s.distinct_on || s.window_row_number_limit)
    return false;
  if (!s.from || !s.from->as<sql::FromItem::Table>()) return false;
  return !statement_aggregates(s) && !has_window_items(s);
}

bool plain_star(const sql::SelectStatement& s) {
  return s.columns.size() == 1 && s.columns[0].as<sql::SelectColumn::All>();
}


// The conjuncts of WHERE, parentheses looked through.
void and_leaves(const SqlExpr& e, std::vector<const SqlExpr*>& out) {
  const SqlExpr& x = sql::without_parens(e);
  const auto* b = x.as<SqlExpr::BinaryOp>();
  if (b && b->op == sql::BinaryOperator::And) {
    and_leaves(*b->left, out);
    and_leaves(*b->right, out);
    return;
  }
  out.push_back(&x);
}

bool is_or(const SqlExpr& e) {
  const auto* b = e.as<SqlExpr::BinaryOp>();
  return b && b->op == sql::BinaryOperator::Or;
}

// The ids of every condition an index answers, intersected; `exact` tells
// whether they are exactly the rows WHERE keeps. None when no index helped.
struct Lookup {
  RowIds ids;
  bool exact = true;
  // The value each answered equality pins its column to.
  std::map<std::string, data::Value> pinned;
};

void narrow(std::optional<RowIds>& set, RowIds ids) {
  set = set ? intersect_id_lists(std::move(*set), std::move(ids)) : std::move(ids);
}

// Contents that are missing (marked stale after an upkeep failed) would be
// rebuilt from the whole table by a lookup: such an index is not used here.
bool index_ready(const storage::IndexManager& manager, const storage::IndexDef& def) {
  if (manager.loaded.contains(def.name)) return true;
  if (manager.in_memory) return false;
  std::error_code ec;
  return std::filesystem::exists(storage::index_file_path(manager, def.name, def.kind), ec);
}

bool column_index_ready(const storage::IndexManager& manager, const std::string& column) {
  auto it = manager.column_indexes.find(column);
  if (it == manager.column_indexes.end()) return false;
  for (const std::string& name : it->second) {
    const storage::IndexDef* def = storage::find_index(manager, name);
    if (def && !index_ready(manager, *def)) return false;
  }
  return true;
}

// The multi-column index with the most leading columns bound by equalities
// (at least one; on a tie the later by name), and how many it binds.
std::optional<std::pair<const storage::IndexDef*, size_t>> best_composite(
    const storage::IndexManager& manager, const std::map<std::string, const IndexCondition*>& equalities) {
  std::vector<const storage::IndexDef*> defs = storage::list_table_indexes(manager);
  std::sort(defs.begin(), defs.end(), [](auto* a, auto* b) { return a->name < b->name; });
  std::optional<std::pair<const storage::IndexDef*, size_t>> best;
  for (const storage::IndexDef* def : defs) {
    if (!def->is_composite() || def->key_format != 1 || !index_ready(manager, *def)) continue;
    size_t bound = 0;
    for (const std::string& c : def->columns) {
      if (!equalities.contains(c)) break;
      ++bound;
    }
    // A hash index finds whole keys only.
    if (bound == 0 || (def->kind == storage::IndexKind::Hash && bound < def->columns.size())) continue;
    if (!best || bound >= best->second) best.emplace(def, bound);
  }
  return best;
}

FastPath<Lookup> look_up(storage::IndexManager& manager, const SqlExpr& where, const ColumnTypeOf& column_type) {
  std::vector<const SqlExpr*> leaves;
  and_leaves(where, leaves);
  std::vector<std::optional<IndexCondition>> conditions(leaves.size());
  std::vector<bool> answered(leaves.size(), false);
  std::map<std::string, const IndexCondition*> equalities;
  for (size_t i = 0; i < leaves.size(); ++i) {
    conditions[i] = index_condition(*leaves[i], column_type);
    const IndexCondition* c = conditions[i] ? &*conditions[i] : nullptr;
    if (c && c->predicate.op == Op::Eq && c->exact) equalities.emplace(c->column, c);
  }
  std::optional<RowIds> set;
  bool exact = true;

  // A multi-column index first: it narrows most.
  if (auto best = best_composite(manager, equalities)) {
    const auto& [def, bound] = *best;
    storage::RowValues values;
    for (size_t k = 0; k < bound; ++k) values.emplace(def->columns[k], equalities.at(def->columns[k])->predicate.values[0]);
    std::optional<storage::IndexPrefixRange> range;
    std::optional<size_t> range_leaf;
    if (bound < def->columns.size()) {
      for (size_t i = 0; i < leaves.size() && !range; ++i) {
        const auto& c = conditions[i];
        if (c && c->exact && c->predicate.op == Op::Between && c->column == def->columns[bound]) {
          range = storage::IndexPrefixRange{c->column, c->predicate.values[0], c->predicate.values[1]};
          range_leaf = i;
        }
      }
    }
    FastPath<RowIds> ids = bound == def->columns.size()
                               ? storage::index_lookup_composite(manager, def->columns, values)
                               : storage::index_prefix_lookup(manager, def->columns, values, range);
    if (ids.is_error()) return std::move(ids).error();
    if (ids.ok()) {
      normalise_id_list(ids.value());
      narrow(set, std::move(ids).value());
      for (size_t i = 0; i < leaves.size(); ++i) {
        const auto& c = conditions[i];
        if (c && c->predicate.op == Op::Eq && c->exact && values.contains(c->column) &&
            equalities.at(c->column) == &*c)
          answered[i] = true;
      }
      if (range_leaf) answered[*range_leaf] = true;
    }
  }

  // Single-column indexes, one lookup per condition not answered yet.
  for (size_t i = 0; i < leaves.size(); ++i) {
    if (answered[i]) continue;
    if (const auto& c = conditions[i]) {
      const bool range = c->predicate.op != Op::Eq && c->predicate.op != Op::In;
      if (!storage::has_usable_index_on_column(manager, c->column, range) || !column_index_ready(manager, c->column))
        continue;
      FastPath<RowIds> ids = storage::index_range_lookup(manager, c->column, c->predicate);
      if (ids.is_error()) return std::move(ids).error();
      if (!ids.ok()) continue;
      normalise_id_list(ids.value());
      narrow(set, std::move(ids).value());
      answered[i] = c->exact;
      if (!c->exact) exact = false;
    } else if (is_or(*leaves[i])) {
      // An OR of indexed conditions: the union of their sets. It is
      // checked again (its branches may overlap other conditions' work).
      bool ready = true;
      for (const auto& [column, names] : manager.column_indexes) ready = ready && column_index_ready(manager, column);
      if (!ready) continue;
      FastPath<RowIds> ids = index_id_set_for_predicate(manager, *leaves[i], column_type);
      if (ids.is_error()) return std::move(ids).error();
      if (ids.ok()) narrow(set, std::move(ids).value());
    }
  }
  if (!set) return not_applicable;
  exact = exact && std::all_of(answered.begin(), answered.end(), [](bool a) { return a; });
  std::map<std::string, data::Value> pinned;
  for (size_t i = 0; i < leaves.size(); ++i)
    if (answered[i] && conditions[i]->predicate.op == Op::Eq) pinned.emplace(conditions[i]->column, conditions[i]->predicate.values[0]);
  return Lookup{std::move(*set), exact, std::move(pinned)};
}

// While the file holds every live row and nothing pending changes one, the
// rows of many ids are read by their places in the file, in file order (the
// general read's order), one pass over the groups they lie in. Not
// applicable when an id has no live row there.
FastPath<Batch> fetch_stored_rows(storage::TableStorage& table, const RowIds& ids) {
  if (!storage::table_rows_in_file(table)) return not_applicable;
  FastPath<std::vector<uint64_t>> places = storage::mmap_live_positions_of_ids(table.file_object(), ids);
  if (!places.ok()) return std::move(places).without_value<Batch>();
  std::vector<uint64_t> positions = std::move(places).value();
  std::sort(positions.begin(), positions.end());
  return storage::read_stored_positions(table, positions, storage::filter_output(table, std::nullopt));
}

// The rows of the ids in the order of the general read; ids without a live
// row are left out.
Result<Batch> fetch_rows(storage::TableStorage& table, const RowIds& ids) {
  if (ids.empty()) return storage::read_rows_to_arrow(table, std::nullopt, 0, 0);
  if (ids.size() >= kPointReads) {
    FastPath<Batch> stored = fetch_stored_rows(table, ids);
    if (stored.is_error()) return std::move(stored).error();
    if (stored.ok()) return std::move(stored).value();
  }
  if (ids.size() < kPointReads) {
    std::vector<Batch> rows;
    bool all_found = true;
    for (uint64_t id : ids) {
      ZARN_ASSIGN_OR_RETURN(storage::OneRowBatch row, storage::read_rows_by_ids(table, id));
      if (!row) {
        all_found = false;
        break;
      }
      if (!rows.empty() && !(*row)->schema()->Equals(*rows.front()->schema())) {
        all_found = false;
        break;
      }
      rows.push_back(std::move(*row));
    }
    if (all_found && rows.size() == 1) return rows.front();
    if (all_found) {
      auto joined = arrow::ConcatenateRecordBatches(rows);
      if (!joined.ok()) return invalid_data("{}", joined.status().ToString());
      return storage::in_table_order(table, *joined);
    }
  }
  ZARN_ASSIGN_OR_RETURN(Batch rows, storage::take_rows_by_ids(table, ids));
  if (rows->num_columns() == 0) return storage::read_rows_to_arrow(table, std::nullopt, 0, 0);
  return storage::in_table_order(table, std::move(rows));
}

// The lookups, under the manager's mutex (held by the caller).
FastPath<Lookup> look_up_in(const BoundSelect& bound, storage::IndexManager& manager,
                            const sql::SelectStatement& stmt) {
  if (manager.defs.empty()) return not_applicable;
  ColumnTypeOf column_type = [&](const std::string& name) { return bound.column(name).type; };
  return look_up(manager, *stmt.where_clause, column_type);
}

// The rows of an exact answer built from the ids and the pinned values
// alone, when the statement names nothing else ("_id" and 64-bit integer or
// text columns an equality pins, in the select list and ORDER BY): nothing
// is read from the table.
std::optional<Batch> index_only_rows(const BoundSelect& bound, const sql::SelectStatement& stmt,
                                     const Lookup& found) {
  if (!found.exact) return std::nullopt;
  std::vector<std::string> wanted;
  auto usable = [&](std::string_view raw) {
    const std::string name(strip_table_qualifier(raw));
    if (name == "_id") return true;
    auto it = found.pinned.find(name);
    if (it == found.pinned.end()) return false;
    std::optional<storage::DataType> type = bound.column(name).type;
    const bool fits = (type == storage::DataType::Int64 && it->second.kind() == data::ValueKind::Int64) ||
                      (type == storage::DataType::String && it->second.kind() == data::ValueKind::String);
    if (fits && std::find(wanted.begin(), wanted.end(), name) == wanted.end()) wanted.push_back(name);
    return fits;
  };
  for (const auto& c : stmt.columns) {
    const auto* plain = c.as<sql::SelectColumn::Column>();
    const auto* aliased = c.as<sql::SelectColumn::ColumnAlias>();
    if (!(plain ? usable(plain->name) : aliased && usable(aliased->column))) return std::nullopt;
  }
  for (const auto& key : stmt.order_by)
    if (key.expr || !usable(key.column)) return std::nullopt;
  const auto n = static_cast<int64_t>(found.ids.size());
  arrow::Int64Builder ids;
  if (!ids.AppendValues(reinterpret_cast<const int64_t*>(found.ids.data()), n).ok()) return std::nullopt;
  arrow::FieldVector fields{arrow::field("_id", arrow::int64(), false)};
  arrow::ArrayVector columns(1);
  if (!ids.Finish(&columns[0]).ok()) return std::nullopt;
  for (const std::string& name : wanted) {
    const data::Value& v = found.pinned.at(name);
    std::shared_ptr<arrow::Array> column;
    if (v.kind() == data::ValueKind::Int64) {
      arrow::Int64Builder b;
      if (!b.AppendValues(std::vector<int64_t>(static_cast<size_t>(n), v.as_int64())).ok() || !b.Finish(&column).ok())
        return std::nullopt;
      fields.push_back(arrow::field(name, arrow::int64()));
    } else {
      arrow::StringBuilder b;
      for (int64_t i = 0; i < n; ++i)
        if (!b.Append(v.as_string()).ok()) return std::nullopt;
      if (!b.Finish(&column).ok()) return std::nullopt;
      fields.push_back(arrow::field(name, arrow::utf8()));
    }
    columns.push_back(std::move(column));
  }
  return arrow::RecordBatch::Make(arrow::schema(fields), n, columns);
}

// The rows of the ids found, the statement finished over them. None when
// there are too many for reads by id to beat the scan.
Result<std::optional<ExecutionResult>> answer_from(const BoundSelect& bound, const sql::SelectStatement& stmt,
                                                   Lookup found) {
  storage::TableStorage& table = *bound.table.storage;
  const std::filesystem::path& table_path = bound.table.path;
  const uint64_t n = table.active_row_count();
  const double m = static_cast<double>(found.ids.size());
  if (n == 0 || 2.5 * m + 4.0 >= static_cast<double>(n)) return std::nullopt;

  // An exact answer needs no WHERE; the statement is copied without it
  // only then.
  sql::SelectStatement rest;
  if (found.exact) {
    rest.columns = stmt.columns;
    rest.from = stmt.from;
    rest.order_by = stmt.order_by;
    rest.limit = stmt.limit;
    rest.offset = stmt.offset;
  }
  if (std::optional<Batch> rows = index_only_rows(bound, stmt, found)) {
    ZARN_ASSIGN_OR_RETURN(ExecutionResult answer, run_generic_path(std::move(*rows), rest, table_path));
    return answer;
  }
  // Every id found is a row WHERE keeps: without ORDER BY only the first
  // OFFSET + LIMIT of them in table order are needed.
  RowIds ids = std::move(found.ids);
  if (found.exact && stmt.order_by.empty() && stmt.limit) {
    ZARN_ASSIGN_OR_RETURN(ids, storage::ids_in_table_order(table, std::move(ids)));
    const uint64_t wanted = *stmt.limit > UINT64_MAX - stmt.offset.value_or(0) ? UINT64_MAX
                                                                                : *stmt.limit + stmt.offset.value_or(0);
    if (wanted < ids.size()) {
      RowIds head(ids.begin(), ids.begin() + static_cast<int64_t>(wanted));
      ZARN_ASSIGN_OR_RETURN(Batch rows, fetch_rows(table, head));
      // A row gone since the index saw it: read them all.
      if (static_cast<uint64_t>(rows->num_rows()) == wanted) {
        ZARN_ASSIGN_OR_RETURN(ExecutionResult answer, run_generic_path(std::move(rows), rest, table_path));
        return answer;
      }
    }
  }
  ZARN_ASSIGN_OR_RETURN(Batch rows, fetch_rows(table, ids));
  if (found.exact && plain_star(stmt) && stmt.order_by.empty() && !stmt.limit && !stmt.offset) {
    // Nothing left to do but what the generic path does to a star.
    rows = decode_dictionary_columns(rows);
    if (rows->num_rows() == 0) return ExecutionResult::empty(rows->schema());
    return ExecutionResult::of_batch(std::move(rows));
  }
  ZARN_ASSIGN_OR_RETURN(ExecutionResult answer, run_generic_path(std::move(rows), found.exact ? rest : stmt, table_path));
  return answer;
}

FastPath<ExecutionResult> finish(Result<std::optional<ExecutionResult>> answer) {
  if (!answer.ok()) return std::move(answer).error();
  if (!*answer) return not_applicable;
  record_route("index_accelerated_read");
  return std::move(**answer);
}

Result<std::shared_ptr<storage::IndexManagerHandle>> manager_of(const std::filesystem::path& table_path) {
  auto [dir, stem] = storage::table_place(table_path);
  return storage::get_or_load_index_manager(dir, stem);
}

}  // namespace

FastPath<ExecutionResult> planned_index_read(const BoundSelect& bound, const sql::SelectStatement& stmt) {
  if (!stmt.where_clause) return not_applicable;
  const std::filesystem::path& table_path = bound.table.path;
  Result<std::shared_ptr<storage::IndexManagerHandle>> handle = manager_of(table_path);
  if (!handle.ok()) return not_applicable;
  bool index_chosen = false;
  FastPath<Lookup> found = not_applicable;
  {
    // One hold of the manager for the plan and the lookups.
    std::lock_guard lock((*handle)->mutex);
    storage::IndexManager& manager = (*handle)->manager;
    if (manager.defs.empty()) return not_applicable;
    const planner::TableAccessPlan plan = planner::plan_table_access(
        stmt, &manager, table_path, between_zone_map_estimate(*bound.table.storage, &*stmt.where_clause));
    index_chosen = plan.kind.is<planner::QueryKind::OltpIndexLookup>();
    if (!index_chosen && !plan.kind.is<planner::QueryKind::OltpPrimaryKey>()) return not_applicable;
    // Indexes a write may have left behind its rows are not used until the
    // next write rebuilds them.
    if (shape_fits(stmt) && !storage::indexes_behind(manager)) found = look_up_in(bound, manager, stmt);
  }
  FastPath<ExecutionResult> answer =
      found.ok() ? finish(answer_from(bound, stmt, std::move(found).value()))
                 : std::move(found).without_value<ExecutionResult>();
  if (!answer.applicable() && index_chosen) record_index_fallback_note();
  return answer;
}

FastPath<std::vector<uint64_t>> index_candidate_ids(storage::TableStorage& table, const sql::SqlExpr& where,
                                                    const std::filesystem::path& table_path, bool* exact) {
  Result<std::shared_ptr<storage::IndexManagerHandle>> handle = manager_of(table_path);
  if (!handle.ok()) return not_applicable;
  FastPath<Lookup> found = [&]() -> FastPath<Lookup> {
    std::lock_guard lock((*handle)->mutex);
    storage::IndexManager& manager = (*handle)->manager;
    if (manager.defs.empty() || storage::indexes_behind(manager)) return not_applicable;
    ColumnTypeOf column_type = [&](const std::string& name) { return table.has_column(name); };
    return look_up(manager, where, column_type);
  }();
  if (!found.ok()) return std::move(found).without_value<std::vector<uint64_t>>();
  const uint64_t n = table.active_row_count();
  if (n == 0 || 2.5 * static_cast<double>(found.value().ids.size()) + 4.0 >= static_cast<double>(n))
    return not_applicable;
  if (exact) *exact = found.value().exact;
  return std::move(found.value().ids);
}

bool has_secondary_index_catalog(const std::optional<std::filesystem::path>& base_dir,
                                 const std::filesystem::path& table_path) {
  const std::string stem = table_path.stem().string();
  if (stem.empty()) return false;
  const std::filesystem::path file = std::filesystem::path("indexes") / (stem + ".idxcat");
  std::error_code ec;
  if (base_dir && std::filesystem::exists(*base_dir / file, ec)) return true;
  std::filesystem::path dir = table_path.parent_path();
  for (int level = 0; level < 8; ++level) {
    if (std::filesystem::exists(dir / file, ec)) return true;
    if (!dir.has_parent_path() || dir.parent_path() == dir) break;
    dir = dir.parent_path();
  }
  return false;
}

}  // namespace zarn::query::routes
