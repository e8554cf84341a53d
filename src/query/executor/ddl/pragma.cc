#include "query/executor/ddl/pragma.h"

#include <sys/stat.h>

#include <arrow/builder.h>
#include <arrow/record_batch.h>

#include <cerrno>
#include <mutex>
#include <variant>
#include <vector>

#include "common/ascii.h"
#include "common/format.h"
#include "common/memory.h"
#include "query/executor/core/table_names.h"
#include "query/executor/planner/table_stats.h"
#include "storage/api/change_marks.h"
#include "storage/api/index_reads.h"
#include "storage/api/merged_reads.h"
#include "storage/api/owners.h"
#include "storage/api/table_checks.h"
#include "storage/api/tables.h"

namespace zarn::query {

namespace fs = std::filesystem;

namespace {

// One non-nullable result column: text or 64-bit integers.
struct Column {
  std::string name;
  // The alternative held here picks the Arrow type in batch_of. The columns of one result must
  // hold equally many values.
  std::variant<std::vector<std::string>, std::vector<int64_t>> values;
};

// Builds one Arrow array per column, in the given order. The row count is taken from the last
// array and RecordBatch::Make does not validate lengths, so callers must pass columns of equal
// length.
Result<ExecutionResult> batch_of(const std::vector<Column>& columns) {
  arrow::FieldVector fields;
  arrow::ArrayVector arrays;
  int64_t rows = 0;
  for (const Column& c : columns) {
    std::shared_ptr<arrow::Array> array;
    arrow::Status st;
    if (auto* texts = std::get_if<std::vector<std::string>>(&c.values)) {
      arrow::StringBuilder b(memory::arrow_pool());
      st = b.AppendValues(*texts);
      // Finish runs only after a good append, so st keeps the first error for the check below the
      // two branches.
      if (st.ok()) st = b.Finish(&array);
      fields.push_back(arrow::field(c.name, arrow::utf8(), false));
    } else {
      arrow::Int64Builder b(memory::arrow_pool());
      st = b.AppendValues(std::get<std::vector<int64_t>>(c.values));
      if (st.ok()) st = b.Finish(&array);
      fields.push_back(arrow::field(c.name, arrow::int64(), false));
    }
    if (!st.ok()) return invalid_data("{}", st.ToString());
    rows = array->length();
    arrays.push_back(std::move(array));
  }
  return ExecutionResult::of_batch(arrow::RecordBatch::Make(arrow::schema(fields), rows, arrays));
}

// Answers from the stored record alone: row_count is the recorded number, not a fresh count, and
// "columns" is how many column entries the record holds.
Result<ExecutionResult> stats(const fs::path& path, const std::string& table) {
  std::optional<TableStats> record = load_table_stats(path);
  if (!record) return ExecutionResult::rows_affected(0);
  return batch_of({{"table", std::vector<std::string>{table}},
                   {"row_count", std::vector<int64_t>{int64_t(record->row_count)}},
                   {"columns", std::vector<int64_t>{int64_t(record->columns.size())}},
                   {"collected_at", std::vector<int64_t>{int64_t(record->collected_at)}}});
}

// An in-memory database's table has no file: its registered object answers.
Result<std::shared_ptr<storage::TableStorage>> open_for_info(const fs::path& path, const std::string& table) {
  if (storage::is_memory_table_path(path)) {
    if (auto held = storage::memory_table_at(path)) return held;
    return not_found("Table '{}' does not exist", table);
  }
  // This overload does not throw. A path that cannot be examined answers false and is reported as
  // not found.
  std::error_code ec;
  if (!fs::exists(path, ec)) return not_found("Table '{}' does not exist", table);
  return storage::open_table_apart(path);
}

Result<ExecutionResult> table_info(const fs::path& path, const std::string& table) {
  ZARN_ASSIGN_OR_RETURN(auto storage, open_for_info(path, table));
  std::vector<int64_t> cids;
  std::vector<std::string> names, types;
  for (const auto& [name, type] : storage->column_schema()) {
    // The size before the push is the id, so three columns get 0, 1 and 2 in schema order.
    cids.push_back(int64_t(cids.size()));
    names.push_back(name);
    types.emplace_back(storage::data_type_name(type));
  }
  return batch_of({{"cid", cids}, {"name", names}, {"type", types}});
}

// Runs the checks from the file inward, one row each. A failed file, size or open check returns
// the rows so far, because the later checks need an opened table. A 100-byte file, for example,
// gives two rows: file_exists "ok" and header_valid "FAIL: ...".
Result<ExecutionResult> integrity_check(const fs::path& path, const std::string& table) {
  std::vector<std::string> checks, statuses;
  // Rows are added only through this lambda, which keeps the two vectors equally long as batch_of
  // requires.
  auto add = [&](const char* check, std::string status) {
    checks.emplace_back(check);
    statuses.push_back(std::move(status));
  };
  auto finish = [&] { return batch_of({{"check", checks}, {"status", statuses}}); };
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    add("file_exists", format("FAIL: Table '{}' file not found", table));
    return finish();
  }
  add("file_exists", "ok");
  if (::stat(path.c_str(), &st) != 0) return os_error("stat " + path.string(), errno);
  // Only the length is tested: 127 bytes fail, 128 pass. Reading the contents is left to the open
  // below.
  if (st.st_size < 128) {
    add("header_valid", format("FAIL: File too small ({} bytes, minimum 128)", int64_t(st.st_size)));
    return finish();
  }
  add("header_valid", "ok");
  auto opened = storage::open_table_apart(path);
  if (!opened.ok()) {
    add("storage_open", "FAIL: " + opened.error().message);
    return finish();
  }
  add("storage_open", "ok");
  // Borrowed from `opened`, which must stay alive for the checks that follow.
  storage::TableStorage& t = **opened;
  add("schema_valid", format("ok ({} columns)", t.column_schema().size()));
  add("row_count", format("ok ({} rows)", t.active_row_count()));
  // A failed read becomes a row and the checks go on, since none of the later ones uses this
  // batch.
  auto first = storage::read_rows_to_arrow(t, std::nullopt, 0, uint64_t{1});
  add("data_readable", first.ok() ? format("ok ({} columns in batch)", (*first)->num_columns())
                                  : "FAIL: " + first.error().message);
  const storage::RowLogCheck log = storage::check_row_log(path);
  // The order matters: the record count is reported only once a missing log, an open error and a
  // read error are ruled out. Log errors are marked WARN, not FAIL.
  if (!log.present) add("wal_valid", "ok (no WAL file)");
  else if (log.open_error) add("wal_valid", "WARN: WAL open error: " + *log.open_error);
  else if (log.read_error) add("wal_valid", "WARN: WAL read error: " + *log.read_error);
  else add("wal_valid", format("ok ({} records)", log.records));
  auto [dir, stem] = storage::table_place(path);
  auto handle = storage::get_or_load_index_manager(dir, stem);
  size_t indexes = 0;
  if (handle.ok()) {
    // The manager is shared with the table's writers and index statements, so its mutex is held
    // while the definitions are counted.
    std::lock_guard lock((*handle)->mutex);
    indexes = (*handle)->manager.defs.size();
  }
  add("indexes", format("ok ({} indexes)", indexes));
  return finish();
}

}  // namespace

Result<ExecutionResult> execute_pragma(const fs::path& base_dir, const fs::path& default_table_path,
                                       const std::string& name, const std::optional<std::string>& arg) {
  const std::string pragma = ascii_lower(name);
  const std::string table = arg.value_or("default");
  // A lambda, so that the path is resolved only in the branches that call it; "version" and an
  // unknown name never fail on the table argument.
  auto path_of = [&] { return resolve_checked_table_path(table, base_dir, default_table_path); };
  if (pragma == "version") return batch_of({{"version", std::vector<std::string>{"ZarnDB 1.0"}}});
  if (pragma == "stats") {
    ZARN_ASSIGN_OR_RETURN(fs::path path, path_of());
    return stats(path, table);
  }
  if (pragma == "table_info") {
    // Tested on `arg` itself, because `table` has already fallen back to "default" and can no
    // longer show that the argument was left out.
    if (!arg) return invalid_input("PRAGMA table_info requires a table name argument");
    ZARN_ASSIGN_OR_RETURN(fs::path path, path_of());
    return table_info(path, table);
  }
  if (pragma == "integrity_check") {
    ZARN_ASSIGN_OR_RETURN(fs::path path, path_of());
    return integrity_check(path, table);
  }
  return invalid_input("Unknown PRAGMA: {}. Supported: integrity_check, table_info, version, stats", name);
}

}  // namespace zarn::query
