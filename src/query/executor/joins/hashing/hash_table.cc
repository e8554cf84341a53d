#include "query/executor/joins/hashing/hash_table.h"

#include "common/hash_mix.h"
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

KeyHashTable::KeyHashTable(const KeyCells& build, const std::vector<KeyCells>* extra)
    : build_(build), extra_(extra && !extra->empty() ? extra : nullptr) {
  const auto n = static_cast<size_t>(build.length());
  if (build.integer_words() && !extra_) words_ = 1;
  if (build.integer_words() && extra_ && extra_->size() == 1 && (*extra_)[0].integer_words()) words_ = 2;
  size_t cap = 16;
  while (cap < n * 2) cap <<= 1;
  mask_ = cap - 1;
  entries_.resize(cap);
  next_.assign(n, kEnd);
  // The hashes are computed in parallel (the costly part); a row that is
  // not entered is marked in `entered`.
  std::vector<uint64_t> hashes(n);
  std::vector<uint8_t> entered(n, 0);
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
  constexpr size_t kAhead = 8;
  for (size_t i = n; i-- > 0;) {
    if (i >= kAhead && entered[i - kAhead]) __builtin_prefetch(&entries_[hashes[i - kAhead] & mask_]);
    if (!entered[i]) continue;
    const auto row = static_cast<int64_t>(i);
    const uint64_t tag = words_ ? build.word(row) : hashes[i];
    const uint64_t tag2 = words_ == 2 ? (*extra_)[0].word(row) : 0;
    for (uint64_t s = hashes[i] & mask_;; s = (s + 1) & mask_) {
      Entry& e = entries_[s];
      if (e.head == kEnd) {
        e = Entry{tag, tag2, static_cast<uint32_t>(i), 0};
        break;
      }
      if (e.tag == tag && e.tag2 == tag2 && (words_ || same_key(static_cast<uint32_t>(i), e.head))) {
        next_[i] = e.head;
        e.head = static_cast<uint32_t>(i);
        e.more = 1;
        break;
      }
    }
  }
}

}  // namespace zarn::query::joins
