/*
 * Writes one cell of an Arrow array as export text or as a JSON value, and reads the hex form of
 * binary back into bytes. append_cell_text picks a writer by the array's type and calls itself for
 * list elements; cell_json borrows that text for dates, timestamps and binary. No state is kept
 * between calls, and text is appended to what the caller's string already holds.
 */
#include "query/executor/files/copy/export_cells.h"

#include "common/format.h"
#include "query/executor/dml/column_values.h"
#include "query/executor/expressions/civil_date.h"

namespace zarn::query::files {

namespace {

// C++ division cuts towards zero, so one is taken off when the signs differ and a remainder is
// left: -1 over 86400000000 gives -1, not 0.
int64_t floor_div(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// The floored day keeps rest from going negative before 1970: micros = -1 gives day -1 and rest
// 86399999999, which prints as 23:59:59.999999.
std::string timestamp_text(int64_t micros) {
  const int64_t days = floor_div(micros, 86400000000LL);
  const int64_t rest = micros - days * 86400000000LL;
  std::string out = format_date_time(civil_from_days(days), rest / 1000000);
  // Adding 1000000 and cutting the leading 1 keeps the zeros in front: 5000 becomes 1005000, then
  // 005000.
  if (int64_t frac = rest % 1000000) out.append(zarn::format(".{}", std::to_string(1000000 + frac).substr(1)));
  return out;
}

void append_hex(std::string& out, std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  out.append("\\x");
  // With a signed char, a byte such as 0xff would index kDigits with a negative number.
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
}

template <class T>
void append_number(std::string& out, T v) {
  if constexpr (std::is_floating_point_v<T>) zarn::detail::append_float(out, v);
  else out.append(std::to_string(v));
}

}  // namespace

void append_cell_text(std::string& out, const arrow::Array& array, int64_t row) {
  switch (array.type_id()) {
    case arrow::Type::DATE32:
      out.append(format_date(civil_from_days(static_cast<const arrow::Date32Array&>(array).Value(row))));
      return;
    case arrow::Type::TIMESTAMP:
      out.append(timestamp_text(static_cast<const arrow::TimestampArray&>(array).Value(row)));
      return;
    case arrow::Type::BINARY:
      append_hex(out, static_cast<const arrow::BinaryArray&>(array).GetView(row));
      return;
    case arrow::Type::LARGE_BINARY:
      append_hex(out, static_cast<const arrow::LargeBinaryArray&>(array).GetView(row));
      return;
    case arrow::Type::FIXED_SIZE_LIST:
    case arrow::Type::LIST: {
      std::shared_ptr<arrow::Array> values;
      int64_t begin = 0, length = 0;
      // Offsets count from the start of the child array shared by all rows, so element i of this
      // row sits at begin + i.
      if (array.type_id() == arrow::Type::FIXED_SIZE_LIST) {
        const auto& f = static_cast<const arrow::FixedSizeListArray&>(array);
        values = f.values();
        begin = f.value_offset(row);
        length = f.value_length(row);
      } else {
        const auto& list = static_cast<const arrow::ListArray&>(array);
        values = list.values();
        begin = list.value_offset(row);
        length = list.value_length(row);
      }
      out.push_back('[');
      for (int64_t i = 0; i < length; ++i) {
        if (i) out.append(", ");
        // Tested here because the recursive call expects a value that is present.
        if (values->IsNull(begin + i)) out.append("null");
        else append_cell_text(out, *values, begin + i);
      }
      out.push_back(']');
      return;
    }
    case arrow::Type::FLOAT: append_number(out, static_cast<const arrow::FloatArray&>(array).Value(row)); return;
    case arrow::Type::DOUBLE: append_number(out, static_cast<const arrow::DoubleArray&>(array).Value(row)); return;
    default: cell_value(array, row).append_fmt(out);
  }
}

data::JsonDoc cell_json(const arrow::Array& array, int64_t row) {
  // Also covers NULL elements of a vector, which come back in through the recursion below.
  if (array.IsNull(row)) return nullptr;
  switch (array.type_id()) {
    case arrow::Type::BOOL: return static_cast<const arrow::BooleanArray&>(array).Value(row);
    case arrow::Type::INT64: return static_cast<const arrow::Int64Array&>(array).Value(row);
    case arrow::Type::DOUBLE: return static_cast<const arrow::DoubleArray&>(array).Value(row);
    case arrow::Type::FLOAT: return static_cast<const arrow::FloatArray&>(array).Value(row);
    case arrow::Type::STRING: return std::string(static_cast<const arrow::StringArray&>(array).GetView(row));
    case arrow::Type::FIXED_SIZE_LIST: {
      const auto& f = static_cast<const arrow::FixedSizeListArray&>(array);
      data::JsonDoc out = data::JsonDoc::array();
      for (int64_t i = 0; i < f.value_length(row); ++i) out.push_back(cell_json(*f.values(), f.value_offset(row) + i));
      return out;
    }
    default: {
      std::string text;
      append_cell_text(text, array, row);
      // These four types become JSON strings; others that get here, plain lists among them, take
      // the form cell_value gives.
      if (array.type_id() == arrow::Type::DATE32 || array.type_id() == arrow::Type::TIMESTAMP ||
          array.type_id() == arrow::Type::BINARY || array.type_id() == arrow::Type::LARGE_BINARY)
        return text;
      return cell_value(array, row).to_json();
    }
  }
}

std::optional<std::string> parse_hex_bytes(std::string_view text) {
  // The prefix is two characters long, so an even size means whole digit pairs and text[i + 1]
  // stays inside. A bare prefix gives an empty string, not nullopt.
  if (!text.starts_with("\\x") || text.size() % 2 != 0) return std::nullopt;
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (size_t i = 2; i < text.size(); i += 2) {
    int hi = digit(text[i]), lo = digit(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(char(hi * 16 + lo));
  }
  return out;
}

}  // namespace zarn::query::files
