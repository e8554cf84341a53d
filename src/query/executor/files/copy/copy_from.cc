#include "query/executor/files/copy/copy_from.h"

#include <system_error>

#include "common/ascii.h"
#include "common/parallel.h"
#include "query/executor/ddl/create_drop_table.h"
#include "query/executor/dml/column_values.h"
#include "query/executor/dml/dml_table.h"
#include "query/executor/dml/insert_rows.h"
#include "query/executor/files/csv/csv_reader.h"
#include "query/executor/files/csv/csv_records.h"
#include "query/executor/files/copy/export_cells.h"
#include "query/executor/files/json/json_import.h"
#include "query/executor/files/parquet/parquet_import.h"
#include "query/executor/open_storage_cache.h"
#include "storage/catalog/table_catalog.h"
#include "storage/durability/change_counter.h"
#include "storage/engine/engine_writes.h"
#include "storage/engine/storage_engine.h"
#include "storage/engine/table_changes.h"
#include "storage/file/format/value_conversion.h"
#include "storage/table/table_storage.h"

namespace zarn::query::files {

namespace {

namespace fs = std::filesystem;
namespace tc = storage::type_code;
using data::Value;
using data::ValueKind;

// The column type a file column creates.
storage::DataType column_type_of(const arrow::DataType& t) {
  using storage::DataType;
  switch (t.id()) {
    case arrow::Type::BOOL: return DataType::Bool;
    case arrow::Type::INT8: case arrow::Type::INT16: case arrow::Type::INT32: case arrow::Type::INT64:
    case arrow::Type::UINT8: case arrow::Type::UINT16: case arrow::Type::UINT32: case arrow::Type::UINT64:
      return DataType::Int64;
    case arrow::Type::HALF_FLOAT: case arrow::Type::FLOAT: case arrow::Type::DOUBLE: return DataType::Float64;
    case arrow::Type::BINARY: case arrow::Type::LARGE_BINARY: case arrow::Type::FIXED_SIZE_BINARY:
      return DataType::Binary;
    case arrow::Type::DATE32: case arrow::Type::DATE64: return DataType::Date;
    case arrow::Type::TIMESTAMP: return DataType::Timestamp;
    case arrow::Type::FIXED_SIZE_LIST: {
      const auto& v = static_cast<const arrow::FixedSizeListType&>(t).value_type();
      if (v->id() == arrow::Type::FLOAT) return DataType::Float32Vector;
      return DataType::String;
    }
    default: return DataType::String;
  }
}

bool table_present(const fs::path& path) {
  if (storage::table_exists(path)) return true;
  auto listed = storage::table_in_catalog(path);
  return listed.ok() && *listed;
}

// A text cell for a column of another type: the texts the exports write.
std::optional<Value> from_text(std::string_view s, storage::StorageTypeCode code) {
  if (code == tc::kBool) {
    std::string l = ascii_lower(s);
    if (l == "true" || l == "t" || l == "1") return Value::boolean(true);
    if (l == "false" || l == "f" || l == "0") return Value::boolean(false);
    return std::nullopt;
  }
  if (storage::is_integer_code(code)) {
    if (auto i = parse_csv_int(s)) return Value::int64(*i);
    return std::nullopt;
  }
  if (storage::is_float_code(code)) {
    if (auto f = parse_csv_float(s)) return Value::float64(*f);
    return std::nullopt;
  }
  if (code == tc::kBinary || code == tc::kBlob) {
    if (auto b = parse_hex_bytes(s)) {
      Value::Bytes bytes(b->begin(), b->end());
      return code == tc::kBlob ? Value::blob(std::move(bytes)) : Value::binary(std::move(bytes));
    }
  }
  return std::nullopt;
}

// A list of numbers as a packed vector; none for anything else.
std::optional<Value> vector_of(const arrow::Array& array, int64_t row) {
  std::shared_ptr<arrow::Array> values;
  if (array.type_id() == arrow::Type::FIXED_SIZE_LIST) {
    const auto& f = static_cast<const arrow::FixedSizeListArray&>(array);
    values = f.values()->Slice(f.value_offset(row), f.value_length(row));
  } else if (array.type_id() == arrow::Type::LIST) {
    const auto& l = static_cast<const arrow::ListArray&>(array);
    values = l.values()->Slice(l.value_offset(row), l.value_length(row));
  } else {
    return std::nullopt;
  }
  std::vector<float> floats;
  for (int64_t i = 0; i < values->length(); ++i) {
    Value e = cell_value(*values, i);
    if (e.kind() == ValueKind::Float64) floats.push_back(float(e.as_float64()));
    else if (e.kind() == ValueKind::Float32) floats.push_back(e.as_float32());
    else if (auto n = data::exact_int64(e)) floats.push_back(float(*n));
    else return std::nullopt;
  }
  return Value::fixed_list_of(floats);
}

// The cell as the INSERT road should receive it for a column of `code`.
Value import_cell(const arrow::Array& array, int64_t row, storage::StorageTypeCode code) {
  if (array.IsNull(row)) return Value::null();
  const bool text_column = code == tc::kString || code == tc::kStringDict || code == 0;
  if (!text_column)
    if (auto v = vector_of(array, row)) return std::move(*v);
  if (text_column && (array.type_id() == arrow::Type::LIST || array.type_id() == arrow::Type::FIXED_SIZE_LIST)) {
    std::string text;
    append_cell_text(text, array, row);
    return Value::string(std::move(text));
  }
  Value v = cell_value(array, row);
  // A time the JSON reader took from a date text is the date when it falls
  // on midnight.
  if (v.kind() == ValueKind::Timestamp && code == tc::kDate && v.as_timestamp() % 86400000000LL == 0)
    return Value::date(int32_t(v.as_timestamp() / 86400000000LL));
  if (v.kind() == ValueKind::String && !text_column) {
    if (auto converted = from_text(v.as_string(), code)) return std::move(*converted);
    return v;
  }
  if (v.kind() == ValueKind::Blob && code == tc::kBinary) return Value::binary(v.as_bytes());
  return v;
}

// Whether anything besides the rows themselves must be kept up to date or
// checked when rows arrive: constraints, defaults, derived vector columns,
// secondary indexes or a full-text index of the table.
bool rows_need_maintenance(const fs::path& path, const std::string& name, const storage::TableSchema& schema) {
  for (const auto& meta : schema.column_meta)
    if (meta.has_constraints()) return true;
  if (!schema.vector_derivations.empty()) return true;
  const fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
  std::error_code ec;
  if (fs::exists(dir / "indexes" / (name + ".idxcat"), ec)) return true;
  for (const char* ext : {".zfts", ".zfts.wal", ".nfts", ".nfts.wal"})
    if (fs::exists(dir / "fts_indexes" / (name + ext), ec)) return true;
  return ec.value() != 0;
}

// Whether a column of `code` holds every value of the array as it is; a
// narrower column than the array's values leaves the rows to the INSERT
// road, which refuses the first value it cannot hold.
bool every_value_fits(const arrow::Array& array, storage::StorageTypeCode code) {
  if (code == tc::kInt64 || code == tc::kFloat64) return true;
  for (int64_t r = 0; r < array.length(); ++r)
    if (!array.IsNull(r) && !storage::convert_for_column(cell_value(array, r), code, "", uint64_t(r)).ok())
      return false;
  return true;
}

// The rows stored column by column in one write, for a table whose rows
// need nothing else and whose columns take the batch's arrays as they are
// (integers, floats, text, booleans). Not applicable otherwise: the INSERT
// road then stores them.
FastPath<int64_t> store_typed(const fs::path& path, const std::string& name, const arrow::RecordBatch& batch,
                              const std::vector<int>& sources, const std::vector<std::string>& names,
                              const std::vector<storage::StorageTypeCode>& codes, const storage::TableSchema& schema) {
  if (storage::is_memory_table_path(path) || rows_need_maintenance(path, name, schema)) return not_applicable;
  const int64_t n = batch.num_rows();
  enum class Kind : uint8_t { Integers, Floats, Strings, Booleans };
  std::vector<Kind> kinds;
  for (size_t k = 0; k < sources.size(); ++k) {
    const arrow::Array& a = *batch.column(sources[k]);
    const auto code = codes[k];
    if (a.type_id() == arrow::Type::INT64 && storage::is_integer_code(code) && every_value_fits(a, code))
      kinds.push_back(Kind::Integers);
    else if (a.type_id() == arrow::Type::DOUBLE && storage::is_float_code(code) && every_value_fits(a, code))
      kinds.push_back(Kind::Floats);
    else if (a.type_id() == arrow::Type::STRING && code == tc::kString)
      kinds.push_back(Kind::Strings);
    else if (a.type_id() == arrow::Type::BOOL && code == tc::kBool)
      kinds.push_back(Kind::Booleans);
    else
      return not_applicable;
  }
  // Every column copied out of its array on a task of its own, then handed
  // to the batch in column order.
  struct Copied {
    std::vector<int64_t> integers;
    std::vector<double> floats;
    std::vector<std::string> strings;
    std::vector<bool> booleans;
    std::vector<bool> nulls;
  };
  std::vector<Copied> copied(sources.size());
  parallel::for_each(sources.size(), [&](size_t k) {
    const arrow::Array& a = *batch.column(sources[k]);
    Copied& out = copied[k];
    if (a.null_count() > 0) {
      out.nulls.resize(size_t(n));
      for (int64_t r = 0; r < n; ++r) out.nulls[size_t(r)] = a.IsNull(r);
    }
    switch (kinds[k]) {
      case Kind::Integers: {
        const auto& v = static_cast<const arrow::Int64Array&>(a);
        out.integers.assign(v.raw_values(), v.raw_values() + n);
        break;
      }
      case Kind::Floats: {
        const auto& v = static_cast<const arrow::DoubleArray&>(a);
        out.floats.assign(v.raw_values(), v.raw_values() + n);
        break;
      }
      case Kind::Strings: {
        const auto& v = static_cast<const arrow::StringArray&>(a);
        out.strings.resize(static_cast<size_t>(n));
        for (int64_t r = 0; r < n; ++r)
          if (!v.IsNull(r)) out.strings[size_t(r)] = std::string(v.GetView(r));
        break;
      }
      case Kind::Booleans: {
        const auto& v = static_cast<const arrow::BooleanArray&>(a);
        out.booleans.resize(static_cast<size_t>(n));
        for (int64_t r = 0; r < n; ++r) out.booleans[size_t(r)] = !v.IsNull(r) && v.Value(r);
        break;
      }
    }
  });
  storage::TypedColumnBatch typed;
  for (size_t k = 0; k < sources.size(); ++k) {
    Copied& c = copied[k];
    switch (kinds[k]) {
      case Kind::Integers: typed.integers.emplace_back(names[k], std::move(c.integers)); break;
      case Kind::Floats: typed.floats.emplace_back(names[k], std::move(c.floats)); break;
      case Kind::Strings: typed.strings.emplace_back(names[k], std::move(c.strings)); break;
      case Kind::Booleans: typed.booleans.emplace_back(names[k], std::move(c.booleans)); break;
    }
    if (!c.nulls.empty()) typed.nulls.emplace(names[k], std::move(c.nulls));
  }
  auto hold = storage::lock_table_for_write(path);
  if (!hold.ok()) return std::move(hold).error();
  evict_table_storage(path);
  auto ids = storage::store_rows_locked(path, std::move(typed), statement_durability());
  evict_table_storage(path);
  if (!ids.ok()) return std::move(ids).error();
  return n;
}

Error with_file(const Error& e, const std::string& file) {
  return Error(e.kind, zarn::format("COPY FROM '{}': {}", file, e.message));
}

}  // namespace

Result<std::shared_ptr<arrow::RecordBatch>> read_import_file(const std::string& file_path, const std::string& format,
                                                             const CopyOptions& options) {
  const std::string upper = ascii_upper(format);
  if (upper == "CSV" || upper == "TSV") {
    CopyOptions opts = options;
    if (upper == "TSV" && !first_option(options, {"sep", "delim", "delimiter"})) opts.emplace_back("delimiter", "\t");
    return read_csv_to_batch(file_path, opts);
  }
  if (upper == "JSON" || upper == "JSONL" || upper == "NDJSON") return read_json_file(file_path);
  ParquetRead read;
  if (auto f = first_option(options, {"filter"})) read.filter_option = std::string(*f);
  return read_parquet_file(file_path, read);
}

Result<int64_t> append_batch_to_table(const fs::path& table_path, const std::string& table_name,
                                      const arrow::RecordBatch& batch) {
  if (batch.num_rows() == 0) return 0;
  std::vector<int> sources;
  std::vector<std::string> names;
  for (int c = 0; c < batch.num_columns(); ++c) {
    if (batch.schema()->field(c)->name() == "_id") continue;
    sources.push_back(c);
    names.push_back(batch.schema()->field(c)->name());
  }
  if (sources.empty()) return invalid_input("The file has no columns to import besides _id");
  bool created = false;
  if (!table_present(table_path)) {
    std::vector<sql::ColumnDef> defs;
    for (int c : sources)
      defs.push_back(sql::ColumnDef{batch.schema()->field(c)->name(), column_type_of(*batch.column(c)->type()), {}});
    ZARN_ASSIGN_OR_RETURN(storage::TableWriteHold hold, storage::lock_table_for_write(table_path));
    ZARN_TRY(execute_create_table(table_path, table_name, defs, true));
    created = true;
  }
  auto undo_create = [&] {
    if (!created) return;
    auto hold = storage::lock_table_for_write(table_path);
    if (hold.ok()) (void)execute_drop_table(table_path, table_name, true);
  };
  Result<int64_t> stored = [&]() -> Result<int64_t> {
    ZARN_TRY(require_table(table_path, table_name));
    ZARN_ASSIGN_OR_RETURN(auto table, get_or_open_table_storage(table_path));
    const storage::TableSchema schema = *table->file_object().read_schema();
    std::vector<storage::StorageTypeCode> codes;
    for (const auto& name : names) {
      auto at = schema.column_index(name);
      if (!at) return invalid_input("INSERT target column '{}' does not exist", name);
      codes.push_back(schema.columns[*at].second);
    }
    FastPath<int64_t> typed = store_typed(table_path, table_name, batch, sources, names, codes, schema);
    if (typed.is_error()) return std::move(typed).error();
    if (typed.applicable()) return std::move(typed).value();
    const arrow::ArrayVector columns = batch.columns();
    std::vector<sql::InsertRow> rows(size_t(batch.num_rows()));
    for (int64_t r = 0; r < batch.num_rows(); ++r) {
      rows[size_t(r)].reserve(sources.size());
      for (size_t k = 0; k < sources.size(); ++k)
        rows[size_t(r)].emplace_back(import_cell(*columns[size_t(sources[k])], r, codes[k]));
    }
    ZARN_ASSIGN_OR_RETURN(ExecutionResult result, execute_insert(table_path, table_name, names, rows));
    return batch.num_rows();
  }();
  if (!stored.ok()) undo_create();
  return stored;
}

Result<ExecutionResult> import_file_into_table(const fs::path& table_path, const std::string& table_name,
                                               const std::string& file_path, const std::string& format,
                                               const CopyOptions& options) {
  ZARN_ASSIGN_OR_RETURN(auto batch, read_import_file(file_path, format, options));
  auto n = append_batch_to_table(table_path, table_name, *batch);
  if (!n.ok()) return with_file(n.error(), file_path);
  return ExecutionResult::rows_affected(*n);
}

}  // namespace zarn::query::files
