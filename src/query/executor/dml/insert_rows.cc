#include "query/executor/dml/insert_rows.h"

#include <arrow/record_batch.h>

#include <chrono>
#include <unordered_set>

#include "query/executor/dml/column_values.h"
#include "query/executor/dml/dml_table.h"
#include "query/executor/dml/row_checks.h"
#include "query/executor/dml/unique_keys.h"
#include "query/executor/open_storage_cache.h"
#include "storage/engine/engine_writes.h"
#include "storage/engine/storage_engine.h"
#include "storage/engine/table_changes.h"
#include "storage/table/merging_reader.h"
#include "storage/table/table_storage.h"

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

Result<std::vector<size_t>> target_positions(const storage::TableSchema& schema,
                                             const std::optional<std::vector<std::string>>& columns) {
  std::vector<size_t> out;
  if (!columns) {
    for (size_t i = 0; i < schema.columns.size(); ++i)
      if (!derived_column(schema, schema.columns[i].first)) out.push_back(i);
    return out;
  }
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

}  // namespace

Result<std::vector<storage::ValueRow>> rows_to_store(const std::filesystem::path& table_path,
                                                     storage::TableStorage& table, const storage::TableSchema& schema,
                                                     const std::optional<std::vector<std::string>>& columns,
                                                     const std::vector<sql::InsertRow>& rows,
                                                     const std::unordered_set<uint64_t>& replaced) {
  ZARN_ASSIGN_OR_RETURN(std::vector<size_t> targets, target_positions(schema, columns));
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
    if (row.size() != targets.size())
      return invalid_input("INSERT row {} has {} values but {} target columns", r + 1, row.size(), targets.size());
    storage::ValueRow stored;
    for (size_t k = 0; k < targets.size(); ++k) {
      const size_t col = targets[k];
      const auto& [name, code] = schema.columns[col];
      Value v = row[k].is_default() ? default_of(col) : std::get<Value>(row[k].cell);
      ZARN_ASSIGN_OR_RETURN(v, value_for_column(v, code, name, r + 1));
      if (v.is_null() && schema.column_meta[col].not_null)
        return invalid_input("NOT NULL constraint violated: column '{}' cannot be NULL (row {})", name, r + 1);
      stored.emplace(name, std::move(v));
    }
    for (size_t col = 0; col < schema.columns.size(); ++col) {
      if (targeted[col] || derived_column(schema, schema.columns[col].first)) continue;
      const auto& [name, code] = schema.columns[col];
      const auto& meta = schema.column_meta[col];
      if (meta.not_null && !meta.default_value)
        return invalid_input("NOT NULL constraint violated: column '{}' has no value and no DEFAULT", name);
      ZARN_ASSIGN_OR_RETURN(Value v, value_for_column(default_of(col), code, name, r + 1));
      if (v.is_null() && meta.not_null)
        return invalid_input("NOT NULL constraint violated: column '{}' cannot be NULL (row {})", name, r + 1);
      stored.emplace(name, std::move(v));
    }
    out.push_back(std::move(stored));
  }

  std::vector<std::string> unique_columns;
  for (size_t col = 0; col < schema.columns.size(); ++col)
    if (schema.column_meta[col].unique || schema.column_meta[col].primary_key)
      unique_columns.push_back(schema.columns[col].first);
  for (const auto& name : out.empty() ? std::vector<std::string>{} : unique_columns) {
    std::vector<Value> values;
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
  return rows_to_store(table_path, *table, schema, columns, rows);
}

Result<ExecutionResult> execute_insert(const std::filesystem::path& table_path, const std::string& table_name,
                                       const std::optional<std::vector<std::string>>& columns,
                                       const std::vector<sql::InsertRow>& rows, std::vector<uint64_t>* ids_out) {
  const storage::Durability durability = statement_durability();
  ZARN_ASSIGN_OR_RETURN(storage::TableWriteHold hold, storage::lock_table_for_write(table_path));
  ZARN_TRY(require_table(table_path, table_name));
  std::vector<storage::ValueRow> stored;
  {
    ZARN_ASSIGN_OR_RETURN(storage::SharedTable table, storage::open_table_for_write(table_path, durability));
    storage::TableSchema schema = *table->file_object().read_schema();
    ZARN_ASSIGN_OR_RETURN(stored, rows_to_store(table_path, *table, schema, columns, rows));
  }
  const int64_t n = int64_t(stored.size());
  if (n > 0) {
    auto ids = storage::store_rows(table_path, std::move(stored), durability);
    if (!ids.ok()) return std::move(ids).error();
    if (ids_out) *ids_out = std::move(*ids);
  }
  // Retired after an insert: kept, the owner lays out later row groups
  // otherwise than a fresh open of the file does.
  evict_table_storage(table_path);
  return ExecutionResult::rows_affected(n);
}

}  // namespace zarn::query
