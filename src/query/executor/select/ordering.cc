#include "query/executor/select/ordering.h"

#include <algorithm>
#include <arrow/api.h>
#include <arrow/compute/api.h>

#include <cmath>
#include <mutex>

#include "common/arrow_support.h"
#include "common/format.h"
#include "common/tasks/cancel.h"
#include "common/tasks/parallel.h"
#include "kernels/topk_kernels.h"
#include "query/executor/core/table_names.h"
#include "query/executor/select/expressions.h"
#include "query/executor/select/projection.h"
#include "query/sql_parser/text_utils.h"

namespace zarn::query {

namespace cp = arrow::compute;

namespace {

int column_index(const arrow::Schema& schema, std::string_view name) {
  const auto& fields = schema.fields();
  for (size_t i = 0; i < fields.size(); ++i)
    if (fields[i]->name() == name) return static_cast<int>(i);
  return -1;
}

bool is_identifier_text(std::string_view s) {
  for (char32_t c : sql::utf8_code_points(s)) {
    bool ascii_ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    if (!ascii_ok && c < 0x80) return false;
  }
  return true;
}

// The key column of an item: its text (quotes trimmed), else the part after
// the last '.' when what precedes it reads as an identifier path.
int resolve_sort_key(const arrow::Schema& schema, const sql::OrderByClause& item, int output_width) {
  if (auto position = order_position(item)) return output_width >= 0 ? static_cast<int>(*position) - 1 : -1;
  std::string_view text = trim_double_quotes(item.column);
  int i = column_index(schema, text);
  if (i >= 0) return i;
  size_t dot = text.rfind('.');
  if (dot == std::string_view::npos || !is_identifier_text(text.substr(0, dot))) return -1;
  return column_index(schema, text.substr(dot + 1));
}

// The input with the evaluated ORDER BY expressions appended.
Result<std::shared_ptr<arrow::RecordBatch>> working_batch(const std::shared_ptr<arrow::RecordBatch>& batch,
                                                          const std::vector<sql::OrderByClause>& order_by) {
  std::shared_ptr<arrow::RecordBatch> out = batch;
  for (const auto& item : order_by) {
    if (!item.expr || column_index(*batch->schema(), strip_table_qualifier(item.column)) >= 0) continue;
    ZARN_ASSIGN_OR_RETURN(auto array, evaluate_select_expr(batch, *item.expr));
    auto added = out->AddColumn(out->num_columns(), arrow::field(item.column, array->type(), true), array);
    if (!added.ok()) return invalid_data("{}", added.status().ToString());
    out = *added;
  }
  if (out != batch) out = out->ReplaceSchemaMetadata(nullptr);
  return out;
}

// For a float column holding NaN: 1 for NaN, 0 for a number, NULL for NULL;
// null for any other column.
Result<std::shared_ptr<arrow::Array>> nan_marker(const arrow::Array& column) {
  auto build = [&](auto get) -> Result<std::shared_ptr<arrow::Array>> {
    bool any = false;
    for (int64_t r = 0; r < column.length() && !any; ++r) any = !column.IsNull(r) && std::isnan(get(r));
    if (!any) return std::shared_ptr<arrow::Array>();
    arrow::Int8Builder b;
    arrow::Status st = b.Reserve(column.length());
    for (int64_t r = 0; r < column.length() && st.ok(); ++r)
      st = column.IsNull(r) ? b.AppendNull() : b.Append(std::isnan(get(r)) ? 1 : 0);
    std::shared_ptr<arrow::Array> out;
    if (st.ok()) st = b.Finish(&out);
    if (!st.ok()) return invalid_data("{}", st.ToString());
    return out;
  };
  switch (column.type_id()) {
    case arrow::Type::DOUBLE: {
      const auto& a = static_cast<const arrow::DoubleArray&>(column);
      return build([&](int64_t r) { return a.Value(r); });
    }
    case arrow::Type::FLOAT: {
      const auto& a = static_cast<const arrow::FloatArray&>(column);
      return build([&](int64_t r) { return static_cast<double>(a.Value(r)); });
    }
    default: return std::shared_ptr<arrow::Array>();
  }
}

// A dictionary key as the ranks of its values in their own order (equal
// values one rank), NULL where the row's value is: it sorts as the values
// would, without decoding them. Null for any other column.
Result<std::shared_ptr<arrow::Array>> dictionary_ranks(const arrow::Array& column) {
  if (column.type_id() != arrow::Type::DICTIONARY) return std::shared_ptr<arrow::Array>();
  const auto& d = static_cast<const arrow::DictionaryArray&>(column);
  const std::shared_ptr<arrow::Array>& values = d.dictionary();
  auto order = cp::SortIndices(*values, cp::ArraySortOptions(cp::SortOrder::Ascending, cp::NullPlacement::AtEnd));
  if (!order.ok()) return invalid_data("{}", order.status().ToString());
  const auto& sorted = static_cast<const arrow::UInt64Array&>(**order);
  std::vector<int32_t> rank(static_cast<size_t>(values->length()), -1);
  int32_t next = -1;
  for (int64_t i = 0; i < sorted.length(); ++i) {
    const auto v = static_cast<int64_t>(sorted.Value(i));
    if (values->IsNull(v)) continue;
    const bool same = i > 0 && values->RangeEquals(v, v + 1, static_cast<int64_t>(sorted.Value(i - 1)), values);
    rank[static_cast<size_t>(v)] = same ? next : ++next;
  }
  arrow::Int32Builder b;
  arrow::Status st = b.Reserve(d.length());
  for (int64_t r = 0; r < d.length() && st.ok(); ++r) {
    const int64_t k = d.IsNull(r) ? -1 : d.GetValueIndex(r);
    if (k < 0 || k >= values->length() || rank[static_cast<size_t>(k)] < 0) b.UnsafeAppendNull();
    else b.UnsafeAppend(rank[static_cast<size_t>(k)]);
  }
  std::shared_ptr<arrow::Array> out;
  if (st.ok()) st = b.Finish(&out);
  if (!st.ok()) return invalid_data("{}", st.ToString());
  return out;
}

// The sorted positions of `work` (null when no item names a key column).
Result<std::shared_ptr<arrow::Array>> sort_indices(const std::shared_ptr<arrow::RecordBatch>& work,
                                                   const std::vector<sql::OrderByClause>& order_by,
                                                   int output_width) {
  ZARN_TRY(check_cancelled());
  // Sorting runs over a copy that may carry one NaN marker per float key:
  // NaN orders as greater than every number (after them ascending, before
  // them descending), whatever the NULL placement, a strict weak order.
  std::vector<cp::SortKey> keys;
  arrow::FieldVector sort_fields = work->schema()->fields();
  arrow::ArrayVector sort_columns = work->columns();
  for (const auto& item : order_by) {
    int i = resolve_sort_key(*work->schema(), item, output_width);
    if (i < 0) continue;
    const bool nulls_first = item.nulls_first.value_or(item.descending);
    const auto order = item.descending ? cp::SortOrder::Descending : cp::SortOrder::Ascending;
    const auto placement = nulls_first ? cp::NullPlacement::AtStart : cp::NullPlacement::AtEnd;
    ZARN_ASSIGN_OR_RETURN(auto marker, nan_marker(*work->column(i)));
    if (marker) {
      keys.emplace_back(arrow::FieldRef(static_cast<int>(sort_columns.size())), order, placement);
      sort_fields.push_back(arrow::field("", marker->type()));
      sort_columns.push_back(marker);
    }
    ZARN_ASSIGN_OR_RETURN(auto ranks, dictionary_ranks(*work->column(i)));
    if (ranks) {
      // The sort reads the ranks in place of the dictionary it cannot read.
      keys.emplace_back(arrow::FieldRef(static_cast<int>(sort_columns.size())), order, placement);
      sort_fields.push_back(arrow::field("", ranks->type()));
      sort_columns.push_back(ranks);
      continue;
    }
    keys.emplace_back(arrow::FieldRef(i), order, placement);
  }
  if (keys.empty()) return std::shared_ptr<arrow::Array>();
  if (keys.size() == 1) {
    // One key: the array sort, faster than the batch sort and as stable.
    const auto& column = sort_columns[static_cast<size_t>(*keys[0].target.field_path()->indices().begin())];
    auto indices = cp::SortIndices(*column, cp::ArraySortOptions(keys[0].order, keys[0].null_placement));
    if (!indices.ok()) return invalid_data("{}", indices.status().ToString());
    return *indices;
  }
  auto sort_batch = arrow::RecordBatch::Make(arrow::schema(sort_fields), work->num_rows(), sort_columns);
  auto indices = cp::SortIndices(arrow::Datum(sort_batch), cp::SortOptions(keys));
  if (!indices.ok()) return invalid_data("{}", indices.status().ToString());
  ZARN_TRY(check_cancelled());
  return *indices;
}

// One ORDER BY key over an Arrow column, read as the selection reads keys.
struct ArrowKeyColumn {
  storage::TopkKey key;
  const arrow::Array* array = nullptr;
  int width = 0;  // bytes of an integer or temporal value
  const void* values = nullptr;
  const arrow::StringArray* text = nullptr;
  const arrow::LargeStringArray* large_text = nullptr;

  storage::KeyCell cell(int64_t r) const {
    storage::KeyCell c;
    if (array->IsNull(r)) return c;
    c.null = false;
    switch (key.kind) {
      case storage::TopkKeyKind::Integer:
        switch (width) {
          case 1: c.integer = static_cast<const int8_t*>(values)[r]; break;
          case 2: c.integer = static_cast<const int16_t*>(values)[r]; break;
          case 4: c.integer = static_cast<const int32_t*>(values)[r]; break;
          default: c.integer = static_cast<const int64_t*>(values)[r]; break;
        }
        break;
      case storage::TopkKeyKind::Real:
        c.real = width == 4 ? double(static_cast<const float*>(values)[r]) : static_cast<const double*>(values)[r];
        break;
      default: {
        const std::string_view v = text ? text->GetView(r) : large_text->GetView(r);
        c.text = v;
        break;
      }
    }
    return c;
  }
};

// How the selection reads a column; false for kinds it does not order
// (unsigned integers that may pass Int64, booleans, dictionaries, ...).
bool bind_arrow_key(const std::shared_ptr<arrow::Array>& array, ArrowKeyColumn& out) {
  out.array = array.get();
  const auto& data = *array->data();
  auto integer = [&](int width) {
    out.key.kind = storage::TopkKeyKind::Integer;
    out.width = width;
    out.values = data.buffers.size() > 1 && data.buffers[1] ? data.buffers[1]->data() + data.offset * width : nullptr;
    return out.values != nullptr || array->length() == 0;
  };
  switch (array->type_id()) {
    case arrow::Type::INT8: return integer(1);
    case arrow::Type::INT16: return integer(2);
    case arrow::Type::INT32:
    case arrow::Type::DATE32: return integer(4);
    case arrow::Type::INT64:
    case arrow::Type::DATE64:
    case arrow::Type::TIMESTAMP: return integer(8);
    case arrow::Type::FLOAT:
    case arrow::Type::DOUBLE: {
      const bool ok = integer(array->type_id() == arrow::Type::FLOAT ? 4 : 8);
      out.key.kind = storage::TopkKeyKind::Real;
      return ok;
    }
    case arrow::Type::STRING:
      out.key.kind = storage::TopkKeyKind::Text;
      out.text = static_cast<const arrow::StringArray*>(array.get());
      return true;
    case arrow::Type::LARGE_STRING:
      out.key.kind = storage::TopkKeyKind::Text;
      out.large_text = static_cast<const arrow::LargeStringArray*>(array.get());
      return true;
    default: return false;
  }
}

// The largest budget chosen by selection rather than by a sort.
constexpr uint64_t kMaxSelectedRows = 100000;

// Below this many rows a pool task costs more than the rows it ranks.
constexpr int64_t kParallelSelectRows = 65536;

// The positions of the first `budget` rows of `work` in ORDER BY order
// (ties in input order), without sorting the rest: each part of the rows
// keeps its own bounded selection and the selections are merged. The order
// is the sort's (NULLS FIRST/LAST, NaN after every number, -0.0 equal to
// 0.0). Null when no item names a key column; not applicable for key kinds
// the selection does not read.
FastPath<std::shared_ptr<arrow::Array>> select_first_rows(const std::shared_ptr<arrow::RecordBatch>& work,
                                                          const std::vector<sql::OrderByClause>& order_by,
                                                          int output_width, uint64_t budget) {
  std::vector<ArrowKeyColumn> columns;
  for (const auto& item : order_by) {
    int i = resolve_sort_key(*work->schema(), item, output_width);
    if (i < 0) continue;
    ArrowKeyColumn column;
    column.key.descending = item.descending;
    column.key.nulls_first = item.nulls_first.value_or(item.descending);
    if (!bind_arrow_key(work->column(i), column)) return not_applicable;
    columns.push_back(column);
  }
  if (columns.empty()) return std::shared_ptr<arrow::Array>();
  if (columns.size() > storage::kMaxTopkKeys) return not_applicable;
  std::vector<storage::TopkKey> keys;
  for (const auto& c : columns) keys.push_back(c.key);

  std::mutex merge_lock;
  storage::TopkSelector chosen(keys, budget);
  auto rank = [&](size_t begin, size_t end) {
    storage::TopkSelector part(keys, budget);
    std::array<storage::KeyCell, storage::kMaxTopkKeys> cells;
    const std::span<const storage::KeyCell> row(cells.data(), columns.size());
    for (size_t r = begin; r < end; ++r) {
      for (size_t k = 0; k < columns.size(); ++k) cells[k] = columns[k].cell(int64_t(r));
      part.offer(row, r);
    }
    std::lock_guard<std::mutex> hold(merge_lock);
    chosen.merge(part);
  };
  const size_t rows = size_t(work->num_rows());
  if (work->num_rows() < kParallelSelectRows) rank(0, rows);
  else parallel::for_range(rows, size_t(kParallelSelectRows), rank);

  arrow::UInt64Builder b;
  const std::vector<uint64_t> positions = chosen.ordered_positions();
  arrow::Status st = b.AppendValues(positions);
  std::shared_ptr<arrow::Array> out;
  if (st.ok()) st = b.Finish(&out);
  if (!st.ok()) return invalid_data("{}", st.ToString());
  return out;
}

// Fewer rows than this are gathered on the calling thread: waking the pool
// costs more than the gathers.
constexpr int64_t kPooledGatherRows = 16384;

// The rows of `work` at `take`, each column gathered on its own pool task;
// any failed gather is the answer's error.
Result<std::shared_ptr<arrow::RecordBatch>> gather_rows(const std::shared_ptr<arrow::RecordBatch>& work,
                                                        const std::shared_ptr<arrow::Array>& take) {
  const size_t n = size_t(work->num_columns());
  arrow::ArrayVector columns(n);
  std::vector<arrow::Status> errors(n);
  auto gather = [&](size_t c) {
    auto taken = cp::Take(*work->column(int(c)), *take);
    if (taken.ok()) columns[c] = *taken;
    else errors[c] = taken.status();
  };
  if (take->length() < kPooledGatherRows) {
    for (size_t c = 0; c < n; ++c) gather(c);
  } else {
    parallel::for_each(n, gather);
  }
  for (const arrow::Status& e : errors)
    if (!e.ok()) return invalid_data("{}", e.ToString());
  return arrow::RecordBatch::Make(work->schema(), take->length(), std::move(columns));
}

Result<std::shared_ptr<arrow::RecordBatch>> sort_rows(const std::shared_ptr<arrow::RecordBatch>& batch,
                                                      const std::vector<sql::OrderByClause>& order_by,
                                                      std::optional<uint64_t> budget, int output_width) {
  ZARN_TRY(ensure_arrow_compute());
  ZARN_TRY(check_order_positions(order_by, output_width));
  ZARN_ASSIGN_OR_RETURN(auto work, working_batch(batch, order_by));
  if (budget && *budget == 0) return work->Slice(0, 0);
  std::shared_ptr<arrow::Array> take;
  // A few rows of many: chosen without sorting the others (the selection
  // holds up to about twice the budget; past that the sort is cheaper).
  if (budget && *budget <= static_cast<uint64_t>(work->num_rows()) / 4 && *budget <= kMaxSelectedRows) {
    FastPath<std::shared_ptr<arrow::Array>> first = select_first_rows(work, order_by, output_width, *budget);
    if (first.is_error()) return std::move(first).error();
    if (first.ok()) {
      if (!first.value()) return work;
      take = std::move(first).value();
    }
  }
  if (!take) {
    ZARN_ASSIGN_OR_RETURN(take, sort_indices(work, order_by, output_width));
    if (!take) return work;
    if (budget && *budget < static_cast<uint64_t>(take->length()))
      take = take->Slice(0, static_cast<int64_t>(*budget));
  }
  return gather_rows(work, take);
}

}  // namespace

Result<std::shared_ptr<arrow::RecordBatch>> drop_columns_past(const std::shared_ptr<arrow::RecordBatch>& batch,
                                                              int width) {
  std::shared_ptr<arrow::RecordBatch> out = batch;
  while (out->num_columns() > width) {
    auto removed = out->RemoveColumn(out->num_columns() - 1);
    if (!removed.ok()) return invalid_data("{}", removed.status().ToString());
    out = *removed;
  }
  return out;
}

Result<std::shared_ptr<arrow::Array>> order_indices(const std::shared_ptr<arrow::RecordBatch>& batch,
                                                    const std::vector<sql::OrderByClause>& order_by) {
  ZARN_TRY(ensure_arrow_compute());
  ZARN_TRY(check_order_positions(order_by, -1));
  ZARN_ASSIGN_OR_RETURN(auto work, working_batch(batch, order_by));
  return sort_indices(work, order_by, -1);
}

std::optional<uint64_t> row_budget(const sql::SelectStatement& stmt) {
  if (!stmt.limit) return std::nullopt;
  uint64_t off = stmt.offset.value_or(0);
  return *stmt.limit > UINT64_MAX - off ? UINT64_MAX : *stmt.limit + off;
}

Result<std::shared_ptr<arrow::RecordBatch>> apply_order_by(const std::shared_ptr<arrow::RecordBatch>& batch,
                                                           const std::vector<sql::OrderByClause>& order_by) {
  return sort_rows(batch, order_by, std::nullopt, -1);
}

Result<std::shared_ptr<arrow::RecordBatch>> apply_order_by_with_limit(
    const std::shared_ptr<arrow::RecordBatch>& batch, const std::vector<sql::OrderByClause>& order_by,
    std::optional<uint64_t> budget, int output_width) {
  return sort_rows(batch, order_by, budget, output_width);
}

std::optional<uint64_t> order_position(const sql::OrderByClause& key) {
  if (key.expr || key.column.empty() || key.column.size() > 19) return std::nullopt;
  uint64_t n = 0;
  for (char c : key.column) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + uint64_t(c - '0');
  }
  return n;
}

Status check_order_positions(const std::vector<sql::OrderByClause>& order_by, int width) {
  for (const auto& key : order_by) {
    auto position = order_position(key);
    if (!position) continue;
    if (width < 0) return invalid_input("ORDER BY position {} is not supported here", *position);
    if (*position == 0 || *position > static_cast<uint64_t>(width))
      return invalid_input("ORDER BY position {} is outside the select list (1 to {})", *position, width);
  }
  return ok_status();
}

namespace {

bool is_star(const sql::SelectColumn& c) {
  return c.as<sql::SelectColumn::All>() || c.as<sql::SelectColumn::AllExclude>() ||
         c.as<sql::SelectColumn::AllReplace>() || c.as<sql::SelectColumn::Columns>();
}

}  // namespace

Status resolve_order_positions(sql::SelectStatement& stmt, const std::shared_ptr<arrow::RecordBatch>& input,
                               const std::filesystem::path& table_path) {
  bool any = false;
  for (const auto& key : stmt.order_by) any = any || order_position(key).has_value();
  if (!any) return ok_status();
  // The key of each output column, in output order.
  std::vector<sql::OrderByClause> keys;
  for (const auto& c : stmt.columns) {
    sql::OrderByClause key;
    if (is_star(c)) {
      // A star's columns are what it projects from the input.
      ZARN_ASSIGN_OR_RETURN(auto shown, project_select_list(input->Slice(0, 0), {c}, table_path));
      const auto* replace = c.as<sql::SelectColumn::AllReplace>();
      for (const auto& field : shown->schema()->fields()) {
        sql::OrderByClause k;
        k.column = field->name();
        if (replace)
          for (const auto& [expr, name] : replace->replacements)
            if (name == field->name()) {
              k.column = format("__zarn_position_{}", keys.size() + 1);
              k.expr.emplace(expr);
            }
        keys.push_back(std::move(k));
      }
      continue;
    }
    if (auto* col = c.as<sql::SelectColumn::Column>()) {
      key.column = col->name;
    } else if (auto* alias = c.as<sql::SelectColumn::ColumnAlias>()) {
      key.column = alias->column;
    } else if (auto* e = c.as<sql::SelectColumn::Expression>()) {
      // Under a name of its own: an alias may repeat an input column's name.
      key.column = format("__zarn_position_{}", keys.size() + 1);
      key.expr.emplace(e->expr);
    } else {
      return invalid_input("ORDER BY position cannot name this select item");
    }
    keys.push_back(std::move(key));
  }
  ZARN_TRY(check_order_positions(stmt.order_by, static_cast<int>(keys.size())));
  for (auto& key : stmt.order_by) {
    auto position = order_position(key);
    if (!position) continue;
    const sql::OrderByClause& item = keys[*position - 1];
    key.column = item.column;
    key.expr = item.expr;
  }
  return ok_status();
}

std::shared_ptr<arrow::RecordBatch> apply_limit_offset(const std::shared_ptr<arrow::RecordBatch>& batch,
                                                       std::optional<uint64_t> limit, std::optional<uint64_t> offset) {
  const uint64_t rows = static_cast<uint64_t>(batch->num_rows());
  const uint64_t start = offset.value_or(0);
  if (start >= rows) return batch->Slice(0, 0);
  uint64_t end = rows;
  if (limit && *limit < rows - start) end = start + *limit;
  return batch->Slice(static_cast<int64_t>(start), static_cast<int64_t>(end - start));
}

Status check_order_names(const arrow::Schema& input, const sql::SelectStatement& stmt) {
  for (const auto& item : stmt.order_by) {
    if (item.expr || order_position(item) || resolve_sort_key(input, item, -1) >= 0) continue;
    const std::string_view name = trim_double_quotes(item.column);
    // A grouped output names its aggregates by their text ("COUNT(*)").
    if (name.find('(') != std::string_view::npos) continue;
    const bool aliased = std::ranges::any_of(stmt.columns, [&](const sql::SelectColumn& c) {
      if (const auto* e = c.as<sql::SelectColumn::Expression>()) return e->alias && trim_double_quotes(*e->alias) == name;
      if (const auto* a = c.as<sql::SelectColumn::ColumnAlias>()) return trim_double_quotes(a->alias) == name;
      if (const auto* g = c.as<sql::SelectColumn::Aggregate>()) return g->alias && trim_double_quotes(*g->alias) == name;
      if (const auto* w = c.as<sql::SelectColumn::WindowFunction>()) return w->alias && trim_double_quotes(*w->alias) == name;
      return false;
    });
    if (!aliased) return not_found("Column '{}' not found", name);
  }
  return ok_status();
}

}  // namespace zarn::query
