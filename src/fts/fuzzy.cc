/*
 * Widens a search to terms spelled nearly like those of the query when the exact search finds too
 * few documents. Each query term is compared with the whole vocabulary, its closest terms'
 * postings are united, and the unions are intersected across the query terms. While the result
 * stays too small, the similarity threshold drops and the pass is repeated.
 */
#include "fts/fuzzy.h"

#include <algorithm>
#include <shared_mutex>
#include <unordered_set>

#include <unicode/utf8.h>

#include "fts/query_language.h"

namespace zarn::fts {

namespace {

// Distances are counted in code points, not bytes, so replacing "e" with "é" is one edit. Each
// malformed sequence becomes U+FFFD.
std::u32string scalars(std::string_view s) {
  std::u32string out;
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  const int32_t len = static_cast<int32_t>(s.size());
  int32_t i = 0;
  while (i < len) {
    UChar32 c = 0;
    U8_NEXT(p, i, len, c);
    out.push_back(static_cast<char32_t>(c < 0 ? 0xFFFD : c));
  }
  return out;
}

// The distance, or none once it must exceed `max_distance`.
std::optional<size_t> bounded_levenshtein(const std::u32string& q, const std::u32string& v, size_t max_distance) {
  // Two rows of the edit-distance table suffice, as each cell needs only its left, upper and
  // diagonal neighbours. For "cat" and "cut" the rows run 0 1 2 3, 1 0 1 2, 2 1 1 2 and 3 2 2 1,
  // giving 1.
  std::vector<size_t> row(v.size() + 1), next(v.size() + 1);
  for (size_t j = 0; j <= v.size(); ++j) row[j] = j;
  for (size_t i = 0; i < q.size(); ++i) {
    next[0] = i + 1;
    size_t smallest = next[0];
    for (size_t j = 0; j < v.size(); ++j) {
      next[j + 1] = std::min({next[j] + 1, row[j + 1] + 1, row[j] + (q[i] == v[j] ? 0 : 1)});
      smallest = std::min(smallest, next[j + 1]);
    }
    // The smallest value of a row never falls in later rows, so the final distance cannot come
    // back under the limit.
    if (smallest > max_distance) return std::nullopt;
    row.swap(next);
  }
  if (row[v.size()] > max_distance) return std::nullopt;
  return row[v.size()];
}

}  // namespace

std::vector<FuzzyCandidate> fuzzy_term_candidates(const std::vector<std::string>& vocabulary,
                                                  std::string_view query_term, size_t max_distance, double threshold) {
  const std::u32string q = scalars(query_term);
  std::vector<FuzzyCandidate> out;
  for (const std::string& term : vocabulary) {
    const std::u32string v = scalars(term);
    const size_t m = q.size(), n = v.size();
    // The distance is at least the difference in length, so these terms are skipped without
    // building the table.
    if ((m > n ? m - n : n - m) > max_distance) continue;
    std::optional<size_t> d = bounded_levenshtein(q, v, max_distance);
    if (!d) continue;
    // "cat" against "cut" gives 1 - 1/3, about 0.67, which passes a threshold of 0.6 but not 0.7.
    // The 1 in the maximum avoids dividing by zero when both are empty.
    const double similarity = 1.0 - static_cast<double>(*d) / static_cast<double>(std::max<size_t>({m, n, 1}));
    if (similarity >= threshold) out.push_back({term, *d, similarity});
  }
  return out;
}

Result<std::shared_ptr<const DocSet>> fts_fuzzy_search(FtsEngine& engine, std::string_view query, size_t min_results) {
  ZARN_ASSIGN_OR_RETURN(std::shared_ptr<const DocSet> exact, fts_query_documents(engine, query));
  if (exact->cardinality() >= min_results) return exact;
  const FtsEngineConfig config = engine.config_copy();
  const AnalyzedDocument analysis = analyze_text(query, config.max_ngram, config.min_token_len);
  if (analysis.terms.empty()) return std::make_shared<const DocSet>();

  // Held until the return, so the vocabulary and all postings come from the same state of the
  // index.
  std::shared_lock lock(engine.index_lock);
  ZARN_ASSIGN_OR_RETURN(std::vector<std::string> vocabulary, fts_index_all_terms(engine.index));
  {
    std::unordered_set<std::string_view> seen(vocabulary.begin(), vocabulary.end());
    // New terms are gathered apart because `seen` holds views into `vocabulary`, which growing it
    // could invalidate.
    std::vector<std::string> delta;
    for (const auto& [term, entry] : engine.index.delta_terms) {
      if (!seen.contains(term)) delta.push_back(term);
    }
    vocabulary.insert(vocabulary.end(), delta.begin(), delta.end());
  }
  const size_t keep_at_most = std::max<size_t>(1, std::min<size_t>(config.max_candidates, 256));
  double threshold = config.threshold;
  while (true) {
    DocSet pass;
    bool first = true;
    for (const std::string& q : analysis.terms) {
      std::vector<FuzzyCandidate> candidates = fuzzy_term_candidates(vocabulary, q, config.max_distance, threshold);
      std::sort(candidates.begin(), candidates.end(), [](const FuzzyCandidate& a, const FuzzyCandidate& b) {
        return a.distance != b.distance ? a.distance < b.distance : a.similarity > b.similarity;
      });
      if (candidates.size() > keep_at_most) candidates.resize(keep_at_most);
      DocSet term_docs;
      for (const FuzzyCandidate& c : candidates) {
        ZARN_ASSIGN_OR_RETURN(DocSet postings, fts_index_term_postings(engine.index, c.term));
        term_docs |= postings;
      }
      // The first term sets the result; intersecting with the initial empty set would leave
      // nothing.
      if (first) pass = std::move(term_docs);
      else pass &= term_docs;
      first = false;
    }
    // The clamp at 0 guarantees an end: 0.25 goes to 0.15, 0.05 and 0, and that last pass is
    // returned even when it is still too small.
    if (pass.cardinality() >= min_results || threshold <= 0.0) return std::make_shared<const DocSet>(std::move(pass));
    threshold = std::max(threshold - 0.1, 0.0);
  }
}

}  // namespace zarn::fts
