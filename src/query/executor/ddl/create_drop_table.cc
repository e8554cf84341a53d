#include "query/executor/ddl/create_drop_table.h"

#include <mutex>
#include <system_error>

#include "common/format.h"
#include "query/executor/open_storage_cache.h"
#include "query/executor/planner/plan_feedback.h"
#include "query/sql_parser/parser.h"
#include "storage/catalog/dropped_tables.h"
#include "storage/catalog/schema_registry.h"
#include "storage/catalog/table_catalog.h"
#include "storage/durability/change_counter.h"
#include "storage/durability/path_registry.h"
#include "storage/engine/row_change_hooks.h"
#include "storage/engine/storage_engine.h"
#include "storage/file/io/table_names.h"
#include "storage/index/index_cache.h"
#include "storage/table/table_storage.h"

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

Result<ExecutionResult> create_memory_table(const fs::path& path, const std::string& name,
                                            const storage::TableSchema& schema, bool if_not_exists) {
  storage::StorageEngine& engine = storage::StorageEngine::get();
  if (storage::table_exists(path)) {
    if (if_not_exists) return ExecutionResult::rows_affected(0);
    return already_exists("Table '{}' already exists", name);
  }
  auto scope = storage::defer_epoch_bumps(path);
  ZARN_ASSIGN_OR_RETURN(auto table, storage::create_table_storage(path.string(), storage::Durability::Fast,
                                                                  schema.columns));
  table->file_object().write_rows(storage::row_field::kSchema).schema().column_meta = schema.column_meta;
  {
    std::unique_lock lock(engine.memory_tables.lock);
    engine.memory_tables.entries[storage::path_key(path)] = std::move(table);
  }
  storage::mark_epoch_dirty(path);
  return ExecutionResult::rows_affected(0);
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

Result<ExecutionResult> execute_create_table(const fs::path& table_path, const std::string& table_name,
                                             const std::vector<sql::ColumnDef>& columns, bool if_not_exists) {
  ZARN_ASSIGN_OR_RETURN(storage::TableSchema schema, schema_of_column_defs(columns));
  if (storage::is_memory_table_path(table_path)) return create_memory_table(table_path, table_name, schema, if_not_exists);

  // The catalog name is the file's stem, so that the catalog always names
  // the file the table lives in.
  const std::string catalog_name = table_path.stem().string();
  ZARN_ASSIGN_OR_RETURN(auto guard, storage::open_table_catalog(table_path.parent_path()));
  ZARN_ASSIGN_OR_RETURN(auto names, storage::read_catalog_tables(guard));
  if (names.count(catalog_name) && !guard.take_seeded(catalog_name)) {
    if (if_not_exists) return ExecutionResult::rows_affected(0);
    return already_exists("Table '{}' already exists", table_name);
  }
  if (names.count(catalog_name)) (void)storage::catalog_remove_table(guard, catalog_name);
  auto scope = storage::defer_epoch_bumps(table_path);
  clear_table_leftovers(table_path);
  ZARN_TRY(storage::catalog_add_table(guard, catalog_name));
  Status registered = [&]() -> Status {
    ZARN_ASSIGN_OR_RETURN(auto bytes, schema.encode());
    return storage::register_table_schema(guard, catalog_name, bytes);
  }();
  if (!registered.ok()) {
    (void)storage::catalog_remove_table(guard, catalog_name);
    return std::move(registered).error();
  }
  storage::invalidate_engine_caches(table_path);
  storage::mark_epoch_dirty(table_path);
  return ExecutionResult::rows_affected(0);
}

void clear_table_leftovers(const fs::path& table_path) {
  // The catalog is the truth: a pending-row log, cell updates or a table
  // file left by a crash or a drop (with or without the others) are not the
  // new table's, whichever of them survived.
  storage::forget_table(table_path);
  evict_table_storage(table_path);
  storage::remove_table_files(table_path);
  // Indexes are kept beside the table file, and a leftover's would come back
  // under the new table.
  storage::remove_table_indexes(table_path);
  planner::discard_plan_feedback(table_path);
  storage::invalidate_engine_caches(table_path);
}

Result<ExecutionResult> execute_drop_table(const fs::path& table_path, const std::string& table_name, bool if_exists) {
  auto missing = [&]() -> Result<ExecutionResult> {
    if (if_exists) return ExecutionResult::rows_affected(0);
    return not_found("Table '{}' does not exist", table_name);
  };
  evict_table_storage(table_path);
  // What was learned of the old table says nothing of a new one by its name.
  planner::discard_plan_feedback(table_path);
  if (storage::is_memory_table_path(table_path)) {
    if (!storage::forget_table(table_path)) return missing();
    storage::remove_table_indexes(table_path);
    storage::notify_rows_changed(table_path, storage::RowChangeKind::Dropped, {});
    return ExecutionResult::rows_affected(0);
  }
  auto scope = storage::defer_epoch_bumps(table_path);
  {
    ZARN_ASSIGN_OR_RETURN(auto guard, storage::open_table_catalog(table_path.parent_path()));
    ZARN_ASSIGN_OR_RETURN(auto removed, storage::catalog_remove_table(guard, table_path.stem().string()));
    if (!removed) return missing();
    ZARN_TRY(storage::unregister_table_schema(guard, table_path.stem().string()));
  }
  storage::forget_table(table_path);
  storage::remove_table_files(table_path);
  storage::remove_table_indexes(table_path);
  storage::notify_rows_changed(table_path, storage::RowChangeKind::Dropped, {});
  storage::mark_epoch_dirty(table_path);
  return ExecutionResult::rows_affected(0);
}

}  // namespace zarn::query
