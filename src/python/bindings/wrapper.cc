// The ZarnStorage class: its type, constructor and lifecycle methods.
#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "common/format.h"
#include "fts/manager.h"
#include "python/bindings/base/conversions.h"
#include "python/bindings/base/errors.h"
#include "python/bindings/base/frame.h"
#include "python/bindings/base/registry.h"
#include "python/bindings/base/storage_object.h"
#include "python/bindings/base/table_access.h"
#include "storage/engine/open_table_cache.h"
#include "storage/cell_updates/delta_store.h"
#include "storage/engine/table_changes.h"
#include "storage/engine/table_owner_registry.h"
#include "storage/file/log/row_log.h"
#include "storage/engine/storage_engine.h"
#include "storage/durability/change_counter.h"
#include "storage/table/table_storage.h"
#include "storage/file/delete/delete_patches.h"
#include "storage/file/write/unwritten_count.h"
#include "storage/catalog/table_catalog.h"
#include "storage/durability/table_lock.h"
#include "storage/index/index_cache.h"
#include "storage/index/index_maintenance.h"

namespace nb = nanobind;

namespace zarn::python {

namespace {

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

// The root's catalog files and table files go; side files, index catalogs,
// views and named databases stay. The catalog's lock file stays too: another
// process may hold a lock on it, and a new file under the same name would
// let two processes change the catalog at once.
void drop_root_contents(const fs::path& root) {
  storage::evict_engine_directory(root);
  storage::release_catalogs(root);
  std::error_code ec;
  for (const char* name : {".zarn_tables", ".zarn_tables.tmp", ".zarn_schemas"})
    fs::remove(root / name, ec);
  storage::discard_staged_patches_under(root);
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().extension() == ".zarn") fs::remove(it->path(), ec);
  }
  fs::remove_all(root / "fts_indexes", ec);
  // The engines of the removed index files are forgotten unflushed.
  (void)fts::take_fts_manager(root);
}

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
  std::string s = p.string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  p = s;
  if (!in_memory && p == p.root_path()) return ".";
  // "zarndb_memory:name" has no parent; its tables must still carry the
  // in-memory prefix, or they would become files in the working directory.
  if (in_memory && p.parent_path().empty()) return p;
  return p.parent_path();
}

void construct(ZarnStorage* self, nb::args args, nb::kwargs kwargs) {
  static const Param params[] = {{"path"}, {"drop_if_exists", true, "False"}, {"durability", true}};
  std::vector<PyObject*> vec;
  for (nb::handle a : args) vec.push_back(a.ptr());
  size_t npos = vec.size();
  PyRef names(checked(PyTuple_New(static_cast<Py_ssize_t>(kwargs.size()))));
  Py_ssize_t k = 0;
  for (auto [key, value] : kwargs) {
    PyTuple_SET_ITEM(names.get(), k++, Py_NewRef(key.ptr()));
    vec.push_back(value.ptr());
  }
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
  if (drop) {
    if (in_memory) {
      storage::engine_close_directory(root);
      (void)fts::take_fts_manager(root);
    } else
      drop_root_contents(root);
  }
  new (self) ZarnStorage(root, in_memory, durability);
  if (!in_memory) {
    std::error_code ec;
    fs::create_directories(self->temp_dir, ec);
  }
}

PyObject* save(ZarnStorage&, PyObject* const*) { Py_RETURN_NONE; }

// Moves the rows of the table's pending-row log into row groups, on the
// table's owner under its locks; nothing without a log.
// Whether the table has rows in a pending-row log or pending deletes and
// cell updates in a store beside its file.
bool has_pending_side_files(const fs::path& path) {
  std::error_code ec;
  return storage::has_delta_file(path.string()) ||
         fs::file_size(storage::DeltaStore::path_for(path.string()), ec) > 0;
}

Status fold_table_log(const fs::path& path, storage::Durability durability) {
  if (!has_pending_side_files(path)) return ok_status();
  Result<bool> folded = storage::change_table<bool>(path, durability, [](storage::TableStorage& s) -> Result<bool> {
    ZARN_TRY(storage::fold_row_log(s));
    // Deletes wait outside the file no longer than the rows they delete.
    ZARN_TRY(storage::fold_pending_deletes(s));
    // And cell updates: reads of a file that holds every value keep their routes.
    ZARN_TRY(storage::fold_pending_cells(s));
    return true;
  });
  return folded.ok() ? ok_status() : Status(folded.error());
}

// The indexes' change logs folded into their files, under the table's
// exclusive lock held by the caller. A failure is not the flush's: the logs
// stay, as valid as before.
void fold_index_logs_held(const fs::path& path) {
  if (!table_has_secondary_indexes(path, storage::split_table_path(path).second)) return;
  std::unique_lock write_lock(storage::table_write_lock(path));
  (void)storage::fold_index_logs(path);
}

PyObject* close(ZarnStorage& self, PyObject* const*) {
  fs::path db_dir = self.session.database_dir();
  std::vector<std::shared_ptr<storage::TableStorage>> unsaved;
  for (auto& [key, entry] : *self.table_cache.read()) {
    // The entry may name an object the table's owner has since replaced.
    std::shared_ptr<storage::TableStorage> owner = storage::entered_table_owner(entry.storage->file_object().path());
    for (const auto& s : {entry.storage, owner}) {
      if (s && storage::holds_unwritten_changes(*s) && std::find(unsaved.begin(), unsaved.end(), s) == unsaved.end())
        unsaved.push_back(s);
    }
  }
  // A table that cannot be saved now stays cached with its unsaved rows, so
  // that nothing is dropped and a later close can try again; every other
  // table is saved and released, and the first failure is reported.
  std::optional<Error> failure;
  std::vector<std::shared_ptr<storage::TableStorage>> kept;
  {
    nb::gil_scoped_release release;
    for (auto& s : unsaved) {
      Status saved = [&]() -> Status {
        ZARN_ASSIGN_OR_RETURN(auto lock, lock_table_for_write(s->file_object().path()));
        std::unique_lock write_lock(storage::table_write_lock(s->file_object().path()));
        return save_kept_table(*s);
      }();
      if (saved.ok()) continue;
      if (!failure) failure = saved.error();
      kept.push_back(s);
    }
    // Rows waiting in a pending-row log go into row groups, as at a flush.
    if (!self.in_memory) {
      std::vector<std::string> logged;
      for (const auto& [name, table_path] : self.session.mapped_tables()) {
        const std::string path = table_path.string();
        if (has_pending_side_files(path) && std::find(logged.begin(), logged.end(), path) == logged.end())
          logged.push_back(path);
      }
      for (const std::string& path : logged) {
        Status folded = fold_table_log(path, self.durability);
        if (!folded.ok() && !failure) failure = folded.error();
      }
      // And the indexes' change logs into their files, as at a flush.
      for (const auto& [name, table_path] : self.session.mapped_tables()) {
        if (!table_has_secondary_indexes(table_path, storage::split_table_path(table_path).second)) continue;
        auto lock = lock_table_for_write(table_path);
        if (lock.ok()) fold_index_logs_held(table_path);
      }
    }
    if (self.in_memory && kept.empty()) storage::engine_close_directory(self.root_dir);
    fts::flush_fts_engines_under(db_dir);
  }
  if (failure) {
    auto cache = self.table_cache.write();
    std::erase_if(*cache, [&](const auto& entry) {
      return std::find(kept.begin(), kept.end(), entry.second.storage) == kept.end();
    });
    self.table_side_cache.write()->clear();
    self.replace_state_cache.write()->clear();
    raise_io(Error::make(failure->kind, "Failed to close: {}", failure->message));
  }
  self.table_cache.write()->clear();
  self.table_side_cache.write()->clear();
  self.replace_state_cache.write()->clear();
  self.reopen_on_flush.write()->clear();
  if (!self.in_memory) {
    {
      // Nothing of a closed table stays open or mapped in the process.
      nb::gil_scoped_release release;
      storage::release_closed_directory(self.root_dir);
    }
    storage::release_catalogs(self.root_dir);
    if (db_dir != self.root_dir) storage::release_catalogs(db_dir);
    std::error_code ec;
    fs::remove_all(self.temp_dir, ec);
  }
  // What the closed tables held went back to the allocator; its free pages
  // go back to the system instead of staying with the process.
  ::malloc_trim(0);
  Py_RETURN_NONE;
}

// Saves the handles that hold unsaved writes and syncs every handle, under
// the table's exclusive lock when anything must be saved.
// Syncs the table's files to stable storage by path: rows reach them
// through whichever table object wrote them, and that object may be gone.
Status sync_table_files(const fs::path& path) {
  if (storage::is_memory_table_path(path)) return ok_status();
  const std::string base = path.string();
  for (const char* suffix : {"", ".delta", ".delta.meta", ".deltastore", ".wal"}) {
    std::string file = base + suffix;
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      if (errno == ENOENT) continue;
      return os_error(format("open {}", file), errno);
    }
    int rc = ::fsync(fd);
    int err = errno;
    ::close(fd);
    if (rc != 0) return os_error(format("fsync {}", file), err);
  }
  return ok_status();
}

// Saves the handles that hold unsaved writes, then syncs them and the
// table's files, under the table's exclusive lock.
Status flush_handles(const fs::path& path, storage::Durability durability,
                     const std::vector<std::shared_ptr<storage::TableStorage>>& handles, bool& saved) {
  ZARN_ASSIGN_OR_RETURN(auto lock, lock_table_for_write(path));
  for (const auto& h : handles) {
    bool needs = storage::holds_unwritten_changes(*h);
    Status st = needs ? save_kept_table(*h) : ok_status();
    if (st.ok()) st = h->flush();
    if (!st.ok()) return other_error("Failed to flush: {}", st.error().message);
    saved = saved || needs;
  }
  // Rows stored one by one wait in the pending-row log; a flush moves them
  // into row groups, so that an open need not read the log back.
  if (Status folded = fold_table_log(path, durability); !folded.ok()) {
    return other_error("Failed to flush: {}", folded.error().message);
  }
  Status synced = sync_table_files(path);
  if (!synced.ok()) return other_error("Failed to flush: {}", synced.error().message);
  fold_index_logs_held(path);
  return ok_status();
}

PyObject* flush(ZarnStorage& self, PyObject* const*) {
  auto [path, name] = current_table_path_and_name(self);
  std::vector<std::shared_ptr<storage::TableStorage>> handles;
  for (const std::string& key : {cache_key(path, name), cache_key(path, name) + std::string("\0insert", 7)}) {
    auto s = cached_table_get(self, key);
    if (s && (handles.empty() || handles.front() != s)) handles.push_back(std::move(s));
  }
  bool saved = false;
  Status st;
  {
    nb::gil_scoped_release release;
    st = flush_handles(path, self.durability, handles, saved);
  }
  if (!st.ok()) raise_io(st.error());
  if (saved) {
    storage::invalidate_engine_caches(path);
    invalidate_table_caches(self, name);
  }
  reopen_after_flush(self, path, name);
  Py_RETURN_NONE;
}

constexpr MethodSpec kSave{"save", nullptr, 0, save};
constexpr MethodSpec kClose{"close", nullptr, 0, close};
constexpr MethodSpec kFlush{"flush", nullptr, 0, flush};

}  // namespace

ZarnStorage::ZarnStorage(fs::path root, bool memory, storage::Durability level)
    : root_dir(std::move(root)),
      temp_dir(root_dir / ".zarn_tmp"),
      in_memory(memory),
      durability(level),
      session(root_dir, query::SessionOptions{.durability = static_cast<uint8_t>(level), .in_memory = memory}) {
  // Called with the interpreter lock released: the caches are plain C++.
  session.on_stale_caches([this](const query::StaleCaches& stale) {
    if (stale.open_tables) {
      table_cache.write()->clear();
      reopen_on_flush.write()->clear();
    }
    if (!stale.table.empty()) invalidate_table_caches(*this, stale.table);
  });
}

ZarnStorage* storage_of(PyObject* obj) {
  nb::handle h(obj);
  if (!nb::isinstance<ZarnStorage>(h) || !nb::inst_ready(h)) return nullptr;
  return nb::inst_ptr<ZarnStorage>(h);
}

void register_storage_class(nb::module_& m) {
  auto cls = nb::class_<ZarnStorage>(m, "ZarnStorage", nb::is_final(), kClassDoc);
  cls.def("__init__", &construct);
  cls.attr("__module__") = "builtins";
  MethodGroup lifecycle;
  lifecycle.add<kSave>().add<kFlush>().add<kClose>();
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
