/*
 * Keeps the first `budget` rows of an ordering without sorting all the rows offered. The kept
 * entries form a heap whose front is the one that comes last, so a new row has to beat only that
 * one. Ties on all keys fall to the row position, and the heap is put in order only when the
 * positions are read out.
 */
#include "storage/topk/topk_order.h"

#include <algorithm>
#include <cmath>

namespace zarn::storage {

namespace {

int natural(const KeyCell& a, const KeyCell& b, TopkKeyKind kind) {
  switch (kind) {
    case TopkKeyKind::Integer:
    case TopkKeyKind::TextLength:
      return a.integer < b.integer ? -1 : a.integer > b.integer ? 1 : 0;
    case TopkKeyKind::Real: {
      const bool an = std::isnan(a.real), bn = std::isnan(b.real);
      // NaNs tie with each other and come after every number, which keeps the order consistent
      // enough for the heap and the sort.
      if (an || bn) return an == bn ? 0 : an ? 1 : -1;
      return a.real < b.real ? -1 : a.real > b.real ? 1 : 0;
    }
    case TopkKeyKind::Text: {
      const int c = a.text.compare(b.text);
      return c < 0 ? -1 : c > 0 ? 1 : 0;
    }
  }
  return 0;
}

}  // namespace

int compare_key_cells(const KeyCell& a, const KeyCell& b, const TopkKey& key) {
  if (a.null || b.null) {
    if (a.null == b.null) return 0;
    // Null placement is settled before the direction is applied, so `descending` does not move
    // nulls. With nulls_first, a null `a` gives -1; without it, 1.
    return (a.null == key.nulls_first) ? -1 : 1;
  }
  const int c = natural(a, b, key.kind);
  return key.descending ? -c : c;
}

TopkSelector::TopkSelector(std::span<const TopkKey> keys, uint64_t budget)
    : keys_(keys.begin(), keys.end()), budget_(budget) {
  // The cap keeps a huge budget from allocating up front; the heap grows past 1024 entries only
  // when rows arrive.
  heap_.reserve(static_cast<size_t>(std::min<uint64_t>(budget, 1024)));
}

bool TopkSelector::before(std::span<const KeyCell> cells, uint64_t position, const Entry& e) const {
  for (size_t k = 0; k < keys_.size(); ++k) {
    const int c = compare_key_cells(cells[k], e.cell(k), keys_[k]);
    if (c != 0) return c < 0;
  }
  return position < e.position;
}

bool TopkSelector::entry_before(const Entry& a, const Entry& b) const {
  std::array<KeyCell, kMaxTopkKeys> cells;
  for (size_t k = 0; k < keys_.size(); ++k) cells[k] = a.cell(k);
  return before(std::span<const KeyCell>(cells.data(), keys_.size()), a.position, b);
}

bool TopkSelector::admits(std::span<const KeyCell> cells, uint64_t position) const {
  // A zero budget must leave here, since the last line would read the front of an empty heap.
  if (budget_ == 0) return false;
  if (heap_.size() < budget_) return true;
  return before(cells, position, heap_.front());
}

void TopkSelector::offer(std::span<const KeyCell> cells, uint64_t position) {
  if (!admits(cells, position)) return;
  auto later = [this](const Entry& a, const Entry& b) { return entry_before(a, b); };
  if (heap_.size() >= budget_) {
    // pop_heap moves the latest entry to the back, where pop_back can drop it.
    std::pop_heap(heap_.begin(), heap_.end(), later);
    heap_.pop_back();
  }
  Entry e;
  for (size_t k = 0; k < keys_.size(); ++k) {
    e.cells[k] = cells[k];
    // The entry keeps its own copy of the text in `texts`, so the cell's text is emptied.
    e.cells[k].text = {};
    e.texts[k].assign(cells[k].text);
  }
  e.position = position;
  heap_.push_back(std::move(e));
  std::push_heap(heap_.begin(), heap_.end(), later);
}

void TopkSelector::merge(const TopkSelector& other) {
  std::array<KeyCell, kMaxTopkKeys> cells;
  for (const Entry& e : other.heap_) {
    for (size_t k = 0; k < keys_.size(); ++k) cells[k] = e.cell(k);
    offer(std::span<const KeyCell>(cells.data(), keys_.size()), e.position);
  }
}

std::vector<uint64_t> TopkSelector::ordered_positions() const {
  std::vector<const Entry*> order;
  order.reserve(heap_.size());
  for (const Entry& e : heap_) order.push_back(&e);
  std::sort(order.begin(), order.end(), [this](const Entry* a, const Entry* b) { return entry_before(*a, *b); });
  std::vector<uint64_t> out;
  out.reserve(order.size());
  for (const Entry* e : order) out.push_back(e->position);
  return out;
}

}  // namespace zarn::storage
