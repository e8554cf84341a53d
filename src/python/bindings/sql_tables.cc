// SQL-backed methods of the storage object beside `execute`: the route family
// and `_id` lookups of a text (`_query_route_family`, `execute_pk`), the
// current table read or filtered (`retrieve_all`, `_query_arrow_ffi`) and
// rows deleted by a condition (`delete_where`, `delete_all`).
#include "python/bindings/sql_tables.h"
#include "python/bindings/sql_fast_roads.h"

#include <arrow/record_batch.h>

#include <algorithm>
#include <set>

#include "common/ascii.h"
#include "python/bindings/arrow_ffi.h"
#include "python/bindings/conversions.h"
#include "python/bindings/errors.h"
#include "python/bindings/frame.h"
#include "python/bindings/registry.h"
#include "python/bindings/sql.h"
#include "python/bindings/sql_transactions.h"
#include "python/bindings/table_access.h"
#include "query/executor/context.h"
#include "query/executor/open_storage_cache.h"
#include "query/executor/row_deletes.h"
#include "query/executor/select/scan_pushdown.h"
#include "query/sql_parser/where_clause.h"
#include "storage/durability/table_lock.h"
#include "storage/engine/storage_engine.h"
#include "storage/file/delete/delete_patches.h"
#include "storage/file/log/row_log.h"
#include "storage/file/read/id_reads.h"
#include "storage/file/write/unwritten_count.h"
#include "storage/table/table_storage.h"

namespace nb = nanobind;

namespace zarn::python {

namespace {

using Sig = query::QuerySignature;

// Narrows the view without copying, so the result is valid only as long as the caller's text. " t1
// " gives "t1" and a text of blanks gives an empty view. The casts matter because std::isspace is
// undefined for negative char values.
std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Letters, digits and "-" kept, every other character "_"; characters
// beyond ASCII are kept whole. At most 200 bytes, cut at a boundary.
std::string sanitized_file_name(std::string_view name) {
  std::string out;
  for (size_t i = 0; i < name.size();) {
    const auto c = static_cast<unsigned char>(name[i]);
    // The lead byte of a UTF-8 character gives its length: 0xC3 starts 2 bytes, 0xE2 starts 3 and
    // 0xF0 starts 4.
    size_t len = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
    // A character cut off at the end of the name is shortened to the bytes that are there, so `i`
    // never passes the end.
    len = std::min(len, name.size() - i);
    // Tested before anything is appended, so a character goes in whole or not at all: with 199
    // bytes written, a 3-byte character would make 202, and the name ends at 199.
    if (out.size() + (c < 0x80 ? 1 : len) > 200) break;
    // For example "my table.v2" becomes "my_table_v2"; a dot never reaches the file name.
    if (c < 0x80) out.push_back(std::isalnum(c) || c == '-' ? char(c) : '_');
    else out.append(name.substr(i, len));
    i += len;
  }
  return out;
}

// ---- the primary-key fast path ----------------------------------------------

struct PkLookup {
  // The table as the text names it; resolve_sql_table falls back to the current table when there
  // is no name.
  Sig::Table table;
  std::vector<uint64_t> ids;
  // Not set when the lookup shows every column.
  std::optional<std::vector<std::string>> columns;
  // Tells the form of the condition, not the number of ids: `_id = 5` sets it, while a set of one
  // id does not. It decides between "row" and "columns_dict" in row mode.
  bool single = false;
};

// Brings the four lookup shapes into one form. A projected lookup of `name` for id 7 becomes ids
// {7}, columns {name}, single true; any other signature gives nullopt, and the fast path declines.
std::optional<PkLookup> pk_lookup_of(const Sig& s) {
  if (auto* p = s.as<Sig::IdPointLookup>()) return PkLookup{p->table, {p->id}, std::nullopt, true};
  if (auto* p = s.as<Sig::IdPointLookupProjected>()) return PkLookup{p->table, {p->id}, p->columns, true};
  if (auto* p = s.as<Sig::IdSetLookup>()) return PkLookup{p->table, p->ids, std::nullopt, false};
  if (auto* p = s.as<Sig::IdSetLookupProjected>()) return PkLookup{p->table, p->ids, p->columns, false};
  return std::nullopt;
}

// The object's own cache is asked first, and a table opened here is added to it for the next
// lookup. A failed open gives null instead of an error, so the fast path just declines.
SharedTable cached_or_opened(ZarnStorage& self, const fs::path& path, const std::string& name) {
  const std::string key = cache_key(path, name);
  if (SharedTable t = cached_table_get(self, key)) return t;
  auto opened = query::get_or_open_table_storage(path);
  if (!opened.ok()) return nullptr;
  cached_table_insert(self, key, *opened);
  return *opened;
}

// The rows of the ids, each holding "_id" and every column of the table, or
// none when any is missing, the file cannot answer in place, or a column the
// answer shows (`names`, or every column) is of a kind it would show
// otherwise than the executor.
std::optional<std::vector<storage::Row>> stored_rows(storage::TableStorage& table, const std::vector<uint64_t>& ids,
                                                     const std::vector<std::string>* names) {
  const storage::ColumnTypes schema = table.column_schema();
  for (const auto& [name, type] : schema) {
    // Only the columns that will be shown have to read as plain values; one of another kind that
    // the projection leaves out does not stop the lookup.
    const bool shown = !names || std::find(names->begin(), names->end(), name) != names->end();
    if (shown && !query::reads_as_plain_value(table, name)) return std::nullopt;
  }
  std::vector<storage::Row> rows;
  // It is all or nothing: for ids 1 and 2 with 2 missing, the result is nullopt and not row 1
  // alone. On success there is exactly one row per id, in the order of `ids`, which the caller
  // relies on.
  for (uint64_t id : ids) {
    auto row = storage::read_row_by_id(table.file_object(), id);
    // The outer check is for a failed read, the inner one for an id without a row; both decline.
    if (!row.ok() || !*row) return std::nullopt;
    if (!find_value(**row, "_id")) return std::nullopt;
    for (const auto& [name, type] : schema)
      if (!find_value(**row, name)) return std::nullopt;
    rows.push_back(std::move(**row));
  }
  return rows;
}

// Owns `body` from here on and hands it to the new dictionary under `key`, next to a fixed count
// of 0. Null comes back unchanged.
PyObject* answer(PyObject* body, const char* key) {
  if (!body) return nullptr;
  PyRef dict(checked(PyDict_New()));
  dict_set(dict.get(), key, body);
  dict_set(dict.get(), "rows_affected", checked(PyLong_FromLong(0)));
  return dict.release();
}

// ---- methods -----------------------------------------------------------------

PyObject* execute_pk(ZarnStorage& self, PyObject* const* a) {
  std::string sql = arg_text(a[0], "sql");
  const Sig sig = query::compute_query_signature(sql);
  // The last argument turns row mode on, which permits the {"row": ...} form and several ids at
  // once. A null result means the fast path declined, and it becomes None below.
  PyObject* out = try_pk_fast_path(self, sig, self.current_table.snapshot(), default_table_path(self),
                                   self.database_dir.snapshot(), true);
  if (out) return out;
  Py_RETURN_NONE;
}

PyObject* query_route_family(ZarnStorage&, PyObject* const* a) {
  std::string sql = arg_text(a[0], "sql");
  const std::string_view family = query::route_family(query::compute_query_signature(sql));
  return checked(PyUnicode_FromStringAndSize(family.data(), static_cast<Py_ssize_t>(family.size())));
}

PyObject* retrieve_all(ZarnStorage& self, PyObject* const*) {
  return batch_to_row_dicts(*select_current_table(self, std::nullopt, std::nullopt));
}

PyObject* query_arrow_ffi(ZarnStorage& self, PyObject* const* a) {
  std::string clause = arg_text(a[0], "where_clause");
  std::optional<uint64_t> limit;
  if (a[1] && a[1] != Py_None) limit = arg_u64(a[1], "limit");
  auto batch = select_current_table(self, clause, limit);
  // Handled before the export, so no Arrow structures are created for an answer without rows.
  if (batch->num_rows() == 0) return checked(Py_BuildValue("(KK)", 0ULL, 0ULL));
  auto exported = export_batch_ffi(batch);
  if (!exported.ok()) raise_error(Error(exported.error().kind, "FFI export failed: " + exported.error().message), ErrorFamily::Runtime);
  return checked(Py_BuildValue("(KK)", static_cast<unsigned long long>(exported->first),
                               static_cast<unsigned long long>(exported->second)));
}

// Deletes the rows of the current table that the condition selects (every
// row without one). The condition is parsed as exactly one expression, and
// the rows are chosen and deleted under the table's write locks, so that no
// write in between changes which rows go.
PyObject* delete_rows_where(ZarnStorage& self, std::optional<std::string> clause) {
  // The steps are ordered: flush the cached tables, parse the condition, take the locks, choose
  // and delete the rows, then drop the caches, and only after that raise an error if there was
  // one.
  auto [path, name] = current_table_path_and_name(self);
  // Comes before the locks because the delete below does not use the cached tables; it works on a
  // table opened from the path.
  flush_cached_storages(self, path, name);
  query::ExecutionContext ctx{.base_dir = self.database_dir.snapshot(),
                              .default_table_path = path,
                              .root_dir = self.root_dir,
                              .session = self.session};
  Result<uint64_t> r = [&]() -> Result<uint64_t> {
    nb::gil_scoped_release release;
    std::optional<sql::SqlExpr> where;
    if (clause) {
      // Parsed before either table lock is taken, so a syntax error returns without holding up
      // other writers. Without a clause `where` stays empty and selects every row.
      ZARN_ASSIGN_OR_RETURN(auto parsed, sql::parse_where_clause(*clause));
      where = std::move(parsed);
    }
    // The context stays entered until the lambda ends. `ctx` is declared outside, so it outlives
    // the guard.
    auto guard = query::enter_execution_context(ctx);
    // This hold is taken first and the write lock second. Locals are destroyed in reverse order,
    // so the write lock goes first when the lambda returns; other code that takes both must keep
    // the same order.
    ZARN_ASSIGN_OR_RETURN(auto hold, lock_table_for_write(path));
    std::unique_lock write_lock(storage::table_write_lock(path));
    (void)storage::replay_pending_patches(path.string());
    // The inner lambda turns every early return into a value, so the invalidation after it runs
    // whether the delete worked or failed.
    Result<uint64_t> deleted = [&]() -> Result<uint64_t> {
      ZARN_ASSIGN_OR_RETURN(auto table, storage::open_table_for_write(path, self.durability));
      // The ids are used on the same open table and under the same locks that they were found
      // with.
      ZARN_ASSIGN_OR_RETURN(auto ids, query::ids_matching(*table, where, name, path));
      return query::soft_delete_ids(*table, ids);
    }();
    // Done while both locks are still held, before another writer can get in.
    storage::invalidate_engine_caches(path);
    return deleted;
  }();
  // Stands before raise_io, which leaves the function: after a failed delete, too, the object's
  // cached tables must not be trusted.
  invalidate_table_caches(self, name);
  if (!r.ok()) raise_io(r.error());
  return checked(PyLong_FromUnsignedLongLong(*r));
}

// Refuses first and converts the argument second. A given text is always passed as a condition, so
// only `delete_all` reaches the case without one.
PyObject* delete_where(ZarnStorage& self, PyObject* const* a) {
  refuse_row_write_in_transaction(self, "delete_where");
  return delete_rows_where(self, arg_text(a[0], "where_clause"));
}

PyObject* delete_all(ZarnStorage& self, PyObject* const*) {
  refuse_row_write_in_transaction(self, "delete_all");
  return delete_rows_where(self, std::nullopt);
}

constexpr Param kSql[] = {{"sql"}};
constexpr Param kWhere[] = {{"where_clause"}};
constexpr Param kQuery[] = {{"where_clause"}, {"limit", true}};

constexpr MethodSpec kExecutePk{"execute_pk", kSql, 1, execute_pk,
                                "execute_pk(sql)\n--\n\n"
                                "Answer an _id lookup (WHERE _id = n or _id IN (...)) straight from the table file:\n"
                                "{\"row\": {...}} for one id, {\"columns_dict\": {...}} for several; None when the\n"
                                "text is no such lookup or the file alone cannot answer it."};
constexpr MethodSpec kRouteFamily{"_query_route_family", kSql, 1, query_route_family,
                                  "_query_route_family(sql)\n--\n\n"
                                  "\"write\", \"transaction\", \"multi\", \"session\" or \"read\": the family of a SQL text."};
constexpr MethodSpec kRetrieveAll{"retrieve_all", nullptr, 0, retrieve_all,
                                  "retrieve_all()\n--\n\nEvery row of the current table, as a list of dicts."};
constexpr MethodSpec kQueryFfi{"_query_arrow_ffi", kQuery, 2, query_arrow_ffi,
                               "_query_arrow_ffi(where_clause, limit=None)\n--\n\n"
                               "Rows of the current table matching one SQL condition, exported through the Arrow C\n"
                               "data interface as (schema address, array address); (0, 0) when no row matches."};
constexpr MethodSpec kDeleteWhere{"delete_where", kWhere, 1, delete_where,
                                  "delete_where(where_clause)\n--\n\n"
                                  "Delete the rows of the current table matching one SQL condition; returns how many."};
constexpr MethodSpec kDeleteAll{"delete_all", nullptr, 0, delete_all,
                                "delete_all()\n--\n\nDelete every row of the current table; returns how many."};

}  // namespace

// Maps a table reference to the name used for caching and the file path. Given database_dir D and
// root_dir R, "orders" gives D/orders.zarn, "sales.orders" gives R/sales/orders.zarn, and
// "default.orders" gives R/orders.zarn. The file need not exist.
std::pair<std::string, fs::path> resolve_sql_table(ZarnStorage& self, const std::optional<std::string>& reference,
                                                   const std::string& current_name, const fs::path& current_path,
                                                   const fs::path& database_dir) {
  std::string ref = reference ? strip_name_quotes(*reference) : current_name;
  // With neither a reference nor a current name there is nothing to look up, so the caller's pair
  // is returned as it came.
  if (ref.empty()) return {current_name, current_path};
  // The split is at the first dot: "a.b.c" means database "a" and table "b.c", whose file is
  // b_c.zarn.
  if (const size_t dot = ref.find('.'); dot != std::string::npos) {
    const std::string_view db = trim_ascii(std::string_view(ref).substr(0, dot));
    const std::string_view table = trim_ascii(std::string_view(ref).substr(dot + 1));
    const fs::path dir = db.empty() || iequals_ascii(db, "default") ? self.root_dir : self.root_dir / std::string(db);
    // The name returned is the whole reference, database part included.
    return {ref, dir / (sanitized_file_name(table) + ".zarn")};
  }
  // The current table keeps the path it was given, which may differ from the one that would be
  // built from its name.
  if (iequals_ascii(ref, "default") || ref == current_name) return {ref, current_path};
  return {ref, database_dir / (sanitized_file_name(ref) + ".zarn")};
}

// Judges the text by its opening words without parsing it. Leading blanks are skipped and case is
// ignored.
void invalidate_caches_for_ddl_sql(ZarnStorage& self, std::string_view sql) {
  while (!sql.empty() && std::isspace(static_cast<unsigned char>(sql.front()))) sql.remove_prefix(1);
  // 16 bytes are enough for the longest opening looked for, "INSERT OVERWRITE", so a long
  // statement is not copied to upper case as a whole. A longer keyword added below needs a larger
  // number.
  size_t n = std::min<size_t>(sql.size(), 16);
  // A next byte of the form 10xxxxxx means the cut fell inside a UTF-8 character; the whole text
  // is then taken.
  if (n < sql.size() && (static_cast<unsigned char>(sql[n]) & 0xC0) == 0x80) n = sql.size();
  std::string prefix(sql.substr(0, n));
  for (char& c : prefix) c = char(std::toupper(static_cast<unsigned char>(c)));
  auto starts = [&](std::string_view w) { return std::string_view(prefix).starts_with(w); };
  bool stale = starts("TRUNCATE") || starts("INSERT OVERWRITE") || starts("DROP TABLE") || starts("ALTER TABLE");
  // A text that starts with BEGIN can carry further statements, so it is searched to its end:
  // "BEGIN; TRUNCATE t; COMMIT" counts as stale. The word inside a string literal matches too,
  // which merely costs a reopening.
  if (!stale && starts("BEGIN")) {
    std::string upper(sql);
    for (char& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
    stale = upper.find("TRUNCATE") != std::string::npos;
  }
  if (!stale) return;
  // The table's name is not extracted from the text, so the entries of all tables go, not just
  // one.
  self.table_cache.write()->clear();
  self.reopen_on_flush.write()->clear();
}

// Null means the path declined, and the caller has to answer the text in another way. The tests
// that need no file come first, then the table is opened, and the rows are read last.
PyObject* try_pk_fast_path(ZarnStorage& self, const Sig& signature, const std::string& current_name,
                           const fs::path& default_table_path, const fs::path& database_dir, bool row_mode) {
  if (!python_routes_enabled(self)) return nullptr;
  std::optional<PkLookup> lookup = pk_lookup_of(signature);
  if (!lookup || lookup->ids.empty()) return nullptr;
  auto [name, path] = resolve_sql_table(self, lookup->table, current_name, default_table_path, database_dir);
  SharedTable table = cached_or_opened(self, path, name);
  if (!table) return nullptr;
  storage::OnDemandStorage& file = table->file_object();
  // The file alone answers only while nothing pending would change the rows.
  if (table->has_pending_writes() || storage::pending_row_count(file) != 0 ||
      storage::has_delta_file(path.string()))
    return nullptr;
  // Sorting and removing repeats gives one row per id in id order: IN (5, 2, 5) reads 2 and then
  // 5. It comes before the size test below, so IN (5, 5) counts as one id.
  std::vector<uint64_t> ids = lookup->ids;
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  // SELECT gives several rows in table order, which is not id order once
  // rows moved between memory, the row log and the file: left to the
  // executor, which finds that order.
  if (!row_mode && ids.size() > 1) return nullptr;
  const std::vector<std::string>* names = lookup->columns ? &*lookup->columns : nullptr;
  std::optional<std::vector<storage::Row>> rows = stored_rows(*table, ids, names);
  if (!rows) return nullptr;
  // Borrows the rows held by `rows`, which must stay unchanged until the answer is built.
  std::vector<const storage::Row*> found;
  for (const auto& r : *rows) found.push_back(&r);
  // The first row can speak for the rest, since stored_rows made sure that each one holds "_id"
  // and every column of the schema. It exists because `ids` is not empty. An unknown column
  // declines here, which also makes the dereferences below valid.
  if (names)
    for (const auto& c : *names)
      if (!find_value(rows->front(), c)) return nullptr;
  if (lookup->single && row_mode) {
    if (!names) return answer(row_to_pydict(rows->front()), "row");
    storage::Row projected;
    for (const auto& c : *names) projected.emplace_back(c, *find_value(rows->front(), c));
    return answer(row_to_pydict(projected), "row");
  }
  // Reached by set lookups and, with row mode off, by a single id as well.
  return answer(rows_to_columns(found, names), "columns_dict");
}

// A method becomes visible in Python only through this chain, so a new spec has to be added here
// as well.
void install_sql_table_methods(nb::handle cls) {
  MethodGroup group;
  group.add<kExecutePk>().add<kRouteFamily>().add<kRetrieveAll>().add<kQueryFfi>().add<kDeleteWhere>().add<kDeleteAll>();
  group.install(cls);
}

}  // namespace zarn::python
