// Scoring from stored lengths and term frequencies: the table itself, and
// searches that must answer exactly as scoring from the token lists does.
#include "fts/term_frequencies.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "fts/files/storage.h"
#include "fts/files/wal.h"
#include "fts/query.h"
#include "fts_test_support.h"

namespace zarn::fts {
namespace {

std::vector<uint8_t> counts_of(const TermFrequencies& table, uint32_t number) {
  std::optional<TermFrequencies::Term> term = table.term(number);
  EXPECT_TRUE(term.has_value());
  return term ? std::vector<uint8_t>(term->counts, term->counts + term->size) : std::vector<uint8_t>{};
}

TEST(TermFrequencies, LengthsCountsAndBlockBounds) {
  std::vector<std::vector<uint32_t>> lists = {{1, 2, 1, 0, 3}, {}, {2, 2}, {4, 0, 0}};
  // Term 5 in 70 lists (two blocks), the shortest of the second block 3 long.
  for (uint32_t i = 0; i < 70; ++i) {
    std::vector<uint32_t> list(i < 64 ? 10 : 3 + i % 2, 7);
    list[0] = 5;
    if (i == 66) list[1] = 5;
    lists.push_back(list);
  }
  lists.push_back(std::vector<uint32_t>(300, 6));  // more than a count holds
  std::vector<uint64_t> ids;
  for (uint64_t i = 0; i < lists.size(); ++i) ids.push_back(10 * i + (i % 3));
  const TermFrequencies table = TermFrequencies::build(lists, ids);
  ASSERT_TRUE(table.built());
  EXPECT_EQ(table.length(0), 4u);
  EXPECT_EQ(table.length(1), 0u);
  EXPECT_EQ(table.length(3), 1u);
  EXPECT_EQ(counts_of(table, 1), (std::vector<uint8_t>{2}));
  EXPECT_EQ(counts_of(table, 2), (std::vector<uint8_t>{1, 2}));
  EXPECT_EQ(counts_of(table, 6), (std::vector<uint8_t>{TermFrequencies::kSaturated}));
  EXPECT_TRUE(counts_of(table, 8).empty());  // beyond every list
  const TermFrequencies::Term five = *table.term(5);
  ASSERT_EQ(five.size, 70u);
  EXPECT_EQ(five.counts[66], 2);
  EXPECT_EQ(five.blocks[0].shortest, 10u);
  EXPECT_EQ(five.blocks[0].most, 1);
  EXPECT_EQ(five.blocks[1].shortest, 3u);
  EXPECT_EQ(five.blocks[1].most, 2);
  EXPECT_EQ(five.blocks[0].first, ids[4]);
  EXPECT_EQ(five.blocks[1].first, ids[4 + 64]);
  EXPECT_EQ(table.term(6)->blocks[0].most, TermFrequencies::kSaturated);

  // Numbers far beyond the tokens build no table (and no huge one).
  EXPECT_FALSE(TermFrequencies::build({{4000000000u}}, {1}).built());
}

// Documents over a skewed vocabulary, with runs of identical documents
// (equal scores, so ties cross block edges), one word repeated past what a
// stored count holds, and CJK text (terms that are n-grams only).
std::vector<std::string> corpus(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<std::string> out;
  for (size_t i = 0; i < n; ++i) {
    std::string text;
    if (i % 9 == 4) {
      text = "w1 w2 w3 w1";
    } else if (i % 97 == 5) {
      text = "東京 大阪 w2";
    } else {
      for (int w = 0, len = 1 + int(rng() % 30); w < len; ++w) {
        const double u = std::uniform_real_distribution<double>(0, 1)(rng);
        text += "w" + std::to_string(static_cast<int>(u * u * u * 20)) + " ";
      }
    }
    if (i == 77) {
      for (int r = 0; r < 300; ++r) text += " w7";
    }
    out.push_back(text);
  }
  return out;
}

using Ids = std::vector<uint64_t>;

struct FrequencyScoring : FtsFilesTest {
  // Every query, ranked under several limits and cut at several counts,
  // answers the same with the stored frequencies as from the token lists.
  void expect_roads_agree(FtsEngine& engine, const std::string& state) {
    const std::vector<std::string> queries = {"w0", "w1", "w2", "w7", "w19", "東", "東京", "\"w1\"", "w1 w2", "absent"};
    const uint64_t stored_before = engine.frequency_scored.load();
    for (const std::string& q : queries) {
      auto both = [&](const std::function<Result<std::vector<ScoredDocument>>(uint64_t&)>& search) {
        uint64_t unscored_on = 7, unscored_off = 7;
        engine.frequency_scoring = true;
        Result<std::vector<ScoredDocument>> on = search(unscored_on);
        engine.frequency_scoring = false;
        Result<std::vector<ScoredDocument>> off = search(unscored_off);
        engine.frequency_scoring = true;
        ASSERT_TRUE(on.ok() && off.ok()) << state << " " << q;
        EXPECT_EQ(*on, *off) << state << " " << q;
        EXPECT_EQ(unscored_on, unscored_off) << state << " " << q;
      };
      for (size_t limit : {size_t{1}, size_t{10}, size_t{150}, SIZE_MAX}) {
        both([&](uint64_t& u) { return fts_search_ranked(engine, q, limit, u); });
      }
      for (size_t count : {size_t{1}, size_t{10}}) {
        both([&](uint64_t& u) { return fts_search_at_least(engine, q, count, u); });
      }
    }
    // The one-word queries of terms the documents hold as tokens took the
    // stored road (six of them, each searched six ways).
    EXPECT_EQ(engine.frequency_scored.load() - stored_before, 6u * 6u) << state;
  }

  // The delta layer over a base: replaced, new and removed documents.
  static void change(FtsEngine& engine, const Ids& ids) {
    index_texts(engine, {ids[3], ids[13], ids[40], 900000}, {"w1 w1 w1", "w0", "東京", "w1 w2 w3 w1"});
    fts_engine_remove_documents(engine, {ids[4], ids[22], ids[41], 900000});
  }
};

TEST_F(FrequencyScoring, AnswersAsTheTokenListsInEveryState) {
  struct State {
    const char* name;
    bool sparse_ids;  // ids over 32 bits and far apart
    bool changed;
    int flushed;  // 0: never; 1: loaded whole; 2: loaded lazily
  };
  const State states[] = {
      {"one pass", false, false, 0},       {"sparse ids", true, false, 0},
      {"delta over base", false, true, 0}, {"sparse ids with delta", true, true, 0},
      {"loaded whole", false, true, 1},    {"loaded lazily", true, true, 2},
  };
  const std::vector<std::string> texts = corpus(2500, 3);
  for (const State& state : states) {
    Ids ids;
    for (uint64_t i = 0; i < texts.size(); ++i) ids.push_back(state.sparse_ids ? (i + 1) * 4294967311ull : i + 1);
    auto engine = std::make_unique<FtsEngine>();
    if (state.flushed != 0) attach(*engine);
    index_texts(*engine, ids, texts);
    if (state.flushed != 0) {
      ASSERT_TRUE(fts_engine_flush(*engine).ok());
      engine = std::make_unique<FtsEngine>();
      attach(*engine);
      engine->config.lazy_load = state.flushed == 2;
      ASSERT_TRUE(fts_engine_load(*engine).ok());
      ASSERT_EQ(engine->index.snapshot != nullptr, state.flushed == 2);
    }
    if (state.changed) change(*engine, ids);
    expect_roads_agree(*engine, state.name);
    if (state.changed) {
      // Consolidated, the changes join the base layer.
      ASSERT_TRUE(fts_index_consolidate(engine->index).ok());
      expect_roads_agree(*engine, std::string(state.name) + ", consolidated");
    }
  }
}

}  // namespace
}  // namespace zarn::fts
