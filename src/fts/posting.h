// The documents of one term: none, one id held inline, or a 64-bit Roaring
// bitmap of at least two ids. Single-document terms are the common case of a
// large vocabulary and need no bitmap at all.
#pragma once

#include <cstdint>
#include <vector>

#include <roaring/roaring64map.hh>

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

// The base layer's token lists: one flat array and each document's slice.
class BaseDocStore {
 public:
  static BaseDocStore build(std::vector<std::pair<uint64_t, std::vector<uint32_t>>> docs);
  // The document's tokens, or nullptr when the store has none for it.
  const std::vector<uint32_t>* tokens(uint64_t id) const;
  bool empty() const { return lists_.empty(); }
  size_t size() const { return lists_.size(); }
  // Non-zero tokens over every list.
  uint64_t token_total() const { return token_total_; }

 private:
  std::vector<uint64_t> ids_;                 // ascending
  std::vector<std::vector<uint32_t>> lists_;  // parallel to ids_
  uint64_t token_total_ = 0;
};

}  // namespace zarn::fts
