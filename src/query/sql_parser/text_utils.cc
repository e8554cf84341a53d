#include "query/sql_parser/text_utils.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include <unicode/uchar.h>
#include <unicode/unistr.h>

namespace zarn::sql {

size_t utf8_sequence_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if ((lead & 0xE0) == 0xC0) return 2;
  if ((lead & 0xF0) == 0xE0) return 3;
  if ((lead & 0xF8) == 0xF0) return 4;
  return 1;
}

std::vector<char32_t> utf8_code_points(std::string_view s, std::vector<size_t>* starts) {
  std::vector<char32_t> out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    if (starts) starts->push_back(i);
    unsigned char lead = static_cast<unsigned char>(s[i]);
    size_t n = utf8_sequence_length(lead);
    if (n == 1 || i + n > s.size()) {
      out.push_back(lead < 0x80 ? char32_t(lead) : char32_t(0xFFFD));
      ++i;
      continue;
    }
    char32_t c = lead & (n == 2 ? 0x1F : n == 3 ? 0x0F : 0x07);
    bool valid = true;
    for (size_t k = 1; k < n; ++k) {
      unsigned char b = static_cast<unsigned char>(s[i + k]);
      if ((b & 0xC0) != 0x80) { valid = false; break; }
      c = (c << 6) | (b & 0x3F);
    }
    if (!valid) {
      out.push_back(0xFFFD);
      ++i;
      continue;
    }
    out.push_back(c);
    i += n;
  }
  return out;
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(char(c));
  } else if (c < 0x800) {
    out.push_back(char(0xC0 | (c >> 6)));
    out.push_back(char(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(char(0xE0 | (c >> 12)));
    out.push_back(char(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(char(0x80 | (c & 0x3F)));
  } else {
    out.push_back(char(0xF0 | (c >> 18)));
    out.push_back(char(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(char(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(char(0x80 | (c & 0x3F)));
  }
}

std::string ascii_upper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
  return out;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return out;
}

bool iequals_ascii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'a' && x <= 'z') x = char(x - 'a' + 'A');
    if (y >= 'a' && y <= 'z') y = char(y - 'a' + 'A');
    if (x != y) return false;
  }
  return true;
}

namespace {

bool is_ascii(std::string_view s) {
  for (char c : s)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

std::string icu_map_case(std::string_view s, bool upper) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), int32_t(s.size())));
  if (upper) u.toUpper(); else u.toLower();
  std::string out;
  u.toUTF8String(out);
  return out;
}

}  // namespace

std::string unicode_upper(std::string_view s) {
  return is_ascii(s) ? ascii_upper(s) : icu_map_case(s, true);
}

std::string unicode_lower(std::string_view s) {
  return is_ascii(s) ? ascii_lower(s) : icu_map_case(s, false);
}

bool is_unicode_whitespace(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

std::string_view trim_unicode_whitespace(std::string_view s) {
  // Decode from the front and from the back, one character at a time.
  while (!s.empty()) {
    size_t n = utf8_sequence_length(static_cast<unsigned char>(s[0]));
    if (n > s.size()) break;
    auto cps = utf8_code_points(s.substr(0, n));
    if (cps.size() != 1 || !is_unicode_whitespace(cps[0])) break;
    s.remove_prefix(n);
  }
  while (!s.empty()) {
    size_t start = s.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 && s.size() - start < 4)
      --start;
    auto cps = utf8_code_points(s.substr(start));
    if (cps.size() != 1 || !is_unicode_whitespace(cps[0])) break;
    s.remove_suffix(s.size() - start);
  }
  return s;
}

namespace {

bool needs_unicode_escape(char32_t c) {
  if (c < 0x20 || c == 0x7F) return true;
  if (c < 0x80) return false;
  if (u_hasBinaryProperty(UChar32(c), UCHAR_GRAPHEME_EXTEND)) return true;
  switch (u_charType(UChar32(c))) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    case U_SPACE_SEPARATOR:
      return true;
    default:
      return false;
  }
}

}  // namespace

void append_debug_string(std::string& out, std::string_view s) {
  out.push_back('"');
  for (char32_t c : utf8_code_points(s)) {
    switch (c) {
      case '"': out.append("\\\""); continue;
      case '\\': out.append("\\\\"); continue;
      case '\t': out.append("\\t"); continue;
      case '\r': out.append("\\r"); continue;
      case '\n': out.append("\\n"); continue;
      case 0: out.append("\\0"); continue;
      default: break;
    }
    if (needs_unicode_escape(c)) {
      char buf[16];
      auto r = std::to_chars(buf, buf + sizeof buf, uint32_t(c), 16);
      out.append("\\u{");
      out.append(buf, r.ptr);
      out.push_back('}');
    } else {
      append_utf8(out, c);
    }
  }
  out.push_back('"');
}

std::string debug_string(std::string_view s) {
  std::string out;
  append_debug_string(out, s);
  return out;
}

namespace {

template <class F>
void append_debug_float_impl(std::string& out, F v) {
  if (std::isnan(v)) { out.append("NaN"); return; }
  if (std::isinf(v)) { out.append(v < 0 ? "-inf" : "inf"); return; }
  if (std::signbit(v)) out.push_back('-');
  F a = std::fabs(v);
  if (a == 0) { out.append("0.0"); return; }
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, a, std::chars_format::scientific);
  std::string_view s(buf, size_t(r.ptr - buf));
  size_t e = s.find('e');
  std::string_view mant = s.substr(0, e);
  int exp = std::atoi(std::string(s.substr(e + 1)).c_str());
  std::string digits;
  for (char c : mant)
    if (c != '.') digits.push_back(c);
  if (exp < -4 || exp >= 16) {
    out.push_back(digits[0]);
    if (digits.size() > 1) {
      out.push_back('.');
      out.append(digits, 1);
    }
    out.push_back('e');
    out.append(std::to_string(exp));
    return;
  }
  int point = exp + 1;  // digits before the decimal point
  if (point <= 0) {
    out.append("0.");
    out.append(size_t(-point), '0');
    out.append(digits);
  } else if (point >= int(digits.size())) {
    out.append(digits);
    out.append(size_t(point - int(digits.size())), '0');
    out.append(".0");
  } else {
    out.append(digits, 0, size_t(point));
    out.push_back('.');
    out.append(digits, size_t(point));
  }
}

}  // namespace

// Reads completely as a 64-bit float: sign, digits with an optional fraction
// and exponent, or inf / infinity / nan in any case.
bool reads_as_float(std::string_view s) {
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  if (iequals_ascii(s, "inf") || iequals_ascii(s, "infinity") || iequals_ascii(s, "nan")) return true;
  size_t i = 0, int_digits = 0, frac_digits = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++int_digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++frac_digits;
  }
  if (int_digits + frac_digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t exp_digits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++exp_digits;
    if (exp_digits == 0) return false;
  }
  return i == s.size();
}

void append_debug_float(std::string& out, double v) { append_debug_float_impl(out, v); }
void append_debug_float(std::string& out, float v) { append_debug_float_impl(out, v); }

}  // namespace zarn::sql
