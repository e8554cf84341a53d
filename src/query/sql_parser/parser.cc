/*
 * Turns SQL text into statements through one SqlParser cursor, which the grammar routines share by
 * reference and move forward. Both entry points first rewrite the text, then tokenize the result,
 * and only then parse, so token positions are byte offsets into the rewritten text. Failures are
 * reported as a line, a column and a short excerpt, with a keyword suggestion added in places,
 * chosen by edit distance. Two counters on the cursor, nesting depth and chain links, bound how
 * deep the resulting tree can grow.
 */
#include "query/sql_parser/parser.h"

#include <algorithm>

#include "query/sql_parser/text_utils.h"

namespace zarn::sql {

// The token list must not be empty, since current_token() indexes it directly. The text must be
// the one the tokens were cut from, because their start offsets are looked up in it.
SqlParser::SqlParser(std::string text, std::vector<Token> tokens)
    : text_(std::move(text)), tokens_(std::move(tokens)) {}

const Token& SqlParser::peek(size_t n) const {
  // The index is clamped to the last token: at position 4 of 5 tokens, peek(2) gives min(6, 4),
  // the last one.
  return tokens_[std::min(position_ + n, tokens_.size() - 1)];
}

Status SqlParser::expect(TokenKind kind) {
  // A failed accept() leaves the cursor in place, so the message and the position below both
  // describe the offending token.
  if (accept(kind)) return ok_status();
  std::string message = format("Expected {}, got {}", token_kind_name(kind), current_token().debug_text());
  return syntax_error(current_position(), with_suggestion(std::move(message)));
}

std::string SqlParser::with_suggestion(std::string message) const {
  // The suggestion is based on the current token, so this has to be called before moving past the
  // bad word.
  if (auto word = suggest_keyword(*this)) return format("{} (did you mean {}?)", message, *word);
  return message;
}

Error SqlParser::syntax_error(size_t pos, std::string_view message) const {
  std::vector<size_t> starts;
  // The decoded characters are cached on first use, as the text does not change during a parse.
  // The start offsets are not cached and are rebuilt on each call.
  if (!characters_) characters_ = utf8_code_points(text_, &starts);
  else utf8_code_points(text_, &starts);
  const auto& chars = *characters_;
  const size_t n = chars.size();
  // Index of the character that contains byte `pos` (n at the end).
  size_t c = size_t(std::upper_bound(starts.begin(), starts.end(), pos) - starts.begin());
  c = (c == 0) ? 0 : c - 1;
  if (pos >= text_.size()) c = n;
  size_t line = 1, column = 1;
  // Line and column count from 1, in characters and not bytes. For "a\nbc" and pos 3 the result is
  // 2:2.
  for (size_t i = 0; i < c; ++i) {
    if (chars[i] == '\n') {
      ++line;
      column = 1;
    } else {
      ++column;
    }
  }
  std::string window;
  // The excerpt covers up to 16 characters on each side of c. The test on c keeps the unsigned
  // subtraction from wrapping near the start, and newlines become spaces so the message stays on
  // one line.
  for (size_t i = c >= 16 ? c - 16 : 0; i < std::min(c + 16, n); ++i)
    append_utf8(window, chars[i] == '\n' ? char32_t(' ') : chars[i]);
  return parse_error(format("Syntax error at {}:{} (pos {}): {} (near: {})", line, column, pos, message, window));
}

Status SqlParser::count_chain_link() {
  // The link is counted before the test, so the 20000th passes and the 20001st fails.
  if (++chain_links_ <= kMaxChainLinks) return ok_status();
  return syntax_error(current_position(), format("Expression too long (more than {} chained operators)", kMaxChainLinks));
}

Status NestingGuard::check() const {
  // The constructor has already counted this level, so depth 200 passes and 201 fails. After a
  // failure the destructor still takes the level back.
  if (p_.depth() <= kMaxNestingDepth) return ok_status();
  return p_.syntax_error(p_.current_position(),
                         format("Nesting too deep (more than {} levels)", kMaxNestingDepth));
}

namespace {

Result<SqlParser> make_parser(std::string_view sql) {
  ZARN_ASSIGN_OR_RETURN(std::string text, rewrite_stack_queries(sql));
  ZARN_ASSIGN_OR_RETURN(std::vector<Token> tokens, tokenize(text));
  return SqlParser(std::move(text), std::move(tokens));
}

void skip_semicolons(SqlParser& p) {
  while (p.accept(TokenKind::Semicolon)) {
  }
}

}  // namespace

Result<std::vector<SqlStatement>> parse_statements(std::string_view sql) {
  ZARN_ASSIGN_OR_RETURN(SqlParser p, make_parser(sql));
  std::vector<SqlStatement> out;
  while (true) {
    // Skipping comes before the Eof test, so empty input or a lone ";" gives an empty list.
    skip_semicolons(p);
    if (p.at(TokenKind::Eof)) return out;
    ZARN_ASSIGN_OR_RETURN(SqlStatement stmt, parse_next_statement(p));
    out.push_back(std::move(stmt));
  }
}

Result<SqlStatement> parse_statement(std::string_view sql) {
  ZARN_ASSIGN_OR_RETURN(SqlParser p, make_parser(sql));
  ZARN_ASSIGN_OR_RETURN(SqlStatement stmt, parse_next_statement(p));
  // Semicolons are skipped only after the statement; a further token then makes the whole call
  // fail.
  skip_semicolons(p);
  if (p.at(TokenKind::Eof)) return stmt;
  std::string message = format("Unexpected token {} after statement", p.current_token().debug_text());
  return p.syntax_error(p.current_position(), p.with_suggestion(std::move(message)));
}

namespace {

template <class Char>
size_t edit_distance(const Char* x, size_t nx, const Char* y, size_t ny) {
  if (nx == 0) return ny;
  if (ny == 0) return nx;
  // One row of the Levenshtein table is enough: after round i, row[j] is the distance between the
  // first i characters of x and the first j of y.
  std::vector<size_t> row(ny + 1);
  for (size_t j = 0; j <= ny; ++j) row[j] = j;
  for (size_t i = 1; i <= nx; ++i) {
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= ny; ++j) {
      // The old value is saved before it is overwritten, because it is the diagonal neighbour of
      // the next column.
      const size_t above = row[j];
      row[j] = std::min({above + 1, row[j - 1] + 1, diagonal + (x[i - 1] == y[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[ny];
}

bool is_ascii_text(std::string_view s) {
  for (char c : s)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

}  // namespace

size_t keyword_edit_distance(std::string_view a, std::string_view b) {
  // In ASCII text a byte is a character, so decoding can be skipped.
  if (is_ascii_text(a) && is_ascii_text(b)) return edit_distance(a.data(), a.size(), b.data(), b.size());
  const auto x = utf8_code_points(a);
  const auto y = utf8_code_points(b);
  return edit_distance(x.data(), x.size(), y.data(), y.size());
}

bool is_misspelt_clause_keyword(std::string_view word) {
  static constexpr std::string_view kClauseWords[] = {
      "SELECT", "FROM", "WHERE", "JOIN", "LEFT", "RIGHT", "INNER", "ORDER",
      "GROUP", "HAVING", "LIMIT", "OFFSET", "UNION", "INSERT", "DELETE"};
  // Clause words have 4 to 6 letters; an ASCII word of another length
  // cannot be within one edit of them.
  if (is_ascii_text(word) && (word.size() < 3 || word.size() > 7)) return false;
  // Length is measured after upper-casing, which can change the number of characters outside
  // ASCII.
  const std::string upper = unicode_upper(word);
  const size_t n = utf8_code_points(upper).size();
  for (std::string_view k : kClauseWords) {
    // The length difference is a lower bound on the distance, so hopeless pairs skip the table.
    // SELCT is one edit from SELECT and matches; FORM is two from FROM and does not. An exact
    // keyword matches too, at distance 0.
    size_t diff = n > k.size() ? n - k.size() : k.size() - n;
    if (diff <= 1 && keyword_edit_distance(upper, k) <= 1) return true;
  }
  return false;
}

std::optional<std::string> suggest_keyword(const SqlParser& p) {
  static constexpr std::string_view kReserved[] = {
      "SELECT", "FROM", "WHERE", "AND", "OR", "NOT", "AS", "DISTINCT", "ORDER", "BY", "ASC",
      "DESC", "LIMIT", "OFFSET", "NULLS", "FIRST", "LAST", "LIKE", "IN", "BETWEEN", "IS", "NULL",
      "GROUP", "HAVING", "COUNT", "SUM", "AVG", "MIN", "MAX", "TRUE", "FALSE", "REGEXP", "OVER",
      "PARTITION", "JOIN", "LEFT", "RIGHT", "FULL", "INNER", "OUTER", "ON", "UNION", "ALL",
      "EXISTS", "CASE", "WHEN", "THEN", "ELSE", "END", "TABLE", "ALTER", "ADD", "COLUMN",
      "RENAME", "TRUNCATE", "INDEX", "UNIQUE", "USING", "INSERT", "INTO", "VALUES", "DELETE",
      "UPDATE", "SET", "BEGIN", "COMMIT", "ROLLBACK", "TRANSACTION", "READ", "WITH", "EXPLAIN",
      "RECURSIVE", "EXCLUDE", "REPLACE"};
  static_assert(std::size(kReserved) == 74);
  const Token& t = p.current_token();
  if (t.kind != TokenKind::Identifier) return std::nullopt;
  const std::string upper = unicode_upper(t.text);
  const size_t n = utf8_code_points(upper).size();
  // A keyword followed by exactly one more character wins before distances are compared. ISC gives
  // IS here, while the scan below would settle on ASC, which is equally near but earlier in the
  // table.
  for (std::string_view k : kReserved)
    if (n == k.size() + 1 && std::string_view(upper).substr(0, k.size()) == k) return std::string(k);
  std::optional<std::string> best;
  // Starting at 3 admits distances up to 2, and the strict comparison keeps the earlier word on a
  // tie: FORM is 2 away from both FROM and OR and gives FROM.
  size_t best_distance = 3;
  for (std::string_view k : kReserved) {
    size_t d = keyword_edit_distance(upper, k);
    if (d < best_distance) {
      best_distance = d;
      best = std::string(k);
    }
  }
  return best;
}

}  // namespace zarn::sql
