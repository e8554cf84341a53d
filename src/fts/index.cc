/*
 * Merges the two layers of one table's index: base postings lose the overridden ids, delta
 * postings are added, and deleted ids are taken out last, so a query sees documents in their
 * current version. Upserts and removals leave the base layer as it was and work on the delta layer
 * and the id sets. Matching intersects the postings of the query's terms and, for a phrase, then
 * compares token lists, which hold term numbers shared by both layers and 0 where a position has
 * no term. Nothing here takes a lock, so the caller's must cover the whole call.
 */
#include "fts/index.h"

#include <algorithm>
#include <limits>
#include <unordered_set>

namespace zarn::fts {

bool FtsIndex::completely_empty() const {
  return base_terms.empty() && !snapshot && no_docs(base_doc_ids) && base_docs.empty() && delta_terms.empty() &&
         no_docs(live_docs) && delta_docs.empty() && pending_ops.empty();
}

// Numbers start at 1 even if the counter is 0, because 0 in a token list means no term: a counter
// of 0 answers 1 and moves on to 2.
uint32_t take_term_number(FtsIndex& index) {
  uint32_t number = std::max<uint32_t>(index.next_term_no, 1);
  index.next_term_no = number == std::numeric_limits<uint32_t>::max() ? number : number + 1;
  return number;
}

// Drops the delta version only. `overridden` and `deleted` stay as they are, so a base version
// hidden by an earlier upsert does not reappear. Every delta term is visited because `delta_docs`
// holds numbers, not the strings that key the postings.
void fts_index_remove_document(FtsIndex& index, uint64_t id) {
  if (!index.live_docs.contains(id)) return;
  index.live_docs.remove(id);
  index.delta_docs.erase(id);
  for (auto it = index.delta_terms.begin(); it != index.delta_terms.end();) {
    it->second.posting.erase(id);
    it = it->second.posting.empty() ? index.delta_terms.erase(it) : std::next(it);
  }
}

// Clears an earlier delta version first, so terms the new text lacks lose the id. The id then
// hides its base version through `overridden`, and leaving `deleted` brings a deleted document
// back.
void fts_index_upsert_document(FtsIndex& index, uint64_t id, const AnalyzedDocument& document, bool log) {
  fts_index_remove_document(index, id);
  index.overridden.add(id);
  index.deleted.remove(id);
  index.live_docs.add(id);
  std::vector<uint32_t> numbers;
  numbers.reserve(document.terms.size());
  for (const std::string& term : document.terms) {
    auto it = index.delta_terms.find(term);
    if (it == index.delta_terms.end()) {
      // A term already known to either layer keeps its number; a fresh one would stop phrases from
      // matching across the layers.
      std::optional<uint32_t> known = fts_index_term_number(index, term);
      TermEntry entry;
      entry.number = known ? *known : take_term_number(index);
      it = index.delta_terms.emplace(term, std::move(entry)).first;
    }
    it->second.posting.insert(id);
    numbers.push_back(it->second.number);
  }
  std::vector<uint32_t> tokens;
  tokens.reserve(document.tokens.size());
  // Document tokens are 1-based positions in its term list. With `numbers` {7, 9}, tokens {2, 0,
  // 1} become {9, 0, 7}; a position past the list becomes 0.
  for (uint32_t t : document.tokens) tokens.push_back(t == 0 || t > numbers.size() ? 0 : numbers[t - 1]);
  index.delta_docs[id] = std::move(tokens);
  // The operation carries the document's own terms and positions, not index numbers, so it does
  // not depend on how this index numbered them.
  if (log) index.pending_ops.emplace_back(WalUpsert{id, document.terms, document.tokens});
}

std::optional<uint32_t> fts_index_term_number(const FtsIndex& index, std::string_view term) {
  std::string key(term);
  if (auto it = index.delta_terms.find(key); it != index.delta_terms.end()) return it->second.number;
  if (auto it = index.base_terms.find(key); it != index.base_terms.end()) return it->second.number;
  if (index.snapshot) {
    // A directory entry that does not decode names no term here; the
    // posting lookup reports it.
    Result<std::optional<SnapshotTermEntry>> found = index.snapshot->find(term);
    if (found.ok() && *found) return (*found)->number;
  }
  return std::nullopt;
}

// Overridden ids must go before the delta postings come in, or new versions would vanish with the
// old. Base {1, 2, 3}, overridden {2}, delta {2, 5} and deleted {3} give {1, 3}, then {1, 2, 3,
// 5}, then {1, 2, 5}.
Result<DocSet> fts_index_term_postings(const FtsIndex& index, std::string_view term) {
  std::string key(term);
  DocSet out;
  if (auto it = index.base_terms.find(key); it != index.base_terms.end()) {
    out = it->second.posting.to_set();
    out -= index.overridden;
  } else if (index.snapshot) {
    ZARN_ASSIGN_OR_RETURN(std::optional<SnapshotTermEntry> found, index.snapshot->find(term));
    if (found) {
      ZARN_ASSIGN_OR_RETURN(Posting posting, index.snapshot->posting(*found));
      out = posting.to_set();
      out -= index.overridden;
    }
  }
  if (auto it = index.delta_terms.find(key); it != index.delta_terms.end()) it->second.posting.add_to(out);
  out -= index.deleted;
  return out;
}

Result<const Posting*> fts_index_base_posting(const FtsIndex& index, std::string_view term, Posting& held) {
  // Cleared first, so a term found nowhere answers an empty posting and not what `held` had
  // before. The result points into the index or into `held`, so both must outlive its use.
  held = Posting();
  if (auto it = index.base_terms.find(std::string(term)); it != index.base_terms.end()) return &it->second.posting;
  if (index.snapshot) {
    ZARN_ASSIGN_OR_RETURN(std::optional<SnapshotTermEntry> found, index.snapshot->find(term));
    if (found) {
      ZARN_ASSIGN_OR_RETURN(held, index.snapshot->posting(*found));
    }
  }
  return &held;
}

// The order of the checks picks the version: an overridden id without a delta list has no current
// version, so it must not fall through to the base list. Null means no such document.
const std::vector<uint32_t>* fts_index_document_tokens(const FtsIndex& index, uint64_t id) {
  if (index.deleted.contains(id)) return nullptr;
  if (auto it = index.delta_docs.find(id); it != index.delta_docs.end()) return &it->second;
  if (index.overridden.contains(id)) return nullptr;
  return index.base_docs.tokens(id);
}

// Covers the base layer only, including terms whose documents are all overridden or deleted. One
// snapshot entry that fails to decode fails the whole call.
Result<std::vector<std::string>> fts_index_all_terms(const FtsIndex& index) {
  std::vector<std::string> out;
  out.reserve(index.base_terms.size());
  for (const auto& [term, entry] : index.base_terms) out.push_back(term);
  if (index.snapshot) {
    for (uint64_t i = 0; i < index.snapshot->term_count(); ++i) {
      ZARN_ASSIGN_OR_RETURN(SnapshotTermEntry e, index.snapshot->entry(i));
      out.emplace_back(index.snapshot->term(e));
    }
  }
  return out;
}

namespace {

// The numbers must be adjacent and in order: {7, 9} is found in {3, 7, 9} from index 1, but not in
// {7, 3, 9}.
bool contains_run(const std::vector<uint32_t>& list, const std::vector<uint32_t>& phrase) {
  if (list.size() < phrase.size()) return false;
  for (size_t start = 0; start + phrase.size() <= list.size(); ++start) {
    if (std::equal(phrase.begin(), phrase.end(), list.begin() + static_cast<ptrdiff_t>(start))) return true;
  }
  return false;
}

}  // namespace

Result<DocSet> fts_index_matching_documents(const FtsIndex& index, const AnalyzedDocument& query, bool phrase) {
  if (query.terms.empty()) return DocSet();
  std::vector<DocSet> sets;
  sets.reserve(query.terms.size());
  for (const std::string& term : query.terms) {
    ZARN_ASSIGN_OR_RETURN(DocSet set, fts_index_term_postings(index, term));
    sets.push_back(std::move(set));
  }
  // Starting with the smallest set keeps the intersections small, and the loop ends as soon as
  // nothing is left.
  std::stable_sort(sets.begin(), sets.end(),
                   [](const DocSet& a, const DocSet& b) { return doc_count(a) < doc_count(b); });
  DocSet result = std::move(sets.front());
  for (size_t i = 1; i < sets.size() && !no_docs(result); ++i) result &= sets[i];
  if (!phrase || no_docs(result)) return result;

  std::vector<uint32_t> wanted;
  for (uint32_t t : query.tokens) {
    // 0 names no term, and `t - 1` would wrap around.
    if (t == 0) continue;
    if (std::optional<uint32_t> n = fts_index_term_number(index, query.terms[t - 1])) wanted.push_back(*n);
  }
  DocSet kept;
  if (wanted.empty()) return kept;
  for (uint64_t id : result) {
    const std::vector<uint32_t>* tokens = fts_index_document_tokens(index, id);
    if (tokens != nullptr && contains_run(*tokens, wanted)) kept.add(id);
  }
  return kept;
}

DocSet fts_index_document_set(const FtsIndex& index) {
  DocSet out = index.base_doc_ids;
  out -= index.overridden;
  out |= index.live_docs;
  out -= index.deleted;
  return out;
}

namespace {
uint64_t nonzero(const std::vector<uint32_t>& list) {
  return static_cast<uint64_t>(std::count_if(list.begin(), list.end(), [](uint32_t t) { return t != 0; }));
}
}  // namespace

uint64_t fts_index_document_count(const FtsIndex& index) {
  // Without a delta layer the base ids are the documents.
  if (no_docs(index.overridden) && no_docs(index.live_docs) && no_docs(index.deleted)) {
    return doc_count(index.base_doc_ids);
  }
  return doc_count(fts_index_document_set(index));
}

// Swaps the tokens of overridden base versions for those of the delta versions, not counting
// zeros. A base total of 100, an overridden document of 10 and its new version of 12 give 102.
uint64_t fts_index_token_total(const FtsIndex& index) {
  uint64_t base = index.base_docs.token_total();
  uint64_t hidden = 0;
  for (uint64_t id : index.overridden) {
    if (const std::vector<uint32_t>* list = index.base_docs.tokens(id)) hidden += nonzero(*list);
  }
  uint64_t delta = 0;
  for (const auto& [id, list] : index.delta_docs) {
    if (!index.deleted.contains(id)) delta += nonzero(list);
  }
  return (hidden > base ? 0 : base - hidden) + delta;
}

FtsStats fts_index_stats(const FtsIndex& index) {
  FtsStats stats;
  stats.doc_count = doc_count(fts_index_document_set(index));
  std::unordered_set<std::string> terms;
  // If the snapshot's terms cannot be read, only delta terms are counted.
  if (Result<std::vector<std::string>> all = fts_index_all_terms(index); all.ok()) {
    for (std::string& t : all.value()) terms.insert(std::move(t));
  }
  for (const auto& [term, entry] : index.delta_terms) {
    if (terms.count(term) != 0) continue;
    // A delta term may be left with deleted documents only, so its current postings decide whether
    // it counts.
    Result<DocSet> postings = fts_index_term_postings(index, term);
    if (postings.ok() && !no_docs(postings.value())) terms.insert(term);
  }
  stats.term_count = terms.size();
  stats.deleted_count = doc_count(index.deleted);
  return stats;
}

}  // namespace zarn::fts
