// The keys a stored table's read takes from the other sources before it
// runs: uncorrelated IN subqueries answered once, the largest table read
// after the smaller sources its equalities link it to (they narrowed first
// by their own conjuncts and along their links), and the tables chained to
// those; rows lacking the keys are dropped in the scan.
#include "query/executor/joins/join_internals.h"

#include <arrow/api.h>

#include <algorithm>

#include "common/tasks/parallel.h"
#include "query/executor/core/context.h"
#include "query/executor/core/route_switches.h"
#include "query/executor/core/table_names.h"
#include "query/executor/joins/join_settings.h"
#include "query/executor/joins/predicate_placement.h"
#include "query/executor/select/subqueries/subqueries.h"
#include "query/sql_parser/expr_text.h"

namespace zarn::query::joins::internals {

namespace fs = std::filesystem;
using sql::JoinType;
using sql::SqlExpr;

namespace {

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

// The links the written ones imply through a column two of them share
// (a.x = b.y and c.z = b.y: a.x = c.z on every joined row), so that a
// narrowed source narrows one it is linked to only through a third: a
// filtered part narrows partsupp through lineitem's partkey. Only over
// stored integer or text columns of one kind, where equality is transitive.
std::vector<EqualityLink> with_implied_links(std::vector<EqualityLink> links,
                                             const std::vector<std::optional<PendingRead>>& pending) {
  auto kind = [&](size_t i, const std::string& column) -> std::optional<storage::DataType> {
    if (!pending[i]) return std::nullopt;
    auto k = pending[i]->table->has_column(column);
    if (!k || (*k != storage::DataType::Int64 && *k != storage::DataType::String)) return std::nullopt;
    return k;
  };
  struct End {
    size_t source;
    std::string column;
  };
  auto ends = [](const EqualityLink& l) { return std::pair{End{l.a, l.a_column}, End{l.b, l.b_column}}; };
  auto known = [&](size_t a, const std::string& ac, size_t b, const std::string& bc) {
    return std::any_of(links.begin(), links.end(), [&](const EqualityLink& l) {
      return (l.a == a && l.a_column == ac && l.b == b && l.b_column == bc) ||
             (l.a == b && l.a_column == bc && l.b == a && l.b_column == ac);
    });
  };
  const size_t written = links.size();
  for (size_t x = 0; x < written; ++x) {
    for (size_t y = x + 1; y < written; ++y) {
      const auto [x1, x2] = ends(links[x]);
      const auto [y1, y2] = ends(links[y]);
      for (const auto& [shared, mine] : {std::pair{x1, x2}, std::pair{x2, x1}}) {
        for (const auto& [theirs_shared, theirs] : {std::pair{y1, y2}, std::pair{y2, y1}}) {
          if (shared.source != theirs_shared.source || shared.column != theirs_shared.column) continue;
          if (mine.source == theirs.source || known(mine.source, mine.column, theirs.source, theirs.column)) continue;
          const auto k = kind(shared.source, shared.column);
          if (!k || kind(mine.source, mine.column) != k || kind(theirs.source, theirs.column) != k) continue;
          links.push_back({mine.source, theirs.source, mine.column, theirs.column});
        }
      }
    }
  }
  return links;
}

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

}  // namespace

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

namespace {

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

}  // namespace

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

// Besides the key-filtered table `filtered`, the stored tables of at least
// kKeyFilteredRows rows linked by an equality to a smaller stored source
// whose own conjuncts narrow it, or which is itself read this way: that
// source is read first, and each such table after it, before `filtered`,
// with the source's keys in its scan (the "chainkeys" family: customers of
// one segment dropping the other orders in the scan, before the orders'
// keys drop lines; or two nations' customers, read with the nations' keys,
// dropping the other orders). add_key_sets would drop the same rows after
// reading them whole.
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
  // Each table's wave: 0 read first, else one after the latest it waits for.
  std::vector<int> wave(n, 0);
  const std::vector<EqualityLink> links = equality_links(stmt, sources, pending);
  // Tables in order of rows: a smaller one's wave is settled before a
  // larger one waits for it.
  for (size_t m : order) {
    const PendingRead& r = *pending[m];
    if (m == filtered || !r.columns || !r.parallel_scan || rows(m) < kKeyFilteredRows) continue;
    for (const auto& link : links) {
      if (link.a != m && link.b != m) continue;
      const size_t j = link.a == m ? link.b : link.a;
      const std::string& key = link.a == m ? link.a_column : link.b_column;
      if (j == filtered || !pending[j] || sources[j].batch || rows(j) >= rows(m)) continue;
      if (std::find(r.columns->begin(), r.columns->end(), key) == r.columns->end()) continue;
      if (wave[j] == 0 && !has_own_conjuncts(stmt, j, sources, pending, table_path)) continue;
      wave[m] = std::max(wave[m], wave[j] + 1);
      out.push_back({m, j, key, link.a == m ? link.b_column : link.a_column, wave[j] + 1});
    }
  }
  return out;
}

// The rows of `batch` whose `column` holds one of the keys.
Result<BatchPtr> rows_meeting(const BatchPtr& batch, const std::string& column, const KeySet& keys) {
  auto array = batch->GetColumnByName(column);
  if (!array) return batch;
  // Tested in runs side by side, the rows kept in order.
  constexpr int64_t kRun = 1 << 15;
  const int64_t n = array->length();
  std::vector<std::vector<uint32_t>> runs(static_cast<size_t>((n + kRun - 1) / kRun));
  auto keep = [&](const auto& holds) {
    parallel::for_each(runs.size(), [&](size_t k) {
      const int64_t from = static_cast<int64_t>(k) * kRun, to = std::min(n, from + kRun);
      // Every row written, the count advanced by the test (no branch on it).
      std::vector<uint32_t>& run = runs[k];
      run.resize(static_cast<size_t>(to - from));
      size_t count = 0;
      for (int64_t r = from; r < to; ++r) {
        run[count] = static_cast<uint32_t>(r);
        count += holds(r) ? 1 : 0;
      }
      run.resize(count);
    });
  };
  if (keys.has_bitmap() && array->type_id() == arrow::Type::INT64) {
    // Integers against the keys' bitmap, on the column's own values.
    const auto& ints = static_cast<const arrow::Int64Array&>(*array);
    const int64_t* values = ints.raw_values();
    if (ints.null_count() != 0) keep([&](int64_t r) { return ints.IsValid(r) && keys.holds_integer(values[r]); });
    else keep([&](int64_t r) { return keys.holds_integer(values[r]); });
  } else {
    ZARN_ASSIGN_OR_RETURN(KeyCells cells, KeyCells::make(array));
    if (!keys.comparable(cells)) return batch;
    keep([&](int64_t r) { return keys.contains(cells, r); });
  }
  size_t kept = 0;
  for (const auto& run : runs) kept += run.size();
  // Nothing dropped: the batch as it is, not a copy.
  if (kept == static_cast<size_t>(n)) return batch;
  std::vector<uint32_t> rows;
  rows.reserve(kept);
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
                    std::vector<std::string>* applied, const std::vector<ChainedKeys>& chains) {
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
  const std::vector<EqualityLink> links = with_implied_links(equality_links(stmt, sources, pending), pending);
  // Passes until no source loses rows (at most one more than there are
  // sources): a source narrowed late narrows
  // its partners in turn, as a region's nations narrow the suppliers, whose
  // nations narrow the customers, whose keys narrow the orders. A pair is
  // tested again only when its narrowing side lost rows since.
  std::vector<int64_t> tested(links.size() * 2, -1);  // the narrowing side's rows when last used
  // A scan that applied a source's keys dropped what they would drop now,
  // unless that source has lost rows since.
  for (const auto& c : chains) {
    if (c.by_rows < 0) continue;
    for (size_t l = 0; l < links.size(); ++l) {
      const EqualityLink& link = links[l];
      if (link.a == c.table && link.b == c.by && link.a_column == c.key && link.b_column == c.theirs)
        tested[l * 2] = c.by_rows;
      if (link.b == c.table && link.a == c.by && link.b_column == c.key && link.a_column == c.theirs)
        tested[l * 2 + 1] = c.by_rows;
    }
  }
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
  for (auto& [share, set] : shares) {
    if (share <= kSelectiveKeyShare && pending[t]->selective_keys == pending[t]->key_sets.size())
      ++pending[t]->selective_keys;
    pending[t]->key_sets.push_back(std::move(set));
  }
  return ok_status();
}

// The sources read before the key-filtered table `t`, narrowed by their own
// conjuncts or keys to at most half their tables yet still holding more
// than twice the rows `t` kept, lose the rows whose key `t` kept no row of
// (the "backkeys" family): under inner joins they would meet no partner,
// and their join with `t` builds and probes far fewer rows (two nations'
// customers leave a fifth of the orders; the lines the orders' and the
// suppliers' keys leave meet a quarter of those).
Status narrow_by_filtered_keys(const sql::SelectStatement& stmt, size_t t, std::vector<Source>& sources,
                               const std::vector<std::optional<PendingRead>>& pending) {
  if (!route_family_enabled("backkeys") || !sources[t].batch) return ok_status();
  const int64_t kept = sources[t].batch->num_rows();
  for (const auto& link : equality_links(stmt, sources, pending)) {
    if (link.a != t && link.b != t) continue;
    const size_t j = link.a == t ? link.b : link.a;
    const std::string& theirs = link.a == t ? link.b_column : link.a_column;
    const std::string& ours = link.a == t ? link.a_column : link.b_column;
    if (j == t || !sources[j].plain_table || !sources[j].batch || !pending[j]) continue;
    const int64_t rows = sources[j].batch->num_rows();
    if (static_cast<uint64_t>(rows) * 2 > pending[j]->table->active_row_count() || kept * 2 > rows) continue;
    auto column = sources[t].batch->GetColumnByName(ours);
    if (!column || !sources[j].batch->GetColumnByName(theirs)) continue;
    auto set = KeySet::of(theirs, column);
    if (set.is_error()) return std::move(set).error();
    if (!set.ok()) continue;
    ZARN_ASSIGN_OR_RETURN(sources[j].batch, rows_meeting(sources[j].batch, theirs, *set.value()));
    if (sources[j].batch->num_rows() < rows) append_route_detail(" (a source narrowed by the keys read after it)");
  }
  return ok_status();
}

}  // namespace zarn::query::joins::internals
