/*
 * Sorts a SQL text by its shape, mostly by matching keywords and offsets, so that simple reads
 * come out as a table, columns, filter values and limits. classify builds a Text, tests the
 * leading keywords in order and hands a SELECT to classify_select, which tries narrow shapes
 * through small extractors; an extractor that meets something it does not cover returns none, and
 * a text that fits no shape ends as Generic. compute_query_signature keeps the results in a
 * sharded map keyed by the exact text. integer_equality_of and from_table_as_written build their
 * own Text and bypass that map.
 */
#include "query/executor/core/query_signature.h"

#include "common/registry.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <functional>
#include <limits>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "query/sql_parser/text_utils.h"
#include "query/sql_parser/tokenizer.h"

namespace zarn::query {

namespace {

using Sig = QuerySignature;
using zarn::ascii_lower;
using zarn::ascii_upper;

bool ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Length of the Unicode white space character at the start (or, with
// `back`, at the end) of s; 0 when there is none.
size_t white_space_at(std::string_view s, bool back) {
  if (s.empty()) return 0;
  const char edge = back ? s.back() : s.front();
  // ASCII is settled by the edge byte alone; the table of multi-byte spaces is searched only when
  // that byte is above 0x7F.
  if (ascii_space(edge)) return 1;
  // The wide spaces all begin with a byte above 0x7F and end with one.
  if (static_cast<unsigned char>(edge) < 0x80) return 0;
  static constexpr std::string_view kWide[] = {
      "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82",
      "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
      "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F",
      "\xE3\x80\x80"};
  for (std::string_view w : kWide)
    if (back ? s.ends_with(w) : s.starts_with(w)) return w.size();
  return 0;
}

std::string_view trim(std::string_view s) {
  while (size_t n = white_space_at(s, false)) s.remove_prefix(n);
  while (size_t n = white_space_at(s, true)) s.remove_suffix(n);
  return s;
}

// The second trim drops the space that stood before the semicolons: `a ;; ` becomes `a ;;`, then
// `a `, then `a`.
std::string_view without_trailing_semicolons(std::string_view s) {
  s = trim(s);
  while (!s.empty() && s.back() == ';') s.remove_suffix(1);
  return trim(s);
}

std::string_view strip_chars(std::string_view s, std::string_view chars) {
  while (!s.empty() && chars.find(s.front()) != std::string_view::npos) s.remove_prefix(1);
  while (!s.empty() && chars.find(s.back()) != std::string_view::npos) s.remove_suffix(1);
  return s;
}

bool word_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// The whole text must be digits that fit 64 bits. An empty text, a sign, a trailing character or
// an overflow gives none, so callers that accept a sign remove it first.
std::optional<uint64_t> parse_u64(std::string_view s) {
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// The texts every rule looks at: T trimmed, U its upper-cased prefix of at
// most 4096 bytes (cut at a character boundary), so that offsets found in
// U are valid in T.
struct Text {
  // A view into the caller's SQL: that text must outlive this object and the views the extractors
  // cut from it.
  std::string_view t;
  std::string u;

  explicit Text(std::string_view sql) : t(trim(sql)) {
    size_t n = std::min<size_t>(t.size(), 4096);
    while (n < t.size() && n > 0 && (static_cast<unsigned char>(t[n]) & 0xC0) == 0x80) --n;
    u = ascii_upper(t.substr(0, n));
  }
  // Finds the word anywhere in the prefix, also inside a name or a literal. A column `group_id`
  // therefore counts as GROUP in classify_select, and the statement ends as Generic instead of
  // taking a narrow shape.
  bool has(std::string_view word) const { return u.find(word) != std::string::npos; }
  bool starts(std::string_view word) const { return std::string_view(u).starts_with(word); }
};

Sig::DdlTarget ddl_target(const Text& x) {
  using K = Sig::DdlTarget::Kind;
  // Skips the optional `skip` phrase in any letter case, cuts at the first stop character, strips
  // quotes and lower-cases. For `CREATE TABLE IF NOT EXISTS "Users"(id INT)` the text after TABLE
  // loses the phrase, is cut at the parenthesis and gives `users`.
  auto name_from = [&](std::string_view rest, std::string_view skip, std::string_view stops) -> std::string {
    rest = trim(rest);
    if (rest.size() >= skip.size() && ascii_upper(rest.substr(0, skip.size())) == skip) rest = trim(rest.substr(skip.size()));
    const size_t end = rest.find_first_of(stops);
    return ascii_lower(strip_chars(rest.substr(0, end), "\"'`"));
  };
  if (x.starts("CREATE TABLE") || x.starts("CREATE TEMP TABLE") || x.starts("CREATE TEMPORARY TABLE")) {
    // TEMP or TEMPORARY may stand before TABLE, so the name's start is searched for; DROP TABLE
    // has a fixed length of 10 bytes.
    const size_t at = x.u.find("TABLE") + 5;
    std::string name = name_from(x.t.substr(at), "IF NOT EXISTS", " \t\n\r\f\v(;");
    if (!name.empty()) return {K::CreateTable, std::move(name)};
  } else if (x.starts("DROP TABLE")) {
    std::string name = name_from(x.t.substr(10), "IF EXISTS", " \t\n\r\f\v;");
    if (!name.empty()) return {K::DropTable, std::move(name)};
  }
  // An empty target: other DDL, or a statement whose name came out empty.
  return {};
}

// ---- SELECT shapes ----------------------------------------------------------

bool keyword_outside_quotes(std::string_view t, std::string_view keyword) {
  bool quoted = false;
  for (size_t i = 0; i < t.size(); ++i) {
    if (t[i] == '\'') {
      // A doubled quote inside a literal is an escaped quote, so both are skipped and the literal
      // goes on. In `'it''s UNION'` the keyword stays quoted.
      if (quoted && i + 1 < t.size() && t[i + 1] == '\'') {
        ++i;
        continue;
      }
      quoted = !quoted;
      continue;
    }
    if (quoted || i + keyword.size() > t.size()) continue;
    if (!iequals_ascii(t.substr(i, keyword.size()), keyword)) continue;
    const bool before = i > 0 && word_byte(t[i - 1]);
    const bool after = i + keyword.size() < t.size() && word_byte(t[i + keyword.size()]);
    if (!before && !after) return true;
  }
  return false;
}

Sig::Table from_table(const Text& x) {
  // Wants a plain space on both sides of FROM. The offset is found in the upper-cased prefix and
  // used in the original text, which works because upper-casing ASCII keeps the byte positions.
  const size_t at = x.u.find(" FROM ");
  if (at == std::string::npos) return std::nullopt;
  std::string_view rest = x.t.substr(at + 6);
  while (size_t n = white_space_at(rest, false)) rest.remove_prefix(n);
  // The name ends at white space, a semicolon or the end of the text. It is lower-cased here;
  // from_table_as_written returns the tokenizer's names instead.
  size_t end = 0;
  while (end < rest.size() && rest[end] != ';' && white_space_at(rest.substr(end), false) == 0) ++end;
  std::string name = ascii_lower(strip_chars(rest.substr(0, end), "\""));
  if (name.empty()) return std::nullopt;
  return name;
}

std::optional<std::string_view> select_list(const Text& x) {
  const size_t at = x.u.find(" FROM ");
  // SELECT is 6 bytes long, so a smaller offset would make the length below wrap around.
  if (!x.starts("SELECT") || at == std::string::npos || at < 6) return std::nullopt;
  return trim(x.t.substr(6, at - 6));
}

// The names of a column reference as the parser reads them (an identifier
// bare or quoted, optionally qualified), or none for anything else (a bare
// keyword, a literal, an expression).
std::optional<std::vector<std::string>> reference_parts(std::string_view text) {
  auto tokens = sql::tokenize(trim(text));
  if (!tokens.ok()) return std::nullopt;
  std::vector<std::string> parts;
  // Names and dots must alternate, starting with a name: `a.b` gives two parts, while `a b` and
  // `.a` fail at the token that breaks the turn.
  bool want_name = true;
  for (const auto& tok : *tokens) {
    if (tok.kind == sql::TokenKind::Eof) break;
    if (want_name != (tok.kind == sql::TokenKind::Identifier)) return std::nullopt;
    if (want_name) parts.push_back(tok.text);
    else if (tok.kind != sql::TokenKind::Dot) return std::nullopt;
    want_name = !want_name;
  }
  // Still wanting a name means that the text was empty or ended in a dot, as in `a.`.
  if (parts.empty() || want_name) return std::nullopt;
  return parts;
}

// A bare column name: one identifier.
std::optional<std::string> column_name(std::string_view text) {
  auto parts = reference_parts(text);
  if (!parts || parts->size() != 1 || (*parts)[0].empty()) return std::nullopt;
  return std::move((*parts)[0]);
}

std::optional<Sig::Columns> projection_columns(const Text& x) {
  auto list = select_list(x);
  if (!list || list->empty() || *list == "*") return std::nullopt;
  Sig::Columns out;
  size_t start = 0;
  // The loop also runs when start equals the size, so a trailing comma yields an empty item, which
  // reference_parts refuses. After the last item start is one past the size and the loop ends.
  while (start <= list->size()) {
    size_t comma = list->find(',', start);
    if (comma == std::string_view::npos) comma = list->size();
    const std::string_view item = trim(list->substr(start, comma - start));
    start = comma + 1;
    if (item == "*" || item.ends_with(".*") || item.find_first_of("()+-/'") != std::string_view::npos ||
        ascii_upper(item).find(" AS ") != std::string::npos)
      return std::nullopt;
    // White space inside an item means more than a plain name, such as an alias without AS or
    // `DISTINCT a`.
    for (size_t k = 0; k < item.size(); ++k)
      if (white_space_at(item.substr(k), false)) return std::nullopt;
    // A qualifier must name the FROM table: any other is the parser's to refuse.
    auto parts = reference_parts(item);
    if (!parts || parts->size() > 2 || parts->back().empty()) return std::nullopt;
    if (parts->size() == 2) {
      const Sig::Table table = from_table(x);
      // Compares with the last part of the table name: for `main.t` the qualifier must be `t`.
      // Without a dot rfind returns npos, and npos + 1 wraps to 0, so the whole name is used.
      const std::string_view own = table ? std::string_view(*table).substr(table->rfind('.') + 1) : std::string_view();
      if (ascii_lower(parts->front()) != own) return std::nullopt;
    }
    std::string name = std::move(parts->back());
    // A column listed twice is refused, so the names in a result are distinct.
    for (const auto& seen : out)
      if (seen == name) return std::nullopt;
    out.push_back(std::move(name));
  }
  return out;
}

std::optional<std::string_view> where_tail(const Text& x) {
  const size_t at = x.u.find("WHERE");
  if (at == std::string::npos) return std::nullopt;
  return without_trailing_semicolons(x.t.substr(at + 5));
}

// The WHERE tail after `_ID`, `"_ID"`, with `head` following it.
std::optional<std::string_view> after_id(const Text& x, std::initializer_list<std::string_view> heads) {
  auto tail = where_tail(x);
  if (!tail) return std::nullopt;
  // Upper-cased only for the comparison; the returned rest comes from the original text at the
  // same offset. The head must follow the name directly, so `_id2 = 1` does not match.
  const std::string upper = ascii_upper(*tail);
  for (std::string_view id : {"_ID", "\"_ID\""})
    for (std::string_view head : heads) {
      const std::string prefix = std::string(id) + std::string(head);
      if (std::string_view(upper).starts_with(prefix)) return tail->substr(prefix.size());
    }
  return std::nullopt;
}

// Accepts digits and nothing after them: `_id = 5` gives 5, while `_id = -5`, `_id = 5 AND a = 1`
// and a number too large for 64 bits give none.
std::optional<uint64_t> id_equality(const Text& x) {
  auto rest = after_id(x, {" =", "="});
  if (!rest) return std::nullopt;
  std::string_view r = *rest;
  while (size_t n = white_space_at(r, false)) r.remove_prefix(n);
  size_t digits = 0;
  while (digits < r.size() && r[digits] >= '0' && r[digits] <= '9') ++digits;
  if (digits == 0 || !trim(r.substr(digits)).empty()) return std::nullopt;
  return parse_u64(r.substr(0, digits));
}

std::optional<std::vector<uint64_t>> id_list(const Text& x) {
  auto rest = after_id(x, {" IN"});
  if (!rest) return std::nullopt;
  std::string_view r = trim(*rest);
  if (!r.starts_with('(')) return std::nullopt;
  // The first closing parenthesis must end the condition, so `_id IN (1, 2) AND a = 1` gives none.
  const size_t close = r.find(')');
  if (close == std::string_view::npos || !trim(r.substr(close + 1)).empty()) return std::nullopt;
  const std::string_view inner = trim(r.substr(1, close - 1));
  if (inner.empty()) return std::nullopt;
  std::vector<uint64_t> ids;
  size_t start = 0;
  // As in projection_columns, a trailing comma produces an empty item; parse_u64 refuses it and
  // the whole list is dropped. Duplicates and order are kept: `(3, 1, 3)` gives 3, 1, 3.
  while (start <= inner.size()) {
    size_t comma = inner.find(',', start);
    if (comma == std::string_view::npos) comma = inner.size();
    std::string_view item = trim(inner.substr(start, comma - start));
    start = comma + 1;
    if (item.starts_with('+')) item.remove_prefix(1);
    auto id = parse_u64(item);
    if (!id) return std::nullopt;
    ids.push_back(*id);
  }
  return ids;
}

std::optional<std::pair<uint64_t, uint64_t>> limit_offset(const Text& x) {
  // The last LIMIT is taken, from the upper-cased text, so OFFSET can be compared directly. `limit
  // 10 offset 5` splits into three words and gives (10, 5); `limit 10` gives (10, 0); `limit 5,
  // 10` splits into two words and gives none.
  const size_t at = x.u.rfind("LIMIT");
  std::string_view rest = without_trailing_semicolons(at == std::string::npos ? std::string_view(x.u)
                                                                               : std::string_view(x.u).substr(at + 5));
  std::vector<std::string_view> words;
  while (!rest.empty()) {
    size_t end = 0;
    while (end < rest.size() && !ascii_space(rest[end])) ++end;
    words.push_back(rest.substr(0, end));
    rest = trim(rest.substr(end));
  }
  if (words.size() == 1) {
    if (auto n = parse_u64(words[0])) return std::pair{*n, uint64_t{0}};
  } else if (words.size() == 3 && words[1] == "OFFSET") {
    auto n = parse_u64(words[0]);
    auto m = parse_u64(words[2]);
    if (n && m) return std::pair{*n, *m};
  }
  return std::nullopt;
}

// The text after the FROM table's name, trimmed, trailing ';' removed.
std::string_view after_table(const Text& x) {
  const size_t at = x.u.find(" FROM ");
  if (at == std::string::npos) return {};
  std::string_view rest = x.t.substr(at + 6);
  while (size_t n = white_space_at(rest, false)) rest.remove_prefix(n);
  size_t end = 0;
  while (end < rest.size() && rest[end] != ';' && white_space_at(rest.substr(end), false) == 0) ++end;
  return without_trailing_semicolons(rest.substr(end));
}

// What follows the table is exactly `keyword` and more (or nothing when
// `keyword` is empty): an alias or anything else between them leaves the
// text to the parser.
bool table_followed_by(const Text& x, std::string_view keyword) {
  const std::string_view rest = after_table(x);
  if (keyword.empty()) return rest.empty();
  // The size test makes sure that a byte follows the keyword, and the return line wants it to be
  // white space. For `t WHERE a = 1` the answer for WHERE is true; for `t x WHERE a = 1` and `t
  // WHERE(a = 1)` it is false.
  if (rest.size() <= keyword.size() || ascii_upper(rest.substr(0, keyword.size())) != keyword) return false;
  return white_space_at(rest.substr(keyword.size()), false) > 0;
}

// The WHERE condition before the last LIMIT (WHERE first), and the LIMIT.
struct LimitedCondition {
  std::string_view condition;
  std::pair<uint64_t, uint64_t> limit;
};
std::optional<LimitedCondition> condition_before_limit(const Text& x) {
  const size_t where = x.u.find("WHERE");
  const size_t limit = x.u.rfind("LIMIT");
  // LIMIT must start after the end of WHERE; otherwise the length passed to substr below would
  // wrap around.
  if (where == std::string::npos || limit == std::string::npos || limit < where + 5) return std::nullopt;
  auto lo = limit_offset(x);
  if (!lo) return std::nullopt;
  return LimitedCondition{trim(x.t.substr(where + 5, limit - where - 5)), *lo};
}

// column = 'value', the value without any quote inside.
std::optional<std::pair<std::string, std::string>> string_equality(std::string_view condition) {
  condition = trim(condition);
  // The first equals sign splits the condition, so one inside the value does no harm: `a = 'x=y'`
  // gives column a and value `x=y`.
  const size_t eq = condition.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  auto column = column_name(condition.substr(0, eq));
  if (!column) return std::nullopt;
  const std::string_view right = trim(condition.substr(eq + 1));
  if (!right.starts_with('\'')) return std::nullopt;
  const size_t close = right.find('\'', 1);
  // The first quote after the opening one must end the condition. `'it''s'` leaves text behind it
  // and is refused, as is `a = 'x' OR b = 'y'`; close == 1 refuses the empty literal.
  if (close == std::string_view::npos || close == 1 || !trim(right.substr(close + 1)).empty()) return std::nullopt;
  return std::pair{std::move(*column), std::string(right.substr(1, close - 1))};
}

std::optional<std::pair<std::string, std::string>> like_filter(const Text& x) {
  auto tail = where_tail(x);
  if (!tail) return std::nullopt;
  // The offset from the upper-cased copy is valid in the tail itself. The pattern keeps its letter
  // case and wildcards, and unlike in string_equality it may be empty.
  const size_t at = ascii_upper(*tail).find(" LIKE ");
  if (at == std::string::npos) return std::nullopt;
  auto column = column_name(tail->substr(0, at));
  if (!column) return std::nullopt;
  const std::string_view right = trim(tail->substr(at + 6));
  if (!right.starts_with('\'')) return std::nullopt;
  const size_t close = right.find('\'', 1);
  if (close == std::string_view::npos || !trim(right.substr(close + 1)).empty()) return std::nullopt;
  return std::pair{std::move(*column), std::string(right.substr(1, close - 1))};
}

// A plain decimal number the parser reads to the same double (the parser
// reads an integer as a 64-bit integer and compares it exactly).
std::optional<double> plain_number(std::string_view s) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  const size_t digits_from = i;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
  size_t int_digits = i - digits_from, frac_digits = 0;
  bool fraction = false, exponent = false;
  if (i < s.size() && s[i] == '.') {
    fraction = true;
    const size_t from = ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    frac_digits = i - from;
  }
  // Digits on both sides of a point: "3." and ".5" are the parser's to judge.
  if (int_digits == 0 || (fraction && frac_digits == 0)) return std::nullopt;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    exponent = true;
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    const size_t from = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    if (i == from) return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  // std::from_chars accepts a leading minus but not a plus, so the plus is cut off.
  const std::string_view body = s.front() == '+' ? s.substr(1) : s;
  double v = 0;
  auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), v);
  if (ec != std::errc() || end != body.data() + body.size() || !std::isfinite(v)) return std::nullopt;
  // Below 2^53 in magnitude, where doubles are one apart or closer: an
  // integer literal is then that double, and the next double past a bound
  // is the next integer, so a strict comparison of integers keeps its rows.
  constexpr uint64_t kExact = uint64_t{1} << 53;
  // Only a pure integer gets the exact check on its digits, since 2^53 + 1 would already have been
  // rounded to 2^53 in v. The test after this block bounds fractions and exponents too.
  if (!fraction && !exponent) {
    auto magnitude = parse_u64(s.substr(digits_from));
    if (!magnitude || *magnitude >= kExact) return std::nullopt;
  }
  if (std::fabs(v) >= double(kExact)) return std::nullopt;
  return v;
}

// Both bounds are inclusive; an open side is an infinity, and an equality has low == high.
struct NumericRange {
  std::string column;
  double low, high;
  uint64_t limit, offset;
};
std::optional<NumericRange> numeric_range(const Text& x) {
  auto cond = condition_before_limit(x);
  if (!cond) return std::nullopt;
  const std::string_view c = cond->condition;
  // "!=" and "<>" are never read as "=" or ">".
  if (c.find("!") != std::string_view::npos || c.find("<>") != std::string_view::npos) return std::nullopt;
  // Longer operators come first: in `a >= 5` a search for `=` would leave `a >` as the column,
  // which column_name refuses. The first operator found decides, and a failure on either side of
  // it ends the attempt.
  constexpr std::string_view kOps[] = {">=", "<=", ">", "<", "="};
  for (std::string_view op : kOps) {
    const size_t at = c.find(op);
    if (at == std::string_view::npos) continue;
    auto column = column_name(c.substr(0, at));
    auto value = plain_number(trim(c.substr(at + op.size())));
    if (!column || !value) return std::nullopt;
    constexpr double inf = std::numeric_limits<double>::infinity();
    double low = -inf, high = inf;
    // Strict comparisons become inclusive bounds by moving one double: `a > 5` gives a low just
    // above 5, so 5 is out and 6 is in.
    if (op == "=") low = high = *value;
    else if (op == ">=") low = *value;
    else if (op == "<=") high = *value;
    else if (op == ">") low = std::nextafter(*value, inf);
    else high = std::nextafter(*value, -inf);
    return NumericRange{std::move(*column), low, high, cond->limit.first, cond->limit.second};
  }
  return std::nullopt;
}

Sig classify_select(const Text& x) {
  // Tested first, because the shapes below describe a single SELECT and would miss the other
  // branch of a set operation.
  for (std::string_view k : {"UNION", "INTERSECT", "EXCEPT"})
    if (keyword_outside_quotes(x.t, k)) return {Sig::Generic{}};
  if (x.has("LATERAL VIEW") || x.has("DISTRIBUTE BY") || x.has("SORT BY")) return {Sig::Generic{}};
  // These flags are substring tests, so a set flag does not prove that the clause is there. A
  // shape that needs a clause confirms it through an extractor; a shape that forbids it is merely
  // skipped on a chance match.
  const bool W = x.has("WHERE"), G = x.has("GROUP"), H = x.has("HAVING"), J = x.has("JOIN"), O = x.has("ORDER"),
             L = x.has("LIMIT"), D = x.has("DISTINCT");
  if (x.has("FROM READ_CSV(") || x.has("FROM READ_PARQUET(") || x.has("FROM READ_JSON(")) return {Sig::TableFunctionRead{}};
  // The path is read from the upper-cased prefix, so the extensions match in any letter case. A
  // quoted path with another ending falls through to the shapes below.
  if (size_t at = x.u.find("FROM '"); at != std::string::npos) {
    const size_t close = x.u.find('\'', at + 6);
    const std::string_view path = std::string_view(x.u).substr(at + 6, close == std::string::npos ? std::string::npos : close - at - 6);
    if (!path.empty())
      for (std::string_view ext : {".PARQUET", ".CSV", ".TSV", ".TXT", ".JSON", ".NDJSON", ".JSONL", ".CSV.GZ", ".CSV.GZIP"})
        if (path.ends_with(ext)) return {Sig::DirectFileQuery{}};
  }
  constexpr std::string_view kCount = "SELECT COUNT(*) FROM ";
  if (x.u.size() >= kCount.size() && x.starts(kCount) && !W && !G && !H && !J && !D) {
    const std::string_view rest = without_trailing_semicolons(std::string_view(x.t).substr(kCount.size()));
    if (!rest.empty() && rest.find(' ') == std::string_view::npos) return {Sig::CountStar{ascii_lower(rest)}};
  }
  const bool star = select_list(x) == std::optional<std::string_view>("*");
  const Sig::Table table = from_table(x);
  const bool quoted = x.t.find('\'') != std::string_view::npos;
  const bool where_follows = table_followed_by(x, "WHERE");
  // One string equality is the whole WHERE (and LIMIT the only clause after it).
  const bool string_shape = W && !O && !G && !J && !x.has("BETWEEN") && !x.has(" IN ") && !x.has(">") &&
                            !x.has("<") && !x.has(" LIKE ") && quoted && where_follows;
  const bool range_shape = W && L && !O && !G && !J && !x.has("BETWEEN") && !x.has(" IN ") && !x.has(" LIKE ") &&
                           !x.has(" AND ") && !x.has(" OR ") && !quoted && where_follows;
  // Shapes with named columns are tried first; the `SELECT *` forms follow in similar order below.
  if (auto columns = projection_columns(x)) {
    if (!O && !L && !G && !J && where_follows) {
      if (auto id = id_equality(x)) return {Sig::IdPointLookupProjected{*columns, table, *id}};
      if (auto ids = id_list(x)) return {Sig::IdSetLookupProjected{std::move(*ids), *columns, table}};
    }
    if (L && !W && !O && !G && !J && table_followed_by(x, "LIMIT"))
      if (auto lo = limit_offset(x)) return {Sig::ScanLimitProjected{*columns, table, lo->first, lo->second}};
    if (string_shape) {
      // A failed LIMIT reading falls through to the whole WHERE tail. In `WHERE a = 'x LIMIT 5'`
      // the word is part of the value: limit_offset refuses `5'`, and the equality below then
      // reads the full literal. A real but unreadable LIMIT leaves text after the literal and is
      // refused there too.
      if (L)
        if (auto cond = condition_before_limit(x))
          if (auto eq = string_equality(cond->condition))
            return {Sig::StringFilterScanLimitProjected{*columns, std::move(eq->first), std::move(eq->second), table,
                                                        cond->limit.first, cond->limit.second}};
      if (auto eq = string_equality(where_tail(x).value_or("")))
        return {Sig::StringFilterScanProjected{*columns, std::move(eq->first), std::move(eq->second), table}};
    }
    if (!W && !J && !L && !G && !O && !D && table_followed_by(x, "")) return {Sig::ScanProjected{*columns, table}};
    if (range_shape)
      if (auto r = numeric_range(x))
        return {Sig::NumericRangeScanProjected{*columns, std::move(r->column), table, r->low, r->high, r->limit,
                                               r->offset}};
  }
  // Records only the filter and the table, not which aggregate was found. No filter shape other
  // than a single string equality is accepted.
  auto aggregate_check = [&]() -> Sig {
    if (G || J || D || L || H) return {Sig::Generic{}};
    for (std::string_view f : {"COUNT(", "AVG(", "SUM(", "MIN(", "MAX("})
      if (x.has(f)) {
        if (!where_follows) return {Sig::Generic{}};
        if (auto eq = string_equality(where_tail(x).value_or("")))
          return {Sig::AggregateStringFilter{std::move(eq->first), std::move(eq->second), table}};
        return {Sig::Generic{}};
      }
    return {Sig::Generic{}};
  };
  // Past this line the select list is exactly `*`. When G equals O, both are either absent or
  // present, and aggregate_check itself refuses the second case.
  if (!star) return G == O && W ? aggregate_check() : Sig{Sig::Generic{}};
  if (!G && !J && !O && !L && where_follows)
    if (auto id = id_equality(x)) return {Sig::IdPointLookup{table, *id}};
  if (!O && !L && !G && !J && where_follows)
    if (auto ids = id_list(x)) return {Sig::IdSetLookup{std::move(*ids), table}};
  if (L && !W && !O && !G && !J && table_followed_by(x, "LIMIT"))
    if (auto lo = limit_offset(x)) return {Sig::ScanLimit{table, lo->first, lo->second}};
  if (string_shape) {
    if (L)
      if (auto cond = condition_before_limit(x))
        if (auto eq = string_equality(cond->condition))
          return {Sig::StringFilterScanLimit{std::move(eq->first), std::move(eq->second), table, cond->limit.first,
                                             cond->limit.second}};
    if (auto eq = string_equality(where_tail(x).value_or("")))
      return {Sig::StringFilterScan{std::move(eq->first), std::move(eq->second), table}};
  }
  if (range_shape)
    if (auto r = numeric_range(x)) return {Sig::NumericRangeScan{std::move(r->column), table, r->low, r->high, r->limit, r->offset}};
  // A LIKE ends here either way: one plain pattern on one column is a LikeScan, anything more is
  // Generic.
  if (x.has(" LIKE ") && W && !x.has("NOT LIKE") && !O && !L) {
    if (G || J) return {Sig::Generic{}};
    if (!x.has(" AND ") && !x.has(" OR ") && quoted && where_follows)
      if (auto like = like_filter(x)) return {Sig::LikeScan{std::move(like->first), std::move(like->second), table}};
    return {Sig::Generic{}};
  }
  if (W) return {Sig::Generic{}};
  // The empty keyword demands that nothing follows the table, so `SELECT * FROM t x` is Generic
  // and `SELECT * FROM t;` is a Scan.
  if (G || O || J || L || D || !table_followed_by(x, "")) return {Sig::Generic{}};
  return {Sig::Scan{table}};
}

Sig classify(std::string_view sql) {
  const Text x(sql);
  // Comes before the keyword tests, which look only at the first statement. `SELECT 1;` loses its
  // semicolon and goes on; `SELECT 1; SELECT 2` still has one and stops here.
  if (without_trailing_semicolons(x.t).find(';') != std::string_view::npos) return {Sig::MultiStatement{}};
  if (x.starts("BEGIN") || x.u == "COMMIT" || x.u == "COMMIT;" || x.u == "ROLLBACK" || x.u == "ROLLBACK;" ||
      x.starts("SAVEPOINT ") || x.starts("ROLLBACK TO") || x.starts("RELEASE"))
    return {Sig::Transaction{}};
  if (x.starts("SET ") || x.starts("RESET ")) return {Sig::Session{}};
  if (x.starts("CREATE ") || x.starts("DROP ") || x.starts("ALTER ")) return {Sig::Ddl{ddl_target(x)}};
  for (std::string_view w : {"INSERT", "UPDATE", "DELETE", "TRUNCATE", "COPY "})
    if (x.starts(w)) return {Sig::Write{}};
  // FROM src INSERT OVERWRITE a SELECT ...: a write of several tables.
  if (x.starts("FROM ") && keyword_outside_quotes(x.t, "INSERT")) return {Sig::Write{}};
  if (x.starts("EXPLAIN")) return {Sig::Explain{}};
  if (x.starts("WITH ")) return {Sig::With{}};
  // These carry an empty target, and as Ddl they fall under "write" in route_family.
  if (x.starts("REINDEX") || x.starts("PRAGMA") || x.starts("SHOW ")) return {Sig::Ddl{}};
  if (x.starts("SELECT")) return classify_select(x);
  return {Sig::Generic{}};
}

// ---- cache ------------------------------------------------------------------

constexpr size_t kShards = 16;
// Counted over all shards together, not per shard.
constexpr size_t kCacheLimit = 512;

struct Shard {
  std::shared_mutex lock;
  std::unordered_map<std::string, Sig> entries;
};

std::array<Shard, kShards>& shards() {
  static Lazy<std::array<Shard, kShards>> s;
  return *s;
}

}  // namespace

std::optional<IntegerEquality> integer_equality_of(std::string_view sql) {
  const Text x(sql);
  // Cheap refusals first: a plain SELECT whose WHERE directly follows the table is the only form
  // read here.
  if (!x.starts("SELECT") || !x.has("WHERE") || !table_followed_by(x, "WHERE")) return std::nullopt;
  for (std::string_view word : {"GROUP", "HAVING", "JOIN", "ORDER", "LIMIT", "OFFSET", "DISTINCT", "UNION", "INTERSECT",
                                "EXCEPT", "(", "'", "\"", " AND ", " OR ", " IN ", " NOT ", "<", ">", "!"})
    if (x.has(word)) return std::nullopt;
  std::optional<Sig::Columns> columns;
  if (select_list(x) != std::optional<std::string_view>("*")) {
    columns = projection_columns(x);
    if (!columns) return std::nullopt;
  }
  // With the words above excluded, the condition must be one column, one equals sign and one
  // integer. `*` leaves the columns unset.
  const std::string_view condition = trim(where_tail(x).value_or(""));
  const size_t eq = condition.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  auto column = column_name(condition.substr(0, eq));
  if (!column || *column == "_id") return std::nullopt;
  std::string_view number = trim(condition.substr(eq + 1));
  const bool negative = number.starts_with('-');
  if (negative) number.remove_prefix(1);
  // At most 18 digits, so the value stays below 10^18 and fits int64_t. The dereference of
  // parse_u64 and the negation below rely on this check. `-42` gives 42, then -42; a plus sign is
  // refused.
  if (number.empty() || number.size() > 18 ||
      !std::all_of(number.begin(), number.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  const auto magnitude = static_cast<int64_t>(*parse_u64(number));
  return IntegerEquality{std::move(columns), std::move(*column), from_table(x), negative ? -magnitude : magnitude};
}

QuerySignature compute_query_signature(std::string_view sql) {
  // The same hash picks the shard for lookup and insertion, so a text lives in one shard only.
  Shard& home = shards()[std::hash<std::string_view>{}(sql) % kShards];
  {
    std::shared_lock read(home.lock);
    if (auto it = home.entries.find(std::string(sql)); it != home.entries.end()) return it->second;
  }
  // Classified without a lock held. Two threads may do the same text at once; insert_or_assign
  // then stores an equal result twice.
  Sig sig = classify(sql);
  size_t total = 0;
  for (Shard& s : shards()) {
    std::shared_lock read(s.lock);
    total += s.entries.size();
  }
  // The whole map is emptied rather than trimmed. A signature is computed from its text alone, so
  // this costs only a new classification. Shards are locked one at a time and the home lock is
  // taken afterwards, so no thread holds two.
  if (total >= kCacheLimit)
    for (Shard& s : shards()) {
      std::unique_lock write(s.lock);
      s.entries.clear();
    }
  std::unique_lock write(home.lock);
  home.entries.insert_or_assign(std::string(sql), sig);
  return sig;
}

std::optional<std::string> from_table_as_written(std::string_view sql) {
  const Text x(sql);
  const size_t at = x.u.find(" FROM ");
  if (at == std::string::npos) return std::nullopt;
  std::string_view rest = x.t.substr(at + 6);
  while (size_t n = white_space_at(rest, false)) rest.remove_prefix(n);
  size_t end = 0;
  while (end < rest.size() && rest[end] != ';' && white_space_at(rest.substr(end), false) == 0) ++end;
  auto parts = reference_parts(rest.substr(0, end));
  if (!parts || parts->size() > 2) return std::nullopt;
  std::string name;
  for (const auto& part : *parts) {
    // The parts are joined with a dot, so a part that contains one is refused: a quoted `"a.b"`
    // would otherwise look the same as `a.b`.
    if (part.empty() || part.find('.') != std::string::npos) return std::nullopt;
    name += (name.empty() ? "" : ".") + part;
  }
  return name;
}

std::string_view route_family(const QuerySignature& signature) {
  if (signature.is<Sig::Ddl>() || signature.is<Sig::Write>()) return "write";
  if (signature.is<Sig::Transaction>()) return "transaction";
  if (signature.is<Sig::MultiStatement>()) return "multi";
  if (signature.is<Sig::Session>()) return "session";
  // The default for the remaining kinds, Generic, With and Explain included.
  return "read";
}

}  // namespace zarn::query
