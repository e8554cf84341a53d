// Fuzzy search: the exact query first; when it finds fewer documents than
// wanted, every query term is replaced by the index terms within the
// engine's edit distance and similarity threshold, the threshold lowered by
// 0.1 per pass down to 0.
//
// Contract: edit distances are Levenshtein distances over Unicode scalar
// values; similarity = 1 - distance / max(lengths, 1). Each query term unites
// the postings of its best candidates (by distance, then similarity, at most
// max(1, min(max_candidates, 256))) and a pass keeps the documents every
// term reached.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "fts/engine.h"

namespace zarn::fts {

struct FuzzyCandidate {
  std::string term;
  size_t distance = 0;
  double similarity = 0.0;
};

// The vocabulary terms within `max_distance` of `query_term` whose
// similarity reaches `threshold`, in vocabulary order.
std::vector<FuzzyCandidate> fuzzy_term_candidates(const std::vector<std::string>& vocabulary,
                                                  std::string_view query_term, size_t max_distance, double threshold);

Result<std::shared_ptr<const DocSet>> fts_fuzzy_search(FtsEngine& engine, std::string_view query, size_t min_results);

}  // namespace zarn::fts
