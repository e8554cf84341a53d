/*
 * Appends floats and texts to a string in a fixed debug form. Floats are first written in
 * scientific form to learn their exponent, which then picks the final form; texts are decoded one
 * UTF-8 character at a time and escaped where needed.
 */
#include "common/debug_text.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "common/format.h"

namespace zarn {

namespace {

template <class F>
void append_debug_float_impl(std::string& out, F v) {
  if (std::isnan(v)) { out.append("NaN"); return; }
  if (std::isinf(v)) { out.append(v < 0 ? "-inf" : "inf"); return; }
  // Negative zero equals zero, so the sign has to come from signbit.
  if (v == 0) { out.append(std::signbit(v) ? "-0.0" : "0.0"); return; }
  // The decimal exponent of the shortest text decides the form, so a float
  // that reads as 0.0001 shows as such even when its binary value is below.
  char buf[64];
  // Without a precision, to_chars gives the shortest digits that read back as v at its own width.
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view s(buf, r.ptr - buf);  // e.g. "-1.5e-05"
  size_t e = s.find('e');
  int exp = std::atoi(std::string(s.substr(e + 1)).c_str());
  // 1.5e-05 has exponent -5 and becomes "1.5e-5": the digits are kept, and the exponent is written
  // anew without its padding zero.
  if (exp < -4 || exp >= 16) {
    out.append(s.substr(0, e));
    out.push_back('e');
    detail::append_arg(out, exp);
    return;
  }
  // Marks where this number starts, so that a '.' already in out is not taken for its own; 100
  // then gets its ".0".
  size_t at = out.size();
  detail::append_float(out, v);
  if (out.find('.', at) == std::string::npos) out.append(".0");
}

bool needs_escape(UChar32 c) {
  // Tested first because combining marks belong to categories that the switch below lets through.
  if (u_hasBinaryProperty(c, UCHAR_GRAPHEME_EXTEND)) return true;
  switch (u_charType(c)) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
      return true;
    case U_SPACE_SEPARATOR:
      return c != ' ';
    default:
      return false;
  }
}

void append_code_escape(std::string& out, uint32_t c) {
  char buf[16];
  auto r = std::to_chars(buf, buf + sizeof buf, c, 16);
  out.append("\\u{");
  out.append(buf, r.ptr);
  out.push_back('}');
}

}  // namespace

void append_debug_float(std::string& out, double v) { append_debug_float_impl(out, v); }
void append_debug_float(std::string& out, float v) { append_debug_float_impl(out, v); }

void append_debug_string(std::string& out, std::string_view s) {
  out.push_back('"');
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  int32_t i = 0;
  const auto n = static_cast<int32_t>(s.size());
  while (i < n) {
    int32_t start = i;
    UChar32 c;
    // Moves i past the character, so start to i spans its bytes; c is negative when they are
    // malformed.
    U8_NEXT(p, i, n, c);
    switch (c) {
      // continue leaves the switch and goes on with the next character, skipping the general
      // handling below.
      case '"': out.append("\\\""); continue;
      case '\\': out.append("\\\\"); continue;
      case '\t': out.append("\\t"); continue;
      case '\r': out.append("\\r"); continue;
      case '\n': out.append("\\n"); continue;
      case 0: out.append("\\0"); continue;
      default: break;
    }
    if (c < 0) out.append("\xEF\xBF\xBD");  // a byte that is not UTF-8: U+FFFD
    else if (needs_escape(c)) append_code_escape(out, static_cast<uint32_t>(c));
    else out.append(s.substr(start, i - start));
  }
  out.push_back('"');
}

}  // namespace zarn
