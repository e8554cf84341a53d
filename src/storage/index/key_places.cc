#include "storage/index/key_places.h"

#include <bit>

namespace zarn::storage {

namespace {

// Below this many keys the tree's walk stays in the caches.
constexpr size_t kMinKeys = 4096;

uint64_t tag_of(uint64_t hash) { return (hash >> 48) | 1; }  // never zero

}  // namespace

bool worth_key_places(size_t keys) { return keys >= kMinKeys; }

void KeyPlaces::give_up() {
  clear();
  unfit_ = true;
}

void KeyPlaces::grow(size_t keys) {
  // At most ~70% of the slots used.
  const size_t want = std::bit_ceil(std::max<size_t>(16, keys + keys / 2 + 1));
  std::vector<uint64_t> old = std::move(slots_);
  slots_.assign(want, 0);
  used_ = 0;
  for (uint64_t slot : old) {
    const Node* node = reinterpret_cast<const Node*>(slot & kAddressMask);
    if (slot) place(hasher_(node->first), node);
  }
}

bool KeyPlaces::place(uint64_t hash, const Node* node) {
  const uint64_t address = reinterpret_cast<uint64_t>(node);
  if (address & ~kAddressMask) return false;
  const size_t mask = slots_.size() - 1;
  size_t at = static_cast<size_t>(hash) & mask;
  while (slots_[at]) at = (at + 1) & mask;
  slots_[at] = (tag_of(hash) << kTagShift) | address;
  ++used_;
  return true;
}

void KeyPlaces::build(const Tree& tree) {
  clear();
  if (unfit_) return;
  grow(tree.size());
  for (const Node& node : tree) {
    if (!place(hasher_(node.first), &node)) return give_up();
  }
}

const KeyPlaces::Node* KeyPlaces::find(const IndexKey& key) const {
  if (slots_.empty()) return nullptr;
  const uint64_t hash = hasher_(key);
  const uint64_t tag = tag_of(hash) << kTagShift;
  const size_t mask = slots_.size() - 1;
  for (size_t at = static_cast<size_t>(hash) & mask;; at = (at + 1) & mask) {
    const uint64_t slot = slots_[at];
    if (!slot) return nullptr;
    if ((slot & ~kAddressMask) != tag) continue;
    const Node* node = reinterpret_cast<const Node*>(slot & kAddressMask);
    if (node->first == key) return node;
  }
}

void KeyPlaces::insert(const Node* node) {
  if (slots_.empty()) return;
  if ((used_ + 1) * 10 > slots_.size() * 7) grow(used_ + 1);
  if (!place(hasher_(node->first), node)) give_up();
}

void KeyPlaces::erase(const Node* node) {
  if (slots_.empty()) return;
  const uint64_t hash = hasher_(node->first);
  const size_t mask = slots_.size() - 1;
  size_t at = static_cast<size_t>(hash) & mask;
  while (slots_[at] && (slots_[at] & kAddressMask) != reinterpret_cast<uint64_t>(node)) at = (at + 1) & mask;
  if (!slots_[at]) return;
  // Backward shift: later slots of the run move up where their home allows,
  // so that no probe meets a hole before its key.
  size_t hole = at;
  for (size_t next = (hole + 1) & mask; slots_[next]; next = (next + 1) & mask) {
    const Node* moved = reinterpret_cast<const Node*>(slots_[next] & kAddressMask);
    const size_t home = static_cast<size_t>(hasher_(moved->first)) & mask;
    // The slot may fill the hole unless its home lies cyclically in (hole, next].
    const bool home_after_hole = hole <= next ? (home > hole && home <= next) : (home > hole || home <= next);
    if (home_after_hole) continue;
    slots_[hole] = slots_[next];
    hole = next;
  }
  slots_[hole] = 0;
  --used_;
}

}  // namespace zarn::storage
