/*
 * Implements the whole-value text functions on top of a small set of UTF-8 helpers. A typical
 * function evaluates its argument, checks its kind with text_arg, and lets map_text apply a
 * per-value function to the rows that are not NULL. Walking through text goes through
 * utf8_char_at, whose byte count moves the loops forward, so functions built on it agree on what a
 * character is. Functions whose result size comes from a number check and charge that size before
 * they allocate the text.
 */
#include "query/executor/expressions/functions/string_basic.h"

#include <openssl/evp.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include "data/value.h"

namespace zarn::query {

namespace {

using TextRows = std::vector<std::optional<std::string>>;

// The text argument or the function's kind error.
Result<const arrow::StringArray*> text_arg(const ArrayPtr& a, const std::string& fixed_name) {
  // The returned pointer does not own the array, so the caller has to hold on to the ArrayPtr
  // while it reads.
  if (auto t = text_array(a)) return t;
  return invalid_data("{} requires string argument", fixed_name);
}

// Calls f for valid rows only, so f never sees a NULL; the other rows keep their empty optional
// and come out as NULL.
template <class F>
Result<ArrayPtr> map_text(const arrow::StringArray& a, F f) {
  TextRows out(static_cast<size_t>(a.length()));
  for (int64_t r = 0; r < a.length(); ++r)
    if (a.IsValid(r)) out[size_t(r)] = f(a.GetView(r));
  return make_string_array(out);
}

}  // namespace

// The root locale keeps the result independent of the machine's language settings; a Turkish
// locale, for instance, would map "i" differently. The result can differ in length from the input,
// as "ß" becomes "SS".
std::string upper_text(std::string_view s) {
  std::string out;
  icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), int32_t(s.size()))).toUpper(icu::Locale::getRoot()).toUTF8String(out);
  return out;
}
std::string lower_text(std::string_view s) {
  std::string out;
  icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), int32_t(s.size()))).toLower(icu::Locale::getRoot()).toUTF8String(out);
  return out;
}

namespace {

// Digits and other number characters count as part of a word, so INITCAP turns "3RD" into "3rd"
// and does not start a new word after the 3.
bool is_word_char(int32_t c) {
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
  const int8_t t = u_charType(c);
  return t == U_DECIMAL_DIGIT_NUMBER || t == U_LETTER_NUMBER || t == U_OTHER_NUMBER;
}

}  // namespace

// Requires i to be less than s.size(). The code is negative for malformed UTF-8, and callers test
// for that before using it as a code point. At least one byte is consumed even then, which is what
// lets the loops over a text end.
Utf8Char utf8_char_at(std::string_view s, size_t i) {
  int32_t off = int32_t(i), c;
  U8_NEXT(reinterpret_cast<const uint8_t*>(s.data()), off, int32_t(s.size()), c);
  return {c, size_t(off) - i};
}

// Returns a view into s, so the result lives only as long as the text behind it. The right pass
// stops at b, so a text of nothing but white space becomes empty without the two ends crossing.
std::string_view trim_unicode_space(std::string_view s, bool left, bool right) {
  size_t b = 0, e = s.size();
  if (left)
    while (b < e) {
      auto ch = utf8_char_at(s, b);
      if (ch.code < 0 || !u_isUWhiteSpace(ch.code)) break;
      b += ch.bytes;
    }
  if (right)
    while (e > b) {
      // Step back to the start of the last character.
      size_t start = e - 1;
      while (start > b && (uint8_t(s[start]) & 0xC0) == 0x80) --start;
      // For U+3000, stored as E3 80 80, the step back passes two continuation bytes and decodes at
      // E3. If the decoded character does not end exactly at e, the tail is malformed and is kept.
      auto ch = utf8_char_at(s, start);
      if (start + ch.bytes != e || ch.code < 0 || !u_isUWhiteSpace(ch.code)) break;
      e = start;
    }
  return s.substr(b, e - b);
}


size_t utf8_char_count(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); i += utf8_char_at(s, i).bytes) ++n;
  return n;
}

// Walks from the start, so the cost grows with k. In "aéb" character 2 is at byte 3, because "é"
// takes two bytes.
size_t utf8_offset_of_char(std::string_view s, size_t k) {
  size_t i = 0;
  while (k > 0 && i < s.size()) i += utf8_char_at(s, i).bytes, --k;
  return i;
}

// Appends nothing when the code has no UTF-8 form, that is for surrogates and values above
// 0x10FFFF.
void append_utf8(std::string& out, int32_t code) {
  uint8_t buf[4];
  int32_t len = 0;
  UBool err = false;
  U8_APPEND(buf, len, 4, code, err);
  if (!err) out.append(reinterpret_cast<const char*>(buf), size_t(len));
}

Result<ArrayPtr> fn_length(const FunctionCall& call) {
  ZARN_ASSIGN_OR_RETURN(auto x, call.arg(0));
  ZARN_ASSIGN_OR_RETURN(auto t, text_arg(x, "LENGTH"));
  std::vector<std::optional<int64_t>> out(static_cast<size_t>(t->length()));
  for (int64_t r = 0; r < t->length(); ++r)
    if (t->IsValid(r)) out[size_t(r)] = int64_t(utf8_char_count(t->GetView(r)));
  return make_int64_array(out);
}

// The NULL test has to come before the text check, which would otherwise reject an all-NULL column
// of another type.
Result<ArrayPtr> fn_upper_lower(const FunctionCall& call) {
  ZARN_ASSIGN_OR_RETURN(auto x, call.arg(0));
  // An all-NULL argument of any kind gives NULL rows (a bare NULL literal).
  if (x->null_count() == x->length())
    return make_string_array(TextRows(static_cast<size_t>(call.rows())));
  ZARN_ASSIGN_OR_RETURN(auto t, text_arg(x, call.name));
  // One function serves several SQL names; a name other than these two lower-cases.
  const bool upper = call.name == "UPPER" || call.name == "UCASE";
  return map_text(*t, [&](std::string_view s) { return upper ? upper_text(s) : lower_text(s); });
}

Result<ArrayPtr> fn_initcap(const FunctionCall& call) {
  ZARN_ASSIGN_OR_RETURN(auto x, call.arg(0));
  ZARN_ASSIGN_OR_RETURN(auto t, text_arg(x, "INITCAP"));
  return map_text(*t, [](std::string_view s) {
    std::string out;
    bool word_start = true;
    for (size_t i = 0; i < s.size();) {
      auto ch = utf8_char_at(s, i);
      std::string_view piece = s.substr(i, ch.bytes);
      // Malformed bytes are copied unchanged and, like punctuation, make the next word character a
      // word start.
      if (ch.code >= 0 && is_word_char(ch.code)) {
        out += word_start ? upper_text(piece) : lower_text(piece);
        word_start = false;
      } else {
        out += piece;
        word_start = true;
      }
      i += ch.bytes;
    }
    return out;
  });
}

Result<ArrayPtr> fn_trim(const FunctionCall& call) {
  ZARN_ASSIGN_OR_RETURN(auto x, call.arg(0));
  ZARN_ASSIGN_OR_RETURN(auto t, text_arg(x, call.name));
  // Each side is switched off only by the name of the opposite function, so TRIM gets both.
  const bool left = call.name != "RTRIM", right = call.name != "LTRIM";
  return map_text(*t, [&](std::string_view s) {
    return std::string(trim_unicode_space(s, left, right));
  });
}

// Reverses code points, keeping the bytes of each one in order. A combining mark is a code point
// of its own, so it ends up before its base letter.
Result<ArrayPtr> fn_reverse(const FunctionCall& call) {
  ZARN_ASSIGN_OR_RETURN(auto x, call.arg(0));
  ZARN_ASSIGN_OR_RETURN(auto t, text_arg(x, "REVERSE"));
  return map_text(*t, [](std::string_view s) {
    std::vector<std::string_view> chars;
    for (size_t i = 0; i < s.size();) {
      size_t len = utf8_char_at(s, i).bytes;
      chars.push_back(s.substr(i, len));
      i += len;
    }
    std::string out;
    out.reserve(s.size());
    for (auto it = chars.rbegin(); it != chars.rend(); ++it) out += *it;
    return out;
  });
}

// Gives the first character's code point, not just 7-bit values: "é" yields 233. Empty text yields
// 0, and a malformed start yields the value of its first byte.
Result<ArrayPtr> fn_ascii(const FunctionCall& call) {
  ZARN_ASSIGN_OR_RETURN(auto x, call.arg(0));
  ZARN_ASSIGN_OR_RETURN(auto t, text_arg(x, "ASCII"));
  std::vector<std::optional<int64_t>> out(static_cast<size_t>(t->length()));
  for (int64_t r = 0; r < t->length(); ++r) {
    if (t->IsNull(r)) continue;
    auto s = t->GetView(r);
    if (s.empty()) { out[size_t(r)] = 0; continue; }
    auto ch = utf8_char_at(s, 0);
    out[size_t(r)] = ch.code >= 0 ? ch.code : uint8_t(s[0]);
  }
  return make_int64_array(out);
}

Result<ArrayPtr> fn_chr(const FunctionCall& call) {
  ZARN_ASSIGN_OR_RETURN(auto x, call.arg(0));
  auto ints = int64_array(x);
  if (!ints) return invalid_data("CHR requires int argument");
  TextRows out(static_cast<size_t>(ints->length()));
  for (int64_t r = 0; r < ints->length(); ++r) {
    if (ints->IsNull(r)) continue;
    // Only the low 32 bits count. -1 becomes 4294967295, which is above the Unicode range and so
    // gives NULL.
    const uint32_t code = uint32_t(uint64_t(ints->Value(r)));
    if (code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) continue;
    std::string s;
    append_utf8(s, int32_t(code));
    out[size_t(r)] = std::move(s);
  }
  return make_string_array(out);
}

Result<ArrayPtr> fn_space(const FunctionCall& call) {
  ZARN_ASSIGN_OR_RETURN(auto x, call.arg(0));
  auto ints = int64_array(x);
  if (!ints) return invalid_data("SPACE requires int argument");
  TextRows out(static_cast<size_t>(ints->length()));
  for (int64_t r = 0; r < ints->length(); ++r) {
    if (ints->IsNull(r)) continue;
    const int64_t k = std::max<int64_t>(ints->Value(r), 0);
    // The size is checked and charged before the text is built, so a refused length costs no
    // allocation. A negative count was already raised to 0 and gives empty text.
    ZARN_TRY(check_text_size("SPACE", uint64_t(k)));
    ZARN_TRY(charge_text_result("SPACE", uint64_t(k)));
    out[size_t(r)] = std::string(size_t(k), ' ');
  }
  return make_string_array(out);
}

Result<ArrayPtr> fn_repeat(const FunctionCall& call) {
  ZARN_ASSIGN_OR_RETURN(auto a, call.arg(0));
  ZARN_ASSIGN_OR_RETURN(auto b, call.arg(1));
  auto t = text_array(a);
  auto k = int64_array(b);
  if (!t || !k) return invalid_data("REPEAT type error");
  TextRows out(static_cast<size_t>(t->length()));
  for (int64_t r = 0; r < t->length(); ++r) {
    if (t->IsNull(r) || k->IsNull(r)) continue;
    const auto s = t->GetView(r);
    const uint64_t count = uint64_t(std::max<int64_t>(k->Value(r), 0));
    uint64_t bytes;
    // A product too large for 64 bits is pinned to the maximum, so the size check sees a huge
    // value and not a small wrapped one.
    if (__builtin_mul_overflow(count, uint64_t(s.size()), &bytes)) bytes = UINT64_MAX;
    ZARN_TRY(check_text_size("REPEAT", bytes));
    ZARN_TRY(charge_text_result("REPEAT", bytes));
    std::string o;
    o.reserve(size_t(bytes));
    // The test for empty text matters because its total is 0 bytes for whatever count, so the size
    // check cannot stop a loop of billions of empty appends.
    for (uint64_t i = 0; i < count && !s.empty(); ++i) o += s;
    out[size_t(r)] = std::move(o);
  }
  return make_string_array(out);
}

// Values that are not text are hashed through their printed form, so the integer 1 and the text
// '1' give the same digest.
Result<ArrayPtr> fn_md5(const FunctionCall& call) {
  ZARN_ASSIGN_OR_RETURN(auto x, call.arg(0));
  TextRows out(static_cast<size_t>(x->length()));
  for (int64_t r = 0; r < x->length(); ++r) {
    if (x->IsNull(r)) continue;
    std::string text;
    if (auto t = text_array(x)) text = std::string(t->GetView(r));
    else if (auto i = int64_array(x)) text = std::to_string(i->Value(r));
    else if (auto f = float64_array(x)) text = data::Value::float64(f->Value(r)).fmt();
    else if (x->type_id() == arrow::Type::BOOL) text = static_cast<const arrow::BooleanArray&>(*x).Value(r) ? "true" : "false";
    else text = x->GetScalar(r).ValueOrDie()->ToString();
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(text.data(), text.size(), digest, &len, EVP_md5(), nullptr);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string hex;
    // The high half of each byte goes first, so 0x0A prints as "0a" and the 16-byte digest gives
    // 32 digits.
    for (unsigned i = 0; i < len; ++i) hex += kHex[digest[i] >> 4], hex += kHex[digest[i] & 15];
    out[size_t(r)] = std::move(hex);
  }
  return make_string_array(out);
}

}  // namespace zarn::query
