/*
 * Runs queries through the boolean language and the fuzzy search on small in-memory engines and
 * compares the documents or error text with fixed answers. The query table shares one engine,
 * whose search counter is checked after the last query. The fuzzy test calls the candidate finder
 * on a plain word list, then the whole search, whose last step relies on a document and a config
 * change made midway. The final test holds the candidate finder against a slow, complete distance
 * table over seeded random words.
 */
#include "fts/query_language.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <random>
#include <shared_mutex>
#include <string>
#include <vector>

#include "fts/fuzzy.h"
#include "fts_test_support.h"

namespace zarn::fts {
namespace {

// A null `error` means the query must succeed. `ids` is then compared in order with the set's
// iteration, so list it ascending.
struct QueryCase {
  const char* query;
  std::vector<uint64_t> ids;  // ignored when `error` is set
  const char* error = nullptr;
};

TEST(FtsQueryLanguage, TableOfQueries) {
  FtsEngine engine;
  // Document 5 reverses the words of 4 to tell a phrase from plain words, and 6 holds "ordog" so
  // that "cat ORdog" has something to match as two ordinary words.
  index_texts(engine, {1, 2, 3, 4, 5, 6, 7},
              {"cat dog", "cat", "dog", "new york city", "york new", "ordog cat", "東京 タワー"});
  // Quotes ask for word order when the phrase stands alone, but with "OR dog" added document 5,
  // "york new", matches too. Likewise "cat*" alone is read as the word cat, while next to an
  // operator it is an error. A query with only negated terms selects nothing.
  const std::vector<QueryCase> cases = {
      {"cat dog", {1}},
      {"cat AND dog", {1}},
      {"cat OR dog", {1, 2, 3, 6}},
      {"cat Or dog", {1, 2, 3, 6}},
      {"cat oR dog", {1, 2, 3, 6}},
      {"cat ORdog", {6}},
      {"cat -dog", {2, 6}},
      {"cat NOT dog", {2, 6}},
      {"NOT dog", {}},
      {"-dog", {}},
      {"-dog OR -cat", {}},
      {"cat NOT OR dog", {1, 2, 3, 6}},
      {"--cat", {}},
      {"\"new york\"", {4}},
      {"new york", {4, 5}},
      {"\"new york", {4, 5}},
      {"new york\"", {4, 5}},
      {"\"new york\" OR dog", {1, 3, 4, 5}},
      {"title:cat", {}},
      {"cat*", {1, 2, 6}},
      {"cat +", {1, 2, 6}},
      {"", {}},
      {"   ", {}},
      {"x+y", {}},
      {"東京", {7}},
      {"cat OR", {}, "FTS query ends with an operator"},
      {"cat NOT", {}, "FTS query ends with an operator"},
      {"cat OR OR dog", {}, "FTS query has OR without a left operand"},
      {"OR cat", {}, "FTS query has OR without a left operand"},
      {"cat* OR dog", {}, "Unsupported FTS query operator in 'cat*'"},
      {"title:cat -dog", {}, "Unsupported FTS query operator in 'title:cat'"},
      {"cat -", {}, "Empty FTS query term"},
      {"cat OR +", {}, "Empty FTS query term"},
  };
  for (const QueryCase& c : cases) {
    auto found = fts_query_documents(engine, c.query);
    if (c.error) {
      ASSERT_FALSE(found.ok()) << c.query;
      EXPECT_EQ(found.error().message, std::string("ZarnFTS index error: ") + c.error) << c.query;
    } else {
      ASSERT_TRUE(found.ok()) << c.query;
      EXPECT_EQ(ids_of(**found), c.ids) << c.query;
    }
  }
  // Queries that fail or are empty count as searches too, so the counter equals the number of
  // rows.
  EXPECT_EQ(engine.search_count.load(), cases.size());
}

TEST(FtsFuzzySearch, CandidatesAndPasses) {
  // Distance and similarity over scalar values, with the length cut-off.
  const std::vector<std::string> vocabulary = {"apple", "apply", "ab", "xy", "naïve", "banana"};
  // One insertion turns "aple" into "apple": 1 - 1/5 = 0.8. "apply" needs two edits, giving 1 -
  // 2/5 = 0.6, below the threshold.
  auto cands = fuzzy_term_candidates(vocabulary, "aple", 2, 0.7);
  ASSERT_EQ(cands.size(), 1u);
  EXPECT_EQ(cands[0].term, "apple");
  EXPECT_EQ(cands[0].distance, 1u);
  EXPECT_DOUBLE_EQ(cands[0].similarity, 0.8);
  // Counting bytes would fail here: ï takes two, so the distance would be 2 over 6 bytes, about
  // 0.67. As scalar values it is 1 over 5, or 0.8.
  EXPECT_EQ(fuzzy_term_candidates(vocabulary, "naive", 2, 0.7).size(), 1u);
  EXPECT_TRUE(fuzzy_term_candidates(vocabulary, "cd", 2, 0.1).empty());
  EXPECT_EQ(fuzzy_term_candidates(vocabulary, "cd", 2, 0.0).size(), 2u);  // ab and xy at distance 2
  EXPECT_TRUE(fuzzy_term_candidates(vocabulary, "aple", 0, 0.0).empty());

  FtsEngine engine;
  index_texts(engine, {1, 2, 3}, {"apple pie", "apply cake", "cd"});
  auto run = [&](std::string_view q, size_t min_results) { return ids_of(**fts_fuzzy_search(engine, q, min_results)); };
  EXPECT_EQ(run("aple", 1), (std::vector<uint64_t>{1}));      // apply has similarity 0.6
  EXPECT_EQ(run("aple", 2), (std::vector<uint64_t>{1, 2}));  // found once the threshold is 0.6
  EXPECT_EQ(run("apple", 1), (std::vector<uint64_t>{1}));  // the exact answer is enough
  EXPECT_EQ(run("apple", 0), (std::vector<uint64_t>{1}));
  EXPECT_EQ(run("aple pie", 1), (std::vector<uint64_t>{1}));
  EXPECT_EQ(run("ab", 1), (std::vector<uint64_t>{3}));  // only the last pass, at threshold 0
  // Every word needs a match, so one word without a near term empties the whole answer.
  EXPECT_EQ(run("aple zzzzzzzz", 1), (std::vector<uint64_t>{}));
  // A boolean query too small is retried as plain terms: "or" must match too.
  EXPECT_EQ(run("apple OR cake", 2), (std::vector<uint64_t>{1, 2}));
  // Two documents satisfy the OR but three are asked for, so the empty answer of the plain-term
  // retry replaces them.
  EXPECT_EQ(run("apple OR cake", 3), (std::vector<uint64_t>{}));
  // Terms indexed since the snapshot are candidates; max_candidates 0 still takes the best one.
  index_texts(engine, {4}, {"applet"});
  {
    // The inner block releases the exclusive lock before the next search runs on this thread.
    std::unique_lock lock(engine.config_lock);
    engine.config.max_candidates = 0;
  }
  // "applet" is one edit away (1 - 1/6, about 0.83) and beats "apple", which is two edits away at
  // 0.6.
  EXPECT_EQ(run("aplet", 1), (std::vector<uint64_t>{4}));
}

// The row cut-off and the length test only skip terms beyond the distance:
// the candidates are those of the full distance table.
TEST(FtsFuzzySearch, CandidatesEqualTheFullDistanceTable) {
  auto full_distance = [](const std::u32string& a, const std::u32string& b) {
    // d[i][j] is the least number of edits turning the first i letters of a into the first j of b.
    // Row and column 0 are pure insertions or deletions.
    std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
    for (size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
    for (size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
    for (size_t i = 1; i <= a.size(); ++i)
      for (size_t j = 1; j <= b.size(); ++j)
        d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
    return d[a.size()][b.size()];
  };
  // The letters take one, two or three bytes in UTF-8, so a distance counted in bytes would
  // disagree with the table.
  const std::u32string letters = U"abcé東";
  std::mt19937 rng(5);
  auto word = [&] {
    std::u32string w(1 + rng() % 6, U'a');
    for (char32_t& c : w) c = letters[rng() % letters.size()];
    return w;
  };
  auto utf8 = [](const std::u32string& w) {
    std::string out;
    // Only the forms up to three bytes are built, which covers this alphabet: é, 0xE9, becomes C3
    // A9. A letter above U+FFFF would need a fourth branch.
    for (char32_t c : w) {
      if (c < 0x80) out += char(c);
      else if (c < 0x800) out += {char(0xC0 | (c >> 6)), char(0x80 | (c & 0x3F))};
      else out += {char(0xE0 | (c >> 12)), char(0x80 | ((c >> 6) & 0x3F)), char(0x80 | (c & 0x3F))};
    }
    return out;
  };
  std::vector<std::u32string> words(300);
  std::vector<std::string> vocabulary;
  for (auto& w : words) {
    w = word();
    vocabulary.push_back(utf8(w));
  }
  for (int round = 0; round < 40; ++round) {
    const std::u32string q = word();
    const size_t max_distance = rng() % 4;
    const double threshold = (rng() % 11) / 10.0;
    std::vector<std::string> want;
    for (size_t i = 0; i < words.size(); ++i) {
      const size_t d = full_distance(q, words[i]);
      // Keep this in double precision: a similarity can fall right on a threshold, as 1 - 1/5 does
      // on 8/10, and both limits are inclusive.
      const double sim = 1.0 - double(d) / double(std::max<size_t>({q.size(), words[i].size(), 1}));
      if (d <= max_distance && sim >= threshold) want.push_back(vocabulary[i]);
    }
    std::vector<std::string> got;
    for (const FuzzyCandidate& c : fuzzy_term_candidates(vocabulary, utf8(q), max_distance, threshold)) got.push_back(c.term);
    // The vectors are compared whole, so candidates must come in vocabulary order, with a repeated
    // word listed once per occurrence.
    EXPECT_EQ(got, want) << utf8(q) << " " << max_distance << " " << threshold;
  }
}

}  // namespace
}  // namespace zarn::fts
