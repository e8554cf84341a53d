/*
 * Pulls JSON values out of a text in memory by moving one cursor, pos_, forward, without building
 * a tree. The typed reads start with peek(), which skips whitespace and shows the next byte, then
 * consume their value or return an error that carries the cursor's line and column. The free
 * functions further down build on them to read tagged variants, nullable values and lists. An
 * object-shaped variant takes a nesting level in read_variant_head and returns it in
 * close_variant, so its content must be read between those two calls.
 */
#include "query/sql_json/json_reader.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include "data/utf8.h"
#include "query/sql_parser/text_utils.h"

namespace zarn::sql::json {

namespace {

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

Error JsonReader::error(std::string_view message) const {
  size_t line = 1, line_start = 0;
  const size_t end = std::min(pos_, doc_.size());
  for (size_t i = 0; i < end; ++i)
    if (doc_[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  return invalid_data("{} at line {} column {}", message, line, end - line_start);
}

void JsonReader::skip_ws() {
  while (pos_ < doc_.size() && is_ws(doc_[pos_])) ++pos_;
}

// The cast to unsigned char keeps byte 0xFF at 255, so it cannot be mistaken for the -1 that marks
// the end. Whitespace is consumed even if the caller then decides not to read anything.
int JsonReader::peek() {
  skip_ws();
  return pos_ < doc_.size() ? static_cast<unsigned char>(doc_[pos_]) : -1;
}

Status JsonReader::expect(char c) {
  int got = peek();
  if (got == c) {
    ++pos_;
    return ok_status();
  }
  if (got < 0) return error(format("EOF while parsing, expected `{}`", c));
  return error(format("expected `{}`", c));
}

// Call this after the top-level value. Without it, text such as "1 2" would pass as the number 1.
Status JsonReader::finish() {
  if (peek() >= 0) return error("trailing characters");
  return ok_status();
}

// Must be matched by leave() once the container is closed. The check comes before the decrement,
// so a refused level is not counted.
Status JsonReader::enter() {
  if (depth_left_ <= 1) return error(format("nesting deeper than {} arrays and objects", kNestingAllowance - 1));
  --depth_left_;
  return ok_status();
}

// Leaves out unchanged on failure, because it is assigned only after the text has been decoded and
// validated.
Status JsonReader::read_string(std::string& out) {
  int c = peek();
  if (c < 0) return error("EOF while parsing a string");
  if (c != '"') return error("invalid type, expected a string");
  size_t start = ++pos_;
  // Without escapes the text is copied once.
  size_t i = start;
  while (i < doc_.size() && doc_[i] != '"' && doc_[i] != '\\' && static_cast<unsigned char>(doc_[i]) >= 0x20) ++i;
  // The scan stopped at the closing quote, so there are no escapes or control characters and the
  // slice can be used as it is.
  if (i < doc_.size() && doc_[i] == '"') {
    std::string_view s = doc_.substr(start, i - start);
    if (!data::is_valid_utf8(s)) {
      // Moves the cursor from the opening quote's far side explicitly, so the error points at the
      // beginning of the text.
      pos_ = start;
      return error("invalid unicode in a string");
    }
    out.assign(s);
    pos_ = i + 1;
    return ok_status();
  }
  // Something other than a quote stopped the scan. The part already scanned is kept, and decoding
  // goes on from the stopping byte in the member buffer, whose capacity is reused between strings.
  scratch_.assign(doc_.substr(start, i - start));
  pos_ = i;
  for (;;) {
    if (pos_ >= doc_.size()) return error("EOF while parsing a string");
    unsigned char b = static_cast<unsigned char>(doc_[pos_]);
    if (b == '"') {
      ++pos_;
      break;
    }
    if (b < 0x20) return error("control character in a string");
    if (b != '\\') {
      scratch_.push_back(static_cast<char>(b));
      ++pos_;
      continue;
    }
    if (++pos_ >= doc_.size()) return error("EOF while parsing a string");
    char e = doc_[pos_++];
    switch (e) {
      case '"': scratch_.push_back('"'); break;
      case '\\': scratch_.push_back('\\'); break;
      case '/': scratch_.push_back('/'); break;
      case 'b': scratch_.push_back('\b'); break;
      case 'f': scratch_.push_back('\f'); break;
      case 'n': scratch_.push_back('\n'); break;
      case 'r': scratch_.push_back('\r'); break;
      case 't': scratch_.push_back('\t'); break;
      case 'u': {
        // Reads four hex digits and moves the cursor only when all four are good. It returns -1
        // otherwise, which cannot collide with a value from 0 to 0xFFFF.
        auto hex4 = [&]() -> int {
          if (pos_ + 4 > doc_.size()) return -1;
          int v = 0;
          for (int k = 0; k < 4; ++k) {
            int d = hex_digit(doc_[pos_ + k]);
            if (d < 0) return -1;
            v = v * 16 + d;
          }
          pos_ += 4;
          return v;
        };
        int u = hex4();
        if (u < 0) return error("invalid escape");
        uint32_t cp = static_cast<uint32_t>(u);
        if (cp >= 0xDC00 && cp <= 0xDFFF) return error("lone trailing surrogate in a string");
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          if (pos_ + 2 > doc_.size() || doc_[pos_] != '\\' || doc_[pos_ + 1] != 'u')
            return error("lone leading surrogate in a string");
          pos_ += 2;
          int lo = hex4();
          // A failed hex4 gives -1, which is below 0xDC00 and so is caught by the same test.
          if (lo < 0xDC00 || lo > 0xDFFF) return error("lone leading surrogate in a string");
          cp = 0x10000 + ((cp - 0xD800) << 10) + (static_cast<uint32_t>(lo) - 0xDC00);
        }
        append_utf8(scratch_, static_cast<char32_t>(cp));
        break;
      }
      default: return error("invalid escape");
    }
  }
  // Raw bytes were copied one at a time above, so multi-byte sequences can be checked only now
  // that the string is whole.
  if (!data::is_valid_utf8(scratch_)) return error("invalid unicode in a string");
  out = scratch_;
  return ok_status();
}

Result<std::string> JsonReader::string() {
  std::string s;
  ZARN_TRY(read_string(s));
  return s;
}

// Does not skip whitespace, so callers must have called peek() first. It does not look at what
// follows the word either: in "truex" the x is left for the next read to refuse.
Status JsonReader::literal(std::string_view word) {
  if (doc_.substr(pos_, word.size()) != word) return error("expected a value");
  pos_ += word.size();
  return ok_status();
}

Result<bool> JsonReader::boolean() {
  int c = peek();
  if (c == 't') {
    ZARN_TRY(literal("true"));
    return true;
  }
  if (c == 'f') {
    ZARN_TRY(literal("false"));
    return false;
  }
  if (c < 0) return error("EOF while parsing a value");
  return error("invalid type, expected a boolean");
}

// Returns false without consuming the value when it does not start with n, which lets the optional
// readers go on to read it. A word that starts with n but is not null is an error, not false.
Result<bool> JsonReader::null_here() {
  int c = peek();
  if (c < 0) return error("EOF while parsing a value");
  if (c != 'n') return false;
  ZARN_TRY(literal("null"));
  return true;
}

Status JsonReader::null_literal() {
  ZARN_ASSIGN_OR_RETURN(bool is_null, null_here());
  if (!is_null) return error("invalid type, expected null");
  return ok_status();
}

// Checks the JSON number grammar and returns the text unconverted, with a flag that is false once
// a fraction or exponent appears. So 1.0 and 1e3 are not integers, although their values are
// whole.
Result<JsonReader::NumberText> JsonReader::number_text() {
  int c = peek();
  if (c < 0) return error("EOF while parsing a value");
  size_t start = pos_, i = pos_;
  auto digit = [&](size_t k) { return k < doc_.size() && doc_[k] >= '0' && doc_[k] <= '9'; };
  if (i < doc_.size() && doc_[i] == '-') ++i;
  if (!digit(i)) return error("invalid type, expected a number");
  // A zero must stand alone before the fraction or exponent: 0.5 passes and 01 does not.
  if (doc_[i] == '0') {
    ++i;
    if (digit(i)) return error("invalid number: leading zero");
  } else {
    while (digit(i)) ++i;
  }
  bool integer = true;
  if (i < doc_.size() && doc_[i] == '.') {
    integer = false;
    ++i;
    if (!digit(i)) return error("invalid number");
    while (digit(i)) ++i;
  }
  if (i < doc_.size() && (doc_[i] == 'e' || doc_[i] == 'E')) {
    integer = false;
    ++i;
    if (i < doc_.size() && (doc_[i] == '+' || doc_[i] == '-')) ++i;
    if (!digit(i)) return error("invalid number");
    while (digit(i)) ++i;
  }
  // The cursor moves only here, so syntax errors point at the start of the number, while range
  // errors raised by callers point just past it.
  pos_ = i;
  return NumberText{doc_.substr(start, i - start), integer};
}

// Keeps integers exact where 64 bits allow: up to 2^64-1 as Unsigned, and down to -2^63 as Signed.
// Integers beyond that, such as 18446744073709551616, become a double and may lose digits.
Result<JsonReader::Number> JsonReader::number() {
  ZARN_ASSIGN_OR_RETURN(NumberText t, number_text());
  Number n{Number::Float};
  if (t.integer) {
    bool neg = t.text[0] == '-';
    std::string_view digits = neg ? t.text.substr(1) : t.text;
    uint64_t mag = 0;
    auto r = std::from_chars(digits.data(), digits.data() + digits.size(), mag);
    if (r.ec == std::errc()) {
      if (!neg) return Number{Number::Unsigned, mag};
      // "-0" becomes unsigned zero, so Signed values are strictly negative.
      if (mag == 0) return Number{Number::Unsigned, 0};
      // The subtraction is done on unsigned values, where wrapping is defined. A magnitude of 2^63
      // wraps to itself and casts to INT64_MIN, which could not be reached by negating a positive
      // int64_t.
      if (mag <= uint64_t{1} << 63) return Number{Number::Signed, 0, static_cast<int64_t>(0 - mag)};
    }
  }
  // strtod needs a terminated string, and the view points into the middle of the document. Too
  // large a value such as 1e400 comes back infinite and is refused.
  std::string copy(t.text);
  n.f = std::strtod(copy.c_str(), nullptr);
  if (std::isinf(n.f)) return error("number out of range");
  return n;
}

Result<uint64_t> JsonReader::u64() {
  ZARN_ASSIGN_OR_RETURN(NumberText t, number_text());
  if (!t.integer) return error(format("invalid type: floating point `{}`, expected an integer", t.text));
  // from_chars takes no minus sign for unsigned types, so negative zero is let through by hand
  // before other negatives are refused.
  if (t.text == "-0") return uint64_t{0};
  if (t.text[0] == '-') return error(format("invalid value: integer `{}`, expected an unsigned integer", t.text));
  uint64_t v = 0;
  auto r = std::from_chars(t.text.data(), t.text.data() + t.text.size(), v);
  if (r.ec != std::errc()) return error(format("invalid value: integer `{}` out of range", t.text));
  return v;
}

// Both bounds are inclusive. Digits that do not fit int64_t set r.ec and get the same error as a
// value outside lo and hi.
Result<int64_t> JsonReader::int_in(int64_t lo, int64_t hi) {
  ZARN_ASSIGN_OR_RETURN(NumberText t, number_text());
  if (!t.integer) return error(format("invalid type: floating point `{}`, expected an integer", t.text));
  int64_t v = 0;
  auto r = std::from_chars(t.text.data(), t.text.data() + t.text.size(), v);
  if (r.ec != std::errc() || v < lo || v > hi)
    return error(format("invalid value: integer `{}` out of range", t.text));
  return v;
}

Result<int64_t> JsonReader::i64() { return int_in(INT64_MIN, INT64_MAX); }

Result<double> JsonReader::f64() {
  ZARN_ASSIGN_OR_RETURN(NumberText t, number_text());
  std::string copy(t.text);
  double v = std::strtod(copy.c_str(), nullptr);
  if (std::isinf(v)) return error("number out of range");
  return v;
}

// With check_text the string is fully decoded and discarded, so bad escapes and invalid UTF-8 are
// reported. Without it only the closing quote is looked for, and such content passes unnoticed.
Status JsonReader::skip_string(bool check_text) {
  if (check_text) {
    std::string ignored;
    return read_string(ignored);
  }
  if (peek() != '"') return error("key must be a string");
  for (size_t i = pos_ + 1; i < doc_.size(); ++i) {
    if (doc_[i] == '\\') {
      ++i;
    } else if (doc_[i] == '"') {
      pos_ = i + 1;
      return ok_status();
    }
  }
  pos_ = doc_.size();
  return error("EOF while parsing a string");
}

Status JsonReader::skip_key(bool check_text) {
  int c = peek();
  if (c < 0) return error("EOF while parsing an object");
  if (c != '"') return error("key must be a string");
  ZARN_TRY(skip_string(check_text));
  return expect(':');
}

Status JsonReader::read_key(std::string& out) {
  int c = peek();
  if (c < 0) return error("EOF while parsing an object");
  if (c != '"') return error("key must be a string");
  ZARN_TRY(read_string(out));
  return expect(':');
}

// Call this after an element has been read. True means another element follows and the cursor is
// in front of it; false means the container was closed and its bracket consumed. Empty containers
// have to be detected before the first element.
Result<bool> JsonReader::next_member(char close) {
  int c = peek();
  if (c == ',') {
    ++pos_;
    // The comma is already consumed, so a closing bracket here means input like [1,].
    if (peek() == close) return error("trailing comma");
    return true;
  }
  if (c == close) {
    ++pos_;
    return false;
  }
  if (c < 0) return error("EOF while parsing a list or an object");
  return error(format("expected `,` or `{}`", close));
}

// Still checks the structure of what it skips, but does not use enter(), so the nesting limit is
// not applied. For {"a":[1]} it pushes both containers, reads 1, then pops the array and the
// object in the loop below and returns.
Status JsonReader::skip_value(bool check_text) {
  // Open containers: '{' or '['. Nothing here recurses.
  std::vector<char> open;
  for (;;) {
    int c = peek();
    bool value_done = true;
    switch (c) {
      case -1: return error("EOF while parsing a value");
      case '{':
      case '[':
        ++pos_;
        // An empty container is a finished value and is never pushed, because next_member expects
        // to follow an element.
        if (peek() == (c == '{' ? '}' : ']')) {
          ++pos_;
        } else {
          open.push_back(static_cast<char>(c));
          if (c == '{') ZARN_TRY(skip_key(check_text));
          value_done = false;
        }
        break;
      case '"': ZARN_TRY(skip_string(check_text)); break;
      case 't': ZARN_TRY(literal("true")); break;
      case 'f': ZARN_TRY(literal("false")); break;
      case 'n': ZARN_TRY(literal("null")); break;
      default: {
        ZARN_ASSIGN_OR_RETURN(NumberText t, number_text());
        (void)t;
      }
    }
    if (!value_done) continue;
    // A finished value may also finish the containers around it, so this keeps closing until one
    // has another member. In an object the next key is skipped here, which leaves the outer loop
    // in front of a value again.
    while (!open.empty()) {
      char top = open.back();
      ZARN_ASSIGN_OR_RETURN(bool more, next_member(top == '{' ? '}' : ']'));
      if (!more) {
        open.pop_back();
        continue;
      }
      if (top == '{') ZARN_TRY(skip_key(check_text));
      break;
    }
    if (open.empty()) return ok_status();
  }
}

// payload tells the caller what it still owes: true means the cursor is in front of the value and
// close_variant must follow; false means the variant was a bare string and is complete.
Result<VariantHead> read_variant_head(JsonReader& r) {
  int c = r.peek();
  if (c == '"') {
    ZARN_ASSIGN_OR_RETURN(std::string name, r.string());
    return VariantHead{std::move(name), false};
  }
  if (c == '{') {
    ZARN_TRY(r.enter());
    ZARN_TRY(r.expect('{'));
    // Checked before reading the key so that {} gets a message about the variant rather than about
    // a key.
    if (r.peek() == '}') return r.error("expected a variant, found an empty object");
    std::string name;
    ZARN_TRY(r.read_key(name));
    return VariantHead{std::move(name), true};
  }
  if (c < 0) return r.error("EOF while parsing a value");
  return r.error("invalid type, expected a variant as a string or an object with one key");
}

// Also enforces the single key: a comma after the value, as in {"All":null,"x":1}, is an error
// here.
Status close_variant(JsonReader& r) {
  int c = r.peek();
  if (c != '}') return r.error(c < 0 ? "EOF while parsing an object" : "expected `}` after the variant's value");
  ZARN_TRY(r.expect('}'));
  r.leave();
  return ok_status();
}

// Compares exactly, including case. The returned position is what callers cast to an enum or
// switch on, so the order of names is part of the contract.
Result<size_t> variant_index(JsonReader& r, std::string_view name, std::initializer_list<std::string_view> names) {
  size_t i = 0;
  for (std::string_view n : names) {
    if (n == name) return i;
    ++i;
  }
  std::string expected;
  for (std::string_view n : names) {
    if (!expected.empty()) expected += ", ";
    expected += "`" + std::string(n) + "`";
  }
  return r.error(format("unknown variant `{}`, expected one of {}", name, expected));
}

// Accepts both "Inner" and {"Inner":null} and returns the same index for either.
Result<size_t> read_unit_variant(JsonReader& r, std::initializer_list<std::string_view> names) {
  ZARN_ASSIGN_OR_RETURN(VariantHead head, read_variant_head(r));
  ZARN_ASSIGN_OR_RETURN(size_t i, variant_index(r, head.name, names));
  if (head.payload) {
    ZARN_TRY(r.null_literal());
    ZARN_TRY(close_variant(r));
  }
  return i;
}

Result<std::vector<std::string>> read_string_list(JsonReader& r) {
  return read_vector<std::string>(r, [&] { return r.string(); });
}

Result<std::optional<std::vector<std::string>>> read_optional_string_list(JsonReader& r) {
  ZARN_ASSIGN_OR_RETURN(bool is_null, r.null_here());
  if (is_null) return std::optional<std::vector<std::string>>();
  ZARN_ASSIGN_OR_RETURN(auto list, read_string_list(r));
  return std::optional<std::vector<std::string>>(std::move(list));
}

// A null value and an empty string stay different: null gives an empty optional, "" gives an
// optional holding an empty string.
Result<std::optional<std::string>> read_optional_string(JsonReader& r) {
  ZARN_ASSIGN_OR_RETURN(bool is_null, r.null_here());
  if (is_null) return std::optional<std::string>();
  ZARN_ASSIGN_OR_RETURN(std::string s, r.string());
  return std::optional<std::string>(std::move(s));
}

Result<std::optional<bool>> read_optional_bool(JsonReader& r) {
  ZARN_ASSIGN_OR_RETURN(bool is_null, r.null_here());
  if (is_null) return std::optional<bool>();
  ZARN_ASSIGN_OR_RETURN(bool b, r.boolean());
  return std::optional<bool>(b);
}

Result<std::optional<uint64_t>> read_optional_u64(JsonReader& r) {
  ZARN_ASSIGN_OR_RETURN(bool is_null, r.null_here());
  if (is_null) return std::optional<uint64_t>();
  ZARN_ASSIGN_OR_RETURN(uint64_t v, r.u64());
  return std::optional<uint64_t>(v);
}

Result<std::vector<double>> read_f64_list(JsonReader& r) {
  return read_vector<double>(r, [&] { return r.f64(); });
}

Result<std::vector<uint8_t>> read_byte_list(JsonReader& r) {
  std::vector<uint8_t> out;
  ZARN_TRY(read_array(r, [&]() -> Status {
    // The bounds make the narrowing cast below lossless; 256 or -1 is refused instead of wrapping.
    ZARN_ASSIGN_OR_RETURN(int64_t v, r.int_in(0, 255));
    out.push_back(static_cast<uint8_t>(v));
    return ok_status();
  }));
  return out;
}

namespace detail {

Status missing_field(JsonReader& r, std::string_view name) { return r.error(format("missing field `{}`", name)); }
Status duplicate_field(JsonReader& r, std::string_view name) { return r.error(format("duplicate field `{}`", name)); }
Status bad_length(JsonReader& r, size_t got, size_t want) {
  return r.error(format("invalid length {}, expected {} elements", got, want));
}

}  // namespace detail

}  // namespace zarn::sql::json
