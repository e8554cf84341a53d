// The inverted index of one table: a base layer (built in one pass or loaded
// from the snapshot) and a delta layer of documents indexed one by one since.
//
// Contract: the caller holds the engine's index lock, shared for the queries
// and exclusive for the changes. A document's current version is none when
// its id is in `deleted`, the delta version when it is in `live_docs`, else
// the base version when it is in `base_doc_ids` and not in `overridden`.
// The base layer's terms are `base_terms`, or, for an index loaded lazily,
// the mapped `snapshot` (then `base_terms` is empty).
// Every term has one number across both layers, so token lists of either
// layer can be compared for phrases.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/result.h"
#include "fts/analyzer.h"
#include "fts/files/mapped_snapshot.h"
#include "fts/posting.h"
#include "fts/records.h"

namespace zarn::fts {

struct FtsIndex {
  BaseDocStore base_docs;
  std::vector<WalOp> pending_ops;
  std::unordered_map<std::string, TermEntry> base_terms;
  std::shared_ptr<const MappedSnapshot> snapshot;
  std::unordered_map<std::string, TermEntry> delta_terms;
  std::unordered_map<uint64_t, std::vector<uint32_t>> delta_docs;
  DocSet base_doc_ids;
  DocSet live_docs;
  DocSet overridden;
  DocSet deleted;
  uint32_t next_term_no = 1;
  bool started_empty = true;

  // True while nothing at all was indexed or loaded.
  bool completely_empty() const;
};

struct FtsStats {
  uint64_t doc_count = 0;
  uint64_t term_count = 0;
  uint64_t deleted_count = 0;
};

// Hands out a new term number; numbers saturate at the largest u32.
uint32_t take_term_number(FtsIndex& index);

void fts_index_upsert_document(FtsIndex& index, uint64_t id, const AnalyzedDocument& document, bool log);
void fts_index_remove_document(FtsIndex& index, uint64_t id);
std::optional<uint32_t> fts_index_term_number(const FtsIndex& index, std::string_view term);
Result<DocSet> fts_index_term_postings(const FtsIndex& index, std::string_view term);
// The term's posting in the base layer as stored, before the delta layer
// overrides or deletes any of it (empty for a term it lacks): the index's
// own, or one decoded from the snapshot into `held`.
Result<const Posting*> fts_index_base_posting(const FtsIndex& index, std::string_view term, Posting& held);
// The number of current documents.
uint64_t fts_index_document_count(const FtsIndex& index);
const std::vector<uint32_t>* fts_index_document_tokens(const FtsIndex& index, uint64_t id);
Result<std::vector<std::string>> fts_index_all_terms(const FtsIndex& index);
Result<DocSet> fts_index_matching_documents(const FtsIndex& index, const AnalyzedDocument& query, bool phrase);
DocSet fts_index_document_set(const FtsIndex& index);
uint64_t fts_index_token_total(const FtsIndex& index);
FtsStats fts_index_stats(const FtsIndex& index);

}  // namespace zarn::fts
