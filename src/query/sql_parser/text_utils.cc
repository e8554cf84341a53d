/*
 * Decodes and encodes UTF-8, maps letter case, trims white space and recognises number texts for
 * the SQL parser. The decoder finds each sequence's length from its lead byte and turns malformed
 * bytes into replacement characters instead of failing, and the trimmer relies on that to notice
 * broken text. Case mapping takes an ASCII path where it can and goes through ICU otherwise. The
 * functions share no state.
 */
#include "query/sql_parser/text_utils.h"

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
    // A length of 1 means either ASCII or a byte that cannot lead a sequence. A sequence cut off
    // by the end of the text lands here too, so the two bytes E2 82 alone give two U+FFFD.
    if (n == 1 || i + n > s.size()) {
      out.push_back(lead < 0x80 ? char32_t(lead) : char32_t(0xFFFD));
      ++i;
      continue;
    }
    // The mask strips the length bits from the lead byte, and each continuation byte then adds six
    // bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
    char32_t c = lead & (n == 2 ? 0x1F : n == 3 ? 0x0F : 0x07);
    bool valid = true;
    for (size_t k = 1; k < n; ++k) {
      unsigned char b = static_cast<unsigned char>(s[i + k]);
      if ((b & 0xC0) != 0x80) { valid = false; break; }
      c = (c << 6) | (b & 0x3F);
    }
    if (!valid) {
      out.push_back(0xFFFD);
      // Only the lead byte is skipped, so the bytes after it are decoded afresh and an ASCII
      // character following a broken lead is kept.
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
    // Two bytes carry 5 and 6 bits: 0xE9 becomes C3 A9.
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
  // Pure ASCII text never goes through ICU's conversion to UTF-16 and back.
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
    // More than one code point from these n bytes means that the sequence is malformed, and
    // trimming stops there.
    if (cps.size() != 1 || !is_unicode_whitespace(cps[0])) break;
    s.remove_prefix(n);
  }
  while (!s.empty()) {
    size_t start = s.size() - 1;
    // Steps back over at most three continuation bytes to reach the lead byte; for a trailing
    // U+3000 (E3 80 80) start ends on E3.
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 && s.size() - start < 4)
      --start;
    auto cps = utf8_code_points(s.substr(start));
    if (cps.size() != 1 || !is_unicode_whitespace(cps[0])) break;
    s.remove_suffix(s.size() - start);
  }
  return s;
}

// Checks only the shape and computes no value. Digits may be missing on one side of the point, so
// "5." and ".5" pass while "." and "1e" do not.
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

}  // namespace zarn::sql
