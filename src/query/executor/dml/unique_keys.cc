/*
 * Finds duplicates for columns that must hold distinct values, in two steps: fetch the stored rows
 * that could collide, then compare them with the new values by key text. The fetch turns a short
 * list of integer or text keys into a WHERE expression and hands it to the filtered reads; when no
 * such expression can be built, or those reads don't take it, it reads every row. The comparison
 * therefore can't assume the batch was narrowed, and tests each row itself.
 */
#include "query/executor/dml/unique_keys.h"

#include <arrow/array.h>
#include <arrow/record_batch.h>

#include <algorithm>

#include "query/executor/dml/column_values.h"
#include "query/executor/select/scan_pushdown.h"
#include "storage/api/merged_reads.h"

namespace zarn::query {

namespace {

using data::Value;
using E = sql::SqlExpr;

// Keys looked up through the filtered reads at most: an integer IN list is
// one pass over the column, a text one a pass per value.
constexpr size_t kIntegerKeys = 4096;
constexpr size_t kTextKeys = 64;

// The condition that picks the rows holding one of the keys: an IN list for
// one column, an OR of equalities otherwise; none for other kinds.
std::optional<E> keys_condition(const std::vector<std::string>& columns, const std::vector<std::vector<Value>>& keys) {
  using K = data::ValueKind;
  // Set by the lambda below as a side effect, so it is final only once the loop over the keys has
  // ended; one text in a composite key puts the whole list under the smaller limit.
  bool text = false;
  auto literal = [&text](const Value& v) -> std::optional<Value> {
    switch (v.kind()) {
      case K::Int8: return Value::int64(v.as_int8());
      case K::Int16: return Value::int64(v.as_int16());
      case K::Int32: return Value::int64(v.as_int32());
      case K::Int64: return v;
      case K::String: text = true; return v;
      default: return std::nullopt;
    }
  };
  std::vector<std::vector<Value>> lists(columns.size());
  std::optional<E> any;
  for (const auto& key : keys) {
    // Equality with NULL is never true, so such a key adds no condition, though it still counts in
    // keys.size() below.
    if (std::any_of(key.begin(), key.end(), [](const Value& v) { return v.is_null(); })) continue;
    std::optional<E> all;
    for (size_t c = 0; c < columns.size(); ++c) {
      auto v = literal(key[c]);
      // One value of another kind, a float for instance, gives up the whole condition, and the
      // caller reads every row.
      if (!v) return std::nullopt;
      lists[c].push_back(*v);
      E equal{E::BinaryOp{E::Ptr(E{E::Column{columns[c]}}), sql::BinaryOperator::Eq, E::Ptr(E{E::Literal{*v}})}};
      all = all ? E{E::BinaryOp{E::Ptr(std::move(*all)), sql::BinaryOperator::And, E::Ptr(std::move(equal))}}
                : std::move(equal);
    }
    any = any ? E{E::BinaryOp{E::Ptr(std::move(*any)), sql::BinaryOperator::Or, E::Ptr(std::move(*all))}}
              : std::move(*all);
  }
  // With a text among the keys, 64 pass and 65 do not; integers alone pass up to 4096.
  if (keys.size() > (text ? kTextKeys : kIntegerKeys)) return std::nullopt;
  if (!any) return E{E::In{columns[0], {}, false}};  // no key can match: no row
  if (columns.size() == 1) return E{E::In{columns[0], std::move(lists[0]), false}};
  return any;
}

}  // namespace

// -0.0 == 0 holds, so both zeros take the text of positive zero; their own debug texts could
// differ by the sign.
std::string key_text(const data::Value& v) {
  if (v.kind() == data::ValueKind::Float64 && v.as_float64() == 0) return Value::float64(0).debug();
  if (v.kind() == data::ValueKind::Float32 && v.as_float32() == 0) return Value::float32(0).debug();
  return v.debug();
}

Result<std::shared_ptr<arrow::RecordBatch>> stored_rows_for_keys(storage::TableStorage& table,
                                                                 const std::string& table_name,
                                                                 const std::vector<std::string>& columns,
                                                                 const std::vector<std::vector<data::Value>>* keys) {
  // The larger limit is tested first, so that a long key list builds no expression tree just to be
  // refused.
  if (keys && keys->size() <= kIntegerKeys) {
    if (auto where = keys_condition(columns, *keys)) {
      FastPath<std::shared_ptr<arrow::RecordBatch>> read = read_pushed_where(table, *where, {table_name});
      // A failed read ends the call; only a read that does not apply falls through to the full
      // one.
      if (read.is_error()) return std::move(read).error();
      if (read.applicable()) return std::move(read).value();
    }
  }
  std::vector<std::string> wanted{"_id"};
  wanted.insert(wanted.end(), columns.begin(), columns.end());
  return storage::read_rows_to_arrow(table, wanted, 0, std::nullopt);
}

Status check_unique_values(const storage::ColumnMeta& meta, const std::string& column,
                           const std::vector<data::Value>& new_values, const arrow::RecordBatch& stored,
                           const std::unordered_set<uint64_t>& replaced) {
  auto duplicate = [&] {
    return invalid_input("{} constraint violated: duplicate value in column '{}'",
                         meta.primary_key ? "PRIMARY KEY" : "UNIQUE", column);
  };
  // Values are converted to the column's type before they get here, so the
  // debug text (kind and payload) identifies equal values.
  std::unordered_set<std::string> seen;
  // insert reports false in `second` when an equal text is already there, which catches duplicates
  // within the statement before any stored row is looked at.
  for (const auto& v : new_values)
    if (!v.is_null() && !seen.insert(key_text(v)).second) return duplicate();
  if (seen.empty()) return ok_status();
  auto ids = stored.GetColumnByName("_id");
  auto values = stored.GetColumnByName(column);
  if (!ids || !values) return ok_status();
  const auto& id_array = static_cast<const arrow::Int64Array&>(*ids);
  for (int64_t r = 0; r < stored.num_rows(); ++r) {
    // Skipping these lets an update swap values: rows 1 and 2 holding 5 and 6 may become 6 and 5.
    if (replaced.count(uint64_t(id_array.Value(r)))) continue;
    data::Value v = cell_value(*values, r);
    if (!v.is_null() && seen.count(key_text(v))) return duplicate();
  }
  return ok_status();
}

}  // namespace zarn::query
