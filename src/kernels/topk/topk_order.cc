/*
 * Ranks rows by a list of sort keys and keeps the first `budget` of them without sorting every row
 * offered. An admitted row joins a buffer; when the buffer reaches `cut_at_`, a cut keeps the best
 * `budget` rows and records the last of them as the bound later rows must beat. Position breaks
 * ties, so the outcome does not depend on the order of offers or merges.
 */
#include "kernels/topk/topk_order.h"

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
      // NaNs tie with each other and rank above every number; plain comparisons would make NaN
      // equal to everything and break the strict order sorting needs.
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
    return (a.null == key.nulls_first) ? -1 : 1;
  }
  // NULLs were settled above, so descending never moves them; it does flip NaN to the front.
  const int c = natural(a, b, key.kind);
  return key.descending ? -c : c;
}

TopkSelector::TopkSelector(std::span<const TopkKey> keys, uint64_t budget)
    : keys_(keys.begin(), keys.end()), budget_(budget) {
  // Saturates: a budget past what memory holds is never reached by the rows.
  const uint64_t slack = std::max<uint64_t>(budget, 1024);
  // Budget 10 cuts at 1034 rows, budget 5000 at 10000: each such cut drops at least `slack` rows,
  // which spreads its linear cost.
  cut_at_ = static_cast<size_t>(std::min<uint64_t>(budget > UINT64_MAX - slack ? UINT64_MAX : budget + slack,
                                                   uint64_t(SIZE_MAX)));
  // No room is set aside: a read keeps a selector per row group, most of
  // which never hold a row, and a thousand entries each cost a fresh
  // mapping of the allocator's per query.
}

bool TopkSelector::before(std::span<const KeyCell> cells, uint64_t position, const Entry& e) const {
  for (size_t k = 0; k < keys_.size(); ++k) {
    const int c = compare_key_cells(cells[k], e.cells[k], keys_[k]);
    if (c != 0) return c < 0;
  }
  return position < e.position;
}

bool TopkSelector::entry_before(const Entry& a, const Entry& b) const {
  return before(std::span<const KeyCell>(a.cells.data(), keys_.size()), a.position, b);
}

bool TopkSelector::admits(std::span<const KeyCell> cells, uint64_t position) const {
  if (budget_ == 0) return false;
  return !bounded_ || before(cells, position, bound_);
}

void TopkSelector::offer(std::span<const KeyCell> cells, uint64_t position) {
  if (!admits(cells, position)) return;
  Entry e;
  for (size_t k = 0; k < keys_.size(); ++k) e.cells[k] = cells[k];
  e.position = position;
  rows_.push_back(e);
  if (rows_.size() >= cut_at_) cut();
}

void TopkSelector::cut() {
  // Also covers budget 0, where nothing is admitted, before `budget_ - 1` could wrap.
  if (rows_.size() <= budget_) return;
  auto order = [this](const Entry& a, const Entry& b) { return entry_before(a, b); };
  const auto last = rows_.begin() + static_cast<std::ptrdiff_t>(budget_ - 1);
  std::nth_element(rows_.begin(), last, rows_.end(), order);
  rows_.resize(static_cast<size_t>(budget_));
  // nth_element put the worst kept row last; those before it are unsorted.
  bound_ = rows_.back();
  bounded_ = true;
}

void TopkSelector::tighten() {
  // Budget 100 cuts from 150 rows, budget 10 from 26.
  if (rows_.size() > budget_ && rows_.size() - budget_ >= std::max<uint64_t>(budget_ / 2, 16)) cut();
}

// Text views are copied, not their bytes, so `other`'s texts must outlive this selector's use of
// them or its next keep_texts.
void TopkSelector::merge(const TopkSelector& other) {
  for (const Entry& e : other.rows_) offer(std::span<const KeyCell>(e.cells.data(), keys_.size()), e.position);
}

void TopkSelector::keep_texts() {
  size_t total = 0;
  auto each_text = [&](auto&& visit) {
    for (size_t k = 0; k < keys_.size(); ++k) {
      if (keys_[k].kind != TopkKeyKind::Text) continue;
      for (Entry& e : rows_) visit(e.cells[k]);
      if (bounded_) visit(bound_.cells[k]);
    }
  };
  each_text([&](KeyCell& c) { total += c.text.size(); });
  std::vector<char> kept;
  kept.reserve(total);
  each_text([&](KeyCell& c) { kept.insert(kept.end(), c.text.begin(), c.text.end()); });
  size_t at = 0;
  each_text([&](KeyCell& c) {
    const size_t n = c.text.size();
    c.text = std::string_view(kept.data() + at, n);
    at += n;
  });
  // Moving the vector keeps its buffer, so the new views stay valid; the old bytes go only now,
  // after being copied.
  texts_ = std::move(kept);
}

std::vector<uint64_t> TopkSelector::ordered_positions() {
  cut();
  std::sort(rows_.begin(), rows_.end(), [this](const Entry& a, const Entry& b) { return entry_before(a, b); });
  std::vector<uint64_t> out;
  out.reserve(rows_.size());
  for (const Entry& e : rows_) out.push_back(e.position);
  return out;
}

}  // namespace zarn::storage
