/*
 * Turns a SELECT, either parsed or known only by its signature, into one BoundSelect that records
 * what it asks of a table. bind_select splits the WHERE and fills the flags, then gathers and
 * resolves the column names; bind_text copies the few fields a signature carries and resolves just
 * the names it spells. Questions about the whole table go through table_columns(), which resolves
 * every column on first use and keeps the list.
 */
#include "query/executor/binder/bound_select.h"

#include <algorithm>
#include <type_traits>
#include <variant>

#include "common/ascii.h"
#include "query/executor/aggregation/driver.h"
#include "query/executor/routes/route_support.h"
#include "query/executor/select/scan_pushdown.h"
#include "query/executor/select/subqueries/subqueries.h"
#include "query/executor/window/window_functions.h"
#include "query/sql_parser/expr_text.h"
#include "storage/api/merged_reads.h"

namespace zarn::query {

namespace {

// Resolves bare names against one reading of the table's columns and of its
// file's type codes; `every` adds each of the table's columns first.
std::vector<BoundColumn> resolve_columns(const storage::TableStorage& table, const std::vector<std::string>& names,
                                         bool every) {
  const storage::ColumnTypes stored = table.column_schema();
  // Held in a local because `codes` refers into it for the rest of the function.
  const auto file = table.file_object().read_schema();
  const auto& codes = file->columns;
  auto bound = [&](size_t i) {
    const auto& [name, type] = stored[i];
    std::optional<storage::StorageTypeCode> code;
    // The file mostly lists the columns in the table's order.
    if (i < codes.size() && codes[i].first == name) {
      code = codes[i].second;
    } else {
      // Where the positions differ the code is found by name; a column the file does not list
      // keeps an empty code, and plain_value_type is given that.
      auto it = std::find_if(codes.begin(), codes.end(), [&](const auto& c) { return c.first == name; });
      if (it != codes.end()) code = it->second;
    }
    return BoundColumn{name, BoundColumn::Kind::stored, i, type, plain_value_type(type, code)};
  };
  std::vector<BoundColumn> out;
  out.reserve(names.size() + (every ? stored.size() : 0));
  if (every)
    for (size_t i = 0; i < stored.size(); ++i) out.push_back(bound(i));
  for (const std::string& name : names) {
    // Keeps the first place of a repeated name and skips names that `every` has already added.
    // With stored columns a and b, the names b, x, b give b at index 1, then x as unknown.
    if (std::any_of(out.begin(), out.end(), [&](const BoundColumn& c) { return c.name == name; })) continue;
    auto it = std::find_if(stored.begin(), stored.end(), [&](const auto& c) { return c.first == name; });
    // Stored columns are tried first, so a stored column called _id wins over the row id.
    if (it != stored.end()) out.push_back(bound(size_t(it - stored.begin())));
    else if (name == "_id") out.push_back(BoundColumn{name, BoundColumn::Kind::row_id, std::nullopt, std::nullopt, true});
    else out.push_back(BoundColumn{name});
  }
  return out;
}

// The bare names the statement asks of its table beyond its read columns:
// group and order keys, aggregate arguments, the pushed conjuncts' columns.
void add_named_columns(const sql::SelectStatement& stmt, const BoundSelect& b, std::vector<std::string>& out) {
  for (size_t i = 0; i < stmt.group_by.size(); ++i) {
    // The expression list may be shorter than the key list or hold nulls; such keys go in by their
    // text.
    if (i < stmt.group_by_exprs.size() && stmt.group_by_exprs[i]) sql::collect_expr_columns_into(*stmt.group_by_exprs[i], out);
    else out.emplace_back(stmt.group_by[i]);
  }
  for (const sql::OrderByClause& o : stmt.order_by) {
    if (o.expr) sql::collect_expr_columns_into(*o.expr, out);
    else out.emplace_back(o.column);
  }
  if (b.aggregates && !b.windowed)
    if (auto args = aggregation_columns(stmt)) out.insert(out.end(), args->begin(), args->end());
  for (const sql::SqlExpr* c : b.pushed) sql::collect_expr_columns_into(*c, out);
}

std::vector<BoundColumn> bind_columns(const storage::TableStorage& table, const std::optional<std::vector<std::string>>& read,
                                      std::vector<std::string> more) {
  std::vector<std::string> names;
  if (read) names = *read;
  names.insert(names.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
  for (std::string& n : names) n = std::string(storage::bare_column_ref(n));
  // Under `*` the read is every column and the row id.
  if (!read) names.insert(names.begin(), "_id");
  // The stored columns go in first, so `SELECT * ... ORDER BY b` over a and b gives a, b, _id: the
  // b of the ORDER BY is already there.
  return resolve_columns(table, names, !read);
}

}  // namespace

// The cache is filled without a lock, and the returned reference points into this object, so it
// must not outlive it.
const std::vector<BoundColumn>& BoundSelect::table_columns() const {
  if (!all_columns) all_columns = resolve_columns(*table.storage, {}, true);
  return *all_columns;
}

std::vector<std::string> BoundSelect::column_names_with_id() const {
  const auto& all = table_columns();
  std::vector<std::string> out;
  out.reserve(all.size() + 1);
  out.emplace_back("_id");
  for (const BoundColumn& c : all) out.push_back(c.name);
  return out;
}

BoundColumn BoundSelect::column(std::string_view name) const {
  for (const BoundColumn& c : columns)
    if (c.name == name) return c;
  for (const BoundColumn& c : table_columns())
    if (c.name == name) return c;
  if (name == "_id") return BoundColumn{std::string(name), BoundColumn::Kind::row_id, std::nullopt, std::nullopt, true};
  return BoundColumn{std::string(name)};
}

bool BoundSelect::reads_plain_values() const {
  const auto& all = table_columns();
  return std::all_of(all.begin(), all.end(), [](const BoundColumn& c) { return c.plain; });
}

size_t BoundSelect::spellings(std::string_view name) const {
  const auto& all = table_columns();
  return size_t(std::count_if(all.begin(), all.end(), [&](const BoundColumn& c) { return iequals_ascii(c.name, name); }));
}

BoundSelect bind_select(const sql::SelectStatement& stmt, const BoundTable& table) {
  BoundSelect b{.table = table};
  if (stmt.where_clause) {
    b.filtered = true;
    for (const sql::SqlExpr* c : conjuncts_of(*stmt.where_clause)) {
      const bool sub = contains_subquery(*c);
      b.subquery_conjuncts += sub ? 1 : 0;
      // A subquery is turned away before exact_scan_filter sees it. In `a = 1 AND b IN (SELECT
      // ...)` the second conjunct goes to `residual` and raises subquery_conjuncts to 1, while the
      // first is pushed if its filter is exact.
      const bool exact = !sub && exact_scan_filter(*table.storage, *c, table.names).has_value();
      (exact ? b.pushed : b.residual).push_back(c);
    }
  }
  b.items = stmt.columns.size();
  b.read_columns = general_read_columns(stmt);
  b.aggregates = statement_aggregates(stmt);
  b.group_keys = stmt.group_by.size();
  b.having = stmt.having.has_value();
  b.order_keys = stmt.order_by.size();
  b.limit = stmt.limit;
  b.offset = stmt.offset;
  b.windowed = has_window_items(stmt);
  if (stmt.window_row_number_limit) b.numbered_rows = stmt.window_row_number_limit->second;
  b.distinct = stmt.distinct;
  if (stmt.distinct_on) {
    b.distinct_on_keys = stmt.distinct_on->size();
    // DISTINCT ON alone counts as aggregating: the list is asked alone.
    sql::SelectStatement items;
    items.columns = stmt.columns;
    b.distinct_on_aggregates = statement_aggregates(items);
  }
  b.joined = !stmt.joins.empty();
  std::vector<std::string> named;
  // Runs after the fields above are set: it reads `aggregates`, `windowed` and `pushed`, and would
  // miss aggregate arguments and filter columns if called earlier.
  add_named_columns(stmt, b, named);
  b.columns = bind_columns(*table.storage, b.read_columns, std::move(named));
  return b;
}

bool bound_before_parse(const QuerySignature& signature) {
  using S = QuerySignature;
  return std::visit(
      [](const auto& p) {
        using P = std::decay_t<decltype(p)>;
        // A signature kind missing from this list gives false, so a new kind has to be added here
        // to be bound before parsing.
        return std::is_same_v<P, S::CountStar> || std::is_same_v<P, S::IdPointLookup> ||
               std::is_same_v<P, S::IdPointLookupProjected> || std::is_same_v<P, S::IdSetLookup> ||
               std::is_same_v<P, S::IdSetLookupProjected> || std::is_same_v<P, S::Scan> ||
               std::is_same_v<P, S::ScanProjected> || std::is_same_v<P, S::ScanLimit> ||
               std::is_same_v<P, S::ScanLimitProjected> || std::is_same_v<P, S::StringFilterScan> ||
               std::is_same_v<P, S::StringFilterScanLimit> || std::is_same_v<P, S::StringFilterScanProjected> ||
               std::is_same_v<P, S::StringFilterScanLimitProjected> || std::is_same_v<P, S::NumericRangeScan> ||
               std::is_same_v<P, S::NumericRangeScanProjected> || std::is_same_v<P, S::LikeScan>;
      },
      signature.kind);
}

// Fills only what a signature or key can supply: `pushed` and `residual` stay empty even when
// `filtered` is true, and limit and offset are taken only when there is no key.
BoundSelect bind_text(const QuerySignature& signature, std::optional<IntegerEquality> key, const BoundTable& table) {
  BoundSelect b{.table = table};
  b.signature = &signature;
  // Only the names the text spells: under `*` its columns are left to
  // table_columns(), which a read of one row seldom asks for.
  std::vector<std::string> named;
  if (key) {
    b.filtered = true;
    // The copies out of `key` come before it is moved into the binding.
    b.read_columns = key->columns;
    named.push_back(key->column);
    b.key = std::move(key);
  } else {
    std::visit(
        [&](const auto& p) {
          // Each field is picked up by whether the signature's type has a member of that name, so
          // one visitor serves all kinds, and a kind without the member leaves the default.
          if constexpr (requires { p.columns; }) b.read_columns = p.columns;
          if constexpr (requires { p.limit; }) b.limit = p.limit;
          if constexpr (requires { p.offset; }) b.offset = p.offset;
          if constexpr (requires { p.id; } || requires { p.ids; } || requires { p.column; }) b.filtered = true;
          if constexpr (requires { p.id; } || requires { p.ids; }) named.emplace_back("_id");
          if constexpr (requires { p.column; }) named.push_back(p.column);
        },
        signature.kind);
  }
  // Read columns go in front of the filter's column, the order bind_select keeps: read column a
  // with a lookup by id gives a, _id.
  if (b.read_columns) named.insert(named.begin(), b.read_columns->begin(), b.read_columns->end());
  for (std::string& n : named) n = std::string(storage::bare_column_ref(n));
  // With nothing named, the schema is not read and `columns` stays empty.
  if (!named.empty()) b.columns = resolve_columns(*table.storage, named, false);
  return b;
}

}  // namespace zarn::query
