#include "server/pg/parameters.h"

#include <charconv>
#include <cmath>
#include <cstring>

#include "data/utf8.h"
#include "query/sql_parser/text_utils.h"
#include "server/pg/messages.h"
#include "server/pg/result_rows.h"
#include "server/pg/sql_text.h"

namespace zarn::server::pg {

namespace {

Substituted fail(std::string code, std::string message) { return {std::string(), ParameterError{std::move(code), std::move(message)}}; }

Substituted ok(std::string sql) { return {std::move(sql), std::nullopt}; }

bool is_integer_text(std::string_view s) {
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  if (s.empty() || s.size() > 19) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// A decimal number: digits with an optional fraction (or a fraction alone)
// and an optional exponent. Special words are told apart by the caller.
bool is_decimal_text(std::string_view s) {
  // What the SQL reader takes as a float, less its words (inf, nan).
  if (!sql::reads_as_float(s)) return false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  return !s.empty() && ((s[0] >= '0' && s[0] <= '9') || s[0] == '.');
}

std::optional<std::string> special_float(std::string_view text) {
  const std::string s = lower(trim(text));
  if (s == "nan" || s == "+nan" || s == "-nan") return "CAST('NaN' AS DOUBLE)";
  if (s == "infinity" || s == "inf" || s == "+infinity" || s == "+inf") return "CAST('Infinity' AS DOUBLE)";
  if (s == "-infinity" || s == "-inf") return "CAST('-Infinity' AS DOUBLE)";
  return std::nullopt;
}

std::string float_literal(double v) {
  if (std::isnan(v) || std::isinf(v)) return *special_float(float_text(v, false));
  return float_text(v, false);
}

bool valid_date_text(std::string_view s) {
  // YYYY-MM-DD, then for timestamps an optional time part.
  if (s.size() < 10) return false;
  for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9})
    if (s[i] < '0' || s[i] > '9') return false;
  return s[4] == '-' && s[7] == '-';
}

bool valid_timestamp_text(std::string_view s) {
  if (!valid_date_text(s)) return false;
  if (s.size() == 10) return true;
  if (s[10] != ' ' && s[10] != 'T') return false;
  for (char c : s.substr(11))
    if (!((c >= '0' && c <= '9') || c == ':' || c == '.' || c == '+' || c == '-' || c == 'Z')) return false;
  return true;
}

const char* type_name(int32_t oid) {
  switch (oid) {
    case kOidBool: return "boolean";
    case kOidInt2: return "smallint";
    case kOidInt4: return "integer";
    case kOidInt8: return "bigint";
    case kOidFloat4: return "real";
    case kOidFloat8: return "double precision";
    case kOidNumeric: return "numeric";
    case kOidDate: return "date";
    case kOidTimestamp: return "timestamp";
    case kOidTimestampTz: return "timestamp with time zone";
    case kOidBytea: return "bytea";
    default: return "text";
  }
}

Substituted invalid(int32_t oid, std::string_view text) {
  return fail("22P02", format("invalid input syntax for type {}: \"{}\"", type_name(oid), text));
}

Substituted text_literal(int32_t oid, std::string_view text) {
  switch (oid) {
    case kOidInt2: case kOidInt4: case kOidInt8: case kOidOid: {
      std::string_view t = trim(text);
      if (!is_integer_text(t)) return invalid(oid, text);
      int64_t v;
      auto r = std::from_chars(t.data() + (t[0] == '+'), t.data() + t.size(), v);
      if (r.ec != std::errc() || r.ptr != t.data() + t.size()) return invalid(oid, text);
      return ok(std::to_string(v));
    }
    case kOidFloat4: case kOidFloat8: case kOidNumeric: {
      std::string_view t = trim(text);
      if (std::optional<std::string> special = special_float(t)) return ok(*special);
      if (!is_decimal_text(t)) return invalid(oid, text);
      return ok(std::string(t[0] == '+' ? t.substr(1) : t));
    }
    case kOidBool: {
      const std::string t = lower(trim(text));
      if (t == "t" || t == "true" || t == "1" || t == "yes" || t == "y" || t == "on") return ok("TRUE");
      if (t == "f" || t == "false" || t == "0" || t == "no" || t == "n" || t == "off") return ok("FALSE");
      return invalid(oid, text);
    }
    case kOidDate:
      if (!valid_date_text(trim(text)) || trim(text).size() != 10) return invalid(oid, text);
      return ok(quote_literal(trim(text)));
    case kOidTimestamp: case kOidTimestampTz:
      if (!valid_timestamp_text(trim(text))) return invalid(oid, text);
      return ok(quote_literal(trim(text)));
    case kOidBytea:
      return fail("0A000", "bytea parameters are not supported: the SQL dialect has no binary literal");
    default:
      return ok(quote_literal(text));
  }
}

template <class T>
T read_be(std::string_view b) {
  uint64_t v = 0;
  for (unsigned char c : b) v = v << 8 | c;
  if constexpr (sizeof(T) == 2) return T(int16_t(uint16_t(v)));
  else if constexpr (sizeof(T) == 4) return T(int32_t(uint32_t(v)));
  else return T(int64_t(v));
}

// The binary numeric form: digit count, weight, sign, display scale, then
// base-10000 digits; written back as a decimal text.
Substituted numeric_literal(std::string_view b) {
  auto bad = [] { return fail("22P03", "incorrect binary data format for a numeric parameter"); };
  if (b.size() < 8) return bad();
  const int ndigits = read_be<int16_t>(b.substr(0, 2));
  const int weight = read_be<int16_t>(b.substr(2, 2));
  const uint16_t sign = uint16_t(read_be<int16_t>(b.substr(4, 2)));
  const int dscale = read_be<int16_t>(b.substr(6, 2));
  if (ndigits < 0 || dscale < 0 || b.size() != 8 + 2 * size_t(ndigits)) return bad();
  if (sign == 0xC000) return ok("CAST('NaN' AS DOUBLE)");
  if (sign == 0xD000) return ok("CAST('Infinity' AS DOUBLE)");
  if (sign == 0xF000) return ok("CAST('-Infinity' AS DOUBLE)");
  if (sign != 0 && sign != 0x4000) return bad();
  std::vector<int> digits;
  for (int i = 0; i < ndigits; ++i) {
    const int d = read_be<int16_t>(b.substr(8 + 2 * size_t(i), 2));
    if (d < 0 || d > 9999) return bad();
    digits.push_back(d);
  }
  auto digit = [&](int pos) { return pos >= 0 && pos < ndigits ? digits[size_t(pos)] : 0; };
  std::string whole;
  for (int w = 0; w <= weight; ++w) {
    char buf[8];
    std::snprintf(buf, sizeof buf, w == 0 ? "%d" : "%04d", digit(w));
    whole += buf;
  }
  if (whole.empty()) whole = "0";
  std::string frac;
  for (int pos = weight + 1; int(frac.size()) < dscale; ++pos) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "%04d", digit(pos));
    frac += buf;
  }
  frac.resize(size_t(dscale));
  return ok(std::string(sign == 0x4000 ? "-" : "") + whole + (frac.empty() ? "" : "." + frac));
}

Substituted binary_literal(int32_t oid, std::string_view b) {
  auto need = [&](size_t n) { return b.size() == n; };
  auto wrong_size = [&] {
    return fail("22P03", format("incorrect binary data format for a parameter of type {} ({} bytes)", type_name(oid),
                                b.size()));
  };
  switch (oid) {
    case kOidBool: if (!need(1)) return wrong_size(); return ok(b[0] ? "TRUE" : "FALSE");
    case kOidInt2: if (!need(2)) return wrong_size(); return ok(std::to_string(read_be<int16_t>(b)));
    case kOidInt4: if (!need(4)) return wrong_size(); return ok(std::to_string(read_be<int32_t>(b)));
    case kOidInt8: if (!need(8)) return wrong_size(); return ok(std::to_string(read_be<int64_t>(b)));
    case kOidFloat4: {
      if (!need(4)) return wrong_size();
      uint32_t bits = uint32_t(read_be<int32_t>(b));
      float f;
      std::memcpy(&f, &bits, 4);
      if (std::isnan(f) || std::isinf(f)) return ok(float_literal(f));
      return ok(float_text(f, true));
    }
    case kOidFloat8: {
      if (!need(8)) return wrong_size();
      uint64_t bits = uint64_t(read_be<int64_t>(b));
      double d;
      std::memcpy(&d, &bits, 8);
      return ok(float_literal(d));
    }
    case kOidDate: {
      if (!need(4)) return wrong_size();
      return ok(quote_literal(date_text(read_be<int32_t>(b) + 10957)));
    }
    case kOidTimestamp: case kOidTimestampTz: {
      if (!need(8)) return wrong_size();
      return ok(quote_literal(timestamp_text(read_be<int64_t>(b) + 10957LL * 86400000000LL)));
    }
    case kOidNumeric:
      return numeric_literal(b);
    case kOidBytea:
      return fail("0A000", "bytea parameters are not supported: the SQL dialect has no binary literal");
    case 0: case kOidText: case kOidVarchar: case kOidUnknown: case 1042 /* bpchar */: case 19 /* name */:
      if (!data::is_valid_utf8(b)) return fail("22021", "invalid byte sequence for encoding \"UTF8\" in a parameter");
      return ok(quote_literal(b));
    default:
      return fail("0A000", format("binary parameters of type {} are not supported", oid));
  }
}

}  // namespace

Substituted literal_for(const BoundValue& v, uint32_t index) {
  if (!v.bytes) return ok("NULL");
  if (v.binary) return binary_literal(v.type_oid, *v.bytes);
  if (!data::is_valid_utf8(*v.bytes))
    return fail("22021", format("invalid byte sequence for encoding \"UTF8\" in parameter ${}", index));
  if (v.bytes->find('\0') != std::string::npos)
    return fail("22021", format("invalid byte sequence for encoding \"UTF8\": 0x00 in parameter ${}", index));
  return text_literal(v.type_oid, *v.bytes);
}

Substituted substitute_parameters(std::string_view sql, const std::vector<BoundValue>& values,
                                  std::vector<std::string>* literals) {
  if (literals) literals->assign(values.size(), std::string());
  std::string out;
  out.reserve(sql.size() + 16 * values.size());
  size_t copied = 0;
  for (const Placeholder& p : find_placeholders(sql)) {
    if (p.index == 0 || p.index > values.size())
      return fail("08P01", format("no value bound for parameter ${}", std::string(sql.substr(p.start + 1, p.end - p.start - 1))));
    Substituted lit = literal_for(values[p.index - 1], p.index);
    if (lit.error) return lit;
    if (literals) (*literals)[p.index - 1] = lit.sql;
    out.append(sql.substr(copied, p.start - copied));
    // Blanks keep the literal from joining a neighbouring token.
    out.push_back(' ');
    out.append(lit.sql);
    out.push_back(' ');
    copied = p.end;
  }
  out.append(sql.substr(copied));
  return ok(std::move(out));
}

}  // namespace zarn::server::pg
