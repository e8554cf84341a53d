#include "fts/analyzer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zarn::fts {
namespace {

// The tokens of a text as strings, in text order.
std::vector<std::string> token_strings(const AnalyzedDocument& doc) {
  std::vector<std::string> out;
  for (uint32_t t : doc.tokens) out.push_back(t == 0 ? "|" : doc.terms.at(t - 1));
  return out;
}

TEST(Analyzer, TokenTable) {
  struct Case {
    const char* text;
    std::vector<std::string> tokens;
  };
  const std::vector<Case> cases = {
      {"The quick-brown fox_1, A b", {"the", "quick", "brown", "fox_1"}},
      {"", {}},
      {"HELLO World", {"hello", "world"}},
      {"\xEF\xBC\xA8\xEF\xBC\xA5\xEF\xBC\xAC\xEF\xBC\xAC\xEF\xBC\xAF", {"hello"}},  // full-width
      {"can't stop", {"can", "stop"}},
      {"caf\xC3\xA9 can't", {"caf\xC3\xA9", "can't"}},
      {"e.g.", {}},
      {"3.14 pi", {"14", "pi"}},
      {"3.14 \xC3\xA9t\xC3\xA9", {"3.14", "\xC3\xA9t\xC3\xA9"}},
      {"__ x", {"__"}},
      {"__ \xC3\xA9t\xC3\xA9", {"\xC3\xA9t\xC3\xA9"}},
      {"2024 year 42", {"2024", "year", "42"}},
      // 東京都
      {"\xE6\x9D\xB1\xE4\xBA\xAC\xE9\x83\xBD", {"\xE6\x9D\xB1", "\xE4\xBA\xAC", "\xE9\x83\xBD"}},
      // a東: the one-letter Latin word goes, the CJK character stays.
      {"a\xE6\x9D\xB1", {"\xE6\x9D\xB1"}},
      // Emoji are neither letters nor digits.
      {"fun \xF0\x9F\x98\x80 \xC3\xBC" "ber", {"fun", "\xC3\xBC" "ber"}},
      // e + combining acute composes to é under NFKC.
      {"cafe\xCC\x81 time", {"caf\xC3\xA9", "time"}},
      // Case folding of non-ASCII letters; sigma is lowered without the final form.
      {"\xC3\x84PFEL \xCE\xA3\xCE\x9F\xCE\xA6\xCE\x9F\xCE\xA3", {"\xC3\xA4pfel", "\xCF\x83\xCE\xBF\xCF\x86\xCE\xBF\xCF\x83"}},
      // İ lowers to i + combining dot above.
      {"\xC4\xB0stanbul \xC3\xA9", {"i\xCC\x87stanbul"}},
  };
  for (const Case& c : cases) {
    AnalyzedDocument doc = analyze_text(c.text);
    EXPECT_EQ(token_strings(doc), c.tokens) << c.text;
    // Terms are distinct, sorted by byte, and every token names one.
    for (size_t i = 1; i < doc.terms.size(); ++i) EXPECT_LT(doc.terms[i - 1], doc.terms[i]) << c.text;
    for (uint32_t t : doc.tokens) EXPECT_LE(t, doc.terms.size()) << c.text;
  }
}

TEST(Analyzer, WorkedExampleNumbering) {
  AnalyzedDocument doc = analyze_text("The quick-brown fox_1, A b");
  EXPECT_EQ(doc.terms, (std::vector<std::string>{"brown", "fox_1", "quick", "the"}));
  EXPECT_EQ(doc.tokens, (std::vector<uint32_t>{4, 3, 1, 2}));
  EXPECT_EQ(analyze_text("apple APPLE apple").tokens, (std::vector<uint32_t>{1, 1, 1}));
}

TEST(Analyzer, CjkNgramsEnterVocabularyOnly) {
  AnalyzedDocument doc = analyze_text("\xE6\x9D\xB1\xE4\xBA\xAC\xE9\x83\xBD");  // 東京都
  EXPECT_EQ(doc.terms.size(), 6u);  // 3 characters, 2 bigrams, 1 trigram
  EXPECT_EQ(doc.tokens.size(), 3u);
  // A run of five distinct ideographs with max_ngram 3: 5 + 4 + 3 entries.
  AnalyzedDocument five = analyze_text("\xE4\xB8\x80\xE4\xBA\x8C\xE4\xB8\x89\xE5\x9B\x9B\xE4\xBA\x94", 3, 2);
  EXPECT_EQ(five.terms.size(), 12u);
  EXPECT_EQ(five.tokens.size(), 5u);
  // One character adds nothing beyond itself.
  EXPECT_EQ(analyze_text("x \xE6\x9D\xB1 y\xC3\xA9").terms.size(), 2u);
}

TEST(Analyzer, ColumnsShareOneCollector) {
  AnalysisCollector collector;
  tokenize_into(collector, "alpha beta", 3, 2);
  collector.tokens.push_back(0);
  tokenize_into(collector, "gamma alpha", 3, 2);
  AnalyzedDocument doc = finish_analysis(std::move(collector));
  EXPECT_EQ(token_strings(doc), (std::vector<std::string>{"alpha", "beta", "|", "gamma", "alpha"}));
}

}  // namespace
}  // namespace zarn::fts

namespace zarn::fts {
namespace {

TEST(Analyzer, TermsLongerThanReadersAcceptAreDropped) {
  const std::string longest(kMaxTermBytes, 'a');
  EXPECT_EQ(analyze_text(longest + " ok").terms, (std::vector<std::string>{longest, "ok"}));
  EXPECT_EQ(analyze_text(longest + "a ok").terms, (std::vector<std::string>{"ok"}));
  const std::string unicode = std::string(kMaxTermBytes - 1, 'a') + "\xC3\xA9";  // one byte too long
  EXPECT_EQ(analyze_text(unicode + " ok").terms, (std::vector<std::string>{"ok"}));
}

}  // namespace
}  // namespace zarn::fts
