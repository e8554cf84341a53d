#include "fts/index.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "fts/engine.h"
#include "fts/query.h"
#include "fts_test_support.h"

namespace zarn::fts {
namespace {

DocSet postings(const FtsIndex& index, const std::string& term) {
  Result<DocSet> r = fts_index_term_postings(index, term);
  EXPECT_TRUE(r.ok());
  return r.ok() ? r.value() : DocSet();
}

std::vector<ScoredDocument> ranked(FtsEngine& engine, std::string_view query, size_t limit = 1000) {
  Result<std::vector<ScoredDocument>> r = fts_search_ranked(engine, query, limit);
  EXPECT_TRUE(r.ok());
  return r.ok() ? r.value() : std::vector<ScoredDocument>{};
}

TEST(FtsIndex, UpsertReplacesAndDeleteHidesAcrossLayers) {
  FtsEngine engine;
  index_texts(engine, {1, 2}, {"apple banana", "apple cherry"});  // one-pass base layer
  EXPECT_FALSE(engine.index.started_empty);
  EXPECT_TRUE(engine.index.live_docs.isEmpty());
  index_texts(engine, {1}, {"cherry date"});  // delta layer overrides the base version
  EXPECT_EQ(ids_of(postings(engine.index, "apple")), (std::vector<uint64_t>{2}));
  EXPECT_EQ(ids_of(postings(engine.index, "cherry")), (std::vector<uint64_t>{1, 2}));
  // The term keeps its base number in the delta layer, so phrases compare.
  EXPECT_EQ(fts_index_term_number(engine.index, "cherry"), engine.index.base_terms.at("cherry").number);
  index_texts(engine, {1}, {"elder"});  // a second upsert drops the first delta version
  EXPECT_TRUE(postings(engine.index, "date").isEmpty());
  EXPECT_EQ(engine.index.delta_terms.count("date"), 0u);

  fts_engine_remove_documents(engine, {2, 99});
  EXPECT_EQ(ids_of(fts_index_document_set(engine.index)), (std::vector<uint64_t>{1}));
  EXPECT_TRUE(engine.index.deleted.contains(uint64_t{99}));
  EXPECT_EQ(fts_index_token_total(engine.index), 1u);
  FtsStats stats = fts_index_stats(engine.index);
  EXPECT_EQ(stats.doc_count, 1u);
  EXPECT_EQ(stats.deleted_count, 2u);
  index_texts(engine, {99}, {"fig"});
  EXPECT_FALSE(engine.index.deleted.contains(uint64_t{99}));
  EXPECT_TRUE(engine.index.pending_ops.empty());  // no snapshot file: nothing is queued
}

TEST(FtsIndex, BatchRules) {
  FtsEngine engine;
  // A duplicate id in one batch is indexed once, with its last version.
  index_texts(engine, {5, 6, 5}, {"old words", "other", "new words"});
  EXPECT_EQ(fts_index_document_set(engine.index).cardinality(), 2u);
  EXPECT_EQ(engine.index.base_docs.size(), 2u);
  EXPECT_EQ(fts_index_token_total(engine.index), 3u);
  EXPECT_TRUE(postings(engine.index, "old").isEmpty());
  EXPECT_EQ(ranked(engine, "words").size(), 1u);

  // A column shorter or longer than the ids changes nothing.
  TextColumn short_column{"body", {"x"}};
  Status mismatch = fts_engine_index_columns(engine, {7, 8}, {short_column});
  ASSERT_FALSE(mismatch.ok());
  EXPECT_EQ(mismatch.error().message, "ZarnFTS index error: document/column length mismatch");
  EXPECT_FALSE(fts_index_document_set(engine.index).contains(uint64_t{7}));

  // Columns are separated by 0; a column giving no token adds no separator.
  TextColumn a{"a", {"alpha beta"}}, b{"b", {""}}, c{"c", {"gamma"}};
  ASSERT_TRUE(fts_engine_index_columns(engine, {9}, {a, b, c}).ok());
  const std::vector<uint32_t>* tokens = fts_index_document_tokens(engine.index, 9);
  ASSERT_NE(tokens, nullptr);
  ASSERT_EQ(tokens->size(), 4u);
  EXPECT_EQ((*tokens)[2], 0u);
  // A phrase never runs across the column separator.
  EXPECT_TRUE(ranked(engine, "\"beta gamma\"").empty());
  EXPECT_EQ(ranked(engine, "\"alpha beta\"").size(), 1u);
  EXPECT_TRUE(ranked(engine, "\"beta alpha\"").empty());
  EXPECT_EQ(ranked(engine, "beta alpha").size(), 1u);

  // A document that gives no token is still indexed.
  index_texts(engine, {10}, {"!!"});
  EXPECT_TRUE(fts_index_document_set(engine.index).contains(uint64_t{10}));
}

TEST(FtsRanked, WorkedExampleAndOrdering) {
  FtsEngine engine;
  index_texts(engine, {1, 2}, {"apple banana", "apple apple cherry"});
  std::vector<ScoredDocument> r = ranked(engine, "apple");
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].first, 2u);
  EXPECT_NEAR(r[0].second, 0.2373417, 1e-6);
  EXPECT_EQ(r[1].first, 1u);
  EXPECT_NEAR(r[1].second, 0.1985681, 1e-6);
  EXPECT_EQ(ranked(engine, "apple apple"), r);  // a repeated word counts once
  EXPECT_TRUE(ranked(engine, "apple missing").empty());

  // Equal scores rank by ascending id, and a limit keeps the first ones.
  FtsEngine same;
  index_texts(same, {30, 10, 20}, {"kiwi", "kiwi", "kiwi"});
  std::vector<ScoredDocument> all = ranked(same, "kiwi");
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].first, 10u);
  EXPECT_EQ(all[2].first, 30u);
  EXPECT_EQ(ranked(same, "kiwi", 2), std::vector<ScoredDocument>(all.begin(), all.begin() + 2));
  const uint64_t before = same.search_count.load();
  EXPECT_TRUE(ranked(same, "kiwi", 0).empty());
  EXPECT_EQ(same.search_count.load(), before + 1);
}

// BM25 computed straight from the texts' token strings, in the same single
// precision and order of operations.
std::map<uint64_t, float> reference_scores(const std::map<uint64_t, std::vector<std::string>>& docs,
                                           const std::vector<std::string>& query_terms) {
  const float n = static_cast<float>(std::max<size_t>(docs.size(), 1));
  uint64_t total = 0;
  for (const auto& [id, toks] : docs) total += toks.size();
  const float avgdl = std::max(static_cast<float>(total) / n, 1.0f);
  std::vector<float> idf;
  for (const std::string& term : query_terms) {
    uint64_t df = 0;
    for (const auto& [id, toks] : docs) df += std::find(toks.begin(), toks.end(), term) != toks.end();
    const float fdf = static_cast<float>(df);
    idf.push_back(std::log(((n - fdf) + 0.5f) / (fdf + 0.5f) + 1.0f));
  }
  std::map<uint64_t, float> out;
  for (const auto& [id, toks] : docs) {
    bool all = true;
    for (const std::string& term : query_terms) all = all && std::find(toks.begin(), toks.end(), term) != toks.end();
    if (!all) continue;
    const float norm = (static_cast<float>(toks.size()) * 0.75f / avgdl + 0.25f) * 1.2f;
    float score = 0.0f;
    for (size_t q = 0; q < query_terms.size(); ++q) {
      const float tf = static_cast<float>(std::count(toks.begin(), toks.end(), query_terms[q]));
      if (tf > 0) score = score + ((idf[q] * tf) * 2.2f) / (norm + tf);
    }
    out[id] = score;
  }
  return out;
}

TEST(FtsRanked, AgreesWithReferenceOnGeneratedCorpus) {
  std::mt19937_64 rng(42);
  std::vector<std::string> vocabulary;
  for (int i = 0; i < 60; ++i) vocabulary.push_back("w" + std::to_string(i));
  auto word = [&] {
    // Skewed: low numbers are common.
    std::uniform_real_distribution<double> u(0, 1);
    return vocabulary[static_cast<size_t>(std::pow(u(rng), 2.5) * vocabulary.size()) % vocabulary.size()];
  };
  auto text = [&](std::vector<std::string>& toks) {
    std::string t;
    size_t len = 1 + rng() % 25;
    for (size_t i = 0; i < len; ++i) {
      toks.push_back(word());
      t += toks.back() + " ";
    }
    return t;
  };
  FtsEngine engine;
  std::map<uint64_t, std::vector<std::string>> truth;
  std::vector<uint64_t> ids;
  std::vector<std::string> texts;
  for (uint64_t id = 1; id <= 400; ++id) {
    std::vector<std::string> toks;
    texts.push_back(text(toks));
    ids.push_back(id);
    truth[id] = toks;
  }
  index_texts(engine, ids, texts);  // base layer
  // Later changes land in the delta layer: re-indexed, new and deleted rows.
  ids.clear();
  texts.clear();
  for (uint64_t id = 350; id <= 450; ++id) {
    std::vector<std::string> toks;
    texts.push_back(text(toks));
    ids.push_back(id);
    truth[id] = toks;
  }
  index_texts(engine, ids, texts);
  std::vector<uint64_t> gone;
  for (uint64_t id = 3; id <= 450; id += 7) {
    gone.push_back(id);
    truth.erase(id);
  }
  fts_engine_remove_documents(engine, gone);

  for (int q = 0; q < 40; ++q) {
    std::vector<std::string> terms = {word()};
    if (q % 3 == 0) terms.push_back(word());
    if (terms.size() == 2 && terms[0] == terms[1]) terms.pop_back();
    std::string query;
    for (const std::string& t : terms) query += t + " ";
    std::map<uint64_t, float> want = reference_scores(truth, terms);
    std::vector<ScoredDocument> got = ranked(engine, query, SIZE_MAX);
    ASSERT_EQ(got.size(), want.size()) << query;
    for (size_t i = 0; i < got.size(); ++i) {
      ASSERT_EQ(want.count(got[i].first), 1u) << query;
      EXPECT_NEAR(got[i].second, want[got[i].first], 1e-6) << query;
      if (i > 0) {
        EXPECT_GE(got[i - 1].second, got[i].second) << query;
      }
    }
  }
}

}  // namespace
}  // namespace zarn::fts

namespace zarn::fts {
namespace {

// The documents scoring at least as well as the count-th best are exactly
// the whole ranking's first entries down to the last one tied with it.
TEST(FtsIndex, SearchAtLeastKeepsEveryTieOfTheEdge) {
  FtsEngine engine;
  std::vector<uint64_t> ids;
  std::vector<std::string> texts;
  std::mt19937 rng(5);
  const char* words[] = {"red", "fox", "owl", "yak"};
  for (uint64_t id = 1; id <= 120; ++id) {
    std::string text;
    for (int w = 0, n = 1 + int(rng() % 5); w < n; ++w) text += std::string(words[rng() % 4]) + " ";
    ids.push_back(id);
    texts.push_back(text);
  }
  index_texts(engine, ids, texts);
  for (const char* query : {"red", "red fox", "missing"}) {
    const std::vector<ScoredDocument> all = ranked(engine, query);
    for (size_t count : {size_t{0}, size_t{1}, size_t{7}, size_t{30}, all.size(), all.size() + 5}) {
      uint64_t unscored = 9;
      Result<std::vector<ScoredDocument>> got = fts_search_at_least(engine, query, count, unscored);
      ASSERT_TRUE(got.ok());
      EXPECT_EQ(unscored, 0u);
      std::vector<ScoredDocument> want;
      for (const ScoredDocument& d : all)
        if (count > 0 && count <= all.size() ? d.second >= all[count - 1].second : count > 0) want.push_back(d);
      EXPECT_EQ(*got, want) << query << " " << count;
    }
  }
}

}  // namespace
}  // namespace zarn::fts

namespace zarn::fts {
namespace {

// Over many matches with few distinct scores (long runs of ties at the
// edge), both scoring roads keep exactly the ties of the count-th best.
TEST(FtsIndex, SearchAtLeastOverManyTiedMatches) {
  FtsEngine engine;
  std::vector<uint64_t> ids;
  std::vector<std::string> texts;
  std::mt19937 rng(9);
  for (uint64_t id = 1; id <= 30000; ++id) {
    const int reds = 1 + int(rng() % 3), others = int(rng() % 3);
    std::string text;
    for (int w = 0; w < reds; ++w) text += "red ";
    for (int w = 0; w < others; ++w) text += "fox ";
    if (id % 2 == 0) text = "red red red";  // the best score of "red", tied 15,000 times
    ids.push_back(id);
    texts.push_back(text);
  }
  index_texts(engine, ids, texts);
  for (bool stored : {true, false}) {
    engine.frequency_scoring = stored;
    for (const char* query : {"red", "red fox"}) {
      const std::vector<ScoredDocument> all = ranked(engine, query, SIZE_MAX);
      for (size_t count : {size_t{1}, size_t{10}, size_t{5000}, size_t{29000}}) {
        uint64_t unscored = 9;
        Result<std::vector<ScoredDocument>> got = fts_search_at_least(engine, query, count, unscored);
        ASSERT_TRUE(got.ok());
        std::vector<ScoredDocument> want;
        for (const ScoredDocument& d : all)
          if (d.second >= all[std::min(count, all.size()) - 1].second) want.push_back(d);
        EXPECT_EQ(*got, want) << query << " " << count << " " << stored;
      }
    }
  }
}

}  // namespace
}  // namespace zarn::fts
