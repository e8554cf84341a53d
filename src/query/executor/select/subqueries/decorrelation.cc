#include "query/executor/select/subqueries/decorrelation.h"

#include <arrow/api.h>
#include <arrow/compute/api.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_map>
#include <unordered_set>

#include "common/arrow_support.h"
#include "common/format.h"
#include "common/memory.h"
#include "common/tasks/cancel.h"
#include "common/tasks/parallel.h"
#include "query/executor/core/execution_result.h"
#include "query/executor/core/open_storage_cache.h"
#include "query/executor/core/route_switches.h"
#include "query/executor/core/table_names.h"
#include "query/executor/expressions/evaluator.h"
#include "query/executor/joins/hashing/join_keys.h"
#include "query/executor/joins/join_settings.h"
#include "query/executor/joins/sources/filtered_source.h"
#include "query/executor/select/generic_path.h"
#include "query/executor/select/integer_key_groups.h"
#include "query/executor/select/scan_pushdown.h"
#include "query/executor/select/select_shape.h"
#include "query/executor/select/subqueries/subqueries.h"
#include "query/sql_parser/expr_text.h"
#include "storage/api/index_reads.h"
#include "storage/api/tables.h"

namespace zarn::query {

namespace fs = std::filesystem;
using sql::SqlExpr;
using Batch = std::shared_ptr<arrow::RecordBatch>;
using ArrayPtr = std::shared_ptr<arrow::Array>;

namespace {

// Outer rows times inner rows of their keys evaluated in one batch at most.
constexpr size_t kPairsPerBatch = size_t{1} << 20;

std::string key_name(size_t i) { return format("__zarn_key_{}", i); }
std::string inner_name(size_t i) { return format("__zarn_inner_{}", i); }
std::string outer_name(size_t i) { return format("__zarn_outer_{}", i); }
constexpr std::string_view kValueName = "__zarn_value";

bool listed(const std::vector<std::string>& names, std::string_view x) {
  x = trim_double_quotes(x);
  for (const auto& n : names)
    if (n == x) return true;
  return false;
}

bool names_row_id(std::string_view name) {
  name = trim_double_quotes(name);
  size_t dot = name.rfind('.');
  return (dot == std::string_view::npos ? name : name.substr(dot + 1)) == "_id";
}

// Calls f on every column name the expression reads (column nodes and the
// named column of LIKE, IN lists, BETWEEN, IS NULL), as a mutable string.
template <class F>
void for_each_column_name(SqlExpr& e, F&& f) {
  std::vector<SqlExpr*> stack{&e};
  while (!stack.empty()) {
    SqlExpr* x = stack.back();
    stack.pop_back();
    if (auto* c = x->as<SqlExpr::Column>()) f(c->name);
    if (std::string* field = column_field(*x)) f(*field);
    for_each_child(*x, [&](SqlExpr& c) { stack.push_back(&c); });
  }
}

bool mentions_row_id(const SqlExpr& e) {
  SqlExpr copy = e;
  bool found = false;
  for_each_column_name(copy, [&](std::string& name) { found = found || names_row_id(name); });
  return found;
}

bool item_aggregates(const sql::SelectColumn& item) {
  if (item.as<sql::SelectColumn::Aggregate>()) return true;
  if (const auto* e = item.as<sql::SelectColumn::Expression>()) return expr_contains_aggregate_or_window(e->expr);
  return false;
}

bool item_is_window(const sql::SelectColumn& item) {
  if (item.as<sql::SelectColumn::WindowFunction>()) return true;
  if (const auto* e = item.as<sql::SelectColumn::Expression>()) return expr_contains_window(e->expr);
  return false;
}

// The one select item as a value column named kValueName; none for `*` and
// the like, subqueries and windows.
std::optional<sql::SelectColumn> value_item(const sql::SelectColumn& item) {
  if (const auto* c = item.as<sql::SelectColumn::Column>())
    return sql::SelectColumn{sql::SelectColumn::ColumnAlias{c->name, std::string(kValueName)}};
  if (const auto* c = item.as<sql::SelectColumn::ColumnAlias>())
    return sql::SelectColumn{sql::SelectColumn::ColumnAlias{c->column, std::string(kValueName)}};
  if (const auto* a = item.as<sql::SelectColumn::Aggregate>())
    return sql::SelectColumn{sql::SelectColumn::Aggregate{a->func, a->column, a->distinct, std::string(kValueName)}};
  if (const auto* e = item.as<sql::SelectColumn::Expression>()) {
    if (contains_subquery(e->expr) || expr_contains_window(e->expr)) return std::nullopt;
    return sql::SelectColumn{sql::SelectColumn::Expression{e->expr, std::string(kValueName)}};
  }
  return std::nullopt;
}

// The WHERE split into conjuncts free of the outer row, equalities of an
// inner column to an outer reference (the keys), and the other conjuncts
// that name the outer row.
struct Split {
  std::vector<const SqlExpr*> plain, residual;
  std::vector<std::string> inner_keys;  // as written
  std::vector<ArrayPtr> outer_keys;     // the outer rows' values
};

std::optional<Split> split_of(const CorrelatedSubquery& sub) {
  const auto& s = sub.stmt;
  if (!joins::join_fast_paths_enabled()) return std::nullopt;
  if (!s.from || !s.where_clause || s.distinct_on || s.window_row_number_limit) return std::nullopt;
  if (sub.outer.num_rows() > std::numeric_limits<int32_t>::max()) return std::nullopt;
  {
    // The joins are read as they stand: an ON that names the outer row keeps
    // the run per outer row.
    sql::SelectStatement joins_only;
    joins_only.from = s.from;
    joins_only.joins = s.joins;
    if (!correlated_outer_columns(joins_only, *sub.outer.schema(), &sub.inner_columns, sub.table_path).empty())
      return std::nullopt;
  }
  Split out;
  for (const SqlExpr* c : conjuncts_of(*s.where_clause)) {
    if (contains_subquery(*c) || mentions_row_id(*c) || expr_contains_aggregate_or_window(*c)) return std::nullopt;
    sql::SelectStatement probe;
    probe.from = s.from;
    probe.joins = s.joins;
    probe.where_clause = *c;
    if (correlated_outer_columns(probe, *sub.outer.schema(), &sub.inner_columns, sub.table_path).empty()) {
      out.plain.push_back(c);
      continue;
    }
    const auto* eq = c->as<SqlExpr::BinaryOp>();
    const auto* l = eq && eq->op == sql::BinaryOperator::Eq ? eq->left->as<SqlExpr::Column>() : nullptr;
    const auto* r = eq && eq->op == sql::BinaryOperator::Eq ? eq->right->as<SqlExpr::Column>() : nullptr;
    if (l && r && listed(sub.outer_refs, l->name) != listed(sub.outer_refs, r->name)) {
      const auto* inner = listed(sub.outer_refs, l->name) ? r : l;
      const auto* outer = inner == l ? r : l;
      auto values = outer_column(sub.outer, trim_double_quotes(outer->name));
      if (!values) return std::nullopt;
      out.inner_keys.emplace_back(trim_double_quotes(inner->name));
      out.outer_keys.push_back(std::move(values));
      continue;
    }
    out.residual.push_back(c);
  }
  if (out.inner_keys.empty()) return std::nullopt;
  return out;
}

// The subquery's own rows under the conjuncts free of the outer row: the
// keys first (named key_name(i)), then `items`.
sql::SelectStatement inner_read(const sql::SelectStatement& s, const Split& split,
                                std::vector<sql::SelectColumn> items) {
  sql::SelectStatement read;
  read.from = s.from;
  read.joins = s.joins;
  read.where_clause = joins::and_all(split.plain);
  for (size_t i = 0; i < split.inner_keys.size(); ++i)
    read.columns.push_back(sql::SelectColumn{sql::SelectColumn::ColumnAlias{split.inner_keys[i], key_name(i)}});
  for (auto& item : items) read.columns.push_back(std::move(item));
  return read;
}

Result<Batch> run(const sql::SelectStatement& stmt, const fs::path& table_path) {
  ZARN_TRY(check_cancelled());
  ZARN_ASSIGN_OR_RETURN(auto result, execute_subquery_select(stmt, table_path));
  ZARN_TRY(check_cancelled());
  return execution_result_to_batch(std::move(result));
}

bool narrow_integer(const arrow::DataType& t) { return arrow::is_integer(t.id()) && t.id() != arrow::Type::UINT64; }

// Distinct outer keys above which the subquery's table is read whole.
constexpr size_t kMaxKeyFilter = size_t{1} << 20;

// `key IN (the outer rows' values of the first key)`: a filter the table's
// scan answers, keeping only the rows some outer row can ask for. None when
// the key is neither an integer nor a text, or the outer rows hold too many.
std::optional<SqlExpr> outer_key_filter(const Split& split) {
  const ArrayPtr& outer = split.outer_keys[0];
  std::vector<data::Value> values;
  if (narrow_integer(*outer->type())) {
    auto cast = arrow::compute::Cast(*outer, arrow::int64());
    if (!cast.ok()) return std::nullopt;
    const auto& ints = static_cast<const arrow::Int64Array&>(**cast);
    std::unordered_set<int64_t> seen;
    std::vector<int64_t> keys;
    for (int64_t i = 0; i < ints.length(); ++i) {
      if (ints.IsNull(i) || !seen.insert(ints.Value(i)).second) continue;
      if (seen.size() > kMaxKeyFilter) return std::nullopt;
      keys.push_back(ints.Value(i));
    }
    // In order: the scan's binding then has nothing to sort.
    std::sort(keys.begin(), keys.end());
    values.reserve(keys.size());
    for (int64_t k : keys) values.push_back(data::Value::int64(k));
  } else if (key_family(*outer->type()) == KeyFamily::Text) {
    std::unordered_set<std::string> seen;
    for (int64_t i = 0; i < outer->length(); ++i) {
      if (outer->IsNull(i)) continue;
      data::Value v = storage::arrow_value_at(*outer, i);
      if (v.kind() != data::ValueKind::String || !seen.insert(v.as_string()).second) continue;
      if (seen.size() > kMaxKeyFilter) return std::nullopt;
      values.push_back(std::move(v));
    }
  } else {
    return std::nullopt;
  }
  if (values.empty()) values.push_back(data::Value());  // NULL: matches no row
  return SqlExpr(SqlExpr::In{split.inner_keys[0], std::move(values), false});
}

// The bare names of the table's columns `stmt` reads; none when it reads
// `*`, a name of another qualifier or one the table lacks.
std::optional<std::vector<std::string>> columns_read(const sql::SelectStatement& stmt, std::string_view own,
                                                     const std::vector<std::string>& inner_columns) {
  std::vector<std::string> out;
  bool ok = true;
  auto add = [&](std::string_view written) {
    std::string_view name = trim_double_quotes(written);
    if (size_t dot = name.find('.'); dot != std::string_view::npos) {
      if (name.substr(0, dot) != own) ok = false;
      name = name.substr(dot + 1);
    }
    if (!listed(inner_columns, name) || names_row_id(name)) ok = false;
    if (ok && !listed(out, name)) out.emplace_back(name);
  };
  auto add_expr = [&](const SqlExpr& e) {
    SqlExpr copy = e;
    for_each_column_name(copy, [&](std::string& name) { add(name); });
  };
  for (const auto& item : stmt.columns) {
    if (const auto* c = item.as<sql::SelectColumn::Column>()) add(c->name);
    else if (const auto* c = item.as<sql::SelectColumn::ColumnAlias>()) add(c->column);
    else if (const auto* a = item.as<sql::SelectColumn::Aggregate>()) { if (a->column && *a->column != "*") add(*a->column); }
    else if (const auto* e = item.as<sql::SelectColumn::Expression>()) add_expr(e->expr);
    else ok = false;
  }
  if (stmt.where_clause) add_expr(*stmt.where_clause);
  if (stmt.having) add_expr(*stmt.having);
  for (size_t i = 0; i < stmt.group_by.size(); ++i) {
    if (i < stmt.group_by_exprs.size() && stmt.group_by_exprs[i]) add_expr(*stmt.group_by_exprs[i]);
    else add(stmt.group_by[i]);
  }
  if (!ok || out.empty()) return std::nullopt;
  return out;
}

// Whether the subquery's conjuncts free of the outer row hold one the
// table's scan cannot take (two columns compared).
bool scan_refuses_where(const Split& split) {
  auto plain = joins::and_all(split.plain);
  return plain && !where_to_scan_filter(*plain);
}

// The rows of the subquery's one stored table whose first key an outer row
// holds (rows `where` drops may go too), with only `columns`, read by the
// parallel scan of its row groups (faster than reading the kept rows by
// position, which the general road would); none where that scan does not
// apply.
// From this many outer rows on, integer keys spanning a narrow range are
// matched in the scan through a bitmap of them instead of an IN list.
constexpr int64_t kKeySetRows = 256;

// With `finish`, the columns the statement reads besides its WHERE: where
// every conjunct of `where` compares two text columns, the read applies
// them all and hands on only those columns, and `*where_applied` is set.
Result<std::optional<Batch>> scan_kept_rows(const CorrelatedSubquery& sub, const sql::FromItem::Table& table,
                                            const std::optional<SqlExpr>& where,
                                            const std::vector<std::string>& columns, const Split& split,
                                            const std::vector<std::string>* finish = nullptr,
                                            bool* where_applied = nullptr) {
  sql::SelectStatement single;
  single.from = sub.stmt.from;
  auto path = subquery_table_path(single, sub.table_path);
  if (!path || !storage::table_present(*path)) return std::optional<Batch>();
  ZARN_ASSIGN_OR_RETURN(auto stored, get_or_open_table_storage(*path));
  const std::vector<std::string> names{table.alias.value_or(table.table)};
  // Many integer keys of a narrow range: a bitmap of them narrows each
  // batch, and only their range stays in the scan filter, where zone maps
  // skip row groups by it.
  std::vector<std::shared_ptr<const joins::KeySet>> key_sets;
  std::optional<SqlExpr> filter;
  const ArrayPtr& outer = split.outer_keys[0];
  // With several keys, the first one's: a row whose first key no outer row
  // holds meets none of them, as under the IN list below.
  if (outer->length() >= kKeySetRows && narrow_integer(*outer->type())) {
    auto cast = arrow::compute::Cast(*outer, arrow::int64());
    if (!cast.ok()) return invalid_data("{}", cast.status().ToString());
    const auto& ints = static_cast<const arrow::Int64Array&>(**cast);
    std::optional<std::pair<int64_t, int64_t>> range;
    for (int64_t i = 0; i < ints.length(); ++i) {
      if (ints.IsNull(i)) continue;
      const int64_t v = ints.Value(i);
      range = range ? std::pair{std::min(range->first, v), std::max(range->second, v)} : std::pair{v, v};
    }
    auto set = joins::KeySet::of(std::string(trim_double_quotes(strip_table_qualifier(split.inner_keys[0]))), *cast);
    if (set.is_error()) return std::move(set).error();
    if (range && set.ok() && set.value()->has_bitmap()) {
      key_sets.push_back(std::move(set).value());
      auto literal = [](int64_t v) { return SqlExpr::Ptr(SqlExpr(SqlExpr::Literal{data::Value::int64(v)})); };
      filter = SqlExpr(SqlExpr::Between{split.inner_keys[0], literal(range->first), literal(range->second), false});
    }
  }
  // Else the outer keys as an IN list (none when there are too many).
  if (!filter) filter = outer_key_filter(split);
  if (!filter) return std::optional<Batch>();
  // The statement's own WHERE in the scan too where the scan takes it whole.
  std::optional<storage::ScanFilter> scan;
  if (where)
    scan = exact_scan_filter(*stored, SqlExpr(SqlExpr::BinaryOp{SqlExpr::Ptr(*filter), sql::BinaryOperator::And,
                                                                SqlExpr::Ptr(*where)}),
                             names);
  const bool where_in_scan = where && scan;
  if (!scan) scan = exact_scan_filter(*stored, *filter, names);
  if (!scan) return std::optional<Batch>();
  // The keys' range passes over row groups only: an integer column's bitmap
  // drops every row outside it anyway, and testing it per row cost as much
  // as the bitmap's own test.
  std::optional<storage::ScanFilter> rows_filter;
  const bool range_implied = !key_sets.empty() && stored->has_column(key_sets[0]->column()) == storage::DataType::Int64;
  if (range_implied && where_in_scan) rows_filter = exact_scan_filter(*stored, *where, names);
  // Two of its columns compared (l_commitdate < l_receiptdate): dropped in
  // the scan, texts on their dictionary codes before they are decoded.
  std::vector<joins::ColumnComparison> comparisons;
  if (where)
    comparisons = joins::own_column_comparisons(*stored, *where, names[0], [](const std::string&) { return false; });
  // Compared only: their values are never built.
  const bool applied = finish && where_applied && !comparisons.empty() && !finish->empty() &&
                       comparisons.size() == joins::split_conjuncts(*where).size();
  const bool per_row_range = !range_implied || (where_in_scan && !rows_filter);
  auto rows = per_row_range ? joins::read_filtered_source(*stored, columns, /*with_id=*/false, &*scan, comparisons,
                                                          key_sets, {}, applied ? finish : nullptr)
                            : joins::read_filtered_source(*stored, columns, /*with_id=*/false,
                                                          rows_filter ? &*rows_filter : nullptr, comparisons,
                                                          key_sets, {}, applied ? finish : nullptr, &*scan);
  if (rows.is_error()) return std::move(rows).error();
  if (!rows.ok()) return std::optional<Batch>();
  if (applied) *where_applied = true;
  return std::optional<Batch>(std::move(rows).value());
}

// The statement with `conjunct` ANDed in front of its WHERE.
sql::SelectStatement with_conjunct(const sql::SelectStatement& stmt, SqlExpr conjunct) {
  sql::SelectStatement out = stmt;
  out.where_clause = stmt.where_clause ? SqlExpr(SqlExpr::BinaryOp{SqlExpr::Ptr(std::move(conjunct)),
                                                                   sql::BinaryOperator::And,
                                                                   SqlExpr::Ptr(*stmt.where_clause)})
                                       : std::move(conjunct);
  return out;
}

// Runs `stmt` (a statement over the subquery's own rows, free of the outer
// row). Over a subquery of one table it may first read only the rows whose
// key an outer row holds and only the columns `stmt` reads, then finish it
// over those rows; `pairs`: every row read is paired with its outer rows;
// `scan`: rows a plain statement keeps are read by that scan too.
// `*none_read`, when given, receives no rows of the columns so read (left
// null when the statement ran whole).
Result<Batch> run_inner(const CorrelatedSubquery& sub, const Split& split, const sql::SelectStatement& stmt,
                        bool pairs = false, Batch* none_read = nullptr, bool scan = false) {
  const auto* table = sub.stmt.from ? sub.stmt.from->as<sql::FromItem::Table>() : nullptr;
  const bool worth = pairs || scan_refuses_where(split);
  if (!sub.stmt.joins.empty() && joins::join_fast_paths_enabled()) {
    // Over joins, only the rows of the outer rows' keys: the key's IN list
    // joins the WHERE, where the read of the key's table takes it (a key
    // no outer row holds could only feed answers no one asks for).
    if (auto filter = outer_key_filter(split)) return run(with_conjunct(stmt, std::move(*filter)), sub.table_path);
  }
  if (!table || !sub.stmt.joins.empty()) return run(stmt, sub.table_path);
  // The outer keys' rows read by the parallel scan of the row groups and
  // finished alone: where rows are paired or the WHERE needs the general
  // read, and for a grouped statement, whose groups are then only the
  // outer keys'.
  if ((worth || scan || !stmt.group_by.empty()) && joins::join_fast_paths_enabled()) {
    auto columns = columns_read(stmt, table->alias.value_or(table->table), sub.inner_columns);
    if (columns) {
      // The statement finished without its WHERE where the read applied it
      // whole (not for `none_read`, whose caller runs it again).
      sql::SelectStatement rest = stmt;
      rest.where_clause.reset();
      std::optional<std::vector<std::string>> finish;
      if (!none_read && stmt.where_clause) finish = columns_read(rest, table->alias.value_or(table->table), sub.inner_columns);
      bool applied = false;
      ZARN_ASSIGN_OR_RETURN(auto kept, scan_kept_rows(sub, *table, stmt.where_clause, *columns, split,
                                                      finish ? &*finish : nullptr, &applied));
      if (kept) {
        if (none_read) *none_read = (*kept)->Slice(0, 0);
        ZARN_ASSIGN_OR_RETURN(auto result, run_generic_path(*kept, applied ? rest : stmt, sub.table_path));
        return execution_result_to_batch(std::move(result));
      }
    }
  }
  if (!worth && stmt.group_by.size() == 1) {
    // Grouped by one key, the statement keeps its one read, under the key
    // filter too: the grouping kernels fold only the rows of the outer keys
    // (over two keys the general grouping would read them by position).
    if (auto filter = outer_key_filter(split)) {
      auto rows = run(with_conjunct(stmt, std::move(*filter)), sub.table_path);
      if (rows.ok()) return rows;
    }
  }
  if (worth) {
    // Reading rows by key positions pays where the whole table would go
    // through the general read: a WHERE the scan cannot take (two columns
    // compared), or rows to pair with the outer rows one by one.
    auto filter = outer_key_filter(split);
    auto columns = columns_read(stmt, table->alias.value_or(table->table), sub.inner_columns);
    if (filter && columns) {
      sql::SelectStatement narrow;
      narrow.from = stmt.from;
      narrow.where_clause = std::move(*filter);
      for (const auto& c : *columns) narrow.columns.push_back(sql::SelectColumn{sql::SelectColumn::Column{c}});
      auto rows = run(narrow, sub.table_path);
      // A filter the scan refuses (a key of another kind) leaves the whole read.
      if (rows.ok()) {
        ZARN_ASSIGN_OR_RETURN(auto result, run_generic_path(*rows, stmt, sub.table_path));
        return execution_result_to_batch(std::move(result));
      }
    }
  }
  return run(stmt, sub.table_path);
}

// The distinct keys of the inner rows numbered 0.., each inner and outer
// row's number (-1: a NULL or NaN key, or an outer key no inner row has).
struct KeyGroups {
  std::vector<int32_t> inner, outer;
  int32_t count = 0;
};

// None when a key pairs columns of two kinds.
Result<std::optional<KeyGroups>> group_keys(const std::vector<ArrayPtr>& inner, const std::vector<ArrayPtr>& outer) {
  for (size_t k = 0; k < inner.size(); ++k) {
    const KeyFamily f = key_family(*inner[k]->type());
    if (f == KeyFamily::Other || f != key_family(*outer[k]->type())) return std::optional<KeyGroups>();
  }
  KeyGroups g;
  const int64_t n_inner = inner.empty() ? 0 : inner[0]->length();
  const int64_t n_outer = outer[0]->length();
  g.inner.assign(static_cast<size_t>(n_inner), -1);
  g.outer.assign(static_cast<size_t>(n_outer), -1);
  auto integer = [](const ArrayPtr& a) { return narrow_integer(*a->type()); };
  const bool integers =
      std::all_of(inner.begin(), inner.end(), integer) && std::all_of(outer.begin(), outer.end(), integer);
  if (integers && !inner.empty() && n_inner < std::numeric_limits<int32_t>::max()) {
    // Integer keys: by value, without rendering them.
    std::vector<ArrayPtr> held;
    std::vector<const arrow::Int64Array*> in, out;
    for (size_t side = 0; side < 2; ++side) {
      for (const auto& a : side == 0 ? inner : outer) {
        ZARN_ASSIGN_OR_RETURN_ARROW(auto cast, arrow::compute::Cast(*a, arrow::int64()));
        held.push_back(cast);
        (side == 0 ? in : out).push_back(static_cast<const arrow::Int64Array*>(held.back().get()));
      }
    }
    IntegerKeyNumbers numbers = number_integer_keys(in, out);
    g.inner = std::move(numbers.inner);
    g.outer = std::move(numbers.outer);
    g.count = numbers.count;
    return std::optional<KeyGroups>(std::move(g));
  }
  std::unordered_map<std::string, int32_t> ids;
  for (int64_t i = 0; i < n_inner; ++i) {
    auto key = correlation_key(inner, i);
    if (!key) continue;
    auto [it, added] = ids.try_emplace(std::move(*key), g.count);
    if (added) ++g.count;
    g.inner[static_cast<size_t>(i)] = it->second;
  }
  for (int64_t i = 0; i < n_outer; ++i) {
    auto key = correlation_key(outer, i);
    if (!key) continue;
    if (auto it = ids.find(*key); it != ids.end()) g.outer[static_cast<size_t>(i)] = it->second;
  }
  return std::optional<KeyGroups>(std::move(g));
}

std::vector<ArrayPtr> key_columns(const arrow::RecordBatch& read, size_t keys) {
  std::vector<ArrayPtr> out;
  for (size_t i = 0; i < keys; ++i) out.push_back(read.column(static_cast<int>(i)));
  return out;
}

Result<ArrayPtr> take(const ArrayPtr& values, const std::vector<int64_t>& rows) {
  auto indices = std::make_shared<arrow::Int64Array>(static_cast<int64_t>(rows.size()), arrow::Buffer::Wrap(rows));
  arrow::compute::ExecContext ctx(memory::arrow_pool());
  ZARN_ASSIGN_OR_RETURN_ARROW(auto taken, arrow::compute::Take(values, indices, arrow::compute::TakeOptions::Defaults(), &ctx));
  return taken.make_array();
}

// The statement's shape keeps no row of its own apart: no grouping, order,
// limit or window, and nothing outside the WHERE reads the outer row.
bool plain_rows_shape(const CorrelatedSubquery& sub) {
  const auto& s = sub.stmt;
  if (!s.group_by.empty() || s.having || !s.order_by.empty() || s.limit || s.offset) return false;
  sql::SelectStatement outside = s;
  outside.where_clause.reset();
  return correlated_outer_columns(outside, *sub.outer.schema(), &sub.inner_columns, sub.table_path).empty();
}

// Whether some value of a key whose least and greatest are `lo` and `hi`
// stands in `op` to the outer value `x` (<> : either differs).
bool extreme_hit(int64_t lo, int64_t hi, int64_t x, sql::BinaryOperator op) {
  switch (op) {
    case sql::BinaryOperator::Lt: return lo < x;
    case sql::BinaryOperator::Le: return lo <= x;
    case sql::BinaryOperator::Gt: return hi > x;
    case sql::BinaryOperator::Ge: return hi >= x;
    default: return lo != x || hi != x;
  }
}

// Per outer row, whether some inner row of its key group stands in `op` to
// the row's outer value, from the least and greatest inner value per group.
// Rows `passes` marks false (when given) and NULL values take no part in
// either extreme; a group whose values are all NULL, a NULL outer value or
// key find nothing.
Result<std::vector<uint8_t>> found_by_extremes(const KeyGroups& grouped, const arrow::Array& values_in,
                                               const arrow::BooleanArray* passes, const arrow::Array& outer_values,
                                               sql::BinaryOperator op) {
  ZARN_ASSIGN_OR_RETURN_ARROW(auto values_cast, arrow::compute::Cast(values_in, arrow::int64()));
  ZARN_ASSIGN_OR_RETURN_ARROW(auto outer_cast, arrow::compute::Cast(outer_values, arrow::int64()));
  const auto& values = static_cast<const arrow::Int64Array&>(*values_cast);
  const auto& outer = static_cast<const arrow::Int64Array&>(*outer_cast);
  const size_t groups = static_cast<size_t>(grouped.count);
  std::vector<int64_t> low(groups, std::numeric_limits<int64_t>::max());
  std::vector<int64_t> high(groups, std::numeric_limits<int64_t>::min());
  std::vector<uint8_t> seen(groups, 0);
  for (int64_t i = 0; i < values.length(); ++i) {
    const int32_t g = grouped.inner[static_cast<size_t>(i)];
    if (g < 0 || values.IsNull(i) || (passes && !(passes->IsValid(i) && passes->Value(i)))) continue;
    const int64_t v = values.Value(i);
    const size_t at = static_cast<size_t>(g);
    seen[at] = 1;
    low[at] = std::min(low[at], v);
    high[at] = std::max(high[at], v);
  }
  std::vector<uint8_t> found(static_cast<size_t>(outer.length()), 0);
  for (int64_t i = 0; i < outer.length(); ++i) {
    const int32_t g = grouped.outer[static_cast<size_t>(i)];
    if (g < 0 || !seen[static_cast<size_t>(g)] || outer.IsNull(i)) continue;
    found[static_cast<size_t>(i)] =
        extreme_hit(low[static_cast<size_t>(g)], high[static_cast<size_t>(g)], outer.Value(i), op);
  }
  return found;
}

// The least and greatest value of an integer column per key, folded over
// the rows of the outer keys as they are read (no grouped statement), then
// `inner op outer` asked of one of them (both for <>): integer keys and
// columns on both sides only. NULL values take no part in either extreme; a
// key whose values are all NULL, a NULL outer value or key find nothing.
FastPath<std::vector<uint8_t>> exists_by_integer_extremes(const CorrelatedSubquery& sub, const Split& split,
                                                          const std::string& column, sql::BinaryOperator op,
                                                          const arrow::Array& outer_values) {
  for (const auto& k : split.outer_keys)
    if (!narrow_integer(*k->type())) return not_applicable;
  std::vector<sql::SelectColumn> items;
  items.push_back(sql::SelectColumn{sql::SelectColumn::ColumnAlias{column, inner_name(0)}});
  ZARN_ASSIGN_OR_RETURN(Batch rows, run_inner(sub, split, inner_read(sub.stmt, split, std::move(items)), true));
  const size_t keys = split.inner_keys.size();
  const ArrayPtr& values_in = rows->column(static_cast<int>(keys));
  if (!narrow_integer(*values_in->type())) return not_applicable;
  for (size_t k = 0; k < keys; ++k)
    if (!narrow_integer(*rows->column(static_cast<int>(k))->type())) return not_applicable;
  ZARN_ASSIGN_OR_RETURN(auto grouped, group_keys(key_columns(*rows, keys), split.outer_keys));
  if (!grouped) return not_applicable;
  ZARN_ASSIGN_OR_RETURN(auto found, found_by_extremes(*grouped, *values_in, nullptr, outer_values, op));
  return found;
}

// EXISTS whose one other correlated conjunct compares an inner column with
// an outer one (l2.l_suppkey <> l1.l_suppkey): some inner row of the key
// passes exactly when the key's least or greatest value does (both for
// <>), so the statement runs grouped by the keys with MIN and MAX of the
// column and no row is paired. Floats are left to the pairs: a NaN is the
// greatest value and compares false.
// The one correlated conjunct that compares an inner column with an outer
// one, read as `inner op outer`.
struct ColumnsCompared {
  const SqlExpr::Column* inner;
  const SqlExpr::Column* outer;
  sql::BinaryOperator op;
};

std::optional<ColumnsCompared> columns_compared(const CorrelatedSubquery& sub, const Split& split) {
  if (split.residual.size() != 1) return std::nullopt;
  const auto* cmp = split.residual[0]->as<SqlExpr::BinaryOp>();
  if (!cmp) return std::nullopt;
  sql::BinaryOperator op = cmp->op;
  const auto* l = cmp->left->as<SqlExpr::Column>();
  const auto* r = cmp->right->as<SqlExpr::Column>();
  if (!l || !r || listed(sub.outer_refs, l->name) == listed(sub.outer_refs, r->name)) return std::nullopt;
  const bool inner_left = listed(sub.outer_refs, r->name);
  if (!inner_left) {
    // x < s reads as s > x.
    switch (op) {
      case sql::BinaryOperator::Lt: op = sql::BinaryOperator::Gt; break;
      case sql::BinaryOperator::Le: op = sql::BinaryOperator::Ge; break;
      case sql::BinaryOperator::Gt: op = sql::BinaryOperator::Lt; break;
      case sql::BinaryOperator::Ge: op = sql::BinaryOperator::Le; break;
      default: break;
    }
  }
  return ColumnsCompared{inner_left ? l : r, inner_left ? r : l, op};
}

FastPath<std::vector<uint8_t>> exists_by_extremes(const CorrelatedSubquery& sub, const Split& split) {
  const auto compared = columns_compared(sub, split);
  if (!compared) return not_applicable;
  const auto* inner = compared->inner;
  const auto* outer = compared->outer;
  const sql::BinaryOperator op = compared->op;
  const bool by_min = op == sql::BinaryOperator::Lt || op == sql::BinaryOperator::Le;
  const bool by_max = op == sql::BinaryOperator::Gt || op == sql::BinaryOperator::Ge;
  if (!by_min && !by_max && op != sql::BinaryOperator::NotEq) return not_applicable;
  auto outer_values = outer_column(sub.outer, trim_double_quotes(outer->name));
  if (!outer_values) return not_applicable;

  const std::string column(trim_double_quotes(inner->name));
  if (narrow_integer(*outer_values->type())) {
    FastPath<std::vector<uint8_t>> folded = exists_by_integer_extremes(sub, split, column, op, *outer_values);
    if (folded.applicable()) return folded;
  }
  std::vector<sql::SelectColumn> items;
  items.push_back(sql::SelectColumn{sql::SelectColumn::Aggregate{sql::AggregateFunction::Min, column, false, inner_name(0)}});
  items.push_back(sql::SelectColumn{sql::SelectColumn::Aggregate{sql::AggregateFunction::Max, column, false, inner_name(1)}});
  sql::SelectStatement read = inner_read(sub.stmt, split, std::move(items));
  for (const auto& k : split.inner_keys) {
    read.group_by.push_back(k);
    read.group_by_exprs.emplace_back(std::nullopt);
  }
  const size_t keys = split.inner_keys.size();
  ZARN_ASSIGN_OR_RETURN(Batch rows, run_inner(sub, split, read));
  const auto& type = *rows->column(static_cast<int>(keys))->type();
  const bool ordered = arrow::is_integer(type.id()) || type.id() == arrow::Type::DATE32 ||
                       type.id() == arrow::Type::DATE64 || type.id() == arrow::Type::TIMESTAMP;
  if (!ordered) return not_applicable;
  ZARN_ASSIGN_OR_RETURN(auto grouped, group_keys(key_columns(*rows, keys), split.outer_keys));
  if (!grouped) return not_applicable;
  std::vector<int64_t> row_of(static_cast<size_t>(grouped->count), -1);
  for (size_t i = 0; i < grouped->inner.size(); ++i) {
    const int32_t g = grouped->inner[i];
    if (g < 0) continue;
    if (row_of[static_cast<size_t>(g)] >= 0) return not_applicable;  // groups `=` joins
    row_of[static_cast<size_t>(g)] = static_cast<int64_t>(i);
  }
  const int64_t n = sub.outer.num_rows();
  arrow::Int64Builder picks(memory::arrow_pool());
  for (int64_t i = 0; i < n; ++i) {
    const int32_t g = grouped->outer[static_cast<size_t>(i)];
    ZARN_TRY_ARROW(g < 0 ? picks.AppendNull() : picks.Append(row_of[static_cast<size_t>(g)]));
  }
  std::shared_ptr<arrow::Array> pick_array;
  ZARN_TRY_ARROW(picks.Finish(&pick_array));
  arrow::FieldVector fields;
  arrow::ArrayVector columns;
  for (int c = 0; c < 2; ++c) {
    ZARN_ASSIGN_OR_RETURN_ARROW(auto taken, arrow::compute::Take(rows->column(static_cast<int>(keys) + c), pick_array));
    fields.push_back(arrow::field(inner_name(static_cast<size_t>(c)), taken.make_array()->type(), true));
    columns.push_back(taken.make_array());
  }
  fields.push_back(arrow::field(outer_name(0), outer_values->type(), true));
  columns.push_back(outer_values);
  auto batch = arrow::RecordBatch::Make(arrow::schema(fields), n, columns);
  auto compare = [&](size_t extreme) {
    return SqlExpr(SqlExpr::BinaryOp{SqlExpr::Ptr(SqlExpr(SqlExpr::Column{inner_name(extreme)})), op,
                                     SqlExpr::Ptr(SqlExpr(SqlExpr::Column{outer_name(0)}))});
  };
  SqlExpr cond = by_min ? compare(0)
                 : by_max ? compare(1)
                          : SqlExpr(SqlExpr::BinaryOp{SqlExpr::Ptr(compare(0)), sql::BinaryOperator::Or,
                                                      SqlExpr::Ptr(compare(1))});
  ZARN_ASSIGN_OR_RETURN(auto mask, evaluate_predicate(*batch, cond));
  std::vector<uint8_t> found(static_cast<size_t>(n), 0);
  for (int64_t i = 0; i < n; ++i) found[static_cast<size_t>(i)] = mask->IsValid(i) && mask->Value(i);
  return found;
}

// EXISTS whose other correlated conjuncts are evaluated once over the pairs
// of each outer row and the inner rows of its key.
FastPath<std::vector<uint8_t>> exists_with_residual(const CorrelatedSubquery& sub, const Split& split) {
  SqlExpr cond = *joins::and_all(split.residual);
  std::vector<std::string> inner_cols, outer_cols;
  auto slot = [](std::vector<std::string>& names, std::string_view name) {
    for (size_t i = 0; i < names.size(); ++i)
      if (names[i] == name) return i;
    names.emplace_back(name);
    return names.size() - 1;
  };
  for_each_column_name(cond, [&](std::string& written) {
    std::string_view name = trim_double_quotes(written);
    if (listed(sub.outer_refs, name))
      written = outer_name(slot(outer_cols, name));
    else
      written = inner_name(slot(inner_cols, name));
  });
  std::vector<ArrayPtr> outer_values;
  for (const auto& name : outer_cols) {
    auto values = outer_column(sub.outer, name);
    if (!values) return not_applicable;
    outer_values.push_back(std::move(values));
  }
  std::vector<sql::SelectColumn> items;
  for (size_t i = 0; i < inner_cols.size(); ++i)
    items.push_back(sql::SelectColumn{sql::SelectColumn::ColumnAlias{inner_cols[i], inner_name(i)}});
  ZARN_ASSIGN_OR_RETURN(Batch read, run_inner(sub, split, inner_read(sub.stmt, split, std::move(items)), true));
  const size_t keys = split.inner_keys.size();
  ZARN_ASSIGN_OR_RETURN(auto grouped, group_keys(key_columns(*read, keys), split.outer_keys));
  if (!grouped) return not_applicable;
  // The inner rows of each key, in row order.
  std::vector<int64_t> starts(static_cast<size_t>(grouped->count) + 1, 0), rows;
  for (int32_t g : grouped->inner)
    if (g >= 0) ++starts[static_cast<size_t>(g) + 1];
  for (size_t g = 1; g < starts.size(); ++g) starts[g] += starts[g - 1];
  rows.resize(static_cast<size_t>(starts.back()));
  {
    std::vector<int64_t> next(starts.begin(), starts.end() - 1);
    for (size_t i = 0; i < grouped->inner.size(); ++i)
      if (int32_t g = grouped->inner[i]; g >= 0) rows[static_cast<size_t>(next[static_cast<size_t>(g)]++)] = static_cast<int64_t>(i);
  }

  const int64_t n = sub.outer.num_rows();
  std::vector<uint8_t> found(static_cast<size_t>(n), 0);
  std::vector<int64_t> pair_outer, pair_inner;
  auto evaluate_pairs = [&]() -> Status {
    if (pair_outer.empty()) return ok_status();
    arrow::FieldVector fields;
    arrow::ArrayVector columns;
    for (size_t i = 0; i < outer_values.size(); ++i) {
      ZARN_ASSIGN_OR_RETURN(auto c, take(outer_values[i], pair_outer));
      fields.push_back(arrow::field(outer_name(i), c->type(), true));
      columns.push_back(std::move(c));
    }
    for (size_t i = 0; i < inner_cols.size(); ++i) {
      ZARN_ASSIGN_OR_RETURN(auto c, take(read->column(static_cast<int>(keys + i)), pair_inner));
      fields.push_back(arrow::field(inner_name(i), c->type(), true));
      columns.push_back(std::move(c));
    }
    auto pairs = arrow::RecordBatch::Make(arrow::schema(fields), static_cast<int64_t>(pair_outer.size()), columns);
    ZARN_ASSIGN_OR_RETURN(auto mask, evaluate_predicate(*pairs, cond));
    for (int64_t p = 0; p < mask->length(); ++p)
      if (mask->IsValid(p) && mask->Value(p)) found[static_cast<size_t>(pair_outer[static_cast<size_t>(p)])] = 1;
    pair_outer.clear();
    pair_inner.clear();
    return ok_status();
  };
  for (int64_t row = 0; row < n; ++row) {
    const int32_t g = grouped->outer[static_cast<size_t>(row)];
    if (g < 0) continue;
    for (int64_t k = starts[static_cast<size_t>(g)]; k < starts[static_cast<size_t>(g) + 1]; ++k) {
      pair_outer.push_back(row);
      pair_inner.push_back(rows[static_cast<size_t>(k)]);
    }
    if (pair_outer.size() >= kPairsPerBatch) ZARN_TRY(evaluate_pairs());
  }
  ZARN_TRY(evaluate_pairs());
  return found;
}

// An EXISTS whose rows are kept apart by nothing but its WHERE, its select
// list not evaluated: only items that cannot fail qualify.
bool exists_shape(const CorrelatedSubquery& sub) {
  const auto& s = sub.stmt;
  if (!s.group_by.empty() || s.having || s.limit || s.offset || !s.order_by.empty()) return false;
  for (const auto& item : s.columns) {
    const auto* e = item.as<sql::SelectColumn::Expression>();
    const bool quiet = item.as<sql::SelectColumn::All>() || (e && e->expr.is<SqlExpr::Literal>()) ||
                       (item.as<sql::SelectColumn::Column>() &&
                        std::find(sub.inner_columns.begin(), sub.inner_columns.end(),
                                  trim_double_quotes(item.as<sql::SelectColumn::Column>()->name)) !=
                            sub.inner_columns.end());
    if (!quiet) return false;
  }
  return true;
}

// The expression with its own table's qualifier dropped from its column
// names; none when one names another qualifier.
std::optional<SqlExpr> unqualified(const SqlExpr& e, std::string_view own) {
  SqlExpr out = e;
  bool ok = true;
  for_each_column_name(out, [&](std::string& written) {
    std::string_view name = trim_double_quotes(written);
    if (size_t dot = name.rfind('.'); dot != std::string_view::npos) {
      if (name.substr(0, dot) != own) ok = false;
      written = std::string(name.substr(dot + 1));
    }
  });
  if (!ok) return std::nullopt;
  return out;
}

// A comparison of columns and literals, or an AND of them: a test that a
// row read for another subquery too can take without raising an error its
// own road would not have met.
bool plain_comparison(const SqlExpr& e) {
  if (const auto* p = e.as<SqlExpr::Paren>()) return plain_comparison(*p->expr);
  const auto* b = e.as<SqlExpr::BinaryOp>();
  if (!b) return false;
  if (b->op == sql::BinaryOperator::And) return plain_comparison(*b->left) && plain_comparison(*b->right);
  auto operand = [](const SqlExpr& x) { return x.is<SqlExpr::Column>() || x.is<SqlExpr::Literal>(); };
  switch (b->op) {
    case sql::BinaryOperator::Eq: case sql::BinaryOperator::NotEq: case sql::BinaryOperator::Lt:
    case sql::BinaryOperator::Le: case sql::BinaryOperator::Gt: case sql::BinaryOperator::Ge:
      return operand(*b->left) && operand(*b->right);
    default: return false;
  }
}

// One EXISTS of the extremes' shape, as read together with others: its
// links, its comparison with the outer row, and its conjuncts free of the
// outer row, its own table's qualifier dropped.
struct ExtremesExists {
  Split split;
  std::vector<std::string> keys;   // unqualified
  std::string column;              // the compared inner column, unqualified
  sql::BinaryOperator op;          // inner op outer
  ArrayPtr outer_values;
  std::vector<SqlExpr> plain;      // unqualified
};

std::optional<ExtremesExists> extremes_exists(const CorrelatedSubquery& sub) {
  const auto* table = sub.stmt.from ? sub.stmt.from->as<sql::FromItem::Table>() : nullptr;
  if (!table || !sub.stmt.joins.empty() || !exists_shape(sub)) return std::nullopt;
  const std::string own = table->alias.value_or(table->table);
  auto split = split_of(sub);
  if (!split) return std::nullopt;
  for (const auto& k : split->outer_keys)
    if (!narrow_integer(*k->type())) return std::nullopt;
  const auto compared = columns_compared(sub, *split);
  if (!compared) return std::nullopt;
  const sql::BinaryOperator op = compared->op;
  if (op != sql::BinaryOperator::Lt && op != sql::BinaryOperator::Le && op != sql::BinaryOperator::Gt &&
      op != sql::BinaryOperator::Ge && op != sql::BinaryOperator::NotEq)
    return std::nullopt;
  ExtremesExists out{std::move(*split), {}, {}, op, {}, {}};
  out.outer_values = outer_column(sub.outer, trim_double_quotes(compared->outer->name));
  if (!out.outer_values || !narrow_integer(*out.outer_values->type())) return std::nullopt;
  auto column = unqualified(SqlExpr(SqlExpr::Column{compared->inner->name}), own);
  if (!column) return std::nullopt;
  out.column = column->as<SqlExpr::Column>()->name;
  for (const auto& k : out.split.inner_keys) {
    auto key = unqualified(SqlExpr(SqlExpr::Column{k}), own);
    if (!key) return std::nullopt;
    out.keys.push_back(key->as<SqlExpr::Column>()->name);
  }
  for (const SqlExpr* c : out.split.plain) {
    auto bare = unqualified(*c, own);
    if (!bare) return std::nullopt;
    out.plain.push_back(std::move(*bare));
  }
  return out;
}

}  // namespace

FastPath<std::vector<std::vector<uint8_t>>> decorrelated_exists_together(const std::vector<CorrelatedSubquery>& subs) {
  if (subs.size() < 2) return not_applicable;
  std::vector<ExtremesExists> each;
  for (const auto& sub : subs) {
    auto e = extremes_exists(sub);
    if (!e) return not_applicable;
    each.push_back(std::move(*e));
  }
  // One table, one outer batch, the same links.
  const auto& table = *subs[0].stmt.from->as<sql::FromItem::Table>();
  for (size_t j = 1; j < subs.size(); ++j) {
    if (subs[j].stmt.from->as<sql::FromItem::Table>()->table != table.table || &subs[j].outer != &subs[0].outer ||
        each[j].keys != each[0].keys)
      return not_applicable;
    for (size_t k = 0; k < each[0].split.outer_keys.size(); ++k) {
      const auto &a = each[0].split.outer_keys[k], &b = each[j].split.outer_keys[k];
      if (a != b && !a->Equals(*b)) return not_applicable;
    }
  }
  // Read once under the conjuncts all share; the rest of each becomes a
  // column of whether the row passes them.
  std::vector<std::string> texts0;
  for (const auto& c : each[0].plain) texts0.push_back(sql::expr_text(c));
  std::vector<SqlExpr> common;
  for (size_t i = 0; i < texts0.size(); ++i) {
    const bool everywhere = std::all_of(each.begin() + 1, each.end(), [&](const ExtremesExists& e) {
      return std::any_of(e.plain.begin(), e.plain.end(), [&](const SqlExpr& c) { return sql::expr_text(c) == texts0[i]; });
    });
    if (everywhere && std::none_of(common.begin(), common.end(), [&](const SqlExpr& c) { return sql::expr_text(c) == texts0[i]; }))
      common.push_back(each[0].plain[i]);
  }
  auto is_common = [&](const SqlExpr& c) {
    return std::any_of(common.begin(), common.end(), [&](const SqlExpr& x) { return sql::expr_text(x) == sql::expr_text(c); });
  };
  sql::SelectStatement read;
  read.from = sql::FromItem(sql::FromItem::Table{table.table, std::nullopt});
  read.where_clause = joins::and_all(common);
  for (size_t k = 0; k < each[0].keys.size(); ++k)
    read.columns.push_back(sql::SelectColumn{sql::SelectColumn::ColumnAlias{each[0].keys[k], key_name(k)}});
  std::vector<int> value_column(each.size()), pass_column(each.size(), -1);
  for (size_t j = 0; j < each.size(); ++j) {
    value_column[j] = static_cast<int>(read.columns.size());
    read.columns.push_back(sql::SelectColumn{sql::SelectColumn::ColumnAlias{each[j].column, inner_name(j)}});
    std::vector<SqlExpr> rest;
    for (const auto& c : each[j].plain)
      if (!is_common(c)) rest.push_back(c);
    if (rest.empty()) continue;
    for (const auto& c : rest)
      if (!plain_comparison(c)) return not_applicable;
    pass_column[j] = static_cast<int>(read.columns.size());
    read.columns.push_back(sql::SelectColumn{sql::SelectColumn::Expression{*joins::and_all(std::move(rest)),
                                                                           format("__zarn_pass_{}", j)}});
  }
  // The read as the first subquery's, over its table unqualified.
  sql::SelectStatement from_only;
  from_only.from = read.from;
  Split split;
  for (const auto& c : common) split.plain.push_back(&c);
  split.inner_keys = each[0].keys;
  split.outer_keys = each[0].split.outer_keys;
  const CorrelatedSubquery first{from_only, subs[0].outer, subs[0].outer_refs, subs[0].inner_columns,
                                 subs[0].table_path};
  ZARN_ASSIGN_OR_RETURN(Batch rows, run_inner(first, split, read, true));
  const size_t keys = each[0].keys.size();
  if (rows->num_columns() != static_cast<int>(read.columns.size())) return not_applicable;
  for (size_t k = 0; k < keys; ++k)
    if (!narrow_integer(*rows->column(static_cast<int>(k))->type())) return not_applicable;
  ZARN_ASSIGN_OR_RETURN(auto grouped, group_keys(key_columns(*rows, keys), split.outer_keys));
  if (!grouped) return not_applicable;
  std::vector<std::vector<uint8_t>> out;
  for (size_t j = 0; j < each.size(); ++j) {
    const ArrayPtr& values_in = rows->column(value_column[j]);
    if (!narrow_integer(*values_in->type())) return not_applicable;
    const arrow::BooleanArray* pass = nullptr;
    if (pass_column[j] >= 0) {
      const ArrayPtr& p = rows->column(pass_column[j]);
      if (p->type_id() != arrow::Type::BOOL) return not_applicable;
      pass = static_cast<const arrow::BooleanArray*>(p.get());
    }
    ZARN_ASSIGN_OR_RETURN(auto found, found_by_extremes(*grouped, *values_in, pass, *each[j].outer_values, each[j].op));
    out.push_back(std::move(found));
  }
  return out;
}

KeyFamily key_family(const arrow::DataType& t) {
  if (arrow::is_integer(t.id()) || arrow::is_floating(t.id())) return KeyFamily::Number;
  switch (t.id()) {
    case arrow::Type::STRING: case arrow::Type::LARGE_STRING: return KeyFamily::Text;
    case arrow::Type::DATE32: case arrow::Type::DATE64: return KeyFamily::Date;
    case arrow::Type::TIMESTAMP: return KeyFamily::Time;
    case arrow::Type::BOOL: return KeyFamily::Bool;
    case arrow::Type::BINARY: case arrow::Type::LARGE_BINARY: return KeyFamily::Bytes;
    case arrow::Type::DICTIONARY:
      return key_family(*static_cast<const arrow::DictionaryType&>(t).value_type());
    default: return KeyFamily::Other;
  }
}

std::optional<std::string> correlation_key(const std::vector<std::shared_ptr<arrow::Array>>& columns, int64_t row) {
  std::string key;
  for (const auto& c : columns) {
    if (c->IsNull(row)) return std::nullopt;
    data::Value v = storage::arrow_value_at(*c, row);
    if (v.is_null()) return std::nullopt;
    if (v.kind() == data::ValueKind::Float64 && std::isnan(v.as_float64())) return std::nullopt;
    if (v.kind() == data::ValueKind::Float32 && std::isnan(v.as_float32())) return std::nullopt;
    std::string part = value_key(v);
    key += std::to_string(part.size());
    key += ':';
    key += part;
  }
  return key;
}

// One integer key: a bitmap over the outer keys' range marks the inner rows'
// keys (their own WHERE applied), then each outer key is tested in it, where
// grouping millions of inner rows only to learn which keys occur cost far
// more. Not applicable for other keys, or outer keys spread too widely for a
// bitmap (at most 2^26 values, or 256 a row, and 2^28 in any case).
FastPath<std::vector<uint8_t>> exists_by_key_set(const CorrelatedSubquery& sub, const Split& split) {
  if (split.inner_keys.size() != 1 || !route_family_enabled("existskeys")) return not_applicable;
  const ArrayPtr& outer = split.outer_keys[0];
  if (!narrow_integer(*outer->type())) return not_applicable;
  auto outer_ints = arrow::compute::Cast(*outer, arrow::int64());
  if (!outer_ints.ok()) return invalid_data("{}", outer_ints.status().ToString());
  const auto& keys = static_cast<const arrow::Int64Array&>(**outer_ints);
  int64_t low = std::numeric_limits<int64_t>::max(), high = std::numeric_limits<int64_t>::min();
  for (int64_t i = 0; i < keys.length(); ++i)
    if (keys.IsValid(i)) low = std::min(low, keys.Value(i)), high = std::max(high, keys.Value(i));
  const uint64_t span = low > high ? 0 : static_cast<uint64_t>(high) - static_cast<uint64_t>(low) + 1;
  if (span > (uint64_t{1} << 28) ||
      span > std::max<uint64_t>(uint64_t{1} << 26, 256 * static_cast<uint64_t>(keys.length())))
    return not_applicable;
  ZARN_ASSIGN_OR_RETURN(Batch read, run_inner(sub, split, inner_read(sub.stmt, split, {}), false, nullptr, true));
  if (!narrow_integer(*read->column(0)->type())) return not_applicable;
  auto inner_ints = arrow::compute::Cast(*read->column(0), arrow::int64());
  if (!inner_ints.ok()) return invalid_data("{}", inner_ints.status().ToString());
  const auto& inner = static_cast<const arrow::Int64Array&>(**inner_ints);
  const size_t words = (span + 63) / 64;
  const int64_t* values = inner.raw_values();
  const bool nulls = inner.null_count() > 0;
  auto mark = [&](std::vector<uint64_t>& into, int64_t from, int64_t to) {
    for (int64_t i = from; i < to; ++i) {
      const uint64_t at = static_cast<uint64_t>(values[i]) - static_cast<uint64_t>(low);
      if (at < span && (!nulls || inner.IsValid(i))) into[at >> 6] |= uint64_t{1} << (at & 63);
    }
  };
  // Millions of inner keys: marked in parts on the pool, each part in a
  // bitmap of its own (small enough to copy), the parts then joined.
  const int64_t n = inner.length();
  const size_t parts = std::min<size_t>(parallel::concurrency(), static_cast<size_t>(n >> 16));
  std::vector<std::vector<uint64_t>> marked(std::max<size_t>(parts, 1));
  if (parts >= 2 && words * parts <= (size_t{1} << 21)) {
    parallel::for_each(parts, [&](size_t p) {
      marked[p].assign(words, 0);
      mark(marked[p], n * int64_t(p) / int64_t(parts), n * int64_t(p + 1) / int64_t(parts));
    });
    for (size_t p = 1; p < parts; ++p)
      for (size_t w = 0; w < words; ++w) marked[0][w] |= marked[p][w];
  } else {
    marked[0].assign(words, 0);
    mark(marked[0], 0, n);
  }
  const std::vector<uint64_t>& bits = marked[0];
  std::vector<uint8_t> found(static_cast<size_t>(keys.length()), 0);
  for (int64_t i = 0; i < keys.length(); ++i) {
    if (!keys.IsValid(i)) continue;
    const uint64_t at = static_cast<uint64_t>(keys.Value(i)) - static_cast<uint64_t>(low);
    found[size_t(i)] = bits[at >> 6] >> (at & 63) & 1;
  }
  return found;
}

FastPath<std::vector<uint8_t>> decorrelated_exists(const CorrelatedSubquery& sub) {
  if (!exists_shape(sub)) return not_applicable;
  const auto& s = sub.stmt;
  auto split = split_of(sub);
  if (!split) return not_applicable;
  if (!split->residual.empty()) {
    FastPath<std::vector<uint8_t>> by_extremes = exists_by_extremes(sub, *split);
    if (by_extremes.applicable()) return by_extremes;
    return exists_with_residual(sub, *split);
  }
  FastPath<std::vector<uint8_t>> by_key_set = exists_by_key_set(sub, *split);
  if (by_key_set.applicable()) return by_key_set;
  // Each key once: grouped by one key, the grouping kernels answer.
  sql::SelectStatement keys = inner_read(s, *split, {});
  if (split->inner_keys.size() == 1 && !scan_refuses_where(*split)) {
    keys.group_by.push_back(split->inner_keys[0]);
    keys.group_by_exprs.emplace_back(std::nullopt);
  }
  ZARN_ASSIGN_OR_RETURN(Batch read, run_inner(sub, *split, keys));
  ZARN_ASSIGN_OR_RETURN(auto grouped, group_keys(key_columns(*read, split->inner_keys.size()), split->outer_keys));
  if (!grouped) return not_applicable;
  std::vector<uint8_t> found(grouped->outer.size());
  for (size_t i = 0; i < found.size(); ++i) found[i] = grouped->outer[i] >= 0;
  return found;
}

FastPath<std::vector<uint8_t>> decorrelated_in(const CorrelatedSubquery& sub, const arrow::Array& left) {
  const auto& s = sub.stmt;
  if (s.columns.size() != 1 || !plain_rows_shape(sub) || item_aggregates(s.columns[0])) return not_applicable;
  auto value = value_item(s.columns[0]);
  if (!value) return not_applicable;
  auto split = split_of(sub);
  if (!split || !split->residual.empty()) return not_applicable;
  const size_t keys = split->inner_keys.size();
  ZARN_ASSIGN_OR_RETURN(Batch read, run_inner(sub, *split, inner_read(s, *split, {std::move(*value)})));
  ZARN_ASSIGN_OR_RETURN(auto grouped, group_keys(key_columns(*read, keys), split->outer_keys));
  if (!grouped) return not_applicable;
  // Per key: the values' keys (tagged with the key's number) and whether
  // one of them is NULL.
  const auto& values = *read->column(static_cast<int>(keys));
  std::unordered_set<std::string> members;
  std::vector<uint8_t> any_null(static_cast<size_t>(grouped->count), 0);
  auto tagged = [](int32_t g, const data::Value& v) { return std::to_string(g) + ':' + value_key(v); };
  for (int64_t i = 0; i < values.length(); ++i) {
    const int32_t g = grouped->inner[static_cast<size_t>(i)];
    if (g < 0) continue;
    data::Value v = values.IsNull(i) ? data::Value() : storage::arrow_value_at(values, i);
    if (v.is_null())
      any_null[static_cast<size_t>(g)] = 1;
    else
      members.insert(tagged(g, v));
  }
  enum : uint8_t { kFalse = 0, kTrue = 1, kUnknown = 2 };
  std::vector<uint8_t> out(grouped->outer.size(), kFalse);
  for (size_t i = 0; i < out.size(); ++i) {
    const int32_t g = grouped->outer[i];
    if (g < 0) continue;  // no rows for this outer row
    data::Value v = left.IsNull(static_cast<int64_t>(i)) ? data::Value()
                                                         : storage::arrow_value_at(left, static_cast<int64_t>(i));
    if (v.is_null())
      out[i] = kUnknown;
    else if (members.count(tagged(g, v)))
      out[i] = kTrue;
    else if (any_null[static_cast<size_t>(g)])
      out[i] = kUnknown;
  }
  return out;
}

FastPath<std::shared_ptr<arrow::Array>> decorrelated_scalar(const CorrelatedSubquery& sub) {
  const auto& s = sub.stmt;
  if (s.columns.size() != 1 || s.distinct || item_is_window(s.columns[0])) return not_applicable;
  const bool aggregate = item_aggregates(s.columns[0]);
  {
    // Grouping and HAVING are the aggregate's own: checked apart.
    sql::SelectStatement shape = s;
    if (aggregate) shape.having.reset();
    if (!plain_rows_shape(CorrelatedSubquery{shape, sub.outer, sub.outer_refs, sub.inner_columns, sub.table_path}))
      return not_applicable;
    if (aggregate && s.having) {
      sql::SelectStatement having_only;
      having_only.from = s.from;
      having_only.joins = s.joins;
      having_only.where_clause = *s.having;
      if (!correlated_outer_columns(having_only, *sub.outer.schema(), &sub.inner_columns, sub.table_path).empty())
        return not_applicable;
    }
    if (!aggregate && s.having) return not_applicable;
  }
  auto value = value_item(s.columns[0]);
  if (!value) return not_applicable;
  auto split = split_of(sub);
  if (!split || !split->residual.empty()) return not_applicable;
  const size_t keys = split->inner_keys.size();
  sql::SelectStatement read = inner_read(s, *split, {std::move(*value)});
  if (aggregate) {
    for (const auto& k : split->inner_keys) {
      read.group_by.push_back(k);
      read.group_by_exprs.emplace_back(std::nullopt);
    }
    read.having = s.having;
  }
  Batch none_read;
  ZARN_ASSIGN_OR_RETURN(Batch rows, run_inner(sub, *split, read, false, &none_read));
  ZARN_ASSIGN_OR_RETURN(auto grouped, group_keys(key_columns(*rows, keys), split->outer_keys));
  if (!grouped) return not_applicable;
  // The row answering each key: one per key, or the error of a scalar
  // subquery with more rows for an outer row that asks for it.
  std::vector<int64_t> row_of(static_cast<size_t>(grouped->count), -1);
  std::vector<uint8_t> several(static_cast<size_t>(grouped->count), 0);
  for (size_t i = 0; i < grouped->inner.size(); ++i) {
    const int32_t g = grouped->inner[i];
    if (g < 0) continue;
    if (row_of[static_cast<size_t>(g)] >= 0) {
      // Groups the aggregation told apart that `=` joins (a float key): the
      // road per key answers.
      if (aggregate) return not_applicable;
      several[static_cast<size_t>(g)] = 1;
    }
    row_of[static_cast<size_t>(g)] = static_cast<int64_t>(i);
  }
  ArrayPtr answers = rows->column(static_cast<int>(keys));
  const int64_t n = sub.outer.num_rows();
  std::vector<int64_t> picks(static_cast<size_t>(n), -1);
  bool any_missing = false;
  for (int64_t i = 0; i < n; ++i) {
    const int32_t g = grouped->outer[static_cast<size_t>(i)];
    if (g >= 0 && several[static_cast<size_t>(g)]) return invalid_data("Scalar subquery returned more than one row");
    picks[static_cast<size_t>(i)] = g < 0 ? -1 : row_of[static_cast<size_t>(g)];
    any_missing = any_missing || picks[static_cast<size_t>(i)] < 0;
  }
  if (aggregate && any_missing) {
    // Keys without inner rows take the aggregate over no rows.
    sql::SelectStatement empty = s;
    empty.where_clause = SqlExpr(SqlExpr::Literal{data::Value::boolean(false)});
    // Over no rows of the columns read for the other keys where there are
    // some: the table is not read again.
    Batch none;
    if (none_read) {
      ZARN_ASSIGN_OR_RETURN(auto result, run_generic_path(none_read, empty, sub.table_path));
      ZARN_ASSIGN_OR_RETURN(none, execution_result_to_batch(std::move(result)));
    } else {
      ZARN_ASSIGN_OR_RETURN(none, run(empty, sub.table_path));
    }
    if (none->num_rows() > 1) return invalid_data("Scalar subquery returned more than one row");
    if (none->num_rows() == 1 && none->num_columns() > 0 && !none->column(0)->IsNull(0)) {
      ArrayPtr cell = none->column(0);
      if (!cell->type()->Equals(*answers->type())) {
        if (answers->length() > 0) return not_applicable;
        answers = cell;
      } else {
        ZARN_ASSIGN_OR_RETURN_ARROW(answers, arrow::Concatenate({answers, cell}));
      }
      for (auto& p : picks)
        if (p < 0) p = answers->length() - 1;
    }
  }
  // A NULL position takes a NULL.
  arrow::Int64Builder indices(memory::arrow_pool());
  for (int64_t p : picks) ZARN_TRY_ARROW(p < 0 ? indices.AppendNull() : indices.Append(p));
  std::shared_ptr<arrow::Array> index_array;
  ZARN_TRY_ARROW(indices.Finish(&index_array));
  ArrayPtr out;
  if (answers->length() == 0) {
    ZARN_ASSIGN_OR_RETURN_ARROW(out, arrow::MakeArrayOfNull(arrow::int64(), n));
    return out;
  }
  arrow::compute::ExecContext ctx(memory::arrow_pool());
  ZARN_ASSIGN_OR_RETURN_ARROW(auto taken,
                              arrow::compute::Take(answers, index_array, arrow::compute::TakeOptions::Defaults(), &ctx));
  out = taken.make_array();
  // As the road per row: answers that are all NULL make an integer column.
  if (out->null_count() == out->length()) {
    ZARN_ASSIGN_OR_RETURN_ARROW(out, arrow::MakeArrayOfNull(arrow::int64(), n));
  }
  return out;
}

}  // namespace zarn::query
