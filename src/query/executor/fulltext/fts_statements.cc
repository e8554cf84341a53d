/*
 * Runs the statements that create, enable, disable, drop and list full-text indexes;
 * execute_fts_statement picks the handler by the kind of statement. Creating and enabling both end
 * in build_and_record, which builds the index anew under the table's write lock and records its
 * entry last. Disabling changes the entry alone, while dropping removes the entry and then the
 * engine. The handlers share two things per database directory: the config document and the engine
 * manager.
 */
#include "query/executor/fulltext/fts_statements.h"

#include <arrow/builder.h>
#include <arrow/record_batch.h>

#include <algorithm>
#include <system_error>
#include <vector>

#include "common/format.h"
#include "common/memory.h"
#include "fts/files/config_document.h"
#include "fts/upkeep/backfill_registry.h"
#include "fts/upkeep/maintenance.h"
#include "query/executor/core/table_names.h"
#include "storage/api/index_reads.h"
#include "storage/api/tables.h"

namespace zarn::query {

namespace fs = std::filesystem;
using S = sql::SqlStatement;

namespace {

// The answer of a statement that reports in words: one row with one text column. Finish runs only
// if the append succeeded, so a single check covers both.
Result<ExecutionResult> status_row(const std::string& text) {
  arrow::StringBuilder builder(memory::arrow_pool());
  std::shared_ptr<arrow::Array> array;
  arrow::Status st = builder.Append(text);
  if (st.ok()) st = builder.Finish(&array);
  if (!st.ok()) return invalid_data("{}", st.ToString());
  auto schema = arrow::schema({arrow::field("status", arrow::utf8(), false)});
  return ExecutionResult::of_batch(arrow::RecordBatch::Make(schema, 1, {array}));
}

// The path serves the write lock; the directory and table name serve the config document and the
// engine manager.
struct Target {
  fs::path path;
  fs::path dir;
  std::string table;
};

// Used where an index is about to be built, so the table has to exist. Disabling and dropping
// resolve the path without this test and so also work on a table that is gone.
Result<Target> target_of(std::string_view name, const fs::path& base_dir, const fs::path& default_table_path) {
  ZARN_ASSIGN_OR_RETURN(fs::path path, resolve_checked_table_path(name, base_dir, default_table_path));
  if (!storage::table_present(path)) {
    // A listed table gets its file at the first write.
    ZARN_ASSIGN_OR_RETURN(bool listed, storage::table_listed(path));
    if (!listed) return not_found("Table '{}' does not exist", std::string(name));
  }
  auto [dir, table] = storage::table_place(path);
  return Target{path, dir, table};
}

// Builds the table's index from nothing under the table's write lock, then
// records the entry; answers the rows indexed.
Result<uint64_t> build_and_record(const Target& t, const fts::FtsTableEntry& entry) {
  uint64_t rows = 0;
  // The order inside matters: the old back-fill ends, the old engine goes, the settings are put in
  // place, and only then is a new engine opened and filled. The row count leaves the lambda
  // through the captured rows.
  ZARN_TRY(storage::with_table_write_hold(t.path, [&]() -> Status {
    std::shared_ptr<fts::FtsManager> manager = fts::get_or_create_fts_manager(t.dir);
    // An earlier back-fill must not write its snapshot over the new index.
    fts::join_backfill(t.dir, t.table);
    Status removed = manager->remove_engine(t.table, true);
    if (!removed.ok()) return invalid_data("{}", removed.error().message);
    // Set before get_engine, so that the manager has the new settings when it is asked for the
    // engine.
    manager->set_table_config(t.table, fts::engine_config_of(entry));
    ZARN_ASSIGN_OR_RETURN(std::shared_ptr<fts::FtsEngine> engine, manager->get_engine(t.table));
    ZARN_ASSIGN_OR_RETURN(rows, fts::backfill_table_index(engine, t.dir, t.table, entry.fields));
    // Recorded last: if the build fails, the function has already returned and the config document
    // keeps what it held before.
    return fts::set_fts_index_config(t.dir, t.table, entry.fields, entry.lazy_load, entry.cache_size);
  }));
  return rows;
}

// "title" and "body" give "title, body"; an empty list gives an empty string.
std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& n : names) {
    if (!out.empty()) out += ", ";
    out += n;
  }
  return out;
}

Result<ExecutionResult> create_index(const S::CreateFtsIndex& c, const fs::path& base_dir, const fs::path& def) {
  ZARN_ASSIGN_OR_RETURN(Target t, target_of(c.table, base_dir, def));
  // The leading true marks the entry as enabled. Without a field list c.fields stays empty, which
  // the answer words as all string columns.
  fts::FtsTableEntry entry{true, c.fields, c.lazy_load, c.cache_size};
  ZARN_ASSIGN_OR_RETURN(uint64_t rows, build_and_record(t, entry));
  return status_row(format("FTS index created on '{}' (fields: {}, {} rows indexed)", t.table,
                           c.fields ? joined(*c.fields) : std::string("all string cols"), rows));
}

// Takes the fields and settings from the recorded entry, where create_index takes them from the
// statement. A table with no entry gets the defaults of FtsTableEntry, so enabling also works as a
// first build.
Result<ExecutionResult> enable_index(const std::string& name, const fs::path& base_dir, const fs::path& def) {
  ZARN_ASSIGN_OR_RETURN(Target t, target_of(name, base_dir, def));
  ZARN_ASSIGN_OR_RETURN(fts::Json doc, fts::load_fts_config(t.dir));
  if (!doc.is_object()) return invalid_input("Corrupt fts_config.json");
  fts::FtsTableEntry entry = fts::fts_table_entry(doc, t.table).value_or(fts::FtsTableEntry{});
  entry.enabled = true;
  // Rebuilt whole: rows deleted or changed while the index was disabled never
  // reached it.
  ZARN_ASSIGN_OR_RETURN(uint64_t rows, build_and_record(t, entry));
  return status_row(format("FTS index enabled for '{}' ({} rows indexed)", t.table, rows));
}

// Clears just the flag; the fields and settings stay in the entry for a later enable_index to pick
// up.
Result<ExecutionResult> disable_index(const std::string& name, const fs::path& base_dir, const fs::path& def) {
  ZARN_ASSIGN_OR_RETURN(fs::path path, resolve_checked_table_path(name, base_dir, def));
  auto [dir, table] = storage::table_place(path);
  ZARN_TRY(fts::update_fts_config(dir, [&](fts::Json& doc) {
    auto it = doc.find(table);
    // A table with no entry, or with one that is not an object, is left alone, and the statement
    // still succeeds.
    if (it != doc.end() && it->is_object()) (*it)["enabled"] = false;
    return ok_status();
  }));
  return ExecutionResult::rows_affected(0);
}

Result<ExecutionResult> drop_index(const std::string& name, const fs::path& base_dir, const fs::path& def) {
  ZARN_ASSIGN_OR_RETURN(fs::path path, resolve_checked_table_path(name, base_dir, def));
  auto [dir, table] = storage::table_place(path);
  // The entry goes first, so if a later step fails the table is already without a recorded index.
  ZARN_TRY(fts::remove_fts_index_config(dir, table));
  // Waits for a running back-fill before the engine is removed, so that it cannot write index data
  // after the removal.
  fts::join_backfill(dir, table);
  std::shared_ptr<fts::FtsManager> manager = fts::get_or_create_fts_manager(dir);
  ZARN_TRY(manager->remove_engine(table, true));
  return ExecutionResult::rows_affected(0);
}

// One line of the listing. The defaults are what is shown when an entry lacks a key or holds a
// value of the wrong type.
struct ListingRow {
  std::string database, table, fields;
  bool enabled = false, lazy_load = false;
  int64_t cache_size = 10000;
};

// Reads the document leniently: each key gives a row, even if its value is not an object, and a
// value of the wrong type leaves the default instead of failing the listing.
void list_document(const fts::Json& doc, const std::string& database, std::vector<ListingRow>& rows) {
  if (!doc.is_object()) return;
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    ListingRow row{database, it.key(), "(all string cols)"};
    const fts::Json& e = it.value();
    if (e.is_object()) {
      if (auto en = e.find("enabled"); en != e.end() && en->is_boolean()) row.enabled = en->get<bool>();
      if (auto f = e.find("index_fields"); f != e.end() && f->is_array()) {
        std::vector<std::string> names;
        for (const fts::Json& n : *f) {
          // Items that are not strings are passed over: ["title", 7, "body"] is listed as "title,
          // body".
          if (n.is_string()) names.push_back(n.get<std::string>());
        }
        row.fields = joined(names);
      }
      if (auto c = e.find("config"); c != e.end() && c->is_object()) {
        if (auto l = c->find("lazy_load"); l != c->end() && l->is_boolean()) row.lazy_load = l->get<bool>();
        if (auto s = c->find("cache_size"); s != c->end()) {
          // is_number_integer is also true of unsigned values, so those are sorted out first and
          // range-checked on their own. One above INT64_MAX, such as 9223372036854775808, does not
          // fit the column and leaves 10000.
          if (s->is_number_integer() && !s->is_number_unsigned()) row.cache_size = s->get<int64_t>();
          else if (s->is_number_unsigned() && s->get<uint64_t>() <= uint64_t(INT64_MAX)) row.cache_size = s->get<int64_t>();
        }
      }
    }
    rows.push_back(std::move(row));
  }
}

// Lists the config in base_dir itself as "default", then one database for each subdirectory that
// has a config file. A document that cannot be loaded is skipped, so it does not hide the others.
Result<ExecutionResult> show_indexes(const fs::path& base_dir) {
  std::vector<ListingRow> rows;
  if (auto doc = fts::load_fts_config(base_dir); doc.ok()) list_document(*doc, "default", rows);
  std::vector<std::pair<std::string, fs::path>> databases;
  std::error_code ec;
  // The error_code forms do not throw. An unreadable directory ends the loop, and what was found
  // up to then is still listed.
  for (fs::directory_iterator it(base_dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code ignored;
    if (!it->is_directory(ignored)) continue;
    const std::string name = it->path().filename().string();
    if (name == "fts_indexes" || !fs::exists(it->path() / fts::kFtsConfigFileName, ignored)) continue;
    databases.emplace_back(name, it->path());
  }
  // Directory iteration has no set order, so sorting by name makes the listing repeatable;
  // "default" was added before and stays first.
  std::sort(databases.begin(), databases.end());
  for (const auto& [name, path] : databases) {
    if (auto doc = fts::load_fts_config(path); doc.ok()) list_document(*doc, name, rows);
  }
  arrow::StringBuilder database(memory::arrow_pool()), table(memory::arrow_pool()), fields(memory::arrow_pool());
  arrow::BooleanBuilder enabled(memory::arrow_pool()), lazy(memory::arrow_pool());
  arrow::Int64Builder cache(memory::arrow_pool());
  // Starts out as OK and keeps the first failure: each later step is skipped once st is bad, so
  // one check at the end is enough.
  arrow::Status st;
  for (const ListingRow& r : rows) {
    if (st.ok()) st = database.Append(r.database);
    if (st.ok()) st = table.Append(r.table);
    if (st.ok()) st = enabled.Append(r.enabled);
    if (st.ok()) st = fields.Append(r.fields);
    if (st.ok()) st = lazy.Append(r.lazy_load);
    if (st.ok()) st = cache.Append(r.cache_size);
  }
  // The slots have to follow the order and types of the schema's fields below, because the batch
  // pairs them by position.
  std::vector<std::shared_ptr<arrow::Array>> arrays(6);
  if (st.ok()) st = database.Finish(&arrays[0]);
  if (st.ok()) st = table.Finish(&arrays[1]);
  if (st.ok()) st = enabled.Finish(&arrays[2]);
  if (st.ok()) st = fields.Finish(&arrays[3]);
  if (st.ok()) st = lazy.Finish(&arrays[4]);
  if (st.ok()) st = cache.Finish(&arrays[5]);
  if (!st.ok()) return invalid_data("{}", st.ToString());
  auto schema = arrow::schema({arrow::field("database", arrow::utf8(), false), arrow::field("table", arrow::utf8(), false),
                               arrow::field("enabled", arrow::boolean(), false), arrow::field("fields", arrow::utf8(), false),
                               arrow::field("lazy_load", arrow::boolean(), false),
                               arrow::field("cache_size", arrow::int64(), false)});
  return ExecutionResult::of_batch(arrow::RecordBatch::Make(schema, int64_t(rows.size()), arrays));
}

}  // namespace

// An empty optional means the statement is of another kind and the caller should try elsewhere; a
// filled one may still hold the error of a full-text statement that failed.
std::optional<Result<ExecutionResult>> execute_fts_statement(const sql::SqlStatement& stmt, const fs::path& base_dir,
                                                             const fs::path& default_table_path) {
  if (auto* c = stmt.as<S::CreateFtsIndex>()) return create_index(*c, base_dir, default_table_path);
  if (auto* e = stmt.as<S::AlterFtsIndexEnable>()) return enable_index(e->table, base_dir, default_table_path);
  if (auto* d = stmt.as<S::AlterFtsIndexDisable>()) return disable_index(d->table, base_dir, default_table_path);
  if (auto* d = stmt.as<S::DropFtsIndex>()) return drop_index(d->table, base_dir, default_table_path);
  if (stmt.is<S::ShowFtsIndexes>()) return show_indexes(base_dir);
  return std::nullopt;
}

}  // namespace zarn::query
