/*
 * Checks the compiled LIKE matcher against a simple dynamic-programming matcher on thousands of
 * random pattern and text pairs. LikePattern::compile runs first, and the compiled pattern then
 * answers matches or exact_text. The random pieces are short and chosen to collide often, so both
 * matching and failing pairs occur. Further tests cover patterns without wildcards and long texts
 * with repeated runs.
 */
#include "data/like_pattern.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "data/utf8.h"

namespace zarn::data {
namespace {

// A reference matcher by dynamic programming over characters: slow, and
// plainly right.
bool reference_like(std::string_view pattern, std::string_view text) {
  // Char matches exactly the bytes in c, One matches any single character, and Run matches any
  // number of characters, including none.
  struct Token { enum { Char, One, Run } kind; std::string c; };
  std::vector<Token> tokens;
  auto next_char = [](std::string_view s, size_t i) {
    // A length of 0 marks bytes that do not form a character. Taking one byte then keeps the loops
    // moving forward.
    const size_t n = utf8_sequence_length(s, i);
    return std::string(s.substr(i, n ? n : 1));
  };
  for (size_t i = 0; i < pattern.size();) {
    // A backslash escapes only %, _ or another backslash. Before anything else, or at the end of
    // the pattern, it stands for itself.
    if (pattern[i] == '\\' && i + 1 < pattern.size() &&
        (pattern[i + 1] == '%' || pattern[i + 1] == '_' || pattern[i + 1] == '\\')) {
      tokens.push_back({Token::Char, std::string(1, pattern[i + 1])});
      i += 2;
    } else if (pattern[i] == '%' || pattern[i] == '_') {
      tokens.push_back({pattern[i] == '%' ? Token::Run : Token::One, {}});
      ++i;
    } else {
      tokens.push_back({Token::Char, next_char(pattern, i)});
      i += tokens.back().c.size();
    }
  }
  std::vector<std::string> chars;
  for (size_t i = 0; i < text.size(); i += chars.back().size()) chars.push_back(next_char(text, i));
  // can[j][k]: tokens [0, j) match characters [0, k).
  std::vector<std::vector<char>> can(tokens.size() + 1, std::vector<char>(chars.size() + 1, 0));
  can[0][0] = 1;
  for (size_t j = 1; j <= tokens.size(); ++j) {
    const Token& t = tokens[j - 1];
    for (size_t k = 0; k <= chars.size(); ++k) {
      // A run either matches nothing, so the answer is that of the tokens before it, or takes one
      // more character after already matching k - 1. For "a%" on "ab", the run is true at k = 1 by
      // the first rule and at k = 2 by the second. Column 0 matters too, because it lets "%" match
      // empty text.
      if (t.kind == Token::Run) can[j][k] = can[j - 1][k] || (k > 0 && can[j][k - 1]);
      else if (k > 0) can[j][k] = can[j - 1][k - 1] && (t.kind == Token::One || t.c == chars[k - 1]);
    }
  }
  return can[tokens.size()][chars.size()];
}

TEST(LikePattern, AgreesWithAReferenceOverRandomPatternsAndTexts) {
  // Pieces of patterns and texts that meet the shapes' edges: wildcards at
  // either end, escapes, repeated runs, two-byte characters, line feeds,
  // regular-expression characters.
  const std::vector<std::string> pattern_bits = {"a", "b", "ab", "%", "%", "_", "\\%", "\\_", "\\\\", "\\",
                                                 "\xC3\xA9", ".", "*", "\n", "(", "ba"};
  const std::vector<std::string> text_bits = {"a", "b", "ab", "%", "_", "\\", "\xC3\xA9", ".", "*", "\n", "(", "ba"};
  std::mt19937 rng(7);
  auto pick = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
  for (int round = 0; round < 4000; ++round) {
    std::string pattern, text;
    // The piece count runs from 0 to 5 here and from 0 to 7 for texts, so empty patterns and empty
    // texts are covered as well.
    for (size_t n = pick(6); n > 0; --n) pattern += pattern_bits[pick(pattern_bits.size())];
    for (size_t n = pick(8); n > 0; --n) text += text_bits[pick(text_bits.size())];
    auto compiled = LikePattern::compile(pattern);
    ASSERT_TRUE(compiled.ok()) << pattern;
    EXPECT_EQ(compiled->matches(text), reference_like(pattern, text)) << "'" << pattern << "' on '" << text << "'";
  }
}

TEST(LikePattern, ExactTextOnlyWithoutWildcards) {
  // The exact text has its escapes removed, so a\%c gives a%c. An empty pattern has an exact text,
  // the empty string, which differs from having none.
  struct Case { const char* pattern; std::optional<std::string> exact; };
  const Case cases[] = {{"abc", "abc"}, {"a\\%c", "a%c"}, {"", ""}, {"a%", std::nullopt}, {"_", std::nullopt},
                        {"%", std::nullopt}};
  for (const auto& c : cases) {
    auto p = LikePattern::compile(c.pattern);
    ASSERT_TRUE(p.ok());
    auto got = p->exact_text();
    EXPECT_EQ(got ? std::optional<std::string>(std::string(*got)) : std::nullopt, c.exact) << c.pattern;
  }
}

// Patterns that make a backtracking matcher try every split of a long text
// finish: matching stays linear (no timing asserted; a quadratic matcher
// would take hours over a megabyte).
TEST(LikePattern, ManyRunsOverAMegabyteOfText) {
  const std::string text(1 << 20, 'a');
  for (const char* pattern : {"%a%a%a%a%b", "%a%a%a%a%a%", "a%a%a%a%ab", "%aaaaaaaaaaaaaaaaaaaaaaab%", "%a_a%b"}) {
    auto p = LikePattern::compile(pattern);
    ASSERT_TRUE(p.ok());
    // The text holds only the letter a, so the four patterns that need a b must fail after
    // considering all of it.
    EXPECT_EQ(p->matches(text), std::string(pattern) == "%a%a%a%a%a%") << pattern;
    // With a b appended those patterns match, which shows that the earlier failures came from the
    // missing letter alone.
    EXPECT_TRUE(p->matches(text + "b") || std::string(pattern).ends_with("%")) << pattern;
  }
}

}  // namespace
}  // namespace zarn::data
