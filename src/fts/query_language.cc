/*
 * Turns a query string into the set of matching document ids, without scores. The string is cut
 * into pieces at white space; when a piece marks it as boolean, the pieces are parsed into groups
 * and evaluated by set operations, otherwise the whole string is matched as plain words or one
 * phrase. Pieces are views into the caller's string, which must outlive them, while parsed items
 * own their text. The index is read under its shared lock, taken only once parsing has succeeded.
 */
#include "fts/query_language.h"

#include <mutex>
#include <shared_mutex>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "common/format.h"
#include "fts/query.h"

namespace zarn::fts {

namespace {

// Only `a` is folded, so `word` must be passed in lower case.
bool equals_ascii_nocase(std::string_view a, std::string_view word) {
  if (a.size() != word.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != word[i]) return false;
  }
  return true;
}

}  // namespace

std::vector<std::string_view> split_query_pieces(std::string_view query) {
  std::vector<std::string_view> pieces;
  const auto* p = reinterpret_cast<const uint8_t*>(query.data());
  const int32_t len = static_cast<int32_t>(query.size());
  int32_t i = 0;
  int32_t start = -1;
  while (i < len) {
    const int32_t at = i;
    UChar32 c = 0;
    U8_NEXT(p, i, len, c);
    // Malformed UTF-8 decodes to a negative value and so counts as part of a piece.
    const bool space = c >= 0 && u_hasBinaryProperty(c, UCHAR_WHITE_SPACE);
    if (space && start >= 0) {
      pieces.push_back(query.substr(size_t(start), size_t(at - start)));
      start = -1;
    } else if (!space && start < 0) {
      start = at;
    }
  }
  if (start >= 0) pieces.push_back(query.substr(size_t(start)));
  return pieces;
}

bool is_boolean_query(const std::vector<std::string_view>& pieces) {
  for (std::string_view piece : pieces) {
    if (equals_ascii_nocase(piece, "or") || equals_ascii_nocase(piece, "not") || equals_ascii_nocase(piece, "and") ||
        piece.starts_with('-'))
      return true;
  }
  return false;
}

// For example, `a -b OR not c` gives two groups: a and negated b, then negated c.
Result<std::vector<QueryGroup>> parse_boolean_query(const std::vector<std::string_view>& pieces) {
  std::vector<QueryGroup> groups(1);
  bool pending_not = false;
  for (std::string_view piece : pieces) {
    if (equals_ascii_nocase(piece, "or")) {
      if (groups.back().empty()) return fts_index_error("FTS query has OR without a left operand");
      groups.emplace_back();
      pending_not = false;
    } else if (equals_ascii_nocase(piece, "not")) {
      pending_not = true;
    } else if (equals_ascii_nocase(piece, "and")) {
      // Items of a group are AND-ed anyway; a pending NOT survives, so `not and a` negates a.
      continue;
    } else if (piece.find_first_of("*?:") != std::string_view::npos) {
      return fts_index_error(format("Unsupported FTS query operator in '{}'", piece));
    } else {
      const bool minus = piece.starts_with('-');
      if (minus || piece.starts_with('+')) piece.remove_prefix(1);
      if (piece.empty()) return fts_index_error("Empty FTS query term");
      // Negation is a flag, not a toggle: `not -a` and `not not a` both negate a once.
      groups.back().push_back(QueryItem{minus || pending_not, std::string(piece)});
      pending_not = false;
    }
  }
  // `a not` leaves the flag set; `a or` and a lone `and` leave the last group empty.
  if (pending_not || groups.back().empty()) return fts_index_error("FTS query ends with an operator");
  return groups;
}

Result<std::shared_ptr<const DocSet>> fts_query_documents(FtsEngine& engine, std::string_view query) {
  engine.search_count.fetch_add(1, std::memory_order_relaxed);
  const FtsEngineConfig config = engine.config_copy();
  const std::vector<std::string_view> pieces = split_query_pieces(query);
  if (!is_boolean_query(pieces)) {
    auto [text, phrase] = split_phrase_query(query);
    AnalyzedDocument analysis = analyze_text(text, config.max_ngram, config.min_token_len);
    if (analysis.terms.empty()) return std::make_shared<const DocSet>();
    std::shared_lock lock(engine.index_lock);
    ZARN_ASSIGN_OR_RETURN(DocSet found, fts_index_matching_documents(engine.index, analysis, phrase));
    return std::make_shared<const DocSet>(std::move(found));
  }
  ZARN_ASSIGN_OR_RETURN(std::vector<QueryGroup> groups, parse_boolean_query(pieces));
  std::shared_lock lock(engine.index_lock);
  DocSet result;
  for (const QueryGroup& group : groups) {
    // Unset until the first plain item, which tells "nothing to intersect yet" from an empty
    // intersection.
    std::optional<DocSet> wanted;
    // Collected apart and subtracted last, so item order does not matter: with a in {1, 2} and b
    // in {2}, `-b a` gives {1}.
    DocSet unwanted;
    for (const QueryItem& item : group) {
      AnalyzedDocument analysis = analyze_text(item.text, config.max_ngram, config.min_token_len);
      // Stays empty when the text yields no terms: a plain item then empties its group, a negated
      // one removes nothing.
      DocSet docs;
      if (!analysis.terms.empty()) {
        ZARN_ASSIGN_OR_RETURN(docs, fts_index_matching_documents(engine.index, analysis, false));
      }
      if (item.negated) unwanted |= docs;
      else if (wanted) *wanted &= docs;
      else wanted = std::move(docs);
    }
    if (!wanted) continue;
    *wanted -= unwanted;
    result |= *wanted;
  }
  return std::make_shared<const DocSet>(std::move(result));
}

}  // namespace zarn::fts
