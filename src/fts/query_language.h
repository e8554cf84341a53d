// The full-text query language of MATCH and of fuzzy search's exact stage:
// plain words that must all occur, a quoted phrase, or a boolean query of
// OR-ed groups of AND-ed items, where NOT and a leading "-" negate the next
// word and "+" is a plain word marker.
//
// Contract: a query is boolean when a piece (a run without white space) is
// OR, NOT or AND in any ASCII letter case, or begins with "-". Parse errors
// are index errors reported before any lookup. A group without a
// non-negated item matches nothing. Every call counts as one search.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "fts/engine.h"

namespace zarn::fts {

struct QueryItem {
  bool negated = false;
  std::string text;
  bool operator==(const QueryItem&) const = default;
};
using QueryGroup = std::vector<QueryItem>;

// The pieces of a query, split at Unicode White_Space.
std::vector<std::string_view> split_query_pieces(std::string_view query);
bool is_boolean_query(const std::vector<std::string_view>& pieces);
// The groups of a boolean query, or its parse error.
Result<std::vector<QueryGroup>> parse_boolean_query(const std::vector<std::string_view>& pieces);

Result<std::shared_ptr<const DocSet>> fts_query_documents(FtsEngine& engine, std::string_view query);

}  // namespace zarn::fts
