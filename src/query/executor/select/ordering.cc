#include "query/executor/select/ordering.h"

#include <arrow/api.h>
#include <arrow/compute/api.h>

#include "common/arrow_support.h"
#include "query/executor/select/expressions.h"
#include "query/executor/table_names.h"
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
int resolve_sort_key(const arrow::Schema& schema, const sql::OrderByClause& item) {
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
    ZARN_ASSIGN_OR_RETURN(auto array, evaluate_select_expr(*batch, *item.expr));
    auto added = out->AddColumn(out->num_columns(), arrow::field(item.column, array->type(), true), array);
    if (!added.ok()) return invalid_data("{}", added.status().ToString());
    out = *added;
  }
  if (out != batch) out = out->ReplaceSchemaMetadata(nullptr);
  return out;
}

Result<std::shared_ptr<arrow::RecordBatch>> sort_rows(const std::shared_ptr<arrow::RecordBatch>& batch,
                                                      const std::vector<sql::OrderByClause>& order_by,
                                                      std::optional<uint64_t> budget) {
  ZARN_TRY(ensure_arrow_compute());
  ZARN_ASSIGN_OR_RETURN(auto work, working_batch(batch, order_by));
  if (budget && *budget == 0) return work->Slice(0, 0);
  std::vector<cp::SortKey> keys;
  for (const auto& item : order_by) {
    int i = resolve_sort_key(*work->schema(), item);
    if (i < 0) continue;
    bool nulls_first = item.nulls_first.value_or(item.descending);
    keys.emplace_back(arrow::FieldRef(i), item.descending ? cp::SortOrder::Descending : cp::SortOrder::Ascending,
                      nulls_first ? cp::NullPlacement::AtStart : cp::NullPlacement::AtEnd);
  }
  if (keys.empty()) return work;
  // Arrow's sort is a stable total order: NaN after every number within its
  // direction, NULLs where the key places them.
  auto indices = cp::SortIndices(arrow::Datum(work), cp::SortOptions(keys));
  if (!indices.ok()) return invalid_data("{}", indices.status().ToString());
  std::shared_ptr<arrow::Array> take = *indices;
  if (budget && *budget < static_cast<uint64_t>(take->length())) take = take->Slice(0, static_cast<int64_t>(*budget));
  auto taken = cp::Take(arrow::Datum(work), arrow::Datum(take));
  if (!taken.ok()) return invalid_data("{}", taken.status().ToString());
  return taken->record_batch();
}

}  // namespace

Result<std::shared_ptr<arrow::RecordBatch>> apply_order_by(const std::shared_ptr<arrow::RecordBatch>& batch,
                                                           const std::vector<sql::OrderByClause>& order_by) {
  return sort_rows(batch, order_by, std::nullopt);
}

Result<std::shared_ptr<arrow::RecordBatch>> apply_order_by_with_limit(
    const std::shared_ptr<arrow::RecordBatch>& batch, const std::vector<sql::OrderByClause>& order_by,
    std::optional<uint64_t> budget) {
  return sort_rows(batch, order_by, budget);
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

}  // namespace zarn::query
