#include "query/executor/set_operations/row_sets.h"

#include <arrow/api.h>
#include <arrow/compute/api.h>

#include <algorithm>
#include <span>

#include "common/arrow_support.h"
#include "common/memory.h"
#include "common/tasks/parallel.h"
#include "kernels/gather/byte_gather.h"
#include "query/executor/aggregation/group_keys.h"
#include "query/executor/select/projection.h"

namespace zarn::query {

Result<BatchPtr> take_batch_rows(const BatchPtr& batch, const std::vector<int64_t>& rows) {
  arrow::Int64Builder ib;
  arrow::Status st = ib.Reserve(static_cast<int64_t>(rows.size()));
  for (size_t i = 0; i < rows.size() && st.ok(); ++i) st = rows[i] < 0 ? ib.AppendNull() : ib.Append(rows[i]);
  std::shared_ptr<arrow::Array> indices;
  if (st.ok()) st = ib.Finish(&indices);
  if (!st.ok()) return invalid_data("{}", st.ToString());
  ZARN_TRY(ensure_arrow_compute());
  // Many rows: one gather per column, side by side, texts in slices of rows
  // (the groups' wide text columns of a grouping by source rows were
  // gathered one after another on one thread).
  constexpr size_t kSideBySideRows = size_t{1} << 14;
  const auto width = static_cast<size_t>(batch->num_columns());
  if (rows.size() >= kSideBySideRows) {
    arrow::ArrayVector columns(width);
    std::vector<arrow::Status> failed(width);
    const bool no_null_rows = std::all_of(rows.begin(), rows.end(), [](int64_t r) { return r >= 0; });
    parallel::for_each(width, [&](size_t c) {
      const auto& column = batch->column(static_cast<int>(c));
      if (no_null_rows) {
        auto gathered = kernels::gather_bytes(*column, std::span<const int64_t>(rows));
        if (gathered.ok() && *gathered) {
          columns[c] = std::move(*gathered);
          return;
        }
      }
      auto t = arrow::compute::Take(*column, *indices);
      if (t.ok()) columns[c] = std::move(*t);
      else failed[c] = t.status();
    });
    for (const auto& f : failed)
      if (!f.ok()) return invalid_data("{}", f.ToString());
    return arrow::RecordBatch::Make(batch->schema(), static_cast<int64_t>(rows.size()), std::move(columns));
  }
  auto taken = arrow::compute::Take(arrow::Datum(batch), arrow::Datum(indices));
  if (!taken.ok()) return invalid_data("{}", taken.status().ToString());
  return taken->record_batch();
}

namespace {

Result<BatchPtr> first_rows_of_groups(const BatchPtr& batch, const std::vector<std::shared_ptr<arrow::Array>>& keys) {
  if (batch->num_rows() <= 1 || keys.empty()) return batch;
  AggregationBudget budget = AggregationBudget::from_environment();
  ZARN_ASSIGN_OR_RETURN(Groups groups, assign_groups(keys, batch->num_rows(), GroupRoute::Auto, &budget));
  if (static_cast<int64_t>(groups.count()) == batch->num_rows()) return batch;
  return take_batch_rows(batch, groups.first_row);
}

Result<std::shared_ptr<arrow::Array>> cast_to(const std::shared_ptr<arrow::Array>& array,
                                              const std::shared_ptr<arrow::DataType>& type) {
  ZARN_TRY(ensure_arrow_compute());
  // Dates are read from integers through their 32-bit day count.
  if (type->id() == arrow::Type::DATE32 && arrow::is_integer(array->type_id()) &&
      array->type_id() != arrow::Type::INT32) {
    auto days = arrow::compute::Cast(*array, arrow::int32());
    if (!days.ok()) return invalid_data("{}", days.status().ToString());
    return cast_to(*days, type);
  }
  auto cast = arrow::compute::Cast(*array, type);
  if (!cast.ok()) return invalid_data("{}", cast.status().ToString());
  return *cast;
}

bool integer_kind(const arrow::DataType& t) { return arrow::is_integer(t.id()); }
bool is_date_or_time(const arrow::DataType& t) {
  return t.id() == arrow::Type::DATE32 || t.id() == arrow::Type::TIMESTAMP;
}

// One type for a pair of columns that hold the same kind of values in two
// widths or readings: integers of any width and sign widen to Int64, floats
// to Float64, texts and binaries to their 64-bit-offset forms, and an
// integer beside a date or timestamp column is read as that kind (the
// integer form those values take in some reads). Null when there is none.
std::shared_ptr<arrow::DataType> common_type(const arrow::DataType& a, const arrow::DataType& b) {
  using T = arrow::Type;
  auto both = [&](T::type x, T::type y) {
    return (a.id() == x || a.id() == y) && (b.id() == x || b.id() == y);
  };
  if (integer_kind(a) && integer_kind(b)) return arrow::int64();
  if (both(T::FLOAT, T::DOUBLE)) return arrow::float64();
  if (both(T::STRING, T::LARGE_STRING)) return arrow::large_utf8();
  if (both(T::BINARY, T::LARGE_BINARY)) return arrow::large_binary();
  if (is_date_or_time(a) && integer_kind(b)) return a.GetSharedPtr();
  if (integer_kind(a) && is_date_or_time(b)) return b.GetSharedPtr();
  return nullptr;
}

Result<std::shared_ptr<arrow::Array>> nulls_of(const std::shared_ptr<arrow::DataType>& type, int64_t length) {
  auto nulls = arrow::MakeArrayOfNull(type, length, memory::arrow_pool());
  if (!nulls.ok()) return invalid_data("{}", nulls.status().ToString());
  return *nulls;
}

}  // namespace

Result<BatchPtr> distinct_batch_rows(const BatchPtr& batch) { return first_rows_of_groups(batch, batch->columns()); }

Result<BatchPtr> distinct_on_rows(const BatchPtr& batch, const std::vector<std::string>& keys) {
  std::vector<std::shared_ptr<arrow::Array>> columns;
  for (const auto& name : keys) {
    const int i = batch->schema()->GetFieldIndex(name);
    if (i >= 0) columns.push_back(batch->column(i));
  }
  return first_rows_of_groups(batch, columns);
}

Result<BatchPtr> concatenate_rows(const std::vector<BatchPtr>& parts) {
  const BatchPtr& first = parts.front();
  for (const auto& p : parts)
    if (p->num_columns() != first->num_columns()) return invalid_data("Set operation requires same number of columns");
  arrow::FieldVector fields;
  arrow::ArrayVector columns;
  int64_t rows = 0;
  for (const auto& p : parts) rows += p->num_rows();
  for (int c = 0; c < first->num_columns(); ++c) {
    arrow::ArrayVector pieces;
    bool nullable = false;
    // The column's type: the one every part with a value can take. Parts
    // holding only NULLs take it whatever theirs was.
    std::shared_ptr<arrow::DataType> type;
    for (const auto& p : parts) {
      pieces.push_back(decode_dictionary_column(p->column(c)));
      nullable = nullable || p->schema()->field(c)->nullable();
      const auto& piece = pieces.back();
      if (piece->null_count() == piece->length() && piece->length() > 0) continue;
      if (!type) type = piece->type();
      else if (!type->Equals(*piece->type()))
        if (auto common = common_type(*type, *piece->type())) type = common;
    }
    if (!type) type = pieces.front()->type();
    for (auto& piece : pieces) {
      if (piece->type()->Equals(*type)) continue;
      if (piece->null_count() == piece->length()) {
        ZARN_ASSIGN_OR_RETURN(piece, nulls_of(type, piece->length()));
      } else if (common_type(*type, *piece->type())) {
        ZARN_ASSIGN_OR_RETURN(piece, cast_to(piece, type));
      }  // else Arrow's concatenation reports the two types
    }
    auto joined = arrow::Concatenate(pieces, memory::arrow_pool());
    if (!joined.ok()) return invalid_data("{}", joined.status().ToString());
    nullable = nullable || (*joined)->null_count() > 0;
    fields.push_back(arrow::field(first->schema()->field(c)->name(), (*joined)->type(), nullable));
    columns.push_back(*joined);
  }
  return arrow::RecordBatch::Make(arrow::schema(fields), rows, columns);
}

Result<BatchPtr> concatenate_rows(const BatchPtr& left, const BatchPtr& right) { return concatenate_rows({left, right}); }

}  // namespace zarn::query
