#include "query/executor/files/copy/copy_from.h"

#include <arrow/compute/api.h>
#include <arrow/util/bit_run_reader.h>
#include <arrow/util/bitmap_ops.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <system_error>

#include "common/arrow_support.h"
#include "common/ascii.h"
#include "common/tasks/parallel.h"
#include "query/executor/core/open_storage_cache.h"
#include "query/executor/ddl/create_drop_table.h"
#include "query/executor/dml/column_values.h"
#include "query/executor/dml/dml_table.h"
#include "query/executor/dml/insert_rows.h"
#include "query/executor/files/copy/export_cells.h"
#include "query/executor/files/csv/csv_reader.h"
#include "query/executor/files/csv/csv_records.h"
#include "query/executor/files/json/json_import.h"
#include "query/executor/files/parquet/parquet_import.h"
#include "storage/api/change_marks.h"
#include "storage/api/column_store.h"
#include "storage/api/merged_reads.h"
#include "storage/api/rows.h"
#include "storage/api/tables.h"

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
  if (storage::table_present(path)) return true;
  auto listed = storage::table_listed(path);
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

using Batches = std::vector<std::shared_ptr<arrow::RecordBatch>>;
using Passing = std::vector<std::shared_ptr<arrow::BooleanArray>>;

// Text as a dictionary array of int32 codes, as the Parquet reader gives an
// import's text columns.
bool is_text_dictionary(const arrow::DataType& t) {
  if (t.id() != arrow::Type::DICTIONARY) return false;
  const auto& d = static_cast<const arrow::DictionaryType&>(t);
  return d.index_type()->id() == arrow::Type::INT32 && d.value_type()->id() == arrow::Type::STRING;
}

// The text of a row of such an array (empty for NULL).
struct DictionaryText {
  const arrow::DictionaryArray& array;
  const arrow::StringArray& values;
  const int32_t* codes;

  bool nulls;

  explicit DictionaryText(const arrow::Array& a)
      : array(static_cast<const arrow::DictionaryArray&>(a)),
        values(static_cast<const arrow::StringArray&>(*array.dictionary())),
        codes(array.data()->GetValues<int32_t>(1)),
        nulls(a.null_count() > 0) {}
  std::string_view at(int64_t row) const {
    return nulls && array.IsNull(row) ? std::string_view() : values.GetView(codes[row]);
  }
};

// The rows of batch i that are imported: every row, or those its passing
// mask marks.
const arrow::BooleanArray* passing_of(const Passing& passing, size_t i) {
  return i < passing.size() ? passing[i].get() : nullptr;
}

int64_t rows_imported(const arrow::RecordBatch& batch, const arrow::BooleanArray* passing) {
  return passing ? passing->true_count() : batch.num_rows();
}

// Calls f(first row, rows) for each run of imported rows of a batch of n rows.
template <class F>
void for_each_run(const arrow::BooleanArray* passing, int64_t n, F&& f) {
  if (!passing) {
    if (n > 0) f(int64_t{0}, n);
    return;
  }
  arrow::internal::SetBitRunReader runs(passing->values()->data(), passing->offset(), n);
  for (;;) {
    const arrow::internal::SetBitRun run = runs.NextRun();
    if (run.length == 0) return;
    f(run.position, run.length);
  }
}

// The imported rows of a batch of n rows in order: whole passing words of
// 64 rows (and every row without a mask) as runs, run(first row, rows), the
// rows of mixed words one by one, one(row).
template <class Run, class One>
void visit_imported(const arrow::BooleanArray* passing, int64_t n, Run&& run, One&& one) {
  if (!passing || passing->offset() % 8 != 0) {
    for_each_run(passing, n, run);
    return;
  }
  const uint8_t* bits = passing->values()->data() + passing->offset() / 8;
  for (int64_t i = 0; i < n; i += 64) {
    const int64_t len = std::min<int64_t>(64, n - i);
    uint64_t word = 0;
    std::memcpy(&word, bits + i / 8, size_t((len + 7) / 8));
    if (len < 64) word &= (uint64_t{1} << len) - 1;
    if (word == ~uint64_t{0}) {
      run(i, int64_t{64});
      continue;
    }
    for (; word; word &= word - 1) one(i + std::countr_zero(word));
  }
}

// One column of the batches in stored form, copied once: each batch's slice
// on a task of its own, into buffers sized for every row.
struct ColumnCopy {
  storage::ColumnData column;
  std::vector<uint8_t> nulls;
};

// The bytes of a text array's imported rows.
uint64_t imported_text_bytes(const arrow::Array& column, const arrow::BooleanArray* passing) {
  uint64_t bytes = 0;
  if (column.type_id() == arrow::Type::DICTIONARY) {
    const DictionaryText text(column);
    auto one = [&](int64_t row) { bytes += text.at(row).size(); };
    visit_imported(
        passing, column.length(),
        [&](int64_t first, int64_t rows) {
          for (int64_t r = first; r < first + rows; ++r) one(r);
        },
        one);
    return bytes;
  }
  const auto& a = static_cast<const arrow::StringArray&>(column);
  visit_imported(
      passing, a.length(),
      [&](int64_t first, int64_t rows) { bytes += uint64_t(a.value_offset(first + rows) - a.value_offset(first)); },
      [&](int64_t row) { bytes += uint64_t(a.value_length(row)); });
  return bytes;
}

// The column sized for the imported rows (batch i's from `start[i]` on),
// with its NULL bits and, for booleans, its values already in place; text
// columns learn where each batch's bytes begin.
void size_column(ColumnCopy& out, arrow::Type::type type, const Batches& batches, const Passing& passing,
                 int source, const std::vector<int64_t>& start, const std::vector<uint64_t>& text_bytes,
                 std::vector<uint64_t>& text_start) {
  const auto n = uint64_t(start.back());
  bool any_null = false;
  for (const auto& b : batches) any_null |= b->column(source)->null_count() > 0;
  if (any_null) {
    out.nulls.assign((n + 7) / 8, 0);
    for (size_t i = 0; i < batches.size(); ++i) {
      const arrow::Array& a = *batches[i]->column(source);
      if (a.null_count() == 0) continue;
      int64_t at = start[i];
      for_each_run(passing_of(passing, i), a.length(), [&](int64_t first, int64_t rows) {
        arrow::internal::InvertBitmap(a.null_bitmap_data(), a.offset() + first, rows, out.nulls.data(), at);
        at += rows;
      });
    }
  }
  switch (type) {
    case arrow::Type::INT64: out.column = storage::ColumnData::Int64{std::vector<int64_t>(n)}; break;
    case arrow::Type::DOUBLE: out.column = storage::ColumnData::Float64{std::vector<double>(n)}; break;
    case arrow::Type::BOOL: {
      storage::ColumnData::Bool bits;
      bits.len = n;
      bits.data.assign((n + 7) / 8, 0);
      for (size_t i = 0; i < batches.size(); ++i) {
        const auto& a = static_cast<const arrow::BooleanArray&>(*batches[i]->column(source));
        int64_t at = start[i];
        for_each_run(passing_of(passing, i), a.length(), [&](int64_t first, int64_t rows) {
          arrow::internal::CopyBitmap(a.values()->data(), a.offset() + first, rows, bits.data.data(), at);
          at += rows;
        });
      }
      out.column = std::move(bits);
      break;
    }
    default: {  // text
      text_start.assign(batches.size() + 1, 0);
      for (size_t i = 0; i < batches.size(); ++i) text_start[i + 1] = text_start[i] + text_bytes[i];
      storage::ColumnData::String text;
      text.offsets.resize(n + 1);
      text.data.resize(text_start.back());
      out.column = std::move(text);
      break;
    }
  }
}

// Batch i's imported rows of one column copied into place (booleans are in
// place already).
void copy_slice(ColumnCopy& out, const arrow::Array& a, const arrow::BooleanArray* passing, int64_t at,
                uint64_t text_at) {
  if (a.length() == 0) return;
  switch (a.type_id()) {
    case arrow::Type::INT64:
    case arrow::Type::DOUBLE: {
      static_assert(sizeof(int64_t) == sizeof(double));
      const uint8_t* v = a.data()->buffers[1]->data() + a.offset() * 8;
      uint8_t* to = a.type_id() == arrow::Type::INT64
                        ? reinterpret_cast<uint8_t*>(out.column.get_if<storage::ColumnData::Int64>()->values.data())
                        : reinterpret_cast<uint8_t*>(out.column.get_if<storage::ColumnData::Float64>()->values.data());
      visit_imported(
          passing, a.length(),
          [&](int64_t first, int64_t rows) {
            std::memcpy(to + at * 8, v + first * 8, size_t(rows) * 8);
            at += rows;
          },
          [&](int64_t row) { std::memcpy(to + 8 * at++, v + row * 8, 8); });
      break;
    }
    case arrow::Type::STRING: {
      const auto& s = static_cast<const arrow::StringArray&>(a);
      auto& text = *out.column.get_if<storage::ColumnData::String>();
      const int32_t* offsets = s.raw_value_offsets();
      auto run = [&](int64_t first, int64_t rows) {
        const int64_t base = offsets[first];
        for (int64_t r = 1; r <= rows; ++r) text.offsets[size_t(at + r)] = text_at + uint64_t(offsets[first + r] - base);
        const size_t bytes = size_t(offsets[first + rows] - base);
        if (bytes) std::memcpy(text.data.data() + text_at, s.raw_data() + base, bytes);
        text_at += bytes;
        at += rows;
      };
      visit_imported(passing, a.length(), run, [&](int64_t row) { run(row, 1); });
      break;
    }
    case arrow::Type::DICTIONARY: {
      const DictionaryText source(a);
      auto& text = *out.column.get_if<storage::ColumnData::String>();
      auto one = [&](int64_t row) {
        const std::string_view bytes = source.at(row);
        if (!bytes.empty()) std::memcpy(text.data.data() + text_at, bytes.data(), bytes.size());
        text_at += bytes.size();
        text.offsets[size_t(++at)] = text_at;
      };
      visit_imported(
          passing, a.length(),
          [&](int64_t first, int64_t rows) {
            for (int64_t r = first; r < first + rows; ++r) one(r);
          },
          one);
      break;
    }
    default: break;
  }
}

// The rows stored column by column in one write, for a table whose rows
// need nothing else and whose columns take the batches' arrays as they are
// (integers, floats, text, booleans): each imported value copied once from
// the batches into the stored columns. Not applicable otherwise: the INSERT
// road then stores them.
FastPath<int64_t> store_typed(const fs::path& path, const std::string& name, const Batches& batches,
                              const Passing& passing, const std::vector<int>& sources,
                              const std::vector<std::string>& names, const std::vector<storage::StorageTypeCode>& codes,
                              const storage::TableSchema& schema) {
  if (storage::is_memory_table_path(path) || rows_need_maintenance(path, name, schema)) return not_applicable;
  for (size_t k = 0; k < sources.size(); ++k) {
    const arrow::DataType& type = *batches.front()->column(sources[k])->type();
    const arrow::Type::type id = type.id();
    const auto code = codes[k];
    const bool text = id == arrow::Type::STRING || is_text_dictionary(type);
    bool fits = (id == arrow::Type::INT64 && storage::is_integer_code(code)) ||
                (id == arrow::Type::DOUBLE && storage::is_float_code(code)) || (text && code == tc::kString) ||
                (id == arrow::Type::BOOL && code == tc::kBool);
    for (const auto& b : batches) {
      if (!fits) break;
      fits = b->column(sources[k])->type()->Equals(type) &&
             (text || id == arrow::Type::BOOL || every_value_fits(*b->column(sources[k]), code));
    }
    if (!fits) return not_applicable;
  }
  std::vector<int64_t> start{0};
  for (size_t i = 0; i < batches.size(); ++i)
    start.push_back(start.back() + rows_imported(*batches[i], passing_of(passing, i)));
  const int64_t n = start.back();
  std::vector<ColumnCopy> copies(sources.size());
  std::vector<std::vector<uint64_t>> text_start(sources.size());
  // The bytes each batch brings of each text column, batches side by side.
  const size_t per_column = batches.size();
  std::vector<std::vector<uint64_t>> text_bytes(sources.size(), std::vector<uint64_t>(per_column, 0));
  parallel::for_each(sources.size() * per_column, [&](size_t task) {
    const size_t k = task / per_column, i = task % per_column;
    const arrow::Array& a = *batches[i]->column(sources[k]);
    if (a.type_id() == arrow::Type::STRING || a.type_id() == arrow::Type::DICTIONARY)
      text_bytes[k][i] = imported_text_bytes(a, passing_of(passing, i));
  });
  // Each column sized, then its batches' slices copied side by side: one
  // column's copies overlap another's sizing.
  parallel::for_each(sources.size(), [&](size_t k) {
    size_column(copies[k], batches.front()->column(sources[k])->type_id(), batches, passing, sources[k], start,
                text_bytes[k], text_start[k]);
    parallel::for_each(per_column, [&](size_t i) {
      copy_slice(copies[k], *batches[i]->column(sources[k]), passing_of(passing, i), start[i],
                 text_start[k].empty() ? 0 : text_start[k][i]);
    });
  });
  storage::StoredColumns stored;
  stored.rows = uint64_t(n);
  for (size_t k = 0; k < sources.size(); ++k) {
    stored.names.push_back(names[k]);
    stored.columns.push_back(std::move(copies[k].column));
    stored.nulls.push_back(std::move(copies[k].nulls));
  }
  bool applicable = true;
  Status written = storage::with_table_write_hold(path, [&]() -> Status {
    // Judged again under the lock, so that no index or constraint can arrive
    // between the judgement and the write.
    if (rows_need_maintenance(path, name, schema)) {
      applicable = false;
      return ok_status();
    }
    evict_table_storage(path);
    auto ids = storage::store_columns_held(path, std::move(stored), statement_durability());
    evict_table_storage(path);
    if (!ids.ok()) return std::move(ids).error();
    return ok_status();
  });
  if (!written.ok()) return std::move(written).error();
  if (!applicable) return not_applicable;
  return n;
}

// The JSON and Parquet readers' options (the CSV reader checks its own).
Status check_import_option_keys(const std::string& upper, const CopyOptions& options) {
  if (upper == "JSON" || upper == "JSONL" || upper == "NDJSON")
    return check_option_keys(options, "COPY FROM " + upper, {});
  return check_option_keys(options, "COPY FROM " + upper, {"filter"});
}

ParquetRead parquet_import_read(const CopyOptions& options) {
  ParquetRead read;
  if (auto f = first_option(options, {"filter"})) read.filter_option = std::string(*f);
  return read;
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
  ZARN_TRY(check_import_option_keys(upper, options));
  if (upper == "JSON" || upper == "JSONL" || upper == "NDJSON") return read_json_file(file_path);
  return read_parquet_file(file_path, parquet_import_read(options));
}

Result<int64_t> append_batches_to_table(const fs::path& table_path, const std::string& table_name,
                                        const Batches& batches, const Passing& passing) {
  int64_t total = 0;
  for (size_t i = 0; i < batches.size(); ++i) total += rows_imported(*batches[i], passing_of(passing, i));
  if (total == 0) return 0;
  const arrow::Schema& file_schema = *batches.front()->schema();
  std::vector<int> sources;
  std::vector<std::string> names;
  for (int c = 0; c < file_schema.num_fields(); ++c) {
    if (file_schema.field(c)->name() == "_id") continue;
    sources.push_back(c);
    names.push_back(file_schema.field(c)->name());
  }
  if (sources.empty()) return invalid_input("The file has no columns to import besides _id");
  bool created = false;
  if (!table_present(table_path)) {
    std::vector<sql::ColumnDef> defs;
    for (int c : sources)
      defs.push_back(sql::ColumnDef{file_schema.field(c)->name(), column_type_of(*file_schema.field(c)->type()), {}});
    ZARN_TRY(storage::with_table_write_hold(table_path, [&]() -> Status {
      ZARN_TRY(execute_create_table(table_path, table_name, defs, true));
      return ok_status();
    }));
    created = true;
  }
  auto undo_create = [&] {
    if (!created) return;
    (void)storage::with_table_write_hold(table_path, [&]() -> Status {
      (void)execute_drop_table(table_path, table_name, true);
      return ok_status();
    });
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
    FastPath<int64_t> typed = store_typed(table_path, table_name, batches, passing, sources, names, codes, schema);
    if (typed.is_error()) return std::move(typed).error();
    if (typed.applicable()) return std::move(typed).value();
    std::vector<sql::InsertRow> rows;
    rows.reserve(size_t(total));
    for (size_t i = 0; i < batches.size(); ++i) {
      std::shared_ptr<arrow::RecordBatch> batch = batches[i];
      if (passing_of(passing, i)) {
        ZARN_ASSIGN_OR_RETURN_ARROW(auto kept, arrow::compute::Filter(batch, passing[i]));
        batch = kept.record_batch();
      }
      const arrow::ArrayVector columns = batch->columns();
      for (int64_t r = 0; r < batch->num_rows(); ++r) {
        sql::InsertRow& row = rows.emplace_back();
        row.reserve(sources.size());
        for (size_t k = 0; k < sources.size(); ++k)
          row.emplace_back(import_cell(*columns[size_t(sources[k])], r, codes[k]));
      }
    }
    ZARN_ASSIGN_OR_RETURN(ExecutionResult result, execute_insert(table_path, table_name, names, rows));
    return total;
  }();
  if (!stored.ok()) undo_create();
  return stored;
}

Result<ExecutionResult> import_file_into_table(const fs::path& table_path, const std::string& table_name,
                                               const std::string& file_path, const std::string& format,
                                               const CopyOptions& options) {
  ParquetSelection read;
  const std::string upper = ascii_upper(format);
  if (upper == "CSV" || upper == "TSV" || upper == "JSON" || upper == "JSONL" || upper == "NDJSON") {
    ZARN_ASSIGN_OR_RETURN(auto batch, read_import_file(file_path, format, options));
    read.batches.push_back(std::move(batch));
  } else {
    // Parquet: the reader's batches go to the table as they are, never
    // joined into one first, and the filter option's rows are copied
    // straight out of them.
    ZARN_TRY(check_import_option_keys(upper, options));
    ZARN_ASSIGN_OR_RETURN(read, read_parquet_selection(file_path, parquet_import_read(options)));
  }
  auto n = append_batches_to_table(table_path, table_name, read.batches, read.passing);
  if (!n.ok()) return with_file(n.error(), file_path);
  return ExecutionResult::rows_affected(*n);
}

}  // namespace zarn::query::files
