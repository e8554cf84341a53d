// The STACK rewrite: SELECT stack(n, v...) AS (names) becomes a UNION ALL of
// one plain SELECT per row, before tokenizing.

#include <charconv>
#include <optional>

#include "query/sql_parser/parser.h"
#include "query/sql_parser/text_utils.h"

namespace zarn::sql {

// Cuts at a comma only when bracket depth is zero and no quote is open, so "1, f(2,3), 'x,y'"
// gives three pieces: 1, f(2,3) and 'x,y'. Empty pieces are kept, so an empty text yields one
// empty piece and "a," yields two.
std::vector<std::string> split_top_level_commas(std::string_view text) {
  std::vector<std::string> pieces;
  size_t piece_start = 0;
  int depth = 0;
  char quote = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (quote) {
      if (c == '\\') {
        ++i;  // the escaped byte stays inside the quote
      } else if (c == quote) {
        // A doubled quote stands for one quote character and does not close the literal, so
        // 'it''s' is read as a single literal.
        if (i + 1 < text.size() && text[i + 1] == quote) ++i;
        else quote = 0;
      }
      continue;
    }
    if (c == '\'' || c == '"') quote = c;
    else if (c == '(' || c == '[') ++depth;
    else if (c == ')' || c == ']') --depth;
    else if (c == ',' && depth == 0) {
      pieces.emplace_back(trim_unicode_whitespace(text.substr(piece_start, i - piece_start)));
      piece_start = i + 1;
    }
  }
  pieces.emplace_back(trim_unicode_whitespace(text.substr(std::min(piece_start, text.size()))));
  return pieces;
}

namespace {

// Cheap test that lets text without the word skip the matcher. It also accepts the word inside a
// longer name, which does no harm because StackMatcher makes the real decision.
bool contains_stack(std::string_view s) {
  for (size_t i = 0; i + 5 <= s.size(); ++i)
    if ((s[i] | 0x20) == 's' && iequals_ascii(s.substr(i, 5), "stack")) return true;
  return false;
}

// Values are laid out row by row: the one for a given row and column k sits at row * columns + k.
// Two rows with values 1,'a',2,'b' and names x,y become SELECT 1 AS x, 'a' AS y UNION ALL SELECT 2
// AS x, 'b' AS y.
Result<std::string> rewrite_one(std::string_view count_text, std::string_view values_text,
                                std::string_view names_text) {
  uint64_t rows = 0;
  auto r = std::from_chars(count_text.data(), count_text.data() + count_text.size(), rows);
  // The matcher passes digits only, so what fails here is a number too large for uint64_t. Zero
  // gets through and is refused by the check further down.
  if (r.ec != std::errc() || r.ptr != count_text.data() + count_text.size())
    return parse_error("STACK row count must be positive");
  const auto values = split_top_level_commas(values_text);
  const auto names = split_top_level_commas(names_text);
  uint64_t expected = 0;
  // An overflowing product is pinned to the maximum, which no real value count reaches, so it ends
  // in the mismatch error.
  if (__builtin_mul_overflow(rows, uint64_t(names.size()), &expected)) expected = UINT64_MAX;
  // Past this check rows * columns equals values.size(), which keeps the indexing in both loops
  // below in range.
  if (rows == 0 || values.size() != expected)
    return parse_error(format("STACK expected {} values for {} rows and {} columns, got {}", expected,
                              rows, names.size(), values.size()));
  const size_t columns = names.size();
  // A column is cast only if all its values read as floats and at least one contains '.', 'e' or
  // 'E'. The values 1 and 2.5 are both cast, giving the rows one type; 1 and 2 stay as written.
  std::vector<bool> cast(columns, true);
  for (size_t k = 0; k < columns; ++k) {
    bool any_fraction = false;
    for (uint64_t row = 0; row < rows && cast[k]; ++row) {
      std::string_view v = trim_unicode_whitespace(values[row * columns + k]);
      if (!reads_as_float(v)) cast[k] = false;
      if (v.find_first_of(".eE") != std::string_view::npos) any_fraction = true;
    }
    cast[k] = cast[k] && any_fraction;
  }
  std::string out;
  for (uint64_t row = 0; row < rows; ++row) {
    if (row) out.append(" UNION ALL ");
    out.append("SELECT ");
    for (size_t k = 0; k < columns; ++k) {
      if (k) out.append(", ");
      const std::string& v = values[row * columns + k];
      if (cast[k]) out.append("CAST(").append(v).append(" AS DOUBLE)");
      else out.append(v);
      out.append(" AS ").append(names[k]);
    }
  }
  return out;
}

}  // namespace

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }
bool is_word_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}
// Does not look at what follows the word; callers enforce that by requiring whitespace or "("
// next.
bool word_at(std::string_view s, size_t i, std::string_view w) {
  return i + w.size() <= s.size() && iequals_ascii(s.substr(i, w.size()), w);
}
size_t skip_spaces(std::string_view s, size_t i) {
  while (i < s.size() && is_space(s[i])) ++i;
  return i;
}

constexpr size_t kNone = std::string_view::npos;

// One match of SELECT\s+stack\s*(\s*(digits)\s*,(values)\)\s+AS\s*\((names)\)
// (case-insensitive, the value list as short as possible), found left to
// right without overlap. The closing part ")\s+AS\s*(names)" is located
// once per text, so the search stays linear.
class StackMatcher {
 public:
  // Both tables have one slot beyond the text, so a lookup at s.size() is valid and gives kNone.
  // For "1,2) AS (a,b)" tail_end_[3] is 12, and next_tail_ is 3 for offsets 0 to 3.
  explicit StackMatcher(std::string_view s) : s_(s), tail_end_(s.size() + 1, kNone), next_tail_(s.size() + 1, kNone) {
    std::vector<size_t> next_close(s.size() + 1, kNone);
    for (size_t k = s.size(); k-- > 0;) next_close[k] = s[k] == ')' ? k : next_close[k + 1];
    for (size_t j = 0; j < s.size(); ++j) {
      if (s[j] != ')') continue;
      size_t p = skip_spaces(s, j + 1);
      if (p == j + 1 || !word_at(s, p, "AS")) continue;
      p = skip_spaces(s, p + 2);
      if (p >= s.size() || s[p] != '(') continue;
      const size_t close = next_close[p + 1];
      if (close != kNone) tail_end_[j] = close;
    }
    for (size_t k = s.size(); k-- > 0;) next_tail_[k] = tail_end_[k] != kNone ? k : next_tail_[k + 1];
  }

  // The views point into the searched text, which must outlive the match; end is one past the
  // final ")".
  struct Match {
    size_t start, end;
    std::string_view rows, values, names;
  };

  std::optional<Match> find(size_t from) const {
    for (size_t i = from; i < s_.size(); ++i) {
      if (auto m = match_at(i)) return m;
    }
    return std::nullopt;
  }

 private:
  std::optional<Match> match_at(size_t i) const {
    if (!word_at(s_, i, "SELECT") || (i > 0 && is_word_char(s_[i - 1]))) return std::nullopt;
    size_t p = skip_spaces(s_, i + 6);
    if (p == i + 6 || !word_at(s_, p, "stack")) return std::nullopt;
    p = skip_spaces(s_, p + 5);
    if (p >= s_.size() || s_[p] != '(') return std::nullopt;
    p = skip_spaces(s_, p + 1);
    const size_t digits = p;
    while (p < s_.size() && s_[p] >= '0' && s_[p] <= '9') ++p;
    if (p == digits) return std::nullopt;
    const std::string_view rows = s_.substr(digits, p - digits);
    p = skip_spaces(s_, p);
    if (p >= s_.size() || s_[p] != ',') return std::nullopt;
    const size_t values_start = p + 1;
    // Taking the nearest valid tail keeps the value list shortest. A ")" that merely closes a call
    // such as f(2) in the list has no tail entry and is passed over.
    const size_t j = next_tail_[values_start];
    if (j == kNone) return std::nullopt;
    const size_t close = tail_end_[j];
    // Only whitespace and AS lie between j and the next "(", so this search lands on the one
    // opening the names.
    const size_t names_start = s_.find('(', j + 1) + 1;
    return Match{i, close + 1, rows, s_.substr(values_start, j - values_start),
                 s_.substr(names_start, close - names_start)};
  }

  std::string_view s_;
  std::vector<size_t> tail_end_;   // at a ")" that starts a valid tail: its final ")"
  std::vector<size_t> next_tail_;  // the first such ")" at or after each offset
};

}  // namespace

Result<std::string> rewrite_stack_queries(std::string_view sql) {
  if (!contains_stack(sql)) return std::string(sql);
  const StackMatcher matcher(sql);
  std::string out;
  size_t copied = 0;
  // Searching resumes after the replaced range in the source, so generated SQL is not scanned
  // again. A failed rewrite abandons the whole text.
  while (auto m = matcher.find(copied)) {
    out.append(sql.substr(copied, m->start - copied));
    ZARN_ASSIGN_OR_RETURN(std::string replacement, rewrite_one(m->rows, m->values, m->names));
    out.append(replacement);
    copied = m->end;
  }
  out.append(sql.substr(copied));
  return out;
}

}  // namespace zarn::sql
