/*
 * Holds sets of document ids and the base layer's token lists. A posting keeps a single id inline
 * and moves to a bitmap from two ids on, going back when it shrinks. The reader walks a 64-bit set
 * as 32-bit bitmaps keyed by the upper half of the id, in ascending order. The document store
 * keeps sorted ids beside their lists, so a lookup is a binary search.
 */
#include "fts/posting.h"

#include <algorithm>
#include <numeric>

namespace zarn::fts {

void Posting::insert(uint64_t id) {
  switch (kind_) {
    case Kind::Empty:
      kind_ = Kind::Single;
      single_ = id;
      return;
    case Kind::Single:
      // Adding the same id again must not switch to the bitmap, which stands for at least two ids.
      if (single_ == id) return;
      many_ = DocSet();
      many_.add(single_);
      many_.add(id);
      kind_ = Kind::Many;
      return;
    case Kind::Many:
      many_.add(id);
      return;
  }
}

void Posting::erase(uint64_t id) {
  switch (kind_) {
    case Kind::Empty:
      return;
    case Kind::Single:
      if (single_ == id) kind_ = Kind::Empty;
      return;
    case Kind::Many:
      many_.remove(id);
      if (doc_count(many_) == 1) {
        // The last id has to be read before the bitmap is cleared.
        single_ = many_.minimum();
        many_ = DocSet();
        kind_ = Kind::Single;
      } else if (no_docs(many_)) {
        kind_ = Kind::Empty;
      }
      return;
  }
}

bool Posting::contains(uint64_t id) const {
  return kind_ == Kind::Single ? single_ == id : kind_ == Kind::Many && many_.contains(id);
}

uint64_t Posting::cardinality() const {
  return kind_ == Kind::Empty ? 0 : kind_ == Kind::Single ? 1 : doc_count(many_);
}

DocSet Posting::to_set() const {
  DocSet out;
  add_to(out);
  return out;
}

// Picks the same form that inserting the ids one by one would give; an empty set leaves the
// posting as constructed.
Posting Posting::from_set(DocSet set) {
  Posting p;
  const uint64_t n = doc_count(set);
  if (n == 1) {
    p.insert(set.minimum());
  } else if (n > 1) {
    p.kind_ = Kind::Many;
    p.many_ = std::move(set);
  }
  return p;
}

void Posting::add_to(DocSet& out) const {
  if (kind_ == Kind::Single) out.add(single_);
  else if (kind_ == Kind::Many) out |= many_;
}

uint64_t DocSetReader::total() const {
  uint64_t n = 0;
  for (const auto& [high, part] : p) n += part.cardinality();
  return n;
}

uint64_t doc_count(const DocSet& set) { return DocSetReader(set).total(); }

// Fills `out` with the next ids in batches of up to 256 and returns how many; fewer than
// `capacity` means the set is exhausted. Upper half 1 and lower half 5 make 4294967301.
size_t DocSetReader::read(uint64_t* out, size_t capacity) {
  size_t done = 0;
  while (done < capacity && map_iter != map_end) {
    const uint64_t high = static_cast<uint64_t>(map_iter->first) << 32;
    uint32_t low[256];
    const uint32_t want = static_cast<uint32_t>(std::min<size_t>(capacity - done, 256));
    const uint32_t got = roaring_read_uint32_iterator(&i, low, want);
    for (uint32_t k = 0; k < got; ++k) out[done + k] = high | low[k];
    done += got;
    // A batch that ends exactly with its part is not noticed here; the next read then gets 0 and
    // moves on.
    if (got < want) {
      // This part is done: on to the next one holding ids.
      for (++map_iter; map_iter != map_end; ++map_iter) {
        roaring_init_iterator(&map_iter->second.roaring, &i);
        if (i.has_value) break;
      }
    }
  }
  return done;
}

// Moves to the first id at or above `id`. With ids 3 and 4294967303, seeking 10 finds nothing left
// in part 0 and goes on to the start of part 1.
void DocSetReader::seek(uint64_t id) {
  map_iter = p.lower_bound(static_cast<uint32_t>(id >> 32));
  if (map_iter == map_end) return;
  roaring_init_iterator(&map_iter->second.roaring, &i);
  if (map_iter->first == static_cast<uint32_t>(id >> 32)) {
    roaring_move_uint32_iterator_equalorlarger(&i, static_cast<uint32_t>(id));
  }
  while (!i.has_value) {
    if (++map_iter == map_end) return;
    roaring_init_iterator(&map_iter->second.roaring, &i);
  }
}

BaseDocStore BaseDocStore::build(std::vector<std::pair<uint64_t, std::vector<uint32_t>>> docs) {
  // The sort must be stable: of two lists for one id, the later one has to stay later to win
  // below.
  std::stable_sort(docs.begin(), docs.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  BaseDocStore store;
  for (auto& [id, tokens] : docs) {
    // A later list for the same id is the current one.
    if (!store.ids_.empty() && store.ids_.back() == id) {
      store.lists_.back() = std::move(tokens);
      continue;
    }
    store.ids_.push_back(id);
    store.lists_.push_back(std::move(tokens));
  }
  // Counted after repeated ids are settled, so replaced lists add nothing.
  for (const auto& list : store.lists_) {
    store.token_total_ += static_cast<uint64_t>(std::count_if(list.begin(), list.end(), [](uint32_t t) { return t != 0; }));
  }
  store.frequencies_ = TermFrequencies::build(store.lists_, store.ids_);
  return store;
}

// Relies on the order `build` gave the ids. The pointer is into the store and lasts no longer than
// it.
const std::vector<uint32_t>* BaseDocStore::tokens(uint64_t id) const {
  auto it = std::lower_bound(ids_.begin(), ids_.end(), id);
  if (it == ids_.end() || *it != id) return nullptr;
  return &lists_[static_cast<size_t>(it - ids_.begin())];
}

}  // namespace zarn::fts
