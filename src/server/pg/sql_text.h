// Lexical reading of client SQL texts with the engine tokenizer's quoting
// rules: '...' strings ('' doubles a quote), "..." and `...` quoted names,
// -- line comments and /* */ block comments (not nested). The engine
// tokenizer itself refuses $1 and PostgreSQL-only punctuation (::, ~), which
// clients send, so the server reads spans with the same rules here: a ';' or
// a "$n" counts only outside strings, quoted names and comments.
#pragma once

#include <cstdint>
#include <cctype>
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

}  // namespace zarn::server::pg
