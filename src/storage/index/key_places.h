// The nodes of an ordered index's keys found by hash, so that an equality
// probe of a large index reads one or two places instead of walking the
// tree's levels. The table holds pointers to the tree's own nodes (which
// stay put while other keys come and go): it is built from the tree on first
// use and kept in step by the index's adds and removes, never copied (a copy
// of the index starts without one).
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "storage/index/index_keys.h"

namespace zarn::storage {

class KeyPlaces {
 public:
  using Tree = std::map<IndexKey, std::vector<uint64_t>, IndexKeyLess>;  // BTreeEntries
  using Node = Tree::value_type;

  KeyPlaces() = default;
  KeyPlaces(const KeyPlaces&) {}
  KeyPlaces& operator=(const KeyPlaces&) {
    clear();
    return *this;
  }
  KeyPlaces(KeyPlaces&&) noexcept {}
  KeyPlaces& operator=(KeyPlaces&&) noexcept {
    clear();
    return *this;
  }

  bool built() const { return !slots_.empty(); }
  size_t size() const { return used_; }  // keys held

  // Fills the table from every key of the tree; leaves it empty (and never
  // builds it again) when a node lies at an address the slots cannot hold.
  void build(const Tree& tree);

  // The node of a key equal to `key` (IndexKey's own equality), or null. A
  // miss does not prove the tree lacks a key its order holds equal.
  const Node* find(const IndexKey& key) const;

  // A key the tree took in, or the node of one it is about to erase.
  void insert(const Node* node);
  void erase(const Node* node);

  void clear() {
    slots_.clear();
    slots_.shrink_to_fit();
    used_ = 0;
  }

 private:
  // Each slot: the node's address in the low 48 bits, 16 bits of its key's
  // hash above them (so that a probe passes over most other keys without
  // reading their nodes); zero when empty.
  static constexpr int kTagShift = 48;
  static constexpr uint64_t kAddressMask = (uint64_t{1} << kTagShift) - 1;

  void grow(size_t keys);
  // False when the node's address does not fit a slot.
  bool place(uint64_t hash, const Node* node);
  void give_up();

  std::vector<uint64_t> slots_;  // a power of two, at most ~70% used
  size_t used_ = 0;
  bool unfit_ = false;
  data::IndexKeyHash hasher_;
};

// Whether an equality probe of a tree of this many keys is worth the table.
bool worth_key_places(size_t keys);

}  // namespace zarn::storage
