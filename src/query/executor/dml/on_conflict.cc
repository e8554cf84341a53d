#include "query/executor/dml/on_conflict.h"

#include <arrow/record_batch.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "query/executor/core/open_storage_cache.h"
#include "query/executor/core/table_names.h"
#include "query/executor/dml/column_values.h"
#include "query/executor/dml/dml_table.h"
#include "query/executor/dml/insert_rows.h"
#include "query/executor/dml/unique_keys.h"
#include "query/executor/dml/update_delete.h"
#include "query/executor/select/expressions.h"
#include "query/executor/select/scan_pushdown.h"
#include "storage/api/change_marks.h"
#include "storage/api/merged_reads.h"
#include "storage/api/scan_kernels.h"
#include "storage/api/tables.h"

namespace zarn::query {

namespace fs = std::filesystem;

namespace {

using data::Value;
using E = sql::SqlExpr;
using Batch = std::shared_ptr<arrow::RecordBatch>;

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

// Statements of at most this many rows read only the stored rows holding
// their own keys (stored_rows_for_keys); longer ones read every key.
constexpr size_t kOwnKeysRows = 4096;

// The stored rows' conflict keys, read once per statement: key text to the
// id of the first live row holding it. Keys with a NULL never conflict and
// are left out.
class KeyMap {
 public:
  static std::optional<std::string> text_of(const std::vector<Value>& key) {
    std::string out;
    for (const Value& v : key) {
      if (v.is_null()) return std::nullopt;
      // Values are converted to the column types first.
      out += key_text(v);
      out += '\x1f';
    }
    return out;
  }

  // Every stored key, or with `only`, the stored rows holding one of those
  // keys (read through the filtered reads; every key when they cannot
  // answer).
  Status load(const fs::path& path, const std::string& table_name, const std::vector<std::string>& key_columns,
              const std::vector<std::vector<Value>>* only = nullptr) {
    ids_.clear();
    ZARN_ASSIGN_OR_RETURN(storage::SharedTable table, storage::open_table_for_read(path));
    ZARN_ASSIGN_OR_RETURN(auto batch, stored_rows_for_keys(*table, table_name, key_columns, only));
    auto ids = batch->GetColumnByName("_id");
    if (!ids) return invalid_data("_id column not found");
    std::vector<std::shared_ptr<arrow::Array>> keys;
    for (const auto& name : key_columns) keys.push_back(batch->GetColumnByName(name));
    std::vector<Value> key(key_columns.size());
    for (int64_t r = 0; r < batch->num_rows(); ++r) {
      for (size_t k = 0; k < keys.size(); ++k) key[k] = keys[k] ? cell_value(*keys[k], r) : Value::null();
      if (auto text = text_of(key)) ids_.emplace(std::move(*text), uint64_t(cell_value(*ids, r).as_int64()));
    }
    return ok_status();
  }

  const uint64_t* find(const std::string& text) const {
    auto it = ids_.find(text);
    return it == ids_.end() ? nullptr : &it->second;
  }
  void add(const std::string& text, uint64_t id) { ids_.emplace(text, id); }
  std::vector<uint64_t> ids() const {
    std::vector<uint64_t> out;
    for (const auto& [text, id] : ids_) out.push_back(id);
    std::sort(out.begin(), out.end());
    return out;
  }

 private:
  std::unordered_map<std::string, uint64_t> ids_;
};

int64_t affected_count(const ExecutionResult& done) {
  const auto* n = done.as<ExecutionResult::RowsAffected>();
  return n ? n->count : 0;
}

}  // namespace

Result<ExecutionResult> execute_insert_on_conflict(const fs::path& path, const std::string& table_name,
                                                   const sql::SqlStatement::InsertOnConflict& stmt) {
  ZARN_TRY(require_table(path, table_name));
  // Every write below goes through the INSERT and UPDATE roads, each moving
  // the change counter and keeping the table's owner current (or retiring
  // it) on its own, under the table's lock the caller holds.
  storage::TableSchema schema;
  {
    ZARN_ASSIGN_OR_RETURN(storage::SharedTable table, storage::open_table_for_read(path));
    schema = *table->file_object().read_schema();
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
  // The proposed values of row r as the table would hold them, so that 1
  // and '1' meet the same stored key.
  auto proposed = [&](size_t r) -> Result<std::unordered_map<std::string, Value>> {
    const sql::InsertRow& row = stmt.values[r];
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
    return excluded;
  };
  auto key_of = [&](const std::unordered_map<std::string, Value>& excluded) {
    std::vector<Value> key;
    for (const auto& name : key_columns) {
      auto it = excluded.find(name);
      key.push_back(it == excluded.end() ? Value::null() : it->second);
    }
    return key;
  };
  // A short statement reads only the stored rows holding its own keys: every
  // key it ever looks up is one of them. (A row whose values are refused
  // fails below, in statement order, whichever way the keys were read.)
  std::optional<std::vector<std::vector<Value>>> own_keys;
  if (stmt.values.size() <= kOwnKeysRows) {
    own_keys.emplace();
    for (size_t r = 0; r < stmt.values.size() && own_keys; ++r) {
      auto excluded = proposed(r);
      if (excluded.ok()) own_keys->push_back(key_of(*excluded));
      else own_keys.reset();
    }
  }
  int64_t affected = 0;
  KeyMap stored;
  auto load_keys = [&] { return stored.load(path, table_name, key_columns, own_keys ? &*own_keys : nullptr); };
  ZARN_TRY(load_keys());
  bool assigns_key = false;
  if (stmt.do_update)
    for (const auto& [column, expr] : *stmt.do_update)
      for (const auto& key : key_columns) assigns_key = assigns_key || strip_table_qualifier(column) == key;
  // Rows to insert wait here, with their key texts, so that runs of inserts
  // are stored in one write; a later row whose key one of them holds skips
  // (DO NOTHING) or first stores them to update its row (DO UPDATE).
  std::vector<sql::InsertRow> waiting;
  std::vector<std::optional<std::string>> waiting_keys;
  std::unordered_map<std::string, size_t> waiting_at;
  // DO UPDATE rows wait as cells, each evaluated over its row as last read,
  // and are applied together.
  Batch rows_now;
  std::unordered_map<uint64_t, int64_t> row_at;
  bool rows_stale = true;
  std::vector<storage::CellUpdate> updates;
  std::unordered_set<uint64_t> updated;
  auto read_rows = [&]() -> Status {
    ZARN_ASSIGN_OR_RETURN(storage::SharedTable table, storage::open_table_for_read(path));
    if (own_keys) {
      // Only rows holding the statement's keys are ever updated.
      const std::vector<uint64_t> ids = stored.ids();
      ZARN_ASSIGN_OR_RETURN(rows_now, storage::take_rows_by_ids(*table, ids));
    } else {
      ZARN_ASSIGN_OR_RETURN(rows_now, storage::read_rows_to_arrow(*table, std::nullopt, 0, std::nullopt));
    }
    row_at.clear();
    auto ids = rows_now->GetColumnByName("_id");
    if (!ids) return invalid_data("_id column not found");
    for (int64_t r = 0; r < rows_now->num_rows(); ++r) row_at.emplace(uint64_t(cell_value(*ids, r).as_int64()), r);
    rows_stale = false;
    return ok_status();
  };
  auto apply_updates = [&]() -> Status {
    if (updates.empty()) return ok_status();
    ZARN_ASSIGN_OR_RETURN(uint64_t n, update_rows_by_id(path, table_name, std::move(updates)));
    affected += int64_t(n);
    updates.clear();
    updated.clear();
    rows_stale = true;
    return ok_status();
  };
  auto store_waiting = [&]() -> Status {
    if (waiting.empty()) return ok_status();
    rows_stale = true;
    std::vector<uint64_t> ids;
    ZARN_ASSIGN_OR_RETURN(ExecutionResult done, execute_insert(path, table_name, targets, waiting, &ids));
    affected += affected_count(done);
    for (size_t i = 0; i < waiting_keys.size() && i < ids.size(); ++i)
      if (waiting_keys[i]) stored.add(*waiting_keys[i], ids[i]);
    waiting.clear();
    waiting_keys.clear();
    waiting_at.clear();
    return ok_status();
  };
  for (size_t r = 0; r < stmt.values.size(); ++r) {
    const sql::InsertRow& row = stmt.values[r];
    ZARN_ASSIGN_OR_RETURN(auto excluded, proposed(r));
    const std::optional<std::string> text = KeyMap::text_of(key_of(excluded));
    const bool waits = text && waiting_at.contains(*text);
    const uint64_t* match = text ? stored.find(*text) : nullptr;
    if (!match && !waits) {
      if (text) waiting_at.emplace(*text, waiting.size());
      waiting.push_back(row);
      waiting_keys.push_back(text);
      continue;
    }
    if (!stmt.do_update) continue;
    if (waits) {
      ZARN_TRY(apply_updates());
      ZARN_TRY(store_waiting());
      match = stored.find(*text);
      if (!match) return invalid_data("ON CONFLICT lost the row it inserted");
    }
    const uint64_t id = *match;
    // A row updated twice in one statement sees its first update.
    if (updated.contains(id)) ZARN_TRY(apply_updates());
    if (rows_stale) ZARN_TRY(read_rows());
    auto at = row_at.find(id);
    if (at == row_at.end()) return invalid_data("ON CONFLICT lost row {}", id);
    const Batch one = rows_now->Slice(at->second, 1);
    for (const auto& [column, expr] : *stmt.do_update) {
      ZARN_ASSIGN_OR_RETURN(auto value, evaluate_select_expr(one, with_excluded(expr, excluded), path));
      updates.push_back({std::string(strip_table_qualifier(column)), id, cell_value(*value, 0)});
    }
    updated.insert(id);
    // An assignment to a key column moves the row to another key.
    if (assigns_key) {
      ZARN_TRY(apply_updates());
      ZARN_TRY(load_keys());
    }
  }
  ZARN_TRY(apply_updates());
  ZARN_TRY(store_waiting());
  return ExecutionResult::rows_affected(affected);
}

}  // namespace zarn::query
