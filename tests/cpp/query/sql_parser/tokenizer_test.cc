/*
 * Checks the SQL tokenizer by rendering its result as one string and comparing that with a
 * literal. Two helpers do the rendering, one with byte positions and one without, and both return
 * the error message when tokenizing fails, so success and failure cases share the same comparison.
 * The table tests run on these helpers, while the last test calls the tokenizer directly on
 * generated bytes and checks only general properties of the result.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "query/sql_parser/tokenizer.h"

namespace zarn::sql {
namespace {

// Tokens as "Kind@start-end" joined by spaces (Eof included).
std::string spans(std::string_view sql) {
  auto r = tokenize(sql);
  if (!r.ok()) return r.error().message;
  std::string out;
  for (const auto& t : *r) {
    if (!out.empty()) out += " ";
    // The end offset is exclusive: "select" at the start of the text prints as 0-6.
    out += t.debug_text() + "@" + std::to_string(t.start) + "-" + std::to_string(t.end);
  }
  return out;
}

// Token debug texts without positions.
std::string kinds(std::string_view sql) {
  auto r = tokenize(sql);
  if (!r.ok()) return r.error().message;
  std::string out;
  for (const auto& t : *r) {
    // Stopping at Eof keeps the end marker out of the expected strings, so an empty text gives an
    // empty string.
    if (t.kind == TokenKind::Eof) break;
    if (!out.empty()) out += " ";
    out += t.debug_text();
  }
  return out;
}

TEST(SqlParserTokenizer, PositionsAndEof) {
  EXPECT_EQ(spans("select * FROM t"), "Select@0-6 Star@7-8 From@9-13 Identifier(\"t\")@14-15 Eof@15-15");
  EXPECT_EQ(spans(""), "Eof@0-0");
  EXPECT_EQ(spans("  -- only a comment\n /* block */ "), "Eof@33-33");
  // A doubled quote stands for one quote in the value, yet the span still covers the raw text with
  // its delimiters, here six bytes for a three-character value.
  EXPECT_EQ(spans("'a''b' \"q\""), "StringLit(\"a'b\")@0-6 Identifier(\"q\")@7-10 Eof@10-10");
  // Offsets count bytes: the two-byte letter inside the string moves the next token.
  EXPECT_EQ(spans("'é' x"), "StringLit(\"é\")@0-4 Identifier(\"x\")@5-6 Eof@6-6");
}

TEST(SqlParserTokenizer, TokenKinds) {
  struct Case { const char* sql; const char* want; };
  // Several rows pin where a number stops: "1e" has no exponent digits, so it splits into 1 and
  // the identifier e, and "1_x" ends before the underscore because no digit follows it. Quoting a
  // keyword makes it an identifier. In the backslash row the SQL holds a single backslash, which
  // the debug text prints doubled.
  const Case cases[] = {
      {"SELECT Select select SELECTS", "Select Select Select Identifier(\"SELECTS\")"},
      {"\"Select\" `from` \"\"", "Identifier(\"Select\") Identifier(\"from\") Identifier(\"\")"},
      {"x RLIKE 'a' REGEXP COLUMNS", "Identifier(\"x\") Regexp StringLit(\"a\") Regexp ColumnsKw"},
      {"'a\\b'", "StringLit(\"a\\\\b\")"},
      {"1.5e3 1e 1_000_000 1_x 1. 2E-2 .5", "FloatLit(1500.0) IntLit(1) Identifier(\"e\") IntLit(1000000) IntLit(1) "
                                            "Identifier(\"_x\") FloatLit(1.0) FloatLit(0.02) Dot IntLit(5)"},
      {"1e400 1e-400 9223372036854775807", "FloatLit(inf) FloatLit(0.0) IntLit(9223372036854775807)"},
      {"a <> b != c <= d >= e < f > g == h", "Identifier(\"a\") NotEq Identifier(\"b\") NotEq Identifier(\"c\") Le "
                                             "Identifier(\"d\") Ge Identifier(\"e\") Lt Identifier(\"f\") Gt "
                                             "Identifier(\"g\") Eq Eq Identifier(\"h\")"},
      {"-1 - -- c\n2 /**/ /", "Minus IntLit(1) Minus IntLit(2) Slash"},
      {"$rate $_x1 [*,;%+]", "Variable(\"rate\") Variable(\"_x1\") LBracket Star Comma Semicolon Percent Plus RBracket"},
      {"TRANSACTION recursive Explain", "Transaction Recursive Explain"},
  };
  for (const auto& c : cases) EXPECT_EQ(kinds(c.sql), c.want) << c.sql;
}

TEST(SqlParserTokenizer, Errors) {
  struct Case { const char* sql; const char* want; };
  // The reported byte is where the offending token starts, not where scanning gave up: the open
  // string in "x = 'abc" is reported at 4. An integer one above the signed 64-bit maximum is an
  // error rather than a float, and a bad multi-byte character is quoted whole.
  const Case cases[] = {
      {"x = 'abc", "Query parse error: Syntax error at byte 4: Unterminated string literal"},
      {"\"abc", "Query parse error: Syntax error at byte 0: Unterminated double-quoted identifier"},
      {"a `", "Query parse error: Syntax error at byte 2: Unterminated backtick-quoted identifier"},
      {"a /* b", "Query parse error: Unterminated block comment /* ... */"},
      {"9223372036854775808", "Query parse error: Syntax error at byte 0: Invalid number: 9223372036854775808"},
      {"x = 92_233_720_368_547_758_080", "Query parse error: Syntax error at byte 4: Invalid number: 92_233_720_368_547_758_080"},
      {"a ! b", "Query parse error: Syntax error at byte 2: Unexpected character: !"},
      {"$1", "Query parse error: Syntax error at byte 0: Unexpected character: $"},
      {"café", "Query parse error: Syntax error at byte 3: Unexpected character: é"},
      {"a\vb", "Query parse error: Syntax error at byte 1: Unexpected character: \v"},
  };
  for (const auto& c : cases) EXPECT_EQ(kinds(c.sql), c.want) << c.sql;
}

// Deterministic byte soup and truncations: the tokenizer must end with an
// answer (tokens ending in one Eof at the text length, or an error) and never
// read outside the text (the sanitizer build checks the reads).
TEST(SqlParserTokenizer, ArbitraryBytesNeverOverread) {
  const std::string alphabet = "abSELECT01_9.eE+-*/'\"`$,;()[]<>=!é\n\t /*--";
  // The seed is fixed so that a failure repeats on each run, and it must not be zero, because
  // these shifts and xors would then yield zero forever.
  uint64_t state = 0x9E3779B97F4A7C15ULL;
  auto next = [&] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  for (int round = 0; round < 20000; ++round) {
    std::string text;
    const size_t len = next() % 24;
    // About one byte in four is arbitrary and the rest come from the alphabet, picked bytewise, so
    // the two-byte letter can be cut in half.
    for (size_t i = 0; i < len; ++i) text.push_back(next() % 4 == 0 ? char(next() % 256) : alphabet[next() % alphabet.size()]);
    // A heap copy of exactly the text's size lets the sanitizer catch any over-read.
    std::unique_ptr<char[]> exact(new char[text.size() ? text.size() : 1]);
    // No terminating NUL is copied, so code that scans for one would run off the block.
    std::memcpy(exact.get(), text.data(), text.size());
    auto r = tokenize(std::string_view(exact.get(), text.size()));
    if (!r.ok()) continue;
    // This has to be a fatal check, since calling back() on an empty token list is undefined.
    ASSERT_FALSE(r->empty());
    EXPECT_EQ(r->back().kind, TokenKind::Eof);
    EXPECT_EQ(r->back().start, text.size());
    for (const auto& t : *r) EXPECT_LE(t.end, text.size());
  }
}

}  // namespace
}  // namespace zarn::sql
