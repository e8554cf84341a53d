/*
 * Turns SQL literals into whole Arrow columns and evaluates CASE and array indexing over a record
 * batch. CASE keeps a mask of the rows still open: a WHEN is evaluated for those rows, its branch
 * for the rows it takes, and ELSE for what is left. The finished branch arrays then settle the
 * result type, text before floating point before the rest, and are merged by Arrow's choose kernel
 * or row by row. Integer literals become Int64 and float literals Double, the two numeric types
 * the row-by-row merge reads.
 */
#include "query/executor/expressions/literals_case.h"

#include <arrow/compute/api.h>

#include <limits>

#include "common/memory.h"
#include "query/executor/expressions/arrow_kernels.h"
#include "query/executor/expressions/evaluator.h"

namespace zarn::query {

using data::Value;
using data::ValueKind;

namespace {

// The builder is a forwarding reference so that callers can pass a temporary. Its type alone
// decides the array's type, and zero rows give an empty array of that type.
template <class Builder, class T>
Result<ArrayPtr> repeat(Builder&& b, const T& v, int64_t rows) {
  if (!b.Reserve(rows).ok()) return Error(ErrorKind::OutOfMemory, "literal broadcast");
  for (int64_t i = 0; i < rows; ++i) (void)b.Append(v);
  ArrayPtr out;
  if (auto st = b.Finish(&out); !st.ok()) return invalid_data("{}", st.message());
  return out;
}

// Borrows the bytes, so the Value must outlive the view.
std::string_view bytes_view(const Value::Bytes& b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

}  // namespace

// A negative number arrives as a minus applied to a literal, so one level of minus is folded here.
// Deeper nesting such as -(-5) gives nothing, as does a minus before a value that is neither Int64
// nor Float64.
std::optional<Value> literal_value(const sql::SqlExpr& e) {
  if (const auto* lit = e.as<sql::SqlExpr::Literal>()) return lit->value;
  const auto* minus = e.as<sql::SqlExpr::UnaryOp>();
  if (!minus || minus->op != sql::UnaryOperator::Minus) return std::nullopt;
  const auto* lit = minus->expr->as<sql::SqlExpr::Literal>();
  if (!lit) return std::nullopt;
  const Value& v = lit->value;
  // The smallest int64 has no positive counterpart, and negating it would overflow, so it is left
  // unfolded.
  if (v.kind() == ValueKind::Int64 && v.as_int64() != std::numeric_limits<int64_t>::min())
    return Value::int64(-v.as_int64());
  if (v.kind() == ValueKind::Float64) return Value::float64(-v.as_float64());
  return std::nullopt;
}

Result<ArrayPtr> broadcast_literal(const Value& value, int64_t rows) {
  auto* pool = memory::arrow_pool();
  switch (value.kind()) {
    case ValueKind::Null: {
      // NULL has no type of its own and goes out as Int64 with every row NULL. CASE recognises
      // exactly this shape in untyped_nulls, so the two must change together.
      arrow::Int64Builder b(pool);
      (void)b.AppendNulls(rows);
      ArrayPtr out;
      (void)b.Finish(&out);
      return out;
    }
    case ValueKind::Bool: return repeat(arrow::BooleanBuilder(pool), value.as_bool(), rows);
    // Integers narrower than 64 bits widen to Int64, so an Int8 5 and an Int64 5 produce the same
    // array.
    case ValueKind::Int8: return repeat(arrow::Int64Builder(pool), int64_t(value.as_int8()), rows);
    case ValueKind::Int16: return repeat(arrow::Int64Builder(pool), int64_t(value.as_int16()), rows);
    case ValueKind::Int32: return repeat(arrow::Int64Builder(pool), int64_t(value.as_int32()), rows);
    case ValueKind::Int64: return repeat(arrow::Int64Builder(pool), value.as_int64(), rows);
    case ValueKind::UInt8: return repeat(arrow::Int64Builder(pool), int64_t(value.as_uint8()), rows);
    case ValueKind::UInt16: return repeat(arrow::Int64Builder(pool), int64_t(value.as_uint16()), rows);
    case ValueKind::UInt32: return repeat(arrow::Int64Builder(pool), int64_t(value.as_uint32()), rows);
    case ValueKind::UInt64: return repeat(arrow::Int64Builder(pool), int64_t(value.as_uint64()), rows);
    case ValueKind::Float32: return repeat(arrow::DoubleBuilder(pool), double(value.as_float32()), rows);
    case ValueKind::Float64: return repeat(arrow::DoubleBuilder(pool), value.as_float64(), rows);
    case ValueKind::String: return repeat(arrow::StringBuilder(pool), value.as_string(), rows);
    case ValueKind::Json: return repeat(arrow::StringBuilder(pool), data::json_text(value.as_json()), rows);
    case ValueKind::Binary:
    // A fixed list goes out as the raw bytes of its value in a plain binary column, not as an
    // Arrow list.
    case ValueKind::FixedList: return repeat(arrow::BinaryBuilder(pool), bytes_view(value.as_bytes()), rows);
    // Large binary arrays use 64-bit offsets, so repeating a blob over many rows can pass the 2
    // GiB limit of 32-bit ones.
    case ValueKind::Blob: return repeat(arrow::LargeBinaryBuilder(pool), bytes_view(value.as_bytes()), rows);
    case ValueKind::Timestamp:
      // The number is stored as it stands and declared to be microseconds, without a time zone.
      return repeat(arrow::TimestampBuilder(arrow::timestamp(arrow::TimeUnit::MICRO), pool), value.as_timestamp(),
                    rows);
    case ValueKind::Date: return repeat(arrow::Date32Builder(pool), value.as_date(), rows);
    case ValueKind::Array: break;
  }
  return unsupported("Array values not supported in expressions");
}

// Types other than Int64 and Double give nothing, just as NULL does. Int64 values beyond 2^53 are
// rounded to the nearest double: 9007199254740993 becomes 9007199254740992.
std::optional<double> numeric_value_at(const arrow::Array& array, int64_t row) {
  if (array.IsNull(row)) return std::nullopt;
  if (array.type_id() == arrow::Type::INT64) return double(static_cast<const arrow::Int64Array&>(array).Value(row));
  if (array.type_id() == arrow::Type::DOUBLE) return static_cast<const arrow::DoubleArray&>(array).Value(row);
  return std::nullopt;
}

namespace {

// An all-NULL Int64 array: what a NULL literal evaluates to, a branch of no
// type of its own.
bool untyped_nulls(const arrow::Array& a) { return a.type_id() == arrow::Type::INT64 && a.null_count() == a.length(); }

// Branches that are all of one type other than text, numbers (conditions,
// dates, timestamps, bytes), untyped NULLs aside: the CASE is of that type,
// each row taking the value of its first true WHEN's branch, else the ELSE
// branch, else NULL. Not applicable when no branch has such a type or two
// types meet.
FastPath<ArrayPtr> case_of_one_other_type(const std::vector<ArrayPtr>& thens, const std::vector<BoolArrayPtr>& whens,
                                          const ArrayPtr& otherwise, size_t rows) {
  std::shared_ptr<arrow::DataType> type;
  // Returns false as soon as two types meet. A missing ELSE and untyped NULLs agree with anything,
  // and the first other branch sets the type.
  auto note = [&](const ArrayPtr& a) {
    if (!a || untyped_nulls(*a)) return true;
    if (!type) type = a->type();
    return type->Equals(*a->type());
  };
  for (const auto& a : thens)
    if (!note(a)) return not_applicable;
  // With no type found, every branch is an untyped NULL and the caller's Int64 merge handles it.
  // Branches that are all Int64 do set a type and are served here.
  if (!note(otherwise) || !type) return not_applicable;
  auto nulls = arrow::MakeArrayOfNull(type, int64_t(rows), memory::arrow_pool());
  if (!nulls.ok()) return invalid_data("{}", nulls.status().ToString());
  // Choice i is branch i, then the ELSE branch, then NULL.
  std::vector<arrow::Datum> args(1);
  // The choices must share one type, so an untyped NULL branch is replaced by NULLs of the common
  // type.
  for (const auto& a : thens) args.emplace_back(untyped_nulls(*a) ? *nulls : a);
  // With two WHENs, choices 0 and 1 are their branches, 2 is ELSE and 3 is NULL.
  const int64_t else_choice = int64_t(thens.size());
  // The ELSE slot is filled even when there is no ELSE, which keeps the NULL choice at else_choice
  // + 1.
  args.emplace_back(otherwise && !untyped_nulls(*otherwise) ? otherwise : *nulls);
  args.emplace_back(*nulls);
  arrow::Int64Builder choices(memory::arrow_pool());
  // UnsafeAppend below does no capacity check and relies on this reservation of one slot per row.
  if (auto st = choices.Reserve(int64_t(rows)); !st.ok()) return invalid_data("{}", st.ToString());
  for (size_t r = 0; r < rows; ++r) {
    int64_t pick = otherwise ? else_choice : else_choice + 1;
    // The first true condition wins. A NULL condition counts as not true, so the row moves on to
    // the next WHEN.
    for (size_t p = 0; p < whens.size(); ++p)
      if (whens[p]->IsValid(int64_t(r)) && whens[p]->Value(int64_t(r))) {
        pick = int64_t(p);
        break;
      }
    choices.UnsafeAppend(pick);
  }
  auto indices = choices.Finish();
  if (!indices.ok()) return invalid_data("{}", indices.status().ToString());
  // The kernel expects the indices as its first argument, and args was created with one empty slot
  // for them.
  args[0] = *indices;
  auto chosen = arrow::compute::CallFunction("choose", args);
  if (!chosen.ok()) return invalid_data("{}", chosen.status().ToString());
  return chosen->make_array();
}

}  // namespace

Result<ArrayPtr> evaluate_case(const arrow::RecordBatch& batch,
                               const std::vector<std::pair<sql::SqlExpr, sql::SqlExpr>>& when_then,
                               const sql::SqlExpr* else_expr) {
  // Each WHEN is asked of the rows no earlier WHEN took, each branch is
  // evaluated for the rows that take it: an error of a row elsewhere (a
  // division by zero the CASE guards against) is not the statement's.
  const size_t rows = size_t(batch.num_rows());
  // 1 marks a row that no WHEN has taken yet. The mask only ever shrinks, and what is left at the
  // end belongs to ELSE.
  std::vector<uint8_t> open(rows, 1);
  std::vector<BoolArrayPtr> whens;
  std::vector<ArrayPtr> thens;
  for (const auto& [when, then] : when_then) {
    ZARN_ASSIGN_OR_RETURN(auto w, evaluate_for_rows(batch, open, [&](const arrow::RecordBatch& b) -> Result<ArrayPtr> {
      ZARN_ASSIGN_OR_RETURN(auto p, evaluate_predicate(b, when));
      return ArrayPtr(std::move(p));
    }));
    // A result that is not boolean is replaced by all NULLs, so this WHEN takes no row. The cast
    // below depends on it, as it does not check the type.
    if (w->type_id() != arrow::Type::BOOL) {
      auto nulls = arrow::MakeArrayOfNull(arrow::boolean(), w->length(), memory::arrow_pool());
      if (!nulls.ok()) return invalid_data("{}", nulls.status().ToString());
      w = *nulls;
    }
    auto taken_by = std::static_pointer_cast<arrow::BooleanArray>(w);
    std::vector<uint8_t> taken(rows);
    for (size_t r = 0; r < rows; ++r) {
      // A row is taken only if it was open and the condition is true, not NULL. Closing it at once
      // keeps later WHENs and ELSE from being evaluated for it.
      taken[r] = open[r] && taken_by->IsValid(int64_t(r)) && taken_by->Value(int64_t(r));
      if (taken[r]) open[r] = 0;
    }
    ZARN_ASSIGN_OR_RETURN(auto v, evaluate_for_rows(batch, taken, [&](const arrow::RecordBatch& b) {
      return evaluate_expr(b, then);
    }));
    // Text branches are compared by their decoded values.
    ZARN_ASSIGN_OR_RETURN(v, decode_dictionary(v));
    thens.push_back(std::move(v));
    // Conditions and branches are pushed together, so index p means the same WHEN in both lists.
    // The merges below pair them by that index.
    whens.push_back(std::move(taken_by));
  }
  ArrayPtr otherwise;
  if (else_expr) {
    // By now open holds just the rows whose conditions were all false or NULL.
    ZARN_ASSIGN_OR_RETURN(otherwise, evaluate_for_rows(batch, open, [&](const arrow::RecordBatch& b) {
      return evaluate_expr(b, *else_expr);
    }));
    ZARN_ASSIGN_OR_RETURN(otherwise, decode_dictionary(otherwise));
  }
  auto any_of = [&](arrow::Type::type t) {
    if (otherwise && otherwise->type_id() == t) return true;
    for (const auto& a : thens)
      if (a->type_id() == t) return true;
    return false;
  };
  // Text wins over Double, and Double over everything else. A CASE with branches 1 and 2.5 is
  // Double and yields 1.0 for the first; with branches 1 and 'a' it is text and yields '1'.
  const arrow::Type::type kind = any_of(arrow::Type::STRING)   ? arrow::Type::STRING
                                 : any_of(arrow::Type::DOUBLE) ? arrow::Type::DOUBLE
                                                               : arrow::Type::INT64;
  const size_t n = size_t(batch.num_rows());
  // Only without text and Double branches can all branches share one type, such as dates. An error
  // ends the CASE, while "not applicable" falls through to the Int64 merge at the end.
  if (kind == arrow::Type::INT64) {
    FastPath<ArrayPtr> same = case_of_one_other_type(thens, whens, otherwise, n);
    if (same.is_error()) return std::move(same).error();
    if (same.ok()) return std::move(same).value();
  }
  std::vector<uint8_t> decided(n);

  // ELSE is written to every row first and true WHENs then overwrite it. Reversing the two steps
  // would let ELSE replace values already chosen.
  auto fill = [&](auto& out, auto value_at) {
    if (otherwise)
      for (size_t r = 0; r < n; ++r) out[r] = value_at(*otherwise, int64_t(r));
    for (size_t p = 0; p < thens.size(); ++p) {
      const auto& then = *thens[p];
      // In a Double CASE no branch is passed over: one that numeric_value_at cannot read still
      // decides its rows, as NULL.
      const bool numeric_out = kind == arrow::Type::DOUBLE;
      // A NULL branch gives its rows NULL whatever the CASE's type.
      const bool null_branch = untyped_nulls(then);
      // Numbers beside text are rendered as text, as COALESCE does.
      const bool rendered = kind == arrow::Type::STRING &&
                            (then.type_id() == arrow::Type::INT64 || then.type_id() == arrow::Type::DOUBLE);
      if (!numeric_out && !null_branch && !rendered && then.type_id() != kind) continue;  // passed over: rows stay open
      const auto& when = *whens[p];
      for (size_t r = 0; r < n; ++r) {
        // decided keeps the first true WHEN: once a row is set, a later true condition does not
        // change it.
        if (decided[r] || when.IsNull(int64_t(r)) || !when.Value(int64_t(r))) continue;
        out[r] = null_branch ? std::nullopt : value_at(then, int64_t(r));
        decided[r] = 1;
      }
    }
  };
  if (kind == arrow::Type::STRING) {
    std::vector<std::optional<std::string>> out(n);
    fill(out, [](const arrow::Array& a, int64_t r) -> std::optional<std::string> {
      if (a.IsNull(r)) return std::nullopt;
      switch (a.type_id()) {
        case arrow::Type::STRING: return std::string(static_cast<const arrow::StringArray&>(a).GetView(r));
        // Integers are written in plain decimal, while doubles go through float_text.
        case arrow::Type::INT64: return std::to_string(static_cast<const arrow::Int64Array&>(a).Value(r));
        case arrow::Type::DOUBLE: return float_text(static_cast<const arrow::DoubleArray&>(a).Value(r));
        default: return std::nullopt;
      }
    });
    return make_string_array(out);
  }
  if (kind == arrow::Type::DOUBLE) {
    std::vector<std::optional<double>> out(n);
    fill(out, [](const arrow::Array& a, int64_t r) { return numeric_value_at(a, r); });
    return make_float64_array(out);
  }
  // Reached when every branch is an untyped NULL, or when differing types meet without text or
  // Double among them. Only Int64 values are kept here.
  std::vector<std::optional<int64_t>> out(n);
  fill(out, [](const arrow::Array& a, int64_t r) -> std::optional<int64_t> {
    if (a.type_id() != arrow::Type::INT64 || a.IsNull(r)) return std::nullopt;
    return static_cast<const arrow::Int64Array&>(a).Value(r);
  });
  return make_int64_array(out);
}

// An array is held as text with its elements separated by NUL bytes, and indexes start at 0. For
// the elements a, b, c and index 1, the first pass ends at byte 1, the second starts at byte 2 and
// returns "b".
Result<ArrayPtr> evaluate_array_index(const arrow::RecordBatch& batch, const sql::SqlExpr& array,
                                      const sql::SqlExpr& index) {
  ZARN_ASSIGN_OR_RETURN(auto arr, evaluate_expr(batch, array));
  ZARN_ASSIGN_OR_RETURN(auto idx, evaluate_expr(batch, index));
  ZARN_ASSIGN_OR_RETURN(arr, decode_dictionary(arr));
  if (arr->type_id() != arrow::Type::STRING) return invalid_data("Array index requires array expression");
  const auto& texts = static_cast<const arrow::StringArray&>(*arr);
  const bool int_index = idx->type_id() == arrow::Type::INT64;
  std::vector<std::optional<std::string>> out(static_cast<size_t>(texts.length()));
  for (int64_t r = 0; r < texts.length(); ++r) {
    if (texts.IsNull(r)) continue;
    uint64_t want = 0;
    // A negative index turns into a huge unsigned number that the count never reaches: -1 becomes
    // 2^64 - 1, and the row stays NULL.
    if (int_index && idx->IsValid(r)) want = uint64_t(static_cast<const arrow::Int64Array&>(*idx).Value(r));
    std::string_view text = texts.GetView(r);
    uint64_t i = 0;
    size_t start = 0;
    while (true) {
      size_t end = text.find('\0', start);
      if (i == want) {
        // The last element has no separator after it, so it runs to the end of the text. An empty
        // text therefore counts as one empty element at index 0.
        out[size_t(r)] = std::string(text.substr(start, end == std::string_view::npos ? end : end - start));
        break;
      }
      // The elements ran out before the wanted index, so the row keeps its initial NULL instead of
      // raising an error.
      if (end == std::string_view::npos) break;
      start = end + 1;
      ++i;
    }
  }
  return make_string_array(out);
}

}  // namespace zarn::query
