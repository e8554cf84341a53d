#include "query/executor/joins/join_select.h"

#include <arrow/api.h>

#include <algorithm>
#include <atomic>

#include "common/tasks/parallel.h"
#include "query/executor/aggregation/aggregate_calls.h"
#include "query/executor/aggregation/driver.h"
#include "query/executor/aggregation/memory_budget.h"
#include "query/executor/core/context.h"
#include "query/executor/core/execution_result.h"
#include "query/executor/core/materialized_tables.h"
#include "query/executor/core/open_storage_cache.h"
#include "query/executor/core/route_switches.h"
#include "query/executor/core/statement_road.h"
#include "query/executor/core/table_names.h"
#include "query/executor/joins/column_naming.h"
#include "query/executor/joins/hashing/built_side.h"
#include "query/executor/joins/hashing/hash_join.h"
#include "query/executor/joins/hashing/join_keys.h"
#include "query/executor/joins/hashing/key_hash.h"
#include "query/executor/joins/hashing/keyed_join.h"
#include "query/executor/joins/join_order.h"
#include "query/executor/joins/join_settings.h"
#include "query/executor/joins/non_equality_join.h"
#include "query/executor/joins/outer_joins.h"
#include "query/executor/joins/predicate_placement.h"
#include "query/executor/joins/probe_fold.h"
#include "query/executor/joins/routes/bounded_full_route.h"
#include "query/executor/joins/routes/count_fast_path.h"
#include "query/executor/joins/routes/dimension_route.h"
#include "query/executor/joins/routes/full_join_limit.h"
#include "query/executor/joins/routes/groupby_count_route.h"
#include "query/executor/joins/routes/left_count_route.h"
#include "query/executor/joins/routes/route_support.h"
#include "query/executor/joins/shared_join.h"
#include "query/executor/joins/sources/file_join_sources.h"
#include "query/executor/joins/sources/filtered_source.h"
#include "query/executor/joins/sources/source_columns.h"
#include "query/executor/lateral/lateral_in_joins.h"
#include "query/executor/select/expressions.h"
#include "query/executor/select/generic_path.h"
#include "query/executor/select/select_shape.h"
#include "query/executor/select/subqueries.h"
#include "query/executor/window/window_functions.h"
#include "query/sql_parser/expr_text.h"
#include "storage/api/merged_reads.h"
#include "storage/api/tables.h"

namespace zarn::query::joins {

namespace fs = std::filesystem;
using sql::JoinType;
using sql::SqlExpr;

namespace {

using Names = std::optional<std::vector<std::string>>;

bool is_lateral(const sql::FromItem& f) {
  return f.as<sql::FromItem::LateralExplode>() || f.as<sql::FromItem::LateralPosExplode>() ||
         f.as<sql::FromItem::LateralStack>();
}

std::string bare(std::string_view name) { return std::string(strip_table_qualifier(name)); }

void add_name(std::vector<std::string>& out, std::string_view name) {
  std::string b = bare(name);
  if (!b.empty() && std::find(out.begin(), out.end(), b) == out.end()) out.push_back(std::move(b));
}

// The bare column names the statement reads; none: every column.
Names needed_columns(const sql::SelectStatement& s) {
  for (const auto& c : s.columns)
    if (c.as<sql::SelectColumn::All>() || c.as<sql::SelectColumn::AllExclude>() ||
        c.as<sql::SelectColumn::AllReplace>() || c.as<sql::SelectColumn::Columns>())
      return std::nullopt;
  auto required = sql::required_select_columns(s);
  if (!required) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& n : *required) add_name(out, n);
  auto add_expr = [&](const SqlExpr& e) {
    for (const auto& n : expr_column_names(e)) add_name(out, n);
  };
  for (const auto& j : s.joins) add_expr(j.on);
  if (s.where_clause) add_expr(*s.where_clause);
  if (s.having) add_expr(*s.having);
  for (const auto& g : s.group_by) add_name(out, g);
  for (const auto& g : s.group_by_exprs)
    if (g) add_expr(*g);
  for (const auto& o : s.order_by) {
    if (o.expr) add_expr(*o.expr);
    else add_name(out, o.column);
  }
  if (out.empty()) return std::nullopt;
  return out;
}

Status require_table(const fs::path& path, std::string_view name) {
  if (storage::table_present(path)) return ok_status();
  ZARN_ASSIGN_OR_RETURN(bool listed, storage::table_listed(path));
  if (listed) return ok_status();
  return not_found("Table '{}' does not exist", trim_double_quotes(name));
}

struct Source {
  BatchPtr batch;
  SourceInfo info;
  std::optional<std::string> qualifier;  // alias, else table name
  bool plain_table = false;
  // Texts of filters implied by ORs over several sources that every row of
  // `batch` passed in the read.
  std::vector<std::string> implied_applied;
  // Texts of the WHERE conjuncts reading this source alone that every row
  // of `batch` passed in the read.
  std::vector<std::string> read_applied;
};

// A stored table's rows still to be read (the reads of several sources run
// side by side once every table is open).
struct PendingRead {
  std::shared_ptr<storage::TableStorage> table;
  storage::ColumnNames columns;
  bool wants_id = false;
  std::optional<storage::ScanFilter> filter;  // WHERE conjuncts of this table alone
  std::vector<std::string> filter_conjuncts;   // their texts
  // The texts of what ORs over several sources imply of it, also in `filter`.
  std::vector<std::string> implied_texts;
  bool filter_applied = false;                 // set once a read applied it to every row it kept
  std::vector<ColumnComparison> comparisons;  // and those comparing two of its columns
  bool parallel_scan = false;                 // read by the parallel scan where it can
  // Keys of other sources its rows must meet (inner joins on equalities).
  std::vector<std::shared_ptr<const KeySet>> key_sets;
  // Keys its rows must hold, from `column IN (subquery)` conjuncts taken out
  // of WHERE: the read applies them whatever road it takes.
  std::vector<std::shared_ptr<const KeySet>> required_keys;
  // LIKE conditions its rows must pass, taken out of the statement: the
  // read applies them whatever road it takes.
  std::vector<TextPatternCondition> patterns;
  // The columns handed on when some were read for the patterns alone.
  std::optional<std::vector<std::string>> output;
};

Result<BatchPtr> rows_meeting(const BatchPtr& batch, const std::string& column, const KeySet& keys);

Result<BatchPtr> read_table(PendingRead& r) {
  if (r.columns && r.parallel_scan) {
    std::vector<std::shared_ptr<const KeySet>> keys = r.required_keys;
    keys.insert(keys.end(), r.key_sets.begin(), r.key_sets.end());
    auto kept = read_filtered_source(*r.table, *r.columns, r.wants_id, r.filter ? &*r.filter : nullptr,
                                     r.comparisons, keys, r.patterns, r.output ? &*r.output : nullptr);
    if (kept.is_error()) return std::move(kept).error();
    if (kept.ok()) {
      r.filter_applied = r.filter.has_value();
      return std::move(kept).value();
    }
  }
  ZARN_ASSIGN_OR_RETURN(BatchPtr batch, storage::read_rows_to_arrow(*r.table, r.columns, 0, std::nullopt));
  for (const auto& keys : r.required_keys) {
    ZARN_ASSIGN_OR_RETURN(batch, rows_meeting(batch, keys->column(), *keys));
  }
  if (!r.patterns.empty()) {
    std::vector<SqlExpr> bare_patterns;
    for (const auto& p : r.patterns) {
      SqlExpr e = p.conjunct;
      e.as<SqlExpr::Like>()->column = p.column;
      bare_patterns.push_back(std::move(e));
    }
    ZARN_ASSIGN_OR_RETURN(batch, filter_by_predicate(batch, *and_all(std::move(bare_patterns))));
  }
  if (r.output) {
    std::vector<int> at;
    for (int f = 0; f < batch->num_columns(); ++f) {
      const std::string& name = batch->schema()->field(f)->name();
      if ((name == "_id" && r.wants_id) || std::find(r.output->begin(), r.output->end(), name) != r.output->end())
        at.push_back(f);
    }
    auto narrowed = batch->SelectColumns(at);
    if (!narrowed.ok()) return invalid_data("{}", narrowed.status().ToString());
    batch = *narrowed;
  }
  if (r.wants_id) return batch;
  return drop_named_columns(batch, {"_id"});
}

// With `pending`, a stored table is opened and its read left in *pending
// (the source's batch stays null); without it, read at once.
Result<Source> read_source(const sql::FromItem& item, const Names& needed, const fs::path& base_dir,
                           const fs::path& default_table_path, std::optional<PendingRead>* pending = nullptr) {
  Source src;
  if (auto* t = item.as<sql::FromItem::Table>()) {
    fs::path path = resolve_table_path(t->table, base_dir, default_table_path);
    // Rows a WITH definition holds in memory under this path.
    if (auto held = materialized_table(path)) {
      src.batch = std::move(held);
    } else {
      ZARN_TRY(require_table(path, t->table));
      PendingRead read;
      read.parallel_scan = join_fast_paths_enabled();
      ZARN_ASSIGN_OR_RETURN(read.table, get_or_open_table_storage(path));
      if (needed) {
        std::vector<std::string> present;
        for (const auto& n : *needed) {
          read.wants_id = read.wants_id || n == "_id";
          if (n == "_id" || read.table->has_column(n)) present.push_back(n);
        }
        if (!present.empty()) read.columns = std::move(present);
      }
      if (pending) {
        *pending = std::move(read);
      } else {
        ZARN_ASSIGN_OR_RETURN(src.batch, read_table(read));
      }
    }
    // An aliased table goes by its alias alone (each alias is an instance).
    src.info.names.push_back(t->alias.value_or(t->table));
    src.qualifier = t->alias.value_or(t->table);
    src.plain_table = true;
  } else if (auto* sub = item.as<sql::FromItem::Subquery>()) {
    if (!sub->stmt->is<sql::SelectStatement>() && !sub->stmt->is<sql::UnionStatement>() &&
        !sub->stmt->is<sql::SqlStatement::Cte>())
      return invalid_input("Subquery must be SELECT or set operation");
    ZARN_ASSIGN_OR_RETURN(auto result, execute_statement(*sub->stmt, base_dir, default_table_path));
    ZARN_ASSIGN_OR_RETURN(src.batch, execution_result_to_batch(std::move(result)));
    src.info.names.push_back(sub->alias);
    src.qualifier = sub->alias;
  } else if (auto file = read_file_join_source(item, default_table_path)) {
    ZARN_ASSIGN_OR_RETURN(FileJoinSource read, std::move(*file));
    src.batch = std::move(read.rows);
    if (read.alias) src.info.names.push_back(*read.alias);
    src.qualifier = read.alias;
  } else {
    return unsupported("Statement type not supported");
  }
  if (src.batch)
    for (const auto& f : src.batch->schema()->fields()) src.info.columns.push_back(f->name());
  return src;
}

// Whether a source other than `i` may hold a column of this name (a source
// known only by its batch counts when it lacks one).
bool read_elsewhere(const std::vector<Source>& sources, const std::vector<std::optional<PendingRead>>& pending, size_t i,
                    const std::string& column) {
  for (size_t j = 0; j < pending.size(); ++j) {
    if (j == i) continue;
    if (pending[j] ? pending[j]->table->has_column(column).has_value() || column == "_id"
                   : !sources[j].batch || sources[j].batch->schema()->GetFieldIndex(column) >= 0)
      return true;
  }
  return false;
}

std::vector<const SqlExpr*> or_branches(const SqlExpr& e);

// An OR each of whose branches holds conjuncts that `own` accepts implies
// the OR of those conjuncts (a row failing it fails every branch); none
// when a branch holds none.
template <class Own>
std::optional<SqlExpr> implied_by_or(const SqlExpr& c, Own own) {
  const std::vector<const SqlExpr*> branches = or_branches(c);
  if (branches.size() < 2) return std::nullopt;
  std::optional<SqlExpr> out;
  for (const SqlExpr* branch : branches) {
    std::vector<SqlExpr> kept;
    for (auto& part : split_conjuncts(*branch))
      if (own(part)) kept.push_back(std::move(part));
    if (kept.empty()) return std::nullopt;
    SqlExpr both = *and_all(std::move(kept));
    out = out ? SqlExpr(SqlExpr::BinaryOp{std::move(*out), sql::BinaryOperator::Or, std::move(both)}) : std::move(both);
  }
  return out;
}

// Under inner and comma joins alone, a WHERE conjunct that reads one table
// alone is true of every row of the answer: that table is read with it
// pushed into the scan, and with what the ORs over several tables imply of
// it (the joins still apply the whole WHERE).
void push_own_conjuncts(const sql::SelectStatement& stmt, const std::vector<const sql::FromItem*>& items,
                        const std::vector<Source>& sources, std::vector<std::optional<PendingRead>>& pending) {
  if (!stmt.where_clause || !join_fast_paths_enabled()) return;
  for (const auto& j : stmt.joins)
    if ((j.join_type != JoinType::Inner && j.join_type != JoinType::Cross) || is_lateral(j.right)) return;
  for (size_t i = 0; i < items.size(); ++i) {
    if (!pending[i] || !sources[i].qualifier) continue;
    auto elsewhere = [&](const std::string& column) { return read_elsewhere(sources, pending, i, column); };
    const storage::TableStorage& table = *pending[i]->table;
    const std::string& qualifier = *sources[i].qualifier;
    pending[i]->filter = own_conjuncts_filter(table, *stmt.where_clause, qualifier, elsewhere,
                                              &pending[i]->filter_conjuncts);
    // What the ORs over several tables imply of this one, made of the
    // conjuncts the scan tests exactly.
    for (const auto& c : split_conjuncts(*stmt.where_clause)) {
      if (contains_subquery(c) || own_conjuncts_filter(table, c, qualifier, elsewhere)) continue;
      auto implied = implied_by_or(c, [&](const SqlExpr& part) {
        return !contains_subquery(part) && own_conjuncts_filter(table, part, qualifier, elsewhere).has_value();
      });
      if (!implied) continue;
      auto tested = own_conjuncts_filter(table, *implied, qualifier, elsewhere);
      if (!tested) continue;
      pending[i]->filter = pending[i]->filter ? storage::ScanFilter::both(std::move(*pending[i]->filter),
                                                                          std::move(*tested))
                                              : std::move(*tested);
      pending[i]->implied_texts.push_back(sql::expr_text(*implied));
    }
    pending[i]->comparisons =
        own_column_comparisons(*pending[i]->table, *stmt.where_clause, *sources[i].qualifier, elsewhere);
    pending[i]->patterns = own_text_patterns(*pending[i]->table, *stmt.where_clause, *sources[i].qualifier, elsewhere);
  }
}

// The conjuncts of a LEFT join's ON that read its right table alone and
// hold for every row that table lends the join: LIKE conditions its read
// applies (the join would filter that side by them first anyway).
void push_left_join_patterns(const sql::SelectStatement& stmt, const std::vector<const sql::FromItem*>& items,
                             const std::vector<Source>& sources, std::vector<std::optional<PendingRead>>& pending) {
  if (!join_fast_paths_enabled()) return;
  for (size_t k = 0; k < stmt.joins.size(); ++k) {
    const size_t i = k + 1;
    if (stmt.joins[k].join_type != JoinType::Left || is_lateral(stmt.joins[k].right) || !pending[i] ||
        !sources[i].qualifier)
      continue;
    auto elsewhere = [&](const std::string& column) { return read_elsewhere(sources, pending, i, column); };
    auto patterns = own_text_patterns(*pending[i]->table, stmt.joins[k].on, *sources[i].qualifier, elsewhere);
    // The ON keeps at least one conjunct of its own.
    if (patterns.empty() || patterns.size() >= split_conjuncts(stmt.joins[k].on).size()) continue;
    pending[i]->patterns = std::move(patterns);
  }
}

bool inner_joins_only(const sql::SelectStatement& stmt);

// The conjuncts the reads now apply leave WHERE (under inner joins alone)
// and the LEFT joins' ON; a column read for them alone is not handed on.
void take_out_read_patterns(sql::SelectStatement& stmt, std::vector<std::optional<PendingRead>>& pending) {
  std::vector<std::string> texts;
  for (const auto& p : pending)
    if (p)
      for (const auto& c : p->patterns) texts.push_back(sql::expr_text(c.conjunct));
  if (texts.empty()) return;
  auto without = [&](const SqlExpr& e) {
    std::vector<SqlExpr> kept;
    for (auto& c : split_conjuncts(e))
      if (std::find(texts.begin(), texts.end(), sql::expr_text(c)) == texts.end()) kept.push_back(std::move(c));
    return and_all(std::move(kept));
  };
  if (stmt.where_clause && inner_joins_only(stmt)) stmt.where_clause = without(*stmt.where_clause);
  for (size_t k = 0; k < stmt.joins.size(); ++k)
    if (pending[k + 1] && !pending[k + 1]->patterns.empty() && stmt.joins[k].join_type == JoinType::Left)
      if (auto rest = without(stmt.joins[k].on)) stmt.joins[k].on = std::move(*rest);
  const Names needed = needed_columns(stmt);
  if (!needed) return;
  for (auto& p : pending) {
    if (!p || p->patterns.empty() || !p->columns) continue;
    std::vector<std::string> shown;
    for (const auto& c : *p->columns)
      if (std::find(needed->begin(), needed->end(), c) != needed->end()) shown.push_back(c);
    if (!shown.empty() && shown.size() < p->columns->size()) p->output = std::move(shown);
  }
}

bool inner_joins_only(const sql::SelectStatement& stmt) {
  for (const auto& j : stmt.joins)
    if ((j.join_type != JoinType::Inner && j.join_type != JoinType::Cross) || is_lateral(j.right)) return false;
  return true;
}

// The source a column reference names: by qualifier, else the one source
// holding the bare column (a table yet to be read by its columns).
std::optional<size_t> source_of_reference(std::string_view ref, const std::vector<Source>& sources,
                                          const std::vector<std::optional<PendingRead>>& pending) {
  const std::string b(unquoted(strip_table_qualifier(ref)));
  if (b == "_id") return std::nullopt;
  auto holds = [&](size_t i) {
    if (pending[i]) return pending[i]->table->has_column(b).has_value();
    return sources[i].batch && sources[i].batch->schema()->GetFieldIndex(b) >= 0;
  };
  const std::string_view whole = unquoted(ref);
  if (b.size() != whole.size()) {
    const std::string_view q = unquoted(whole.substr(0, whole.size() - strip_table_qualifier(whole).size() - 1));
    for (size_t i = 0; i < sources.size(); ++i)
      if (sources[i].qualifier && unquoted(*sources[i].qualifier) == q) return holds(i) ? std::optional(i) : std::nullopt;
    return std::nullopt;
  }
  std::optional<size_t> found;
  for (size_t i = 0; i < sources.size(); ++i) {
    if (!holds(i)) continue;
    if (found) return std::nullopt;
    found = i;
  }
  return found;
}

// A link of an inner join: source `a`'s column equals source `b`'s.
struct EqualityLink {
  size_t a, b;
  std::string a_column, b_column;
};

std::vector<EqualityLink> equality_links(const sql::SelectStatement& stmt, const std::vector<Source>& sources,
                                         const std::vector<std::optional<PendingRead>>& pending) {
  std::vector<SqlExpr> conjuncts;
  if (stmt.where_clause) conjuncts = split_conjuncts(*stmt.where_clause);
  for (const auto& j : stmt.joins)
    if (j.join_type == JoinType::Inner)
      for (auto& c : split_conjuncts(j.on)) conjuncts.push_back(std::move(c));
  std::vector<EqualityLink> out;
  for (const auto& c : conjuncts) {
    if (!parse_equi_join_condition(c).ok()) continue;
    const auto* eq = c.as<SqlExpr::BinaryOp>();
    const std::string& l = eq->left->as<SqlExpr::Column>()->name;
    const std::string& r = eq->right->as<SqlExpr::Column>()->name;
    auto a = source_of_reference(l, sources, pending), b = source_of_reference(r, sources, pending);
    if (!a || !b || *a == *b) continue;
    out.push_back({*a, *b, std::string(unquoted(strip_table_qualifier(l))), std::string(unquoted(strip_table_qualifier(r)))});
  }
  return out;
}

std::vector<const SqlExpr*> or_branches(const SqlExpr& e);

// The WHERE conjuncts that read source `i` alone (no subquery), and what an
// OR whose every branch holds such conjuncts implies of it (the OR of them).
std::vector<SqlExpr> own_conjuncts(const sql::SelectStatement& stmt, size_t i, const std::vector<Source>& sources,
                                   const std::vector<std::optional<PendingRead>>& pending) {
  std::vector<SqlExpr> out;
  if (!stmt.where_clause) return out;
  auto alone = [&](const SqlExpr& c) {
    if (contains_subquery(c)) return false;
    const auto refs = expr_column_names(c);
    return !refs.empty() && std::all_of(refs.begin(), refs.end(), [&](const std::string& ref) {
      return source_of_reference(ref, sources, pending) == i;
    });
  };
  for (auto& c : split_conjuncts(*stmt.where_clause)) {
    if (alone(c)) {
      out.push_back(std::move(c));
      continue;
    }
    const std::vector<const SqlExpr*> branches = or_branches(c);
    if (branches.size() < 2 || contains_subquery(c)) continue;
    std::optional<SqlExpr> implied;
    for (const SqlExpr* branch : branches) {
      std::vector<SqlExpr> own;
      for (auto& part : split_conjuncts(*branch))
        if (alone(part)) own.push_back(std::move(part));
      if (own.empty()) {
        implied.reset();
        break;
      }
      SqlExpr both(SqlExpr::Paren{SqlExpr::Ptr(*and_all(std::move(own)))});
      implied = implied ? SqlExpr(SqlExpr::BinaryOp{SqlExpr::Ptr(std::move(*implied)), sql::BinaryOperator::Or,
                                                    SqlExpr::Ptr(std::move(both))})
                        : std::move(both);
    }
    if (implied) out.push_back(SqlExpr(SqlExpr::Paren{SqlExpr::Ptr(std::move(*implied))}));
  }
  return out;
}

// Every source's columns, bare and qualified (a table yet to be read by
// all of its columns): a subquery reading one of them depends on the
// joined row.
std::shared_ptr<arrow::Schema> outer_columns(const std::vector<Source>& sources,
                                             const std::vector<std::optional<PendingRead>>& pending) {
  arrow::FieldVector fields;
  for (size_t i = 0; i < sources.size(); ++i) {
    std::vector<std::string> columns = sources[i].info.columns;
    if (pending[i] && !sources[i].batch) columns = pending[i]->table->column_names_with_id();
    for (const auto& c : columns) {
      fields.push_back(arrow::field(c, arrow::null()));
      for (const auto& q : sources[i].info.names) fields.push_back(arrow::field(q + "." + c, arrow::null()));
    }
  }
  return arrow::schema(std::move(fields));
}

// The WHERE conjuncts that, outside their subqueries, read source `i` alone
// and whose subqueries read no outer column (IN (SELECT ... GROUP BY ...
// HAVING ...)): under inner joins they hold for every joined row.
std::vector<SqlExpr> own_subquery_conjuncts(const sql::SelectStatement& stmt, size_t i,
                                            const std::vector<Source>& sources,
                                            const std::vector<std::optional<PendingRead>>& pending,
                                            const fs::path& table_path) {
  std::vector<SqlExpr> out;
  if (!stmt.where_clause) return out;
  std::shared_ptr<arrow::Schema> outer;
  for (auto& c : split_conjuncts(*stmt.where_clause)) {
    if (!contains_subquery(c)) continue;
    const auto refs = expr_column_names(c);
    if (refs.empty() || !std::all_of(refs.begin(), refs.end(), [&](const std::string& ref) {
          return source_of_reference(ref, sources, pending) == i;
        }))
      continue;
    if (!outer) outer = outer_columns(sources, pending);
    if (subqueries_uncorrelated(c, *outer, table_path)) out.push_back(std::move(c));
  }
  return out;
}

// Under inner joins alone, a WHERE conjunct `column IN (SELECT ...)` over an
// integer or text column of a stored source, whose subquery reads no outer
// column and answers values of the column's own kind, runs once before the
// reads: its answer becomes a set of keys the source's rows must hold, and
// the conjunct leaves WHERE. A NULL never matches, as IN keeps no row whose
// value is NULL or equals none of the answers.
Status take_in_subqueries_as_keys(sql::SelectStatement& stmt, std::vector<Source>& sources,
                                  std::vector<std::optional<PendingRead>>& pending, const fs::path& table_path) {
  if (!stmt.where_clause || !join_fast_paths_enabled() || !inner_joins_only(stmt)) return ok_status();
  std::vector<SqlExpr> rest;
  std::shared_ptr<arrow::Schema> outer;
  bool taken = false;
  for (auto& c : split_conjuncts(*stmt.where_clause)) {
    const auto* in = c.as<SqlExpr::InSubquery>();
    std::optional<size_t> i;
    if (in && !in->negated && !in->left && !in->column.empty()) i = source_of_reference(in->column, sources, pending);
    std::optional<storage::DataType> kind;
    const std::string column(unquoted(strip_table_qualifier(in ? in->column : std::string())));
    if (i && pending[*i] && !sources[*i].batch) kind = pending[*i]->table->has_column(column);
    if (!kind || (*kind != storage::DataType::Int64 && *kind != storage::DataType::String)) {
      rest.push_back(std::move(c));
      continue;
    }
    if (!outer) outer = outer_columns(sources, pending);
    if (!subqueries_uncorrelated(c, *outer, table_path)) {
      rest.push_back(std::move(c));
      continue;
    }
    ZARN_ASSIGN_OR_RETURN(auto result, execute_subquery_select(*in->stmt, table_path));
    ZARN_ASSIGN_OR_RETURN(BatchPtr answer, execution_result_to_batch(std::move(result)));
    const arrow::Type::type want = *kind == storage::DataType::Int64 ? arrow::Type::INT64 : arrow::Type::STRING;
    std::shared_ptr<arrow::Array> values;
    if (answer->num_columns() == 1 && answer->column(0)->type_id() == want) values = answer->column(0);
    FastPath<std::shared_ptr<const KeySet>> keys =
        values ? KeySet::of(column, values) : FastPath<std::shared_ptr<const KeySet>>(not_applicable);
    if (keys.is_error()) return std::move(keys).error();
    if (!keys.ok()) {
      // Any other answer (several columns, another kind): the evaluator's
      // IN decides, over a subquery that is run again.
      rest.push_back(std::move(c));
      continue;
    }
    pending[*i]->required_keys.push_back(std::move(keys).value());
    taken = true;
  }
  if (taken) stmt.where_clause = and_all(std::move(rest));
  return ok_status();
}

// Below this many rows a table is read with the others, never waiting for
// keys to filter it by.
constexpr uint64_t kKeyFilteredRows = 1 << 17;

// Whether source `j`'s own WHERE conjuncts (or keys it must hold) narrow
// it. A scan filter may hold only what ORs over several sources imply of it.
bool has_own_conjuncts(const sql::SelectStatement& stmt, size_t j, const std::vector<Source>& sources,
                       const std::vector<std::optional<PendingRead>>& pending, const fs::path& table_path) {
  return (pending[j] && (!pending[j]->required_keys.empty() || pending[j]->filter)) ||
         !own_conjuncts(stmt, j, sources, pending).empty() ||
         !own_subquery_conjuncts(stmt, j, sources, pending, table_path).empty();
}

// Under inner joins alone, the largest stored table linked by an equality
// to a smaller source narrowed by its own WHERE conjuncts or by those of a
// source linked to it, or to a larger one its own conjuncts narrow: that
// source is read first, and the table only after, its rows whose key the
// narrowed source lacks dropped in the scan (they would meet no partner).
std::optional<size_t> key_filtered_source(const sql::SelectStatement& stmt, const std::vector<Source>& sources,
                                          const std::vector<std::optional<PendingRead>>& pending,
                                          const fs::path& table_path) {
  auto has_own = [&](size_t j) { return has_own_conjuncts(stmt, j, sources, pending, table_path); };
  if (!join_fast_paths_enabled() || !inner_joins_only(stmt) || !stmt.where_clause) return std::nullopt;
  std::optional<size_t> best;
  uint64_t best_rows = 0;
  for (const auto& link : equality_links(stmt, sources, pending)) {
    for (const auto& [t, j] : {std::pair{link.a, link.b}, std::pair{link.b, link.a}}) {
      if (!pending[t] || !pending[t]->columns || !pending[t]->parallel_scan || !pending[j]) continue;
      const uint64_t rows = pending[t]->table->active_row_count();
      if (rows < kKeyFilteredRows || rows <= best_rows) continue;
      // Narrowed by its own conjuncts or by a source that has some. A
      // larger source counts only when its own conjuncts narrow it (the
      // keys it keeps are then often far fewer than this table's rows).
      bool narrowed = has_own(j);
      if (pending[j]->table->active_row_count() * 2 > rows && !narrowed) continue;
      for (const auto& other : equality_links(stmt, sources, pending)) {
        if (narrowed) break;
        const size_t m = other.a == j ? other.b : other.b == j ? other.a : t;
        narrowed = m != t && has_own(m);
      }
      if (!narrowed) continue;
      best = t;
      best_rows = rows;
    }
  }
  return best;
}

// A stored table read after a smaller one its equality links it to: its
// rows whose key that one lacks are dropped in its scan.
struct ChainedKeys {
  size_t table, by;
  std::string key, theirs;
};

// Besides the key-filtered table `filtered`, the stored tables of at least
// kKeyFilteredRows rows linked by an equality to a smaller stored source
// whose own conjuncts narrow it (and which is not itself read this way):
// that source is read first, and each such table after it, before
// `filtered`, with the source's keys in its scan (the "chainkeys" family:
// customers of one segment dropping the other orders in the scan, before
// the orders' keys drop lines). add_key_sets would drop the same rows
// after reading them whole.
std::vector<ChainedKeys> chained_key_reads(const sql::SelectStatement& stmt, const std::vector<Source>& sources,
                                           const std::vector<std::optional<PendingRead>>& pending, size_t filtered,
                                           const fs::path& table_path) {
  std::vector<ChainedKeys> out;
  if (!route_family_enabled("chainkeys")) return out;
  const size_t n = sources.size();
  std::vector<size_t> order;
  for (size_t i = 0; i < n; ++i)
    if (pending[i] && !sources[i].batch) order.push_back(i);
  auto rows = [&](size_t i) { return pending[i]->table->active_row_count(); };
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return rows(a) < rows(b); });
  std::vector<bool> chained(n, false);
  const std::vector<EqualityLink> links = equality_links(stmt, sources, pending);
  for (size_t m : order) {
    const PendingRead& r = *pending[m];
    if (m == filtered || !r.columns || !r.parallel_scan || rows(m) < kKeyFilteredRows) continue;
    for (const auto& link : links) {
      if (link.a != m && link.b != m) continue;
      const size_t j = link.a == m ? link.b : link.a;
      const std::string& key = link.a == m ? link.a_column : link.b_column;
      if (j == filtered || !pending[j] || sources[j].batch || chained[j] || rows(j) >= rows(m)) continue;
      if (std::find(r.columns->begin(), r.columns->end(), key) == r.columns->end()) continue;
      if (!has_own_conjuncts(stmt, j, sources, pending, table_path)) continue;
      chained[m] = true;
      out.push_back({m, j, key, link.a == m ? link.b_column : link.a_column});
    }
  }
  return out;
}

// The rows of `batch` whose `column` holds one of the keys.
Result<BatchPtr> rows_meeting(const BatchPtr& batch, const std::string& column, const KeySet& keys) {
  auto array = batch->GetColumnByName(column);
  if (!array) return batch;
  ZARN_ASSIGN_OR_RETURN(KeyCells cells, KeyCells::make(array));
  if (!keys.comparable(cells)) return batch;
  // Tested in runs side by side, the rows kept in order.
  constexpr int64_t kRun = 1 << 15;
  const int64_t n = cells.length();
  std::vector<std::vector<uint32_t>> runs(static_cast<size_t>((n + kRun - 1) / kRun));
  parallel::for_each(runs.size(), [&](size_t k) {
    const int64_t from = static_cast<int64_t>(k) * kRun, to = std::min(n, from + kRun);
    // Every row written, the count advanced by the test (no branch on it).
    std::vector<uint32_t>& run = runs[k];
    run.resize(static_cast<size_t>(to - from));
    size_t count = 0;
    for (int64_t r = from; r < to; ++r) {
      run[count] = static_cast<uint32_t>(r);
      count += keys.contains(cells, r) ? 1 : 0;
    }
    run.resize(count);
  });
  std::vector<uint32_t> rows;
  for (const auto& run : runs) rows.insert(rows.end(), run.begin(), run.end());
  return take_batch_rows(batch, rows);
}

// The key sets the sources linked to `t` give it. The other stored sources
// are first narrowed by their own WHERE conjuncts, then by the keys of the
// narrowed sources they are linked to, and so on along the links while
// any source loses rows: the inner joins would drop the rows they lose
// anyway. A source that kept under half its table's rows filters `t` by
// its keys.
// Conjuncts with subqueries applied here run once, over the source's rows:
// their texts go to *applied (they leave WHERE).
Status add_key_sets(const sql::SelectStatement& stmt, size_t t, std::vector<Source>& sources,
                    std::vector<std::optional<PendingRead>>& pending, const fs::path& table_path,
                    std::vector<std::string>* applied) {
  const size_t n = sources.size();
  auto usable = [&](size_t i) {
    return i != t && sources[i].plain_table && sources[i].batch && pending[i] && sources[i].qualifier;
  };
  auto narrowed = [&](size_t i) {
    return static_cast<uint64_t>(sources[i].batch->num_rows()) * 2 <= pending[i]->table->active_row_count();
  };
  for (size_t j = 0; j < n; ++j) {
    if (!usable(j)) continue;
    // The conjuncts its read applied hold for every row it kept: evaluated
    // again over the whole source, one thread at a time, they cost as much
    // as the read's own test of them.
    const std::vector<std::string> none;
    const std::vector<std::string>& applied_by_read = pending[j]->filter_applied ? pending[j]->filter_conjuncts : none;
    std::vector<SqlExpr> own;
    for (auto& c : own_conjuncts(stmt, j, sources, pending))
      if (expr_fits_side(*sources[j].batch, c, sources[j].info.names) &&
          std::find(applied_by_read.begin(), applied_by_read.end(), sql::expr_text(c)) == applied_by_read.end())
        own.push_back(std::move(c));
    for (auto& c : own_subquery_conjuncts(stmt, j, sources, pending, table_path)) {
      // The columns it reads outside its subqueries are this source's.
      const auto refs = expr_column_names(c);
      if (!std::all_of(refs.begin(), refs.end(), [&](const std::string& ref) {
            return expr_fits_side(*sources[j].batch, SqlExpr(SqlExpr::Column{ref}), sources[j].info.names);
          }))
        continue;
      applied->push_back(sql::expr_text(c));
      own.push_back(std::move(c));
    }
    if (!own.empty()) {
      ZARN_ASSIGN_OR_RETURN(sources[j].batch, filter_by_predicate(sources[j].batch, *and_all(std::move(own)), table_path));
    }
  }
  const std::vector<EqualityLink> links = equality_links(stmt, sources, pending);
  // Passes until no source loses rows (at most one more than there are
  // sources): a source narrowed late narrows
  // its partners in turn, as a region's nations narrow the suppliers, whose
  // nations narrow the customers, whose keys narrow the orders. A pair is
  // tested again only when its narrowing side lost rows since.
  std::vector<int64_t> tested(links.size() * 2, -1);  // the narrowing side's rows when last used
  for (size_t pass = 0; pass <= n; ++pass) {
    std::vector<bool> was(n, false);
    for (size_t i = 0; i < n; ++i) was[i] = usable(i) && narrowed(i);
    bool lost = false;
    for (size_t l = 0; l < links.size(); ++l) {
      const EqualityLink& link = links[l];
      for (const auto& [a, b, a_col, b_col, side] : {std::tuple{link.a, link.b, link.a_column, link.b_column, 0},
                                                     std::tuple{link.b, link.a, link.b_column, link.a_column, 1}}) {
        if (!usable(a) || !usable(b) || !was[b] || sources[b].batch->num_rows() >= sources[a].batch->num_rows()) continue;
        int64_t& last = tested[l * 2 + static_cast<size_t>(side)];
        if (last == sources[b].batch->num_rows()) continue;
        last = sources[b].batch->num_rows();
        auto column = sources[b].batch->GetColumnByName(b_col);
        if (!column) continue;
        auto set = KeySet::of(a_col, column);
        if (set.is_error()) return std::move(set).error();
        if (!set.ok()) continue;
        const int64_t before = sources[a].batch->num_rows();
        ZARN_ASSIGN_OR_RETURN(sources[a].batch, rows_meeting(sources[a].batch, a_col, *set.value()));
        lost = lost || sources[a].batch->num_rows() < before;
      }
    }
    if (!lost) break;
  }
  // Each set with the share of its source's table that the source kept.
  std::vector<std::pair<double, std::shared_ptr<const KeySet>>> shares;
  for (const auto& link : links) {
    if (link.a != t && link.b != t) continue;
    const size_t j = link.a == t ? link.b : link.a;
    const std::string& key = link.a == t ? link.a_column : link.b_column;
    const std::string& theirs = link.a == t ? link.b_column : link.a_column;
    if (!usable(j) || !narrowed(j)) continue;
    if (std::find(pending[t]->columns->begin(), pending[t]->columns->end(), key) == pending[t]->columns->end()) continue;
    auto column = sources[j].batch->GetColumnByName(theirs);
    if (!column) continue;
    auto set = KeySet::of(key, column);
    if (set.is_error()) return std::move(set).error();
    if (set.ok())
      shares.emplace_back(static_cast<double>(sources[j].batch->num_rows()) /
                              static_cast<double>(std::max<uint64_t>(1, pending[j]->table->active_row_count())),
                          std::move(set).value());
  }
  // The sets from the sources that kept the least of their tables first:
  // they drop the most rows (the keys of 5% of the orders drop more lines
  // than those of 30% of the suppliers, though they are many more keys).
  std::stable_sort(shares.begin(), shares.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
  for (auto& [share, set] : shares) pending[t]->key_sets.push_back(std::move(set));
  return ok_status();
}

// Every source of the statement in FROM order: subqueries run and tables
// open one after the other, then the tables' rows are read side by side.
Result<std::vector<Source>> read_sources(sql::SelectStatement& stmt, const Names& needed,
                                         const fs::path& base_dir, const fs::path& default_table_path) {
  std::vector<const sql::FromItem*> items{&*stmt.from};
  for (const auto& j : stmt.joins) items.push_back(&j.right);
  std::vector<Source> sources;
  std::vector<std::optional<PendingRead>> pending(items.size());
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0 && is_lateral(*items[i])) {  // its columns come from the rows it expands
      sources.push_back(Source{nullptr, lateral_view_source(*items[i]), std::nullopt, false, {}, {}});
      continue;
    }
    ZARN_ASSIGN_OR_RETURN(auto s, read_source(*items[i], needed, base_dir, default_table_path, &pending[i]));
    sources.push_back(std::move(s));
  }
  push_own_conjuncts(stmt, items, sources, pending);
  push_left_join_patterns(stmt, items, sources, pending);
  const fs::path table_path = select_source_table_path(stmt, base_dir, default_table_path);
  ZARN_TRY(take_in_subqueries_as_keys(stmt, sources, pending, table_path));
  const std::optional<size_t> filtered = key_filtered_source(stmt, sources, pending, table_path);
  std::vector<ChainedKeys> chains;
  if (filtered) chains = chained_key_reads(stmt, sources, pending, *filtered, table_path);
  take_out_read_patterns(stmt, pending);
  // Three waves: the other tables, the tables chained to them, `filtered`.
  auto wave_of = [&](size_t i) {
    if (filtered == i) return 2;
    for (const auto& c : chains)
      if (c.table == i) return 1;
    return 0;
  };
  auto read_all = [&](int wave) -> Status {
    std::vector<std::optional<Result<BatchPtr>>> read(items.size());
    parallel::for_each(items.size(), [&](size_t i) {
      if (pending[i] && !sources[i].batch && wave_of(i) == wave) read[i] = read_table(*pending[i]);
    });
    for (size_t i = 0; i < items.size(); ++i) {
      if (!read[i]) continue;
      if (!read[i]->ok()) return std::move(*read[i]).error();
      sources[i].batch = std::move(**read[i]);
      if (pending[i]->filter_applied) {
        sources[i].implied_applied = pending[i]->implied_texts;
        sources[i].read_applied = pending[i]->filter_conjuncts;
      }
      for (const auto& f : sources[i].batch->schema()->fields()) sources[i].info.columns.push_back(f->name());
    }
    return ok_status();
  };
  ZARN_TRY(read_all(0));
  if (!chains.empty()) {
    for (const auto& c : chains) {
      const Source& by = sources[c.by];
      // Keys only of a source its read narrowed to under half its table.
      if (!by.batch || static_cast<uint64_t>(by.batch->num_rows()) * 2 > pending[c.by]->table->active_row_count())
        continue;
      auto column = by.batch->GetColumnByName(c.theirs);
      if (!column) continue;
      auto set = KeySet::of(c.key, column);
      if (set.is_error()) return std::move(set).error();
      if (set.ok()) pending[c.table]->key_sets.push_back(std::move(set).value());
    }
    ZARN_TRY(read_all(1));
  }
  if (filtered) {
    std::vector<std::string> applied;
    ZARN_TRY(add_key_sets(stmt, *filtered, sources, pending, table_path, &applied));
    if (!applied.empty() && stmt.where_clause) {
      std::vector<SqlExpr> rest;
      for (auto& c : split_conjuncts(*stmt.where_clause))
        if (std::find(applied.begin(), applied.end(), sql::expr_text(c)) == applied.end()) rest.push_back(std::move(c));
      stmt.where_clause = and_all(std::move(rest));
    }
    ZARN_TRY(read_all(2));
  }
  return sources;
}

bool all_in(const std::vector<int>& v, int lo, int hi) {
  return std::all_of(v.begin(), v.end(), [&](int s) { return s >= lo && s < hi; });
}

struct KeyChoice {
  ColumnTag left, right;
  std::optional<SqlExpr> residual;
};

// The first conjunct equating a column of the joined sources with one of the
// new source `i`, and the other conjuncts as residual.
std::optional<KeyChoice> choose_key(const SourceColumns& sc, const SqlExpr& on, int i) {
  std::vector<SqlExpr> parts = split_conjuncts(on);
  for (size_t k = 0; k < parts.size(); ++k) {
    auto pair = parse_equi_join_condition(parts[k]);
    if (!pair.ok()) continue;
    const auto* b = parts[k].as<SqlExpr::BinaryOp>();
    auto a = sc.source_of(b->left->as<SqlExpr::Column>()->name, i + 1);
    auto c = sc.source_of(b->right->as<SqlExpr::Column>()->name, i + 1);
    if (!a || !c) continue;
    if (a->first == i && c->first < i) std::swap(a, c);
    if (!(a->first < i && c->first == i)) continue;
    KeyChoice out{*a, *c, std::nullopt};
    parts.erase(parts.begin() + static_cast<std::ptrdiff_t>(k));
    out.residual = and_all(std::move(parts));
    return out;
  }
  return std::nullopt;
}

// The key columns can be matched as the evaluator's '=' matches them.
bool keyable(const std::shared_ptr<arrow::Array>& a, const std::shared_ptr<arrow::Array>& b) {
  auto x = KeyCells::make(a->Slice(0, 0));
  auto y = KeyCells::make(b->Slice(0, 0));
  return x.ok() && y.ok() && x->domain() != KeyDomain::Other && comparable_key_domains(x->domain(), y->domain());
}

SqlExpr rewritten(const SqlExpr& e, const SourceColumns& sc, const arrow::Schema& schema, int visible) {
  SqlExpr out = e;
  ReferenceRewriter(sc, schema, visible).rewrite_expr(out);
  return out;
}

std::shared_ptr<arrow::Schema> joined_schema(const arrow::Schema& left, const arrow::Schema& right) {
  arrow::FieldVector f = left.fields();
  for (const auto& x : right.fields()) f.push_back(x);
  return arrow::schema(f);
}

struct JoinRun {
  // The path beside which subqueries inside conditions find their tables:
  // the FROM table's file.
  fs::path table_path;
  SourceColumns sc;
  AggregationBudget budget = AggregationBudget::from_environment();
};

Result<BatchPtr> filter(const BatchPtr& b, const SqlExpr& e, const JoinRun& run) {
  return filter_by_predicate(b, e, run.table_path);
}

// What the last join hands on: with `shape`, what the shaper keeps of the
// joined rows; with `count` (an INNER or LEFT join on keys alone), only the
// number of joined rows, in *count, and no batch.
struct LastJoin {
  const JoinOutputShaper* shape = nullptr;
  std::optional<uint64_t>* count = nullptr;
  // Where the rows go instead (see JoinPieceFold): the answer is then null,
  // unless the join formed its rows whole.
  const JoinPieceFold* fold = nullptr;
};

// The equalities of `residual` that link the same two sides by keyable
// columns, appended to the key lists by column name; what is left of it.
std::optional<SqlExpr> take_more_keys(const SourceColumns& sc, const SqlExpr& residual, int i, const BatchPtr& left,
                                      const BatchPtr& right, std::vector<std::string>& left_keys,
                                      std::vector<std::string>& right_keys) {
  std::vector<SqlExpr> rest;
  for (auto& c : split_conjuncts(residual)) {
    if (auto more = choose_key(sc, c, i); more && !more->residual) {
      auto mlf = sc.field_of(*left->schema(), more->left);
      auto mrf = sc.field_of(*right->schema(), more->right);
      if (mlf && mrf && keyable(left->column(*mlf), right->column(*mrf))) {
        left_keys.push_back(left->schema()->field(*mlf)->name());
        right_keys.push_back(right->schema()->field(*mrf)->name());
        continue;
      }
    }
    rest.push_back(std::move(c));
  }
  return and_all(std::move(rest));
}

// One INNER, LEFT, RIGHT or FULL clause.
Result<BatchPtr> join_clause(JoinRun& run, const BatchPtr& cur, BatchPtr right, const sql::JoinClause& clause, int i,
                             const std::optional<std::string>& rq, LastJoin last = {}) {
  const JoinType type = clause.join_type;
  auto choice = choose_key(run.sc, clause.on, i);
  std::optional<int> lf, rf;
  if (choice) {
    lf = run.sc.field_of(*cur->schema(), choice->left);
    rf = run.sc.field_of(*right->schema(), choice->right);
    if (!lf || !rf || !keyable(cur->column(*lf), right->column(*rf))) choice.reset();
  }
  if (!choice) {
    if (type == JoinType::Inner) {
      // Computed keys: each operand must read one side only, the left
      // operand the joined sources.
      if (const auto* eq = clause.on.as<SqlExpr::BinaryOp>(); eq && eq->op == sql::BinaryOperator::Eq) {
        auto l = sources_of_expr(run.sc, *eq->left, i + 1);
        auto r = sources_of_expr(run.sc, *eq->right, i + 1);
        if (l && r && !l->empty() && !r->empty()) {
          std::optional<SqlExpr> on;
          if (all_in(*l, 0, i) && all_in(*r, i, i + 1))
            on = SqlExpr(SqlExpr::BinaryOp{*eq->left, sql::BinaryOperator::Eq, *eq->right});
          else if (all_in(*r, 0, i) && all_in(*l, i, i + 1))
            on = SqlExpr(SqlExpr::BinaryOp{*eq->right, sql::BinaryOperator::Eq, *eq->left});
          if (on) {
            auto* b = on->as<SqlExpr::BinaryOp>();
            *b->left = rewritten(*b->left, run.sc, *cur->schema(), i);
            SqlExpr rside = *b->right;
            ReferenceRewriter(run.sc, *right->schema(), i + 1).rewrite_expr(rside);
            *b->right = std::move(rside);
            FastPath<BatchPtr> keyed = join_with_expression_keys(cur, right, *on, type, rq, &run.budget);
            if (keyed.is_error()) return std::move(keyed).error();
            if (keyed.ok()) return std::move(keyed).value();
          }
        }
      }
    }
    ZARN_ASSIGN_OR_RETURN(auto qualified, qualify_right_columns(*right->Slice(0, 0), *cur->schema(), "", rq, std::nullopt));
    SqlExpr on = rewritten(clause.on, run.sc, *joined_schema(*cur->schema(), *qualified->schema()), i + 1);
    return non_equality_join(cur, right, on, type, rq, run.table_path, &run.budget);
  }

  const std::string lk = cur->schema()->field(*lf)->name();
  const std::string rk = right->schema()->field(*rf)->name();
  KeyedJoinInputs in{lk, rk, rq, {}, {}, nullptr};
  if (type == JoinType::Inner) run.sc.add_equivalence(choice->right, choice->left);
  // Further equalities linking the same two sides join as one key of
  // several columns (FULL keeps them as a residual condition).
  if (choice->residual && type != JoinType::Full)
    choice->residual = take_more_keys(run.sc, *choice->residual, i, cur, right, in.more_left_keys, in.more_right_keys);

  if (!choice->residual) {
    if (last.count && (type == JoinType::Inner || type == JoinType::Left)) {
      std::vector<std::string> lks{lk}, rks{rk};
      lks.insert(lks.end(), in.more_left_keys.begin(), in.more_left_keys.end());
      rks.insert(rks.end(), in.more_right_keys.begin(), in.more_right_keys.end());
      ZARN_ASSIGN_OR_RETURN(uint64_t rows, count_equi_join(cur, right, lks, rks, type));
      *last.count = rows;
      return BatchPtr();
    }
    in.shape = last.shape;
    in.fold = last.fold;
    return run_equi_join(cur, right, in, type, &run.budget);
  }
  const SqlExpr& residual = *choice->residual;
  auto read = sources_of_expr(run.sc, residual, i + 1);
  const bool right_only = read && all_in(*read, i, i + 1);
  const bool left_only = read && !read->empty() && all_in(*read, 0, i);
  if (type == JoinType::Inner) {
    ZARN_ASSIGN_OR_RETURN(auto joined, run_equi_join(cur, right, in, type, &run.budget));
    return filter(joined, rewritten(residual, run.sc, *joined->schema(), i + 1), run);
  }
  if (type == JoinType::Left && right_only) {
    ZARN_ASSIGN_OR_RETURN(right, filter(right, rewritten(residual, run.sc, *right->schema(), i + 1), run));
    return run_equi_join(cur, right, in, type, &run.budget);
  }
  if (type == JoinType::Right && left_only) {
    ZARN_ASSIGN_OR_RETURN(auto kept, filter(cur, rewritten(residual, run.sc, *cur->schema(), i), run));
    return run_equi_join(kept, right, in, type, &run.budget);
  }
  ZARN_ASSIGN_OR_RETURN(auto prepared, qualify_right_columns(*right->Slice(0, 0), *cur->schema(), rk, rq, rq));
  // The right key itself is not in the joined rows (its copy is).
  ZARN_ASSIGN_OR_RETURN(prepared, drop_named_columns(prepared, {rk}));
  SqlExpr on = rewritten(residual, run.sc, *joined_schema(*cur->schema(), *prepared->schema()), i + 1);
  return outer_join_with_residual(cur, right, lk, rk, type, rq, on, run.table_path, &run.budget);
}

// The branches of an OR, parentheses and nested ORs opened; one branch for
// anything else.
std::vector<const SqlExpr*> or_branches(const SqlExpr& e) {
  std::vector<const SqlExpr*> branches, stack{&e};
  while (!stack.empty()) {
    const SqlExpr* x = stack.back();
    stack.pop_back();
    if (const auto* p = x->as<SqlExpr::Paren>()) {
      stack.push_back(&*p->expr);
    } else if (const auto* b = x->as<SqlExpr::BinaryOp>(); b && b->op == sql::BinaryOperator::Or) {
      stack.push_back(&*b->right);
      stack.push_back(&*b->left);
    } else {
      branches.push_back(x);
    }
  }
  return branches;
}

// The equalities of two columns that every branch of an OR conjunct holds
// (WHERE (a.k = b.k AND x) OR (a.k = b.k AND y) implies a.k = b.k).
std::vector<SqlExpr> implied_equalities(const SqlExpr& e) {
  const std::vector<const SqlExpr*> branches = or_branches(e);
  if (branches.size() < 2) return {};
  auto equalities = [](const SqlExpr& branch) {
    std::vector<SqlExpr> out;
    const SqlExpr* inner = &branch;
    while (const auto* p = inner->as<SqlExpr::Paren>()) inner = &*p->expr;
    for (auto& c : split_conjuncts(*inner))
      if (parse_equi_join_condition(c).ok()) out.push_back(std::move(c));
    return out;
  };
  std::vector<SqlExpr> common = equalities(*branches[0]);
  for (size_t i = 1; i < branches.size() && !common.empty(); ++i) {
    std::vector<std::string> texts;
    for (const auto& c : equalities(*branches[i])) texts.push_back(sql::expr_text(c));
    std::erase_if(common, [&](const SqlExpr& c) {
      return std::find(texts.begin(), texts.end(), sql::expr_text(c)) == texts.end();
    });
  }
  return common;
}

// Whether evaluating `e` can fail on no row: comparisons, IN lists, LIKE,
// IS NULL and BETWEEN of columns and literals, and their AND, OR and NOT
// (no arithmetic, cast or function that a row's value could make fail).
bool fails_on_no_row(const SqlExpr& e, int depth = 0) {
  if (depth > 64) return false;
  auto sub = [&](const SqlExpr& c) { return fails_on_no_row(c, depth + 1); };
  if (e.is<SqlExpr::Column>() || e.is<SqlExpr::Literal>() || e.is<SqlExpr::In>() || e.is<SqlExpr::Like>() ||
      e.is<SqlExpr::IsNull>())
    return true;
  if (const auto* p = e.as<SqlExpr::Paren>()) return sub(*p->expr);
  if (const auto* u = e.as<SqlExpr::UnaryOp>()) return u->op == sql::UnaryOperator::Not && sub(*u->expr);
  if (const auto* b = e.as<SqlExpr::Between>()) return sub(*b->low) && sub(*b->high);
  if (const auto* b = e.as<SqlExpr::BinaryOp>()) {
    switch (b->op) {
      case sql::BinaryOperator::Add: case sql::BinaryOperator::Sub: case sql::BinaryOperator::Mul:
      case sql::BinaryOperator::Div: case sql::BinaryOperator::Mod:
        return false;
      default:
        return sub(*b->left) && sub(*b->right);
    }
  }
  return false;
}

// The conjuncts that every branch of an OR conjunct holds are taken out of
// it: (a AND x) OR (a AND y) is a AND (x OR y), and (a) OR (a AND x) is a,
// in three-valued logic too. A conjunct taken out may then key a join or
// filter one source before the joins, once instead of once per branch.
// Only conjuncts that fail on no row are taken out: evaluated ahead of the
// branches, they must not raise an error the branches would have avoided.
std::vector<SqlExpr> lift_common_conjuncts(std::vector<SqlExpr> where) {
  std::vector<SqlExpr> out;
  for (auto& c : where) {
    const std::vector<const SqlExpr*> branches = or_branches(c);
    if (branches.size() < 2) {
      out.push_back(std::move(c));
      continue;
    }
    std::vector<std::vector<SqlExpr>> parts;
    for (const SqlExpr* b : branches) {
      const SqlExpr* inner = b;
      while (const auto* p = inner->as<SqlExpr::Paren>()) inner = &*p->expr;
      parts.push_back(split_conjuncts(*inner));
    }
    std::vector<std::string> common;
    for (const auto& first : parts[0]) {
      std::string text = sql::expr_text(first);
      const bool everywhere = std::all_of(parts.begin() + 1, parts.end(), [&](const std::vector<SqlExpr>& b) {
        return std::any_of(b.begin(), b.end(), [&](const SqlExpr& x) { return sql::expr_text(x) == text; });
      });
      if (everywhere && fails_on_no_row(first) && std::find(common.begin(), common.end(), text) == common.end())
        common.push_back(text);
    }
    if (common.empty()) {
      out.push_back(std::move(c));
      continue;
    }
    std::vector<std::string> lifted;
    for (const auto& first : parts[0]) {
      std::string text = sql::expr_text(first);
      if (std::find(common.begin(), common.end(), text) == common.end() ||
          std::find(lifted.begin(), lifted.end(), text) != lifted.end())
        continue;
      lifted.push_back(std::move(text));
      out.push_back(first);
    }
    std::optional<SqlExpr> rest_or;
    bool absorbed = false;  // a branch of common conjuncts alone: the OR adds nothing
    for (auto& b : parts) {
      std::erase_if(b, [&](const SqlExpr& x) {
        return std::find(common.begin(), common.end(), sql::expr_text(x)) != common.end();
      });
      if (b.empty()) {
        absorbed = true;
        break;
      }
      SqlExpr branch(SqlExpr::Paren{SqlExpr::Ptr(*and_all(std::move(b)))});
      rest_or = rest_or ? SqlExpr(SqlExpr::BinaryOp{SqlExpr::Ptr(std::move(*rest_or)), sql::BinaryOperator::Or,
                                                    SqlExpr::Ptr(std::move(branch))})
                        : std::move(branch);
    }
    if (!absorbed && rest_or) out.push_back(SqlExpr(SqlExpr::Paren{SqlExpr::Ptr(std::move(*rest_or))}));
  }
  return out;
}

// A comma or CROSS join whose WHERE links the new source to the joined ones
// by an equality of two columns joins on that key. The conjunct leaves WHERE
// unless a later RIGHT or FULL join may pad these sources with NULLs, which
// WHERE must still reject. An equality that every branch of an OR holds
// serves as a key too (the OR stays in WHERE).
void take_key_from_where(const SourceColumns& sc, sql::JoinClause& clause, int i, std::vector<SqlExpr>& where,
                         bool padded_later) {
  // Every linking equality: together they are the join's key.
  std::vector<SqlExpr> keys, rest;
  for (auto& c : where) {
    const bool link = parse_equi_join_condition(c).ok() && choose_key(sc, c, i);
    if (link) keys.push_back(c);
    if (!link || padded_later) rest.push_back(std::move(c));
  }
  if (!keys.empty()) {
    clause.join_type = JoinType::Inner;
    clause.on = *and_all(std::move(keys));
    where = std::move(rest);
    return;
  }
  where = std::move(rest);
  for (const auto& c : where)
    for (auto& eq : implied_equalities(c))
      if (choose_key(sc, eq, i)) {
        clause.join_type = JoinType::Inner;
        clause.on = std::move(eq);
        return;
      }
}


// An OR each of whose branches holds conjuncts that read source `i` alone
// implies the OR of those conjuncts, which the source can apply before the
// joins (a row it drops fails every branch); the OR itself stays in WHERE.
std::optional<SqlExpr> implied_source_filter(const SqlExpr& c, const SourceColumns& sc, int i, int n,
                                             const Source& src) {
  return implied_by_or(c, [&](const SqlExpr& part) {
    auto read = sources_of_expr(sc, part, n);
    return read && !read->empty() && all_in(*read, i, i + 1) && !contains_subquery(part) &&
           expr_fits_side(*src.batch, part, src.info.names);
  });
}

// WHERE conjuncts that read one source only are applied to it before the
// joins, and what an OR over several sources implies of one; into the
// null-supplying side of an outer join only those that reject NULLs. Under
// inner and comma joins alone, a conjunct applied whole to its source holds
// for every joined row: its text goes to *applied_whole.
Status push_where(std::vector<Source>& sources, const sql::SelectStatement& s, const SourceColumns& sc,
                  const JoinRun& run, std::vector<std::string>* applied_whole) {
  if (!s.where_clause) return ok_status();
  const int n = static_cast<int>(sources.size());
  bool inner_only = true;
  for (const auto& j : s.joins)
    inner_only = inner_only && (j.join_type == JoinType::Inner || j.join_type == JoinType::Cross) && !is_lateral(j.right);
  const std::vector<SqlExpr> all = split_conjuncts(*s.where_clause);
  std::vector<bool> applied(all.size(), false);
  for (int i = 0; i < n; ++i) {
    if (!sources[i].plain_table) continue;
    // Null-supplying: the FROM source under a RIGHT or FULL join; a joined
    // source under its own LEFT or FULL join or any later RIGHT or FULL join.
    bool nullable = false;
    for (size_t k = 0; k < s.joins.size(); ++k) {
      const JoinType jt = s.joins[k].join_type;
      if (static_cast<int>(k) + 1 == i) nullable = nullable || jt == JoinType::Left || jt == JoinType::Full;
      if (static_cast<int>(k) + 1 > i) nullable = nullable || jt == JoinType::Right || jt == JoinType::Full;
    }
    std::vector<SqlExpr> conjuncts = all;
    std::vector<SqlExpr> pushed;
    for (size_t at = 0; at < conjuncts.size(); ++at) {
      auto& c = conjuncts[at];
      auto read = sources_of_expr(sc, c, n);
      if (!nullable && read && read->size() > 1 && !contains_subquery(c)) {
        // The read may have applied it already (its text tells).
        if (auto implied = implied_source_filter(c, sc, i, n, sources[i]);
            implied && std::find(sources[i].implied_applied.begin(), sources[i].implied_applied.end(),
                                 sql::expr_text(*implied)) == sources[i].implied_applied.end())
          pushed.push_back(std::move(*implied));
        continue;
      }
      if (!read || read->empty() || !all_in(*read, i, i + 1)) continue;
      if (!expr_fits_side(*sources[i].batch, c, sources[i].info.names)) continue;
      if (nullable && !is_null_rejecting(c)) continue;
      applied[at] = !nullable;
      // The read kept only rows that pass it: not evaluated again.
      if (std::find(sources[i].read_applied.begin(), sources[i].read_applied.end(), sql::expr_text(c)) !=
          sources[i].read_applied.end())
        continue;
      pushed.push_back(std::move(c));
    }
    if (pushed.empty()) continue;
    SqlExpr p = *and_all(std::move(pushed));
    ReferenceRewriter(sc, *sources[i].batch->schema(), n).rewrite_expr(p);
    ZARN_ASSIGN_OR_RETURN(sources[i].batch, filter(sources[i].batch, p, run));
  }
  if (!inner_only) return ok_status();
  for (size_t at = 0; at < all.size(); ++at)
    if (applied[at]) applied_whole->push_back(sql::expr_text(all[at]));
  return ok_status();
}

// Under inner and comma joins alone, a WHERE conjunct that reads one source
// and holds only subqueries that read no outer column (IN (SELECT ... GROUP
// BY ... HAVING ...), NOT IN, EXISTS of a fixed statement) is applied to
// that source before the joins and leaves WHERE: each subquery runs once,
// over the source's rows instead of the joined ones, and the joins meet
// only the rows it keeps.
Status push_uncorrelated_subqueries(std::vector<Source>& sources, sql::SelectStatement& s, const JoinRun& run) {
  if (!s.where_clause) return ok_status();
  for (const auto& j : s.joins)
    if ((j.join_type != JoinType::Inner && j.join_type != JoinType::Cross) || is_lateral(j.right)) return ok_status();
  const int n = static_cast<int>(sources.size());
  // Every source's columns, bare and qualified: a subquery reading one of
  // them depends on the joined row.
  arrow::FieldVector fields;
  for (const auto& src : sources)
    for (const auto& c : src.info.columns) {
      fields.push_back(arrow::field(c, arrow::null()));
      for (const auto& q : src.info.names) fields.push_back(arrow::field(q + "." + c, arrow::null()));
    }
  const auto outer = arrow::schema(std::move(fields));
  std::vector<SqlExpr> kept;
  bool moved = false;
  for (auto& c : split_conjuncts(*s.where_clause)) {
    std::optional<std::vector<int>> read;
    if (contains_subquery(c)) read = sources_of_expr(run.sc, c, n);
    if (!read || read->size() != 1 || !sources[static_cast<size_t>((*read)[0])].batch ||
        !subqueries_uncorrelated(c, *outer, run.table_path)) {
      kept.push_back(std::move(c));
      continue;
    }
    Source& src = sources[static_cast<size_t>((*read)[0])];
    ReferenceRewriter(run.sc, *src.batch->schema(), n).rewrite_expr(c);
    ZARN_ASSIGN_OR_RETURN(src.batch, filter(src.batch, c, run));
    moved = true;
  }
  if (moved) s.where_clause = and_all(std::move(kept));
  return ok_status();
}

// SELECT COUNT(*) (or COUNT(1)) and nothing else.
bool counts_rows_only(const sql::SelectStatement& s) {
  if (!s.group_by.empty() || s.having || s.distinct || s.distinct_on || !s.order_by.empty() || s.limit || s.offset ||
      s.columns.size() != 1)
    return false;
  const auto* a = s.columns[0].as<sql::SelectColumn::Aggregate>();
  return a && a->func == sql::AggregateFunction::Count && !a->distinct &&
         (!a->column || *a->column == "*" || *a->column == "1");
}

Result<ExecutionResult> count_result(const sql::SelectStatement& s, uint64_t rows) {
  if (rows > static_cast<uint64_t>(INT64_MAX))
    return invalid_data("JOIN result cardinality exceeds the platform addressable range");
  const auto& a = *s.columns[0].as<sql::SelectColumn::Aggregate>();
  std::string name = a.alias.value_or(aggregate_display_name(a.func, a.column, a.distinct));
  arrow::Int64Builder b;
  std::shared_ptr<arrow::Array> column;
  arrow::Status st = b.Append(static_cast<int64_t>(rows));
  if (st.ok()) st = b.Finish(&column);
  if (!st.ok()) return invalid_data("{}", st.ToString());
  return ExecutionResult::of_batch(
      arrow::RecordBatch::Make(arrow::schema({arrow::field(name, arrow::int64(), false)}), 1, {column}));
}

bool reads_subquery(const sql::SelectStatement& s, const std::vector<SqlExpr>& where) {
  for (const auto& c : where)
    if (contains_subquery(c)) return true;
  if (s.having && contains_subquery(*s.having)) return true;
  for (const auto& g : s.group_by_exprs)
    if (g && contains_subquery(*g)) return true;
  for (const auto& o : s.order_by)
    if (o.expr && contains_subquery(*o.expr)) return true;
  for (const auto& c : s.columns)
    if (const auto* e = c.as<sql::SelectColumn::Expression>(); e && contains_subquery(e->expr)) return true;
  return false;
}

// What the rows of join clause `k` keep, piece by piece as the join forms
// them, so that no joined batch is held whole: the WHERE conjuncts that
// read only the sources joined so far are applied (when no later RIGHT or
// FULL join may pad those sources with NULLs, which WHERE must still
// reject), and the columns that no later clause, no conjunct left and no
// other part of the statement reads are dropped (by bare name, every
// source's column of that name kept). Statements with windows, DISTINCT ON
// or a subquery keep every column, and a conjunct with a subquery waits for
// the end (per piece it would run once per piece). `*taken` receives the
// positions in `where` of the conjuncts the shaper applies; `*applied` is
// set once it has shaped a piece. None when it would change nothing.
// `*narrows_only` tells a shaper that keeps every row (no conjunct) and
// only some columns, `*kept` the source columns it keeps (beside untagged
// ones).
std::optional<JoinOutputShaper> clause_shaper(const JoinRun& run, const sql::SelectStatement& stmt,
                                              const std::vector<SqlExpr>& where, size_t k, int n,
                                              std::vector<size_t>* taken, std::atomic<bool>* applied,
                                              bool* narrows_only,
                                              std::vector<ColumnTag>* kept) {
  const int joined = static_cast<int>(k) + 2;  // sources 0..k+1
  const bool padded_later = std::any_of(stmt.joins.begin() + static_cast<std::ptrdiff_t>(k) + 1, stmt.joins.end(),
                                        [](const sql::JoinClause& j) {
                                          return j.join_type == JoinType::Right || j.join_type == JoinType::Full;
                                        });
  std::vector<SqlExpr> now, later;
  for (size_t c = 0; c < where.size(); ++c) {
    auto read = sources_of_expr(run.sc, where[c], n);
    if (!padded_later && read && !read->empty() && all_in(*read, 0, joined) && !contains_subquery(where[c])) {
      taken->push_back(c);
      now.push_back(where[c]);
    } else {
      later.push_back(where[c]);
    }
  }
  // The bare names read after this clause.
  Names read;
  if (!has_window_items(stmt) && !stmt.distinct_on && !reads_subquery(stmt, later)) {
    sql::SelectStatement rest = stmt;
    rest.joins.assign(stmt.joins.begin() + static_cast<std::ptrdiff_t>(k) + 1, stmt.joins.end());
    rest.where_clause = and_all(std::move(later));
    read = needed_columns(rest);
    if (read && statement_aggregates(stmt)) {
      sql::SelectStatement plain = rest;
      plain.joins.clear();
      plain.where_clause.reset();
      if (auto more = aggregation_columns(plain)) {
        for (const auto& name : *more) add_name(*read, name);
      } else {
        read.reset();
      }
    }
  }
  if (now.empty() && !read) return std::nullopt;
  std::vector<ColumnTag> wanted;
  if (read) {
    for (const auto& name : *read) {
      const std::string b(unquoted(name));
      for (int src = 0; src < joined; ++src) {
        const auto& cols = run.sc.sources()[static_cast<size_t>(src)].columns;
        if (std::find(cols.begin(), cols.end(), b) != cols.end()) wanted.emplace_back(src, b);
      }
    }
  }
  *narrows_only = now.empty() && read.has_value();
  *kept = wanted;
  std::optional<SqlExpr> filter_expr = and_all(std::move(now));
  const SourceColumns* sc = &run.sc;
  return JoinOutputShaper([sc, wanted, filter_expr, n, table_path = run.table_path, applied,
                           whole = !read](BatchPtr piece) -> Result<BatchPtr> {
    applied->store(true, std::memory_order_relaxed);  // pieces may be shaped side by side
    if (filter_expr) {
      SqlExpr e = *filter_expr;
      ReferenceRewriter(*sc, *piece->schema(), n).rewrite_expr(e);
      ZARN_ASSIGN_OR_RETURN(piece, filter_by_predicate(piece, e, table_path));
    }
    if (whole) return piece;
    std::vector<bool> kept(static_cast<size_t>(piece->num_columns()), false);
    for (const auto& tag : wanted)
      if (auto f = sc->field_of(*piece->schema(), tag)) kept[static_cast<size_t>(*f)] = true;
    std::vector<int> keep;
    for (int f = 0; f < piece->num_columns(); ++f)
      if (kept[static_cast<size_t>(f)] || !field_tag(*piece->schema(), f)) keep.push_back(f);
    if (keep.empty() && piece->num_columns() > 0) keep.push_back(0);
    if (static_cast<int>(keep.size()) == piece->num_columns()) return piece;
    auto narrowed = piece->SelectColumns(keep);
    if (!narrowed.ok()) return invalid_data("{}", narrowed.status().ToString());
    return *narrowed;
  });
}

// The input's columns that are kept after the join (by source column, as
// the shaper finds them), that the join condition reads (by reference, and
// by bare name to be safe) or that carry no source tag.
Result<BatchPtr> narrowed_input(const SourceColumns& sc, const BatchPtr& input, const std::vector<ColumnTag>& kept,
                                const SqlExpr& on, int visible) {
  const arrow::Schema& schema = *input->schema();
  std::vector<bool> keep(static_cast<size_t>(schema.num_fields()), false);
  for (const auto& tag : kept)
    if (auto f = sc.field_of(schema, tag)) keep[static_cast<size_t>(*f)] = true;
  std::vector<std::string> read_names;
  for (const auto& ref : expr_column_names(on)) {
    if (auto tag = sc.source_of(ref, visible))
      if (auto f = sc.field_of(schema, *tag)) keep[static_cast<size_t>(*f)] = true;
    read_names.emplace_back(unquoted(strip_table_qualifier(ref)));
  }
  std::vector<int> at;
  for (int f = 0; f < schema.num_fields(); ++f) {
    auto tag = field_tag(schema, f);
    const bool named = tag && std::find(read_names.begin(), read_names.end(), tag->second) != read_names.end();
    if (!tag || keep[static_cast<size_t>(f)] || named) at.push_back(f);
  }
  if (static_cast<int>(at.size()) == schema.num_fields()) return input;
  auto narrowed = input->SelectColumns(at);
  if (!narrowed.ok()) return invalid_data("{}", narrowed.status().ToString());
  return *narrowed;
}

// A chain of inner joins is put in the order of least estimated rows, from
// the rows each source kept after its own WHERE conjuncts and the distinct
// keys its key columns hold; the sources are tagged anew in that order.
Status reorder_read_sources(sql::SelectStatement& stmt, std::vector<Source>& sources, JoinRun& run,
                            const fs::path& base_dir, const fs::path& default_table_path) {
  ReadSources read;
  for (const auto& src : sources) read.rows.push_back(static_cast<double>(src.batch->num_rows()));
  read.distinct = [&](size_t t, const std::string& key) -> double {
    const auto& batch = sources[t].batch;
    auto column = batch_column_by_name(*batch, std::string(unquoted(strip_table_qualifier(key))));
    if (!column) return 1;
    return estimated_distinct_keys(column);
  };
  auto order = choose_join_order(stmt, base_dir, default_table_path, &read);
  if (!order) return ok_status();
  std::vector<sql::JoinClause> joins;
  std::vector<Source> reordered{std::move(sources[0])};
  for (size_t k : *order) {
    joins.push_back(std::move(stmt.joins[k]));
    reordered.push_back(std::move(sources[k + 1]));
  }
  stmt.joins = std::move(joins);
  sources = std::move(reordered);
  run.sc = SourceColumns();
  for (size_t i = 0; i < sources.size(); ++i) {
    sources[i].batch = tag_source_columns(sources[i].batch, static_cast<int>(i));
    run.sc.add_source(sources[i].info);
  }
  append_route_detail(" (joins reordered by estimated cost)");
  return ok_status();
}

// What folding a grouping into the last join's probe asks of the general
// path, and how it went.
struct FoldRequest {
  // The statement grouping this join's rows as a derived table; null: the
  // join's own statement groups them.
  const sql::SelectStatement* outer = nullptr;
  bool answered = false;  // the answer is the folded grouping's
  bool declined = false;  // no answer: the rows must be joined again without the fold
};

// A SELECT that hands its joined rows on one by one, each through its
// select list: nothing of it needs the rows together.
bool row_by_row(const sql::SelectStatement& s) {
  return s.group_by.empty() && !s.having && !s.distinct && !s.distinct_on && s.order_by.empty() && !s.limit &&
         !s.offset && !statement_aggregates(s) && !has_window_items(s);
}

// The shaper of the last clause and its flag, kept alive by the fold's
// preparation of each piece.
struct HeldShaper {
  std::atomic<bool> applied{false};
  std::optional<JoinOutputShaper> shaper;
};

// Many groups cost each piece's state as much as its rows, and merging the
// pieces' states a second pass over them: the fold is for keys of few
// values, as those of a dimension. Judged from the key columns' distinct
// values in the join's inputs (a key the join computes is taken as few).
constexpr double kFoldGroups = 8192;
bool too_many_groups(const JoinRun& run, const sql::SelectStatement& grouping, const arrow::Schema& joined,
                     const std::vector<BatchPtr>& inputs) {
  double groups = 1;
  for (const auto& key : grouping.group_by) {
    const int f = joined.GetFieldIndex(key);
    auto tag = f >= 0 ? field_tag(joined, f) : std::nullopt;
    if (!tag) continue;
    for (const BatchPtr& input : inputs)
      if (auto at = run.sc.field_of(*input->schema(), *tag)) {
        groups *= std::max(1.0, estimated_distinct_keys(input->column(*at)));
        break;
      }
  }
  return groups > kFoldGroups;
}

// The fold of the statement's grouping (or, with `request.outer`, of the
// grouping over its rows) into the probe of its last clause `k`; none when
// the shape does not fold. `*taken` receives the WHERE conjuncts the fold
// applies to each piece (every one left). The number of groups is judged
// from the key columns of `key_inputs` (else of the two inputs).
std::unique_ptr<ProbeGroupFold> probe_fold_for(JoinRun& run, const sql::SelectStatement& stmt,
                                               const std::vector<SqlExpr>& where, size_t k, int n,
                                               BatchPtr& cur, BatchPtr& right,
                                               const sql::JoinClause& clause, int i,
                                               const std::optional<std::string>& rq, const FoldRequest& request,
                                               std::vector<size_t>* taken,
                                               const std::vector<BatchPtr>* key_inputs = nullptr) {
  if (!probe_fold_enabled() || clause.join_type != JoinType::Inner) return nullptr;
  if (has_window_items(stmt) || stmt.distinct_on || reads_subquery(stmt, where)) return nullptr;
  if (request.outer ? !row_by_row(stmt) : !statement_aggregates(stmt)) return nullptr;
  // What runs on the workers reads nothing beyond its row.
  for (const auto& c : where)
    if (reads_beyond_the_row(c)) return nullptr;
  for (const auto& item : stmt.columns)
    if (const auto* e = item.as<sql::SelectColumn::Expression>(); e && reads_beyond_the_row(e->expr))
      return nullptr;
  auto held = std::make_shared<HeldShaper>();
  bool narrows_only = false;
  std::vector<ColumnTag> kept;
  std::vector<size_t> picked;
  held->shaper = clause_shaper(run, stmt, where, k, n, &picked, &held->applied, &narrows_only, &kept);
  // A conjunct the shaper leaves waits for the whole joined batch.
  if (picked.size() != where.size()) return nullptr;
  // The inputs narrowed to the columns read past the join, by its
  // condition and by the conjuncts applied to its rows, so that the pieces
  // gather no column the shaper would drop.
  BatchPtr left_in = cur, right_in = right;
  if (held->shaper && !kept.empty()) {
    std::vector<SqlExpr> read{clause.on};
    for (size_t c : picked) read.push_back(where[c]);
    const SqlExpr reads = *and_all(std::move(read));
    auto l = narrowed_input(run.sc, cur, kept, reads, i + 1);
    auto r = narrowed_input(run.sc, right, kept, reads, i + 1);
    if (!l.ok() || !r.ok()) return nullptr;
    left_in = *l;
    right_in = *r;
  }
  // The layout of the joined rows, from the same join over no rows.
  auto layout = join_clause(run, left_in->Slice(0, 0), right_in->Slice(0, 0), clause, i, rq);
  if (!layout.ok() || !*layout) return nullptr;
  BatchPtr shaped = *layout;
  if (held->shaper) {
    auto s = (*held->shaper)(shaped);
    if (!s.ok()) return nullptr;
    shaped = *s;
  }
  sql::SelectStatement rewritten = stmt;
  rewritten.where_clause.reset();
  const ReferenceRewriter names(run.sc, *shaped->schema(), n);
  names.rewrite_statement(rewritten);
  if (!names.clashes().ok()) return nullptr;
  rewritten.joins.clear();
  if (!request.outer && too_many_groups(run, rewritten, *shaped->schema(),
                                        key_inputs ? *key_inputs : std::vector<BatchPtr>{left_in, right_in}))
    return nullptr;
  BatchPtr rows = strip_source_tags(shaped);
  auto joined_rows = [held](BatchPtr piece) -> Result<BatchPtr> {
    if (held->shaper) {
      ZARN_ASSIGN_OR_RETURN(piece, (*held->shaper)(std::move(piece)));
    }
    return strip_source_tags(piece);
  };
  ProbeGroupFold::Prepare prepare = joined_rows;
  const sql::SelectStatement* grouping = &rewritten;
  if (request.outer) {
    // Each piece through the derived table's select list, as the general
    // road takes the whole joined batch through it.
    auto inner = std::make_shared<const sql::SelectStatement>(rewritten);
    auto projected = run_generic_path(rows, *inner, run.table_path);
    if (!projected.ok()) return nullptr;
    auto empty = execution_result_to_batch(std::move(projected).value());
    if (!empty.ok()) return nullptr;
    rows = *empty;
    prepare = [joined_rows, inner, path = run.table_path](BatchPtr piece) -> Result<BatchPtr> {
      ZARN_ASSIGN_OR_RETURN(piece, joined_rows(std::move(piece)));
      ZARN_ASSIGN_OR_RETURN(auto result, run_generic_path(std::move(piece), *inner, path));
      return execution_result_to_batch(std::move(result));
    };
    grouping = request.outer;
  }
  auto fold = ProbeGroupFold::make(*grouping, *rows->schema(), std::move(prepare), run.table_path);
  if (fold) {
    *taken = std::move(picked);
    cur = std::move(left_in);
    right = std::move(right_in);
  }
  return fold;
}

// Whether the grouping's joins stream their rows ("joinstream" family).
bool join_stream_enabled() { return route_family_enabled("joinstream"); }

// A clause after the streamed one: its right input built once, the
// condition's rest, what its rows keep, and how many rows came to it (the
// general road's left input).
struct StreamStage {
  std::unique_ptr<BuiltRightSide> side;
  std::optional<SqlExpr> residual;  // rewritten to the joined layout
  std::optional<JoinOutputShaper> shaper;
  std::atomic<bool> shaped{false};
  // The last clause: the columns of its left input the fold keeps.
  std::vector<int> narrow;
  std::atomic<uint64_t> entering{0};
};

// Clause `clause` (source i, INNER on keys) set up to be probed by pieces
// of the layout `empty` shows, as join_clause joins them: its key (further
// linking equalities joining along, the rest tested after), the right
// columns' names. Answers the layout of its rows; not applicable when the
// clause is no INNER join on keys.
FastPath<BatchPtr> stream_stage(JoinRun& run, const BatchPtr& empty, const BatchPtr& right,
                                const sql::JoinClause& clause, int i, const std::optional<std::string>& rq,
                                StreamStage& stage) {
  if (clause.join_type != JoinType::Inner) return not_applicable;
  auto choice = choose_key(run.sc, clause.on, i);
  if (!choice) return not_applicable;
  auto lf = run.sc.field_of(*empty->schema(), choice->left);
  auto rf = run.sc.field_of(*right->schema(), choice->right);
  if (!lf || !rf || !keyable(empty->column(*lf), right->column(*rf))) return not_applicable;
  if (choice->residual && reads_beyond_the_row(*choice->residual)) return not_applicable;
  const std::string rk = right->schema()->field(*rf)->name();
  std::vector<std::string> lks{empty->schema()->field(*lf)->name()}, rks{rk};
  run.sc.add_equivalence(choice->right, choice->left);
  std::optional<SqlExpr> residual;
  if (choice->residual) residual = take_more_keys(run.sc, *choice->residual, i, empty, right, lks, rks);
  BatchPtr built = right;
  if (rq) {
    // As run_equi_join names them: the key stays visible qualified.
    auto qualified = qualify_right_columns(*right, *empty->schema(), rk, rq, rq);
    if (!qualified.ok()) return std::move(qualified).error();
    built = *qualified;
    for (size_t k = 1; k < rks.size(); ++k) rks[k] = qualified_right_name(rks[k], *empty->schema(), rk, rq);
  }
  auto side = BuiltRightSide::make(built, std::move(lks), std::move(rks));
  if (!side.ok()) return std::move(side).error();
  stage.side = std::move(side).value();
  auto layout = stage.side->probe(empty);
  if (!layout.ok()) return std::move(layout).error();
  BatchPtr out = std::move(layout).value();
  if (residual) {
    stage.residual = rewritten(*residual, run.sc, *out->schema(), i + 1);
    auto kept = filter(out, *stage.residual, run);
    if (!kept.ok()) return std::move(kept).error();
    out = std::move(kept).value();
  }
  return out;
}

// The columns of `from` that `to` keeps, by field.
std::optional<std::vector<int>> kept_fields(const arrow::Schema& from, const arrow::Schema& to) {
  std::vector<int> at;
  for (const auto& f : to.fields()) {
    int found = -1;
    for (int c = 0; c < from.num_fields() && found < 0; ++c)
      if (from.field(c).get() == f.get()) found = c;
    if (found < 0) return std::nullopt;
    at.push_back(found);
  }
  return at;
}

// A grouping of a chain of joins whose rows are never held: clause k's
// probe hands each piece of its rows on through the later clauses, whose
// right inputs are built once, into the fold of the grouping at the last
// clause (probe_fold.h), the pieces merged in order, so that the groups and
// every float sum are those of the general road's grouping over the whole
// joined batch. Every later clause is probed with its left rows; the
// general road probes with them too unless its right input is more than
// twice its left, which is only known once every piece has passed: a later
// clause that fails it leaves the statement to the general road, as does
// any shape taken no further. It works on its own copy of the run's
// clauses, WHERE and column links, so that the general road can go on from
// clause k whenever it declines.
class StreamedJoins {
 public:
  // Whether to stream from clause k on: every later clause is an INNER or
  // comma join whose right input is at most twice the rows clause k probes
  // with (so the general road likely probes each with its left rows too),
  // and those are many.
  static bool worth_it(const sql::SelectStatement& stmt, const std::vector<Source>& sources, size_t k,
                       int64_t left_rows) {
    constexpr int64_t kFewestRows = 1 << 16;
    if (k + 1 >= stmt.joins.size() || stmt.joins[k].join_type != JoinType::Inner) return false;
    const int64_t right_rows = sources[k + 1].batch->num_rows();
    const int64_t probe = right_rows > 2 * left_rows ? right_rows : left_rows;
    if (probe < kFewestRows) return false;
    for (size_t m = k + 1; m < stmt.joins.size(); ++m) {
      const auto& j = stmt.joins[m];
      if ((j.join_type != JoinType::Inner && j.join_type != JoinType::Cross) || is_lateral(j.right)) return false;
      const BatchPtr& r = sources[m + 1].batch;
      if (!r || r->num_rows() > 2 * probe) return false;
    }
    return true;
  }

  // The grouped answer, streaming from clause k (an INNER join) of the
  // run's statement. Not applicable when a later clause is not joined on
  // keys, the grouping does not fold, or the general road would have
  // joined a later clause another way.
  static FastPath<ExecutionResult> answer(const JoinRun& run, const sql::SelectStatement& stmt,
                                          const std::vector<SqlExpr>& where, const std::vector<Source>& sources,
                                          size_t k, const BatchPtr& cur, const BatchPtr& right,
                                          const FoldRequest& request) {
    for (const auto& c : where)
      if (reads_beyond_the_row(c)) return not_applicable;
    if (has_window_items(stmt) || stmt.distinct_on || reads_subquery(stmt, where)) return not_applicable;
    StreamedJoins s(run, stmt, where);
    auto set = s.set_up(sources, k, cur, right, request);
    if (set.is_error()) return std::move(set).error();
    if (!set.ok()) return not_applicable;
    LastJoin last;
    last.fold = &s.pieces_;
    auto rows = join_clause(s.run_, s.cur_, s.right_, s.stmt_.joins[k], static_cast<int>(k) + 1,
                            sources[k + 1].qualifier, last);
    if (!rows.ok()) return std::move(rows).error();
    // A road that formed the rows whole hands them over at once.
    if (*rows) {
      ZARN_TRY(s.pieces_.fold(0, std::move(*rows)));
      ZARN_TRY(s.pieces_.close(0));
    }
    for (size_t m = 0; m < s.stages_.size(); ++m)
      if (s.right_rows_[m] > 2 * static_cast<int64_t>(s.stages_[m]->entering.load())) return not_applicable;
    return s.fold_->finish();
  }

 private:
  StreamedJoins(const JoinRun& run, const sql::SelectStatement& stmt, const std::vector<SqlExpr>& where)
      : run_{run.table_path, run.sc, AggregationBudget::from_environment()}, stmt_(stmt), where_(where) {}

  FastPath<bool> set_up(const std::vector<Source>& sources, size_t k, BatchPtr cur, BatchPtr right,
                        const FoldRequest& request) {
    const int n = static_cast<int>(sources.size());
    // Clause k: its rows shaped as the general road shapes them, from
    // inputs narrowed to what the shape and the condition read.
    const int i0 = static_cast<int>(k) + 1;
    {
      bool narrows_only = false;
      std::vector<ColumnTag> kept;
      std::vector<size_t> taken;
      first_shaper_ = clause_shaper(run_, stmt_, where_, k, n, &taken, &first_shaped_, &narrows_only, &kept);
      if (first_shaper_ && !kept.empty()) {
        std::vector<SqlExpr> read{stmt_.joins[k].on};
        for (size_t c : taken) read.push_back(where_[c]);
        const SqlExpr reads = *and_all(std::move(read));
        ZARN_ASSIGN_OR_RETURN(cur, narrowed_input(run_.sc, cur, kept, reads, i0 + 1));
        ZARN_ASSIGN_OR_RETURN(right, narrowed_input(run_.sc, right, kept, reads, i0 + 1));
      }
      for (size_t t = taken.size(); t-- > 0;) where_.erase(where_.begin() + static_cast<std::ptrdiff_t>(taken[t]));
    }
    cur_ = cur;
    right_ = right;
    ZARN_ASSIGN_OR_RETURN(BatchPtr empty,
                          join_clause(run_, cur->Slice(0, 0), right->Slice(0, 0), stmt_.joins[k], i0,
                                      sources[k + 1].qualifier));
    if (!empty) return not_applicable;
    if (first_shaper_) {
      ZARN_ASSIGN_OR_RETURN(empty, (*first_shaper_)(empty));
    }
    std::vector<BatchPtr> key_inputs;
    for (const auto& src : sources) key_inputs.push_back(src.batch);
    for (size_t m = k + 1; m < stmt_.joins.size(); ++m) {
      const int i = static_cast<int>(m) + 1;
      sql::JoinClause& clause = stmt_.joins[m];
      if (is_lateral(clause.right)) return not_applicable;
      if (clause.join_type == JoinType::Cross) take_key_from_where(run_.sc, clause, i, where_, false);
      if (clause.join_type != JoinType::Inner) return not_applicable;
      BatchPtr r = sources[static_cast<size_t>(i)].batch;
      const auto& rq = sources[static_cast<size_t>(i)].qualifier;
      auto stage = std::make_unique<StreamStage>();
      right_rows_.push_back(r->num_rows());
      if (m + 1 == stmt_.joins.size()) {
        // The last clause folds its rows into the grouping.
        std::vector<size_t> taken;
        BatchPtr left_in = empty;
        fold_ = probe_fold_for(run_, stmt_, where_, m, n, left_in, r, clause, i, rq, request, &taken, &key_inputs);
        if (!fold_) return not_applicable;
        auto narrow = kept_fields(*empty->schema(), *left_in->schema());
        if (!narrow) return not_applicable;
        if (static_cast<int>(narrow->size()) != empty->num_columns()) stage->narrow = std::move(*narrow);
        auto joined = stream_stage(run_, left_in, r, clause, i, rq, *stage);
        if (!joined.ok()) return std::move(joined).without_value<bool>();
        stages_.push_back(std::move(stage));
        break;
      }
      auto joined = stream_stage(run_, empty, r, clause, i, rq, *stage);
      if (!joined.ok()) return std::move(joined).without_value<bool>();
      empty = std::move(joined).value();
      bool narrows_only = false;
      std::vector<ColumnTag> kept;
      std::vector<size_t> taken;
      stage->shaper = clause_shaper(run_, stmt_, where_, m, n, &taken, &stage->shaped, &narrows_only, &kept);
      for (size_t t = taken.size(); t-- > 0;) where_.erase(where_.begin() + static_cast<std::ptrdiff_t>(taken[t]));
      if (stage->shaper) {
        ZARN_ASSIGN_OR_RETURN(empty, (*stage->shaper)(empty));
      }
      stages_.push_back(std::move(stage));
    }
    if (!fold_) return not_applicable;
    pieces_.fold = [this](size_t piece, BatchPtr rows) { return fold(piece, std::move(rows)); };
    pieces_.close = [this](size_t piece) { return fold_->pieces().close(piece); };
    pieces_.small_pieces = true;
    return true;
  }

  // One piece of clause k's rows through every later clause into the fold;
  // the rows it holds meanwhile are charged to the budget.
  Status fold(size_t piece, BatchPtr rows) {
    uint64_t charged = 0;
    auto through = [&]() -> Status {
      if (first_shaper_) {
        ZARN_ASSIGN_OR_RETURN(rows, (*first_shaper_)(std::move(rows)));
      }
      for (auto& stage : stages_) {
        stage->entering += static_cast<uint64_t>(rows->num_rows());
        if (!stage->narrow.empty()) {
          auto narrowed = rows->SelectColumns(stage->narrow);
          if (!narrowed.ok()) return invalid_data("{}", narrowed.status().ToString());
          rows = *narrowed;
        }
        ZARN_ASSIGN_OR_RETURN(rows, stage->side->probe(rows));
        const uint64_t bytes = static_cast<uint64_t>(rows->num_rows()) * (8 + bytes_per_row(*rows));
        ZARN_TRY(run_.budget.charge(bytes, "the join's rows", "add a more selective join key"));
        charged += bytes;
        if (stage->residual) {
          ZARN_ASSIGN_OR_RETURN(rows, filter(rows, *stage->residual, run_));
        }
        if (stage->shaper) {
          ZARN_ASSIGN_OR_RETURN(rows, (*stage->shaper)(std::move(rows)));
        }
      }
      return fold_->pieces().fold(piece, std::move(rows));
    };
    Status st = through();
    run_.budget.release(charged);
    return st;
  }

  JoinRun run_;
  sql::SelectStatement stmt_;
  std::vector<SqlExpr> where_;
  BatchPtr cur_, right_;  // clause k's inputs, narrowed
  std::optional<JoinOutputShaper> first_shaper_;
  std::atomic<bool> first_shaped_{false};
  std::vector<std::unique_ptr<StreamStage>> stages_;
  std::vector<int64_t> right_rows_;
  std::unique_ptr<ProbeGroupFold> fold_;
  JoinPieceFold pieces_;
};

// With `written` (the statement as written), the HAVING's subqueries over
// the same joined rows are answered from the rows this road forms.
Result<ExecutionResult> general_path(sql::SelectStatement stmt, const fs::path& base_dir,
                                     const fs::path& default_table_path, FoldRequest* fold = nullptr,
                                     const sql::SelectStatement* written = nullptr) {
  JoinRun run{select_source_table_path(stmt, base_dir, default_table_path), {}, AggregationBudget::from_environment()};
  if (stmt.where_clause && join_fast_paths_enabled())
    stmt.where_clause = and_all(lift_common_conjuncts(split_conjuncts(*stmt.where_clause)));
  const Names needed = needed_columns(stmt);
  if (!stmt.from) return unsupported("Statement type not supported");
  ZARN_ASSIGN_OR_RETURN(std::vector<Source> sources, read_sources(stmt, needed, base_dir, default_table_path));
  for (size_t i = 0; i < sources.size(); ++i) {
    if (sources[i].batch) sources[i].batch = tag_source_columns(sources[i].batch, static_cast<int>(i));
    run.sc.add_source(sources[i].info);
  }
  std::vector<std::string> applied_whole;
  ZARN_TRY(push_where(sources, stmt, run.sc, run, &applied_whole));
  if (join_fast_paths_enabled()) ZARN_TRY(push_uncorrelated_subqueries(sources, stmt, run));
  if (join_fast_paths_enabled() && sources[0].plain_table)
    if (auto keep = full_join_from_rows(stmt, run.sc, *sources[0].batch, sources[0].info.names);
        keep && *keep < static_cast<uint64_t>(sources[0].batch->num_rows()))
      sources[0].batch = sources[0].batch->Slice(0, static_cast<int64_t>(*keep));
  // Lateral views expand the rows before them: their place stays.
  const bool lateral = std::any_of(stmt.joins.begin(), stmt.joins.end(),
                                   [](const sql::JoinClause& j) { return is_lateral(j.right); });
  if (join_fast_paths_enabled() && !lateral)
    ZARN_TRY(reorder_read_sources(stmt, sources, run, base_dir, default_table_path));

  std::vector<SqlExpr> where = stmt.where_clause ? split_conjuncts(*stmt.where_clause) : std::vector<SqlExpr>{};
  // Conjuncts every source row already passed need not be tested again.
  if (join_fast_paths_enabled())
    std::erase_if(where, [&](const SqlExpr& c) {
      return std::find(applied_whole.begin(), applied_whole.end(), sql::expr_text(c)) != applied_whole.end();
    });
  const bool keys_from_where = join_fast_paths_enabled();
  BatchPtr cur = sources[0].batch;
  for (size_t k = 0; k < stmt.joins.size(); ++k) {
    const int i = static_cast<int>(k) + 1;
    sql::JoinClause& clause = stmt.joins[k];
    BatchPtr right = sources[static_cast<size_t>(i)].batch;
    const auto& rq = sources[static_cast<size_t>(i)].qualifier;
    if (is_lateral(clause.right)) {
      ZARN_ASSIGN_OR_RETURN(cur, expand_lateral_view(cur, clause.right, i, run.sc, run.table_path));
      continue;
    }
    if (clause.join_type == JoinType::Cross && keys_from_where) {
      const bool padded_later = std::any_of(stmt.joins.begin() + static_cast<std::ptrdiff_t>(k) + 1, stmt.joins.end(),
                                            [](const sql::JoinClause& j) {
                                              return j.join_type == JoinType::Right || j.join_type == JoinType::Full;
                                            });
      take_key_from_where(run.sc, clause, i, where, padded_later);
    }
    switch (clause.join_type) {
      case JoinType::Cross: {
        std::optional<std::string> q = rq && !rq->empty() ? rq : std::nullopt;
        ZARN_ASSIGN_OR_RETURN(auto qualified, qualify_right_columns(*right, *cur->schema(), "", q, std::nullopt));
        ZARN_ASSIGN_OR_RETURN(cur, cross_join(cur, qualified, &run.budget));
        break;
      }
      case JoinType::Semi:
      case JoinType::Anti: {
        auto choice = choose_key(run.sc, clause.on, i);
        if (!choice) {
          ZARN_TRY(extract_equi_join_keys(clause.on));
          return unsupported("No equijoin condition found in JOIN ON clause");
        }
        if (choice->residual) {
          ZARN_ASSIGN_OR_RETURN(right, filter(right, rewritten(*choice->residual, run.sc, *right->schema(), i + 1), run));
        }
        auto lf = run.sc.field_of(*cur->schema(), choice->left);
        auto rf = run.sc.field_of(*right->schema(), choice->right);
        if (!lf || !rf) return not_found("Join key '{}' not found", choice->left.second);
        ZARN_ASSIGN_OR_RETURN(cur, semi_anti_hash_join(cur, right, cur->schema()->field(*lf)->name(),
                                                       right->schema()->field(*rf)->name(),
                                                       clause.join_type == JoinType::Anti));
        break;
      }
      default: {
        std::optional<uint64_t> count;
        std::optional<JoinOutputShaper> shaper;
        std::vector<size_t> taken;
        std::atomic<bool> shaped{false};
        LastJoin last;
        std::unique_ptr<ProbeGroupFold> folding;
        const bool counted = join_fast_paths_enabled() && k + 1 == stmt.joins.size() && where.empty() &&
                             counts_rows_only(stmt);
        // A grouping of many joined rows takes them piece by piece through
        // the rest of the joins; declined, the joins go on here.
        if (fold && join_fast_paths_enabled() && probe_fold_enabled() && join_stream_enabled() &&
            !counts_rows_only(stmt) && StreamedJoins::worth_it(stmt, sources, k, cur->num_rows())) {
          auto answer = StreamedJoins::answer(run, stmt, where, sources, k, cur, right, *fold);
          if (answer.is_error()) return std::move(answer).error();
          if (answer.ok()) {
            fold->answered = true;
            append_route_detail(" (joins streamed, grouped in the last join's probe)");
            return std::move(answer).value();
          }
        }
        // A count of the joined rows is counted per key, never formed.
        if (fold && k + 1 == stmt.joins.size() && !counted) {
          if (join_fast_paths_enabled())
            folding = probe_fold_for(run, stmt, where, k, static_cast<int>(sources.size()), cur, right, clause, i,
                                     rq, *fold, &taken);
          if (!folding && fold->outer) {
            fold->declined = true;
            return ExecutionResult::rows_affected(0);
          }
        }
        if (folding) {
          last.fold = &folding->pieces();
          ZARN_ASSIGN_OR_RETURN(cur, join_clause(run, cur, right, clause, i, rq, last));
          // A road that formed the rows whole hands them over at once.
          if (cur) {
            ZARN_TRY(folding->pieces().fold(0, std::move(cur)));
            ZARN_TRY(folding->pieces().close(0));
          }
          auto answer = folding->finish();
          if (answer.is_error()) return std::move(answer).error();
          if (!answer.ok()) {
            fold->declined = true;
            return ExecutionResult::rows_affected(0);
          }
          fold->answered = true;
          append_route_detail(" (grouped in the last join's probe)");
          return std::move(answer).value();
        }
        if (counted) {
          last.count = &count;
        } else if (join_fast_paths_enabled()) {
          bool narrows_only = false;
          std::vector<ColumnTag> kept;
          shaper = clause_shaper(run, stmt, where, k, static_cast<int>(sources.size()), &taken, &shaped,
                                 &narrows_only, &kept);
          if (shaper && narrows_only) {
            // Keeping every row, the join forms its rows whole from inputs
            // narrowed to the columns kept and those its condition reads,
            // rather than piece by piece put together again.
            ZARN_ASSIGN_OR_RETURN(cur, narrowed_input(run.sc, cur, kept, clause.on, i + 1));
            ZARN_ASSIGN_OR_RETURN(right, narrowed_input(run.sc, right, kept, clause.on, i + 1));
            ZARN_ASSIGN_OR_RETURN(cur, join_clause(run, cur, right, clause, i, rq, last));
            ZARN_ASSIGN_OR_RETURN(cur, (*shaper)(std::move(cur)));
            break;
          }
          if (shaper) last.shape = &*shaper;
        }
        ZARN_ASSIGN_OR_RETURN(cur, join_clause(run, cur, right, clause, i, rq, last));
        if (count) return count_result(stmt, *count);
        // The shaper applied its conjuncts (unless the join took a road
        // that does not shape, and WHERE applies them later).
        if (shaped)
          for (size_t t = taken.size(); t-- > 0;) where.erase(where.begin() + static_cast<std::ptrdiff_t>(taken[t]));
        break;
      }
    }
  }
  // A MIN or MAX subquery whose rows are the joined rows of its keys: folded
  // per key over them, not run again.
  if (written && where.size() == 1 && contains_subquery(where[0])) {
    auto kept = rows_meeting_shared_extreme(cur, where[0], *written, run.sc, static_cast<int>(sources.size()),
                                            base_dir, default_table_path, run.table_path);
    if (kept.is_error()) return std::move(kept).error();
    if (kept.ok()) {
      cur = std::move(kept).value();
      where.clear();
    }
  }
  stmt.where_clause = and_all(std::move(where));
  const ReferenceRewriter names(run.sc, *cur->schema(), static_cast<int>(sources.size()));
  names.rewrite_statement(stmt);
  ZARN_TRY(names.clashes());
  stmt.joins.clear();
  BatchPtr rows = strip_source_tags(cur);
  if (written && shares_joined_rows(*written)) answer_subqueries_from_rows(rows, stmt, *written, names, run.table_path);
  return run_generic_path(std::move(rows), stmt, run.table_path);
}

// A qualified reference must name a source: SQL refuses q.x when no source
// goes by q, where the evaluator would fall back to any column named x.
// Only checked when every source is a table or a subquery with an alias.
Status check_qualifiers(const sql::SelectStatement& s) {
  std::vector<std::string> names;
  auto add = [&](const sql::FromItem& item) {
    if (auto q = table_source_qualifiers(item)) {
      for (const auto& n : *q) {
        names.push_back(n);
        // db.t also goes by t.
        if (size_t dot = n.rfind('.'); dot != std::string::npos) names.push_back(n.substr(dot + 1));
      }
      return true;
    }
    if (const auto* sub = item.as<sql::FromItem::Subquery>()) {
      names.push_back(sub->alias);
      return true;
    }
    return false;
  };
  if (!s.from || !add(*s.from)) return ok_status();
  for (const auto& j : s.joins)
    if (!add(j.right)) return ok_status();
  std::optional<std::string> unknown;
  auto check = [&](const std::string& written) {
    if (unknown || written.empty() || written.front() == '"' || written.front() == '`' ||
        written.find('(') != std::string::npos || written.ends_with(".*"))
      return;
    const size_t dot = written.rfind('.');
    if (dot != std::string::npos && !names_hold(names, written.substr(0, dot))) unknown = written;
  };
  auto check_expr = [&](const SqlExpr& e) { for_each_column_reference(e, check); };
  if (s.where_clause) check_expr(*s.where_clause);
  for (const auto& j : s.joins) check_expr(j.on);
  if (s.having) check_expr(*s.having);
  for (const auto& g : s.group_by_exprs)
    if (g) check_expr(*g);
  for (const auto& item : s.columns) {
    if (const auto* c = item.as<sql::SelectColumn::Column>()) check(c->name);
    if (const auto* c = item.as<sql::SelectColumn::ColumnAlias>()) check(c->column);
    if (const auto* e = item.as<sql::SelectColumn::Expression>()) check_expr(e->expr);
  }
  if (unknown) return not_found("Column '{}' not found", *unknown);
  return ok_status();
}

}  // namespace

Result<ExecutionResult> execute_join_select(sql::SelectStatement stmt, const fs::path& base_dir,
                                            const fs::path& default_table_path) {
  if (needs_unbuilt_stage(stmt)) return unsupported("Statement type not supported");
  if (stmt.from && is_lateral(*stmt.from)) return invalid_input("LATERAL VIEW requires a base FROM source");
  ZARN_TRY(check_qualifiers(stmt));
  if (join_fast_paths_enabled()) {
    FastPath<int64_t> count = join_count_fast_path(stmt, base_dir, default_table_path);
    if (count.is_error()) return std::move(count).error();
    if (count.ok()) {
      record_route("join_count_fast_path");
      const auto* agg = stmt.columns[0].as<sql::SelectColumn::Aggregate>();
      std::string name = agg && agg->alias ? *agg->alias : "COUNT(*)";
      arrow::Int64Builder b;
      std::shared_ptr<arrow::Array> column;
      arrow::Status st = b.Append(count.value());
      if (st.ok()) st = b.Finish(&column);
      if (!st.ok()) return invalid_data("{}", st.ToString());
      return ExecutionResult::of_batch(
          arrow::RecordBatch::Make(arrow::schema({arrow::field(name, arrow::int64(), false)}), 1, {column}));
    }
  }
  if (join_fast_paths_enabled()) {
    using Route = FastPath<ExecutionResult> (*)(const sql::SelectStatement&, const fs::path&, const fs::path&);
    static constexpr std::pair<const char*, Route> kRoutes[] = {
        {"join_preaggregated_dimension", &join_preaggregated_dimension},
        {"join_groupby_count_pushdown", &join_groupby_count_pushdown},
        {"join_left_key_counts", &join_left_key_counts},
        {"join_bounded_full_outer", &join_bounded_full_outer},
    };
    for (const auto& [name, route] : kRoutes) {
      FastPath<ExecutionResult> answer = route(stmt, base_dir, default_table_path);
      if (answer.is_error()) return std::move(answer).error();
      if (answer.ok()) {
        record_route(name);
        return std::move(answer).value();
      }
    }
  }
  record_route("hash_join");
  // Joined rows that answer a subquery of the HAVING or the WHERE too are
  // formed whole, not folded into the probe.
  std::optional<sql::SelectStatement> written;
  if (join_fast_paths_enabled() && (shares_joined_rows(stmt) || shares_correlated_rows(stmt))) written = stmt;
  if (!written && join_fast_paths_enabled() && probe_fold_enabled() && ProbeGroupFold::folds(stmt)) {
    FoldRequest request;
    auto answer = general_path(stmt, base_dir, default_table_path, &request);
    if (!request.declined) return answer;
  }
  return general_path(std::move(stmt), base_dir, default_table_path, nullptr, written ? &*written : nullptr);
}

FastPath<ExecutionResult> execute_grouped_join_rows(const sql::SelectStatement& inner,
                                                    const sql::SelectStatement& outer, const fs::path& base_dir,
                                                    const fs::path& default_table_path) {
  if (!join_fast_paths_enabled() || !probe_fold_enabled()) return not_applicable;
  if (!inner.from || is_lateral(*inner.from) || inner.joins.empty() || !row_by_row(inner) ||
      needs_unbuilt_stage(inner))
    return not_applicable;
  for (const auto& j : inner.joins)
    if ((j.join_type != JoinType::Inner && j.join_type != JoinType::Cross) || is_lateral(j.right))
      return not_applicable;
  if (!outer.joins.empty() || outer.where_clause || has_window_items(outer) || !ProbeGroupFold::folds(outer))
    return not_applicable;
  // What the general road would refuse, it reports itself.
  if (!check_qualifiers(inner).ok()) return not_applicable;
  // The general road would take the joins by the same name.
  record_route("hash_join");
  FoldRequest request{&outer};
  auto answer = general_path(inner, base_dir, default_table_path, &request);
  if (!request.answered) return not_applicable;
  if (!answer.ok()) return std::move(answer).error();
  return std::move(answer).value();
}

}  // namespace zarn::query::joins
