#include "query/executor/select/integer_key_groups.h"

#include <arrow/api.h>

#include <algorithm>
#include <bit>
#include <limits>

#include "common/hash_mix.h"
#include "common/rank_bitmap.h"

namespace zarn::query {

namespace {

bool any_null(const std::vector<const arrow::Int64Array*>& columns, int64_t row) {
  for (const auto* c : columns)
    if (c->IsNull(row)) return true;
  return false;
}

// One key column whose inner values span a range at most a few times the
// rows: no hashing. The range's values are marked in a bitmap, and a value's
// rank among the marked ones (a count per word of 64 and the word's bits
// below it) leads to its number: two bits and half a byte of the range and
// four bytes per distinct key, where a number per value of the range took
// four bytes of it (24 MB for keys up to 6,000,000), and reads that stay in
// the caches.
bool number_by_range(const arrow::Int64Array& inner, const arrow::Int64Array& outer, IntegerKeyNumbers& out) {
  const int64_t n = inner.length();
  int64_t low = std::numeric_limits<int64_t>::max(), high = std::numeric_limits<int64_t>::min();
  for (int64_t i = 0; i < n; ++i) {
    if (inner.IsNull(i)) continue;
    low = std::min(low, inner.Value(i));
    high = std::max(high, inner.Value(i));
  }
  if (low > high) return true;  // no inner key: every row stays -1
  const uint64_t span = static_cast<uint64_t>(high) - static_cast<uint64_t>(low) + 1;
  // Up to 32 bytes of slots a row (keys read by a key filter are often a
  // sparse part of a wide range).
  const uint64_t limit = std::max<uint64_t>(uint64_t{1} << 20, 8 * static_cast<uint64_t>(n + outer.length()));
  if (span == 0 || span > limit) return false;
  const auto at = [&](int64_t v) { return static_cast<uint64_t>(v) - static_cast<uint64_t>(low); };
  RankBitmap marked(span);
  for (int64_t i = 0; i < n; ++i)
    if (!inner.IsNull(i)) marked.mark(at(inner.Value(i)));
  marked.rank_marks();
  // By rank, the key's number: numbers go in order of first appearance.
  std::vector<int32_t> number(static_cast<size_t>(marked.count()), -1);
  for (int64_t i = 0; i < n; ++i) {
    if (inner.IsNull(i)) continue;
    int32_t& s = number[static_cast<size_t>(marked.rank(at(inner.Value(i))))];
    if (s < 0) s = out.count++;
    out.inner[static_cast<size_t>(i)] = s;
  }
  for (int64_t i = 0; i < outer.length(); ++i) {
    if (outer.IsNull(i)) continue;
    const uint64_t a = at(outer.Value(i));
    if (a < span && marked.marked(a)) out.outer[static_cast<size_t>(i)] = number[static_cast<size_t>(marked.rank(a))];
  }
  return true;
}

// Keys of any width by open addressing: each slot holds a key's number, the
// keys themselves stored by number.
class KeyTable {
 public:
  KeyTable(size_t width, size_t rows) : width_(width) {
    const size_t capacity = std::bit_ceil(std::max<size_t>(16, rows * 2));
    slots_.assign(capacity, -1);
    mask_ = capacity - 1;
  }

  // The key's number, a new one when `add` and it is not yet held (else -1).
  int32_t find(const std::vector<const arrow::Int64Array*>& columns, int64_t row, bool add) {
    uint64_t h = 0;
    for (const auto* c : columns) h = mix64(h ^ static_cast<uint64_t>(c->Value(row)));
    for (size_t at = h & mask_;; at = (at + 1) & mask_) {
      const int32_t id = slots_[at];
      if (id < 0) {
        if (!add) return -1;
        slots_[at] = count_;
        for (const auto* c : columns) keys_.push_back(c->Value(row));
        return count_++;
      }
      const int64_t* key = keys_.data() + static_cast<size_t>(id) * width_;
      bool same = true;
      for (size_t k = 0; k < width_ && same; ++k) same = key[k] == columns[k]->Value(row);
      if (same) return id;
    }
  }

  int32_t count() const { return count_; }

 private:
  size_t width_;
  size_t mask_ = 0;
  std::vector<int32_t> slots_;
  std::vector<int64_t> keys_;
  int32_t count_ = 0;
};

}  // namespace

IntegerKeyNumbers number_integer_keys(const std::vector<const arrow::Int64Array*>& inner,
                                      const std::vector<const arrow::Int64Array*>& outer) {
  IntegerKeyNumbers out;
  const int64_t n_inner = inner[0]->length(), n_outer = outer[0]->length();
  out.inner.assign(static_cast<size_t>(n_inner), -1);
  out.outer.assign(static_cast<size_t>(n_outer), -1);
  if (inner.size() == 1 && number_by_range(*inner[0], *outer[0], out)) return out;
  KeyTable table(inner.size(), static_cast<size_t>(n_inner));
  for (int64_t i = 0; i < n_inner; ++i)
    if (!any_null(inner, i)) out.inner[static_cast<size_t>(i)] = table.find(inner, i, true);
  for (int64_t i = 0; i < n_outer; ++i)
    if (!any_null(outer, i)) out.outer[static_cast<size_t>(i)] = table.find(outer, i, false);
  out.count = table.count();
  return out;
}

}  // namespace zarn::query
