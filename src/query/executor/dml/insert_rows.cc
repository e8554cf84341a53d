/*
 * Turns the rows of an INSERT into checked, converted values and, for execute_insert, stores them.
 * Both entry points go through rows_to_store: one calls it from inside the storing call, the other
 * hands the rows back with AUTOINCREMENT cells still NULL. There the column list is resolved to
 * schema positions, each row is built cell by cell, and then the finished set is checked for
 * unique keys, row rules and foreign keys. A refusal at any of these steps returns before a row is
 * handed on. The AUTOINCREMENT counters are shared by all rows of a call, and by several calls
 * when the caller passes its own map.
 */
#include "query/executor/dml/insert_rows.h"

#include <arrow/record_batch.h>

#include <chrono>
#include <limits>
#include <unordered_set>

#include "query/executor/core/open_storage_cache.h"
#include "query/executor/dml/column_values.h"
#include "query/executor/dml/dml_table.h"
#include "query/executor/dml/row_checks.h"
#include "query/executor/dml/unique_keys.h"
#include "storage/api/merged_reads.h"
#include "storage/api/row_changes.h"
#include "storage/api/row_writes.h"
#include "storage/api/tables.h"

namespace zarn::query {

namespace {

using data::Value;

// The target columns' schema positions, in statement order.
// A quantized vector column is the engine's to fill from its source.
bool derived_column(const storage::TableSchema& schema, const std::string& name) {
  for (const auto& d : schema.vector_derivations)
    if (d.target == name) return true;
  return false;
}

// The k-th value of a row belongs to the k-th position answered here. Without a column list, a
// table of a, v and a derived v_q answers 0 and 1, so its rows carry two values.
Result<std::vector<size_t>> target_positions(const storage::TableSchema& schema,
                                             const std::optional<std::vector<std::string>>& columns) {
  std::vector<size_t> out;
  if (!columns) {
    for (size_t i = 0; i < schema.columns.size(); ++i)
      if (!derived_column(schema, schema.columns[i].first)) out.push_back(i);
    return out;
  }
  // Repeats are judged by schema position, not by the written text, so two names that resolve to
  // one column count as a repeat.
  std::unordered_set<size_t> seen;
  for (const auto& name : *columns) {
    auto at = schema.column_index(name);
    if (!at) return invalid_input("INSERT target column '{}' does not exist", name);
    if (derived_column(schema, name))
      return invalid_input("quantized vector column '{}' is system-maintained and cannot be written directly", name);
    if (!seen.insert(*at).second) return invalid_input("INSERT target column '{}' is specified more than once", name);
    out.push_back(*at);
  }
  return out;
}

// The largest value of an integer column among the stored rows, when any
// row holds one.
Result<std::optional<int64_t>> stored_maximum(storage::TableStorage& table, const std::string& table_name,
                                              const std::string& column) {
  // No key list is passed, since the maximum may sit in any row.
  ZARN_ASSIGN_OR_RETURN(auto stored, stored_rows_for_keys(table, table_name, {column}, nullptr));
  std::optional<int64_t> out;
  const int at = stored->schema()->GetFieldIndex(column);
  if (at < 0) return out;
  const arrow::Array& values = *stored->column(at);
  for (int64_t r = 0; r < values.length(); ++r) {
    if (values.IsNull(r)) continue;
    // A cell with no exact int64 form is passed over like a NULL. Stored values 3, NULL and 7
    // answer 7.
    const std::optional<int64_t> v = data::exact_int64(cell_value(values, r));
    if (v && (!out || *v > *out)) out = v;
  }
  return out;
}

// Hands out the values of the AUTOINCREMENT columns of one change.
class AutoIncrement {
 public:
  // The counters live in the caller's map when one is given, else in own_. Since next_ may refer
  // to this object's own member, a copied object would go on using the first one's counters.
  AutoIncrement(storage::TableStorage& table, const std::string& table_name, const storage::TableSchema& schema,
                AutoIncrementNext* shared)
      : table_(table), table_name_(table_name), next_(shared ? *shared : own_) {
    // A column marked AUTOINCREMENT whose type is not an integer is left out, and its NULLs are
    // then handled as in an ordinary column.
    for (size_t col = 0; col < schema.columns.size(); ++col)
      if (schema.column_meta[col].autoincrement && storage::is_integer_code(schema.columns[col].second))
        columns_.insert(schema.columns[col].first);
  }

  bool applies(const std::string& column) const { return columns_.contains(column); }

  // A value the statement gives itself: the ones the engine gives later lie
  // beyond it.
  Status saw(const std::string& column, const Value& v) {
    const std::optional<int64_t> i = data::exact_int64(v);
    if (!i) return ok_status();
    ZARN_ASSIGN_OR_RETURN(std::optional<int64_t>* next, next_of(column));
    // With 8 as the next value, a given 20 moves it to 21 and a given 5 leaves it. A used-up
    // counter stays used up.
    if (*next && *i >= **next) *next = after(*i);
    return ok_status();
  }

  Result<Value> take(const std::string& column) {
    ZARN_ASSIGN_OR_RETURN(std::optional<int64_t>* next, next_of(column));
    if (!*next) return invalid_input("AUTOINCREMENT column '{}' has no value left", column);
    const int64_t v = **next;
    *next = after(v);
    return Value::int64(v);
  }

 private:
  // The largest int64 has no successor: none is answered instead of overflowing, and the next take
  // refuses.
  static std::optional<int64_t> after(int64_t v) {
    if (v == std::numeric_limits<int64_t>::max()) return std::nullopt;
    return v + 1;
  }

  // The column's next value, read from the stored rows at its first use in
  // the change.
  Result<std::optional<int64_t>*> next_of(const std::string& column) {
    // An absent entry means the column has not been read yet, while an entry without a value means
    // that no number is left. The two must stay apart, or a used-up column would be read again.
    auto it = next_.find(column);
    if (it == next_.end()) {
      ZARN_ASSIGN_OR_RETURN(std::optional<int64_t> most, stored_maximum(table_, table_name_, column));
      // A column without stored values starts at 1; a stored maximum of -5 gives -4. The pointer
      // answered below stays good when later columns are added, because an unordered_map keeps its
      // elements in place.
      it = next_.emplace(column, most ? after(*most) : std::optional<int64_t>(1)).first;
    }
    return &it->second;
  }

  storage::TableStorage& table_;
  const std::string& table_name_;
  AutoIncrementNext own_;
  AutoIncrementNext& next_;
  std::unordered_set<std::string> columns_;
};

}  // namespace

// All rows are built before any set-wide check, so a bad value in row 2 is reported ahead of a
// unique clash of row 1. The ids in `replaced` matter only to the unique check.
Result<std::vector<storage::ValueRow>> rows_to_store(const std::filesystem::path& table_path,
                                                     storage::TableStorage& table, const storage::TableSchema& schema,
                                                     const std::optional<std::vector<std::string>>& columns,
                                                     const std::vector<sql::InsertRow>& rows,
                                                     const std::unordered_set<uint64_t>& replaced,
                                                     AutoIncrementNext* next, bool defer_autoincrement) {
  ZARN_ASSIGN_OR_RETURN(std::vector<size_t> targets, target_positions(schema, columns));
  AutoIncrement autoincrement(table, table_path.stem().string(), schema, next);
  VectorLengths vector_lengths(table, schema);
  // Converts a cell; a NULL of an AUTOINCREMENT column gets its value first,
  // and a value given there is seen.
  auto to_column = [&](Value v, const std::string& name, storage::StorageTypeCode code, size_t r) -> Result<Value> {
    const bool automatic = autoincrement.applies(name);
    // The number taken is converted like a given one, because the counter runs over int64 and the
    // column may be narrower.
    if (automatic && v.is_null() && !defer_autoincrement) {
      ZARN_ASSIGN_OR_RETURN(v, autoincrement.take(name));
      return value_for_column(v, code, name, r + 1);
    }
    // Conversion comes before the counter sees the value, so that it compares what will be stored.
    // A deferred NULL also passes through here and stays NULL.
    ZARN_ASSIGN_OR_RETURN(v, value_for_column(v, code, name, r + 1));
    if (automatic && !v.is_null()) ZARN_TRY(autoincrement.saw(name, v));
    ZARN_TRY(vector_lengths.check(name, v, r + 1));
    return v;
  };
  // The one case in which a NULL may stand in a NOT NULL column: its number comes later.
  auto left_to_engine = [&](const std::string& name, const Value& v) {
    return defer_autoincrement && v.is_null() && autoincrement.applies(name);
  };
  // Read once, so that defaults depending on the time agree across all rows of the statement.
  const auto now = std::chrono::system_clock::now();
  auto default_of = [&](size_t col) {
    const auto& meta = schema.column_meta[col];
    if (!meta.default_value) return Value::null();
    return evaluate_column_default(*meta.default_value, schema.columns[col].second, now);
  };
  std::vector<bool> targeted(schema.columns.size(), false);
  for (size_t col : targets) targeted[col] = true;

  std::vector<storage::ValueRow> out;
  out.reserve(rows.size());
  for (size_t r = 0; r < rows.size(); ++r) {
    const auto& row = rows[r];
    // Checked before the cells are indexed: a short row would be read past its end, and the extra
    // values of a long one would be dropped unnoticed.
    if (row.size() != targets.size())
      return invalid_input("INSERT row {} has {} values but {} target columns", r + 1, row.size(), targets.size());
    storage::ValueRow stored;
    for (size_t k = 0; k < targets.size(); ++k) {
      const size_t col = targets[k];
      const auto& [name, code] = schema.columns[col];
      // Only DEFAULT brings in the column's default; a NULL written out stays NULL here.
      Value v = row[k].is_default() ? default_of(col) : std::get<Value>(row[k].cell);
      ZARN_ASSIGN_OR_RETURN(v, to_column(std::move(v), name, code, r));
      // Tested after to_column, when a NULL in an AUTOINCREMENT column has already received its
      // number unless that is deferred.
      if (v.is_null() && schema.column_meta[col].not_null && !left_to_engine(name, v))
        return invalid_input("NOT NULL constraint violated: column '{}' cannot be NULL (row {})", name, r + 1);
      stored.emplace(name, std::move(v));
    }
    // Fills the columns the statement did not name. Without a column list every column is either
    // targeted or derived, and nothing is added.
    for (size_t col = 0; col < schema.columns.size(); ++col) {
      if (targeted[col] || derived_column(schema, schema.columns[col].first)) continue;
      const auto& [name, code] = schema.columns[col];
      const auto& meta = schema.column_meta[col];
      // Refused before a default is evaluated, with a message of its own; a default that itself
      // yields NULL is caught below.
      if (meta.not_null && !meta.default_value && !autoincrement.applies(name))
        return invalid_input("NOT NULL constraint violated: column '{}' has no value and no DEFAULT", name);
      ZARN_ASSIGN_OR_RETURN(Value v, to_column(default_of(col), name, code, r));
      if (v.is_null() && meta.not_null && !left_to_engine(name, v))
        return invalid_input("NOT NULL constraint violated: column '{}' cannot be NULL (row {})", name, r + 1);
      stored.emplace(name, std::move(v));
    }
    out.push_back(std::move(stored));
  }

  // A primary key is checked for repeats in the same way as a UNIQUE column, each column on its
  // own.
  std::vector<std::string> unique_columns;
  for (size_t col = 0; col < schema.columns.size(); ++col)
    if (schema.column_meta[col].unique || schema.column_meta[col].primary_key)
      unique_columns.push_back(schema.columns[col].first);
  // With no rows to store, the stored keys are not read at all.
  for (const auto& name : out.empty() ? std::vector<std::string>{} : unique_columns) {
    std::vector<Value> values;
    // The same values in two shapes: 4 and 9 become the one-column keys {4} and {9} for the
    // filtered read, and stay a plain list for the check.
    std::vector<std::vector<Value>> keys;
    for (const auto& row : out) {
      values.push_back(row.at(name));
      keys.push_back({values.back()});
    }
    // Only the stored rows holding one of the new values can collide.
    ZARN_ASSIGN_OR_RETURN(auto stored, stored_rows_for_keys(table, table_path.stem().string(), {name}, &keys));
    ZARN_TRY(check_unique_values(schema.column_meta[*schema.column_index(name)], name, values, *stored, replaced));
  }
  ZARN_TRY(check_rows(schema, out));
  ZARN_TRY(check_foreign_keys(table_path, schema, out));
  return out;
}


Result<std::vector<storage::ValueRow>> insert_rows_as_stored(const std::filesystem::path& table_path,
                                                             const std::string& table_name,
                                                             const std::optional<std::vector<std::string>>& columns,
                                                             const std::vector<sql::InsertRow>& rows) {
  ZARN_TRY(require_table(table_path, table_name));
  ZARN_ASSIGN_OR_RETURN(auto table, get_or_open_table_storage(table_path));
  storage::TableSchema schema = *table->file_object().read_schema();
  // No rows are replaced and no counters are shared, since deferred cells take no number here.
  return rows_to_store(table_path, *table, schema, columns, rows, {}, nullptr, /*defer_autoincrement=*/true);
}

Result<ExecutionResult> execute_insert(const std::filesystem::path& table_path, const std::string& table_name,
                                       const std::optional<std::vector<std::string>>& columns,
                                       const std::vector<sql::InsertRow>& rows, std::vector<uint64_t>* ids_out) {
  const storage::Durability durability = statement_durability();
  size_t n = 0;
  // The rows are built inside the callback rather than beforehand, so that the maximum and the
  // unique keys are read under the same hold that stores the rows. Otherwise another writer could
  // take the same number or key in between.
  auto ids = storage::store_rows_held(
      table_path, durability, [&] { return require_table(table_path, table_name); },
      [&](storage::TableStorage& table) -> Result<std::vector<storage::ValueRow>> {
        storage::TableSchema schema = *table.file_object().read_schema();
        ZARN_ASSIGN_OR_RETURN(auto stored, rows_to_store(table_path, table, schema, columns, rows));
        // Counted here because the rows themselves are given away to the storing call.
        n = stored.size();
        return stored;
      });
  if (!ids.ok()) return std::move(ids).error();
  // An insert of no rows leaves the caller's list as it was.
  if (ids_out && n > 0) *ids_out = std::move(*ids);
  // Retired after an insert: kept, the owner lays out later row groups
  // otherwise than a fresh open of the file does.
  evict_table_storage(table_path);
  return ExecutionResult::rows_affected(int64_t(n));
}

}  // namespace zarn::query
