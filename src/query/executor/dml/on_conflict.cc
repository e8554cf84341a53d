#include "query/executor/dml/on_conflict.h"

#include <arrow/record_batch.h>

#include <chrono>

#include "query/executor/dml/column_values.h"
#include "query/executor/dml/dml_table.h"
#include "query/executor/dml/insert_rows.h"
#include "query/executor/dml/update_delete.h"
#include "query/executor/open_storage_cache.h"
#include "query/executor/table_names.h"
#include "storage/durability/change_counter.h"
#include "storage/engine/storage_engine.h"
#include "storage/table/merging_reader.h"
#include "storage/table/table_storage.h"

namespace zarn::query {

namespace fs = std::filesystem;

namespace {

using data::Value;
using E = sql::SqlExpr;

// The expression with every EXCLUDED.c replaced by the proposed value of c.
E with_excluded(const E& expr, const std::unordered_map<std::string, Value>& excluded) {
  if (auto* col = expr.as<E::Column>()) {
    std::string_view name = col->name;
    for (std::string_view prefix : {"EXCLUDED.", "excluded."}) {
      if (!name.starts_with(prefix)) continue;
      auto it = excluded.find(std::string(name.substr(prefix.size())));
      if (it != excluded.end()) return E{E::Literal{it->second}};
    }
    return expr;
  }
  E out = expr;
  if (auto* op = out.as<E::BinaryOp>()) {
    op->left = E::Ptr(with_excluded(*op->left, excluded));
    op->right = E::Ptr(with_excluded(*op->right, excluded));
  } else if (auto* un = out.as<E::UnaryOp>()) {
    un->expr = E::Ptr(with_excluded(*un->expr, excluded));
  } else if (auto* paren = out.as<E::Paren>()) {
    paren->expr = E::Ptr(with_excluded(*paren->expr, excluded));
  } else if (auto* cast = out.as<E::Cast>()) {
    cast->expr = E::Ptr(with_excluded(*cast->expr, excluded));
  } else if (auto* fn = out.as<E::Function>()) {
    for (auto& arg : fn->args) arg = with_excluded(arg, excluded);
  }
  return out;
}

// The id of the first live row whose key columns hold `key`; none for a key
// with a NULL, which never conflicts.
Result<std::optional<uint64_t>> matching_row(const fs::path& path, const std::vector<std::string>& key_columns,
                                             const std::vector<Value>& key) {
  for (const Value& v : key)
    if (v.is_null()) return std::optional<uint64_t>();
  ZARN_ASSIGN_OR_RETURN(storage::SharedTable table, storage::open_table_cached(path));
  std::vector<std::string> columns{"_id"};
  columns.insert(columns.end(), key_columns.begin(), key_columns.end());
  ZARN_ASSIGN_OR_RETURN(auto batch, storage::read_rows_to_arrow(*table, columns, 0, std::nullopt));
  auto ids = batch->GetColumnByName("_id");
  if (!ids) return invalid_data("_id column not found");
  for (int64_t r = 0; r < batch->num_rows(); ++r) {
    bool same = true;
    for (size_t k = 0; k < key_columns.size() && same; ++k) {
      auto column = batch->GetColumnByName(key_columns[k]);
      same = column && cell_value(*column, r) == key[k];
    }
    if (same) return std::optional<uint64_t>(uint64_t(cell_value(*ids, r).as_int64()));
  }
  return std::optional<uint64_t>();
}

int64_t affected_count(const ExecutionResult& done) {
  const auto* n = done.as<ExecutionResult::RowsAffected>();
  return n ? n->count : 0;
}

}  // namespace

Result<ExecutionResult> execute_insert_on_conflict(const fs::path& path, const std::string& table_name,
                                                   const sql::SqlStatement::InsertOnConflict& stmt) {
  ZARN_TRY(require_table(path, table_name));
  auto scope = storage::defer_epoch_bumps(path);
  evict_table_storage(path);
  storage::TableSchema schema;
  {
    ZARN_ASSIGN_OR_RETURN(storage::SharedTable table, storage::open_table_cached(path));
    schema = *table->on_demand->schema.read();
  }
  std::vector<std::string> targets;
  if (stmt.columns) {
    targets = *stmt.columns;
  } else {
    for (const auto& column : schema.columns) targets.push_back(column.first);
  }
  std::vector<size_t> key_at;  // per key column, its schema position
  std::vector<std::string> key_columns;
  for (const auto& written : stmt.conflict_columns) {
    std::string name(strip_table_qualifier(written));
    auto at = schema.column_index(name);
    if (!at) return invalid_input("ON CONFLICT column '{}' does not exist", name);
    key_at.push_back(*at);
    key_columns.push_back(name);
  }
  const auto now = std::chrono::system_clock::now();
  int64_t affected = 0;
  for (size_t r = 0; r < stmt.values.size(); ++r) {
    const sql::InsertRow& row = stmt.values[r];
    // The proposed values as the table would hold them, so that 1 and '1'
    // meet the same stored key.
    std::unordered_map<std::string, Value> excluded;
    for (size_t k = 0; k < targets.size() && k < row.size(); ++k) {
      auto at = schema.column_index(targets[k]);
      if (!at) continue;
      Value v = Value::null();
      if (!row[k].is_default()) {
        v = std::get<Value>(row[k].cell);
      } else if (schema.column_meta[*at].default_value) {
        v = evaluate_column_default(*schema.column_meta[*at].default_value, schema.columns[*at].second, now);
      }
      ZARN_ASSIGN_OR_RETURN(v, value_for_column(v, schema.columns[*at].second, targets[k], r + 1));
      excluded.emplace(targets[k], std::move(v));
    }
    std::vector<Value> key;
    for (const auto& name : key_columns) {
      auto it = excluded.find(name);
      key.push_back(it == excluded.end() ? Value::null() : it->second);
    }
    ZARN_ASSIGN_OR_RETURN(std::optional<uint64_t> match, matching_row(path, key_columns, key));
    if (!match) {
      ZARN_ASSIGN_OR_RETURN(ExecutionResult done, execute_insert(path, table_name, targets, {row}));
      affected += affected_count(done);
      continue;
    }
    if (!stmt.do_update) continue;
    sql::Assignments assignments;
    for (const auto& [column, expr] : *stmt.do_update) assignments.emplace_back(column, with_excluded(expr, excluded));
    E where{E::BinaryOp{E::Ptr(E{E::Column{"_id"}}), sql::BinaryOperator::Eq,
                        E::Ptr(E{E::Literal{Value::int64(int64_t(*match))}})}};
    ZARN_ASSIGN_OR_RETURN(ExecutionResult done, execute_update(path, table_name, assignments, where));
    affected += affected_count(done);
  }
  evict_table_storage(path);
  return ExecutionResult::rows_affected(affected);
}

}  // namespace zarn::query
