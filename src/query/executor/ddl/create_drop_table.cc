#include "query/executor/ddl/create_drop_table.h"

#include <mutex>
#include <system_error>

#include "common/format.h"
#include "query/executor/core/open_storage_cache.h"
#include "query/executor/planner/plan_feedback.h"
#include "query/sql_parser/parser.h"
#include "storage/api/change_marks.h"
#include "storage/api/commit.h"
#include "storage/api/names.h"
#include "storage/api/schema.h"
#include "storage/api/table_lifecycle.h"
#include "storage/api/tables.h"
#include "txn/manager.h"

namespace zarn::query {

namespace fs = std::filesystem;

namespace {

storage::ColumnDefault default_of(const data::Value& v) {
  using K = storage::ColumnDefault::Kind;
  storage::ColumnDefault d;
  switch (v.kind()) {
    case data::ValueKind::Int64: d.kind = K::Int; d.int_value = v.as_int64(); break;
    case data::ValueKind::Float64: d.kind = K::Float; d.float_value = v.as_float64(); break;
    case data::ValueKind::String: d.kind = K::Text; d.text = v.as_string(); break;
    case data::ValueKind::Bool: d.kind = K::Bool; d.bool_value = v.as_bool(); break;
    case data::ValueKind::Date: d.kind = K::Date; d.int_value = v.as_date(); break;
    case data::ValueKind::Timestamp: d.kind = K::Timestamp; d.int_value = v.as_timestamp(); break;
    default: d.kind = K::Null; break;
  }
  return d;
}

storage::ColumnDefault default_of(sql::DefaultFunctionKind f) {
  using K = storage::ColumnDefault::Kind;
  storage::ColumnDefault d;
  d.kind = f == sql::DefaultFunctionKind::CurrentDate        ? K::CurrentDate
           : f == sql::DefaultFunctionKind::CurrentTimestamp ? K::CurrentTimestamp
                                                             : K::UnixTimestamp;
  return d;
}

// A CHECK is kept only when it parses as the condition of a query, so that a
// mistyped one fails here instead of passing every row later.
Status check_parses(const std::string& text, const std::string& column) {
  auto parsed = sql::parse_statement("SELECT 1 FROM _dummy WHERE " + text);
  const sql::SelectStatement* select = parsed.ok() ? parsed->as<sql::SelectStatement>() : nullptr;
  if (!select || !select->where_clause)
    return invalid_input("CHECK constraint of column '{}' is not a valid condition: {}", column, text);
  return ok_status();
}

Result<storage::ColumnMeta> meta_of(const sql::ColumnDef& def) {
  storage::ColumnMeta meta;
  for (const auto& c : def.constraints) {
    if (auto* d = c.as<sql::ColumnConstraintKind::Default>()) {
      if (!meta.default_value) meta.default_value = default_of(d->value);
    } else if (auto* f = c.as<sql::ColumnConstraintKind::DefaultFunction>()) {
      if (!meta.default_value) meta.default_value = default_of(f->kind);
    } else if (auto* ch = c.as<sql::ColumnConstraintKind::Check>()) {
      if (!meta.check) {
        ZARN_TRY(check_parses(ch->text, def.name));
        meta.check = ch->text;
      }
    } else if (auto* fk = c.as<sql::ColumnConstraintKind::ForeignKey>()) {
      if (!meta.foreign_key) meta.foreign_key = storage::ForeignKey{fk->ref_table, fk->ref_column};
    } else if (c.is<sql::ColumnConstraintKind::NotNull>()) {
      meta.not_null = true;
    } else if (c.is<sql::ColumnConstraintKind::PrimaryKey>()) {
      meta.primary_key = true;
    } else if (c.is<sql::ColumnConstraintKind::Unique>()) {
      meta.unique = true;
    } else if (c.is<sql::ColumnConstraintKind::Autoincrement>()) {
      meta.autoincrement = true;
    }
  }
  return meta;
}

}  // namespace

Result<storage::TableSchema> schema_of_column_defs(const std::vector<sql::ColumnDef>& columns) {
  storage::TableSchema schema;
  for (const auto& def : columns) {
    ZARN_TRY(storage::check_column_name(def.name));
    if (schema.column_index(def.name)) return already_exists("Column '{}' already exists", def.name);
    size_t at = schema.add_column(def.name, storage::declared_column_code(def.data_type));
    ZARN_ASSIGN_OR_RETURN(schema.column_meta[at], meta_of(def));
  }
  return schema;
}

namespace {

// A new table numbers its rows from the start, as if the path had never held
// one, unless a live transaction still holds ids it reserved there: those stay
// out of every table's numbering until it ends.
void start_ids_afresh(const fs::path& table_path) {
  if (!txn::inserts_pending_into(table_path)) storage::forget_transaction_ids(table_path);
}

}  // namespace

Result<ExecutionResult> execute_create_table(const fs::path& table_path, const std::string& table_name,
                                             const std::vector<sql::ColumnDef>& columns, bool if_not_exists) {
  ZARN_ASSIGN_OR_RETURN(storage::TableSchema schema, schema_of_column_defs(columns));
  Result<bool> made = storage::is_memory_table_path(table_path)
                          ? storage::create_memory_table_with(table_path, schema)
                          : storage::list_new_table(table_path, schema, [&] { clear_table_leftovers(table_path); });
  if (!made.ok()) return std::move(made).error();
  if (!*made && !if_not_exists) return already_exists("Table '{}' already exists", table_name);
  if (*made && storage::is_memory_table_path(table_path)) start_ids_afresh(table_path);
  return ExecutionResult::rows_affected(0);
}

void clear_table_leftovers(const fs::path& table_path) {
  // The catalog is the truth: a pending-row log, cell updates or a table
  // file left by a crash or a drop (with or without the others) are not the
  // new table's, whichever of them survived.
  evict_table_storage(table_path);
  storage::remove_table_leftovers(table_path);
  planner::discard_plan_feedback(table_path);
  start_ids_afresh(table_path);
}

Result<ExecutionResult> execute_drop_table(const fs::path& table_path, const std::string& table_name, bool if_exists) {
  evict_table_storage(table_path);
  // What was learned of the old table says nothing of a new one by its name.
  planner::discard_plan_feedback(table_path);
  ZARN_ASSIGN_OR_RETURN(bool dropped, storage::drop_table_storage(table_path));
  if (!dropped && !if_exists) return not_found("Table '{}' does not exist", table_name);
  return ExecutionResult::rows_affected(0);
}

}  // namespace zarn::query
