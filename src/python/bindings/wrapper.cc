// The ZarnStorage class: its type, constructor and lifecycle methods.
#include <malloc.h>

#include <algorithm>
#include <system_error>

#include "common/format.h"
#include "common/memory.h"
#include "common/tasks/parallel.h"
#include "fts/manager.h"
#include "python/bindings/base/conversions.h"
#include "python/bindings/base/errors.h"
#include "python/bindings/base/frame.h"
#include "python/bindings/base/registry.h"
#include "python/bindings/base/storage_object.h"
#include "python/bindings/base/table_access.h"

namespace nb = nanobind;

namespace zarn::python {

namespace {

// The signature line repeats the names and defaults that construct applies by hand. The closing
// note follows from root_of, which takes the parent of the path.
constexpr const char* kClassDoc =
    "ZarnStorage(path, drop_if_exists=False, durability=\"fast\")\n--\n\n"
    "ZarnStorage - On-demand columnar storage engine\n"
    "\n"
    "This storage engine uses V4 format (.zarn) for persistence and supports:\n"
    "- On-demand column reading (only loads requested columns)\n"
    "- On-demand row range reading (only loads requested rows)\n"
    "- Soft delete with deleted bitmap\n"
    "- Full SQL query support via ZarnExecutor\n"
    "- Cross-platform file locking for concurrent access safety\n"
    "  - Read operations use shared locks (multiple readers allowed)\n"
    "  - Write operations use exclusive locks (single writer)\n"
    "- Multi-database support: named databases stored in subdirectories\n"
    "\n"
    "Note: the database root is the parent directory of `path`. Two databases\n"
    "opened at /data/a and /data/b share the root /data, so drop_if_exists on\n"
    "one also removes the tables of the other.";

// drop_if_exists: the tables' part (query::Session::drop_contents), then
// the full-text indexes.
void drop_root_contents(const fs::path& root) {
  query::Session::drop_contents(root, /*in_memory=*/false);
  // Failures to remove the index directory are ignored, and so the constructor carries on.
  std::error_code ec;
  fs::remove_all(root / "fts_indexes", ec);
  // The engines of the removed index files are forgotten unflushed.
  (void)fts::take_fts_manager(root);
}

// Only puts the working directory in front; "." and ".." parts are not resolved. If the working
// directory cannot be read, the path stays relative to ".".
fs::path absolute_path(const std::string& text) {
  fs::path p(text);
  if (p.is_absolute()) return p;
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  return (ec ? fs::path(".") : cwd) / p;
}

// The parent directory, ignoring trailing separators; "." for a path that
// is only the file-system root.
fs::path root_of(const std::string& text, bool in_memory) {
  fs::path p = in_memory ? fs::path(text) : absolute_path(text);
  // Without the trimming, "/data/a/" would have "/data/a" as its parent; with it, "/data/a" and
  // "/data/a/" both give "/data". A lone "/" is kept.
  std::string s = p.string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  p = s;
  if (!in_memory && p == p.root_path()) return ".";
  // "zarndb_memory:name" has no parent; its tables must still carry the
  // in-memory prefix, or they would become files in the working directory.
  if (in_memory && p.parent_path().empty()) return p;
  return p.parent_path();
}

// Receives memory in which no object exists yet. Every argument is checked before the placement
// new, so an exception raised earlier leaves nothing to destroy.
void construct(ZarnStorage* self, nb::args args, nb::kwargs kwargs) {
  static const Param params[] = {{"path"}, {"drop_if_exists", true, "False"}, {"durability", true}};
  // Positional values come first, then keyword values, whose names go in a separate tuple.
  // ZarnStorage("d/a", durability="safe") gives two values, npos 1 and the names ("durability",).
  // The pointers are borrowed from args and kwargs.
  std::vector<PyObject*> vec;
  for (nb::handle a : args) vec.push_back(a.ptr());
  size_t npos = vec.size();
  PyRef names(checked(PyTuple_New(static_cast<Py_ssize_t>(kwargs.size()))));
  Py_ssize_t k = 0;
  for (auto [key, value] : kwargs) {
    // PyTuple_SET_ITEM takes over a reference, so the key needs a new one of its own.
    PyTuple_SET_ITEM(names.get(), k++, Py_NewRef(key.ptr()));
    vec.push_back(value.ptr());
  }
  // Starts out all null, so an omitted argument can be told from a given one; the defaults are
  // applied below.
  PyObject* slots[kMaxParams] = {};
  if (!match_arguments("ZarnStorage()", params, 3, vec.data(), static_cast<Py_ssize_t>(npos),
                       kwargs.size() ? names.get() : nullptr, slots))
    throw_pending();
  std::string path = arg_text(slots[0], "path");
  // The system would read the path only up to the NUL: refused before
  // anything is created at the shorter path.
  if (path.find('\0') != std::string::npos)
    raise_value_error(format("Invalid database path '{}': the path must not contain a NUL byte", excerpt(path)));
  bool drop = slots[1] ? arg_bool(slots[1], "drop_if_exists") : false;
  storage::Durability durability = storage::Durability::Fast;
  if (slots[2]) {
    std::string name = arg_text(slots[2], "durability");
    auto parsed = storage::durability_from_name(name);
    if (!parsed) raise_value_error(format("Invalid durability level '{}'. Must be 'fast', 'safe', or 'max'", name));
    durability = *parsed;
  }
  bool in_memory = storage::is_memory_path(path);
  fs::path root = root_of(path, in_memory);
  // The old contents must go before the session is constructed over the same root.
  if (drop) {
    if (in_memory) {
      query::Session::drop_contents(root, /*in_memory=*/true);
      (void)fts::take_fts_manager(root);
    } else
      drop_root_contents(root);
  }
  new (self) ZarnStorage(root, in_memory, durability);
  if (!in_memory) {
    // A failure is ignored here; register_temp_table tries to create the directory again when it
    // needs it.
    std::error_code ec;
    fs::create_directories(self->temp_dir, ec);
  }
}

// Accepts the call and does nothing; flush and close are the methods that write.
PyObject* save(ZarnStorage&, PyObject* const*) { Py_RETURN_NONE; }

// Saves, then releases, then cleans up. If saving fails it raises before the release, so the
// session and the temporary files are left as they were.
PyObject* close(ZarnStorage& self, PyObject* const*) {
  fs::path db_dir = self.session.database_dir();
  Status saved = [&] {
    nb::gil_scoped_release release;
    Status st = self.session.save_for_close();
    // Runs even when the save failed; the save's status is kept and reported afterwards.
    fts::flush_fts_engines_under(db_dir);
    return st;
  }();
  if (!saved.ok()) raise_io(Error::make(saved.error().kind, "Failed to close: {}", saved.error().message));
  {
    nb::gil_scoped_release release;
    self.session.release_after_close();
  }
  // Deletes the temporary tables' files, and only after the session has released what it held.
  if (!self.in_memory) {
    std::error_code ec;
    fs::remove_all(self.temp_dir, ec);
  }
  // What the closed tables held went back to the allocators; their free
  // pages go back to the system instead of staying with the process.
  memory::return_free_memory();
  // Run on the pool's threads as well, because the call above covers only the thread that makes
  // it.
  parallel::on_pool_threads(memory::return_thread_free_memory);
  ::malloc_trim(0);
  Py_RETURN_NONE;
}

// Flushes the selected table only, whereas close saves through the whole session.
PyObject* flush(ZarnStorage& self, PyObject* const*) {
  query::TableRows table = current_table(self);
  Status st = released([&] { return table.flush(); });
  if (!st.ok()) raise_io(st.error());
  Py_RETURN_NONE;
}

constexpr MethodSpec kSave{"save", nullptr, 0, save};
constexpr MethodSpec kClose{"close", nullptr, 0, close};
constexpr MethodSpec kFlush{"flush", nullptr, 0, flush};

}  // namespace

// temp_dir and session read root_dir, not the parameter `root`, which has been moved from. Members
// are initialised in the order the class declares them, so root_dir must be declared before both.
ZarnStorage::ZarnStorage(fs::path root, bool memory, storage::Durability level)
    : root_dir(std::move(root)),
      temp_dir(root_dir / ".zarn_tmp"),
      in_memory(memory),
      durability(level),
      session(root_dir, query::SessionOptions{.durability = static_cast<uint8_t>(level), .in_memory = memory, .memory = nullptr}) {}

// Gives null for an object of another type and for an instance whose __init__ has not completed,
// so callers must test the result before using it.
ZarnStorage* storage_of(PyObject* obj) {
  nb::handle h(obj);
  if (!nb::isinstance<ZarnStorage>(h) || !nb::inst_ready(h)) return nullptr;
  return nb::inst_ptr<ZarnStorage>(h);
}

void register_storage_class(nb::module_& m) {
  // Marked final, so Python code cannot subclass it.
  auto cls = nb::class_<ZarnStorage>(m, "ZarnStorage", nb::is_final(), kClassDoc);
  cls.def("__init__", &construct);
  cls.attr("__module__") = "builtins";
  MethodGroup lifecycle;
  lifecycle.add<kSave>().add<kFlush>().add<kClose>();
  // Each call adds one group of methods to the same class object, so the class must be created
  // first.
  install_table_methods(cls);
  install_write_methods(cls);
  install_log_store_methods(cls);
  install_read_methods(cls);
  install_blob_methods(cls);
  install_sql_methods(cls);
  install_arrow_methods(cls);
  install_sql_table_methods(cls);
  install_fts_methods(cls);
  install_vector_methods(cls);
  install_filtered_methods(cls);
  lifecycle.install(cls);
}

}  // namespace zarn::python
