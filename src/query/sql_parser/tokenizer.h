// Tokens of the SQL dialect and the one-pass tokenizer.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace zarn::sql {

// Token kinds; the order is fixed (comparison tokens map to comparison
// operators by position, and the parsers compare kinds by number).
enum class TokenKind : uint8_t {
  // Keywords (Variable at 73 is the $name token, not a keyword).
  Select, From, Where, And, Or, Not, As, Distinct, Order, By, Asc, Desc, Limit, Offset, Nulls,
  First, Last, Like, In, Between, Is, Null, Group, Having, Count, Sum, Avg, Min, Max, True,
  False, Regexp, Over, Partition, Join, Left, Right, Full, Inner, Outer, Cross, On, Union,
  Intersect, Except, All, Exists, Cast, Case, When, Then, Else, End, Create, Drop, View, Table,
  Alter, Add, Column, Rename, To, If, Truncate, Index, Unique, Using, Insert, Into, Values,
  Delete, Update, Set, Variable, Begin, Commit, Rollback, Transaction, Read, Exclude, Replace,
  ColumnsKw, With, Explain, Recursive,
  // Punctuation and operators.
  Star, Comma, Dot, LParen, RParen, Semicolon, Eq, NotEq, Lt, Le, Gt, Ge, Plus, Minus, Slash,
  Percent, LBracket, RBracket,
  // Data tokens and the end.
  Identifier, StringLit, IntLit, FloatLit, Eof,
};

std::string_view token_kind_name(TokenKind kind);

// A token with its byte span [start, end) in the (rewritten) SQL text.
// `text` is the payload of Variable, Identifier and StringLit.
struct Token {
  TokenKind kind = TokenKind::Eof;
  std::string text;
  int64_t int_value = 0;
  double float_value = 0;
  size_t start = 0;
  size_t end = 0;

  bool is(TokenKind k) const { return kind == k; }
  // True for an Identifier whose text equals `word` ignoring ASCII case.
  bool is_word(std::string_view word) const;
  // Identifier(" x"), IntLit(42), Select, ...
  std::string debug_text() const;
};

// Every parse failure: an invalid-input error whose message is the display
// text "Query parse error: {message}".
Error parse_error(std::string_view message);

Result<std::vector<Token>> tokenize(std::string_view text);

}  // namespace zarn::sql
