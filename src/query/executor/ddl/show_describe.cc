/*
 * Answers the catalog statements by collecting names into string vectors and handing them to
 * text_columns, which builds a single Arrow batch. The two directory listings walk their entries
 * through each_entry with a visitor that picks the names, then sort them and drop duplicates.
 * Describing a table takes another path: it checks that the table is present or listed, opens it
 * for reading and reports its columns in the order the table gives them.
 */
#include "query/executor/ddl/show_describe.h"

#include <arrow/builder.h>
#include <arrow/record_batch.h>

#include <algorithm>
#include <system_error>
#include <vector>

#include "common/format.h"
#include "common/memory.h"
#include "data/utf8.h"
#include "storage/api/change_marks.h"
#include "storage/api/merged_reads.h"
#include "storage/api/tables.h"

namespace zarn::query {

namespace fs = std::filesystem;

namespace {

// Pairs names with columns by index, so there must be at least as many columns as names. The row
// count comes from the first column alone and RecordBatch::Make does not compare lengths, so
// callers must pass columns of equal length: two names with two vectors of 3 strings give a batch
// of 3 rows.
Result<ExecutionResult> text_columns(const std::vector<std::string>& names,
                                     const std::vector<std::vector<std::string>>& columns) {
  arrow::FieldVector fields;
  arrow::ArrayVector arrays;
  const int64_t rows = columns.empty() ? 0 : int64_t(columns[0].size());
  for (size_t c = 0; c < names.size(); ++c) {
    arrow::StringBuilder builder(memory::arrow_pool());
    for (const auto& text : columns[c]) {
      if (auto st = builder.Append(text); !st.ok()) return Error(ErrorKind::InvalidData, st.ToString());
    }
    std::shared_ptr<arrow::Array> array;
    if (auto st = builder.Finish(&array); !st.ok()) return Error(ErrorKind::InvalidData, st.ToString());
    fields.push_back(arrow::field(names[c], arrow::utf8(), /*nullable=*/false));
    arrays.push_back(std::move(array));
  }
  return ExecutionResult::of_batch(arrow::RecordBatch::Make(arrow::schema(fields), rows, arrays));
}

Error listing_error(const fs::path& dir, const std::error_code& ec) {
  return Error(ErrorKind::Io, format("{}: {}", dir.string(), ec.message()));
}

// Calls `visit` with each entry of the directory; a failure to list it is
// the answer.
template <class Visit>
Status each_entry(const fs::path& dir, Visit&& visit) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return listing_error(dir, ec);
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return listing_error(dir, ec);
    // A visitor's error ends the walk and becomes the result, so a visitor that merely skips an
    // entry has to return ok.
    ZARN_TRY(visit(it->path()));
  }
  return ok_status();
}

// std::unique removes only neighbouring duplicates, hence the sort first: {"b", "a", "b"} becomes
// {"a", "b", "b"} and then {"a", "b"}.
void sort_unique(std::vector<std::string>& names) {
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
}

}  // namespace

Result<ExecutionResult> show_tables(const fs::path& database_dir) {
  std::vector<std::string> names;
  std::error_code ec;
  // This overload reports a missing path as false instead of throwing, so the answer is then a
  // batch with no rows.
  if (fs::is_directory(database_dir, ec)) {
    ZARN_TRY(each_entry(database_dir, [&](const fs::path& p) -> Status {
      std::error_code kind_ec;
      // A directory called "x.zarn" is skipped, and so is an entry whose type cannot be read; a
      // regular file "orders.zarn" goes on and yields "orders".
      if (p.extension() != ".zarn" || !fs::is_regular_file(p, kind_ec)) return ok_status();
      std::string stem = p.stem().string();
      // The names end up in an Arrow utf8 column, which must hold valid UTF-8, so a file name that
      // is not valid is left out.
      if (data::is_valid_utf8(stem)) names.push_back(std::move(stem));
      return ok_status();
    }));
    // A table with both a file and a catalog entry is in the vector twice from here until
    // sort_unique merges the two.
    ZARN_ASSIGN_OR_RETURN(auto listed, storage::listed_table_names(database_dir));
    names.insert(names.end(), listed.begin(), listed.end());
  }
  sort_unique(names);
  return text_columns({"table_name"}, {names});
}

Result<ExecutionResult> show_databases(const fs::path& database_dir) {
  // Present even when the directory does not exist; a subdirectory also called "main" merges with
  // it in sort_unique.
  std::vector<std::string> names{"main"};
  std::error_code ec;
  if (fs::is_directory(database_dir, ec)) {
    ZARN_TRY(each_entry(database_dir, [&](const fs::path& dir) -> Status {
      std::error_code kind_ec;
      if (!fs::is_directory(dir, kind_ec)) return ok_status();
      fs::directory_iterator inner(dir, kind_ec);
      // A subdirectory that cannot be opened fails the whole statement instead of being left out
      // silently.
      if (kind_ec) return listing_error(dir, kind_ec);
      bool is_database = false;
      // Looks at direct children only and stops at the first one that marks a database, so a large
      // directory need not be read to its end.
      for (; !is_database && inner != fs::directory_iterator(); inner.increment(kind_ec)) {
        if (kind_ec) break;
        is_database = inner->path().extension() == ".zarn" || inner->path().filename() == "fts_config.json";
      }
      std::string name = dir.filename().string();
      if (is_database && data::is_valid_utf8(name)) names.push_back(std::move(name));
      return ok_status();
    }));
  }
  sort_unique(names);
  return text_columns({"database_name"}, {names});
}

namespace {

// The kind a column was declared with: each integer width and the 4-byte
// float by its own name, though the storage reads them as 64-bit values.
storage::DataType declared_kind(storage::StorageTypeCode code) {
  using storage::DataType;
  // The order follows the storage codes from 2 upwards: code 2 is index 0 (Int8), code 5 is index
  // 3 (Int64) and code 10 is index 8 (Float32). Reordering the entries would change the reported
  // types.
  static constexpr DataType kWidths[] = {DataType::Int8,  DataType::Int16,  DataType::Int32,
                                         DataType::Int64, DataType::UInt8,  DataType::UInt16,
                                         DataType::UInt32, DataType::UInt64, DataType::Float32};
  if (code >= 2 && code <= 10) return kWidths[code - 2];
  return storage::data_type_of_code(code);
}

}  // namespace

Result<ExecutionResult> describe_table(const fs::path& table_path, const std::string& table_name) {
  if (!storage::table_present(table_path)) {
    bool listed = false;
    // The catalog is asked only about file tables; an in-memory table that is not present goes
    // straight to the not-found error.
    if (!storage::is_memory_table_path(table_path)) {
      ZARN_ASSIGN_OR_RETURN(listed, storage::table_listed(table_path));
    }
    if (!listed) return not_found("Table '{}' does not exist", table_name);
  }
  ZARN_ASSIGN_OR_RETURN(storage::SharedTable table, storage::open_table_for_read(table_path));
  std::vector<std::string> names, kinds;
  const storage::TableSchema schema = *table->file_object().read_schema();
  for (const auto& [name, kind] : table->column_schema()) {
    names.push_back(name);
    const auto at = schema.column_index(name);
    // The code in the stored schema wins because it keeps the declared width; a column the stored
    // schema does not have falls back to the kind from column_schema.
    kinds.emplace_back(storage::data_type_name(at ? declared_kind(schema.columns[*at].second) : kind));
  }
  return text_columns({"column_name", "data_type"}, {names, kinds});
}

}  // namespace zarn::query
