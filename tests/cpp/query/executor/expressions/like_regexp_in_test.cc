/*
 * Checks LIKE matching, text-set membership and predicates over text columns. A pattern is
 * compiled once and then asked about whole texts, while the set takes its hash function from the
 * caller, which lets a test force collisions. The last test evaluates each expression on the same
 * data in two encodings and compares the rendered results, so it shows that they agree, not what
 * the answer is.
 */
#include <gtest/gtest.h>

#include "expression_test_util.h"
#include "query/executor/expressions/like_regexp_in.h"

namespace zarn::query {
namespace {

TEST(LikeMatcher, PatternShapes) {
  struct Case { const char* pattern; const char* text; bool want; };
  // An underscore takes one whole character, not one byte: "a_c" matches a, C3 A9, c. A backslash
  // before %, _ or another backslash makes it literal; before b it stands for itself.
  const Case cases[] = {
      {"abc", "abc", true},     {"abc", "abcd", false},   {"abc%", "abcd", true},   {"ABC%", "abcd", false},
      {"%abc", "xabc", true},   {"%abc%", "xabcx", true}, {"%%", "", true},         {"", "", true},
      {"", "a", false},         {"a_c", "abc", true},     {"a_c", "a\xC3\xA9" "c", true},
      {"a_c", "ac", false},     {"a_c", "abbc", false},   {"_", "\xC3\xA9", true},  {"_", "ab", false},
      {"a%b%c", "aXbYc", true}, {"a%b%c", "acb", false},  {"%a_", "xab", true},     {"%_x", "\xC3\xA9x", true},
      {"%_x", "\xC3\xA9", false}, {"a\\%", "a%", true},   {"a\\%", "ab", false},    {"a\\_b", "a_b", true},
      {"a\\_b", "axb", false},  {"a\\\\", "a\\", true},   {"a%", "a\nb", true},     {"a.c", "abc", false},
      {"(x)%", "(x)y", true},   {"%[%", "a[b", true},     {"a\\b", "a\\b", true},
  };
  for (const auto& c : cases) {
    auto m = LikeMatcher::compile(c.pattern);
    ASSERT_TRUE(m.ok()) << c.pattern;
    EXPECT_EQ(m->matches(c.text), c.want) << c.pattern << " on " << c.text;
  }
}

// A pattern that makes a backtracking matcher try every split of the text
// answers at once: matching runs in linear time.
TEST(LikeMatcher, PathologicalPatternOverLongText) {
  std::string pattern;
  // On a text of a's alone the thirty "%a" parts can be placed in a vast number of ways, and each
  // fails at the final b.
  for (int i = 0; i < 30; ++i) pattern += "%a";
  pattern += "%b";
  auto m = LikeMatcher::compile(pattern);
  ASSERT_TRUE(m.ok());
  EXPECT_FALSE(m->matches(std::string(100000, 'a')));
  EXPECT_TRUE(m->matches(std::string(100000, 'a') + "b"));
}

// Every text hashes alike: membership must still be decided by the values.
TEST(TextSet, HashCollisionsDoNotMakeMembers) {
  // "banana" has the hash and the length of "cherry", so neither can settle the answer.
  TextSet set({"apple", "cherry"}, [](std::string_view) { return size_t(7); });
  EXPECT_TRUE(set.contains("apple"));
  EXPECT_TRUE(set.contains("cherry"));
  EXPECT_FALSE(set.contains("banana"));
  EXPECT_FALSE(set.contains(""));
}

TEST(InList, DictionaryAndLargeColumnsAgreeWithPlainText) {
  std::vector<std::optional<std::string>> values;
  // Every seventh value is NULL and the rest repeat the texts "0" to "12", few enough to suit a
  // dictionary.
  for (int i = 0; i < 20000; ++i) values.push_back(i % 7 == 0 ? std::nullopt : std::optional(std::to_string(i % 13)));
  auto [plain, dict] = testing::plain_and_dictionary({{"c", testing::texts(values)}});
  for (const char* e : {"c IN ('1', '12', 'x')", "c NOT IN ('3')", "c LIKE '1%'", "c NOT LIKE '%2'",
                        "c REGEXP '^1[01]$'", "c = '5'", "c > '5'"}) {
    auto expr = testing::parse_expr(e);
    EXPECT_EQ(testing::eval_text(*plain, expr), testing::eval_text(*dict, expr)) << e;
  }
}

}  // namespace
}  // namespace zarn::query
