#include "query/executor/routes/deep_offset.h"

#include <arrow/api.h>

#include <algorithm>
#include <unordered_map>

#include "query/executor/aggregation/driver.h"
#include "query/executor/core/context.h"
#include "query/executor/core/table_names.h"
#include "query/executor/select/generic_path.h"
#include "query/executor/select/ordering.h"
#include "query/executor/select/projection.h"
#include "query/executor/window/window_functions.h"
#include "storage/api/merged_reads.h"
#include "storage/api/scan_kernels.h"

namespace zarn::query::routes {

namespace {

using Batch = std::shared_ptr<arrow::RecordBatch>;

constexpr uint64_t kCounterSpan = 4096;
constexpr size_t kMaxDistinct = 1024;

// Distinct keys ascending with their counts; none past the limits above.
std::optional<std::vector<std::pair<int64_t, uint64_t>>> key_counts(std::span<const int64_t> keys) {
  auto [lo, hi] = std::minmax_element(keys.begin(), keys.end());
  const int64_t min = *lo, max = *hi;
  std::vector<std::pair<int64_t, uint64_t>> out;
  // The span as unsigned: max - min can exceed INT64_MAX.
  const uint64_t span = static_cast<uint64_t>(max) - static_cast<uint64_t>(min);
  if (span < kCounterSpan) {
    std::vector<uint64_t> counts(span + 1, 0);
    for (int64_t k : keys) ++counts[static_cast<uint64_t>(k) - static_cast<uint64_t>(min)];
    for (uint64_t i = 0; i <= span; ++i)
      if (counts[i] != 0) out.emplace_back(static_cast<int64_t>(static_cast<uint64_t>(min) + i), counts[i]);
    return out;
  }
  std::unordered_map<int64_t, uint64_t> counts;
  for (int64_t k : keys) {
    ++counts[k];
    if (counts.size() > kMaxDistinct) return std::nullopt;
  }
  out.assign(counts.begin(), counts.end());
  std::sort(out.begin(), out.end());
  return out;
}

bool plain_column_item(const sql::SelectColumn& c) {
  return c.as<sql::SelectColumn::Column>() || c.as<sql::SelectColumn::ColumnAlias>();
}

// The table column an ORDER BY key names, or none (expressions, positions,
// names the table lacks).
std::optional<std::string> key_column(const BoundSelect& bound, const sql::OrderByClause& key) {
  if (key.expr || key.descending || order_position(key)) return std::nullopt;
  std::string name(strip_table_qualifier(key.column));
  if (bound.column(name).kind == BoundColumn::Kind::unknown) return std::nullopt;
  return name;
}

bool shape_fits(const sql::SelectStatement& s) {
  if (s.where_clause || !s.group_by.empty() || !s.group_by_exprs.empty() || s.having || !s.joins.empty() ||
      s.distinct || s.distinct_on || s.window_row_number_limit || !s.limit || s.order_by.size() != 2)
    return false;
  if (!s.from || !s.from->as<sql::FromItem::Table>()) return false;
  if (s.columns.size() == 1 && s.columns[0].as<sql::SelectColumn::All>()) return true;
  return !s.columns.empty() && std::all_of(s.columns.begin(), s.columns.end(), plain_column_item);
}

// The columns the candidates are read with: every column for a star, else
// the sort keys and the selected columns.
std::optional<std::vector<std::string>> columns_to_read(const sql::SelectStatement& s, const std::string& a,
                                                        const std::string& b) {
  if (s.columns[0].as<sql::SelectColumn::All>()) return std::nullopt;
  std::vector<std::string> names{a, b};
  for (const auto& c : s.columns) {
    const std::string& name =
        c.as<sql::SelectColumn::Column>() ? c.as<sql::SelectColumn::Column>()->name : c.as<sql::SelectColumn::ColumnAlias>()->column;
    names.emplace_back(strip_table_qualifier(name));
  }
  return names;
}

// The candidate rows in table order. On a settled table positions are the
// rows of the merged read; otherwise the rows are taken by id and put back
// in the order of the key read.
Result<Batch> read_candidates(storage::TableStorage& table, const Batch& keys, bool settled,
                              const std::vector<uint64_t>& positions,
                              const std::optional<std::vector<std::string>>& names) {
  if (settled) return storage::read_projected_to_arrow(table, positions, names);
  const auto& id_column = static_cast<const arrow::Int64Array&>(*keys->GetColumnByName("_id"));
  std::vector<uint64_t> ids;
  ids.reserve(positions.size());
  std::unordered_map<uint64_t, uint64_t> rank;
  for (uint64_t p : positions) {
    const auto id = static_cast<uint64_t>(id_column.Value(static_cast<int64_t>(p)));
    rank.emplace(id, ids.size());
    ids.push_back(id);
  }
  ZARN_ASSIGN_OR_RETURN(Batch rows, storage::take_rows_by_ids(table, ids));
  std::optional<std::vector<uint64_t>> got = storage::batch_row_ids(*rows);
  if (!got) return rows;
  std::vector<uint32_t> order(got->size());
  for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](uint32_t x, uint32_t y) {
    auto rx = rank.find((*got)[x]), ry = rank.find((*got)[y]);
    return (rx == rank.end() ? UINT64_MAX : rx->second) < (ry == rank.end() ? UINT64_MAX : ry->second);
  });
  return storage::take_batch_rows(rows, order);
}

// SELECT ... FROM t LIMIT n OFFSET m without ORDER BY: the rows of the
// window in table order, read from where it starts (the merged read skips
// the rows before it without building them).
bool unordered_window_fits(const sql::SelectStatement& s) {
  if (s.where_clause || !s.group_by.empty() || !s.group_by_exprs.empty() || s.having || !s.joins.empty() ||
      s.distinct || s.distinct_on || s.window_row_number_limit || !s.order_by.empty() || s.offset.value_or(0) == 0)
    return false;
  if (!s.from || !s.from->as<sql::FromItem::Table>()) return false;
  return !statement_aggregates(s) && !has_window_items(s);
}

Result<std::optional<ExecutionResult>> read_window(storage::TableStorage& table, const sql::SelectStatement& stmt,
                                                   const std::filesystem::path& table_path) {
  Batch rows;
  std::optional<std::vector<uint64_t>> positions;
  // While every live row lies in the file, only the window's rows are read,
  // by their positions.
  if (storage::table_rows_in_file(table))
    positions = storage::live_row_positions(table, *stmt.offset, stmt.limit.value_or(UINT64_MAX));
  if (positions && !positions->empty()) {
    ZARN_ASSIGN_OR_RETURN(rows, storage::read_projected_to_arrow(table, *positions, std::nullopt));
    if (static_cast<uint64_t>(rows->num_rows()) != positions->size()) return std::nullopt;
  } else {
    ZARN_ASSIGN_OR_RETURN(rows, storage::read_rows_to_arrow(table, std::nullopt, *stmt.offset, stmt.limit));
  }
  rows = decode_dictionary_columns(rows);
  sql::SelectStatement rest;
  rest.columns = stmt.columns;
  rest.from = stmt.from;
  ZARN_ASSIGN_OR_RETURN(ExecutionResult answer, run_generic_path(std::move(rows), rest, table_path));
  return answer;
}

Result<std::optional<ExecutionResult>> run_route(const BoundSelect& bound, const sql::SelectStatement& stmt) {
  storage::TableStorage& table = *bound.table.storage;
  const std::filesystem::path& table_path = bound.table.path;
  const uint64_t offset = stmt.offset.value_or(0);
  const uint64_t limit = *stmt.limit;
  if (limit == 0 || limit > UINT64_MAX - offset) return std::nullopt;
  const uint64_t budget = limit + offset;
  std::optional<std::string> a = key_column(bound, stmt.order_by[0]);
  std::optional<std::string> b = key_column(bound, stmt.order_by[1]);
  if (!a || !b) return std::nullopt;

  const bool settled = storage::table_is_settled(table);
  std::vector<std::string> key_read{*a};
  if (!settled && *a != "_id") key_read.insert(key_read.begin(), "_id");
  ZARN_ASSIGN_OR_RETURN(Batch keys, storage::read_rows_to_arrow(table, key_read, 0, std::nullopt));
  std::shared_ptr<arrow::Array> key_array = keys->GetColumnByName(*a);
  if (!key_array || key_array->type_id() != arrow::Type::INT64 || key_array->null_count() != 0) return std::nullopt;
  if (!settled && !keys->GetColumnByName("_id")) return std::nullopt;
  if (static_cast<uint64_t>(key_array->length()) <= budget) return std::nullopt;
  const auto& typed = static_cast<const arrow::Int64Array&>(*key_array);
  std::optional<DeepOffsetCandidates> picked =
      deep_offset_candidates(std::span(typed.raw_values(), static_cast<size_t>(typed.length())), budget, offset);
  if (!picked) return std::nullopt;

  ZARN_ASSIGN_OR_RETURN(Batch rows,
                        read_candidates(table, keys, settled, picked->positions, columns_to_read(stmt, *a, *b)));
  // A write between the two reads moved rows: the general road answers.
  if (static_cast<uint64_t>(rows->num_rows()) != picked->positions.size()) return std::nullopt;
  rows = decode_dictionary_columns(rows);
  sql::SelectStatement rest = stmt;
  rest.offset = offset - picked->rows_before;
  ZARN_ASSIGN_OR_RETURN(ExecutionResult answer, run_generic_path(std::move(rows), rest, table_path));
  return answer;
}

}  // namespace

std::optional<DeepOffsetCandidates> deep_offset_candidates(std::span<const int64_t> keys, uint64_t budget,
                                                           uint64_t offset) {
  if (budget == 0 || keys.size() < budget || offset >= budget) return std::nullopt;
  std::optional<std::vector<std::pair<int64_t, uint64_t>>> counts = key_counts(keys);
  if (!counts) return std::nullopt;
  // The window covers the sorted rows [offset, budget): its first row holds
  // key `low`, its last key `high`; rows below `low` are skipped.
  uint64_t seen = 0, rows_before = 0;
  std::optional<int64_t> low, high;
  for (const auto& [key, count] : *counts) {
    if (!low && seen + count > offset) {
      low = key;
      rows_before = seen;
    }
    seen += count;
    if (seen >= budget) {
      high = key;
      break;
    }
  }
  if (!low || !high) return std::nullopt;
  DeepOffsetCandidates out;
  out.rows_before = rows_before;
  out.boundary_only = *low == *high;
  for (size_t i = 0; i < keys.size(); ++i)
    if (keys[i] >= *low && keys[i] <= *high) out.positions.push_back(i);
  return out;
}

FastPath<ExecutionResult> deep_offset_route(const BoundSelect& bound, const sql::SelectStatement& stmt) {
  Result<std::optional<ExecutionResult>> answer = std::optional<ExecutionResult>();
  if (shape_fits(stmt)) answer = run_route(bound, stmt);
  else if (unordered_window_fits(stmt)) answer = read_window(*bound.table.storage, stmt, bound.table.path);
  else return not_applicable;
  // Whatever fails here, the general road answers (and reports it).
  if (!answer.ok() || !*answer) return not_applicable;
  record_route("fast_deep_offset");
  return std::move(**answer);
}

}  // namespace zarn::query::routes
