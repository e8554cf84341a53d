#include "fts/query.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <mutex>
#include <queue>
#include <shared_mutex>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "common/tasks/parallel.h"

namespace zarn::fts {
namespace {

// A key whose integer order is the IEEE 754 total order of the float.
int32_t total_order_key(float f) {
  int32_t bits = std::bit_cast<int32_t>(f);
  return bits ^ static_cast<int32_t>(static_cast<uint32_t>(bits >> 31) >> 1);
}

// True when `a` ranks before `b`: higher score, then lower id.
bool ranks_before(const ScoredDocument& a, const ScoredDocument& b) {
  int32_t ka = total_order_key(a.second), kb = total_order_key(b.second);
  return ka != kb ? ka > kb : a.first < b.first;
}

bool is_white_space(std::string_view s, size_t& i, bool forward) {
  // Decodes the code point at the front (or back) of s and, when it is
  // white space, reports its length in `i`.
  UChar32 c = 0;
  int32_t len = static_cast<int32_t>(s.size());
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  if (forward) {
    int32_t k = 0;
    U8_NEXT(p, k, len, c);
    i = static_cast<size_t>(k);
  } else {
    int32_t k = len;
    U8_PREV(p, 0, k, c);
    i = static_cast<size_t>(len - k);
  }
  return c >= 0 && u_hasBinaryProperty(c, UCHAR_WHITE_SPACE);
}

}  // namespace

std::pair<std::string_view, bool> split_phrase_query(std::string_view query) {
  size_t step = 0;
  while (!query.empty() && is_white_space(query, step, true)) query.remove_prefix(step);
  while (!query.empty() && is_white_space(query, step, false)) query.remove_suffix(step);
  if (query.size() >= 2 && query.front() == '"' && query.back() == '"') {
    return {query.substr(1, query.size() - 2), true};
  }
  return {query, false};
}

namespace {

// Counts of a value in a token list, four lanes at a time (the lists are
// a document's tokens, scanned once per matching document and term).
using U32x4 = uint32_t __attribute__((vector_size(16)));

template <bool kEqual>
uint32_t count_matching(const std::vector<uint32_t>& list, uint32_t value) {
  const uint32_t* p = list.data();
  const size_t n = list.size();
  const U32x4 wanted = {value, value, value, value};
  U32x4 lanes = {0, 0, 0, 0};
  size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    U32x4 v;
    std::memcpy(&v, p + i, sizeof v);
    // A true comparison is all ones: subtracting it adds one.
    if constexpr (kEqual) lanes -= reinterpret_cast<U32x4>(v == wanted);
    else lanes -= reinterpret_cast<U32x4>(v != wanted);
  }
  uint32_t count = lanes[0] + lanes[1] + lanes[2] + lanes[3];
  for (; i < n; ++i) count += kEqual ? p[i] == value : p[i] != value;
  return count;
}

uint32_t count_equal(const std::vector<uint32_t>& list, uint32_t value) { return count_matching<true>(list, value); }
uint32_t count_not_equal(const std::vector<uint32_t>& list, uint32_t value) {
  return count_matching<false>(list, value);
}

// Matching documents scored per task of the data-parallel pool.
constexpr size_t kScoringChunk = 4096;

// Scores every document matching the query, calling visit(id, score) in
// ascending id order, under the index's read lock; counts the matches
// without tokens to score in `unscored`. Counts one search.
template <class Visit>
Status score_matches(FtsEngine& engine, std::string_view query, uint64_t& unscored, Visit&& visit) {
  unscored = 0;
  engine.search_count.fetch_add(1, std::memory_order_relaxed);
  auto [text, phrase] = split_phrase_query(query);
  const FtsEngineConfig config = engine.config_copy();
  AnalyzedDocument analysis = analyze_text(text, config.max_ngram, config.min_token_len);
  if (analysis.terms.empty()) return ok_status();

  std::shared_lock lock(engine.index_lock);
  const FtsIndex& index = engine.index;
  ZARN_ASSIGN_OR_RETURN(DocSet candidates, fts_index_matching_documents(index, analysis, phrase));
  if (candidates.isEmpty()) return ok_status();

  struct ScoringTerm {
    uint32_t number;
    const std::string* term;
    float idf = 0.0f;
  };
  std::vector<ScoringTerm> scoring;
  for (uint32_t t : analysis.tokens) {
    if (t == 0) continue;
    const std::string& term = analysis.terms[t - 1];
    if (std::optional<uint32_t> n = fts_index_term_number(index, term)) scoring.push_back({*n, &term});
  }
  std::stable_sort(scoring.begin(), scoring.end(),
                   [](const ScoringTerm& a, const ScoringTerm& b) { return a.number < b.number; });
  scoring.erase(std::unique(scoring.begin(), scoring.end(),
                            [](const ScoringTerm& a, const ScoringTerm& b) { return a.number == b.number; }),
                scoring.end());

  const float n_docs = static_cast<float>(std::max<uint64_t>(fts_index_document_set(index).cardinality(), 1));
  for (ScoringTerm& s : scoring) {
    ZARN_ASSIGN_OR_RETURN(DocSet postings, fts_index_term_postings(index, *s.term));
    const float df = static_cast<float>(postings.cardinality());
    s.idf = std::log(((n_docs - df) + 0.5f) / (df + 0.5f) + 1.0f);
  }
  const float avgdl = std::max(static_cast<float>(fts_index_token_total(index)) / n_docs, 1.0f);
  // A document's BM25 score from its token list: its length and each term's
  // frequency counted there.
  auto score_of = [&](const std::vector<uint32_t>& tokens) {
    const uint32_t dl = count_not_equal(tokens, 0);
    const float norm = (static_cast<float>(dl) * 0.75f / avgdl + 0.25f) * 1.2f;
    float score = 0.0f;
    for (const ScoringTerm& s : scoring) {
      const uint32_t tf = count_equal(tokens, s.number);
      if (tf > 0) {
        const float ftf = static_cast<float>(tf);
        score = score + ((s.idf * ftf) * 2.2f) / (norm + ftf);
      }
    }
    return score;
  };
  const uint64_t count = candidates.cardinality();
  visit.begin(count);
  // Scored side by side in chunks (the index is only read; few matches
  // stay on this thread), then visited in id order.
  std::vector<uint64_t> ids(static_cast<size_t>(count));
  candidates.toUint64Array(ids.data());
  std::vector<float> scores(ids.size());
  std::vector<uint8_t> scored(ids.size());
  parallel::for_range(ids.size(), kScoringChunk, [&](size_t begin, size_t end) {
    for (size_t i = begin; i < end; ++i) {
      const std::vector<uint32_t>* tokens = fts_index_document_tokens(index, ids[i]);
      scored[i] = tokens != nullptr;
      if (tokens) scores[i] = score_of(*tokens);
    }
  });
  for (size_t i = 0; i < ids.size(); ++i) {
    if (!scored[i]) {
      ++unscored;
      continue;
    }
    visit(ids[i], scores[i]);
  }
  return ok_status();
}

// The heap of the best `limit`; its top is its worst entry, the first to give way.
struct BestOf {
  size_t limit;
  static bool worse_on_top(const ScoredDocument& a, const ScoredDocument& b) { return ranks_before(a, b); }
  std::priority_queue<ScoredDocument, std::vector<ScoredDocument>, decltype(&worse_on_top)> heap{&worse_on_top};
  uint64_t capacity = 0;
  void begin(uint64_t candidates) { capacity = std::min<uint64_t>(candidates, limit); }
  void operator()(uint64_t id, float score) {
    ScoredDocument entry{id, score};
    if (heap.size() < capacity) {
      heap.push(entry);
    } else if (ranks_before(entry, heap.top())) {
      heap.pop();
      heap.push(entry);
    }
  }
  std::vector<ScoredDocument> best_first() {
    std::vector<ScoredDocument> out;
    out.reserve(heap.size());
    while (!heap.empty()) {
      out.push_back(heap.top());
      heap.pop();
    }
    std::reverse(out.begin(), out.end());
    return out;
  }
};

struct Every {
  std::vector<ScoredDocument> all;
  void begin(uint64_t candidates) { all.reserve(candidates); }
  void operator()(uint64_t id, float score) { all.emplace_back(id, score); }
};

}  // namespace

Result<std::vector<ScoredDocument>> fts_search_ranked(FtsEngine& engine, std::string_view query, size_t limit) {
  uint64_t unscored = 0;
  return fts_search_ranked(engine, query, limit, unscored);
}

Result<std::vector<ScoredDocument>> fts_search_ranked(FtsEngine& engine, std::string_view query, size_t limit,
                                                      uint64_t& unscored) {
  if (limit == 0) {
    unscored = 0;
    engine.search_count.fetch_add(1, std::memory_order_relaxed);
    return std::vector<ScoredDocument>{};
  }
  BestOf best{limit};
  ZARN_TRY(score_matches(engine, query, unscored, best));
  return best.best_first();
}

Result<std::vector<ScoredDocument>> fts_search_at_least(FtsEngine& engine, std::string_view query, size_t count,
                                                        uint64_t& unscored) {
  Every every;
  ZARN_TRY(score_matches(engine, query, unscored, every));
  std::vector<ScoredDocument>& all = every.all;
  if (count == 0) return std::vector<ScoredDocument>{};
  if (all.size() > count) {
    // The count-th best by score alone; every document scoring as well stays.
    auto by_score = [](const ScoredDocument& a, const ScoredDocument& b) {
      return total_order_key(a.second) > total_order_key(b.second);
    };
    std::nth_element(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(count - 1), all.end(), by_score);
    const int32_t floor = total_order_key(all[count - 1].second);
    std::erase_if(all, [&](const ScoredDocument& d) { return total_order_key(d.second) < floor; });
  }
  std::sort(all.begin(), all.end(), ranks_before);
  return std::move(all);
}

}  // namespace zarn::fts
