// Ranked search: the documents holding every word of a query, best first,
// with Okapi BM25 scores (k1 = 1.2, b = 0.75) computed in single precision
// in one fixed order of operations.
//
// Contract: a query wrapped in double quotes is a phrase. Equal scores rank
// by ascending id, scores compare by the IEEE total order, and the answer is
// exactly the first `limit` of all scored candidates in that order. Every
// call counts as one search of the engine, a `limit` of 0 included. A query
// of one word is scored from the base layer's stored lengths and term
// frequencies where they line up with the word's posting, else (and with the
// engine's `frequency_scoring` off) from the token lists: the same answer.
#pragma once

#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"
#include "fts/engine.h"

namespace zarn::fts {

using ScoredDocument = std::pair<uint64_t, float>;

Result<std::vector<ScoredDocument>> fts_search_ranked(FtsEngine& engine, std::string_view query, size_t limit);
// The same, telling how many matching documents had no tokens to score
// (they are in no answer; a reader of the match set alone would see them).
Result<std::vector<ScoredDocument>> fts_search_ranked(FtsEngine& engine, std::string_view query, size_t limit,
                                                      uint64_t& unscored);

// Every document scoring at least as well as the count-th best (so all
// those tied with it), best first; none for a count of 0.
Result<std::vector<ScoredDocument>> fts_search_at_least(FtsEngine& engine, std::string_view query, size_t count,
                                                        uint64_t& unscored);
// Strips white space and, when the rest is quoted, the quotes; tells whether
// it was a phrase.
std::pair<std::string_view, bool> split_phrase_query(std::string_view query);

}  // namespace zarn::fts
