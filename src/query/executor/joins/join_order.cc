/*
 * Picks the order in which the join clauses of a statement run, by dynamic programming over
 * subsets of clauses. It first refuses every statement whose shape, tables or column references
 * rule out a reorder, then resolves the key equalities to table numbers, then extends each
 * reachable subset by one linked clause at a time, keeping the cheapest way to reach each subset.
 * Tables are numbered with the FROM table as 0 and clause j as j + 1, and the search, the keys and
 * the estimates all rely on that numbering. Any doubt ends in no answer, which keeps the written
 * order.
 */
#include "query/executor/joins/join_order.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "common/tasks/parallel.h"
#include "query/executor/core/open_storage_cache.h"
#include "query/executor/core/table_names.h"
#include "query/executor/joins/hashing/join_keys.h"
#include "query/executor/joins/predicate_placement.h"
#include "query/executor/joins/sources/source_columns.h"
#include "storage/api/merged_reads.h"
#include "storage/api/tables.h"

namespace zarn::query::joins {

namespace {

// Row estimates are clamped to this, so a product that overflows to infinity becomes a finite
// number again.
constexpr double kMaxRows = 4.4942328371557893e307;  // the largest double / 4
constexpr double kKeySelectivity = 0.1;              // without statistics

// One joined table as the search sees it: the qualifiers it answers to, its columns, and an
// estimated row count kept at 1 or more.
struct Table {
  std::vector<std::string> names;
  std::vector<std::string> columns;
  double rows = 1;
};

bool holds(const std::vector<std::string>& v, std::string_view x) { return names_hold(v, x); }

// None for a source that is not a plain table, is absent or cannot be opened; one such source
// makes choose_join_order give up.
std::optional<Table> table_of(const sql::FromItem& item, const std::filesystem::path& base_dir,
                              const std::filesystem::path& default_table_path) {
  const auto* t = item.as<sql::FromItem::Table>();
  if (!t) return std::nullopt;
  Table out;
  // Dereferenced without a test, so the plain-table check above has to come first.
  out.names = *table_source_qualifiers(item);
  auto path = resolve_table_path(t->table, base_dir, default_table_path);
  if (!storage::table_present(path)) return std::nullopt;
  auto opened = get_or_open_table_storage(path);
  if (!opened.ok()) return std::nullopt;
  out.columns = (*opened)->column_names_with_id();
  // At least 1, since a count of 0 for an empty table would turn each later product into 0 and
  // hide the differences between orders.
  out.rows = std::clamp(static_cast<double>((*opened)->active_row_count()), 1.0, kMaxRows);
  return out;
}

// Every column reference of the statement, as written.
std::vector<std::string> references(const sql::SelectStatement& s) {
  std::vector<std::string> out;
  auto add = [&](const std::string& n) { out.push_back(n); };
  auto add_expr = [&](const sql::SqlExpr& e) { for_each_column_reference(e, add); };
  // An aggregate without a column and the item kinds not tested here add nothing.
  for (const auto& c : s.columns) {
    if (auto* col = c.as<sql::SelectColumn::Column>()) add(col->name);
    else if (auto* a = c.as<sql::SelectColumn::ColumnAlias>()) add(a->column);
    else if (auto* g = c.as<sql::SelectColumn::Aggregate>(); g && g->column) add(*g->column);
    else if (auto* e = c.as<sql::SelectColumn::Expression>()) add_expr(e->expr);
  }
  for (const auto& j : s.joins) add_expr(j.on);
  if (s.where_clause) add_expr(*s.where_clause);
  if (s.having) add_expr(*s.having);
  for (const auto& g : s.group_by) add(g);
  for (const auto& o : s.order_by) {
    if (o.expr) add_expr(*o.expr);
    else add(o.column);
  }
  return out;
}

// False as soon as a select item lists columns or computes a window function, whose values can
// follow the row order, or a bare name is held by two tables. With `id` in both of two joined
// tables, owners reaches 2 and the order is kept. A name no table holds, such as an output alias,
// does no harm.
bool order_cannot_show(const sql::SelectStatement& s, const std::vector<Table>& tables) {
  for (const auto& c : s.columns)
    if (c.as<sql::SelectColumn::All>() || c.as<sql::SelectColumn::AllExclude>() ||
        c.as<sql::SelectColumn::AllReplace>() || c.as<sql::SelectColumn::Columns>() ||
        c.as<sql::SelectColumn::WindowFunction>())
      return false;
  for (const auto& r : references(s)) {
    std::string_view text = unquoted(r);
    // A qualified reference does not depend on which table comes first, so only bare names are
    // counted.
    if (text.find('.') != std::string_view::npos) continue;
    int owners = 0;
    for (const auto& t : tables) owners += holds(t.columns, text) ? 1 : 0;
    if (owners > 1) return false;
  }
  return true;
}

// The table a key text names: by qualifier, else the one table holding the
// column; none when unknown or ambiguous.
std::optional<size_t> table_of_key(const std::string& text, const std::vector<Table>& tables) {
  std::string_view t = unquoted(text);
  std::optional<size_t> found;
  // The split is at the last dot, so a.b.c has the qualifier a.b. An unknown qualifier gives none
  // and does not fall back to a search by column.
  if (size_t dot = t.rfind('.'); dot != std::string_view::npos) {
    std::string_view q = unquoted(t.substr(0, dot));
    for (size_t i = 0; i < tables.size(); ++i)
      if (holds(tables[i].names, q)) return i;
    return std::nullopt;
  }
  for (size_t i = 0; i < tables.size(); ++i) {
    if (!holds(tables[i].columns, t)) continue;
    // A second holder makes the bare name ambiguous.
    if (found) return std::nullopt;
    found = i;
  }
  return found;
}

// The cheapest way found to join one subset of clauses. `order` holds clause positions while
// `tables` holds table bits, which are shifted by one: clauses 0 and 2 joined give tables 1011 in
// binary.
struct State {
  std::vector<size_t> order;
  uint64_t tables = 1;  // bit t: table t joined (the FROM table is 0)
  double cost = 0, rows = 1;
};

// The tables an equality's two operands name, and the operands as written.
struct KeyTables {
  // None where the operand could not be tied to one table; such an equality never links anything
  // in the search.
  std::optional<size_t> first, second;
  std::string first_text, second_text;
};

}  // namespace

std::optional<std::vector<size_t>> choose_join_order(const sql::SelectStatement& s, const std::filesystem::path& base_dir,
                                                     const std::filesystem::path& default_table_path,
                                                     const ReadSources* read) {
  const size_t n = s.joins.size();
  // With the FROM table fixed in front, a single clause has no other order, and the limit of 8
  // keeps the subset table at 256 slots.
  if (n < 2 || n > 8 || !s.where_clause || !s.from) return std::nullopt;
  // Inner joins on one column equality, and comma joins whose keys the
  // WHERE clause holds; a chain of inner joins alone needs three clauses.
  bool any_comma = false;
  for (const auto& j : s.joins) {
    if (j.join_type == sql::JoinType::Cross) {
      any_comma = true;
      continue;
    }
    // key_tables below dereferences the equality and both of its column operands unchecked, so any
    // other ON clause has to be turned away here.
    if (j.join_type != sql::JoinType::Inner || !j.on.is<sql::SqlExpr::BinaryOp>() ||
        !parse_equi_join_condition(j.on).ok())
      return std::nullopt;
  }
  if (n < 3 && !any_comma) return std::nullopt;
  // Filled in table-number order: the FROM table first, then one entry per clause as written.
  std::vector<Table> tables;
  auto base = table_of(*s.from, base_dir, default_table_path);
  if (!base) return std::nullopt;
  tables.push_back(*base);
  for (const auto& j : s.joins) {
    auto t = table_of(j.right, base_dir, default_table_path);
    if (!t) return std::nullopt;
    tables.push_back(std::move(*t));
  }
  if (!order_cannot_show(s, tables)) return std::nullopt;
  // The tables each clause's key equalities name.
  auto key_tables = [&](const sql::SqlExpr& eq) -> KeyTables {
    const auto* b = eq.as<sql::SqlExpr::BinaryOp>();
    const std::string& l = b->left->as<sql::SqlExpr::Column>()->name;
    const std::string& r = b->right->as<sql::SqlExpr::Column>()->name;
    return {table_of_key(l, tables), table_of_key(r, tables), l, r};
  };
  // Counts of the rows really read replace the stored ones. They are matched by position, so a
  // list of another length cannot be used.
  if (read) {
    if (read->rows.size() != tables.size()) return std::nullopt;
    for (size_t t = 0; t < tables.size(); ++t) tables[t].rows = std::clamp(read->rows[t], 1.0, kMaxRows);
  }
  // Distinct keys by (table, key text), each estimated once.
  std::vector<std::pair<std::pair<size_t, std::string>, double>> distinct_seen;
  // Looks the key up before it asks the source. Once the estimates below are filled in, the search
  // finds its keys here. A count is at least 1 because it becomes a divisor.
  auto distinct = [&](size_t t, const std::string& key) {
    for (const auto& [k, v] : distinct_seen)
      if (k.first == t && k.second == key) return v;
    const double v = std::max(1.0, read->distinct(t, key));
    distinct_seen.push_back({{t, key}, v});
    return v;
  };
  std::vector<KeyTables> where_keys;
  // Conjuncts that are not an equality of two columns are plain filters and link no tables.
  for (const auto& c : split_conjuncts(*s.where_clause))
    if (parse_equi_join_condition(c).ok()) where_keys.push_back(key_tables(c));
  std::vector<std::vector<KeyTables>> keys(n);
  // A comma clause gets all WHERE equalities, and the search picks those that touch its table; an
  // inner clause gets only its own ON equality.
  for (size_t j = 0; j < n; ++j)
    keys[j] = s.joins[j].join_type == sql::JoinType::Cross ? where_keys : std::vector<KeyTables>{key_tables(s.joins[j].on)};

  // Estimated before the search, side by side (each samples its column).
  if (read) {
    std::vector<std::pair<size_t, std::string>> wanted;
    auto want = [&](size_t t, const std::string& key) {
      if (std::find(wanted.begin(), wanted.end(), std::pair{t, key}) == wanted.end()) wanted.emplace_back(t, key);
    };
    for (const auto& clause_keys : keys)
      for (const KeyTables& k : clause_keys)
        if (k.first && k.second) {
          want(*k.first, k.first_text);
          want(*k.second, k.second_text);
        }
    // Each task writes its own element, and distinct_seen grows only after all are done, because
    // appending to it from several threads would race. read->distinct itself is called
    // concurrently.
    std::vector<double> values(wanted.size());
    parallel::for_each(wanted.size(),
                       [&](size_t w) { values[w] = std::max(1.0, read->distinct(wanted[w].first, wanted[w].second)); });
    for (size_t w = 0; w < wanted.size(); ++w) distinct_seen.push_back({wanted[w], values[w]});
  }
  // At most 2^8 subsets of 8 steps each: the search is bounded by its size,
  // not by a clock, so a busy machine cannot fall back to the written order
  // (which for comma joins may be a product of two unlinked tables).
  std::vector<std::optional<State>> slots(size_t{1} << n);
  // The slot index has bit j set when clause j is joined, so slot 0 is the FROM table alone at no
  // cost.
  slots[0] = State{{}, 1, 0, tables[0].rows};
  // Adding a clause always gives a larger mask, so a slot has its final, cheapest state by the
  // time it is visited.
  for (size_t mask = 0; mask < slots.size(); ++mask) {
    if (!slots[mask]) continue;
    const State& st = *slots[mask];
    for (size_t j = 0; j < n; ++j) {
      if (mask & (size_t{1} << j)) continue;
      const size_t t = j + 1;
      auto joined = [&](size_t x) { return x != t && (st.tables >> x & 1); };
      bool connects = false;
      double key_values = 1;  // the most distinct values of a linking key
      for (const KeyTables& k : keys[j]) {
        if (!k.first || !k.second) continue;
        // One side of the equality must be the new table and the other one already joined; the
        // written side does not matter.
        const bool forward = *k.first == t && joined(*k.second);
        const bool backward = *k.second == t && joined(*k.first);
        if (!forward && !backward) continue;
        connects = true;
        if (read)
          key_values = std::max({key_values, distinct(*k.first, k.first_text), distinct(*k.second, k.second_text)});
      }
      // Skipping an unlinked clause is what keeps products of two tables out of every order.
      if (!connects) continue;
      double rows, cost;
      if (read) {
        // With 1000 rows so far, 500 new rows and a largest distinct count of 500, the step yields
        // 1000 rows and adds 1000 to the cost.
        rows = std::clamp(st.rows * tables[t].rows / key_values, 1.0, kMaxRows);
        cost = st.cost + rows;
      } else {
        // With 1000 rows so far and 50 new ones the estimate is 5000 rows, and the step adds 1000
        // + 50 + 50 = 1100 to the cost.
        rows = std::clamp(st.rows * tables[t].rows * kKeySelectivity, 1.0, kMaxRows);
        cost = st.cost + st.rows + tables[t].rows + 0.01 * rows;
      }
      auto& slot = slots[mask | (size_t{1} << j)];
      // Only a strictly lower cost replaces a state. On a tie between 0,1 and 1,0 the first stays,
      // as mask 01 is visited before mask 10.
      if (slot && !(cost < slot->cost)) continue;
      State next{st.order, st.tables | (uint64_t{1} << t), cost, rows};
      next.order.push_back(j);
      slot = std::move(next);
    }
  }
  // The last slot has every clause joined; it is empty when some table could not be linked.
  const auto& full = slots.back();
  if (!full) return std::nullopt;
  // An order equal to the written one is reported as none, so the caller has nothing to rearrange.
  for (size_t k = 0; k < n; ++k)
    if (full->order[k] != k) return full->order;
  return std::nullopt;
}

}  // namespace zarn::query::joins
