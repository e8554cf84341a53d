/*
 * Takes the columns of a record batch one by one and swaps those outside the kinds of held_as_is
 * for converted ones. in_engine_kind decides the way: a cast that must be exact, a dictionary
 * decoded and judged again, or text. Text comes from as_text, which turns nested cells into JSON
 * through the recursive cell_document and other cells into their scalar's text. A refusal is no
 * error inside: it travels up as a null array with a reason, and batch_in_engine_kinds adds the
 * column and file names. Input arrays are only read, so columns that need no change are shared
 * with the result.
 */
#include "query/executor/files/import_columns.h"

#include <arrow/compute/api.h>
#include <arrow/type_traits.h>

#include <cmath>

#include "common/arrow_support.h"
#include "common/memory.h"
#include "data/value.h"

namespace zarn::query::files {

namespace {

using Array = std::shared_ptr<arrow::Array>;
using data::JsonDoc;

// Half floats count as floating here, so held_as_is has to exclude them again for plain columns.
// Decimals are neither integer nor floating and so end up as text.
bool number_kind(arrow::Type::type id) {
  return arrow::is_integer(id) || arrow::is_floating(id);
}

bool any_list(arrow::Type::type id) {
  return id == arrow::Type::LIST || id == arrow::Type::LARGE_LIST || id == arrow::Type::FIXED_SIZE_LIST;
}

// Kinds read as they are: the engine's readers take their cells directly.
bool held_as_is(const arrow::DataType& t) {
  // LARGE_LIST and DICTIONARY are absent on purpose of the switch below: a large list of numbers
  // becomes JSON text, and in_engine_kind deals with dictionaries.
  switch (t.id()) {
    case arrow::Type::NA: case arrow::Type::BOOL: case arrow::Type::STRING: case arrow::Type::LARGE_STRING:
    case arrow::Type::BINARY: case arrow::Type::LARGE_BINARY: case arrow::Type::DATE32:
      return true;
    case arrow::Type::TIMESTAMP:
      return static_cast<const arrow::TimestampType&>(t).unit() == arrow::TimeUnit::MICRO;
    case arrow::Type::LIST: case arrow::Type::FIXED_SIZE_LIST:
      // Lists of numbers are vectors, or their text in a text column.
      return number_kind(t.field(0)->type()->id());
    default:
      return number_kind(t.id()) && t.id() != arrow::Type::HALF_FLOAT;
  }
}

// Leaves without a JSON kind, and the cells of a column made text: the
// scalar's own text (decimals as written, times of day, durations).
std::string scalar_text(const arrow::Array& a, int64_t row) {
  // Value(row) does not look at validity, so callers must rule out a null row first, as as_text
  // and cell_document both do. A count of 90 in milliseconds gives "90 ms".
  if (a.type_id() == arrow::Type::DURATION) {
    // A count alone would not say what it counts.
    static constexpr const char* kUnits[] = {"s", "ms", "us", "ns"};
    // The unit's enum value indexes kUnits, so the table must stay in Arrow's order: seconds,
    // milliseconds, microseconds, nanoseconds.
    const auto unit = static_cast<const arrow::DurationType&>(*a.type()).unit();
    return std::to_string(static_cast<const arrow::DurationArray&>(a).Value(row)) + " " + kUnits[int(unit)];
  }
  auto scalar = a.GetScalar(row);
  return scalar.ok() ? (*scalar)->ToString() : std::string();
}

std::string hex_text(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out = "\\x";
  // Reading the bytes as unsigned keeps the shift from going negative at 0x80 and above. Byte 0xAF
  // gives index 10, then 15, hence "af"; the two bytes 0A FF give \x0aff.
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

JsonDoc cell_document(const arrow::Array& a, int64_t row) {
  // Must come before the switch, since the typed reads below would return whatever lies in a null
  // slot. Here a null becomes JSON null, also deep inside a struct or list.
  if (a.IsNull(row)) return nullptr;
  switch (a.type_id()) {
    case arrow::Type::BOOL: return static_cast<const arrow::BooleanArray&>(a).Value(row);
    case arrow::Type::INT8: return static_cast<const arrow::Int8Array&>(a).Value(row);
    case arrow::Type::INT16: return static_cast<const arrow::Int16Array&>(a).Value(row);
    case arrow::Type::INT32: return static_cast<const arrow::Int32Array&>(a).Value(row);
    case arrow::Type::INT64: return static_cast<const arrow::Int64Array&>(a).Value(row);
    case arrow::Type::UINT8: return static_cast<const arrow::UInt8Array&>(a).Value(row);
    case arrow::Type::UINT16: return static_cast<const arrow::UInt16Array&>(a).Value(row);
    case arrow::Type::UINT32: return static_cast<const arrow::UInt32Array&>(a).Value(row);
    case arrow::Type::UINT64: return static_cast<const arrow::UInt64Array&>(a).Value(row);
    case arrow::Type::FLOAT:
    case arrow::Type::DOUBLE: {
      const double d = a.type_id() == arrow::Type::FLOAT ? static_cast<const arrow::FloatArray&>(a).Value(row)
                                                         : static_cast<const arrow::DoubleArray&>(a).Value(row);
      // JSON has no NaN or infinities: they keep their text.
      if (std::isfinite(d)) return d;
      return std::isnan(d) ? "NaN" : (d > 0 ? "Infinity" : "-Infinity");
    }
    case arrow::Type::STRING: return std::string(static_cast<const arrow::StringArray&>(a).GetView(row));
    case arrow::Type::LARGE_STRING: return std::string(static_cast<const arrow::LargeStringArray&>(a).GetView(row));
    case arrow::Type::BINARY: return hex_text(static_cast<const arrow::BinaryArray&>(a).GetView(row));
    case arrow::Type::LARGE_BINARY: return hex_text(static_cast<const arrow::LargeBinaryArray&>(a).GetView(row));
    case arrow::Type::FIXED_SIZE_BINARY:
      return hex_text(static_cast<const arrow::FixedSizeBinaryArray&>(a).GetView(row));
    case arrow::Type::STRUCT: {
      // StructArray::field gives children already adjusted to the struct's own offset, so the same
      // row number fits them even when the array is a slice.
      const auto& s = static_cast<const arrow::StructArray&>(a);
      JsonDoc out = JsonDoc::object();
      for (int f = 0; f < s.num_fields(); ++f)
        out[s.type()->field(f)->name()] = cell_document(*s.field(f), row);
      return out;
    }
    case arrow::Type::MAP: {
      const auto& m = static_cast<const arrow::MapArray&>(a);
      JsonDoc out = JsonDoc::array();
      // keys() and items() are the children of all rows together, and the offsets say which
      // entries belong to this row. With offsets 0, 2, 5, row 1 takes entries 2, 3 and 4.
      for (int64_t i = m.value_offset(row); i < m.value_offset(row + 1); ++i) {
        JsonDoc pair = JsonDoc::object();
        pair["key"] = cell_document(*m.keys(), i);
        pair["value"] = cell_document(*m.items(), i);
        out.push_back(std::move(pair));
      }
      return out;
    }
    case arrow::Type::LIST:
    case arrow::Type::LARGE_LIST:
    case arrow::Type::FIXED_SIZE_LIST: {
      JsonDoc out = JsonDoc::array();
      Array values;
      int64_t begin = 0, end = 0;
      if (a.type_id() == arrow::Type::LIST) {
        const auto& x = static_cast<const arrow::ListArray&>(a);
        values = x.values();
        begin = x.value_offset(row);
        end = x.value_offset(row + 1);
      } else if (a.type_id() == arrow::Type::LARGE_LIST) {
        const auto& x = static_cast<const arrow::LargeListArray&>(a);
        values = x.values();
        begin = x.value_offset(row);
        end = x.value_offset(row + 1);
      } else {
        // Fixed-size lists store no offsets: the start is computed from the row and the list size.
        // In an unsliced array of lists of 3, row 2 covers items 6 to 8.
        const auto& x = static_cast<const arrow::FixedSizeListArray&>(a);
        values = x.values();
        begin = x.value_offset(row);
        end = begin + x.value_length(row);
      }
      for (int64_t i = begin; i < end; ++i) out.push_back(cell_document(*values, i));
      return out;
    }
    case arrow::Type::DICTIONARY: {
      const auto& d = static_cast<const arrow::DictionaryArray&>(a);
      // A null index was caught at the top. A dictionary entry that is itself null is caught by
      // the recursive call.
      return cell_document(*d.dictionary(), d.GetValueIndex(row));
    }
    default: return scalar_text(a, row);
  }
}

// Says which columns as_text writes as JSON. Unions have no case of their own in cell_document, so
// they come as a JSON string holding the scalar's text.
bool nested(arrow::Type::type id) {
  return id == arrow::Type::STRUCT || id == arrow::Type::MAP || any_list(id) || id == arrow::Type::SPARSE_UNION ||
         id == arrow::Type::DENSE_UNION;
}

// The column as text, cell by cell: JSON for nested kinds, the scalar's
// text otherwise.
Result<Array> as_text(const arrow::Array& a) {
  arrow::StringBuilder b(memory::arrow_pool());
  ZARN_TRY_ARROW(b.Reserve(a.length()));
  const bool json = nested(a.type_id());
  for (int64_t r = 0; r < a.length(); ++r) {
    // A null row stays a null of the column and does not become the text "null", unlike a null
    // inside a struct or list.
    if (a.IsNull(r)) {
      ZARN_TRY_ARROW(b.AppendNull());
      continue;
    }
    const std::string text = json ? data::json_text(cell_document(a, r)) : scalar_text(a, r);
    ZARN_TRY_ARROW(b.Append(text));
  }
  Array out;
  ZARN_TRY_ARROW(b.Finish(&out));
  return out;
}

// A cast that fails rather than change a value.
arrow::Result<Array> exact_cast(const Array& a, const std::shared_ptr<arrow::DataType>& to) {
  // Safe options make Arrow fail on overflow or truncation. From nanoseconds to microseconds, 2000
  // becomes 2, while 1500 is an error and the column is refused.
  ARROW_ASSIGN_OR_RAISE(arrow::Datum d, arrow::compute::Cast(a, to, arrow::compute::CastOptions::Safe()));
  return d.make_array();
}

// The column in a kind the engine holds; none (no error) when it is refused,
// with the reason in `why`.
Result<Array> in_engine_kind(const Array& a, std::string& why) {
  const arrow::DataType& t = *a->type();
  if (held_as_is(t)) return a;
  // Only a placeholder: each case that leaves the switch by break assigns it first, and the others
  // return.
  arrow::Result<Array> cast = Array();
  switch (t.id()) {
    case arrow::Type::TIMESTAMP:
      // Only the unit changes; the time zone is carried over, so a zoned column still denotes the
      // same instants.
      cast = exact_cast(a, arrow::timestamp(arrow::TimeUnit::MICRO,
                                            static_cast<const arrow::TimestampType&>(t).timezone()));
      break;
    case arrow::Type::DATE64: cast = exact_cast(a, arrow::date32()); break;
    case arrow::Type::HALF_FLOAT: cast = exact_cast(a, arrow::float32()); break;
    case arrow::Type::FIXED_SIZE_BINARY: cast = exact_cast(a, arrow::binary()); break;
    case arrow::Type::DICTIONARY: {
      const auto& value_type = static_cast<const arrow::DictionaryType&>(t).value_type();
      // A dictionary of plain strings is returned still encoded, so callers can get a dictionary
      // column back.
      if (value_type->id() == arrow::Type::STRING) return a;
      ZARN_ASSIGN_OR_RETURN_ARROW(Array decoded, exact_cast(a, value_type));
      // The decoded values may need a conversion of their own. A dictionary of nanosecond
      // timestamps is first decoded, then cast to microseconds, and a refusal there fills the same
      // `why`.
      return in_engine_kind(decoded, why);
    }
    default: return as_text(*a);
  }
  if (!cast.ok()) {
    // An ok result holding a null array means refused. The caller must test for it before using
    // the array.
    why = cast.status().message();
    return Array();
  }
  return *cast;
}

}  // namespace

Result<std::shared_ptr<arrow::RecordBatch>> batch_in_engine_kinds(const std::shared_ptr<arrow::RecordBatch>& batch,
                                                                  std::string_view format, std::string_view file) {
  // The batch is made once at the end: replacing columns one at a time
  // copies the schema each time, quadratic in a file of many columns.
  arrow::ArrayVector columns;
  arrow::FieldVector fields;
  bool changed = false;
  for (int c = 0; c < batch->num_columns(); ++c) {
    const Array& column = batch->column(c);
    const auto& field = batch->schema()->field(c);
    if (held_as_is(*column->type())) {
      columns.push_back(column);
      // An untouched column keeps its field as it was. A converted one gets a new nullable field
      // with the same name but without the old field's metadata.
      fields.push_back(field);
      continue;
    }
    std::string why;
    ZARN_ASSIGN_OR_RETURN(Array held, in_engine_kind(column, why));
    if (!held)
      return invalid_data("{} column '{}' ({}) cannot be imported exactly: {} (file '{}')", format, field->name(),
                          column->type()->ToString(), why, file);
    fields.push_back(arrow::field(field->name(), held->type(), true));
    // Moved only after the field has read its type from `held`.
    columns.push_back(std::move(held));
    changed = true;
  }
  // With nothing converted the caller gets the very batch it passed in. Otherwise the schema's
  // metadata is carried to the new one.
  if (!changed) return batch;
  return arrow::RecordBatch::Make(arrow::schema(std::move(fields), batch->schema()->metadata()), batch->num_rows(),
                                  std::move(columns));
}

}  // namespace zarn::query::files
