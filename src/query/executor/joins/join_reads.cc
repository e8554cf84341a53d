// Reading a join's sources: each FROM item opened, the stored tables' reads
// prepared with what WHERE and the LEFT joins' ON let their scans apply, then
// read side by side in waves (see join_key_reads.cc for the keys a read may
// wait for); and the read sources put in the order of least estimated rows.
#include "query/executor/joins/join_internals.h"

#include <arrow/api.h>

#include <algorithm>

#include "common/tasks/parallel.h"
#include "query/executor/core/context.h"
#include "query/executor/core/materialized_tables.h"
#include "query/executor/core/open_storage_cache.h"
#include "query/executor/core/statement_road.h"
#include "query/executor/core/table_names.h"
#include "query/executor/joins/join_order.h"
#include "query/executor/joins/join_settings.h"
#include "query/executor/joins/sources/file_join_sources.h"
#include "query/executor/lateral/lateral_in_joins.h"
#include "query/executor/select/subqueries/subqueries.h"
#include "query/sql_parser/expr_text.h"

namespace zarn::query::joins::internals {

namespace fs = std::filesystem;
using sql::JoinType;
using sql::SqlExpr;

namespace {

Status require_table(const fs::path& path, std::string_view name) {
  if (storage::table_present(path)) return ok_status();
  ZARN_ASSIGN_OR_RETURN(bool listed, storage::table_listed(path));
  if (listed) return ok_status();
  return not_found("Table '{}' does not exist", trim_double_quotes(name));
}

Result<BatchPtr> read_table(PendingRead& r) {
  if (r.columns && r.parallel_scan) {
    // The selective key sets ahead of the others.
    const auto selective = r.key_sets.begin() + static_cast<std::ptrdiff_t>(r.selective_keys);
    std::vector<std::shared_ptr<const KeySet>> keys(r.key_sets.begin(), selective);
    keys.insert(keys.end(), r.required_keys.begin(), r.required_keys.end());
    keys.insert(keys.end(), selective, r.key_sets.end());
    auto kept = read_filtered_source(*r.table, *r.columns, r.wants_id, r.filter ? &*r.filter : nullptr,
                                     r.comparisons, keys, r.patterns, r.output ? &*r.output : nullptr, nullptr,
                                     {}, r.selective_keys);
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
  if (!r.patterns.empty() || !r.comparisons.empty()) {
    std::vector<SqlExpr> bare_conditions;
    for (const auto& p : r.patterns) {
      SqlExpr e = p.conjunct;
      e.as<SqlExpr::Like>()->column = p.column;
      bare_conditions.push_back(std::move(e));
    }
    for (size_t c = 0; c < r.comparisons.size(); ++c) {
      SqlExpr e = r.comparison_conjuncts[c];
      auto* op = e.as<SqlExpr::BinaryOp>();
      op->left->as<SqlExpr::Column>()->name = r.comparisons[c].left;
      op->right->as<SqlExpr::Column>()->name = r.comparisons[c].right;
      bare_conditions.push_back(std::move(e));
    }
    ZARN_ASSIGN_OR_RETURN(batch, filter_by_predicate(batch, *and_all(std::move(bare_conditions))));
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
    pending[i]->comparisons = own_column_comparisons(*pending[i]->table, *stmt.where_clause, *sources[i].qualifier,
                                                     elsewhere, &pending[i]->comparison_conjuncts);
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

// The conjuncts the reads now apply (patterns, comparisons of two columns)
// leave WHERE (under inner joins alone) and the LEFT joins' ON; a column read
// for them alone is not handed on.
void take_out_read_patterns(sql::SelectStatement& stmt, std::vector<std::optional<PendingRead>>& pending) {
  std::vector<std::string> texts;
  for (const auto& p : pending)
    if (p) {
      for (const auto& c : p->patterns) texts.push_back(sql::expr_text(c.conjunct));
      for (const auto& c : p->comparison_conjuncts) texts.push_back(sql::expr_text(c));
    }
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
    if (!p || (p->patterns.empty() && p->comparisons.empty()) || !p->columns) continue;
    std::vector<std::string> shown;
    for (const auto& c : *p->columns)
      if (std::find(needed->begin(), needed->end(), c) != needed->end()) shown.push_back(c);
    if (!shown.empty() && shown.size() < p->columns->size()) p->output = std::move(shown);
  }
}

}  // namespace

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
  // Waves: the other tables, the tables chained to them (a wave each link
  // deep), `filtered` last.
  int chained_waves = 0;
  for (const auto& c : chains) chained_waves = std::max(chained_waves, c.wave);
  auto wave_of = [&](size_t i) {
    if (filtered == i) return chained_waves + 1;
    int w = 0;
    for (const auto& c : chains)
      if (c.table == i) w = std::max(w, c.wave);
    return w;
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
  for (int wave = 1; wave <= chained_waves; ++wave) {
    for (auto& c : chains) {
      if (wave_of(c.table) != wave) continue;
      const Source& by = sources[c.by];
      // Keys only of a source its read narrowed to under half its table.
      if (!by.batch || static_cast<uint64_t>(by.batch->num_rows()) * 2 > pending[c.by]->table->active_row_count())
        continue;
      auto column = by.batch->GetColumnByName(c.theirs);
      if (!column) continue;
      auto set = KeySet::of(c.key, column);
      if (set.is_error()) return std::move(set).error();
      if (!set.ok()) continue;
      PendingRead& into = *pending[c.table];
      if (selective_key_share(by.batch->num_rows(), pending[c.by]->table->active_row_count())) {
        into.key_sets.insert(into.key_sets.begin() + static_cast<std::ptrdiff_t>(into.selective_keys++),
                             std::move(set).value());
      } else {
        into.key_sets.push_back(std::move(set).value());
      }
      c.by_rows = by.batch->num_rows();
    }
    ZARN_TRY(read_all(wave));
  }
  if (filtered) {
    std::vector<std::string> applied;
    ZARN_TRY(add_key_sets(stmt, *filtered, sources, pending, table_path, &applied, chains));
    if (!applied.empty() && stmt.where_clause) {
      std::vector<SqlExpr> rest;
      for (auto& c : split_conjuncts(*stmt.where_clause))
        if (std::find(applied.begin(), applied.end(), sql::expr_text(c)) == applied.end()) rest.push_back(std::move(c));
      stmt.where_clause = and_all(std::move(rest));
    }
    ZARN_TRY(read_all(chained_waves + 1));
    ZARN_TRY(narrow_by_filtered_keys(stmt, *filtered, sources, pending));
  }
  return sources;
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

}  // namespace zarn::query::joins::internals
