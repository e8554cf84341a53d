#include "fts/query.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>
#include <optional>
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

// The one computation of a score, shared by every road so that they agree
// bit for bit: a document's length normalisation, then each term's part.
float length_norm(uint32_t length, float avgdl) {
  return (static_cast<float>(length) * 0.75f / avgdl + 0.25f) * 1.2f;
}
float term_part(float idf, uint32_t tf, float norm) {
  const float ftf = static_cast<float>(tf);
  return ((idf * ftf) * 2.2f) / (norm + ftf);
}

struct ScoringTerm {
  uint32_t number;
  const std::string* term;
  float idf = 0.0f;
};

// A document's BM25 score from its token list: its length and each term's
// frequency counted there.
float score_of_tokens(const std::vector<uint32_t>& tokens, const std::vector<ScoringTerm>& scoring, float avgdl) {
  const float norm = length_norm(count_not_equal(tokens, 0), avgdl);
  float score = 0.0f;
  for (const ScoringTerm& s : scoring) {
    const uint32_t tf = count_equal(tokens, s.number);
    if (tf > 0) score = score + term_part(s.idf, tf, norm);
  }
  return score;
}

// No score of a block exceeds this: the score rises with the count and
// falls with the length, up to a few roundings of the count's side, which
// the margin covers. None (infinity) for a saturated count.
double block_bound(const TermFrequencies::Block& block, float idf, float avgdl) {
  if (block.most == TermFrequencies::kSaturated) return std::numeric_limits<double>::infinity();
  const float best = 0.0f + term_part(idf, block.most, length_norm(block.shortest, avgdl));
  return static_cast<double>(best) * (1.0 + 1e-5);
}

// A one-term query scored from the base layer's stored lengths and
// frequencies: the base posting read in blocks, a block passed over when the
// visitor can tell that none of its documents would count, and the delta
// layer's documents scored from their token lists. Not applicable when the
// stored frequencies do not line up with the base posting.
template <class Visit>
FastPath<bool> score_one_term(const FtsIndex& index, const ScoringTerm& s, const Posting& posting, float avgdl,
                              uint64_t count, uint64_t& unscored, Visit& visit) {
  const BaseDocStore& store = index.base_docs;
  std::optional<TermFrequencies::Term> stored = store.frequencies().term(s.number);
  if (!stored) return not_applicable;
  if (posting.cardinality() != stored->size) return not_applicable;
  const std::vector<uint64_t>& ids = store.ids();
  if (stored->size > 0 && ids.empty()) return not_applicable;
  DocSet single;
  if (posting.kind() == Posting::Kind::Single) single.add(posting.single());
  const DocSet& base_set = posting.kind() == Posting::Kind::Many ? posting.many() : single;

  // Base documents the delta layer replaced or removed, in ascending order.
  std::vector<uint64_t> skipped;
  if (!no_docs(index.overridden) || !no_docs(index.deleted) || !no_docs(index.live_docs)) {
    DocSet hidden = index.overridden;
    hidden |= index.deleted;
    hidden |= index.live_docs;
    hidden &= base_set;
    skipped.resize(static_cast<size_t>(doc_count(hidden)));
    hidden.toUint64Array(skipped.data());
  }

  visit.begin(count);
  // Positions of ids in the store: by subtraction when its ids are dense,
  // else found forward from the last one.
  const uint64_t first = ids.empty() ? 0 : ids.front();
  const bool dense = !ids.empty() && ids.back() - first + 1 == ids.size();
  size_t position = 0;
  auto position_of = [&](uint64_t id) -> std::optional<size_t> {
    if (dense) {
      if (id < first || id - first >= ids.size()) return std::nullopt;
      return static_cast<size_t>(id - first);
    }
    size_t step = 1, low = position;
    while (low + step < ids.size() && ids[low + step] < id) {
      low += step;
      step *= 2;
    }
    auto it = std::lower_bound(ids.begin() + static_cast<std::ptrdiff_t>(low),
                               ids.begin() + static_cast<std::ptrdiff_t>(std::min(low + step + 1, ids.size())), id);
    if (it == ids.end() || *it != id) return std::nullopt;
    position = static_cast<size_t>(it - ids.begin());
    return position;
  };
  // Blocks passed over are not read: the next block read starts at its
  // first id, which also checks that the posting and the counts line up.
  DocSetReader reader(base_set);
  bool in_step = true;
  uint64_t block_ids[TermFrequencies::kBlock];
  size_t next_skipped = 0;
  for (size_t start = 0, b = 0; start < stored->size; start += TermFrequencies::kBlock, ++b) {
    const TermFrequencies::Block& block = stored->blocks[b];
    if (visit.passes_over(block_bound(block, s.idf, avgdl))) {
      in_step = false;
      continue;
    }
    if (!in_step) reader.seek(block.first);
    in_step = true;
    const size_t n = std::min(TermFrequencies::kBlock, stored->size - start);
    if (reader.read(block_ids, n) != n || block_ids[0] != block.first) return not_applicable;
    for (size_t j = 0; j < n; ++j) {
      const uint64_t id = block_ids[j];
      while (next_skipped < skipped.size() && skipped[next_skipped] < id) ++next_skipped;
      if (next_skipped < skipped.size() && skipped[next_skipped] == id) continue;
      std::optional<size_t> at = position_of(id);
      if (!at) return not_applicable;
      uint32_t tf = stored->counts[start + j];
      if (tf == TermFrequencies::kSaturated) tf = count_equal(store.list_at(*at), s.number);
      visit(id, 0.0f + term_part(s.idf, tf, length_norm(store.frequencies().length(*at), avgdl)));
    }
  }
  if (auto it = index.delta_terms.find(*s.term); it != index.delta_terms.end()) {
    const std::vector<ScoringTerm> one{s};
    DocSet delta = it->second.posting.to_set();
    delta -= index.deleted;
    for (uint64_t id : delta) {
      const std::vector<uint32_t>* tokens = fts_index_document_tokens(index, id);
      if (tokens == nullptr) {
        ++unscored;
        continue;
      }
      visit(id, score_of_tokens(*tokens, one, avgdl));
    }
  }
  return true;
}

// Scores every document matching the query, calling visit(id, score) for
// each, under the index's read lock; counts the matches without tokens to
// score in `unscored`. Counts one search.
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

  const float n_docs = static_cast<float>(std::max<uint64_t>(fts_index_document_count(index), 1));
  auto idf_of = [&](uint64_t postings) {
    const float df = static_cast<float>(postings);
    return std::log(((n_docs - df) + 0.5f) / (df + 0.5f) + 1.0f);
  };
  if (!phrase && analysis.terms.size() == 1 && scoring.size() == 1 &&
      engine.frequency_scoring.load(std::memory_order_relaxed)) {
    // One term: its matches are its postings, which are the base layer's
    // alone while nothing was changed since.
    Posting held;
    ZARN_ASSIGN_OR_RETURN(const Posting* base, fts_index_base_posting(index, *scoring[0].term, held));
    uint64_t count = base->cardinality();
    if (!no_docs(index.overridden) || !no_docs(index.live_docs) || !no_docs(index.deleted) ||
        index.delta_terms.count(*scoring[0].term) != 0) {
      ZARN_ASSIGN_OR_RETURN(DocSet postings, fts_index_term_postings(index, *scoring[0].term));
      count = doc_count(postings);
    }
    if (count == 0) return ok_status();
    scoring[0].idf = idf_of(count);
    const float avgdl = std::max(static_cast<float>(fts_index_token_total(index)) / n_docs, 1.0f);
    // A road given up half way leaves the visitor as it found it.
    std::remove_reference_t<Visit> untouched = visit;
    FastPath<bool> done = score_one_term(index, scoring[0], *base, avgdl, count, unscored, visit);
    if (done.is_error()) return std::move(done).error();
    if (done.applicable()) {
      engine.frequency_scored.fetch_add(1, std::memory_order_relaxed);
      return ok_status();
    }
    visit = std::move(untouched);
    unscored = 0;
  }

  ZARN_ASSIGN_OR_RETURN(DocSet candidates, fts_index_matching_documents(index, analysis, phrase));
  if (no_docs(candidates)) return ok_status();
  for (ScoringTerm& s : scoring) {
    ZARN_ASSIGN_OR_RETURN(DocSet postings, fts_index_term_postings(index, *s.term));
    s.idf = idf_of(doc_count(postings));
  }
  const float avgdl = std::max(static_cast<float>(fts_index_token_total(index)) / n_docs, 1.0f);
  const uint64_t count = doc_count(candidates);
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
      if (tokens) scores[i] = score_of_tokens(*tokens, scoring, avgdl);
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
  // True when no score up to `bound` could enter the full heap.
  bool passes_over(double bound) const {
    return capacity > 0 && heap.size() == capacity && bound < static_cast<double>(heap.top().second);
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

// Every score that may still be among the `wanted` best or tied with the
// last of them: the `wanted` best so far make a floor that only rises, and a
// score under it is never kept.
struct Every {
  size_t wanted;
  std::vector<ScoredDocument> all;
  static bool higher(float a, float b) { return total_order_key(a) > total_order_key(b); }
  std::priority_queue<float, std::vector<float>, decltype(&higher)> best{&higher};
  size_t compact_at = 0;
  void begin(uint64_t candidates) {
    compact_at = 4 * wanted + 4096;
    all.reserve(std::min<uint64_t>(candidates, compact_at));
  }
  void operator()(uint64_t id, float score) {
    if (wanted == 0) return;
    if (best.size() < wanted) {
      best.push(score);
    } else if (higher(score, best.top())) {
      best.pop();
      best.push(score);
    } else if (higher(best.top(), score)) {
      return;
    }
    all.emplace_back(id, score);
    if (all.size() >= compact_at) {
      const int32_t floor = total_order_key(best.top());
      std::erase_if(all, [&](const ScoredDocument& d) { return total_order_key(d.second) < floor; });
      compact_at = std::max(compact_at, 2 * all.size());  // ties at the floor stay: no compaction per score
    }
  }
  bool passes_over(double bound) const {
    return wanted > 0 && best.size() == wanted && bound < static_cast<double>(best.top());
  }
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
  Every every{count, {}};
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
