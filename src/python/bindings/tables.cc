// Selecting, creating, dropping and listing tables and named databases, and
// registering and dropping temporary tables.
#include <algorithm>
#include <system_error>

#include "common/format.h"
#include "common/ascii.h"
#include "python/bindings/base/conversions.h"
#include "query/executor/context.h"
#include "query/executor/ddl/create_drop_table.h"
#include "query/executor/planner/plan_feedback.h"
#include "storage/engine/row_change_hooks.h"
#include "query/executor/files/copy/copy_from.h"
#include "storage/engine/table_changes.h"
#include "python/bindings/base/errors.h"
#include "python/bindings/base/frame.h"
#include "python/bindings/base/registry.h"
#include "python/bindings/base/storage_object.h"
#include "python/bindings/base/table_access.h"
#include "storage/table/table_storage.h"
#include "storage/engine/storage_engine.h"
#include "storage/durability/change_counter.h"
#include "storage/file/delete/delete_patches.h"
#include "storage/durability/path_registry.h"
#include "storage/catalog/schema_registry.h"
#include "storage/catalog/table_catalog.h"
#include "storage/file/io/table_names.h"
#include "storage/index/index_cache.h"

namespace nb = nanobind;

namespace zarn::python {

namespace {

std::optional<storage::StorageTypeCode> create_table_type(std::string lower) {
  static const std::pair<const char*, storage::StorageTypeCode> kNames[] = {
      {"bool", 1}, {"boolean", 1}, {"i8", 2}, {"int8", 2}, {"i16", 3}, {"int16", 3}, {"i32", 4}, {"int32", 4},
      {"int", 5}, {"i64", 5}, {"int64", 5}, {"integer", 5}, {"u8", 6}, {"uint8", 6}, {"u16", 7}, {"uint16", 7},
      {"u32", 8}, {"uint32", 8}, {"u64", 9}, {"uint64", 9}, {"f32", 10}, {"float32", 10}, {"float", 11},
      {"f64", 11}, {"float64", 11}, {"double", 11}, {"str", 12}, {"string", 12}, {"text", 12}, {"varchar", 12},
      {"bytes", 13}, {"binary", 13}, {"timestamp", 15}, {"datetime", 15}, {"date", 16}, {"f32_vector", 17},
      {"float32_vector", 17}, {"f16_vector", 18}, {"float16_vector", 18}, {"float16vector", 18}, {"blob", 19},
      {"largebinary", 19}, {"large_binary", 19}, {"bf16_vector", 20}, {"bfloat16_vector", 20}, {"i8_vector", 21},
      {"int8_vector", 21}, {"u8_vector", 22}, {"uint8_vector", 22}, {"bit1_vector", 23}, {"binary1_vector", 23},
      {"tq2_vector", 24}, {"turboquant2_vector", 24}, {"tq3_vector", 25}, {"turboquant3_vector", 25},
      {"tq4_vector", 26}, {"turboquant4_vector", 26},
  };
  for (const auto& [name, code] : kNames)
    if (lower == name) return code;
  return std::nullopt;
}

std::string py_lower(PyObject* text) {
  PyRef lower(checked(PyObject_CallMethod(text, "lower", nullptr)));
  return std::string(*text_view(lower.get()));
}

storage::ColumnCodes schema_columns(PyObject* schema) {
  PyObject* dict = arg_dict(schema, "schema");
  storage::ColumnCodes columns;
  Py_ssize_t pos = 0;
  PyObject *key, *value;
  while (PyDict_Next(dict, &pos, &key, &value)) {
    auto name = text_view(key);
    if (!name) raise_type_error(cannot_convert(key, "PyString"));
    if (Status valid = storage::check_column_name(*name); !valid.ok()) raise_value_error(valid.error().message);
    if (!PyUnicode_Check(value)) raise_type_error(cannot_convert(value, "PyString"));
    auto code = create_table_type(py_lower(value));
    if (!code) {
      raise_value_error(format(
          "Unknown column type '{}' for column '{}'. Supported: int8, int16, int32, int64, uint8, uint16, uint32, "
          "uint64, float32, float64, bool, string, binary, blob, float32_vector, float16_vector, bfloat16_vector, "
          "int8_vector, uint8_vector, bit1_vector, turboquant2_vector, turboquant3_vector, turboquant4_vector, "
          "timestamp, date",
          excerpt(*text_view(value)), excerpt(*name)));
    }
    columns.emplace_back(std::string(*name), *code);
  }
  return columns;
}

void select_table(ZarnStorage& self, const std::string& name, const fs::path& path) {
  self.session.select_table(name, path);
}

PyObject* use_table(ZarnStorage& self, PyObject* const* a) {
  std::string name = arg_text(a[0], "name");
  if (self.session.select_mapped_table(name)) Py_RETURN_NONE;
  fs::path dir = base_dir(self);
  fs::path path = dir / (name + ".zarn");
  if (self.in_memory && storage::table_exists(path)) {
    select_table(self, name, path);
    Py_RETURN_NONE;
  }
  Result<std::optional<fs::path>> listed = [&] {
    nb::gil_scoped_release release;
    return storage::catalog_contains_table(dir, name);
  }();
  if (!listed.ok()) raise_io(listed.error());
  if (!*listed) raise_value_error(format("Table not found: {}", name));
  select_table(self, name, path);
  Py_RETURN_NONE;
}

PyObject* current_table(ZarnStorage& self, PyObject* const*) {
  std::string name = self.session.selected_table();
  return checked(PyUnicode_FromStringAndSize(name.data(), static_cast<Py_ssize_t>(name.size())));
}

// Registers the name (and its schema) in the catalog of the directory; no
// table file is written until the first write.
Status create_in_catalog(const fs::path& dir, const std::string& name, const fs::path& path,
                         const std::optional<storage::ColumnCodes>& columns, bool& exists) {
  ZARN_ASSIGN_OR_RETURN(auto guard, storage::open_table_catalog(dir));
  ZARN_ASSIGN_OR_RETURN(auto names, storage::read_catalog_tables(guard));
  if (names.count(name)) {
    exists = true;
    return ok_status();
  }
  // What a dropped table of the name left behind (a killed process, a
  // database opened with drop_if_exists) is not the new table's.
  query::clear_table_leftovers(path);
  ZARN_TRY(storage::catalog_add_table(guard, name));
  if (!columns) return ok_status();
  storage::TableSchema schema;
  for (const auto& [column, code] : *columns) schema.add_column(column, code);
  Status registered = [&]() -> Status {
    ZARN_ASSIGN_OR_RETURN(auto bytes, schema.encode());
    return storage::register_table_schema(guard, name, bytes);
  }();
  if (!registered.ok()) (void)storage::catalog_remove_table(guard, name);
  return registered;
}

PyObject* create_table(ZarnStorage& self, PyObject* const* a) {
  std::string name = arg_text(a[0], "name");
  std::optional<storage::ColumnCodes> columns;
  if (a[1]) columns = schema_columns(a[1]);
  if (Status valid = storage::check_path_name(name); !valid.ok()) raise_value_error(valid.error().message);
  fs::path path = base_dir(self) / (name + ".zarn");
  if (self.in_memory) {
    if (storage::table_exists(path)) raise_value_error(format("Table already exists: {}", name));
    Status st = columns ? create_memory_table(path, self.durability, *columns)
                        : storage::create_table_storage_registered(path, self.durability);
    if (!st.ok()) raise_io(Error(st.error().kind, format("Failed to create table: {}", st.error().message)));
  } else {
    bool exists = false;
    Status st;
    {
      nb::gil_scoped_release release;
      st = create_in_catalog(base_dir(self), name, path, columns, exists);
    }
    if (exists || (!st.ok() && st.error().kind == ErrorKind::AlreadyExists))
      raise_value_error(format("Table already exists: {}", name));
    if (!st.ok()) raise_io(Error(st.error().kind, format("Failed to create table: {}", st.error().message)));
    // This object may still hold a dropped table of the name open.
    invalidate_table_caches(self, name);
  }
  select_table(self, name, path);
  Py_RETURN_NONE;
}

Result<bool> drop_from_catalog(const fs::path& dir, const std::string& name) {
  ZARN_ASSIGN_OR_RETURN(auto guard, storage::open_table_catalog(dir));
  ZARN_ASSIGN_OR_RETURN(auto removed, storage::catalog_remove_table(guard, name));
  if (!removed) return false;
  ZARN_TRY(storage::unregister_table_schema(guard, name));
  remove_table_files(*removed);
  storage::remove_table_indexes(*removed);
  query::planner::discard_plan_feedback(*removed);
  return true;
}

PyObject* drop_table(ZarnStorage& self, PyObject* const* a) {
  std::string name = arg_text(a[0], "name");
  invalidate_table_caches(self, name);
  fs::path dir = base_dir(self);
  fs::path path = dir / (name + ".zarn");
  if (self.in_memory) {
    if (!storage::forget_table(path)) raise_value_error(format("Table not found: {}", name));
    storage::remove_table_indexes(path);
  } else {
    Result<bool> dropped = [&] {
      nb::gil_scoped_release release;
      return drop_from_catalog(dir, name);
    }();
    if (!dropped.ok()) raise_io(dropped.error());
    if (!*dropped) raise_value_error(format("Table not found: {}", name));
    storage::invalidate_engine_caches(path);
    if (!storage::mark_deferred_write(path)) storage::bump_table_epoch(path);
  }
  {
    nb::gil_scoped_release release;
    storage::notify_rows_changed(path, storage::RowChangeKind::Dropped, {});
  }
  self.session.forget_table(name);
  self.session.unselect_table(name);
  Py_RETURN_NONE;
}

PyObject* text_list(std::vector<std::string> names) {
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  PyRef list(checked(PyList_New(static_cast<Py_ssize_t>(names.size()))));
  for (size_t i = 0; i < names.size(); ++i)
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i),
                    checked(PyUnicode_FromStringAndSize(names[i].data(), static_cast<Py_ssize_t>(names[i].size()))));
  return list.release();
}

PyObject* list_tables(ZarnStorage& self, PyObject* const*) {
  fs::path dir = base_dir(self);
  std::vector<std::string> names;
  if (self.in_memory) {
    names = memory_table_names(dir);
  } else {
    Result<storage::TableNameMap> listed = [&] {
      nb::gil_scoped_release release;
      return storage::catalog_table_names(dir);
    }();
    if (!listed.ok()) raise_io(listed.error());
    for (const auto& [name, path] : *listed) names.push_back(name);
  }
  return text_list(std::move(names));
}

bool is_default_name(std::string_view name) { return iequals_ascii(name, "default"); }

PyObject* use_database(ZarnStorage& self, PyObject* const* a) {
  std::string db = arg_text(a[0], "db_name");
  if (!is_default_name(db))
    if (Status valid = storage::check_path_name(db, "database"); !valid.ok()) raise_value_error(valid.error().message);
  Status used = [&] {
    nb::gil_scoped_release release;
    return self.session.use_database(db);
  }();
  // A name whose directory the session refuses (a link out of the root) is
  // the argument's fault, like the name checks above.
  if (!used.ok())
    raise_error(used.error(), used.error().kind == ErrorKind::InvalidInput ? ErrorFamily::Argument : ErrorFamily::Io);
  self.table_cache.write()->clear();
  self.table_side_cache.write()->clear();
  self.replace_state_cache.write()->clear();
  Py_RETURN_NONE;
}

PyObject* current_database(ZarnStorage& self, PyObject* const*) {
  std::string name = self.session.database();
  return checked(PyUnicode_FromStringAndSize(name.data(), static_cast<Py_ssize_t>(name.size())));
}

PyObject* list_databases(ZarnStorage& self, PyObject* const*) {
  if (self.in_memory) {
    return text_list(self.session.memory_databases());
  }
  std::vector<std::string> names{"default"};
  {
    nb::gil_scoped_release release;
    std::error_code ec;
    for (fs::directory_iterator it(self.root_dir, ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code dir_ec;
      if (!it->is_directory(dir_ec)) continue;
      std::string name = it->path().filename().string();
      if (name.empty() || name[0] == '.' || name == "fts_indexes") continue;
      if (!storage::check_path_name(name, "database").ok()) continue;
      names.push_back(std::move(name));
    }
  }
  return text_list(std::move(names));
}

// Only tables registered inside the temporary directory are temporary: an
// ordinary table's cached path is forgotten, never deleted.
PyObject* drop_temp_table(ZarnStorage& self, PyObject* const* a) {
  std::string name = arg_text(a[0], "name");
  std::optional<fs::path> path = self.session.table_path(name);
  if (path && storage::path_is_under(*path, self.temp_dir)) self.session.forget_table(name);
  else path.reset();
  if (path) {
    nb::gil_scoped_release release;
    std::error_code ec;
    fs::remove(*path, ec);
    fs::remove(path->string() + ".wal", ec);
    storage::invalidate_engine_caches(*path);
  }
  Py_RETURN_NONE;
}

// The file's rows become a table kept in the temporary directory, known to
// this object only; a failed import leaves no file behind.
PyObject* register_temp_table(ZarnStorage& self, PyObject* const* a) {
  std::string name = arg_text(a[0], "name");
  std::string file_path = arg_text(a[1], "file_path");
  std::string on_bad_lines = a[2] ? arg_text(a[2], "on_bad_lines") : "error";
  if (Status ok = storage::check_path_name(name, "table"); !ok.ok()) raise_value_error(ok.error().message);
  const fs::path path = self.temp_dir / (name + ".zarn");
  bool exists = false;
  {
    nb::gil_scoped_release release;
    std::error_code ec;
    fs::create_directories(self.temp_dir, ec);
    exists = fs::exists(path, ec);
  }
  if (exists) raise_value_error(format("Temp table '{}' already exists. Use drop_temp_table() first.", name));
  const std::string lower = ascii_lower(file_path);
  auto ends = [&](std::string_view e) { return lower.size() >= e.size() && lower.ends_with(e); };
  std::string format_name = "PARQUET";
  if (lower.size() >= 4 && (ends(".csv") || ends(".tsv"))) format_name = "CSV";
  else if (ends(".json") || ends(".ndjson") || ends(".jsonl")) format_name = "JSON";
  Result<query::ExecutionResult> imported = [&] {
    nb::gil_scoped_release release;
    query::ExecutionContext ctx;
    ctx.temp_dir = self.temp_dir;
    auto guard = query::enter_execution_context(ctx);
    // A name registered before and dropped leaves its schema in the
    // temporary directory's catalog: the new file decides the columns.
    {
      auto hold = storage::lock_table_for_write(path);
      if (hold.ok()) (void)query::execute_drop_table(path, name, true);
    }
    // The bad-line policy is the CSV reader's option; the others take none.
    query::files::CopyOptions options;
    if (format_name == "CSV") options.emplace_back("on_bad_lines", on_bad_lines);
    auto r = query::files::import_file_into_table(path, name, file_path, format_name, options);
    if (!r.ok()) {
      std::error_code ec;
      fs::remove(path, ec);
      storage::invalidate_engine_caches(path);
    }
    return r;
  }();
  if (!imported.ok())
    raise_io(Error(imported.error().kind, format("Failed to register temp table: {}", imported.error().message)));
  self.session.map_table(name, path);
  Py_RETURN_NONE;
}

constexpr Param kName[] = {{"name"}};
constexpr Param kRegisterTemp[] = {{"name"}, {"file_path"}, {"on_bad_lines", true}};
constexpr Param kCreate[] = {{"name"}, {"schema", true}};
constexpr Param kDbName[] = {{"db_name"}};
constexpr MethodSpec kUseTable{"use_table", kName, 1, use_table};
constexpr MethodSpec kCurrentTable{"current_table", nullptr, 0, current_table};
constexpr MethodSpec kCreateTable{"create_table", kCreate, 2, create_table};
constexpr MethodSpec kDropTable{"drop_table", kName, 1, drop_table};
constexpr MethodSpec kDropTempTable{"drop_temp_table", kName, 1, drop_temp_table};
constexpr MethodSpec kRegisterTempTable{"register_temp_table", kRegisterTemp, 3, register_temp_table};
constexpr MethodSpec kListTables{"list_tables", nullptr, 0, list_tables};
constexpr MethodSpec kUseDatabase{"use_database_", kDbName, 1, use_database};
constexpr MethodSpec kCurrentDatabase{"current_database_", nullptr, 0, current_database};
constexpr MethodSpec kListDatabases{"list_databases_", nullptr, 0, list_databases};

}  // namespace

void install_table_methods(nb::handle cls) {
  MethodGroup group;
  group.add<kUseTable>()
      .add<kCurrentTable>()
      .add<kCreateTable>()
      .add<kDropTable>()
      .add<kDropTempTable>()
      .add<kRegisterTempTable>()
      .add<kListTables>()
      .add<kUseDatabase>()
      .add<kCurrentDatabase>()
      .add<kListDatabases>();
  group.install(cls);
}

}  // namespace zarn::python
