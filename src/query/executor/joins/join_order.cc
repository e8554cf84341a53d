#include "query/executor/joins/join_order.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <string>

#include "query/executor/joins/join_keys.h"
#include "query/executor/joins/predicate_placement.h"
#include "query/executor/open_storage_cache.h"
#include "query/executor/table_names.h"
#include "storage/engine/storage_engine.h"
#include "storage/table/table_storage.h"

namespace zarn::query::joins {

namespace {

constexpr double kMaxRows = 4.4942328371557893e307;  // the largest double / 4
constexpr double kKeySelectivity = 0.1;              // without statistics
constexpr auto kBudget = std::chrono::microseconds(2000);

struct Table {
  std::vector<std::string> names;
  std::vector<std::string> columns;
  double rows = 1;
};

std::string_view unquoted(std::string_view s) {
  while (!s.empty() && (s.front() == '"' || s.front() == '`')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == '"' || s.back() == '`')) s.remove_suffix(1);
  return s;
}

bool holds(const std::vector<std::string>& v, std::string_view x) {
  return std::any_of(v.begin(), v.end(), [&](const std::string& s) { return unquoted(s) == x; });
}

std::optional<Table> table_of(const sql::FromItem& item, const std::filesystem::path& base_dir,
                              const std::filesystem::path& default_table_path) {
  const auto* t = item.as<sql::FromItem::Table>();
  if (!t) return std::nullopt;
  Table out;
  out.names = *table_source_qualifiers(item);
  auto path = resolve_table_path(t->table, base_dir, default_table_path);
  if (!storage::table_exists(path)) return std::nullopt;
  auto opened = get_or_open_table_storage(path);
  if (!opened.ok()) return std::nullopt;
  out.columns = (*opened)->column_names_with_id();
  out.rows = std::clamp(static_cast<double>((*opened)->active_row_count()), 1.0, kMaxRows);
  return out;
}

// Every column reference of the statement, as written.
std::vector<std::string> references(const sql::SelectStatement& s) {
  std::vector<std::string> out;
  auto add = [&](const std::string& n) { out.push_back(n); };
  auto add_expr = [&](const sql::SqlExpr& e) { for_each_column_reference(e, add); };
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

bool order_cannot_show(const sql::SelectStatement& s, const std::vector<Table>& tables) {
  for (const auto& c : s.columns)
    if (c.as<sql::SelectColumn::All>() || c.as<sql::SelectColumn::AllExclude>() ||
        c.as<sql::SelectColumn::AllReplace>() || c.as<sql::SelectColumn::Columns>() ||
        c.as<sql::SelectColumn::WindowFunction>())
      return false;
  for (const auto& r : references(s)) {
    std::string_view text = unquoted(r);
    if (text.find('.') != std::string_view::npos) continue;
    int owners = 0;
    for (const auto& t : tables) owners += holds(t.columns, text) ? 1 : 0;
    if (owners > 1) return false;
  }
  return true;
}

// Which side a key text may name: the new table (1), the joined subset (2),
// either (3), or neither (0).
int key_side(const std::string& text, const std::vector<std::string>& new_names,
             const std::vector<std::string>& subset_names) {
  std::string_view t = unquoted(text);
  size_t dot = t.rfind('.');
  if (dot == std::string_view::npos) return 3;
  std::string_view q = unquoted(t.substr(0, dot));
  if (holds(new_names, q)) return 1;
  if (holds(subset_names, q)) return 2;
  return 0;
}

struct State {
  std::vector<size_t> order;
  std::vector<std::string> names;
  double cost = 0, rows = 1;
};

}  // namespace

std::optional<std::vector<size_t>> choose_join_order(const sql::SelectStatement& s, const std::filesystem::path& base_dir,
                                                     const std::filesystem::path& default_table_path) {
  const size_t n = s.joins.size();
  if (n < 3 || n > 8 || !s.where_clause || !s.from) return std::nullopt;
  std::vector<std::pair<std::string, std::string>> keys;
  for (const auto& j : s.joins) {
    if (j.join_type != sql::JoinType::Inner) return std::nullopt;
    const auto* eq = j.on.as<sql::SqlExpr::BinaryOp>();
    if (!eq || !parse_equi_join_condition(j.on).ok()) return std::nullopt;
    keys.emplace_back(eq->left->as<sql::SqlExpr::Column>()->name, eq->right->as<sql::SqlExpr::Column>()->name);
  }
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

  const auto start = std::chrono::steady_clock::now();
  std::vector<std::optional<State>> slots(size_t{1} << n);
  slots[0] = State{{}, tables[0].names, 0, tables[0].rows};
  for (size_t mask = 0; mask < slots.size(); ++mask) {
    if (std::chrono::steady_clock::now() - start > kBudget) return std::nullopt;
    if (!slots[mask]) continue;
    const State& st = *slots[mask];
    for (size_t j = 0; j < n; ++j) {
      if (mask & (size_t{1} << j)) continue;
      const auto& names = tables[j + 1].names;
      const int a = key_side(keys[j].first, names, st.names), b = key_side(keys[j].second, names, st.names);
      const bool connects = ((a & 2) && (b & 1)) || ((a & 1) && (b & 2));
      if (!a || !b || !connects) continue;
      const double rows = std::clamp(st.rows * tables[j + 1].rows * kKeySelectivity, 1.0, kMaxRows);
      const double cost = st.cost + st.rows + tables[j + 1].rows + 0.01 * rows;
      auto& slot = slots[mask | (size_t{1} << j)];
      if (slot && !(cost < slot->cost)) continue;
      State next{st.order, st.names, cost, rows};
      next.order.push_back(j);
      next.names.insert(next.names.end(), names.begin(), names.end());
      slot = std::move(next);
    }
  }
  const auto& full = slots.back();
  if (!full) return std::nullopt;
  for (size_t k = 0; k < n; ++k)
    if (full->order[k] != k) return full->order;
  return std::nullopt;
}

}  // namespace zarn::query::joins
