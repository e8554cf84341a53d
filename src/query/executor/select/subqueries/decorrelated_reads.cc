// The rows a decorrelated subquery reads: over one stored table only those
// whose first key an outer row holds, by the parallel scan of its row groups
// where that pays, else the statement run whole (see decorrelation.h).
#include "query/executor/select/subqueries/decorrelation_internals.h"

#include <arrow/api.h>
#include <arrow/compute/api.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include "common/arrow_support.h"
#include "common/tasks/parallel.h"
#include "query/executor/core/context.h"
#include "query/executor/core/open_storage_cache.h"
#include "query/executor/core/route_switches.h"
#include "query/executor/core/table_names.h"
#include "query/executor/joins/hashing/join_keys.h"
#include "query/executor/joins/join_settings.h"
#include "query/executor/joins/sources/filtered_source.h"
#include "query/executor/select/generic_path.h"
#include "query/executor/select/scan_pushdown.h"
#include "storage/api/index_reads.h"
#include "storage/api/tables.h"

namespace zarn::query {

using namespace decorrelation_internals;

namespace {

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

// The rows of the subquery's one stored table whose first key an outer row
// holds (rows `where` drops may go too), with only `columns`, read by the
// parallel scan of its row groups (faster than reading the kept rows by
// position, which the general road would); none where that scan does not
// apply.
// From this many outer rows on, integer keys spanning a narrow range are
// matched in the scan through a bitmap of them instead of an IN list.
constexpr int64_t kKeySetRows = 256;

// The least and greatest value of `ints`, none when all are NULL; in
// parallel slices.
std::optional<std::pair<int64_t, int64_t>> value_range(const arrow::Int64Array& ints) {
  const int64_t* values = ints.raw_values();
  const bool nulls = ints.null_count() > 0;
  std::mutex mutex;
  std::optional<std::pair<int64_t, int64_t>> range;
  parallel::for_range(static_cast<size_t>(ints.length()), 1 << 16, [&](size_t lo, size_t hi) {
    int64_t low = std::numeric_limits<int64_t>::max(), high = std::numeric_limits<int64_t>::min();
    bool any = false;
    if (!nulls) {
      for (size_t i = lo; i < hi; ++i) low = std::min(low, values[i]), high = std::max(high, values[i]);
      any = hi > lo;
    } else {
      for (size_t i = lo; i < hi; ++i) {
        if (ints.IsNull(static_cast<int64_t>(i))) continue;
        low = std::min(low, values[i]), high = std::max(high, values[i]);
        any = true;
      }
    }
    if (!any) return;
    std::lock_guard<std::mutex> hold(mutex);
    range = range ? std::pair{std::min(range->first, low), std::max(range->second, high)} : std::pair{low, high};
  });
  return range;
}

// The distinct values of `ints` in ascending order, where they span
// `range`, no wider than a few bits a row: the key set is then built over
// each key once rather than over every outer row (a key an outer join
// repeats thirty times). None for a wider range.
Result<ArrayPtr> distinct_in_range(const arrow::Int64Array& ints, const std::optional<std::pair<int64_t, int64_t>>& range) {
  if (!range) return ArrayPtr();
  const uint64_t span = static_cast<uint64_t>(range->second) - static_cast<uint64_t>(range->first) + 1;
  if (span == 0 || span > std::max<uint64_t>(uint64_t{1} << 20, 16 * static_cast<uint64_t>(ints.length())))
    return ArrayPtr();
  std::vector<uint64_t> bits((span + 63) / 64, 0);
  const int64_t* values = ints.raw_values();
  const auto low = static_cast<uint64_t>(range->first);
  const bool nulls = ints.null_count() > 0;
  for (int64_t i = 0; i < ints.length(); ++i) {
    if (nulls && ints.IsNull(i)) continue;
    const uint64_t at = static_cast<uint64_t>(values[i]) - low;
    bits[at >> 6] |= uint64_t{1} << (at & 63);
  }
  size_t count = 0;
  for (uint64_t word : bits) count += static_cast<size_t>(std::popcount(word));
  arrow::Int64Builder out(memory::arrow_pool());
  ZARN_TRY_ARROW(out.Reserve(static_cast<int64_t>(count)));
  for (size_t w = 0; w < bits.size(); ++w)
    for (uint64_t word = bits[w]; word != 0; word &= word - 1)
      out.UnsafeAppend(static_cast<int64_t>(low + w * 64 + static_cast<uint64_t>(std::countr_zero(word))));
  ArrayPtr keys;
  ZARN_TRY_ARROW(out.Finish(&keys));
  return keys;
}

// With `finish`, the columns the statement reads besides its WHERE: where
// every conjunct of `where` compares two text columns, the read applies
// them all and hands on only those columns, and `*where_applied` is set.
Result<std::optional<Batch>> scan_kept_rows(const CorrelatedSubquery& sub, const sql::FromItem::Table& table,
                                            const std::optional<SqlExpr>& where,
                                            const std::vector<std::string>& columns, const Split& split,
                                            const std::vector<std::string>* finish = nullptr,
                                            bool* where_applied = nullptr,
                                            const std::vector<PassFlag>& pass_flags = {}) {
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
    ArrayPtr cast = outer;
    if (outer->type_id() != arrow::Type::INT64) {
      auto widened = arrow::compute::Cast(*outer, arrow::int64());
      if (!widened.ok()) return invalid_data("{}", widened.status().ToString());
      cast = *widened;
    }
    const auto& ints = static_cast<const arrow::Int64Array&>(*cast);
    const auto range = value_range(ints);
    ZARN_ASSIGN_OR_RETURN(ArrayPtr distinct, distinct_in_range(ints, range));
    auto set = joins::KeySet::of(std::string(trim_double_quotes(strip_table_qualifier(split.inner_keys[0]))),
                                 distinct ? distinct : cast);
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
  // Each flag's every conjunct a comparison of two of the table's columns.
  std::vector<joins::ComparisonFlag> flags;
  for (const auto& f : pass_flags) {
    auto compared = joins::own_column_comparisons(*stored, f.condition, names[0], [](const std::string&) { return false; });
    if (compared.empty() || compared.size() != joins::split_conjuncts(f.condition).size())
      return std::optional<Batch>();
    flags.push_back({f.name, std::move(compared)});
  }
  const std::vector<std::string>* output = applied ? finish : nullptr;
  const bool per_row_range = !range_implied || (where_in_scan && !rows_filter);
  auto rows = per_row_range ? joins::read_filtered_source(*stored, columns, /*with_id=*/false, &*scan, comparisons,
                                                          key_sets, {}, output, nullptr, flags)
                            : joins::read_filtered_source(*stored, columns, /*with_id=*/false,
                                                          rows_filter ? &*rows_filter : nullptr, comparisons,
                                                          key_sets, {}, output, &*scan, flags);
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

}  // namespace

namespace decorrelation_internals {

// Whether the subquery's conjuncts free of the outer row hold one the
// table's scan cannot take (two columns compared).
bool scan_refuses_where(const Split& split) {
  auto plain = joins::and_all(split.plain);
  return plain && !where_to_scan_filter(*plain);
}

// Runs `stmt` (a statement over the subquery's own rows, free of the outer
// row). Over a subquery of one table it may first read only the rows whose
// key an outer row holds and only the columns `stmt` reads, then finish it
// over those rows; `pairs`: every row read is paired with its outer rows;
// `scan`: rows a plain statement keeps are read by that scan too.
// `*none_read`, when given, receives no rows of the columns so read (left
// null when the statement ran whole).
namespace {

// The rows of `stmt` over the parallel scan of its table's row groups
// (scan_kept_rows, which computes `flags`), finished alone on the generic
// path, without its WHERE where the read applied it whole (not for
// `none_read`, whose caller runs it again and is given the read's empty
// shape); `reads` names the columns read (`stmt` but the flags it selects).
// None where that read does not apply.
// The scan of scanned_and_finished alone: the rows read and whether the
// read applied the WHERE whole.
Result<std::optional<InnerRows>> scanned(const CorrelatedSubquery& sub, const sql::FromItem::Table& table,
                                         const sql::SelectStatement& reads, const sql::SelectStatement& stmt,
                                         const Split& split, Batch* none_read, const std::vector<PassFlag>& flags) {
  const std::string own = table.alias.value_or(table.table);
  auto columns = columns_read(reads, own, sub.inner_columns);
  if (!columns) return std::optional<InnerRows>();
  sql::SelectStatement rest = reads;
  rest.where_clause.reset();
  std::optional<std::vector<std::string>> finish;
  if (!none_read && stmt.where_clause) finish = columns_read(rest, own, sub.inner_columns);
  bool applied = false;
  ZARN_ASSIGN_OR_RETURN(auto kept, scan_kept_rows(sub, table, stmt.where_clause, *columns, split,
                                                  finish ? &*finish : nullptr, &applied, flags));
  if (!kept) return std::optional<InnerRows>();
  if (none_read) *none_read = (*kept)->Slice(0, 0);
  return std::optional<InnerRows>(InnerRows{std::move(*kept), applied});
}

Result<std::optional<Batch>> scanned_and_finished(const CorrelatedSubquery& sub, const sql::FromItem::Table& table,
                                                  const sql::SelectStatement& reads, const sql::SelectStatement& stmt,
                                                  const Split& split, Batch* none_read,
                                                  const std::vector<PassFlag>& flags = {}) {
  ZARN_ASSIGN_OR_RETURN(auto kept, scanned(sub, table, reads, stmt, split, none_read, flags));
  if (!kept) return std::optional<Batch>();
  sql::SelectStatement finished = stmt;
  if (kept->where_applied) finished.where_clause.reset();
  ZARN_ASSIGN_OR_RETURN(auto result, run_generic_path(kept->rows, finished, sub.table_path));
  ZARN_ASSIGN_OR_RETURN(Batch rows, execution_result_to_batch(std::move(result)));
  return std::optional<Batch>(std::move(rows));
}

}  // namespace

Result<Batch> run_inner(const CorrelatedSubquery& sub, const Split& split, const sql::SelectStatement& stmt,
                        bool pairs, Batch* none_read, bool scan) {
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
    ZARN_ASSIGN_OR_RETURN(std::optional<Batch> rows, scanned_and_finished(sub, *table, stmt, stmt, split, none_read));
    if (rows) return std::move(*rows);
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

FastPath<InnerRows> read_inner_rows(const CorrelatedSubquery& sub, const Split& split, const sql::SelectStatement& stmt,
                                    Batch* none_read) {
  const auto* table = sub.stmt.from ? sub.stmt.from->as<sql::FromItem::Table>() : nullptr;
  if (!table || !sub.stmt.joins.empty() || !joins::join_fast_paths_enabled()) return not_applicable;
  ZARN_ASSIGN_OR_RETURN(auto rows, scanned(sub, *table, stmt, stmt, split, none_read, {}));
  if (!rows) return not_applicable;
  return std::move(*rows);
}

FastPath<Batch> run_inner_flagged(const CorrelatedSubquery& sub, const Split& split, const sql::SelectStatement& stmt,
                                  const std::vector<PassFlag>& flags) {
  const auto* table = sub.stmt.from ? sub.stmt.from->as<sql::FromItem::Table>() : nullptr;
  if (!table || !sub.stmt.joins.empty() || flags.empty() || !joins::join_fast_paths_enabled() ||
      !route_family_enabled("passflags"))
    return not_applicable;
  // The columns read: the statement's but the flags it selects.
  auto is_flag = [&](std::string_view name) {
    return std::any_of(flags.begin(), flags.end(), [&](const PassFlag& f) { return f.name == name; });
  };
  sql::SelectStatement plain = stmt;
  std::erase_if(plain.columns, [&](const sql::SelectColumn& item) {
    const auto* c = item.as<sql::SelectColumn::ColumnAlias>();
    return c && is_flag(c->column);
  });
  ZARN_ASSIGN_OR_RETURN(std::optional<Batch> rows,
                        scanned_and_finished(sub, *table, plain, stmt, split, nullptr, flags));
  if (!rows) return not_applicable;
  append_route_detail(" (pass flags computed by the scan)");
  return std::move(*rows);
}

}  // namespace decorrelation_internals

}  // namespace zarn::query
