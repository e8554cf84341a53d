#include "query/executor/dml/in_place_routes.h"

#include <arrow/array.h>
#include <arrow/record_batch.h>

#include <bit>
#include <cmath>
#include <unordered_set>

#include "common/ascii.h"
#include "query/executor/context.h"
#include "query/executor/dml/column_values.h"
#include "query/executor/expressions/cast.h"
#include "query/executor/expressions/literals_case.h"
#include "query/executor/expressions/predicate.h"
#include "query/executor/route_switches.h"
#include "query/executor/select/scan_pushdown.h"
#include "storage/engine/in_place_updates.h"
#include "storage/engine/row_change_hooks.h"
#include "storage/index/index_cache.h"
#include "storage/index/index_maintenance.h"
#include "storage/table/table_storage.h"

namespace zarn::query {

namespace {

using data::Value;
using data::ValueKind;
using E = sql::SqlExpr;
using storage::ScanFilter;
using storage::ScanValue;

// The value as the file's eight bytes for the column, after the column rule
// every road applies; none when the rule refuses it (the general road then
// reports that) or the value is NULL.
std::optional<uint64_t> stored_bits(const AssignmentTarget& t) {
  const auto literal = literal_value(*t.expr);
  if (!literal || literal->is_null() || !storage::is_eight_byte_code(t.code)) return std::nullopt;
  auto converted = value_for_column(*literal, t.code, t.column, 1);
  if (!converted.ok()) return std::nullopt;
  return storage::in_place_bits(*converted, t.code);
}

// Rows chosen by one numeric column between two closed bounds.
struct RowRange {
  std::string column;
  double lo = -INFINITY, hi = INFINITY;
};

constexpr double kIdsByPlace = 4096;  // ids of one statement looked up one by one
// 2^53: below it in magnitude a double holds an integer and its neighbours
// exactly; at and past it, the integer itself decides.
constexpr int64_t kExactInteger = int64_t{1} << 53;

// One comparison as closed bounds over the column's values: integers step
// past a strict bound, floats move to the next double.
bool narrow(RowRange& r, storage::ScanOperator op, const ScanValue& v, bool integer_column) {
  double x = 0;
  if (v.kind() == ScanValue::Kind::Int) {
    // 2^53 + 1 would become the double 2^53 and pick that row instead.
    if (v.as_int() >= kExactInteger || v.as_int() <= -kExactInteger) return false;
    x = double(v.as_int());
  } else if (v.kind() == ScanValue::Kind::Float && !integer_column) {
    x = v.as_float();
    if (!std::isfinite(x)) return false;
  } else {
    return false;
  }
  const double below = integer_column ? x - 1 : std::nextafter(x, -INFINITY);
  const double above = integer_column ? x + 1 : std::nextafter(x, INFINITY);
  using Op = storage::ScanOperator;
  switch (op) {
    case Op::Eq: r.lo = std::max(r.lo, x), r.hi = std::min(r.hi, x); return true;
    case Op::Lt: r.hi = std::min(r.hi, below); return true;
    case Op::Le: r.hi = std::min(r.hi, x); return true;
    case Op::Gt: r.lo = std::max(r.lo, above); return true;
    case Op::Ge: r.lo = std::max(r.lo, x); return true;
    default: return false;
  }
}

// The filter as one column's range: comparisons and BETWEEN on that column,
// joined by AND. The filter is exact (exact_scan_filter), so the range picks
// exactly the rows the evaluator keeps.
bool range_of(const ScanFilter& f, RowRange& r, const storage::TableSchema& schema) {
  if (const auto* both = f.as<ScanFilter::And>())
    return range_of(*both->left, r, schema) && range_of(*both->right, r, schema);
  std::string column;
  if (const auto* c = f.as<ScanFilter::Compare>()) column = c->column;
  else if (const auto* b = f.as<ScanFilter::Range>()) column = b->column;
  else return false;
  if (!r.column.empty() && r.column != column) return false;
  r.column = column;
  bool integer_column = true;
  if (column != "_id") {
    const auto at = schema.column_index(column);
    if (!at) return false;
    const storage::StorageTypeCode code = schema.columns[*at].second;
    // Dates and timestamps arrive compared with their days and microseconds.
    if (storage::is_float_code(code)) {
      integer_column = false;
    } else if (!storage::is_int64_code(code) || code == storage::type_code::kUInt64) {
      return false;
    }
  }
  if (const auto* c = f.as<ScanFilter::Compare>()) return narrow(r, c->op, c->value, integer_column);
  const auto* b = f.as<ScanFilter::Range>();
  using Op = storage::ScanOperator;
  if (b->low && !narrow(r, b->low->inclusive ? Op::Ge : Op::Gt, b->low->value, integer_column)) return false;
  if (b->high && !narrow(r, b->high->inclusive ? Op::Le : Op::Lt, b->high->value, integer_column)) return false;
  return true;
}

// A comparison (=, <, <=, >, >=) or BETWEEN bound of a date or timestamp
// column against a text, as closed bounds over the stored days or
// microseconds: the text read as the evaluator reads it beside such a
// column. False for a column not named exactly as the table holds it (the
// evaluator's own resolution decides then), another column kind, another
// operand, and a text that reads as no date or timestamp (the general road
// reports it).
bool calendar_bound(RowRange& r, const storage::TableSchema& schema, const std::string& column,
                    storage::ScanOperator op, const E& operand) {
  const auto at = schema.column_index(column);
  if (!at || (!r.column.empty() && r.column != column)) return false;
  const storage::StorageTypeCode code = schema.columns[*at].second;
  const auto* lit = operand.as<E::Literal>();
  if ((code != storage::type_code::kDate && code != storage::type_code::kTimestamp) || !lit ||
      lit->value.kind() != ValueKind::String)
    return false;
  const std::string& text = lit->value.as_string();
  const std::optional<int64_t> v =
      code == storage::type_code::kDate ? parse_date_to_days(text) : parse_timestamp_micros(text);
  if (!v || (code == storage::type_code::kDate && (*v < INT32_MIN || *v > INT32_MAX))) return false;
  r.column = column;
  return narrow(r, op, ScanValue::from_int(*v), true);
}

// A WHERE of such bounds on one date or timestamp column, joined by AND, as
// that column's range. The filtered reads take no such column, so the
// statement is read here.
bool calendar_range_of(const E& where, RowRange& r, const storage::TableSchema& schema) {
  using Op = storage::ScanOperator;
  if (const auto* p = where.as<E::Paren>()) return calendar_range_of(*p->expr, r, schema);
  if (const auto* bt = where.as<E::Between>())
    return !bt->negated && calendar_bound(r, schema, bt->column, Op::Ge, *bt->low) &&
           calendar_bound(r, schema, bt->column, Op::Le, *bt->high);
  const auto* b = where.as<E::BinaryOp>();
  if (!b) return false;
  if (b->op == sql::BinaryOperator::And)
    return calendar_range_of(*b->left, r, schema) && calendar_range_of(*b->right, r, schema);
  const bool column_left = b->left->is<E::Column>();
  const E& column = column_left ? *b->left : *b->right;
  const auto* named = column.as<E::Column>();
  if (!named) return false;
  std::optional<Op> op;
  switch (column_left ? b->op : mirror_comparison(b->op)) {
    case sql::BinaryOperator::Eq: op = Op::Eq; break;
    case sql::BinaryOperator::Lt: op = Op::Lt; break;
    case sql::BinaryOperator::Le: op = Op::Le; break;
    case sql::BinaryOperator::Gt: op = Op::Gt; break;
    case sql::BinaryOperator::Ge: op = Op::Ge; break;
    default: return false;
  }
  return calendar_bound(r, schema, named->name, *op, column_left ? *b->right : *b->left);
}

// Whether the general road would check the updated rows: UNIQUE and
// PRIMARY KEY of an assigned column against the other rows, CHECK and
// FOREIGN KEY of any column. NOT NULL always holds here (no literal taken
// is NULL), and a DEFAULT plays no part in an UPDATE.
bool needs_row_checks(const storage::TableSchema& schema, const std::vector<AssignmentTarget>& targets) {
  for (const AssignmentTarget& t : targets)
    if (t.meta.primary_key || t.meta.unique || t.meta.autoincrement) return true;
  for (const storage::ColumnMeta& m : schema.column_meta)
    if (m.check || m.foreign_key) return true;
  return false;
}

}  // namespace

FastPath<uint64_t> update_in_place(storage::TableStorage& table, const std::string& table_name,
                                   const std::vector<AssignmentTarget>& targets,
                                   const std::optional<sql::SqlExpr>& where) {
  if (!where || targets.empty() || !route_family_enabled("inplace")) return not_applicable;
  std::vector<storage::InPlaceColumn> columns;
  std::unordered_set<std::string> seen;
  for (const AssignmentTarget& t : targets) {
    const auto bits = stored_bits(t);
    if (!bits || !seen.insert(t.column).second) return not_applicable;
    columns.push_back(storage::InPlaceColumn{t.column, {*bits}});
  }
  if (storage::table_has_indexes(table.file_object().path())) return not_applicable;
  const auto filter = exact_scan_filter(table, *where, {table_name});
  RowRange range;
  {
    // Held only while the statement is read: the write takes locks of its own.
    const auto schema = table.file_object().read_schema();
    if (needs_row_checks(*schema, targets)) return not_applicable;
    if (filter ? !range_of(*filter, range, *schema) : !calendar_range_of(*where, range, *schema))
      return not_applicable;
  }
  if (range.lo > range.hi) return not_applicable;  // the general road answers 0 cheaply enough
  if (range.column == "_id") {
    // Ids are the rows' places in their groups: a short run of them is
    // found without reading any column.
    const double first = std::max(range.lo, 0.0);
    if (range.hi < first) return not_applicable;
    if (range.hi - first >= kIdsByPlace) return not_applicable;
    std::vector<uint64_t> ids;
    for (double id = first; id <= range.hi; ++id) ids.push_back(uint64_t(id));
    for (auto& c : columns) c.bits.assign(ids.size(), c.bits[0]);
    FastPath<std::vector<uint64_t>> done = storage::write_cells_in_place(table, ids, columns);
    if (!done.ok()) return std::move(done).without_value<uint64_t>();
    record_route("update_point_in_place");
    uint64_t rows = 0;
    for (uint64_t found : done.value()) rows += found;
    return rows;
  }
  FastPath<uint64_t> done = storage::write_range_in_place(table, range.column, range.lo, range.hi, columns);
  if (done.ok()) record_route("update_range_in_place");
  return done;
}

FastPath<uint64_t> update_rows_in_place(storage::TableStorage& table, const std::vector<AssignmentTarget>& targets,
                                        const arrow::RecordBatch& chosen,
                                        const std::vector<storage::CellUpdate>& cells) {
  const int64_t n = chosen.num_rows();
  if (n == 0 || targets.empty() || !route_family_enabled("inplace")) return not_applicable;
  // Derived cells (a vector column's quantized copy) are no numbers.
  if (cells.size() != targets.size() * size_t(n)) return not_applicable;
  const auto ids_column = chosen.GetColumnByName("_id");
  if (!ids_column || ids_column->type_id() != arrow::Type::INT64) return not_applicable;
  const auto& ids = static_cast<const arrow::Int64Array&>(*ids_column);
  const std::filesystem::path path(table.file_object().path());
  const bool indexed = storage::table_has_indexes(path);
  const std::vector<std::string> index_columns = indexed ? storage::indexed_columns(path) : std::vector<std::string>{};
  std::unordered_set<std::string> seen;
  std::vector<std::shared_ptr<arrow::Array>> old_cells;
  for (const AssignmentTarget& t : targets) {
    if (!storage::is_eight_byte_code(t.code) || !seen.insert(t.column).second) return not_applicable;
    // Compared as a column lookup compares names: no spelling of an indexed
    // column passes as unindexed.
    for (const std::string& c : index_columns)
      if (iequals_ascii(c, t.column)) return not_applicable;
    old_cells.push_back(chosen.GetColumnByName(t.column));
    if (!old_cells.back()) return not_applicable;
  }

  // A NULL that stays NULL changes nothing: a row all of whose new cells are
  // such is left out of the write (still counted). The file cannot take a
  // NULL in place of a number.
  std::vector<storage::InPlaceColumn> columns;
  for (const AssignmentTarget& t : targets) columns.push_back(storage::InPlaceColumn{t.column, {}});
  std::vector<uint64_t> written_ids;
  for (int64_t r = 0; r < n; ++r) {
    size_t unchanged_nulls = 0;
    for (size_t j = 0; j < targets.size(); ++j) {
      const storage::CellUpdate& cell = cells[j * size_t(n) + size_t(r)];
      if (cell.column != targets[j].column || cell.row_id != uint64_t(ids.Value(r))) return not_applicable;
      if (cell.value.is_null()) {
        if (!old_cells[j]->IsNull(r)) return not_applicable;
        ++unchanged_nulls;
      }
    }
    if (unchanged_nulls == targets.size()) continue;
    if (unchanged_nulls != 0) return not_applicable;
    for (size_t j = 0; j < targets.size(); ++j) {
      const auto bits = storage::in_place_bits(cells[j * size_t(n) + size_t(r)].value, targets[j].code);
      if (!bits) return not_applicable;
      columns[j].bits.push_back(*bits);
    }
    written_ids.push_back(uint64_t(ids.Value(r)));
  }
  if (!written_ids.empty()) {
    storage::notify_rows_changing(path);
    FastPath<std::vector<uint64_t>> done = storage::write_cells_in_place(table, written_ids, columns);
    if (!done.ok()) return std::move(done).without_value<uint64_t>();
    storage::notify_rows_changed(path, storage::RowChangeKind::Replaced, written_ids);
    // No key changed: the cached indexes go on describing the table.
    if (indexed) storage::keep_index_manager_through_write(path);
  }
  return uint64_t(n);
}

}  // namespace zarn::query
