/*
 * Turns rows given as name-to-value maps into typed column lists, logs them and hands them to the
 * typed insert. Each column the rows name gets one list with a value per row plus NULL flags, so
 * row r has the same position in every list. insert_rows_wal drives the order: type the whole
 * batch under the schema hold, add the new columns, take ids, write the log record, then insert. A
 * failure after logging takes the record back, so log and memory agree on which rows exist.
 */
#include "storage/file/write/logged_insert.h"

#include <cmath>
#include <optional>

#include "storage/durability/table_wal.h"
#include "storage/file/format/field_value.h"
#include "storage/file/on_demand_storage.h"
#include "storage/file/write/typed_insert.h"
#include "storage/durability/wal_record.h"

namespace zarn::storage {

namespace {

using data::Value;
using data::ValueKind;

// Relies on the enum keeping the signed and unsigned integer kinds in one unbroken run from Int8
// to UInt64.
bool is_int_kind(ValueKind k) { return k >= ValueKind::Int8 && k <= ValueKind::UInt64; }

std::optional<double> as_real(const Value& v) {
  if (v.kind() == ValueKind::Float32) return v.as_float32();
  if (v.kind() == ValueKind::Float64) return v.as_float64();
  // Converted directly rather than through int64, whose range ends at 2^63 - 1; a double takes
  // larger values, rounded.
  if (v.kind() == ValueKind::UInt64) return static_cast<double>(v.as_uint64());
  if (is_int_kind(v.kind()) || v.kind() == ValueKind::Bool) return static_cast<double>(*data::coerced_int64(v));
  return std::nullopt;
}

// text_too decides whether a string may stand for its raw bytes: binary columns allow it, blob and
// vector columns do not. An empty result makes put refuse the batch.
std::optional<std::vector<uint8_t>> as_bytes(const Value& v, bool text_too) {
  switch (v.kind()) {
    case ValueKind::Binary:
    case ValueKind::Blob:
    case ValueKind::FixedList: return v.as_bytes();
    case ValueKind::String:
      if (text_too) return std::vector<uint8_t>(v.as_string().begin(), v.as_string().end());
      return std::nullopt;
    default: return std::nullopt;
  }
}

// One column of the batch: where its values go and its NULL flags. A value
// the column cannot take refuses the whole batch: stored as NULL it would be
// lost without a word.
template <class List>
struct element_of {
  using type = typename List::value_type;
};
// The vector list is treated as one byte string per row, whatever its own element type is.
template <>
struct element_of<VectorRows> {
  using type = std::vector<uint8_t>;
};

template <class Lists>
Status put(Lists& lists, TypedColumnBatch& b, const std::string& name, StorageTypeCode code,
           std::span<const ValueRow> rows, auto convert) {
  using T = typename element_of<typename Lists::value_type::second_type>::type;
  // Sized up front so that a NULL row keeps a default value in its place; skipping it would shift
  // all later values against their ids.
  std::vector<T> values(rows.size());
  std::vector<bool> nulls(rows.size(), false);
  for (size_t r = 0; r < rows.size(); ++r) {
    auto it = rows[r].find(name);
    // A row without the key and a row with an explicit NULL end up the same.
    if (it == rows[r].end() || it->second.is_null()) {
      nulls[r] = true;
      continue;
    }
    std::optional<T> v = convert(it->second);
    // Returns before the list is added, so the batch never holds a half-filled column. The row
    // number in the message counts from 1.
    if (!v)
      return invalid_input("Cannot store {} value {} in column '{}' of type code {} (row {})",
                           data::value_kind_name(it->second.kind()), it->second.fmt(), name, code, r + 1);
    values[r] = std::move(*v);
  }
  lists.emplace_back(name, std::move(values));
  b.nulls[name] = std::move(nulls);
  return ok_status();
}

// The column's code, not the value's kind, picks the list and the conversion: an Int32 value 3
// becomes 3.0 in a float column and text in a string column. Codes that match no test fall through
// to strings, where every value is taken.
Status add_column_values(TypedColumnBatch& b, const std::string& name, StorageTypeCode code,
                         std::span<const ValueRow> rows) {
  if (code == type_code::kBool) {
    return put(b.booleans, b, name, code, rows, [](const Value& v) -> std::optional<bool> {
      if (v.kind() == ValueKind::Bool) return v.as_bool();
      if (is_int_kind(v.kind())) return *data::coerced_int64(v) != 0;
      return std::nullopt;
    });
  }
  if (is_int64_code(code)) return put(b.integers, b, name, code, rows, data::coerced_int64);
  if (is_float_code(code)) return put(b.floats, b, name, code, rows, as_real);
  if (code == type_code::kBinary)
    return put(b.binaries, b, name, code, rows, [](const Value& v) { return as_bytes(v, true); });
  if (code == type_code::kBlob)
    return put(b.blobs, b, name, code, rows, [](const Value& v) { return as_bytes(v, false); });
  if (vector_codec_of_type(code) != kNoCodec)
    return put(b.vectors, b, name, code, rows, [](const Value& v) { return as_bytes(v, false); });
  return put(b.strings, b, name, code, rows, [](const Value& v) -> std::optional<std::string> {
    if (v.kind() == ValueKind::String) return v.as_string();
    return v.fmt();
  });
}

// Looks at the lists, not at the values: a column named only with NULLs still has a list and
// counts as named.
bool names_none(const TypedColumnBatch& b) {
  return b.integers.empty() && b.floats.empty() && b.strings.empty() && b.binaries.empty() && b.vectors.empty() &&
         b.blobs.empty() && b.booleans.empty();
}

// Works from the value as the caller gave it, not as its column stores it, so an integer bound for
// a float column is logged as an integer. Float32 is widened to double, and kinds without a case,
// such as dates and timestamps, are logged as int64.
WalValue wal_value_of(const Value& v) {
  switch (v.kind()) {
    case ValueKind::Null: return WalValue::null();
    case ValueKind::Bool: return WalValue::boolean(v.as_bool());
    case ValueKind::Float32:
    case ValueKind::Float64: return WalValue::real(*as_real(v));
    case ValueKind::String: return WalValue::string(v.as_string());
    case ValueKind::Binary: return WalValue::binary(std::string(v.as_bytes().begin(), v.as_bytes().end()));
    case ValueKind::Blob: return WalValue::blob(std::string(v.as_bytes().begin(), v.as_bytes().end()));
    case ValueKind::FixedList: return WalValue::vector(std::string(v.as_bytes().begin(), v.as_bytes().end()));
    case ValueKind::Json:
    case ValueKind::Array: return WalValue::string(v.fmt());
    default: return WalValue::integer(*data::coerced_int64(v));
  }
}

// The record carries only the first id, so a row's id follows from its position: with first_id 40
// the third row is 42. A row without columns is therefore logged too, as an empty one.
Status log_batch(TableWal& wal, Durability durability, uint64_t first_id, std::span<const ValueRow> rows) {
  WalBatchInsert batch{first_id, {}};
  for (const ValueRow& row : rows) {
    WalRow logged;
    for (const auto& [name, value] : row)
      if (name != "_id") logged[name] = wal_value_of(value);
    batch.rows.push_back(std::move(logged));
  }
  ZARN_TRY(wal.encode_change_record(batch));
  return durability == Durability::Max ? wal.sync() : wal.flush();
}

}  // namespace

DataType value_kind_to_data_type(ValueKind kind) {
  switch (kind) {
    case ValueKind::Null: return DataType::Null;
    case ValueKind::Bool: return DataType::Bool;
    case ValueKind::Int8: return DataType::Int8;
    case ValueKind::Int16: return DataType::Int16;
    case ValueKind::Int32: return DataType::Int32;
    case ValueKind::Int64: return DataType::Int64;
    case ValueKind::UInt8: return DataType::UInt8;
    case ValueKind::UInt16: return DataType::UInt16;
    case ValueKind::UInt32: return DataType::UInt32;
    case ValueKind::UInt64: return DataType::UInt64;
    case ValueKind::Float32: return DataType::Float32;
    case ValueKind::Float64: return DataType::Float64;
    case ValueKind::String: return DataType::String;
    case ValueKind::Binary:
    case ValueKind::FixedList: return DataType::Binary;
    case ValueKind::Blob: return DataType::Blob;
    case ValueKind::Json: return DataType::Json;
    case ValueKind::Timestamp: return DataType::Timestamp;
    case ValueKind::Date: return DataType::Date;
    case ValueKind::Array: return DataType::Array;
  }
  // With no default above, a compiler that checks enum coverage can point out a kind that was
  // added without a case.
  return DataType::Null;
}

std::vector<std::pair<std::string, DataType>> first_value_types(std::span<const ValueRow> rows) {
  std::vector<std::pair<std::string, DataType>> out;
  // Maps a name to its position in out; a position stays valid when out grows, where a pointer or
  // reference would not.
  std::unordered_map<std::string, size_t> seen;
  for (const ValueRow& row : rows) {
    for (const auto& [name, value] : row) {
      if (name == "_id") continue;
      auto [it, fresh] = seen.try_emplace(name, out.size());
      if (fresh) out.emplace_back(name, value_kind_to_data_type(value.kind()));
      DataType& type = out[it->second].second;
      // A type still Null is replaced by the next value's: NULL in row 1 and an Int64 in row 2
      // give Int64. Once set, later kinds do not change it.
      if (type == DataType::Null) type = value_kind_to_data_type(value.kind());
    }
  }
  return out;
}

namespace {

// The code of a column the rows bring: their first value's. Vectors make a
// vector column, though the backend's type of it reads Binary.
StorageTypeCode new_column_code(std::span<const ValueRow> rows, const std::string& name, DataType type) {
  for (const ValueRow& row : rows) {
    auto it = row.find(name);
    if (it == row.end() || it->second.is_null()) continue;
    if (it->second.kind() == ValueKind::FixedList) return type_code::kFloat32Vector;
    // Only the first non-NULL value decides, as in first_value_types.
    break;
  }
  return code_for_data_type(type);
}

}  // namespace

Result<std::vector<uint64_t>> insert_rows_wal(OnDemandStorage& t, std::span<const ValueRow> rows,
                                              std::optional<uint64_t> taken_first_id) {
  if (rows.empty()) return std::vector<uint64_t>();
  TypedColumnBatch batch;
  std::vector<std::pair<std::string, std::optional<StorageTypeCode>>> new_columns;
  {
    // New columns are entered here, in the order the rows name them and with
    // the code of their first value; the typed insert would group them by
    // kind and make dates and timestamps plain integers.
    auto held = t.write_rows(row_field::kSchema);
    // The schema stays held from the lookup to add_column, so no other writer can add the same
    // column in between.
    auto& schema = held.schema();
    for (const auto& [name, type] : first_value_types(rows)) {
      std::optional<size_t> at = schema.column_index(name);
      const StorageTypeCode code = at ? schema.columns[*at].second : new_column_code(rows, name, type);
      ZARN_TRY(add_column_values(batch, name, code, rows));
      // An empty code marks a column the table already has, which the loop below skips.
      new_columns.emplace_back(name, at ? std::nullopt : std::optional(code));
    }
    // Rows that name no column still become rows, NULL in every column.
    if (names_none(batch)) {
      if (schema.columns.empty()) return invalid_input("rows to insert name no column");
      // No row has a value for this first column, so it becomes a list of NULLs whose length tells
      // the insert how many rows there are.
      ZARN_TRY(add_column_values(batch, schema.columns.front().first, schema.columns.front().second, rows));
    }
    // Only a batch that typed in full adds its columns.
    for (const auto& [name, code] : new_columns)
      if (code) schema.add_column(name, *code);
  }
  // The ids are taken in one step before the batch is logged, so that the
  // record names exactly the ids the rows get whatever other writers do.
  uint64_t first_id = 0;
  if (taken_first_id) {
    first_id = *taken_first_id;
    uint64_t next = t.next_id();
    // Raises the counter to the end of the taken range but never lowers it. With first id 100 and
    // 5 rows, 103 becomes 105 while 110 stays. A failed exchange reloads next, so the test runs
    // again on the current value.
    while (next < first_id + rows.size() && !t.next_id_compare_exchange_weak(next, first_id + rows.size())) {
    }
  } else {
    // Returns the old counter: at 40 with 3 rows, the ids are 40 to 42 and the next is 43. A later
    // failure does not give them back, so gaps can occur.
    first_id = t.next_id_fetch_add(rows.size());
  }
  std::shared_ptr<TableWal> wal = taken_first_id ? nullptr : t.wal_writer_snapshot();
  std::optional<uint64_t> wal_end;
  Result<std::vector<uint64_t>> ids = std::vector<uint64_t>();
  if (wal) {
    // Read before logging, as it marks where the batch's record starts; a failure here returns
    // with nothing logged or inserted.
    ZARN_ASSIGN_OR_RETURN(wal_end, wal->end());
    // The error is kept rather than returned, because the record may already be partly or wholly
    // written and must go through the take-back below.
    if (Status logged = log_batch(*wal, t.durability(), first_id, rows); !logged.ok()) ids = logged.error();
  }
  if (ids.ok()) ids = insert_typed_columns(t, std::move(batch), first_id);
  // A refused insert (or one whose record did not reach stable storage)
  // takes its record back: replay must not bring the rows back that the
  // caller was told were not stored.
  if (!ids.ok() && wal_end) {
    auto logged_end = wal->end();
    // Once the record is gone, the caller gets the original error; only a failed take-back
    // replaces it, with a message that joins both.
    Status undone = logged_end.ok() ? wal->take_back(*wal_end, *logged_end) : Status(logged_end.error());
    if (!undone.ok())
      return other_error("{}; and its logged rows could not be taken back: {}", ids.error().message,
                         undone.error().message);
  }
  return ids;
}

}  // namespace zarn::storage
