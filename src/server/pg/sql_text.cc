/*
 * Reads SQL text lexically, without parsing it, and cuts statements, placeholders, call arguments
 * and leading words out of it. skip_quoted is the shared step: split_statements, find_placeholders
 * and the parenthesis and argument scans call it so that a separator inside a quoted span is
 * passed over whole. Functions that return a string_view hand out slices of the caller's text,
 * which must outlive them, while lower, first_word, literal_text and quote_literal build new
 * strings. Nothing is kept between calls.
 */
#include "server/pg/sql_text.h"

namespace zarn::server::pg {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

}  // namespace

// `i` must be below s.size(), since s[i] is read unchecked. A span that starts here gives an end
// past `i`, so a caller comparing the two can tell a skip from an ordinary character, and its loop
// keeps moving.
size_t skip_quoted(std::string_view s, size_t i) {
  const char c = s[i];
  if (c == '\'') {
    size_t j = i + 1;
    while (true) {
      size_t q = s.find('\'', j);
      if (q == std::string_view::npos) return s.size();
      // A doubled quote is content, so the search resumes after the pair. In 'it''s' the quote at
      // 3 is followed by one at 4, the search goes on from 5, finds the quote at 6 and returns 7.
      if (q + 1 < s.size() && s[q + 1] == '\'') {
        j = q + 2;
        continue;
      }
      return q + 1;
    }
  }
  if (c == '"' || c == '`') {
    size_t q = s.find(c, i + 1);
    return q == std::string_view::npos ? s.size() : q + 1;
  }
  if (c == '-' && i + 1 < s.size() && s[i + 1] == '-') {
    size_t nl = s.find('\n', i + 2);
    return nl == std::string_view::npos ? s.size() : nl + 1;
  }
  if (c == '/' && i + 1 < s.size() && s[i + 1] == '*') {
    size_t close = s.find("*/", i + 2);
    return close == std::string_view::npos ? s.size() : close + 2;
  }
  return i;
}


bool name_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '$'; }

// Past white space and comments.
size_t skip_blank(std::string_view s, size_t i) {
  while (i < s.size()) {
    if (std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    else if (s.substr(i, 2) == "--") { size_t e = s.find('\n', i); i = e == std::string_view::npos ? s.size() : e; }
    else if (s.substr(i, 2) == "/*") { size_t e = s.find("*/", i + 2); i = e == std::string_view::npos ? s.size() : e + 2; }
    else break;
  }
  return i;
}

// The ')' that closes the '(' at `open`, strings skipped; npos when none.
size_t closing_paren(std::string_view s, size_t open) {
  // The '(' at `open` is the first one counted, so depth is back at 0 only at its partner: in
  // f(a(b)c) with `open` at 1, the ')' at 5 leaves depth 1 and the one at 7 ends the search.
  int depth = 0;
  for (size_t i = open; i < s.size();) {
    if (s[i] == '\'' || s[i] == '"') { i = skip_quoted(s, i); continue; }
    if (s[i] == '(') ++depth;
    if (s[i] == ')' && --depth == 0) return i;
    ++i;
  }
  return std::string_view::npos;
}

// The text of a string literal argument ('...' with doubled quotes), or none.
std::optional<std::string> literal_text(std::string_view arg) {
  arg = trim(arg);
  if (arg.size() < 2 || arg.front() != '\'' || skip_quoted(arg, 0) != arg.size()) return std::nullopt;
  std::string out;
  for (size_t i = 1; i + 1 < arg.size(); ++i) {
    out.push_back(arg[i]);
    if (arg[i] == '\'') ++i;
  }
  return out;
}

// The arguments of a call's parenthesised list, split at top-level commas.
std::vector<std::string_view> call_arguments(std::string_view inside) {
  std::vector<std::string_view> out;
  int depth = 0;
  size_t from = 0;
  for (size_t i = 0; i < inside.size();) {
    const char c = inside[i];
    if (c == '\'' || c == '"') { i = skip_quoted(inside, i); continue; }
    if (c == '(') ++depth;
    if (c == ')') --depth;
    // A comma inside a nested call has depth above 0 and stays in its argument. "a, f(b, c)" gives
    // two pieces, the second with its leading space, as pieces are not trimmed.
    if (c == ',' && depth == 0) { out.push_back(inside.substr(from, i - from)); from = i + 1; }
    ++i;
  }
  if (!trim(inside).empty()) out.push_back(inside.substr(from));
  return out;
}


std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return out;
}

std::vector<std::string_view> split_statements(std::string_view text) {
  std::vector<std::string_view> out;
  size_t piece = 0;
  size_t i = 0;
  auto cut = [&](size_t end) {
    // Comments before a statement stay in its piece. Stripping them only tests whether something
    // is left to run, so a piece holding nothing but a comment is dropped.
    std::string_view p = trim(text.substr(piece, end - piece));
    if (!trim(strip_leading_comments(p)).empty()) out.push_back(p);
  };
  while (i < text.size()) {
    const size_t skipped = skip_quoted(text, i);
    if (skipped != i) {
      i = skipped;
      continue;
    }
    if (text[i] == ';') {
      cut(i);
      piece = i + 1;
    }
    ++i;
  }
  cut(text.size());
  return out;
}

std::vector<Placeholder> find_placeholders(std::string_view sql) {
  std::vector<Placeholder> out;
  size_t i = 0;
  while (i < sql.size()) {
    const size_t skipped = skip_quoted(sql, i);
    if (skipped != i) {
      i = skipped;
      continue;
    }
    // "$1" but not the tail of a word such as "a$1".
    const bool word_before = i > 0 && (std::isalnum(static_cast<unsigned char>(sql[i - 1])) || sql[i - 1] == '_');
    if (sql[i] == '$' && !word_before && i + 1 < sql.size() && sql[i + 1] >= '0' && sql[i + 1] <= '9') {
      size_t j = i + 1;
      uint64_t n = 0;
      while (j < sql.size() && sql[j] >= '0' && sql[j] <= '9') {
        // Once n passes 100000 it stops growing, so a long run of digits cannot overflow, yet
        // every digit is still consumed into the span. "$65536" and "$99999999" both end up with
        // index 0.
        n = n > 100000 ? n : n * 10 + uint64_t(sql[j] - '0');
        ++j;
      }
      out.push_back({i, j, n > 65535 ? 0u : uint32_t(n)});
      i = j;
      continue;
    }
    ++i;
  }
  return out;
}

std::string_view strip_leading_comments(std::string_view sql) {
  while (true) {
    sql = trim(sql);
    if (sql.size() < 2) return sql;
    const size_t skipped = skip_quoted(sql, 0);
    // Quoted spans belong to the statement, so only a comment is removed. The loop then trims and
    // looks again, which handles several comments in a row.
    if (skipped == 0 || sql[0] == '\'' || sql[0] == '"' || sql[0] == '`') return sql;
    sql.remove_prefix(skipped);
  }
}

std::string first_word(std::string_view sql) {
  sql = strip_leading_comments(sql);
  size_t n = 0;
  while (n < sql.size() && (std::isalpha(static_cast<unsigned char>(sql[n])) || sql[n] == '_')) ++n;
  return lower(sql.substr(0, n));
}

std::string quote_literal(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('\'');
  for (char c : text) {
    out.push_back(c);
    if (c == '\'') out.push_back('\'');
  }
  out.push_back('\'');
  return out;
}

}  // namespace zarn::server::pg
