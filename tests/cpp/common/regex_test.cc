/*
 * Checks the Regex wrapper over RE2: matching, replacement, group extraction and the errors for
 * bad input. Patterns are compiled first, and a compile result is dereferenced once it is known to
 * be ok; failures come back as InvalidInput values. The last test alternates the wrapper with
 * Arrow's own regex kernels in one process to show that the two do not disturb each other.
 */
#include <gtest/gtest.h>

#include <arrow/api.h>
#include <arrow/compute/api.h>

#include "common/arrow_support.h"
#include "common/memory.h"
#include "common/regex.h"

namespace zarn {
namespace {

TEST(Regex, MatchesTable) {
  struct Case { const char* pattern; const char* text; bool full, partial; };
  const Case cases[] = {
      {"a+b", "aaab", true, true},
      {"a+b", "xaabx", false, true},
      {"a+b", "ba", false, false},
      {"^\\d{3}-\\d{4}$", "555-1234", true, true},
      {"(?i)hello", "say HeLLo", false, true},
      {"", "", true, true},
      {"", "abc", false, true},
      {"x*", "", true, true},
      // UTF-8: "." is one code point, not one byte.
      {"caf.", "café", true, true},
      {"^.{4}$", "café", true, true},
      {"\\p{Greek}+", "αβγ", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern);
    auto re = Regex::compile(c.pattern);
    ASSERT_TRUE(re.ok()) << re.error().message;
    EXPECT_EQ(re->pattern(), c.pattern);
    EXPECT_EQ(re->full_match(c.text), c.full) << c.text;
    EXPECT_EQ(re->partial_match(c.text), c.partial) << c.text;
  }
  // Text with an embedded NUL is matched in full, not cut at the NUL.
  auto nul = Regex::compile("a\\x00b");
  ASSERT_TRUE(nul.ok());
  // The explicit length 3 is needed, since a view made from the bare literal would end at the NUL.
  EXPECT_TRUE(nul->full_match(std::string_view("a\0b", 3)));
}

TEST(Regex, InvalidPatternIsInvalidInputWithReason) {
  // An unclosed group, a doubled star, a reversed range, an unsupported escape, and a repeat count
  // above RE2's limit of 1000.
  for (const char* bad : {"(abc", "a**", "[z-a]", "\\8", "x{1001}"}) {
    SCOPED_TRACE(bad);
    auto re = Regex::compile(bad);
    ASSERT_FALSE(re.ok());
    EXPECT_EQ(re.error().kind, ErrorKind::InvalidInput);
    EXPECT_NE(re.error().message.find(bad), std::string::npos) << re.error().message;
  }
  // RE2's own reason is passed on.
  auto re = Regex::compile("(abc");
  EXPECT_NE(re.error().message.find("missing )"), std::string::npos) << re.error().message;
}

TEST(Regex, ReplaceAll) {
  struct Case { const char* pattern; const char* text; const char* rewrite; const char* want; };
  // In a rewrite, \1 and \2 insert groups and a doubled backslash stands for one. "x*" matches the
  // empty string before a, before b and at the end of "ab", hence three dashes.
  const Case cases[] = {
      {"o", "foo boo", "0", "f00 b00"},
      {"(\\w+)@(\\w+)", "ann@x bob@y", "\\2:\\1", "x:ann y:bob"},
      {"\\s+", "  a  b ", " ", " a b "},
      {"z", "abc", "Z", "abc"},
      {"é", "été", "e", "ete"},
      {"x*", "ab", "-", "-a-b-"},
      {"a", "aa", "\\\\", "\\\\"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern);
    auto re = Regex::compile(c.pattern);
    ASSERT_TRUE(re.ok());
    auto got = re->replace_all(c.text, c.rewrite);
    ASSERT_TRUE(got.ok()) << got.error().message;
    EXPECT_EQ(*got, c.want);
  }
  auto re = Regex::compile("(a)");
  ASSERT_TRUE(re.ok());
  // The first rewrite names group 2 where the pattern has one group; the second ends in a
  // backslash with nothing after it.
  for (const char* bad : {"\\2", "x\\"}) {
    auto got = re->replace_all("a", bad);
    ASSERT_FALSE(got.ok()) << bad;
    EXPECT_EQ(got.error().kind, ErrorKind::InvalidInput);
  }
}

TEST(Regex, ExtractGroups) {
  auto re = Regex::compile("(\\d+)-(\\d+)?x|(q)");
  ASSERT_TRUE(re.ok());
  EXPECT_EQ(re->group_count(), 3);
  const std::string text = "id 12-34x and 5-x";
  // Group 0 is the whole match. The search takes the first match, "12-34x" at offset 3, and not
  // the later "5-x".
  auto whole = re->extract(text, 0);
  ASSERT_TRUE(whole.ok());
  ASSERT_TRUE(whole->has_value());
  EXPECT_EQ(**whole, "12-34x");
  EXPECT_EQ((*whole)->data(), text.data() + 3);  // a view into the text
  EXPECT_EQ(**re->extract(text, 2), "34");
  // A group outside the match: empty; no match at all: nullopt.
  EXPECT_EQ(**re->extract("5-x", 2), "");
  EXPECT_EQ(**re->extract("5-x", 3), "");
  EXPECT_FALSE(re->extract("nothing", 1)->has_value());
  // With three groups, 0 to 3 are valid, so these are the nearest indices outside on either side.
  for (int bad : {-1, 4}) {
    auto got = re->extract(text, bad);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().kind, ErrorKind::InvalidInput);
  }
}

// pyarrow's compute library carries its own RE2. Running its regex kernels
// before and after ours in one process shows neither binds to the other's.
TEST(Regex, CoexistsWithArrowRegexKernels) {
  ASSERT_TRUE(ensure_arrow_compute().ok());
  arrow::StringBuilder builder(memory::arrow_pool());
  ASSERT_TRUE(builder.AppendValues({"aab", "xyz", "café"}).ok());
  std::shared_ptr<arrow::Array> input;
  ASSERT_TRUE(builder.Finish(&input).ok());

  auto arrow_matches = [&] {
    arrow::compute::MatchSubstringOptions options("a+b|caf.");
    auto out = arrow::compute::CallFunction("match_substring_regex", {input}, &options);
    // Returns the error text instead of flags, so a failed call shows its reason in the comparison
    // with "101".
    if (!out.ok()) return out.status().ToString();
    auto flags = std::static_pointer_cast<arrow::BooleanArray>(out->make_array());
    std::string got;
    for (int64_t i = 0; i < flags->length(); ++i) got += flags->Value(i) ? '1' : '0';
    return got;
  };
  // One digit per row: "aab" contains a+b, "xyz" matches neither branch, and "café" matches caf.
  // with its two-byte last letter.
  EXPECT_EQ(arrow_matches(), "101");

  auto re = Regex::compile("a+b|caf.");
  ASSERT_TRUE(re.ok());
  EXPECT_TRUE(re->full_match("café"));
  EXPECT_FALSE(re->partial_match("xyz"));
  // \0 inserts the whole match, and the unmatched "!" is carried over.
  EXPECT_EQ(*re->replace_all("aab!", "<\\0>"), "<aab>!");

  // Repeats the first call after our regex has compiled and run, so that both orders of use are
  // covered.
  EXPECT_EQ(arrow_matches(), "101");
  arrow::compute::ReplaceSubstringOptions replace("a+", "-");
  auto replaced = arrow::compute::CallFunction("replace_substring_regex", {input}, &replace);
  ASSERT_TRUE(replaced.ok()) << replaced.status().ToString();
  auto texts = std::static_pointer_cast<arrow::StringArray>(replaced->make_array());
  // a+ takes both letters of "aab" at once, giving a single dash.
  EXPECT_EQ(texts->GetView(0), "-b");
  EXPECT_EQ(texts->GetView(2), "c-fé");
}

}  // namespace
}  // namespace zarn
