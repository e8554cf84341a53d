// Selecting, creating, dropping and listing tables and named databases, and
// registering and dropping temporary tables.
#include <algorithm>
#include <system_error>

#include "common/format.h"
#include "common/ascii.h"
#include "python/bindings/base/conversions.h"
#include "python/bindings/base/errors.h"
#include "python/bindings/base/frame.h"
#include "python/bindings/base/registry.h"
#include "python/bindings/base/storage_object.h"
#include "python/bindings/base/table_access.h"
#include "query/session/session.h"

namespace nb = nanobind;

namespace zarn::python {

namespace {

// Looks a type name up by exact match, so the caller lower-cases it first; "INT64" as typed would
// find nothing. Several spellings share a code: "int", "i64" and "integer" all give 5, and "float"
// gives 11 like "float64", while "f32" gives 10. An unknown name gives nullopt, which
// schema_columns turns into the error the user sees.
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

// The lower-casing is Python's own str.lower, called on the object, so the caller must have
// checked that it is a str. The text is copied into a std::string because the Python result is
// released on return.
std::string py_lower(PyObject* text) {
  PyRef lower(checked(PyObject_CallMethod(text, "lower", nullptr)));
  return std::string(*text_view(lower.get()));
}

using ColumnCodes = std::vector<std::pair<std::string, storage::StorageTypeCode>>;

// Turns a {column name: type name} dict into pairs in the dict's own order. The first bad entry
// raises, so a caller gets either the whole schema or an exception. An empty dict gives an empty
// list.
ColumnCodes schema_columns(PyObject* schema) {
  PyObject* dict = arg_dict(schema, "schema");
  ColumnCodes columns;
  Py_ssize_t pos = 0;
  PyObject *key, *value;
  // PyDict_Next hands out borrowed references: nothing here is released, and the dict must not be
  // changed during the walk.
  while (PyDict_Next(dict, &pos, &key, &value)) {
    // The key is checked for type and then for validity before the value is looked at, so an entry
    // with both wrong reports the column name.
    auto name = text_view(key);
    if (!name) raise_type_error(cannot_convert(key, "PyString"));
    if (Status valid = storage::check_column_name(*name); !valid.ok()) raise_value_error(valid.error().message);
    if (!PyUnicode_Check(value)) raise_type_error(cannot_convert(value, "PyString"));
    // For example "Float32" becomes "float32" and then code 10.
    auto code = create_table_type(py_lower(value));
    if (!code) {
      // The message lists one spelling for each type; aliases such as "text" or "double" are
      // accepted without being listed.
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

// Looks for the name in three places, cheapest first: names the session already maps, tables held
// in memory, then the database's catalog. Only a miss in all three is "Table not found".
PyObject* use_table(ZarnStorage& self, PyObject* const* a) {
  std::string name = arg_text(a[0], "name");
  // This comes before any path is built because a mapped table need not lie in the database
  // directory: register_temp_table maps names to files in temp_dir.
  if (self.session.select_mapped_table(name)) Py_RETURN_NONE;
  fs::path dir = base_dir(self);
  fs::path path = dir / (name + ".zarn");
  // An in-memory table is selected without asking the catalog; if none is stored at the path, the
  // catalog still decides.
  if (self.in_memory && query::Session::table_stored_at(path)) {
    select_table(self, name, path);
    Py_RETURN_NONE;
  }
  // The interpreter lock is released for the file work, so the lambda may touch only C++ values,
  // never a Python object.
  Result<bool> listed = released([&] {
    // The catalog's pages may be cold: the table's first read waits for
    // its own meanwhile.
    if (!self.in_memory) query::Session::ask_for_first_read(path);
    return query::Session::catalog_lists(dir, name);
  });
  // A catalog that could not be read is an I/O error; one that was read but lacks the name is a
  // ValueError.
  if (!listed.ok()) raise_io(listed.error());
  if (!*listed) raise_value_error(format("Table not found: {}", name));
  select_table(self, name, path);
  Py_RETURN_NONE;
}

PyObject* current_table(ZarnStorage& self, PyObject* const*) {
  std::string name = self.session.selected_table();
  return checked(PyUnicode_FromStringAndSize(name.data(), static_cast<Py_ssize_t>(name.size())));
}

// Checks the schema and the name before anything is created, creates the table in memory or
// through the catalog, and then selects it. A failure at any step leaves the selection to whatever
// it was, since select_table comes last.
PyObject* create_table(ZarnStorage& self, PyObject* const* a) {
  std::string name = arg_text(a[0], "name");
  std::optional<ColumnCodes> columns;
  // An omitted schema leaves `columns` without a value, while an empty dict gives it an empty
  // list; the session receives the two as different things.
  if (a[1]) columns = schema_columns(a[1]);
  // The name becomes part of a file name on the next line, so it is checked first.
  if (Status valid = storage::check_path_name(name); !valid.ok()) raise_value_error(valid.error().message);
  fs::path path = base_dir(self) / (name + ".zarn");
  if (self.in_memory) {
    if (query::Session::table_stored_at(path)) raise_value_error(format("Table already exists: {}", name));
    Status st = self.session.create_memory_table(path, columns);
    if (!st.ok()) raise_io(Error(st.error().kind, format("Failed to create table: {}", st.error().message)));
  } else {
    // Three outcomes: true for a new table, false for a name already taken, or an error.
    Result<bool> registered = released([&] { return self.session.register_table(name, path, columns); });
    // A result of false is not an error and leaves `st` ok, which is why `exists` is kept beside
    // it.
    Status st = registered.ok() ? ok_status() : Status(registered.error());
    const bool exists = registered.ok() && !*registered;
    // A taken name can be reported as false or as an AlreadyExists error; both give the same
    // ValueError, so that callers need to handle only one exception.
    if (exists || (!st.ok() && st.error().kind == ErrorKind::AlreadyExists))
      raise_value_error(format("Table already exists: {}", name));
    if (!st.ok()) raise_io(Error(st.error().kind, format("Failed to create table: {}", st.error().message)));
    // This object may still hold a dropped table of the name open.
    self.session.forget_open_table(name);
  }
  select_table(self, name, path);
  Py_RETURN_NONE;
}

// An error raises an I/O exception and a result of false a ValueError, so dropping an unknown
// table is not silent, unlike drop_temp_table.
PyObject* drop_table(ZarnStorage& self, PyObject* const* a) {
  std::string name = arg_text(a[0], "name");
  Result<bool> dropped = released([&] { return self.session.drop_table(name); });
  if (!dropped.ok()) raise_io(dropped.error());
  if (!*dropped) raise_value_error(format("Table not found: {}", name));
  Py_RETURN_NONE;
}

// Returns a new Python list, sorted and without repeats. std::unique removes only neighbouring
// repeats, so the sort must come first: {"default", "b", "default"} becomes ["b", "default"].
PyObject* text_list(std::vector<std::string> names) {
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  PyRef list(checked(PyList_New(static_cast<Py_ssize_t>(names.size()))));
  // PyList_SET_ITEM takes over the reference to each new string, so none is released here. If a
  // string cannot be made, `list` frees the partly filled list, whose remaining slots are still
  // null.
  for (size_t i = 0; i < names.size(); ++i)
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i),
                    checked(PyUnicode_FromStringAndSize(names[i].data(), static_cast<Py_ssize_t>(names[i].size()))));
  return list.release();
}

PyObject* list_tables(ZarnStorage& self, PyObject* const*) {
  fs::path dir = base_dir(self);
  return text_list(io_value(released([&] { return self.session.table_names(dir); })));
}

// Case is ignored, so "DEFAULT" names the default database too and use_database skips the name
// check for it.
bool is_default_name(std::string_view name) { return iequals_ascii(name, "default"); }

PyObject* use_database(ZarnStorage& self, PyObject* const* a) {
  std::string db = arg_text(a[0], "db_name");
  if (!is_default_name(db))
    if (Status valid = storage::check_path_name(db, "database"); !valid.ok()) raise_value_error(valid.error().message);
  // The lock is released only inside this lambda; it is held again before an error is raised as a
  // Python exception.
  Status used = [&] {
    nb::gil_scoped_release release;
    return self.session.use_database(db);
  }();
  // A name whose directory the session refuses (a link out of the root) is
  // the argument's fault, like the name checks above.
  if (!used.ok())
    raise_error(used.error(), used.error().kind == ErrorKind::InvalidInput ? ErrorFamily::Argument : ErrorFamily::Io);
  // The same table name can mean another file in the new database, so open tables are let go. This
  // runs only after a successful switch; a refused name leaves them open.
  self.session.forget_open_tables();
  Py_RETURN_NONE;
}

PyObject* current_database(ZarnStorage& self, PyObject* const*) {
  std::string name = self.session.database();
  return checked(PyUnicode_FromStringAndSize(name.data(), static_cast<Py_ssize_t>(name.size())));
}

// In memory the session knows the names; on disk they are the subdirectories of the root that pass
// the filters below.
PyObject* list_databases(ZarnStorage& self, PyObject* const*) {
  if (self.in_memory) {
    return text_list(self.session.memory_databases());
  }
  // Seeded by hand so that "default" is listed whether or not a directory of that name exists;
  // text_list removes the repeat if one does.
  std::vector<std::string> names{"default"};
  {
    nb::gil_scoped_release release;
    std::error_code ec;
    // The error_code forms keep the scan from throwing: a root that cannot be read gives just
    // ["default"], and an error midway keeps the names found so far.
    for (fs::directory_iterator it(self.root_dir, ec), end; !ec && it != end; it.increment(ec)) {
      // A separate error code, so that one entry that cannot be examined is skipped without ending
      // the loop.
      std::error_code dir_ec;
      if (!it->is_directory(dir_ec)) continue;
      std::string name = it->path().filename().string();
      // Leaves out the engine's own directories under the root, such as ".zarn_tmp" and the
      // full-text indexes, along with other hidden ones.
      if (name.empty() || name[0] == '.' || name == "fts_indexes") continue;
      // The same check as in use_database, so a directory whose name that method would refuse is
      // not offered.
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
  // The name is forgotten before its file is removed. For a name that is unknown or lies
  // elsewhere, `path` is emptied, nothing is deleted and the call still returns None.
  if (path && query::Session::path_inside(*path, self.temp_dir)) self.session.forget_table(name);
  else path.reset();
  if (path) released([&] { query::Session::remove_temporary_table(*path, /*with_log=*/true); });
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
    // The directory is made again here because close() removes it and the constructor ignores a
    // failure to create it.
    nb::gil_scoped_release release;
    std::error_code ec;
    fs::create_directories(self.temp_dir, ec);
    exists = fs::exists(path, ec);
  }
  if (exists) raise_value_error(format("Temp table '{}' already exists. Use drop_temp_table() first.", name));
  // Lower-cased only to compare the extension; the import receives file_path as it was given.
  const std::string lower = ascii_lower(file_path);
  auto ends = [&](std::string_view e) { return lower.size() >= e.size() && lower.ends_with(e); };
  // Parquet is the fallback, not a recognised extension: "a.TSV" gives CSV, "a.jsonl" gives JSON,
  // and "a.txt" is read as Parquet.
  std::string format_name = "PARQUET";
  if (lower.size() >= 4 && (ends(".csv") || ends(".tsv"))) format_name = "CSV";
  else if (ends(".json") || ends(".ndjson") || ends(".jsonl")) format_name = "JSON";
  // The bad-line policy is the CSV reader's option; the others take none.
  std::vector<std::pair<std::string, std::string>> options;
  if (format_name == "CSV") options.emplace_back("on_bad_lines", on_bad_lines);
  Result<query::ExecutionResult> imported = released(
      [&] { return self.session.import_temporary_table(name, path, file_path, format_name, options); });
  if (!imported.ok())
    raise_io(Error(imported.error().kind, format("Failed to register temp table: {}", imported.error().message)));
  // Mapped only after the import succeeded, so a failed one does not reach this step; use_table
  // can then find the name without the catalog.
  self.session.map_table(name, path);
  Py_RETURN_NONE;
}

constexpr Param kName[] = {{"name"}};
// The `true` marks a parameter that may be left out; its slot is then null, which the method tests
// before reading it. The order here is the order of the a[] indexes.
constexpr Param kRegisterTemp[] = {{"name"}, {"file_path"}, {"on_bad_lines", true}};
constexpr Param kCreate[] = {{"name"}, {"schema", true}};
constexpr Param kDbName[] = {{"db_name"}};
// The number in each spec must equal the length of its parameter array, and methods without
// parameters pass nullptr and 0.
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

// Called by register_storage_class. The specs are template arguments, which is why they are
// constexpr; a new method needs its spec and an add here.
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
