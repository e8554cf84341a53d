#include "query/executor/joins/hashing/hash_table.h"

#include <algorithm>
#include <bit>
#include <functional>

#include "common/hash_mix.h"
#include "common/tasks/bucket_offsets.h"
#include "common/tasks/parallel.h"

namespace zarn::query::joins {

namespace {
constexpr uint64_t kExtraKeyStep = 0x9E3779B97F4A7C15ULL;
}

std::optional<uint64_t> extra_keys_hash(uint64_t h, const std::vector<KeyCells>* extra, int64_t row) {
  for (const auto& k : *extra) {
    if (k.is_null(row)) return std::nullopt;
    h = mix64(h ^ (k.hash(row) + kExtraKeyStep));
  }
  return h;
}

// An integer word hashes as seeded_word_hash (KeyCells::hash agrees).
uint64_t KeyHashTable::pair_hash(uint64_t first_hash, uint64_t second_word) {
  return mix64(first_hash ^ (seeded_word_hash(second_word) + kExtraKeyStep));
}

namespace {
// From this many build rows the hashed form is filled range by range side
// by side; each range at least this many slots.
constexpr size_t kPartitionedRows = size_t{1} << 16;
constexpr uint64_t kFewestPartitionSlots = 1 << 12;
// Slots per build row the position form may take at most (past a floor
// that keeps small tables by position), and the average rows per value past
// which a key of several columns declines it (they are compared row by row).
constexpr uint64_t kSlotsPerRow = 8;
constexpr uint64_t kSlotFloor = 1 << 12;
constexpr uint64_t kRowsPerValue = 8;
// The sparse position form's slots per build row and its total.
constexpr uint64_t kSparseSlotsPerRow = 32;
constexpr uint64_t kSparseSlotLimit = uint64_t{1} << 25;
// The rank form's values of the range per build row, and its total: a
// quarter of a byte per value stays under the hashed form's cells per row.
constexpr uint64_t kRankedSlotsPerRow = 128;
constexpr uint64_t kRankedSlotLimit = uint64_t{1} << 32;
}  // namespace

bool KeyHashTable::build_by_position(int pos, bool sparse) {
  pos_ = pos;
  const KeyCells& column = positional();
  const auto n = static_cast<size_t>(column.length());
  if (n == 0 || n >= kMoreRows) return false;
  int64_t lo = INT64_MAX, hi = INT64_MIN;
  for (size_t i = 0; i < n; ++i) {
    if (column.is_null(static_cast<int64_t>(i))) continue;
    const auto w = static_cast<int64_t>(column.word(static_cast<int64_t>(i)));
    lo = std::min(lo, w);
    hi = std::max(hi, w);
  }
  if (lo > hi) return false;
  const uint64_t span = static_cast<uint64_t>(hi) - static_cast<uint64_t>(lo);
  const bool narrow = span < kSlotsPerRow * n + kSlotFloor;
  if (!narrow && !(sparse && span < kSparseSlotsPerRow * n && span < kSparseSlotLimit)) {
    if (!sparse || extra_ || span >= kRankedSlotsPerRow * n || span >= kRankedSlotLimit) return false;
    base_ = static_cast<uint64_t>(lo);
    build_by_rank(span + 1);
    return true;
  }
  base_ = static_cast<uint64_t>(lo);
  if (extra_ && extra_->size() == 1 && compared().integer_words()) return build_side_by_side(span + 1);
  heads_.resize(span + 1);
  parallel::for_range(heads_.size(), 1 << 18, [&](size_t from, size_t to) {
    std::fill(heads_.begin() + static_cast<std::ptrdiff_t>(from), heads_.begin() + static_cast<std::ptrdiff_t>(to), kEnd);
  });
  // From the last row down, so that each value's rows chain ascending.
  size_t values = 0;
  for (size_t i = n; i-- > 0;) {
    if (column.is_null(static_cast<int64_t>(i))) continue;
    uint32_t& head = heads_[column.word(static_cast<int64_t>(i)) - base_];
    if (head == kEnd) {
      head = static_cast<uint32_t>(i);
      ++values;
      continue;
    }
    if (next_.empty()) next_.assign(n, kEnd);
    next_[i] = head & ~kMoreRows;
    head = static_cast<uint32_t>(i) | kMoreRows;
  }
  if (extra_ && n > kRowsPerValue * values) {
    memory::ScratchVector<uint32_t>().swap(heads_);
    memory::ScratchVector<uint32_t>().swap(next_);
    return false;
  }
  slots_ = heads_.size();
  return true;
}

void KeyHashTable::build_by_rank(uint64_t slots) {
  const KeyCells& column = positional();
  const auto n = static_cast<int64_t>(column.length());
  marks_ = RankBitmap(slots);
  for (int64_t i = 0; i < n; ++i)
    if (!column.is_null(i)) marks_.mark(column.word(i) - base_);
  marks_.rank_marks();
  heads_.resize(marks_.count());
  std::fill(heads_.begin(), heads_.end(), kEnd);
  // From the last row down, so that each value's rows chain ascending.
  for (int64_t i = n; i-- > 0;) {
    if (column.is_null(i)) continue;
    uint32_t& head = heads_[static_cast<size_t>(marks_.rank(column.word(i) - base_))];
    if (head == kEnd) {
      head = static_cast<uint32_t>(i);
      continue;
    }
    if (next_.empty()) next_.assign(static_cast<size_t>(n), kEnd);
    next_[static_cast<size_t>(i)] = head & ~kMoreRows;
    head = static_cast<uint32_t>(i) | kMoreRows;
  }
  slots_ = slots;
  ranked_ = true;
}

bool KeyHashTable::append_matches(const KeyCells& probe, const std::vector<KeyCells>& probe_extra, int64_t from,
                                  int64_t to, std::vector<uint32_t>& probe_rows,
                                  std::vector<uint32_t>& build_rows) const {
  if (!direct_ || from >= to) return false;
  // Slots past what the caches hold are fetched a few rows ahead.
  constexpr uint64_t kCachedSlots = 1 << 16;
  constexpr int64_t kAhead = 16;
  if (starts_.empty()) {
    // One key whose values hold one row each: a probe row meets its slot's row or none.
    if (extra_ || !next_.empty() || !probe.integer_words() || probe.domain() != build_.domain()) return false;
    const uint32_t* slot = heads_.data();
    const uint64_t base = base_, slots = slots_;
    const bool far = slots > kCachedSlots;
    size_t k = probe_rows.size();
    probe_rows.resize(k + static_cast<size_t>(to - from));
    build_rows.resize(probe_rows.size());
    uint32_t* out_p = probe_rows.data();
    uint32_t* out_b = build_rows.data();
    if (ranked_) {
      // A value's mark is fetched first, its slot once the mark is cached.
      const bool far_slots = heads_.size() > kCachedSlots;
      for (int64_t p = from; p < to; ++p) {
        if (far && p + kAhead < to) {
          const uint64_t ahead = probe.word(p + kAhead) - base;
          if (ahead < slots) prefetch_hint(marks_.word_of(ahead));
        }
        if (far_slots && p + kAhead / 2 < to) {
          const uint64_t ahead = probe.word(p + kAhead / 2) - base;
          if (ahead < slots) {
            const int64_t r = marks_.rank(ahead);
            if (r >= 0) prefetch_hint(slot + r);
          }
        }
        const uint64_t at = probe.word(p) - base;
        if (at >= slots || probe.is_null(p)) continue;
        const int64_t r = marks_.rank(at);
        if (r < 0) continue;
        out_p[k] = static_cast<uint32_t>(p);
        out_b[k] = slot[r];
        ++k;
      }
      probe_rows.resize(k);
      build_rows.resize(k);
      return true;
    }
    for (int64_t p = from; p < to; ++p) {
      if (far && p + kAhead < to) {
        const uint64_t ahead = probe.word(p + kAhead) - base;
        if (ahead < slots) prefetch_hint(slot + ahead);
      }
      const uint64_t at = probe.word(p) - base;
      if (at >= slots || probe.is_null(p)) continue;
      const uint32_t b = slot[at];
      out_p[k] = static_cast<uint32_t>(p);
      out_b[k] = b;
      k += b != kEnd;
    }
    probe_rows.resize(k);
    build_rows.resize(k);
    return true;
  }
  // Two integer columns: the value kept by position finds its candidates,
  // the other column's word picks among them.
  if (!extra_ || extra_->size() != 1 || probe_extra.size() != 1) return false;
  const KeyCells& at = pos_ < 0 ? probe : probe_extra[0];
  const KeyCells& other = pos_ < 0 ? probe_extra[0] : probe;
  if (!at.integer_words() || at.domain() != positional().domain() || !other.integer_words() ||
      other.domain() != compared().domain())
    return false;
  const uint32_t* starts = starts_.data();
  const Candidate* candidates = candidates_.data();
  const uint64_t base = base_, slots = slots_;
  const bool far = slots > kCachedSlots;
  for (int64_t p = from; p < to; ++p) {
    if (far) {
      if (p + kAhead < to) {
        const uint64_t ahead = at.word(p + kAhead) - base;
        if (ahead < slots) prefetch_hint(starts + ahead);
      }
      if (p + kAhead / 2 < to) {
        const uint64_t ahead = at.word(p + kAhead / 2) - base;
        if (ahead < slots) prefetch_hint(candidates + starts[ahead]);
      }
    }
    const uint64_t v = at.word(p) - base;
    if (v >= slots || at.is_null(p) || other.is_null(p)) continue;
    const uint64_t w = other.word(p);
    for (uint32_t c = starts[v], end = starts[v + 1]; c < end; ++c) {
      if (candidates[c].word != w) continue;
      probe_rows.push_back(static_cast<uint32_t>(p));
      build_rows.push_back(candidates[c].row);
    }
  }
  return true;
}

bool KeyHashTable::build_side_by_side(uint64_t slots) {
  const KeyCells& column = positional();
  const KeyCells& other = compared();
  const auto n = static_cast<int64_t>(column.length());
  // Each value's rows counted, and the values told, as the chained form
  // tells them to decline many rows per value.
  starts_.assign(slots + 1, 0);
  size_t values = 0;
  for (int64_t i = 0; i < n; ++i)
    if (!column.is_null(i)) values += starts_[column.word(i) - base_ + 1]++ == 0;
  if (static_cast<uint64_t>(n) > kRowsPerValue * values) {
    memory::ScratchVector<uint32_t>().swap(starts_);
    return false;
  }
  // A row with a NULL in the compared column never matches: left out.
  auto entered = [&](int64_t i) { return !column.is_null(i) && !other.is_null(i); };
  for (int64_t i = 0; i < n; ++i)
    if (!column.is_null(i) && other.is_null(i)) --starts_[column.word(i) - base_ + 1];
  for (size_t v = 1; v < starts_.size(); ++v) starts_[v] += starts_[v - 1];
  candidates_.resize(starts_.back());
  memory::ScratchVector<uint32_t> at(starts_.begin(), starts_.end() - 1);
  for (int64_t i = 0; i < n; ++i)
    if (entered(i)) candidates_[at[column.word(i) - base_]++] = Candidate{other.word(i), static_cast<uint32_t>(i)};
  slots_ = slots;
  return true;
}

KeyHashTable::KeyHashTable(const KeyCells& build, const std::vector<KeyCells>* extra, bool by_position,
                           bool sparse_positions)
    : build_(build), extra_(extra && !extra->empty() ? extra : nullptr) {
  const auto n = static_cast<size_t>(build.length());
  if (build.integer_words() && !extra_) words_ = 1;
  if (build.integer_words() && extra_ && extra_->size() == 1 && (*extra_)[0].integer_words()) words_ = 2;
  if (by_position) {
    for (int pos = -1; pos < static_cast<int>(extra_ ? extra_->size() : 0); ++pos) {
      const KeyCells& column = pos < 0 ? build : (*extra_)[static_cast<size_t>(pos)];
      if (column.integer_words() && build_by_position(pos, sparse_positions)) {
        direct_ = true;
        return;
      }
    }
    pos_ = -1;
  }
  size_t cap = 16;
  while (cap < n * 2) cap <<= 1;
  mask_ = cap - 1;
  entries_.resize(cap);
  next_.resize(n);
  parallel::for_range(cap, 1 << 16, [&](size_t from, size_t to) {
    std::fill(entries_.begin() + static_cast<std::ptrdiff_t>(from), entries_.begin() + static_cast<std::ptrdiff_t>(to),
              Entry{0, 0, kEnd, 0});
  });
  parallel::for_range(n, 1 << 16, [&](size_t from, size_t to) {
    std::fill(next_.begin() + static_cast<std::ptrdiff_t>(from), next_.begin() + static_cast<std::ptrdiff_t>(to), kEnd);
  });
  // The hashes are computed in parallel (the costly part); a row that is
  // not entered is marked in `entered`.
  memory::ScratchVector<uint64_t> hashes(n);
  memory::ScratchVector<uint8_t> entered(n, 0);
  parallel::for_range(n, 1 << 14, [&](size_t from, size_t to) {
    for (size_t i = from; i < to; ++i) {
      const auto row = static_cast<int64_t>(i);
      if (build.is_null(row)) continue;
      std::optional<uint64_t> h = words_ ? seeded_word_hash(build.word(row)) : build.hash(row);
      if (words_ == 2 && (*extra_)[0].is_null(row)) continue;
      if (extra_) h = extra_keys_hash(*h, extra_, row);
      if (!h) continue;
      // A key equal to nothing (NaN) can never match: left out.
      if (!words_ && !build.equal(row, build, row)) continue;
      bool comparable = true;
      for (size_t k = 0; extra_ && comparable && k < extra_->size(); ++k)
        comparable = (*extra_)[k].equal(row, (*extra_)[k], row);
      if (!comparable) continue;
      hashes[i] = *h;
      entered[i] = 1;
    }
  });
  // Entered from the last row down, so that each key's rows chain in
  // ascending row order.
  auto same_key = [&](uint32_t a, uint32_t b) {
    if (!build.equal(a, build, b)) return false;
    for (size_t k = 0; extra_ && k < extra_->size(); ++k)
      if (!(*extra_)[k].equal(a, (*extra_)[k], b)) return false;
    return true;
  };
  // Places row i from its home slot on; with `bounded`, stops (false) at
  // slot `end` instead of wrapping, the row left unplaced.
  auto place = [&](size_t i, bool bounded, uint64_t end) {
    const auto row = static_cast<int64_t>(i);
    const uint64_t tag = words_ ? build.word(row) : hashes[i];
    const uint64_t tag2 = words_ == 2 ? (*extra_)[0].word(row) : 0;
    for (uint64_t s = hashes[i] & mask_;; s = (s + 1) & mask_) {
      if (bounded && s == end) return false;
      Entry& e = entries_[s];
      if (e.head == kEnd) {
        e = Entry{tag, tag2, static_cast<uint32_t>(i), 0};
        return true;
      }
      if (e.tag == tag && e.tag2 == tag2 && (words_ || same_key(static_cast<uint32_t>(i), e.head))) {
        next_[i] = e.head;
        e.head = static_cast<uint32_t>(i);
        e.more = 1;
        return true;
      }
    }
  };
  constexpr size_t kAhead = 8;
  if (n < kPartitionedRows || cap < kPartitions * kFewestPartitionSlots || parallel::concurrency() < 2) {
    for (size_t i = n; i-- > 0;) {
      if (i >= kAhead && entered[i - kAhead]) __builtin_prefetch(&entries_[hashes[i - kAhead] & mask_]);
      if (entered[i]) place(i, false, 0);
    }
    return;
  }
  place_partitioned(hashes, entered, place);
}

template <class Place>
void KeyHashTable::place_partitioned(const memory::ScratchVector<uint64_t>& hashes,
                                     const memory::ScratchVector<uint8_t>& entered, Place& place) {
  // The slots cut into equal ranges, each filled by one task with the rows
  // whose home slot lies in it, from the last row down: a key's rows share
  // a home, so each key's chain comes out as the serial fill makes it. A row
  // whose probe would run past its range's end (or wrap) is placed after, in
  // one pass from the last such row down: every row of its key runs past
  // too, since the slots its first row found taken stay taken.
  const size_t n = hashes.size();
  const uint64_t range = (mask_ + 1) / kPartitions;
  const int shift = std::countr_zero(range);
  const size_t chunks = std::min<size_t>(kPartitions, (n + kFewestPartitionSlots - 1) / kFewestPartitionSlots);
  const size_t chunk_rows = (n + chunks - 1) / chunks;
  // Rows counted per chunk and range, then laid out range by range, each
  // range's rows in ascending order.
  std::vector<uint32_t> counts(chunks * kPartitions, 0);
  parallel::for_each(chunks, [&](size_t c) {
    uint32_t* count = counts.data() + c * kPartitions;
    for (size_t i = c * chunk_rows, to = std::min(n, i + chunk_rows); i < to; ++i)
      if (entered[i]) ++count[(hashes[i] & mask_) >> shift];
  });
  const std::vector<uint32_t> starts = parallel::bucket_offsets(counts, chunks, kPartitions);
  memory::ScratchVector<uint32_t> rows(starts.back());
  parallel::for_each(chunks, [&](size_t c) {
    uint32_t* next = counts.data() + c * kPartitions;
    for (size_t i = c * chunk_rows, to = std::min(n, i + chunk_rows); i < to; ++i)
      if (entered[i]) rows[next[(hashes[i] & mask_) >> shift]++] = static_cast<uint32_t>(i);
  });
  std::vector<std::vector<uint32_t>> past(kPartitions);
  parallel::for_each(kPartitions, [&](size_t p) {
    const uint64_t end = (p + 1) * range;
    constexpr uint32_t kAhead = 8;
    for (uint32_t k = starts[p + 1]; k-- > starts[p];) {
      if (k >= starts[p] + kAhead) __builtin_prefetch(&entries_[hashes[rows[k - kAhead]] & mask_]);
      if (!place(rows[k], true, end & mask_)) past[p].push_back(rows[k]);
    }
  });
  std::vector<uint32_t> left;
  for (const auto& p : past) left.insert(left.end(), p.begin(), p.end());
  std::sort(left.begin(), left.end(), std::greater<>());
  for (uint32_t i : left) place(i, false, 0);
}

}  // namespace zarn::query::joins
