/*
 * Answers the session settings and rewrites client SQL for the engine in one left-to-right pass,
 * without building a syntax tree. A cheap substring search first lets through text with nothing to
 * rewrite; otherwise each token is copied or replaced in an output buffer. A few pieces of state
 * carried between tokens (where the last literal began, the previous token, the parenthesis depth
 * of open SELECTs) decide whether a cast can be wrapped and whether a call needs a column name.
 * The settings table also supplies the value when current_setting() is rewritten.
 */
#include "server/pg/spelling.h"

#include <algorithm>
#include <cctype>

#include <unistd.h>

#include <vector>

#include "server/pg/sql_text.h"

namespace zarn::server::pg {

// The settings SHOW and current_setting() answer; any other name answers
// the empty string.
std::string setting_value(std::string_view name) {
  // Keys must be lower-case: the asked name is lowered before the comparison, so a capital here
  // would never match.
  static const std::pair<const char*, const char*> kSettings[] = {
      {"server_version", "15.0"}, {"server_version_num", "150000"}, {"server_encoding", "UTF8"},
      {"client_encoding", "UTF8"}, {"standard_conforming_strings", "on"}, {"search_path", "public"},
      {"timezone", "UTC"}, {"datestyle", "ISO, YMD"}, {"integer_datetimes", "on"},
      {"max_identifier_length", "63"}, {"transaction_isolation", "read committed"},
      {"default_transaction_isolation", "read committed"}, {"transaction isolation level", "read committed"},
      {"is_superuser", "off"}, {"application_name", ""}, {"bytea_output", "hex"}};
  const std::string key = lower(name);
  for (const auto& [k, value] : kSettings)
    if (key == k) return value;
  return "";
}

std::optional<std::string> engine_spelling(std::string_view sql, LiteralCasts casts) {
  enum Parens { Required, Optional, None };
  static const std::pair<const char*, Parens> kFunctions[] = {
      {"version", Required},       {"current_database", Required}, {"current_schema", Optional},
      {"current_user", None},      {"session_user", None},         {"current_setting", Required},
      {"pg_backend_pid", Required}, {"set_config", Required}};
  // Every rewrite starts at one of these words or at "::": most statements
  // name none of them and are passed over without a copy.
  const auto mentions = [&](std::string_view word) {
    // Letters of the text are lowered but `word` is not, so callers pass lower-case words. This is
    // a substring test: "conversion" counts as a mention of version. Such a hit costs only the
    // full pass, which then finds nothing to change.
    if (word.size() > sql.size()) return false;
    for (size_t at = 0; at + word.size() <= sql.size(); ++at) {
      size_t k = 0;
      while (k < word.size() && std::tolower(static_cast<unsigned char>(sql[at + k])) == word[k]) ++k;
      if (k == word.size()) return true;
    }
    return false;
  };
  if (sql.find("::") == std::string_view::npos && !mentions("information_schema") &&
      std::none_of(std::begin(kFunctions), std::end(kFunctions), [&](const auto& f) { return mentions(f.first); }))
    return std::nullopt;
  std::string out;
  bool changed = false;
  std::string last = "";  // the previous token, lower-cased
  size_t literal_at = std::string::npos;  // where in `out` the literal just passed begins
  // Parentheses open, and the depth of each SELECT whose list may be open:
  // a call alone between that SELECT's commas is a select item.
  int depth = 0;
  std::vector<int> select_depths;
  size_t i = 0;
  while (i < sql.size()) {
    const size_t blank = skip_blank(sql, i);
    // Blanks between a literal and its "::" must not end the literal, so '5' ::int is still seen
    // as a cast.
    if (blank != i) { out.append(sql.substr(i, blank - i)); i = blank; continue; }  // keeps literal_at
    const char c = sql[i];
    // A literal cast with "::" (drivers bind values so) is written as CAST.
    if (c == ':' && sql.substr(i, 2) == "::" && literal_at != std::string::npos) {
      size_t e = skip_blank(sql, i + 2);
      const size_t type_start = e;
      while (e < sql.size() && (name_char(sql[e]) || sql[e] == '.')) ++e;
      // A type may carry modifiers: '1.5'::numeric(10,2) becomes CAST('1.5' AS numeric(10,2)).
      // With no closing parenthesis the type ends at its name.
      if (e < sql.size() && sql[e] == '(') {
        const size_t close = closing_paren(sql, e);
        e = close == std::string_view::npos ? e : close + 1;
      }
      if (e > type_start) {
        if (casts == LiteralCasts::AsCast) {
          // The literal is already in `out`, so it is copied before the truncation and put back
          // inside the CAST. When casts are dropped it simply stays there and only the "::type" is
          // skipped.
          const std::string operand = out.substr(literal_at);
          out.resize(literal_at);
          out.append("CAST(").append(operand).append(" AS ").append(sql.substr(type_start, e - type_start)).append(")");
        }
        changed = true;
        literal_at = std::string::npos;
        last = "literal";
        i = e;
        continue;
      }
    }
    // Any other token ends the literal. A cast after a column name or a closing parenthesis
    // therefore stays as written.
    literal_at = std::string::npos;
    if (c == '\'' || c == '"') {
      const size_t e = skip_quoted(sql, i);
      // Only single quotes make a literal; a double-quoted token is an identifier, and a cast on
      // it is left alone.
      if (c == '\'') literal_at = out.size();
      out.append(sql.substr(i, e - i));
      last = "literal";
      i = e;
      continue;
    }
    if (!name_char(c) || std::isdigit(static_cast<unsigned char>(c))) {
      size_t e = i + 1;
      if (std::isdigit(static_cast<unsigned char>(c))) {
        literal_at = out.size();
        while (e < sql.size() && (name_char(sql[e]) || sql[e] == '.')) ++e;
      }
      out.append(sql.substr(i, e - i));
      last = std::string(sql.substr(i, e - i));
      if (c == '(') ++depth;
      // Leaving a parenthesis closes the SELECTs opened inside it, so that after a subquery the
      // outer list is current again.
      if (c == ')') {
        --depth;
        while (!select_depths.empty() && select_depths.back() > depth) select_depths.pop_back();
      }
      i = e;
      continue;
    }
    size_t e = i;
    while (e < sql.size() && name_char(sql[e])) ++e;
    std::string word = lower(sql.substr(i, e - i));
    size_t start = i;
    // pg_catalog.version() is version().
    if (word == "pg_catalog" && e < sql.size() && sql[e] == '.') {
      size_t f = e + 1;
      while (f < sql.size() && name_char(sql[f])) ++f;
      const std::string inner = lower(sql.substr(e + 1, f - e - 1));
      // `start` stays at the schema name, so the prefix goes with the call when it is replaced and
      // is copied back when it is not.
      for (const auto& [name, _] : kFunctions)
        if (inner == name) { word = inner; e = f; }
    }
    // "columns" is a word of the engine's grammar: the relation's name is
    // quoted to read as a name.
    if (word == "information_schema" && lower(sql.substr(e, 8)) == ".columns" &&
        (e + 8 == sql.size() || !name_char(sql[e + 8]))) {
      out.append(sql.substr(start, e - start)).append(".\"columns\"");
      changed = true;
      last = "columns";
      i = e + 8;
      continue;
    }
    // A qualified name such as t.version is somebody's column, not the session function.
    const bool after_dot = start > 0 && sql[start - 1] == '.';
    std::optional<std::string> value;
    size_t call_end = e;
    for (const auto& [name, parens] : kFunctions) {
      if (word != name || after_dot) continue;
      const size_t open = skip_blank(sql, e);
      const bool has_parens = open < sql.size() && sql[open] == '(';
      // Leaving the loop without a value copies the word unchanged, so a column named version
      // without parentheses survives.
      if ((parens == Required && !has_parens) || (parens == None && has_parens)) break;
      std::vector<std::string_view> args;
      if (has_parens) {
        const size_t close = closing_paren(sql, open);
        if (close == std::string_view::npos) break;
        args = call_arguments(sql.substr(open + 1, close - open - 1));
        call_end = close + 1;
      }
      // The version number also stands in kSettings as server_version; change them together.
      if (word == "version") value = quote_literal("PostgreSQL 15.0 (ZarnDB)");
      else if (word == "current_database") value = quote_literal("zarndb");
      else if (word == "current_schema") value = quote_literal("public");
      else if (word == "current_user" || word == "session_user") value = quote_literal("zarn");
      else if (word == "pg_backend_pid") value = std::to_string(::getpid());
      else if (word == "current_setting") {
        if (args.empty()) break;
        std::optional<std::string> key = literal_text(args[0]);
        value = quote_literal(key ? setting_value(*key) : "");
      } else if (word == "set_config") {
        // The call answers its own second argument; no setting is stored here.
        std::optional<std::string> v = args.size() >= 2 ? literal_text(args[1]) : std::nullopt;
        value = quote_literal(v.value_or(""));
      }
      // With more than three arguments the call is kept, and its arguments are then scanned as
      // ordinary tokens.
      if (args.size() > 3) value.reset();
      break;
    }
    if (!value) {
      // These words are literals too: null::int becomes CAST(null AS int).
      if (word == "null" || word == "true" || word == "false") literal_at = out.size();
      out.append(sql.substr(start, e - start));
      last = word;
      if (word == "select") select_depths.push_back(depth);
      i = e;
      continue;
    }
    // A select item that is the call alone is named as PostgreSQL names it.
    const size_t next = skip_blank(sql, call_end);
    std::string following;
    for (size_t f = next; f < sql.size() && name_char(sql[f]); ++f) following.push_back(char(std::tolower(sql[f])));
    const bool in_select_list = !select_depths.empty() && select_depths.back() == depth;
    // In "select version(), 1" the comma after the call makes it an item alone. In "select
    // version() v" the client's alias follows, so none is added, and in "select f(1, version())"
    // the depth is 1 while the SELECT's is 0.
    const bool item_alone =
        in_select_list && (last == "select" || last == ",") &&
        (next == sql.size() || sql[next] == ',' || sql[next] == ';' || sql[next] == ')' ||
         following == "from" || following == "where" || following == "union" || following == "order" ||
         following == "limit" || following == "group");
    // A replaced call can itself be cast: current_user::text becomes CAST('zarn' AS text). An item
    // alone is never followed by "::", so it needs no mark.
    if (!item_alone) literal_at = out.size();
    out += *value;
    if (item_alone) out += " AS \"" + word + "\"";
    changed = true;
    last = "literal";
    i = call_end;
  }
  if (!changed) return std::nullopt;
  return out;
}

}  // namespace zarn::server::pg
