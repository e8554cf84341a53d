/*
 * Expands a batch by building two things in step: a list of input row numbers, one per output row,
 * and the values of the new columns. The last step gathers every input column at those row numbers
 * and appends the new columns, so the list and each new column must agree in length and order.
 * EXPLODE and POSEXPLODE share one loop over strings. STACK evaluates its whole value list first,
 * then picks one type per alias and fills that column cell by cell.
 */
#include "query/executor/lateral/lateral_views.h"

#include <arrow/api.h>
#include <arrow/compute/api.h>

#include <limits>
#include <string_view>

#include "common/arrow_support.h"
#include "common/tasks/parallel.h"
#include "query/executor/select/expressions.h"
#include "query/executor/select/projection.h"

namespace zarn::query {

namespace {

using Batch = std::shared_ptr<arrow::RecordBatch>;
using ArrayPtr = std::shared_ptr<arrow::Array>;

Result<ArrayPtr> finish(arrow::ArrayBuilder& b) {
  ArrayPtr out;
  arrow::Status st = b.Finish(&out);
  if (!st.ok()) return invalid_data("{}", st.ToString());
  return out;
}

// Every input column gathered at `rows`, one task per column.
Result<arrow::ArrayVector> gather_columns(const Batch& batch, const std::vector<uint32_t>& rows) {
  arrow::UInt32Builder ib;
  arrow::Status st = ib.AppendValues(rows);
  if (!st.ok()) return invalid_data("{}", st.ToString());
  ZARN_ASSIGN_OR_RETURN(ArrayPtr indices, finish(ib));
  // Done before the tasks start, so a failure here ends the gather before any Take runs.
  ZARN_TRY(ensure_arrow_compute());
  const size_t n = static_cast<size_t>(batch->num_columns());
  arrow::ArrayVector out(n);
  // Each task writes only its own slot of `out` and `errors`, so no lock is needed. The errors are
  // read after the loop, and the lowest-numbered failing column is the one reported.
  std::vector<arrow::Status> errors(n);
  parallel::for_each(n, [&](size_t c) {
    auto taken = arrow::compute::Take(*batch->column(static_cast<int>(c)), *indices);
    if (taken.ok()) out[c] = *taken;
    else errors[c] = taken.status();
  });
  for (const auto& e : errors)
    if (!e.ok()) return invalid_data("{}", e.ToString());
  return out;
}

Result<Batch> assemble(const Batch& batch, const std::vector<uint32_t>& rows, arrow::FieldVector new_fields,
                       arrow::ArrayVector new_columns) {
  ZARN_ASSIGN_OR_RETURN(arrow::ArrayVector columns, gather_columns(batch, rows));
  arrow::FieldVector fields = batch->schema()->fields();
  for (size_t i = 0; i < new_fields.size(); ++i) {
    fields.push_back(std::move(new_fields[i]));
    columns.push_back(std::move(new_columns[i]));
  }
  // The row count comes from `rows`, not from a column. Validate then rejects the batch if a
  // column's length differs from it, which is how a new column out of step with the row list would
  // show up.
  auto out = arrow::RecordBatch::Make(arrow::schema(fields), static_cast<int64_t>(rows.size()), columns);
  auto st = out->Validate();
  if (!st.ok()) return invalid_data("{}", st.ToString());
  return out;
}

// The pieces of every row; `positions` is filled when asked for.
Result<Batch> explode(const Batch& batch, const sql::SqlExpr& expr, const std::string* position_alias,
                      const std::string& alias, bool outer, const LateralPath& table_path, const char* refusal) {
  ZARN_ASSIGN_OR_RETURN(ArrayPtr values, evaluate_select_expr(batch, expr, table_path));
  // The cast below is unchecked and relies on this test; a LARGE_STRING value is refused too.
  if (values->type_id() != arrow::Type::STRING) return invalid_data("{}", refusal);
  const auto& text = static_cast<const arrow::StringArray&>(*values);
  std::vector<uint32_t> rows;
  arrow::StringBuilder pieces;
  arrow::Int64Builder positions;
  arrow::Status st;
  // Running total of the input values, separators included, so it is never less than the bytes of
  // the pieces: "a", NUL, "b" counts 3 while its pieces hold 2. StringBuilder uses 32-bit offsets,
  // hence the limit, which is tested before a row's pieces are appended.
  uint64_t bytes = 0;
  for (int64_t r = 0; r < text.length() && st.ok(); ++r) {
    if (text.IsNull(r)) {
      if (!outer) continue;
      // The row list, pieces and positions each gain one entry here, which keeps them the same
      // length.
      rows.push_back(static_cast<uint32_t>(r));
      st = pieces.AppendNull();
      if (st.ok()) st = positions.AppendNull();
      continue;
    }
    std::string_view v = text.GetView(r);
    bytes += v.size();
    if (bytes > static_cast<uint64_t>(std::numeric_limits<int32_t>::max()))
      return invalid_data("The pieces of {} exceed 2147483647 bytes", refusal[0] == 'P' ? "POSEXPLODE" : "EXPLODE");
    // Positions restart at 0 for each input row. A value of "a", NUL, NUL, "b" gives the pieces
    // "a", "" and "b" at positions 0, 1 and 2, and the input row is pushed three times. A value
    // ending in NUL gives a last empty piece.
    int64_t position = 0;
    while (st.ok()) {
      const size_t cut = v.find('\0');
      rows.push_back(static_cast<uint32_t>(r));
      // Without a further NUL, `cut` is npos and substr takes the rest of the value, so the last
      // piece needs no case of its own.
      st = pieces.Append(v.substr(0, cut));
      if (st.ok()) st = positions.Append(position++);
      if (cut == std::string_view::npos) break;
      v.remove_prefix(cut + 1);
    }
  }
  if (!st.ok()) return invalid_data("{}", st.ToString());
  arrow::FieldVector fields;
  arrow::ArrayVector columns;
  // Positions are counted in either case but become a column only when an alias was given, placed
  // before the pieces.
  if (position_alias) {
    ZARN_ASSIGN_OR_RETURN(ArrayPtr p, finish(positions));
    fields.push_back(arrow::field(*position_alias, arrow::int64(), true));
    columns.push_back(p);
  }
  ZARN_ASSIGN_OR_RETURN(ArrayPtr piece_array, finish(pieces));
  fields.push_back(arrow::field(alias, arrow::utf8(), true));
  columns.push_back(piece_array);
  return assemble(batch, rows, std::move(fields), std::move(columns));
}

enum class StackKind { Text, Float, Int };

// Chooses the column type from the array types alone, never from the values. One string array
// makes the column Text; otherwise one FLOAT or DOUBLE makes it Float; anything else is Int. INT32
// with DOUBLE gives Float, and adding a STRING to those two gives Text.
StackKind stack_kind(const std::vector<ArrayPtr>& arrays) {
  bool any_float = false;
  for (const auto& a : arrays) {
    const auto t = a->type_id();
    if (t == arrow::Type::STRING || t == arrow::Type::LARGE_STRING) return StackKind::Text;
    any_float = any_float || t == arrow::Type::FLOAT || t == arrow::Type::DOUBLE;
  }
  return any_float ? StackKind::Float : StackKind::Int;
}

// One cell of a stack column; false when the value gives NULL there.
Status append_stack_cell(arrow::ArrayBuilder& out, StackKind kind, const arrow::Array& a, int64_t row) {
  using T = arrow::Type;
  auto null = [&] { return out.AppendNull(); };
  arrow::Status st;
  if (a.IsNull(row)) {
    st = null();
  } else if (kind == StackKind::Text) {
    // The builder casts in this function are unchecked, so `kind` must be the one the builder was
    // created for.
    auto& b = static_cast<arrow::StringBuilder&>(out);
    // Numbers in a Text column are not formatted as strings; they become NULL.
    if (a.type_id() == T::STRING) st = b.Append(static_cast<const arrow::StringArray&>(a).GetView(row));
    else if (a.type_id() == T::LARGE_STRING) st = b.Append(static_cast<const arrow::LargeStringArray&>(a).GetView(row));
    else st = null();
  } else {
    std::optional<double> f;
    std::optional<int64_t> i;
    switch (a.type_id()) {
      case T::INT8: i = static_cast<const arrow::Int8Array&>(a).Value(row); break;
      case T::INT16: i = static_cast<const arrow::Int16Array&>(a).Value(row); break;
      case T::INT32: i = static_cast<const arrow::Int32Array&>(a).Value(row); break;
      case T::INT64: i = static_cast<const arrow::Int64Array&>(a).Value(row); break;
      case T::UINT8: i = static_cast<const arrow::UInt8Array&>(a).Value(row); break;
      case T::UINT16: i = static_cast<const arrow::UInt16Array&>(a).Value(row); break;
      case T::UINT32: i = static_cast<const arrow::UInt32Array&>(a).Value(row); break;
      case T::UINT64: {
        const uint64_t u = static_cast<const arrow::UInt64Array&>(a).Value(row);
        // Converted straight to double because the upper half of the range does not fit int64. In
        // an Int column such a value stays unset and becomes NULL: 9223372036854775808 is the
        // first one that does.
        if (kind == StackKind::Float) f = static_cast<double>(u);
        else if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) i = static_cast<int64_t>(u);
        break;
      }
      case T::FLOAT:
        if (kind == StackKind::Float) f = static_cast<const arrow::FloatArray&>(a).Value(row);
        break;
      case T::DOUBLE:
        if (kind == StackKind::Float) f = static_cast<const arrow::DoubleArray&>(a).Value(row);
        break;
      // Other types, such as booleans, leave both optionals empty and so give NULL.
      default: break;
    }
    if (kind == StackKind::Float) {
      // Integers beyond 2^53 may be rounded here.
      if (!f && i) f = static_cast<double>(*i);
      st = f ? static_cast<arrow::DoubleBuilder&>(out).Append(*f) : null();
    } else {
      st = i ? static_cast<arrow::Int64Builder&>(out).Append(*i) : null();
    }
  }
  if (!st.ok()) return invalid_data("{}", st.ToString());
  return ok_status();
}

}  // namespace

Result<Batch> lateral_view_explode(const Batch& batch, const sql::SqlExpr& expr, const std::string& alias, bool outer,
                                   const LateralPath& table_path) {
  return explode(batch, expr, nullptr, alias, outer, table_path, "EXPLODE currently requires a string or SPLIT result");
}

Result<Batch> lateral_view_posexplode(const Batch& batch, const sql::SqlExpr& expr, const std::string& position_alias,
                                      const std::string& alias, bool outer, const LateralPath& table_path) {
  // `explode` also reads the first letter of this message to name the function in its size error,
  // so it must stay a P.
  return explode(batch, expr, &position_alias, alias, outer, table_path,
                 "POSEXPLODE currently requires a string or SPLIT result");
}

Result<Batch> lateral_view_stack(const Batch& batch, uint64_t n, const std::vector<sql::SqlExpr>& values,
                                 const std::vector<std::string>& aliases, const LateralPath& table_path) {
  // Division and remainder avoid computing n * aliases.size(), which could wrap for a huge n. With
  // n = 3 and 2 aliases, 6 values pass; 7 values pass the division but fail on the remainder.
  if (n == 0 || aliases.empty() || values.size() / aliases.size() != n || values.size() % aliases.size() != 0)
    return invalid_input("Invalid STACK shape");
  std::vector<ArrayPtr> arrays;
  for (const auto& v : values) {
    ZARN_ASSIGN_OR_RETURN(ArrayPtr a, evaluate_select_expr(batch, v, table_path));
    // The type choice and the cell copy below have no dictionary case, so arrays are decoded
    // first.
    arrays.push_back(decode_dictionary_column(a));
  }
  const uint64_t input_rows = static_cast<uint64_t>(batch->num_rows());
  // Keeps n * input_rows within 32 bits, tested by division so that the test itself cannot
  // overflow. Over 1,000,000 input rows the largest n accepted is 4294.
  if (input_rows != 0 && n > std::numeric_limits<uint32_t>::max() / input_rows)
    return invalid_input("STACK of {} rows over {} input rows is too large", n, input_rows);
  std::vector<uint32_t> rows;
  rows.reserve(n * input_rows);
  // Two stack rows over three input rows give 0, 1, 2, 0, 1, 2. The loop that fills the cells must
  // run in this same order.
  for (uint64_t r = 0; r < n; ++r)
    for (uint64_t i = 0; i < input_rows; ++i) rows.push_back(static_cast<uint32_t>(i));
  arrow::FieldVector fields;
  arrow::ArrayVector columns;
  const size_t width = aliases.size();
  for (size_t k = 0; k < width; ++k) {
    std::vector<ArrayPtr> of_alias;
    // With 2 aliases and n = 3, alias 1 takes arrays 1, 3 and 5.
    for (uint64_t r = 0; r < n; ++r) of_alias.push_back(arrays[r * width + k]);
    const StackKind kind = stack_kind(of_alias);
    std::unique_ptr<arrow::ArrayBuilder> b;
    if (kind == StackKind::Text) b = std::make_unique<arrow::StringBuilder>();
    else if (kind == StackKind::Float) b = std::make_unique<arrow::DoubleBuilder>();
    else b = std::make_unique<arrow::Int64Builder>();
    for (uint64_t r = 0; r < n; ++r)
      for (uint64_t i = 0; i < input_rows; ++i)
        ZARN_TRY(append_stack_cell(*b, kind, *of_alias[r], static_cast<int64_t>(i)));
    ZARN_ASSIGN_OR_RETURN(ArrayPtr column, finish(*b));
    fields.push_back(arrow::field(aliases[k], column->type(), true));
    columns.push_back(column);
  }
  return assemble(batch, rows, std::move(fields), std::move(columns));
}

}  // namespace zarn::query
