/*
 * Turns strings, integers and floats into JSON text appended to the writer's buffer. Integers go
 * through to_chars on a stack buffer, while both float widths share one template and differ only
 * in the exponent window passed to it. The list methods hand each element back to the scalar
 * methods, so elements follow the same rules as single values.
 */
#include "query/sql_json/json_writer.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include "data/value.h"

namespace zarn::sql::json {

namespace {

// Writes the shortest digits of a finite float by the exponent window
// [lo, hi]: to_chars' scientific form gives the digits and the exponent.
template <class F>
void append_float(std::string& out, F v, int lo, int hi) {
  if (!std::isfinite(v)) {
    out.append("null");
    return;
  }
  // The sign bit is tested rather than v < 0, so negative zero keeps its sign and comes out as
  // -0.0.
  if (std::signbit(v)) out.push_back('-');
  v = std::fabs(v);
  if (v == 0) {
    out.append("0.0");
    return;
  }
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view s(buf, r.ptr - buf);
  size_t e = s.find('e');
  std::string digits;
  for (char c : s.substr(0, e))
    if (c != '.') digits.push_back(c);
  int exp = std::atoi(std::string(s.substr(e + 1)).c_str());
  const int n = static_cast<int>(digits.size());
  if (exp >= lo && exp <= hi) {
    // Digits 12345 with exponent 3 give 1234.5, digit 1 with exponent 2 is padded to 100.0, and
    // digits 12 with exponent -4 become 0.00012.
    if (exp >= n - 1) {
      out.append(digits);
      out.append(static_cast<size_t>(exp - n + 1), '0');
      out.append(".0");
    } else if (exp >= 0) {
      out.append(digits, 0, static_cast<size_t>(exp + 1));
      out.push_back('.');
      out.append(digits, static_cast<size_t>(exp + 1));
    } else {
      out.append("0.");
      out.append(static_cast<size_t>(-exp - 1), '0');
      out.append(digits);
    }
    return;
  }
  out.push_back(digits[0]);
  if (n > 1) {
    out.push_back('.');
    out.append(digits, 1);
  }
  out.push_back('e');
  out.push_back(exp < 0 ? '-' : '+');
  out.append(std::to_string(std::abs(exp)));
}

}  // namespace

void JsonWriter::string(std::string_view s) { data::append_json_string(out_, s); }

void JsonWriter::u64(uint64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}

void JsonWriter::i64(int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}

void append_f64(std::string& out, double v) { append_float(out, v, -5, 15); }

void JsonWriter::f64(double v) { append_f64(out_, v); }
// The value stays a float up to to_chars, so 0.1f gives 0.1; widened to double first, it would
// print a longer expansion.
void JsonWriter::f32(float v) { append_float(out_, v, -6, 12); }

void JsonWriter::string_list(const std::vector<std::string>& v) {
  list(v, [&](const auto& item) {
    string(item);
  });
}

void JsonWriter::f64_list(const std::vector<double>& v) {
  list(v, [&](const auto& item) {
    f64(item);
  });
}

}  // namespace zarn::sql::json
