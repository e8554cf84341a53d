// The STACK rewrite: SELECT stack(n, v...) AS (names) becomes a UNION ALL of
// one plain SELECT per row, before tokenizing.
#include <cmath>
#include <cstdlib>

#include <re2/re2.h>

#include "query/sql_parser/parser.h"
#include "query/sql_parser/text_utils.h"

namespace zarn::sql {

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

bool contains_stack(std::string_view s) {
  for (size_t i = 0; i + 5 <= s.size(); ++i)
    if (iequals_ascii(s.substr(i, 5), "stack")) return true;
  return false;
}

Result<std::string> rewrite_one(std::string_view count_text, std::string_view values_text,
                                std::string_view names_text) {
  uint64_t rows = 0;
  auto r = std::from_chars(count_text.data(), count_text.data() + count_text.size(), rows);
  if (r.ec != std::errc() || r.ptr != count_text.data() + count_text.size())
    return parse_error("STACK row count must be positive");
  const auto values = split_top_level_commas(values_text);
  const auto names = split_top_level_commas(names_text);
  uint64_t expected = 0;
  if (__builtin_mul_overflow(rows, uint64_t(names.size()), &expected)) expected = UINT64_MAX;
  if (rows == 0 || values.size() != expected)
    return parse_error(format("STACK expected {} values for {} rows and {} columns, got {}", expected,
                              rows, names.size(), values.size()));
  const size_t columns = names.size();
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

Result<std::string> rewrite_stack_queries(std::string_view sql) {
  if (!contains_stack(sql)) return std::string(sql);
  static const RE2 pattern(R"((?is)\bSELECT\s+stack\s*\(\s*(\d+)\s*,(.*?)\)\s+AS\s*\(([^)]*)\))");
  std::string out;
  re2::StringPiece input(sql.data(), sql.size());
  size_t copied = 0;
  re2::StringPiece m[4];
  while (copied <= sql.size() &&
         pattern.Match(input, copied, sql.size(), RE2::UNANCHORED, m, 4)) {
    const size_t match_start = size_t(m[0].data() - sql.data());
    out.append(sql.substr(copied, match_start - copied));
    ZARN_ASSIGN_OR_RETURN(std::string replacement,
                          rewrite_one(std::string_view(m[1].data(), m[1].size()),
                                      std::string_view(m[2].data(), m[2].size()),
                                      std::string_view(m[3].data(), m[3].size())));
    out.append(replacement);
    copied = match_start + m[0].size();
  }
  out.append(sql.substr(std::min(copied, sql.size())));
  return out;
}

}  // namespace zarn::sql
