// Lexical reading of client SQL texts with the engine tokenizer's quoting
// rules: '...' strings ('' doubles a quote), "..." and `...` quoted names,
// -- line comments and /* */ block comments (not nested). The engine
// tokenizer itself refuses $1 and PostgreSQL-only punctuation (::, ~), which
// clients send, so the server reads spans with the same rules here: a ';' or
// a "$n" counts only outside strings, quoted names and comments.
#pragma once

#include <cstdint>
#include <cctype>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zarn::server::pg {

// The statements of a Query message: cut at ';' outside quotes and comments,
// trimmed, empty ones dropped. An unterminated quote or comment runs to the
// end of the text (the engine then reports it).
std::vector<std::string_view> split_statements(std::string_view text);

// A "$n" placeholder: its byte span and n (1-based; 0 when n is 0 or does
// not fit, which binds nothing).
struct Placeholder {
  size_t start = 0;
  size_t end = 0;
  uint32_t index = 0;
};
std::vector<Placeholder> find_placeholders(std::string_view sql);

// The text without leading white space and comments.
std::string_view strip_leading_comments(std::string_view sql);

// The first word of the statement (after comments), lower-cased ASCII.
std::string first_word(std::string_view sql);

// Trimmed of ASCII white space at both ends.
std::string_view trim(std::string_view s);

// Lower-cased ASCII copy.
std::string lower(std::string_view s);

// A SQL string literal: quotes doubled, nothing else changed.
std::string quote_literal(std::string_view text);

// The end of the quoted span or comment starting at `i`, or `i` when none
// starts there.
size_t skip_quoted(std::string_view s, size_t i);

// Past white space and comments from `i`.
size_t skip_blank(std::string_view s, size_t i);

// A letter, digit, '_' or '$': part of a name or keyword.
bool name_char(char c);

// The ')' that closes the '(' at `open`, quoted spans skipped; npos when
// none does.
size_t closing_paren(std::string_view s, size_t open);

// The text of a string literal ('...' with doubled quotes, nothing around
// it but white space), or none.
std::optional<std::string> literal_text(std::string_view arg);

// A call's argument list (the text inside its parentheses) cut at the
// commas outside parentheses and quotes.
std::vector<std::string_view> call_arguments(std::string_view inside);

}  // namespace zarn::server::pg
