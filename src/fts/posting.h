// The documents of one term: none, one id held inline, or a 64-bit Roaring
// bitmap of at least two ids. Single-document terms are the common case of a
// large vocabulary and need no bitmap at all.
#pragma once

#include <cstdint>
#include <vector>

#include <roaring/roaring64map.hh>

#include "fts/term_frequencies.h"

namespace zarn::fts {

using DocSet = ::Roaring64Map;

class Posting {
 public:
  enum class Kind : uint8_t { Empty, Single, Many };

  // None, one inline id, or the bitmap itself for two or more.
  static Posting from_set(DocSet set);

  Kind kind() const { return kind_; }
  bool empty() const { return kind_ == Kind::Empty; }
  uint64_t single() const { return single_; }
  const DocSet& many() const { return many_; }

  void insert(uint64_t id);
  // Drops `id`; a bitmap left with one id becomes inline again.
  void erase(uint64_t id);
  bool contains(uint64_t id) const;
  uint64_t cardinality() const;
  DocSet to_set() const;
  void add_to(DocSet& out) const;

 private:
  Kind kind_ = Kind::Empty;
  uint64_t single_ = 0;
  DocSet many_;
};

struct TermEntry {
  Posting posting;
  uint32_t number = 0;
};

// The size and the emptiness of a set without a copy of its parts (the
// set's own cardinality() and isEmpty() copy each part they look at).
uint64_t doc_count(const DocSet& set);
inline bool no_docs(const DocSet& set) { return !(set.begin() != set.end()); }

// Reads a document set in ascending order, many ids per call.
class DocSetReader : private ::Roaring64MapSetBitForwardIterator {
 public:
  explicit DocSetReader(const DocSet& set) : ::Roaring64MapSetBitForwardIterator(set) {}
  // The number of ids in the whole set.
  uint64_t total() const;
  // Up to `capacity` next ids into `out`; fewer only at the end.
  size_t read(uint64_t* out, size_t capacity);
  // On to the first id not below `id`.
  void seek(uint64_t id);
};

// The base layer's token lists by ascending id, with the lengths and term
// frequencies scoring reads in their place (built with the lists).
class BaseDocStore {
 public:
  static BaseDocStore build(std::vector<std::pair<uint64_t, std::vector<uint32_t>>> docs);
  // The document's tokens, or nullptr when the store has none for it.
  const std::vector<uint32_t>* tokens(uint64_t id) const;
  bool empty() const { return lists_.empty(); }
  size_t size() const { return lists_.size(); }
  // Non-zero tokens over every list.
  uint64_t token_total() const { return token_total_; }
  // The ids in ascending order; a position in it names a list.
  const std::vector<uint64_t>& ids() const { return ids_; }
  const std::vector<uint32_t>& list_at(size_t position) const { return lists_[position]; }
  const TermFrequencies& frequencies() const { return frequencies_; }

 private:
  std::vector<uint64_t> ids_;                 // ascending
  std::vector<std::vector<uint32_t>> lists_;  // parallel to ids_
  uint64_t token_total_ = 0;
  TermFrequencies frequencies_;
};

}  // namespace zarn::fts
