#include "query/executor/routes/topk/mapped_topk_route.h"

#include <arrow/record_batch.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "common/ascii.h"
#include "kernels/topk_kernels.h"
#include "query/executor/aggregation/driver.h"
#include "query/executor/core/table_names.h"
#include "query/executor/expressions/functions/string_basic.h"
#include "query/executor/select/ordering.h"
#include "query/executor/select/scan_pushdown.h"
#include "query/executor/window/window_functions.h"
#include "storage/api/merged_reads.h"
#include "storage/api/scan_kernels.h"

namespace zarn::query {

namespace {

// Above this many rows the selection holds more than a sort of the rows
// would cost to read; the general road sorts them.
constexpr uint64_t kMaxRowBudget = 100000;

// LENGTH's count; a text of ASCII bytes alone (told eight bytes at a time)
// has one character per byte.
int64_t character_count(std::string_view text) {
  size_t i = 0;
  uint64_t high = 0;
  for (; i + 8 <= text.size(); i += 8) {
    uint64_t word;
    std::memcpy(&word, text.data() + i, 8);
    high |= word;
  }
  for (; i < text.size(); ++i) high |= static_cast<uint8_t>(text[i]);
  if ((high & 0x8080808080808080ULL) == 0) return static_cast<int64_t>(text.size());
  return static_cast<int64_t>(utf8_char_count(text));
}

bool is_length_function(std::string_view name) {
  return iequals_ascii(name, "LENGTH") || iequals_ascii(name, "LEN") || iequals_ascii(name, "CHAR_LENGTH") ||
         iequals_ascii(name, "CHARACTER_LENGTH");
}

struct Keys {
  std::vector<std::string> names;
  std::vector<storage::TopkKey> keys;
  bool any_length = false;
};

// The keys of the ORDER BY as the general road resolves them over the
// table's columns; none for any key it would read otherwise.
std::optional<Keys> order_keys(const sql::SelectStatement& stmt, const BoundSelect& bound) {
  if (stmt.order_by.empty() || stmt.order_by.size() > storage::kMaxTopkKeys) return std::nullopt;
  Keys out;
  for (const sql::OrderByClause& item : stmt.order_by) {
    if (order_position(item)) return std::nullopt;
    storage::TopkKey key;
    key.descending = item.descending;
    key.nulls_first = item.nulls_first.value_or(item.descending);
    std::string name;
    const sql::SqlExpr* expr = item.expr ? &sql::without_parens(*item.expr) : nullptr;
    if (!expr) {
      name = std::string(trim_double_quotes(item.column));
    } else if (const auto* column = expr->as<sql::SqlExpr::Column>()) {
      name = column->name;
      if (name != trim_double_quotes(item.column)) return std::nullopt;
    } else if (const auto* fn = expr->as<sql::SqlExpr::Function>()) {
      // The key's text naming a column would make the general road sort by
      // that column instead.
      if (bound.column(trim_double_quotes(item.column)).type) return std::nullopt;
      if (!is_length_function(fn->name) || fn->args.size() != 1) return std::nullopt;
      const auto* arg = fn->args[0].as<sql::SqlExpr::Column>();
      if (!arg) return std::nullopt;
      name = arg->name;
      if (bound.column(name).type != storage::DataType::String) return std::nullopt;
      key.kind = storage::TopkKeyKind::TextLength;
      key.measure = character_count;
      out.any_length = true;
    } else {
      return std::nullopt;
    }
    const std::optional<storage::DataType> kind = bound.column(name).type;
    if (!kind) return std::nullopt;
    if (key.kind != storage::TopkKeyKind::TextLength) {
      switch (*kind) {
        case storage::DataType::Int64: key.kind = storage::TopkKeyKind::Integer; break;
        case storage::DataType::Float64: key.kind = storage::TopkKeyKind::Real; break;
        case storage::DataType::String: key.kind = storage::TopkKeyKind::Text; break;
        default: return std::nullopt;
      }
    }
    out.names.push_back(std::move(name));
    out.keys.push_back(key);
  }
  return out;
}

// Which statements a route takes.
enum class Shape { Columns, Lengths, Filtered };

FastPath<RouteAnswer> answer(RouteInput& in, Shape shape) {
  const sql::SelectStatement& stmt = in.stmt;
  if (bool(stmt.where_clause) != (shape == Shape::Filtered) || !stmt.joins.empty() || stmt.distinct_on ||
      stmt.window_row_number_limit || statement_aggregates(stmt) || has_window_items(stmt))
    return not_applicable;
  const std::optional<uint64_t> budget = row_budget(stmt);
  if (!budget || *budget == 0 || *budget > kMaxRowBudget) return not_applicable;
  std::optional<Keys> keys = order_keys(stmt, in.bound);
  if (!keys) return not_applicable;
  if (shape != Shape::Filtered && keys->any_length != (shape == Shape::Lengths)) return not_applicable;
  // Only a WHERE the filtered reads answer exactly as the evaluator would.
  std::optional<storage::ScanFilter> filter;
  if (stmt.where_clause) {
    filter = exact_scan_filter(in.table, *stmt.where_clause, in.names);
    if (!filter) return not_applicable;
  }
  // The mapped file must hold every live row as the general road reads it
  // (the scan passes over rows its deletion vectors mark). Without a WHERE
  // the scan reads the order keys alone: cells of other columns may wait,
  // the rows taken by id below carry them.
  const bool scannable = filter ? storage::table_rows_in_file(in.table)
                                : storage::columns_settled_in_file(in.table, keys->names);
  if (!scannable) return not_applicable;
  FastPath<storage::TopkRows> chosen = storage::mapped_topk_rows(in.table.file_object(), keys->names, keys->keys,
                                                                *budget, filter ? &*filter : nullptr);
  if (!chosen.ok()) return std::move(chosen).without_value<RouteAnswer>();
  const std::vector<uint64_t>& ids = chosen.value().ids;
  if (ids.empty()) return not_applicable;
  // The rows go to the general road in table order, read by the ids the
  // scan found; it sorts them (and checks the WHERE again, which every one
  // of them passes).
  FastPath<storage::BatchPtr> rows = storage::take_rows_by_ids_as_read(in.table, ids);
  if (rows.is_error()) return std::move(rows).error();
  if (!rows.ok()) return not_applicable;
  return RouteAnswer::source_batch(std::move(rows).value());
}

}  // namespace

FastPath<RouteAnswer> mapped_topk(RouteInput& input) { return answer(input, Shape::Columns); }

FastPath<RouteAnswer> mapped_length_topk(RouteInput& input) { return answer(input, Shape::Lengths); }

FastPath<RouteAnswer> filtered_topk(RouteInput& input) { return answer(input, Shape::Filtered); }

}  // namespace zarn::query
