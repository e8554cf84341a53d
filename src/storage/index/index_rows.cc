/*
 * Turns table cells into the Values that index upkeep works on, from two sources. For a rebuild,
 * table_row_reader finds the table in this process or opens its file, reads the asked columns as
 * one Arrow batch and passes it to visit_batch_rows, which converts the cells through
 * arrow_value_at and calls the visitor row by row. For a write, indexed_rows_of_batch asks the
 * cached index manager which columns are indexed and copies just those out of the typed batch. The
 * registered table lookup is the one piece of process-wide state kept here.
 */
#include "storage/index/index_rows.h"

#include <sys/stat.h>

#include <arrow/api.h>

#include <atomic>
#include <unordered_set>

#include "storage/index/index_cache.h"
#include "storage/table/merging_reader.h"
#include "storage/table/table_storage.h"

namespace zarn::storage {

namespace {

using data::Value;

// Null until a lookup is registered. Atomic because readers may load it on one thread while
// another registers.
std::atomic<ProcessTableLookup> g_process_table_lookup{nullptr};

Value::Bytes bytes_of(std::string_view s) { return Value::Bytes(s.begin(), s.end()); }

// The cast is unchecked, so ArrayType must match the type id the caller switched on.
template <class ArrayType>
int64_t dictionary_code(const arrow::Array& indices, int64_t row) {
  return static_cast<int64_t>(static_cast<const ArrayType&>(indices).Value(row));
}

// Two steps: the row gives a code, the code gives the value. With indices [2, 0] and dictionary
// ["a", "b", "c"], row 0 has code 2 and yields "c". A null index or a code outside the dictionary
// yields Null, as does a code that points at a null dictionary entry.
Value dictionary_value(const arrow::DictionaryArray& dict, int64_t row) {
  const arrow::Array& indices = *dict.indices();
  if (indices.IsNull(row)) return Value::null();
  int64_t code = 0;
  switch (indices.type_id()) {
    case arrow::Type::INT8: code = dictionary_code<arrow::Int8Array>(indices, row); break;
    case arrow::Type::INT16: code = dictionary_code<arrow::Int16Array>(indices, row); break;
    case arrow::Type::INT32: code = dictionary_code<arrow::Int32Array>(indices, row); break;
    case arrow::Type::INT64: code = dictionary_code<arrow::Int64Array>(indices, row); break;
    case arrow::Type::UINT8: code = dictionary_code<arrow::UInt8Array>(indices, row); break;
    case arrow::Type::UINT16: code = dictionary_code<arrow::UInt16Array>(indices, row); break;
    case arrow::Type::UINT32: code = dictionary_code<arrow::UInt32Array>(indices, row); break;
    default: return Value::null();
  }
  const auto& values = dict.dictionary();
  if (code < 0 || code >= values->length()) return Value::null();
  return arrow_value_at(*values, code);
}

// Puts the named columns' cells into the rows (a cell flagged null is Null).
template <class T, class Make>
void put_columns(const NamedValues<T>& columns, const TypedColumnBatch& batch,
                 const std::unordered_set<std::string>& wanted, std::vector<RowValues>& rows, Make make) {
  // Cells past the end of the null flags count as present: cells [7, 8, 9] with flags [false,
  // true] give 7, Null, 9. Rows past the end of a column's cells get no entry for it at all, which
  // differs from an entry holding Null.
  for (const auto& [name, cells] : columns) {
    if (!wanted.contains(name)) continue;
    auto nulls = batch.nulls.find(name);
    for (size_t i = 0; i < cells.size() && i < rows.size(); ++i) {
      bool is_null = nulls != batch.nulls.end() && i < nulls->second.size() && nulls->second[i];
      rows[i].insert_or_assign(name, is_null ? Value::null() : make(cells[i]));
    }
  }
}

// Takes the running maximum in and hands it back, so that calls chain over column groups of
// different cell types.
template <class T>
size_t longest(const NamedValues<T>& columns, size_t n) {
  for (const auto& [name, cells] : columns) n = std::max(n, cells.size());
  return n;
}

}  // namespace

Value arrow_value_at(const arrow::Array& array, int64_t row) {
  // Bounds and null are settled before the switch, so the branches below may read the slot without
  // checks of their own.
  if (row < 0 || row >= array.length() || array.IsNull(row)) return Value::null();
#define ZARN_CELL(TYPE_ID, ARRAY, MAKE) \
  case arrow::Type::TYPE_ID: return Value::MAKE(static_cast<const arrow::ARRAY&>(array).Value(row));
  switch (array.type_id()) {
    ZARN_CELL(BOOL, BooleanArray, boolean)
    ZARN_CELL(INT8, Int8Array, int8)
    ZARN_CELL(INT16, Int16Array, int16)
    ZARN_CELL(INT32, Int32Array, int32)
    ZARN_CELL(INT64, Int64Array, int64)
    ZARN_CELL(UINT8, UInt8Array, uint8)
    ZARN_CELL(UINT16, UInt16Array, uint16)
    ZARN_CELL(UINT32, UInt32Array, uint32)
    ZARN_CELL(UINT64, UInt64Array, uint64)
    ZARN_CELL(FLOAT, FloatArray, float32)
    ZARN_CELL(DOUBLE, DoubleArray, float64)
    ZARN_CELL(TIMESTAMP, TimestampArray, timestamp)
    ZARN_CELL(DATE32, Date32Array, date)
    case arrow::Type::STRING:
      return Value::string(std::string(static_cast<const arrow::StringArray&>(array).GetView(row)));
    case arrow::Type::LARGE_STRING:
      return Value::string(std::string(static_cast<const arrow::LargeStringArray&>(array).GetView(row)));
    case arrow::Type::BINARY:
      return Value::binary(bytes_of(static_cast<const arrow::BinaryArray&>(array).GetView(row)));
    case arrow::Type::LARGE_BINARY:
      return Value::blob(bytes_of(static_cast<const arrow::LargeBinaryArray&>(array).GetView(row)));
    case arrow::Type::DICTIONARY: return dictionary_value(static_cast<const arrow::DictionaryArray&>(array), row);
    default: return Value::null();
  }
#undef ZARN_CELL
}

Status visit_batch_rows(const arrow::RecordBatch& batch, const std::vector<std::string>& columns,
                        const IndexRowVisitor& visit) {
  std::shared_ptr<arrow::Array> ids = batch.GetColumnByName("_id");
  if (!ids || (ids->type_id() != arrow::Type::INT64 && ids->type_id() != arrow::Type::UINT64)) {
    return invalid_data("rows read for indexing carry no 64-bit \"_id\" column");
  }
  // Columns are looked up once, before the walk. One the batch lacks is left out of every row's
  // values instead of appearing as Null.
  std::vector<std::pair<std::string, std::shared_ptr<arrow::Array>>> present;
  for (const std::string& name : columns) {
    if (auto column = batch.GetColumnByName(name)) present.emplace_back(name, std::move(column));
  }
  const bool is_signed = ids->type_id() == arrow::Type::INT64;
  // One map is reused for all rows and cleared before each, so a visitor must copy whatever it
  // keeps beyond its call.
  RowValues values;
  for (int64_t row = 0; row < batch.num_rows(); ++row) {
    if (ids->IsNull(row)) continue;
    // A signed id of -1 becomes 18446744073709551615.
    const uint64_t id = is_signed ? static_cast<uint64_t>(static_cast<const arrow::Int64Array&>(*ids).Value(row))
                                  : static_cast<const arrow::UInt64Array&>(*ids).Value(row);
    values.clear();
    for (const auto& [name, column] : present) {
      // For example, an unsigned cell of 18446744073709551615 becomes the key -1, the same key
      // that indexed_rows_of_batch makes from a written int64 of -1.
      data::Value v = arrow_value_at(*column, row);
      // Index keys of a uint64 column are its cells' 64 bits as the writes
      // hand them over: signed, whatever the read's unsigned view.
      if (v.kind() == data::ValueKind::UInt64) v = data::Value::int64(static_cast<int64_t>(v.as_uint64()));
      values.insert_or_assign(name, std::move(v));
    }
    // The first failing visit ends the walk with its status; rows before it have already been
    // handed over.
    ZARN_TRY(visit(id, values));
  }
  return ok_status();
}

void set_process_table_lookup(ProcessTableLookup lookup) { g_process_table_lookup.store(lookup); }

TableRowReader table_row_reader(const std::filesystem::path& table_path) {
  // The path is captured by copy, so the reader may outlive the caller's argument. The lookup is
  // loaded at each call, so a reader made before registration still finds the table's object
  // afterwards.
  return [table_path](const std::vector<std::string>& columns, const IndexRowVisitor& visit) -> Status {
    const ProcessTableLookup lookup = g_process_table_lookup.load();
    std::shared_ptr<TableStorage> table = lookup ? lookup(table_path) : nullptr;
    if (!table) {
      struct stat sb {};
      if (::stat(table_path.c_str(), &sb) != 0) return ok_status();
      ZARN_ASSIGN_OR_RETURN(table, open_table_storage(table_path.string(), Durability::Fast));
    }
    // The id column is added here because visit_batch_rows refuses a batch without it.
    std::vector<std::string> projection = {"_id"};
    projection.insert(projection.end(), columns.begin(), columns.end());
    ZARN_ASSIGN_OR_RETURN(std::shared_ptr<arrow::RecordBatch> batch,
                          read_rows_to_arrow(*table, projection, 0, std::nullopt));
    return visit_batch_rows(*batch, columns, visit);
  };
}

Result<std::vector<RowValues>> indexed_rows_of_batch(const std::filesystem::path& table_path,
                                                     const TypedColumnBatch& batch) {
  // Names are copied out inside the block so that the manager's mutex is released before any cell
  // is converted.
  std::unordered_set<std::string> wanted;
  {
    auto [dir, table] = split_table_path(table_path);
    ZARN_ASSIGN_OR_RETURN(std::shared_ptr<IndexManagerHandle> handle, get_or_load_index_manager(dir, table));
    std::lock_guard lock(handle->mutex);
    for (const auto& [column, names] : handle->manager.column_indexes) wanted.insert(column);
  }
  if (wanted.empty()) return std::vector<RowValues>{};
  // The row count comes from all columns, indexed or not, so that rows[i] stays the batch's row i.
  // With 3 integer cells and 5 string cells there are 5 rows, even if only the integer column is
  // indexed; the last two then stay empty.
  size_t n = 0;
  n = longest(batch.integers, n);
  n = longest(batch.floats, n);
  n = longest(batch.strings, n);
  n = longest(batch.binaries, n);
  n = longest(batch.booleans, n);
  std::vector<RowValues> rows(n);
  put_columns(batch.integers, batch, wanted, rows, [](int64_t v) { return Value::int64(v); });
  put_columns(batch.floats, batch, wanted, rows, [](double v) { return Value::float64(v); });
  put_columns(batch.strings, batch, wanted, rows, [](const std::string& v) { return Value::string(v); });
  put_columns(batch.binaries, batch, wanted, rows, [](const std::vector<uint8_t>& v) { return Value::binary(v); });
  put_columns(batch.booleans, batch, wanted, rows, [](bool v) { return Value::boolean(v); });
  return rows;
}

}  // namespace zarn::storage
